/*
 * Traces photons forward through the scene and tallies the flux they carry onto horizontal grid
 * maps and, when turbid media are present, onto leaves, media, terrain and escape totals. The run
 * is checked first, then each worker gets its own set of tallies, written through a sink as the
 * shared photon walk reports events. After the walk the tallies are summed over the threads and
 * narrowed to float. The result is assembled locally and handed over last, so a failure before
 * that leaves the caller's result unchanged.
 */
#include "cpu/flux_transport.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "cpu/forward_transport.hpp"
#include "cpu/photon_threads.hpp"
#include "cpu/photon_walk.hpp"
#include "scene/scene_checks.hpp"
#include "physics/binning.hpp"

namespace vexa::embree {

namespace {

// One worker's sums. An empty array means that tally is switched off for the run; an enabled one
// has the same length in every worker's set.
struct FluxTallies {
    ThreadValues down, up, down_direct, down_diffuse, grid, grid_direct, grid_diffuse, leaf, media, terrain,
        escaped, incident;
};

// The thread's tallies as the shared flux tally's sink.
struct FluxSink {
    FluxTallies* t;

    // Maps the shared tally's kind numbers to arrays. An unknown kind gives null, which has and
    // add treat like a tally that is switched off.
    ThreadValues* values(int kind) const {
        switch (kind) {
            case kTallyDown: return &t->down;
            case kTallyUp: return &t->up;
            case kTallyDownDirect: return &t->down_direct;
            case kTallyDownDiffuse: return &t->down_diffuse;
            case kTallyGrid: return &t->grid;
            case kTallyGridDirect: return &t->grid_direct;
            case kTallyGridDiffuse: return &t->grid_diffuse;
            case kTallyLeaf: return &t->leaf;
            case kTallyMedia: return &t->media;
            case kTallyTerrain: return &t->terrain;
            case kTallyEscaped: return &t->escaped;
            case kTallyIncident: return &t->incident;
            default: return nullptr;
        }
    }
    bool has(int kind) const {
        const ThreadValues* v = values(kind);
        return v && !v->empty();
    }
    // Adding to a disabled tally does nothing, so callers need not test first. The index is not
    // checked against the array's length.
    void add(int kind, uint64_t i, double v) {
        ThreadValues* d = values(kind);
        if (d && !d->empty()) (*d)[i] += v;
    }
};

// Sums one tally over all workers and empties it on the way, so each member can be reduced only
// once; a second call returns an empty vector. A disabled tally also comes back empty.
std::vector<float> reduce_threads(std::vector<FluxTallies>& tallies, ThreadValues FluxTallies::*member) {
    std::vector<double> sum;
    for (FluxTallies& t : tallies) {
        ThreadValues& v = t.*member;
        if (sum.empty()) sum.assign(v.size(), 0.0);
        for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
        // Swapping with an empty temporary gives up each worker's array once it is added, which
        // keeps peak memory down before the next tally is reduced.
        ThreadValues().swap(v);
    }
    return std::vector<float>(sum.begin(), sum.end());
}

}  // namespace

void optical_flux_cpu(OpticalFluxResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                      int64_t num_photons, int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                      int32_t rr_depth, int32_t n_threads, const ProgressCallback& progress, bool decompose) {
    check_flux_run(NativeBackend::embree, nx, ny, num_photons, num_bands, scene.num_bands(), max_depth, rr_depth);
    // An override of 0 or less leaves the argument in force.
    if (const int32_t d = read_max_depth_override(); d > 0) {
        max_depth = d;
        std::printf("[CPU flux] VEXA_MAX_DEPTH=%d\n", d);
        std::fflush(stdout);
    }
    const auto [X, Y] = photon_run_extent(scene, "flux");
    validate_photon_run_scene(scene, num_bands, "flux");

    const float cx = X / static_cast<float>(nx), cy = Y / static_cast<float>(ny);
    FluxTallyRun<int64_t> run;
    run.nx = nx;
    run.ny = ny;
    run.nb = num_bands;
    // The grid extent is rebuilt from the cell size, and the photon walk is given these same two
    // values below, so launching and binning agree even where the division rounded.
    run.ex = static_cast<float>(nx) * cx;
    run.ey = static_cast<float>(ny) * cy;
    // The grid corner is the scene origin expressed in the traced frame, so positions from the
    // tracer can be binned without converting each one back.
    const Vec3f corner = to_traced(scene.frame(), 0.0, 0.0, 0.0);
    run.x0 = corner.x;
    run.y0 = corner.y;
    run.max_bounces = max_bounces;
    run.turbid = scene.num_optical_turbid_media() > 0;
    const int threads = resolve_thread_count(n_threads);

    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, num_bands, max_bounces, threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    std::vector<int64_t> offsets;
    if (run.turbid) {
        offsets = instance_triangle_offsets(scene);
        // The last offset is the total number of leaf triangles, which sizes the leaf tally. The
        // run keeps a raw pointer into offsets, so that vector must not change or go away before
        // the walk ends.
        run.leaf_triangles = offsets.back();
    }
    run.leaf_offsets = offsets.data();
    run.n_leaf_offsets = static_cast<int64_t>(offsets.size());
    // The leading cast makes the whole product 64-bit; with int32 factors, 2000 x 2000 cells and
    // 600 bands would overflow.
    const size_t map = static_cast<size_t>(nx) * ny * num_bands;
    const size_t nb = static_cast<size_t>(num_bands);
    // Memory grows with the thread count. A 100 x 100 grid with 10 bands takes 800 kB per map, and
    // a decomposed turbid run holds seven maps per worker, about 5.6 MB.
    std::vector<FluxTallies> tallies(static_cast<size_t>(threads));
    for (FluxTallies& t : tallies) {
        t.down.assign(map, 0.0);
        t.up.assign(map, 0.0);
        if (decompose) {
            t.down_direct.assign(map, 0.0);
            t.down_diffuse.assign(map, 0.0);
        }
        if (run.turbid) {
            t.grid.assign(map, 0.0);
            t.grid_direct.assign(map, 0.0);
            t.grid_diffuse.assign(map, 0.0);
            if (run.leaf_triangles > 0) t.leaf.assign(static_cast<size_t>(run.leaf_triangles) * nb, 0.0);
            t.media.assign(static_cast<size_t>(scene.num_optical_turbid_media()) * nb, 0.0);
            t.terrain.assign(nb, 0.0);
            t.escaped.assign(nb, 0.0);
            t.incident.assign(nb, 0.0);
        }
    }

    PhotonWalkSettings cfg;
    cfg.extent_x = run.ex;
    cfg.extent_y = run.ey;
    // Spreads the ground area evenly over the photons: 10 x 20 with one million photons gives
    // 0.0002 each. The casts keep the arithmetic in double.
    cfg.power_per_photon = static_cast<double>(Y) * static_cast<double>(X) / static_cast<double>(num_photons);
    cfg.prob_sun = prob_sun;
    cfg.num_bands = num_bands;
    cfg.max_depth = max_depth;
    cfg.rr_depth = rr_depth;
    cfg.rng_salt = kRngSaltFluxPhotons;

    // Each worker's tally writes through a pointer into its own element of tallies, so adding
    // needs no lock, but the vector must not be resized during the walk.
    walk_forward_photons(scene, cfg, run.turbid, num_photons, threads, progress, start,
                         [&](int t) {
                             return FluxTally<FluxSink, int64_t, double>{FluxSink{&tallies[static_cast<size_t>(t)]}, run};
                         });

    OpticalFluxResult out;
    out.downwelling = reduce_threads(tallies, &FluxTallies::down);
    out.upwelling = reduce_threads(tallies, &FluxTallies::up);
    if (decompose) {
        out.downwelling_direct = reduce_threads(tallies, &FluxTallies::down_direct);
        out.downwelling_diffuse = reduce_threads(tallies, &FluxTallies::down_diffuse);
    }
    if (run.turbid) {
        out.grid = reduce_threads(tallies, &FluxTallies::grid);
        out.grid_direct = reduce_threads(tallies, &FluxTallies::grid_direct);
        out.grid_diffuse = reduce_threads(tallies, &FluxTallies::grid_diffuse);
        out.leaf = reduce_threads(tallies, &FluxTallies::leaf);
        const std::vector<float> media = reduce_threads(tallies, &FluxTallies::media);
        // Media values are appended after the leaf triangles in one array and start at
        // leaf_triangles times the band count: 500 triangles and 4 bands put them at 2000. Without
        // leaf triangles they start at 0.
        out.leaf.insert(out.leaf.end(), media.begin(), media.end());
        out.terrain = reduce_threads(tallies, &FluxTallies::terrain);
        out.escaped = reduce_threads(tallies, &FluxTallies::escaped);
        out.incident = reduce_threads(tallies, &FluxTallies::incident);
    }
    out.nx = nx;
    out.ny = ny;
    out.n_bands = num_bands;
    out.lane = make_lane(NativeBackend::embree, NativeWorkflow::optical_flux, "embree.cpu.optical_flux");
    result = std::move(out);
}

}  // namespace vexa::embree
