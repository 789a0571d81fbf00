#include "cpu/flux_transport.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "cpu/forward_transport.hpp"
#include "cpu/photon_threads.hpp"
#include "cpu/photon_walk.hpp"
#include "physics/binning.hpp"

namespace vexa::embree {

namespace {

struct FluxTallies {
    std::vector<double> down, up, down_direct, down_diffuse, grid, grid_direct, grid_diffuse, leaf, media, terrain,
        escaped, incident;
};

struct FluxRun {
    int32_t nx = 1, ny = 1, nb = 1;
    float ex = 0.0f, ey = 0.0f;
    int32_t max_bounces = 0;
    bool decompose = false;
    bool turbid = false;
    const std::vector<int64_t>* offsets = nullptr;
    int64_t triangles = 0;
};

class FluxTally {
public:
    FluxTally(const FluxRun& run, FluxTallies& t) : run_(run), t_(t) {}

    void start(const ForwardPhoton& ph) { add_photon_power(t_.incident.data(), ph, run_.nb); }

    void surface(const ForwardPhoton& ph, const SurfaceHit& h, const TangentFrame&, Vec3f, const MaterialRecord&,
                 const double* A) {
        const int64_t c = record(ph, h.position);
        if (!run_.turbid) return;
        const int32_t nb = run_.nb;
        if (h.instance_id == 0) {
            add_positive(t_.terrain.data(), A, nb);
            return;
        }
        if (c < 0) return;
        add_positive(t_.grid.data() + c * nb, A, nb);
        add_positive((ph.from_sun ? t_.grid_direct : t_.grid_diffuse).data() + c * nb, A, nb);
        if (!t_.leaf.empty() && h.instance_id >= 0 && static_cast<size_t>(h.instance_id) + 1 < run_.offsets->size()) {
            const int64_t x = (*run_.offsets)[static_cast<size_t>(h.instance_id)] + h.primitive_id;
            if (x >= 0 && x < run_.triangles) add_positive(t_.leaf.data() + x * nb, A, nb);
        }
    }

    void collision(const ForwardPhoton& ph, Vec3f q, int32_t medium, const double* A) {
        const int64_t c = record(ph, q);
        if (c < 0) return;
        const int32_t nb = run_.nb;
        add_positive(t_.grid.data() + c * nb, A, nb);
        add_positive((ph.from_sun ? t_.grid_direct : t_.grid_diffuse).data() + c * nb, A, nb);
        add_positive(t_.media.data() + static_cast<size_t>(medium) * nb, A, nb);
    }

    void escape(const ForwardPhoton& ph, int32_t bounce) {
        if (bounce >= 1 && prev_ >= 0) add_photon_power(t_.up.data() + prev_ * run_.nb, ph, run_.nb);
        if (run_.turbid) add_photon_power(t_.escaped.data(), ph, run_.nb);
    }

private:
    // Records an interaction at p before its absorption; returns its column or -1.
    int64_t record(const ForwardPhoton& ph, Vec3f p) {
        const int32_t ix = uniform_bin_index(p.x, run_.ex, run_.nx);
        const int32_t iy = uniform_bin_index(p.y, run_.ey, run_.ny);
        if (ix < 0 || iy < 0) {
            prev_ = -1;
            return -1;
        }
        const int64_t c = ix + static_cast<int64_t>(run_.nx) * iy;
        const int32_t nb = run_.nb;
        if (run_.max_bounces == 0 || recorded_ < run_.max_bounces) {
            add_photon_power(t_.down.data() + c * nb, ph, nb);
            if (run_.decompose)
                add_photon_power((ph.from_sun ? t_.down_direct : t_.down_diffuse).data() + c * nb, ph, nb);
            if (prev_ >= 0 && prev_ != c) add_photon_power(t_.up.data() + prev_ * nb, ph, nb);
            ++recorded_;
        }
        prev_ = c;
        return c;
    }

    const FluxRun& run_;
    FluxTallies& t_;
    int64_t prev_ = -1;
    int32_t recorded_ = 0;
};

std::vector<float> reduce_threads(std::vector<FluxTallies>& tallies, std::vector<double> FluxTallies::*member) {
    std::vector<double> sum;
    for (FluxTallies& t : tallies) {
        std::vector<double>& v = t.*member;
        if (sum.empty()) sum.assign(v.size(), 0.0);
        for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
        std::vector<double>().swap(v);
    }
    return std::vector<float>(sum.begin(), sum.end());
}

}  // namespace

void optical_flux_cpu(OpticalFluxResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                      int64_t num_photons, int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                      int32_t rr_depth, int32_t n_threads, const ProgressCallback& progress, bool decompose) {
    if (nx < 1 || ny < 1 || num_bands < 1)
        throw std::invalid_argument("flux grid dimensions and band count must be positive");
    constexpr int32_t kMax = 2147483647;
    if (kMax / ny < nx || kMax / num_bands < nx * ny)
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    if (num_photons < 1) throw std::invalid_argument("Embree flux photon count must be positive");
    if (const int32_t d = read_max_depth_override(); d > 0) {
        max_depth = d;
        std::printf("[CPU flux] VEXA_MAX_DEPTH=%d\n", d);
        std::fflush(stdout);
    }
    const auto [X, Y] = photon_run_extent(scene, "flux");
    validate_photon_run_scene(scene, num_bands);

    const float cx = X / static_cast<float>(nx), cy = Y / static_cast<float>(ny);
    FluxRun run;
    run.nx = nx;
    run.ny = ny;
    run.nb = num_bands;
    run.ex = static_cast<float>(nx) * cx;
    run.ey = static_cast<float>(ny) * cy;
    run.max_bounces = max_bounces;
    run.decompose = decompose;
    run.turbid = scene.num_optical_turbid_media() > 0;
    const int threads = resolve_thread_count(n_threads);

    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, num_bands, max_bounces, threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    std::vector<int64_t> offsets;
    if (run.turbid) {
        offsets = instance_triangle_offsets(scene);
        run.triangles = offsets.back();
    }
    run.offsets = &offsets;
    const size_t map = static_cast<size_t>(nx) * ny * num_bands;
    const size_t nb = static_cast<size_t>(num_bands);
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
            if (run.triangles > 0) t.leaf.assign(static_cast<size_t>(run.triangles) * nb, 0.0);
            t.media.assign(static_cast<size_t>(scene.num_optical_turbid_media()) * nb, 0.0);
            t.terrain.assign(nb, 0.0);
            t.escaped.assign(nb, 0.0);
            t.incident.assign(nb, 0.0);
        }
    }

    PhotonWalkSettings cfg;
    cfg.extent_x = run.ex;
    cfg.extent_y = run.ey;
    cfg.power_per_photon = static_cast<double>(Y) * static_cast<double>(X) / static_cast<double>(num_photons);
    cfg.prob_sun = prob_sun;
    cfg.num_bands = num_bands;
    cfg.max_depth = max_depth;
    cfg.rr_depth = rr_depth;
    cfg.rng_salt = kRngSaltFluxPhotons;

    walk_forward_photons(scene, cfg, run.turbid, num_photons, threads, progress, start,
                         [&](int t) { return FluxTally(run, tallies[static_cast<size_t>(t)]); });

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
