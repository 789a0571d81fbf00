#include "cpu/forward_transport.hpp"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <limits>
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

// Zero-filled doubles from the system's zero pages, so a leaf tally costs memory only where photons were
// absorbed. Blocks of 2 MiB and more are mapped apart, aligned to and advised for huge pages: a leaf hit
// lands on any triangle of a large canopy, and in small pages nearly every one missed the TLB as well as
// the cache.
constexpr size_t kHugePage = size_t(2) << 20;

struct ZeroedRelease {
    void* base = nullptr;  // the mapping, when the block has one
    size_t bytes = 0;
    void operator()(double* p) const {
#if !defined(_WIN32)
        if (base) {
            munmap(base, bytes);
            return;
        }
#endif
        std::free(p);
    }
};
using ZeroedDoubles = std::unique_ptr<double[], ZeroedRelease>;

ZeroedDoubles zeroed_doubles(size_t n) {
#if !defined(_WIN32)
    const size_t bytes = (n > 0 ? n : 1) * sizeof(double);
    if (bytes >= kHugePage) {
        const size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
        void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            const uintptr_t at = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
#ifdef MADV_HUGEPAGE
            madvise(reinterpret_cast<void*>(at), mapped - (at - reinterpret_cast<uintptr_t>(base)), MADV_HUGEPAGE);
#endif
            return ZeroedDoubles(reinterpret_cast<double*>(at), ZeroedRelease{base, mapped});
        }
    }
#endif
    double* p = static_cast<double*>(std::calloc(n > 0 ? n : 1, sizeof(double)));
    if (!p) throw std::bad_alloc();
    return ZeroedDoubles(p, ZeroedRelease{});
}

// Leaf tallies: each thread keeps its own while all of them together stay within this many bytes; larger
// scenes share one buffer that the threads add to with compare-and-swap. Locks, even 256 stripes of them,
// took two more atomic operations per value and moved the stripes' lines between the cores on every leaf
// hit (a tenth of the 8-thread samples on a million-triangle canopy), while two threads almost never add to
// the same triangle at once.
constexpr uint64_t kPerThreadLeafBudget = 64ull << 20;

using SharedDouble = std::atomic<double>;
static_assert(sizeof(SharedDouble) == sizeof(double) && alignof(SharedDouble) == alignof(double) &&
                  SharedDouble::is_always_lock_free,
              "the shared leaf tally adds in place to doubles");

inline void shared_add(SharedDouble& a, double v) {
    double old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
    }
}

// What every forward tally of a run reads.
struct ForwardRun {
    ForwardTallyRun<int64_t> tally;
    SharedDouble* shared_leaf = nullptr;  // when the threads share one leaf buffer
};

struct ForwardTallies {
    std::vector<double> grid, grid_direct, grid_diffuse, media, escaped, incident, brf, albedo, terrain;
    ZeroedDoubles leaf;  // T x bands, when each thread keeps its own leaf tally
};

// The thread's tallies as the shared forward tally's sink.
struct ForwardSink {
    const ForwardRun& run;
    ForwardTallies& t;

    std::vector<double>* values(int kind) const {
        switch (kind) {
            case kTallyGrid: return &t.grid;
            case kTallyGridDirect: return &t.grid_direct;
            case kTallyGridDiffuse: return &t.grid_diffuse;
            case kTallyMedia: return &t.media;
            case kTallyTerrain: return &t.terrain;
            case kTallyEscaped: return &t.escaped;
            case kTallyIncident: return &t.incident;
            case kTallyBrf: return &t.brf;
            case kTallyAlbedo: return &t.albedo;
            default: return nullptr;
        }
    }
    bool has(int kind) const {
        if (kind == kTallyLeaf) return run.tally.leaf_triangles > 0;
        const std::vector<double>* v = values(kind);
        return v && !v->empty();
    }
    void add(int kind, uint64_t i, double v) {
        if (kind == kTallyLeaf) {
            if (t.leaf) {
                t.leaf[i] += v;
            } else if (run.shared_leaf) {
                shared_add(run.shared_leaf[i], v);
            }
            return;
        }
        std::vector<double>* d = values(kind);
        if (d && !d->empty()) (*d)[i] += v;
    }
};

}  // namespace

int64_t forward_cell_index(Vec3f p, float cx, float cy, int32_t nx, int32_t ny, const std::vector<float>& h) {
    return vexa::forward_cell_index(p, cx, cy, nx, ny, h.data(), static_cast<int64_t>(h.size()));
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
    float X = 0.0f, Y = 0.0f;
    if (!vexa::photon_run_extent(scene.repetitive_config(), scene.sensor_config(), &X, &Y))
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
    if (T > 0 && !leaf_per_thread) shared_leaf = zeroed_doubles(leaf_values);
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
    run.tally.nx = nx;
    run.tally.ny = ny;
    run.tally.nb = num_bands;
    run.tally.cx = cx;
    run.tally.cy = cy;
    run.tally.heights = layer_heights.data();
    run.tally.n_heights = static_cast<int64_t>(layer_heights.size());
    run.tally.terrain_instance_id = terrain_instance_id;
    run.tally.leaf_offsets = offsets.data();
    run.tally.n_leaf_offsets = static_cast<int64_t>(offsets.size());
    run.tally.leaf_triangles = T;
    run.tally.brf_dirs = brf_directions.data;
    run.tally.num_brf_dirs = n_dirs;
    // The buffer is read and written only as atomic doubles while the workers run.
    run.shared_leaf = reinterpret_cast<SharedDouble*>(shared_leaf.get());
    const CpuPhotonWalker queries(scene, num_bands);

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
                         [&](int t) {
                             return ForwardTally<CpuPhotonWalker, ForwardSink, int64_t>{
                                 queries, ForwardSink{run, tallies[static_cast<size_t>(t)]}, run.tally};
                         });

    auto gather = [&](std::vector<double> ForwardTallies::*member) {
        std::vector<std::vector<double>> parts;
        parts.reserve(tallies.size());
        for (ForwardTallies& t : tallies) parts.push_back(std::move(t.*member));
        return reduce_threads(parts);
    };
    OpticalForwardResult out;
    out.grid = gather(&ForwardTallies::grid);
    if (per_leaf) {
        // Merged and converted side by side over the leaves (each value's sum keeps the threads' order): on
        // one thread this pass over a large canopy's tallies was a sixth of a million-photon run on 8 cores.
        const int64_t n_leaf = static_cast<int64_t>(leaf_values);
        out.leaf.resize(leaf_values);
        float* dst = out.leaf.data();
        if (leaf_per_thread) {
            std::vector<const double*> parts;
            for (const ForwardTallies& t : tallies) parts.push_back(t.leaf.get());
#pragma omp parallel for num_threads(threads) schedule(static) if (n_leaf >= (int64_t{1} << 18))
            for (int64_t i = 0; i < n_leaf; ++i) {
                double sum = parts[0][i];
                for (size_t t = 1; t < parts.size(); ++t) sum += parts[t][i];
                dst[i] = static_cast<float>(sum);
            }
            for (ForwardTallies& t : tallies) t.leaf.reset();
        } else if (shared_leaf) {
            const SharedDouble* leaf = run.shared_leaf;
#pragma omp parallel for num_threads(threads) schedule(static) if (n_leaf >= (int64_t{1} << 18))
            for (int64_t i = 0; i < n_leaf; ++i) dst[i] = static_cast<float>(leaf[i].load(std::memory_order_relaxed));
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
