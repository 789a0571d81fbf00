#include "cpu/forward_transport.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cpu/photon_walk.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::embree {

namespace {

std::vector<float> reduce_threads(const std::vector<std::vector<double>>& parts) {
    if (parts.empty()) return {};
    std::vector<double> sum(parts[0].size(), 0.0);
    for (const auto& p : parts)
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += p[i];
    return std::vector<float>(sum.begin(), sum.end());
}

// Zero-filled doubles from calloc: large blocks arrive as untouched zero pages, so a per-thread leaf
// tally costs memory only where that thread's photons were absorbed.
struct FreeDeleter {
    void operator()(double* p) const { std::free(p); }
};
using ZeroedDoubles = std::unique_ptr<double[], FreeDeleter>;

ZeroedDoubles zeroed_doubles(size_t n) {
    double* p = static_cast<double*>(std::calloc(n > 0 ? n : 1, sizeof(double)));
    if (!p) throw std::bad_alloc();
    return ZeroedDoubles(p);
}

// Leaf tallies: one buffer behind a single mutex stalls the workers on every leaf hit (about two thirds
// of their time on a million-triangle canopy with 8 threads). Each thread keeps its own tally while all
// of them together stay within this many bytes; larger scenes share one buffer whose triangles are
// spread over many independently locked stripes.
constexpr uint64_t kPerThreadLeafBudget = 64ull << 20;
constexpr size_t kLeafStripes = 256;

struct alignas(64) LeafStripe {
    std::mutex mutex;
};

// What every forward tally of a run reads.
struct ForwardRun {
    const EmbreeSceneManager* scene = nullptr;
    int32_t nx = 1, ny = 1, nb = 1;
    float cx = 0.0f, cy = 0.0f;
    const std::vector<float>* heights = nullptr;
    bool turbid = false;
    int32_t terrain_instance_id = -1;
    const std::vector<int64_t>* offsets = nullptr;  // per_leaf only
    int64_t leaf_triangles = 0;                      // T; 0 when no leaf buffer
    double* shared_leaf = nullptr;                   // when the threads share one leaf buffer
    LeafStripe* leaf_stripes = nullptr;              // kLeafStripes locks of the shared buffer
    const float* brf_dirs = nullptr;
    int32_t num_brf_dirs = 0;
};

struct ForwardTallies {
    std::vector<double> grid, grid_direct, grid_diffuse, media, escaped, incident, brf, albedo, terrain;
    ZeroedDoubles leaf;  // T x bands, when each thread keeps its own leaf tally
};

class ForwardTally {
public:
    ForwardTally(const ForwardRun& run, ForwardTallies& t) : run_(run), t_(t) {}

    void start(const ForwardPhoton& ph) { add_photon_power(t_.incident.data(), ph, run_.nb); }

    void surface(const ForwardPhoton& ph, const SurfaceHit& h, const TangentFrame& frame, Vec3f wi,
                 const MaterialRecord& m, const double* A) {
        const int32_t nb = run_.nb;
        if (run_.terrain_instance_id >= 0 && h.instance_id == run_.terrain_instance_id) {
            add_positive(t_.terrain.data(), A, nb);
        } else {
            const size_t cell =
                static_cast<size_t>(forward_cell_index(h.position, run_.cx, run_.cy, run_.nx, run_.ny, *run_.heights)) *
                nb;
            add_positive(t_.grid.data() + cell, A, nb);
            if (run_.turbid) add_positive((ph.from_sun ? t_.grid_direct : t_.grid_diffuse).data() + cell, A, nb);
            if (run_.leaf_triangles > 0 && h.instance_id >= 0 &&
                static_cast<size_t>(h.instance_id) + 1 < run_.offsets->size()) {
                const int64_t x = (*run_.offsets)[static_cast<size_t>(h.instance_id)] + h.primitive_id;
                if (x >= 0 && x < run_.leaf_triangles) {
                    if (t_.leaf) {
                        add_positive(t_.leaf.get() + x * nb, A, nb);
                    } else {
                        std::lock_guard<std::mutex> lock(run_.leaf_stripes[static_cast<size_t>(x) % kLeafStripes].mutex);
                        add_positive(run_.shared_leaf + x * nb, A, nb);
                    }
                }
            }
        }
        if (t_.brf.empty()) return;
        const float* spectral = run_.scene->spectral_params().data();
        const bool back = h.is_back_face != 0;
        for (int32_t j = 0; j < run_.num_brf_dirs; ++j) {
            const Vec3f o{run_.brf_dirs[3 * j], run_.brf_dirs[3 * j + 1], run_.brf_dirs[3 * j + 2]};
            if (!(o.z > 0.0f)) continue;
            const Vec3f origin = EmbreeSceneManager::offset_ray_origin(h.position, h.geometric_normal, o);
            if (run_.scene->occluded_periodic(origin, o, kShadowTMax)) continue;
            const Vec3f wo = to_local(frame, o);
            if (std::fabs(wo.z) < 1e-6f) continue;
            double* row = t_.brf.data() + static_cast<size_t>(j) * nb;
            for (int32_t b = 0; b < nb; ++b) {
                const double v = static_cast<double>(evaluate_bsdf(m, b, wi, wo, spectral, nb, back, false)) *
                                 ph.weights[static_cast<size_t>(b)] * std::fabs(wo.z) * ph.power_scale;
                if (v > 0.0) row[b] += v;
            }
        }
    }

    void collision(const ForwardPhoton& ph, Vec3f q, int32_t medium, const double* A) {
        const int32_t nb = run_.nb;
        const size_t cell =
            static_cast<size_t>(forward_cell_index(q, run_.cx, run_.cy, run_.nx, run_.ny, *run_.heights)) * nb;
        add_positive(t_.grid.data() + cell, A, nb);
        add_positive((ph.from_sun ? t_.grid_direct : t_.grid_diffuse).data() + cell, A, nb);
        add_positive(t_.media.data() + static_cast<size_t>(medium) * nb, A, nb);
    }

    void escape(const ForwardPhoton& ph, int32_t /*bounce*/) {
        if (run_.turbid) add_photon_power(t_.escaped.data(), ph, run_.nb);
        if (!t_.albedo.empty() && ph.direction.z > 0.0f) add_photon_power(t_.albedo.data(), ph, run_.nb);
    }

private:
    const ForwardRun& run_;
    ForwardTallies& t_;
};

}  // namespace

int64_t forward_cell_index(Vec3f p, float cx, float cy, int32_t nx, int32_t ny, const std::vector<float>& h) {
    auto column = [](float v, float size, int32_t n) -> int64_t {
        const float q = v / size;
        if (!(q >= 1.0f)) return 0;  // negative, below one cell, or not a number
        if (q >= static_cast<float>(n)) return n - 1;
        return static_cast<int64_t>(q);
    };
    const int64_t ix = column(p.x, cx, nx), iy = column(p.y, cy, ny);
    const int64_t nz = static_cast<int64_t>(h.size()) - 1;
    int64_t iz = -1;
    for (int64_t l = 0; l < nz; ++l) {
        if (h[static_cast<size_t>(l)] <= p.z && p.z < h[static_cast<size_t>(l + 1)]) {
            iz = l;
            break;
        }
    }
    if (iz < 0) iz = p.z < h[0] ? 0 : nz - 1;
    return ix + static_cast<int64_t>(nx) * (iy + static_cast<int64_t>(ny) * iz);
}

std::vector<int64_t> instance_triangle_offsets(const EmbreeSceneManager& scene) {
    const auto& meshes = scene.meshes();
    std::vector<int64_t> out;
    out.reserve(scene.instances().size() + 1);
    int64_t running = 0;
    for (const InstanceRecord& r : scene.instances()) {
        out.push_back(running);
        if (r.mesh_id < 0 || static_cast<size_t>(r.mesh_id) >= meshes.size())
            throw std::out_of_range("invalid vector subscript");
        running += static_cast<int64_t>(meshes[static_cast<size_t>(r.mesh_id)].indices.size());
    }
    out.push_back(running);
    return out;
}

std::pair<float, float> photon_run_extent(const EmbreeSceneManager& scene, const char* run) {
    const RepetitiveConfig& rep = scene.repetitive_config();
    const SensorConfig& sensor = scene.sensor_config();
    const bool tiled = rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f;
    const float X = tiled ? rep.scene_x_size : sensor.ortho_width;
    const float Y = tiled ? rep.scene_y_size : sensor.ortho_height;
    auto extent_ok = [](float v) { return std::isfinite(v) && v >= 1.1754944e-38f; };
    if (!extent_ok(X) || !extent_ok(Y))
        throw std::invalid_argument(std::string(run) + " scene extent must be at least the minimum normalized float");
    return {X, Y};
}

void validate_photon_run_scene(const EmbreeSceneManager& scene, int32_t num_bands) {
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    scene.validate_references(true, true);
    if (num_bands != scene.num_bands()) {
        // The run reads its own band count from every spectral block.
        SceneReferenceView v;
        v.meshes = &scene.meshes();
        v.materials = &scene.materials();
        v.spectral_size = scene.spectral_params().size();
        v.num_bands = num_bands;
        v.emitter = &scene.emitter();
        v.sky = &scene.sky_config();
        validate_scene_references(v);
    }
}

void optical_forward_cpu(OpticalForwardResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                         const std::vector<float>& layer_heights, int64_t num_photons, int32_t num_bands,
                         bool per_leaf, float prob_sun, FloatSpan brf_directions, int32_t num_brf_dirs,
                         int32_t max_depth, int32_t rr_depth, int32_t n_threads, const ProgressCallback& progress,
                         int32_t terrain_instance_id) {
    if (const int32_t d = read_max_depth_override(); d > 0) {
        max_depth = d;
        std::printf("[CPU fwd] VEXA_MAX_DEPTH=%d\n", d);
        std::fflush(stdout);
    }
    const int64_t nz64 = static_cast<int64_t>(layer_heights.size()) - 1;
    if (nz64 <= 0) throw std::runtime_error("layer_heights must have at least 2 entries");
    if (nx < 1 || ny < 1 || num_bands < 1)
        throw std::invalid_argument("forward grid dimensions and band count must be positive");
    constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();
    if (nz64 > kMaxIndex || kMaxIndex / ny < nx || kMaxIndex / (static_cast<int64_t>(nx) * ny) < nz64 ||
        kMaxIndex / (static_cast<int64_t>(nx) * ny * nz64) < num_bands)
        throw std::overflow_error("forward grid element count exceeds signed device index range");
    const int32_t nz = static_cast<int32_t>(nz64);
    const int32_t n_dirs = num_brf_dirs > 0 ? num_brf_dirs : 0;
    if (n_dirs > 0 && (brf_directions.size < 3ull * static_cast<uint64_t>(n_dirs) || !brf_directions.data))
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs values (" +
                                    std::to_string(3ll * n_dirs) + "), got " + std::to_string(brf_directions.size));
    validate_photon_run_scene(scene, num_bands);

    const auto [X, Y] = photon_run_extent(scene, "forward");
    const float cx = X / static_cast<float>(nx), cy = Y / static_cast<float>(ny);
    const double power_per_photon =
        num_photons > 0 ? static_cast<double>(Y) * static_cast<double>(X) / static_cast<double>(num_photons) : 0.0;

    std::vector<int64_t> offsets;
    int64_t T = 0;
    if (per_leaf) {
        offsets = instance_triangle_offsets(scene);
        T = offsets.back();
    }
    const int threads = resolve_thread_count(n_threads);
    const uint64_t leaf_values = static_cast<uint64_t>(T) * static_cast<uint64_t>(num_bands);
    const bool leaf_per_thread =
        T > 0 && leaf_values <= kPerThreadLeafBudget / (sizeof(double) * static_cast<uint64_t>(threads));
    ZeroedDoubles shared_leaf;
    std::vector<LeafStripe> leaf_stripes;
    if (T > 0 && !leaf_per_thread) {
        shared_leaf = zeroed_doubles(leaf_values);
        leaf_stripes = std::vector<LeafStripe>(kLeafStripes);
    }
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, nz, num_bands, threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    const bool turbid = scene.num_optical_turbid_media() > 0;
    const size_t grid_size = static_cast<size_t>(nx) * ny * nz * num_bands;
    const size_t nb = static_cast<size_t>(num_bands);
    std::vector<ForwardTallies> tallies(static_cast<size_t>(threads));
    for (ForwardTallies& t : tallies) {
        t.grid.assign(grid_size, 0.0);
        if (turbid) {
            t.grid_direct.assign(grid_size, 0.0);
            t.grid_diffuse.assign(grid_size, 0.0);
            t.media.assign(static_cast<size_t>(scene.num_optical_turbid_media()) * nb, 0.0);
            t.escaped.assign(nb, 0.0);
            t.incident.assign(nb, 0.0);
        }
        if (n_dirs > 0) {
            t.brf.assign(static_cast<size_t>(n_dirs) * nb, 0.0);
            t.albedo.assign(nb, 0.0);
        }
        if (terrain_instance_id >= 0) t.terrain.assign(nb, 0.0);
        if (leaf_per_thread) t.leaf = zeroed_doubles(leaf_values);
    }

    ForwardRun run;
    run.scene = &scene;
    run.nx = nx;
    run.ny = ny;
    run.nb = num_bands;
    run.cx = cx;
    run.cy = cy;
    run.heights = &layer_heights;
    run.turbid = turbid;
    run.terrain_instance_id = terrain_instance_id;
    run.offsets = &offsets;
    run.leaf_triangles = T;
    run.shared_leaf = shared_leaf.get();
    run.leaf_stripes = leaf_stripes.data();
    run.brf_dirs = brf_directions.data;
    run.num_brf_dirs = n_dirs;

    PhotonWalkSettings cfg;
    cfg.extent_x = static_cast<float>(nx) * cx;
    cfg.extent_y = static_cast<float>(ny) * cy;
    cfg.power_per_photon = power_per_photon;
    cfg.prob_sun = prob_sun;
    cfg.num_bands = num_bands;
    cfg.max_depth = max_depth;
    cfg.rr_depth = rr_depth;
    cfg.rng_salt = kRngSaltForwardPhotons;

    walk_forward_photons(scene, cfg, turbid, num_photons, threads, progress, start,
                         [&](int t) { return ForwardTally(run, tallies[static_cast<size_t>(t)]); });

    auto gather = [&](std::vector<double> ForwardTallies::*member) {
        std::vector<std::vector<double>> parts;
        parts.reserve(tallies.size());
        for (ForwardTallies& t : tallies) parts.push_back(std::move(t.*member));
        return reduce_threads(parts);
    };
    OpticalForwardResult out;
    out.grid = gather(&ForwardTallies::grid);
    if (per_leaf) {
        if (leaf_per_thread) {
            double* sum = tallies[0].leaf.get();
            for (size_t t = 1; t < tallies.size(); ++t) {
                const double* part = tallies[t].leaf.get();
                for (uint64_t i = 0; i < leaf_values; ++i) sum[i] += part[i];
                tallies[t].leaf.reset();
            }
            out.leaf.assign(sum, sum + leaf_values);
            tallies[0].leaf.reset();
        } else if (shared_leaf) {
            out.leaf.assign(shared_leaf.get(), shared_leaf.get() + leaf_values);
        }
        if (turbid) {
            const std::vector<float> media = gather(&ForwardTallies::media);
            out.leaf.insert(out.leaf.end(), media.begin(), media.end());
        }
    }
    if (n_dirs > 0) {
        out.brf = gather(&ForwardTallies::brf);
        out.albedo = gather(&ForwardTallies::albedo);
    }
    if (terrain_instance_id >= 0) out.terrain = gather(&ForwardTallies::terrain);
    if (turbid) {
        out.escaped = gather(&ForwardTallies::escaped);
        out.incident = gather(&ForwardTallies::incident);
        out.grid_direct = gather(&ForwardTallies::grid_direct);
        out.grid_diffuse = gather(&ForwardTallies::grid_diffuse);
    }
    out.nx = nx;
    out.ny = ny;
    out.nz = nz;
    out.n_bands = num_bands;
    out.lane = n_dirs > 0 ? make_lane(NativeBackend::embree, NativeWorkflow::optical_brf, "embree.cpu.optical_brf")
                          : make_lane(NativeBackend::embree, NativeWorkflow::optical_forward,
                                      "embree.cpu.optical_forward");
    result = std::move(out);
}

}  // namespace vexa::embree
