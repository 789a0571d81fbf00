// Turbid-leaf reverse transport of the Simulator: the grid (samples) x (bands) x (rays per sample) on the tvl
// pipeline as launches of bounded work (Ctrl-C is checked between them); inputs and results stay in buffers that
// only grow.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "nvidia/simulator.hpp"
#include "nvidia/turbid_processes.hpp"

namespace vexa::optix {

namespace {

// Runs reverse transport for samples in turbid media and, on the same pipeline and raygen, finds
// the media that enclose given points. The device run fills input buffers from host arrays or
// resident records, launches the grid in pieces and returns device addresses; the host version
// calls it and downloads the results. Both kinds of launch share the tvl input buffers, so each
// call writes its inputs anew and clears what it accumulates into. In either, the pipeline and the
// source table must exist before the raygen table is derived, and the buffers must be filled
// before the launch.
void upload(CUdeviceptr p, const void* data, size_t bytes, const char* label) {
    if (bytes) cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(p), data, bytes, cudaMemcpyHostToDevice), label);
}

// cudaMemset repeats one byte, so only values made of equal bytes can be written: 0 gives integer
// 0 and 0.0f, and 0xFF gives -1 in an int32.
void fill(CUdeviceptr p, int value, size_t bytes, const char* label) {
    if (bytes) cuda_check(api().cudaMemset(reinterpret_cast<void*>(p), value, bytes), label);
}

// The length is in floats, not bytes. A length of 0 returns an empty vector without calling CUDA.
std::vector<float> download(CUdeviceptr p, size_t n, const char* label) {
    std::vector<float> v(n);
    if (n)
        cuda_check(api().cudaMemcpy(v.data(), reinterpret_cast<const void*>(p), n * sizeof(float),
                                    cudaMemcpyDeviceToHost),
                   label);
    return v;
}

}  // namespace

// Leaves the results on the device. The returned addresses belong to the Simulator, and their
// contents last only until the next run, which clears the buffers and may replace them with larger
// ones.
TurbidLeafRrtDeviceResult Simulator::run_turbid_leaf_rrt_device(const SceneManager& scene,
                                                                const TurbidLeafRrtRequest& rq) {
    const std::string prefix = "run_turbid_leaf_rrt: ";
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    // Counts are held in 64 bits so that the products tested below do not wrap before they are
    // compared. A negative active count is taken as none.
    const int64_t n = rq.n_samples, B = rq.n_bands, A = std::max(rq.n_active, 0);
    if (n < 1 || B < 1 || rq.rays_per_sample < 1 || rq.max_depth < 1)
        throw std::runtime_error(prefix + "sample, band, ray, and depth counts must be positive");
    // A non-zero resident_samples selects samples that are already on the device. That path needs
    // the owner arrays in place of host positions, normals and medium ids.
    const bool resident = rq.resident_samples != 0;
    if (resident ? (!rq.owner_offsets || rq.owner_count < 1 || !rq.owner_medium_ids || !rq.owner_instance_ids ||
                    !rq.owner_active_offsets)
                 : (!rq.positions || !rq.normals || !rq.medium_ids))
        throw std::runtime_error(prefix + "positions, normals, and medium_ids are required");
    const LaunchSceneView view = scene.launch_scene_view();
    const int64_t M = view.num_optical_turbid_media;
    if (M < 1) throw std::runtime_error(prefix + "scene has no optical turbid media");
    // The three products are the sizes of the result, per-medium optics and directional sky
    // tables, which must stay within int32 indices. With 1,000,000 samples, 2,100 bands pass
    // (2.1e9) and 2,200 throw (2.2e9).
    if (B * n > 2147483647 || B * M > 2147483647 || B * 512 > 2147483647)
        throw std::overflow_error(prefix + "n_bands * n_samples exceeds signed device index range");

    create_tvl_pipeline();
    build_eb_sbt(scene);
    // Takes the miss and hit group records of sbt_eb, so it has to follow build_eb_sbt, and it
    // needs the raygen group that create_tvl_pipeline provides.
    derive_sbt(pg_raygen_tvl, rg_tvl_record, sbt_eb, sbt_tvl, "sbt rg tvl", "sbt rg tvl up");
    // The table has 16 x 32 = 512 directions per band, so 4 bands need exactly 2,048 values.
    if (rq.sky_directional_table && rq.sky_directional_count != B * 512)
        throw std::runtime_error(prefix + "directional sky must have n_bands * 16 * 32 values");

    const uint64_t f = sizeof(float), i = sizeof(int32_t), un = static_cast<uint64_t>(n);
    // Sizes in bytes: 4 bands and 1,000 samples make each result table 16,000 bytes.
    const uint64_t values = static_cast<uint64_t>(B * n) * f, optics = static_cast<uint64_t>(B * M) * f;
    // A buffer that is already large enough is kept together with its old contents. That is why
    // optional inputs are reset below when the request leaves them out.
    grow_device_buffer(tvl_positions, tvl_positions_cap, 3 * un * f, "tvl positions alloc");
    grow_device_buffer(tvl_normals, tvl_normals_cap, 3 * un * f, "tvl normals alloc");
    grow_device_buffer(tvl_medium_ids, tvl_medium_ids_cap, un * i, "tvl medium ids alloc");
    grow_device_buffer(tvl_instance_ids, tvl_instance_ids_cap, un * i, "tvl instance ids alloc");
    // One more entry than samples, because a sample's active media run from its own offset up to
    // the next one. Offsets 0, 2, 2, 3 give three samples two, no and one active media.
    grow_device_buffer(tvl_active_offsets, tvl_active_offsets_cap, (un + 1) * i, "tvl active offsets alloc");
    grow_device_buffer(tvl_sunlit_probability, tvl_sunlit_probability_cap, un * f, "tvl sunlit probability alloc");
    grow_device_buffer(tvl_active_medium_ids, tvl_active_medium_ids_cap, static_cast<uint64_t>(A) * i,
                       "tvl active medium ids alloc");
    grow_device_buffer(tvl_active_instance_ids, tvl_active_instance_ids_cap, static_cast<uint64_t>(A) * i,
                       "tvl active instance ids alloc");
    grow_device_buffer(tvl_sun, tvl_sun_cap, static_cast<uint64_t>(B) * f, "tvl sun alloc");
    grow_device_buffer(tvl_sky, tvl_sky_cap, static_cast<uint64_t>(B) * f, "tvl sky alloc");
    grow_device_buffer(tvl_top, tvl_top_cap, values, "tvl top alloc");
    grow_device_buffer(tvl_bot, tvl_bot_cap, values, "tvl bot alloc");
    grow_device_buffer(tvl_direct_top, tvl_direct_top_cap, values, "tvl direct top alloc");
    grow_device_buffer(tvl_direct_bot, tvl_direct_bot_cap, values, "tvl direct bot alloc");
    grow_device_buffer(tvl_medium_reflectance, tvl_medium_reflectance_cap, optics, "tvl medium reflectance alloc");
    grow_device_buffer(tvl_medium_back_reflectance, tvl_medium_back_reflectance_cap, optics,
                       "tvl medium back reflectance alloc");
    grow_device_buffer(tvl_medium_transmittance, tvl_medium_transmittance_cap, optics,
                       "tvl medium transmittance alloc");

    if (resident) {
        // Unpacking writes into the same buffers that the host branch uploads to, so everything
        // after this branch is the same for both sources.
        ResidentRadiationSampleOutputs out{tvl_positions,    tvl_normals,           tvl_medium_ids,
                                           tvl_instance_ids, tvl_active_offsets,    tvl_active_medium_ids,
                                           tvl_active_instance_ids};
        unpack_resident_radiation_samples(rq.resident_samples, rq.owner_offsets, static_cast<uint32_t>(n),
                                          static_cast<uint32_t>(rq.owner_count), rq.owner_medium_ids,
                                          rq.owner_instance_ids, rq.owner_active_offsets, rq.owner_active_medium_ids,
                                          rq.owner_active_instance_ids,
                                          static_cast<uint32_t>(std::max(rq.owner_active_count, 0)), out);
    } else {
        upload(tvl_positions, rq.positions, 3 * un * f, "tvl positions upload");
        upload(tvl_normals, rq.normals, 3 * un * f, "tvl normals upload");
        upload(tvl_medium_ids, rq.medium_ids, un * i, "tvl medium ids upload");
        // Without offsets every sample's active list is empty (its own medium is then used).
        if (rq.active_medium_offsets)
            upload(tvl_active_offsets, rq.active_medium_offsets, (un + 1) * i, "tvl active offsets upload");
        else
            fill(tvl_active_offsets, 0, (un + 1) * i, "tvl active offsets reset");
        // The two lists are parallel, with a medium id and an instance id at each position, so
        // they are uploaded only as a pair.
        if (A > 0 && rq.active_medium_ids && rq.active_instance_ids) {
            upload(tvl_active_medium_ids, rq.active_medium_ids, static_cast<uint64_t>(A) * i,
                   "tvl active medium ids upload");
            upload(tvl_active_instance_ids, rq.active_instance_ids, static_cast<uint64_t>(A) * i,
                   "tvl active instance ids upload");
        }
        // Without instance ids every sample gets -1, from the byte 0xFF repeated over each int32.
        if (rq.instance_ids) upload(tvl_instance_ids, rq.instance_ids, un * i, "tvl instance ids upload");
        else fill(tvl_instance_ids, 0xFF, un * i, "tvl instance ids reset");
    }
    // A missing sun spectrum means no sun. The buffer is zeroed because it may still hold the
    // spectrum of an earlier run.
    if (rq.sun_irradiance) upload(tvl_sun, rq.sun_irradiance, static_cast<uint64_t>(B) * f, "tvl sun upload");
    else fill(tvl_sun, 0, static_cast<uint64_t>(B) * f, "tvl sun zero");
    if (rq.sky_diffuse_radiance)
        upload(tvl_sky, rq.sky_diffuse_radiance, static_cast<uint64_t>(B) * f, "tvl sky upload");
    else
        fill(tvl_sky, 0, static_cast<uint64_t>(B) * f, "tvl sky zero");
    if (rq.sky_directional_table) {
        // This buffer is kept only when the count is the same; a smaller table also causes a new
        // allocation. The values are uploaded every time, even into a kept buffer.
        if (!directional_sky || directional_sky_count != rq.sky_directional_count) {
            release(directional_sky);
            directional_sky = allocate(static_cast<size_t>(rq.sky_directional_count) * f, "tvl directional sky alloc");
            directional_sky_count = rq.sky_directional_count;
        }
        upload(directional_sky, rq.sky_directional_table, static_cast<uint64_t>(rq.sky_directional_count) * f,
               "tvl directional sky upload");
    }
    if (!rq.medium_reflectance || !rq.medium_back_reflectance || !rq.medium_transmittance)
        throw std::runtime_error(prefix +
                                 "per-medium front reflectance, back reflectance, and transmittance are required");
    upload(tvl_medium_reflectance, rq.medium_reflectance, optics, "tvl medium reflectance upload");
    upload(tvl_medium_back_reflectance, rq.medium_back_reflectance, optics, "tvl medium back reflectance upload");
    upload(tvl_medium_transmittance, rq.medium_transmittance, optics, "tvl medium transmittance upload");
    // Results are cleared once, before the first piece is launched. Clearing them between pieces
    // would lose what earlier pieces had written.
    fill(tvl_top, 0, values, "tvl top zero");
    fill(tvl_bot, 0, values, "tvl bot zero");
    fill(tvl_direct_top, 0, values, "tvl direct top zero");
    fill(tvl_direct_bot, 0, values, "tvl direct bot zero");
    fill(tvl_sunlit_probability, 0, un * f, "tvl sunlit probability zero");
    const uint64_t instances = scene.num_instances();
    // Prepares one optional per-instance array. If the caller has it on the device, the member is
    // left alone and not used. Otherwise the old member is released first, so that a missing host
    // array or a scene without instances does not bring back values from an earlier run.
    auto instance_array = [&](CUdeviceptr& p, const float* host, CUdeviceptr device, const char* label) {
        if (device) return;
        release(p);
        if (!host || instances == 0) return;
        p = allocate(instances * f, label);
        upload(p, host, instances * f, label);
    };
    instance_array(tvl_instance_lw_radiance, rq.instance_lw_radiance, rq.instance_lw_radiance_device,
                   "tvl instance longwave radiance upload");
    instance_array(tvl_instance_emissivity, rq.instance_emissivity, rq.instance_emissivity_device,
                   "tvl instance emissivity upload");
    // Only the parameter block is needed from this call, hence the size of one ray. It is skipped
    // when an earlier run has already created the block.
    if (!params) ensure_ray_buffers(1, std::max(1, view.num_bands));

    LaunchParams lp;
    // The enclosing_* fields stay 0 in this run. Since find_enclosing_turbid_media uses the same
    // raygen, the tail's contents are all that tells the two kinds of launch apart.
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.scene = view;
    lp.num_bands = static_cast<int32_t>(B);
    TurbidLeafModeTail& t = mode_tail<TurbidLeafModeTail>(lp);
    t.seed = folded_turbid_leaf_seed(rq.seed);
    t.sun_dir[0] = rq.sun_dir_x;
    t.sun_dir[1] = rq.sun_dir_y;
    t.sun_dir[2] = rq.sun_dir_z;
    t.positions = tvl_positions;
    for (int k = 0; k < 3; ++k) t.frame_origin[k] = scene.frame().origin[k];
    t.normals = tvl_normals;
    t.medium_ids = tvl_medium_ids;
    t.instance_ids = tvl_instance_ids;
    t.active_offsets = tvl_active_offsets;
    // With no active media the addresses are passed as 0, because the buffers themselves may still
    // hold the lists of an earlier run.
    t.active_medium_ids = A > 0 ? tvl_active_medium_ids : 0;
    t.active_instance_ids = A > 0 ? tvl_active_instance_ids : 0;
    t.n_samples = static_cast<int32_t>(n);
    t.n_bands = static_cast<int32_t>(B);
    t.rays_per_sample = rq.rays_per_sample;
    t.max_depth = rq.max_depth;
    t.sun = tvl_sun;
    t.sky = tvl_sky;
    // The member can outlive the run that filled it, so its address is passed only when this
    // request brought a table of its own.
    t.directional_sky = rq.sky_directional_table ? directional_sky : 0;
    t.medium_reflectance = tvl_medium_reflectance;
    t.medium_back_reflectance = tvl_medium_back_reflectance;
    t.medium_transmittance = tvl_medium_transmittance;
    t.top = tvl_top;
    t.bot = tvl_bot;
    t.direct_top = tvl_direct_top;
    t.direct_bot = tvl_direct_bot;
    t.sunlit_probability = tvl_sunlit_probability;
    t.thermal_mode = rq.thermal_mode ? 1 : 0;
    // A device array given by the caller wins over the uploaded copy. When neither exists the
    // address is 0.
    t.instance_lw_radiance = rq.instance_lw_radiance_device ? rq.instance_lw_radiance_device : tvl_instance_lw_radiance;
    t.instance_emissivity = rq.instance_emissivity_device ? rq.instance_emissivity_device : tvl_instance_emissivity;
    // A ray is a path of up to max_depth events, each with its sun ray.
    const uint32_t dims[3] = {static_cast<uint32_t>(n), static_cast<uint32_t>(B),
                              static_cast<uint32_t>(rq.rays_per_sample)};
    // The factor is the work estimate per grid cell: a depth of 8 gives 2 * (8 + 1) = 18. Depth is
    // capped at 1,024 for this estimate only, so a depth of 5,000 counts as 2,050 while
    // t.max_depth stays 5,000. As launch_origin lies in the tail of lp, it must be taken from the
    // same block that is launched.
    launch_bounded_grid(lp, t.launch_origin, pipeline_tvl, sbt_tvl, dims,
                        2 * (static_cast<int64_t>(std::min(rq.max_depth, 1024)) + 1), "params tvl", "launch tvl",
                        "sync tvl");
    return TurbidLeafRrtDeviceResult{tvl_top,        tvl_bot, tvl_direct_top, tvl_direct_bot, tvl_sunlit_probability,
                                     static_cast<int32_t>(n), static_cast<int32_t>(B)};
}

// Finds, for each point and direction, the turbid media and instances around it. The launch
// borrows the transport's input buffers: normals carry the directions, medium ids receive the
// counts, and the active lists receive the media and instances. The transport's result buffers are
// not touched, so addresses from an earlier device run keep their values.
void Simulator::find_enclosing_turbid_media(const SceneManager& scene, const float* positions,
                                            const float* directions, int32_t n, std::vector<int32_t>& counts,
                                            std::vector<int32_t>& media, std::vector<int32_t>& instances) {
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    // The outputs are sized before the early return, so an n of zero or less gives three empty
    // vectors. These sizes also set how much is downloaded at the end.
    counts.assign(static_cast<size_t>(std::max(n, 0)), 0);
    media.assign(counts.size() * kMaxActiveMedia, -1);
    instances.assign(media.size(), -1);
    // Comes after the scene checks, so an unbuilt scene throws even when there are no points, but
    // before any pipeline or buffer work.
    if (n < 1) return;
    const LaunchSceneView view = scene.launch_scene_view();
    create_tvl_pipeline();
    build_eb_sbt(scene);
    derive_sbt(pg_raygen_tvl, rg_tvl_record, sbt_eb, sbt_tvl, "sbt rg tvl", "sbt rg tvl up");
    const uint64_t un = static_cast<uint64_t>(n), f = sizeof(float), i = sizeof(int32_t), K = kMaxActiveMedia;
    grow_device_buffer(tvl_positions, tvl_positions_cap, 3 * un * f, "tvl positions alloc");
    grow_device_buffer(tvl_normals, tvl_normals_cap, 3 * un * f, "tvl normals alloc");
    grow_device_buffer(tvl_medium_ids, tvl_medium_ids_cap, un * i, "tvl medium ids alloc");
    // Room for kMaxActiveMedia entries per point, the same total as the media and instances
    // vectors. The transport sizes these buffers by its active count instead, so either call may
    // be the one that grows them.
    grow_device_buffer(tvl_active_medium_ids, tvl_active_medium_ids_cap, K * un * i, "tvl active medium ids alloc");
    grow_device_buffer(tvl_active_instance_ids, tvl_active_instance_ids_cap, K * un * i,
                       "tvl active instance ids alloc");
    upload(tvl_positions, positions, 3 * un * f, "enclosing media positions upload");
    upload(tvl_normals, directions, 3 * un * f, "enclosing media directions upload");
    // Counts start at 0 for every point, because the buffer may still hold medium ids from a
    // transport run.
    fill(tvl_medium_ids, 0, un * i, "enclosing media counts reset");
    if (!params) ensure_ray_buffers(1, std::max(1, view.num_bands));
    LaunchParams lp;
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.scene = view;
    // One band is enough, as the search carries no spectrum; the grid below is likewise n x 1 x 1.
    lp.num_bands = 1;
    TurbidLeafModeTail& t = mode_tail<TurbidLeafModeTail>(lp);
    t.positions = tvl_positions;
    t.normals = tvl_normals;
    t.n_samples = n;
    // Setting the enclosing_* addresses is what marks this launch as a search; the transport
    // leaves them at 0.
    t.enclosing_counts = tvl_medium_ids;
    t.enclosing_media = tvl_active_medium_ids;
    t.enclosing_instances = tvl_active_instance_ids;
    const uint32_t dims[3] = {static_cast<uint32_t>(n), 1, 1};
    launch_bounded_grid(lp, t.launch_origin, pipeline_tvl, sbt_tvl, dims, 2, "params enclosing media",
                        "launch enclosing media", "sync enclosing media");
    // Fills an already sized vector: the byte count comes from v.size(), so the vector must have
    // its final length before the call, and its previous contents are replaced entirely.
    auto get = [&](std::vector<int32_t>& v, CUdeviceptr p, const char* label) {
        cuda_check(api().cudaMemcpy(v.data(), reinterpret_cast<const void*>(p), v.size() * i, cudaMemcpyDeviceToHost),
                   label);
    };
    get(counts, tvl_medium_ids, "download enclosing media counts");
    get(media, tvl_active_medium_ids, "download enclosing media");
    get(instances, tvl_active_instance_ids, "download enclosing instances");
}

// Host version of the device run: it launches, then copies the five result tables out before
// another run can clear them. The vectors are replaced one after another, so if a download fails
// the earlier ones already hold new values.
void Simulator::run_turbid_leaf_rrt(const SceneManager& scene, const TurbidLeafRrtRequest& rq, std::vector<float>& top,
                                    std::vector<float>& bottom, std::vector<float>& direct_top,
                                    std::vector<float>& direct_bottom, std::vector<float>& sunlit_probability) {
    const TurbidLeafRrtDeviceResult r = run_turbid_leaf_rrt_device(scene, rq);
    // The four radiation tables have one value per sample and band, so 1,000 samples and 4 bands
    // give 4,000 floats each. The sunlit probability has no band axis and gives 1,000.
    const size_t values = static_cast<size_t>(r.n) * static_cast<size_t>(r.n_bands);
    top = download(r.top, values, "download tvl top");
    bottom = download(r.bottom, values, "download tvl bot");
    direct_top = download(r.direct_top, values, "download tvl direct top");
    direct_bottom = download(r.direct_bottom, values, "download tvl direct bot");
    sunlit_probability = download(r.sunlit_probability, static_cast<size_t>(r.n), "download tvl sunlit probability");
}

}  // namespace vexa::optix
