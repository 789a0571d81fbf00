// Forward photon (fPAR, BRF, albedo) and flux runs of the Simulator: batches of at most 2,097,152 photons, one
// launch of 1024 x rows each, float64 accumulators on the device.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "nvidia/device_buffers.hpp"
#include "nvidia/simulator.hpp"
#include "scene/photon_walk_events.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"

namespace vexa::optix {

namespace {

// Runs forward photon transport on the GPU and returns per-band tallies to the host as doubles.
// Both runs check scene and request, build the shared binding table, derive one with their own
// raygen, zero their accumulators and fill a LaunchParams block, whose PhotonModeTail carries the
// buffer addresses. One shared loop then uploads that block and launches it batch by batch.
// Accumulators are zeroed once before the first batch and read after the last, so a run's batches
// share them. Work buffers held as members stay allocated until a later run replaces them, and the
// caller's result is assigned only once everything has succeeded.
constexpr int32_t kPhotonLaunchWidth = 1024;

// Frees the per-call buffers of a forward run on every exit.
struct CallBuffers {
    // All five start at 0 because the destructor passes each of them to release, including those
    // the request did not need. The object must outlive the launches and the downloads, as the
    // launch block holds only plain addresses of these buffers.
    CUdeviceptr brf_dirs = 0, brf = 0, albedo = 0, escape = 0, incident = 0;
    ~CallBuffers() {
        for (CUdeviceptr* p : {&brf_dirs, &brf, &albedo, &escape, &incident}) release(*p);
    }
};

}  // namespace

// Makes a table that differs from the source only in its raygen record. Miss and hit group
// addresses are shared with the source rather than copied, so the result must be derived again
// whenever the source's records are replaced; the runs do this right after building the source.
void Simulator::derive_sbt(OptixProgramGroup group, CUdeviceptr& record, const OptixShaderBindingTable& source,
                           OptixShaderBindingTable& table, const char* alloc_label, const char* upload_label) {
    release(record);
    SbtRecord r;
    // Clears the whole record so that the bytes after the packed header are uploaded as zeros, not
    // as stack contents.
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    api().optixSbtRecordPackHeader(group, r.header);
    record = allocate(sizeof(r), alloc_label);
    cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(record), &r, sizeof(r), cudaMemcpyHostToDevice), upload_label);
    // The copy has to come first: assigning the source afterwards would put its own raygen address
    // back.
    table = source;
    table.raygenRecord = record;
}

// Sets up the part of the launch block that both runs share and makes sure the per-ray buffers are
// large enough. Photon count, row count and batch number are left to launch_photon_batches, and
// the mode tail to the caller.
LaunchParams Simulator::photon_block(const LaunchSceneView& view, int64_t num_photons, int32_t max_depth,
                                     int32_t rr_depth) {
    // The per-ray buffers hold one batch: at most 2,097,152 photons, rounded up to whole launch rows.
    const int64_t cap = (std::min<int64_t>(std::max<int64_t>(num_photons, 1), kPhotonBatchCap) + kPhotonLaunchWidth - 1) /
                        kPhotonLaunchWidth * kPhotonLaunchWidth;
    // For 5,000 photons the capacity is (5,000 + 1,023) / 1,024 = 5 rows, or 5,120 slots; a count
    // of 0 is raised to 1 and still gets one row. This call must precede the copies of hits, rngs,
    // tp and rad below, so that the block holds the addresses in force after any resize.
    ensure_ray_buffers(static_cast<int32_t>(cap), view.num_bands);
    LaunchParams lp;
    // Tail fields that a run does not set reach the device as 0, which is how the flux run leaves
    // the fPAR addresses empty and the forward run the flux ones.
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.width = kPhotonLaunchWidth;
    lp.scene = view;
    lp.hits = hits;
    lp.rngs = rngs;
    lp.num_bands = view.num_bands;
    lp.tp = tp;
    lp.rad = rad;
    lp.max_depth = max_depth;
    lp.rr_depth = rr_depth;
    lp.spp = 1;
    return lp;
}

// Splits the photons into launches and returns how many were made, 0 when there are no photons.
// With 5,000,000 photons it launches 2,097,152 twice and then 805,696; that last launch has 787
// rows, so 805,888 rays for 805,696 photons. It changes the caller's block in place.
int64_t Simulator::launch_photon_batches(LaunchParams& lp, int64_t num_photons, const OptixShaderBindingTable& table,
                                         const ProgressCallback& progress, std::chrono::steady_clock::time_point start,
                                         const char* params_label, const char* launch_label, const char* sync_label) {
    const Api& a = api();
    // Same rounding as in photon_block, so that no launch has more rays than the per-ray buffers
    // have slots. Change both together.
    const int64_t cap = (std::min<int64_t>(num_photons, kPhotonBatchCap) + kPhotonLaunchWidth - 1) /
                        kPhotonLaunchWidth * kPhotonLaunchWidth;
    PhotonModeTail& tail = mode_tail<PhotonModeTail>(lp);
    int64_t done = 0, batch = 0;
    for (; done < num_photons; ++batch) {
        const int64_t k = std::min<int64_t>(num_photons - done, cap);
        const int32_t rows = static_cast<int32_t>((k + kPhotonLaunchWidth - 1) / kPhotonLaunchWidth);
        lp.height = rows;
        lp.ray_count = rows * kPhotonLaunchWidth;
        // The exact photon count travels apart from ray_count, which is rounded up to whole rows
        // and can be up to 1,023 larger.
        tail.batch_photons = static_cast<int32_t>(k);
        // The batch number, counted from 0, is what tells equally sized launches apart; everything
        // else in the block stays the same between them.
        lp.pass_index = static_cast<int32_t>(batch);
        tail.sequence = static_cast<int32_t>(batch);
        // Every batch reuses the same device copy of the block, so it has to be written again
        // before each launch.
        inline_check(a.cudaMemcpy(reinterpret_cast<void*>(params), &lp, sizeof(lp), cudaMemcpyHostToDevice),
                     params_label);
        optix_check(a.optixLaunch(pipeline, context->stream, params, sizeof(LaunchParams), &table, kPhotonLaunchWidth,
                                  static_cast<unsigned>(rows), 1),
                    launch_label);
        // optixLaunch returns before the device has finished. Waiting here keeps the next upload
        // from changing parameters still in use, and means that progress counts only completed
        // photons.
        inline_check(a.cudaDeviceSynchronize(), sync_label);
        done += k;
        // Between batches Ctrl-C ends the run (the scene stays as it was).
        poll_interrupt();
        if (progress) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            // Elapsed milliseconds are narrowed to float and widened again, so 1,234,567,891 ns is
            // reported as about 1234.56787. The last call has done equal to num_photons.
            progress(done, num_photons, static_cast<double>(static_cast<float>(static_cast<double>(ns) / 1e6)));
        }
    }
    return batch;
}

// Computes the absorption grid and the optional leaf, terrain, BRF, albedo and incident tallies in
// a single run. Each optional tally is switched by whether its buffer was allocated: an address of
// 0 goes to the device and the matching download is skipped.
void Simulator::simulate_forward(OpticalForwardResult& result, const SceneManager& scene,
                                 const ForwardRadiationRequest& rq) {
    const Api& a = api();
    const SimulatorRunScope run_flag(running);
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    init();
    const LaunchSceneView view = scene.launch_scene_view();
    // Heights are layer boundaries, so 11 of them bound 10 layers. The cast comes before the
    // subtraction, so an empty list gives -1 and not a huge unsigned number.
    const int64_t n_layers = static_cast<int64_t>(rq.layer_heights.size()) - 1;
    const int32_t B = view.num_bands;
    // The request's bands are the scene's: the Python call checks the count it is given.
    check_radiation_field_run(NativeBackend::optix, rq.nx, rq.ny, rq.layer_heights.data(), rq.layer_heights.size(),
                              rq.num_photons, B, B, rq.max_depth, 3, rq.brf_directions.data(),
                              rq.brf_directions.size(), rq.num_brf_dirs);
    // A negative direction count is treated as no BRF request, which also selects the plain
    // forward lane below.
    const int32_t n_dirs = rq.num_brf_dirs > 0 ? rq.num_brf_dirs : 0;
    validate_description_references(scene.description(), NativeBackend::optix, true, true);

    OpticalForwardResult r;
    r.nx = rq.nx;
    r.ny = rq.ny;
    r.nz = static_cast<int32_t>(n_layers);
    r.n_bands = B;
    r.lane = n_dirs > 0 ? make_lane(NativeBackend::optix, NativeWorkflow::optical_brf, "optix.cuda.optical_brf")
                        : make_lane(NativeBackend::optix, NativeWorkflow::optical_forward, "optix.cuda.optical_forward");

    // Must run before derive_sbt, which copies the miss and hit group addresses out of sbt.
    build_sbt(scene);
    derive_sbt(view.num_optical_turbid_media > 0 ? pg_raygen_forward_turbid : pg_raygen_forward, rg_forward_record,
               sbt, sbt_forward, "sbt rg fwd alloc", "sbt rg fwd upload");

    // The photons cover the periodic tile when it is set (the grid then spans the tile, as on the CPU), else the
    // orthographic sensor's footprint, else 30 x 30; an extent that is not finite gives no weight.
    float ex = 30.0f, ey = 30.0f;
    // The tile counts only when both of its sides are positive. Otherwise each sensor side is
    // taken on its own: an ortho_width of 50 with an ortho_height of 0 gives 50 x 30.
    if (view.scene_x_size > 0.0f && view.scene_y_size > 0.0f) {
        ex = view.scene_x_size;
        ey = view.scene_y_size;
    } else {
        if (view.sensor.ortho_width > 0.0f) ex = view.sensor.ortho_width;
        if (view.sensor.ortho_height > 0.0f) ey = view.sensor.ortho_height;
    }
    // The test is a negated range so that NaN, which fails every comparison, is refused along with
    // infinity, zero and subnormal values.
    if (!(ex >= 1.1754944e-38f && ex <= 3.4028235e38f && ey >= 1.1754944e-38f && ey <= 3.4028235e38f))
        throw std::invalid_argument("forward scene extent must be at least the minimum normalized float");
    // Each photon stands for an equal share of the area: 30 x 30 with 1,000,000 photons gives
    // 0.0009. Zero photons give a weight of 0 rather than a division by zero.
    const double weight =
        rq.num_photons > 0 ? static_cast<double>(ex) * static_cast<double>(ey) / static_cast<double>(rq.num_photons) : 0.0;

    // The product starts from a size_t, so it is not formed in 32 bits: 4 bands on a 100 x 100
    // grid with 10 layers need 400,000 doubles.
    const size_t G = static_cast<size_t>(B) * rq.ny * rq.nx * n_layers, nb = static_cast<size_t>(B);
    // Optional buffers are dropped even when this run does not want them. Otherwise an address
    // from an earlier run would be passed to the device and would pass the leaf_buf and
    // terrain_buf tests before the downloads.
    for (CUdeviceptr* p : {&fpar_grid, &fpar_direct, &fpar_diffuse, &leaf_buf, &leaf_offsets, &terrain_buf, &layers})
        release(*p);
    zeroed_buffer<double>(fpar_grid, G, "fpar grid", "fpar zero");
    if (rq.decompose) {
        zeroed_buffer<double>(fpar_direct, G, "fpar direct grid", "fpar direct zero");
        zeroed_buffer<double>(fpar_diffuse, G, "fpar diffuse grid", "fpar diffuse zero");
    }
    // The layers are the user's heights, placed in the traced frame.
    std::vector<float> traced_layers(rq.layer_heights.size());
    for (size_t l = 0; l < traced_layers.size(); ++l) traced_layers[l] = to_traced_z(scene.frame(), rq.layer_heights[l]);
    layers = allocate(rq.layer_heights.size() * sizeof(float), "layers alloc");
    cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(layers), traced_layers.data(),
                            rq.layer_heights.size() * sizeof(float), cudaMemcpyHostToDevice),
               "layers upload");
    int64_t L = 0;
    // Running sums give each instance its own range of leaf slots. Triangle counts of 3, 0 and 5
    // become offsets 0, 3, 3, 8, so L is 8 and the second instance has an empty range.
    if (rq.per_leaf) {
        const std::vector<int32_t> counts = scene.instance_triangle_counts();
        std::vector<int32_t> offsets(counts.size() + 1, 0);
        for (size_t i = 0; i < counts.size(); ++i) {
            // The sum is formed in 64 bits and tested before the 32-bit addition, which could
            // otherwise overflow. It also ensures that L fits the int32 leaf_count.
            if (static_cast<int64_t>(offsets[i]) + counts[i] > std::numeric_limits<int32_t>::max())
                throw std::overflow_error("forward leaf count exceeds signed device index range");
            offsets[i + 1] = offsets[i] + counts[i];
        }
        L = offsets.back();
        // Without triangles both addresses stay 0 and the leaf result stays empty, though per_leaf
        // is still passed on as set.
        if (L > 0) {
            zeroed_buffer<double>(leaf_buf, nb * static_cast<size_t>(L), "leaf buf", "leaf zero");
            leaf_offsets = allocate(offsets.size() * sizeof(int32_t), "leaf off");
            cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(leaf_offsets), offsets.data(),
                                    offsets.size() * sizeof(int32_t), cudaMemcpyHostToDevice),
                       "leaf off");
        }
    }
    if (rq.terrain_instance_id >= 0) zeroed_buffer<double>(terrain_buf, nb, "terrain buf", "terrain zero");
    CallBuffers call;
    if (n_dirs > 0 && !rq.brf_directions.empty()) {
        call.brf_dirs = allocate(3 * static_cast<size_t>(n_dirs) * sizeof(float), "brf dirs");
        cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(call.brf_dirs), rq.brf_directions.data(),
                                3 * static_cast<size_t>(n_dirs) * sizeof(float), cudaMemcpyHostToDevice),
                   "brf dirs up");
        zeroed_buffer<double>(call.brf, nb * static_cast<size_t>(n_dirs), "brf buf", "brf zero");
    }
    // Albedo depends only on the direction count, whereas the BRF buffers also need a non-empty
    // direction list.
    if (n_dirs > 0) zeroed_buffer<double>(call.albedo, nb, "albedo buf", "albedo zero");
    zeroed_buffer<double>(call.escape, nb, "forward escape buf", "forward escape zero");
    if (rq.track_incident) zeroed_buffer<double>(call.incident, nb, "forward incident buf", "forward incident zero");

    // The roulette depth is fixed at 3 here, the same value given to check_radiation_field_run
    // above; keep the two equal.
    LaunchParams lp = photon_block(view, rq.num_photons, rq.max_depth, 3);
    // A reference into lp, not a copy: what is written through t is uploaded with the block, next
    // to the batch fields that the launch loop sets.
    PhotonModeTail& t = mode_tail<PhotonModeTail>(lp);
    t.fpar_grid = fpar_grid;
    t.fpar_direct = fpar_direct;
    t.fpar_diffuse = fpar_diffuse;
    t.nx = rq.nx;
    t.ny = rq.ny;
    t.n_layers = static_cast<int32_t>(n_layers);
    // An extent of 30 over 60 columns gives cells 0.5 wide.
    t.cell_x = ex / static_cast<float>(rq.nx);
    t.cell_y = ey / static_cast<float>(rq.ny);
    t.layers = layers;
    t.photon_weight = weight;
    t.prob_sun = rq.prob_sun;
    t.leaf_buf = leaf_buf;
    t.leaf_offsets = leaf_offsets;
    t.leaf_count = static_cast<int32_t>(L);
    t.per_leaf = rq.per_leaf ? 1 : 0;
    t.terrain_buf = terrain_buf;
    t.terrain_instance_id = rq.terrain_instance_id;
    t.brf_dirs = call.brf_dirs;
    t.brf_buf = call.brf;
    t.albedo_buf = call.albedo;
    t.incident_buf = call.incident;
    t.escape_buf = call.escape;
    t.num_brf_dirs = n_dirs;
    // The last height is taken as the top of the grid, so the heights must be listed from bottom
    // to top.
    t.grid_top = traced_layers.back();
    // The grid starts at the user's origin, which has to be moved into the traced frame just like
    // the layer heights.
    const Vec3f corner = to_traced(scene.frame(), 0.0, 0.0, 0.0);
    t.grid_x0 = corner.x;
    t.grid_y0 = corner.y;

    const auto start = std::chrono::steady_clock::now();
    const int64_t batches = launch_photon_batches(lp, rq.num_photons, sbt_forward, rq.progress, start, "params fwd",
                                                  "launch fwd", "sync fwd");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cout << "Forward: " << rq.num_photons << " photons (" << batches << " batches), " << rq.nx << "x" << rq.ny
              << "x" << n_layers << " grid, " << B << " bands = " << ms << " ms" << std::endl;

    r.grid = download_doubles(fpar_grid, G, "download fpar");
    if (rq.decompose) {
        r.grid_direct = download_doubles(fpar_direct, G, "download fpar direct");
        r.grid_diffuse = download_doubles(fpar_diffuse, G, "download fpar diffuse");
    }
    // Testing the address instead of the request covers a per-leaf run on a scene without
    // triangles, where nothing was allocated.
    if (leaf_buf) r.leaf = download_doubles(leaf_buf, nb * static_cast<size_t>(L), "download leaf");
    if (terrain_buf) r.terrain = download_doubles(terrain_buf, nb, "download terrain");
    if (call.brf) r.brf = download_doubles(call.brf, nb * static_cast<size_t>(n_dirs), "download brf");
    if (call.albedo) r.albedo = download_doubles(call.albedo, nb, "download albedo", true);
    r.escaped = download_doubles(call.escape, nb, "download forward escape", true);
    if (call.incident) r.incident = download_doubles(call.incident, nb, "download forward incident", true);
    result = std::move(r);
}

// Tallies downward and upward flux on an nx by ny grid per band, with the downward part split into
// direct and diffuse on request. It follows the same sequence as simulate_forward, but takes its
// roulette depth from the request and its extent from photon_run_extent.
void Simulator::simulate_flux(OpticalFluxResult& result, const SceneManager& scene, const FluxRequest& rq) {
    const SimulatorRunScope run_flag(running);
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    init();
    check_flux_run(NativeBackend::optix, rq.nx, rq.ny, rq.num_photons, scene.num_bands(), scene.num_bands(),
                   rq.max_depth, rq.rr_depth);
    int32_t max_depth = rq.max_depth;
    // As the CPU runs read it: the leading decimal integer of the variable when that is above 0.
    if (const int32_t d = read_max_depth_override(); d > 0) {
        // The override comes after check_flux_run has tested the request's own depth, and it
        // changes only the local copy that goes into the launch block.
        max_depth = d;
        std::cout << "[GPU flux] VEXA_MAX_DEPTH=" << d << std::endl;
    }
    const LaunchSceneView view = scene.launch_scene_view();
    const int32_t B = view.num_bands;
    validate_description_references(scene.description(), NativeBackend::optix, true, true);

    OpticalFluxResult r;
    r.nx = rq.nx;
    r.ny = rq.ny;
    r.n_bands = B;
    r.lane = make_lane(NativeBackend::optix, NativeWorkflow::optical_flux, "optix.cuda.optical_flux");

    build_sbt(scene);
    derive_sbt(pg_raygen_flux, rg_flux_record, sbt, sbt_flux, "sbt rg flux alloc", "sbt rg flux upload");

    RepetitiveConfig rep{view.num_repetitions, view.scene_x_size, view.scene_y_size};
    float ex = 0.0f, ey = 0.0f;
    if (!photon_run_extent(rep, view.sensor, &ex, &ey))
        throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");

    const size_t M = static_cast<size_t>(rq.nx) * rq.ny * B;
    zeroed_buffer<double>(flux_down, M, "flux down alloc", "flux down zero");
    zeroed_buffer<double>(flux_up, M, "flux up alloc", "flux up zero");
    // Released even without decompose, so that the split buffers of an earlier run are not handed
    // to the device by this one.
    release(flux_direct);
    release(flux_diffuse);
    if (rq.decompose) {
        zeroed_buffer<double>(flux_direct, M, "flux direct alloc", "flux direct zero");
        zeroed_buffer<double>(flux_diffuse, M, "flux diffuse alloc", "flux diffuse zero");
    }

    LaunchParams lp = photon_block(view, rq.num_photons, max_depth, rq.rr_depth);
    PhotonModeTail& t = mode_tail<PhotonModeTail>(lp);
    t.photon_weight = static_cast<double>(ex) * static_cast<double>(ey) / static_cast<double>(rq.num_photons);
    t.prob_sun = rq.prob_sun;
    t.flux_down = flux_down;
    t.flux_up = flux_up;
    t.flux_direct = flux_direct;
    t.flux_diffuse = flux_diffuse;
    t.flux_nx = rq.nx;
    t.flux_ny = rq.ny;
    // The flux tail carries the full extents along with the cell counts, where the forward run
    // passes ready cell sizes.
    t.flux_ex = ex;
    t.flux_ey = ey;
    const Vec3f corner = to_traced(scene.frame(), 0.0, 0.0, 0.0);
    t.grid_x0 = corner.x;
    t.grid_y0 = corner.y;
    t.max_bounces = rq.max_bounces;
    // A max_bounces of 0 is printed as -1; the device still receives the 0.
    std::cout << "Forward flux (GPU): " << rq.num_photons << " photons, grid " << rq.nx << "x" << rq.ny << ", " << B
              << " bands, " << "max_bounces_record=" << (rq.max_bounces == 0 ? -1 : rq.max_bounces) << std::endl;

    const auto start = std::chrono::steady_clock::now();
    const int64_t batches = launch_photon_batches(lp, rq.num_photons, sbt_flux, rq.progress, start, "params flux",
                                                  "launch flux", "sync flux");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cout << "Forward flux (GPU): " << rq.num_photons << " photons (" << batches << " batches) = " << ms << " ms"
              << std::endl;

    r.downwelling = download_doubles(flux_down, M, "download flux down");
    r.upwelling = download_doubles(flux_up, M, "download flux up");
    if (rq.decompose) {
        r.downwelling_direct = download_doubles(flux_direct, M, "download flux direct");
        r.downwelling_diffuse = download_doubles(flux_diffuse, M, "download flux diffuse");
    }
    result = std::move(r);
}

}  // namespace vexa::optix
