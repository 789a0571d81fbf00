#include "cpu/forward_transport.hpp"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "cpu/photon_walk.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::embree {

namespace {

std::vector<float> reduce_threads(const std::vector<ThreadValues>& parts) {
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
// scenes share one buffer.
constexpr uint64_t kPerThreadLeafBudget = 64ull << 20;

// Leaf tally blocks, zero-filled, kept from one run to the next up to this many bytes in all. A fresh block's
// pages were faulted in and cleared by the kernel while the workers ran (8 threads queueing for the process's
// page tables: on 1000 photons most of a per-leaf call), and unmapping it interrupted every core; a kept block
// is cleared by the pass that reads it.
constexpr uint64_t kLeafBlockKeep = 64ull << 20;

struct LeafBlock {
    ZeroedDoubles values;
    size_t capacity = 0;  // values
};

class LeafBlockPool {
public:
    // The smallest kept block of at least n values, else a new one.
    LeafBlock take(size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t best = kept_.size();
            for (size_t k = 0; k < kept_.size(); ++k)
                if (kept_[k].capacity >= n && (best == kept_.size() || kept_[k].capacity < kept_[best].capacity))
                    best = k;
            if (best < kept_.size()) {
                LeafBlock b = std::move(kept_[best]);
                kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
                bytes_ -= b.capacity * sizeof(double);
                return b;
            }
        }
        return LeafBlock{zeroed_doubles(n), n};
    }
    // Keeps `b`, which must be zero over its whole capacity, in place of the blocks kept longest if need be.
    void give(LeafBlock b) {
        const uint64_t bytes = static_cast<uint64_t>(b.capacity) * sizeof(double);
        if (bytes > kLeafBlockKeep) return;
        std::vector<LeafBlock> dropped;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        while (bytes_ + bytes > kLeafBlockKeep) {
            bytes_ -= kept_.front().capacity * sizeof(double);
            dropped.push_back(std::move(kept_.front()));
            kept_.erase(kept_.begin());
        }
        bytes_ += bytes;
        kept_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::vector<LeafBlock> kept_;
    uint64_t bytes_ = 0;
};

LeafBlockPool& leaf_block_pool() {
    static LeafBlockPool pool;
    return pool;
}

// Leaf additions are staged per thread by the part of the leaf values they go to, and made a part's batch at a
// time. Made on the spot, nearly every addition waited for a cache line of a buffer far larger than the caches
// (and, in the shared buffer, took a compare-and-swap per value: a tenth of an 8-thread run); a batch's lines
// are fetched side by side, and a part of the shared buffer is written under its own lock, with plain additions.
// Each thread's additions to a value are made in the order the thread asked for them.
constexpr uint32_t kLeafParts = 64;
constexpr uint32_t kLeafBatch = 256;

struct LeafEntry {
    uint64_t index;
    double value;
};

struct alignas(64) PartLock {
    std::mutex m;
};

// What every forward tally of a run reads.
struct ForwardRun {
    ForwardTallyRun<int64_t> tally;
    double* shared_leaf = nullptr;  // when the threads share one leaf buffer
    PartLock* part_locks = nullptr;  // one per part of the shared buffer
    uint64_t leaf_part_size = 1;     // leaf values per part
};

struct ForwardTallies {
    ThreadValues grid, grid_direct, grid_diffuse, media, escaped, incident, brf, albedo, terrain;
    LeafBlock leaf;  // T x bands, when each thread keeps its own leaf tally
    std::vector<LeafEntry, ThreadApartAllocator<LeafEntry>> staged;  // kLeafParts x kLeafBatch, with a leaf tally
    std::vector<uint32_t, ThreadApartAllocator<uint32_t>> n_staged;  // per part
};

inline void prefetch_for_write(const double* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1, 3);
#else
    (void)p;
#endif
}

// Makes the n staged additions `e` to part `part` (of the thread's own buffer, or of the shared buffer under the
// part's lock while the workers run).
inline void apply_leaf_batch(const ForwardRun& run, ForwardTallies& t, const LeafEntry* e, uint32_t n, uint32_t part,
                             bool lock) {
    double* dst = t.leaf.values ? t.leaf.values.get() : run.shared_leaf;
    std::unique_lock<std::mutex> guard;
    if (lock && !t.leaf.values) guard = std::unique_lock<std::mutex>(run.part_locks[part].m);
    constexpr uint32_t kAhead = 16;
    for (uint32_t j = 0; j < n; ++j) {
        if (j + kAhead < n) prefetch_for_write(dst + e[j + kAhead].index);
        dst[e[j].index] += e[j].value;
    }
}

// The thread's tallies as the shared forward tally's sink.
struct ForwardSink {
    const ForwardRun& run;
    ForwardTallies& t;

    ThreadValues* values(int kind) const {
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
        const ThreadValues* v = values(kind);
        return v && !v->empty();
    }
    void add(int kind, uint64_t i, double v) {
        if (kind == kTallyLeaf) {
            if (t.staged.empty()) return;
            const uint32_t part = static_cast<uint32_t>(i / run.leaf_part_size);
            LeafEntry* batch = t.staged.data() + static_cast<size_t>(part) * kLeafBatch;
            uint32_t& n = t.n_staged[part];
            batch[n] = LeafEntry{i, v};
            if (++n == kLeafBatch) {
                apply_leaf_batch(run, t, batch, n, part, true);
                n = 0;
            }
            return;
        }
        ThreadValues* d = values(kind);
        if (d && !d->empty()) (*d)[i] += v;
    }
};

// Leaf outputs from this many values on are allocated beside the workers.
constexpr uint64_t kLeafOutBeside = uint64_t{1} << 18;

// One task on a thread of its own, joined when this leaves scope (an exception of the task is dropped: the caller
// redoes what the task did not finish).
struct BesideWorkers {
    std::thread thread;
    template <class F>
    void start(F f) {
        try {
            thread = std::thread([f]() mutable {
                try {
                    f();
                } catch (...) {
                }
            });
        } catch (...) {
        }
    }
    ~BesideWorkers() {
        if (thread.joinable()) thread.join();
    }
};

// Runs body(k) for k = 0 .. n - 1 on up to `threads` threads, each taking the next k from a counter.
void for_each_part(int threads, int64_t n, const std::function<void(int64_t)>& body) {
    if (threads <= 1 || n <= 1) {
        for (int64_t k = 0; k < n; ++k) body(k);
        return;
    }
    alignas(64) std::atomic<int64_t> next{0};
    alignas(64) WorkerGroup group;
    run_worker_threads(static_cast<int>(std::min<int64_t>(threads, n)), group, [&](int) {
        for (int64_t k; !group.cancelled.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < n;) body(k);
    });
}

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

void validate_photon_run_scene(const EmbreeSceneManager& scene, int32_t num_bands, const char* run) {
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    scene.validate_references(true, true);
    check_run_band_count(NativeBackend::embree, run, num_bands, scene.num_bands());
}

void optical_forward_cpu(OpticalForwardResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                         const std::vector<float>& layer_heights, int64_t num_photons, int32_t num_bands,
                         bool per_leaf, float prob_sun, FloatSpan brf_directions, int32_t num_brf_dirs,
                         int32_t max_depth, int32_t rr_depth, int32_t n_threads, const ProgressCallback& progress,
                         int32_t terrain_instance_id) {
    // The caller's depth is checked, not the override's.
    check_radiation_field_run(NativeBackend::embree, nx, ny, layer_heights.data(), layer_heights.size(), num_photons,
                              num_bands, scene.num_bands(), max_depth, rr_depth, brf_directions.data,
                              brf_directions.size, num_brf_dirs);
    if (const int32_t d = read_max_depth_override(); d > 0) {
        max_depth = d;
        std::printf("[CPU fwd] VEXA_MAX_DEPTH=%d\n", d);
        std::fflush(stdout);
    }
    const int64_t nz64 = static_cast<int64_t>(layer_heights.size()) - 1;
    const int32_t nz = static_cast<int32_t>(nz64);
    const int32_t n_dirs = num_brf_dirs > 0 ? num_brf_dirs : 0;
    validate_photon_run_scene(scene, num_bands, "radiation-field");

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
    LeafBlock shared_leaf;
    std::vector<PartLock> part_locks;
    if (T > 0 && !leaf_per_thread) {
        shared_leaf = leaf_block_pool().take(leaf_values);
        part_locks = std::vector<PartLock>(kLeafParts);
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
        if (leaf_per_thread) t.leaf = leaf_block_pool().take(leaf_values);
        if (T > 0) {
            t.staged.resize(static_cast<size_t>(kLeafParts) * kLeafBatch);
            t.n_staged.assign(kLeafParts, 0);
        }
    }

    ForwardRun run;
    run.tally.nx = nx;
    run.tally.ny = ny;
    run.tally.nb = num_bands;
    run.tally.cx = cx;
    run.tally.cy = cy;
    // The layers and the grid's corner are the user's, placed in the traced frame.
    std::vector<float> traced_heights(layer_heights.size());
    for (size_t l = 0; l < layer_heights.size(); ++l) traced_heights[l] = to_traced_z(scene.frame(), layer_heights[l]);
    const Vec3f corner = to_traced(scene.frame(), 0.0, 0.0, 0.0);
    run.tally.x0 = corner.x;
    run.tally.y0 = corner.y;
    run.tally.heights = traced_heights.data();
    run.tally.n_heights = static_cast<int64_t>(traced_heights.size());
    run.tally.terrain_instance_id = terrain_instance_id;
    run.tally.leaf_offsets = offsets.data();
    run.tally.n_leaf_offsets = static_cast<int64_t>(offsets.size());
    run.tally.leaf_triangles = T;
    run.tally.brf_dirs = brf_directions.data;
    run.tally.num_brf_dirs = n_dirs;
    run.shared_leaf = shared_leaf.values.get();
    run.part_locks = part_locks.data();
    run.leaf_part_size = leaf_values > 0 ? (leaf_values + kLeafParts - 1) / kLeafParts : 1;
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

    // The leaf output is allocated and zero-filled (its pages faulted in, a 21 MB write on a million-triangle
    // canopy) beside the workers, not on the calling thread after them.
    std::vector<float> leaf_out;
    {
        BesideWorkers allocate;
        if (per_leaf && leaf_values >= kLeafOutBeside) allocate.start([&] { leaf_out.resize(leaf_values); });
        walk_forward_photons(scene, cfg, turbid, num_photons, threads, progress, start,
                         [&](int t) {
                             return ForwardTally<CpuPhotonWalker, ForwardSink, int64_t>{
                                 queries, ForwardSink{run, tallies[static_cast<size_t>(t)]}, run.tally};
                         });
    }

    auto gather = [&](ThreadValues ForwardTallies::*member) {
        std::vector<ThreadValues> parts;
        parts.reserve(tallies.size());
        for (ForwardTallies& t : tallies) parts.push_back(std::move(t.*member));
        return reduce_threads(parts);
    };
    OpticalForwardResult out;
    out.grid = gather(&ForwardTallies::grid);
    if (per_leaf) {
        // Part by part, side by side: the additions still staged (each thread's in its order, the threads in
        // theirs), then the part's values merged over the threads (in thread order) and converted.
        out.leaf = std::move(leaf_out);
        out.leaf.resize(leaf_values);
        float* dst = out.leaf.data();
        const uint64_t part_size = run.leaf_part_size;
        const int64_t parts = leaf_values > 0 ? static_cast<int64_t>((leaf_values + part_size - 1) / part_size) : 0;
        const int workers = leaf_values >= (uint64_t{1} << 18) ? threads : 1;
        for_each_part(workers, parts, [&](int64_t k) {
            const uint32_t part = static_cast<uint32_t>(k);
            for (ForwardTallies& t : tallies)
                apply_leaf_batch(run, t, t.staged.data() + static_cast<size_t>(part) * kLeafBatch, t.n_staged[part],
                                 part, false);
            const uint64_t begin = part * part_size, end = std::min(leaf_values, begin + part_size);
            // Each value read is cleared for the next run.
            if (leaf_per_thread) {
                for (uint64_t i = begin; i < end; ++i) {
                    double sum = 0.0;
                    for (size_t t = 0; t < tallies.size(); ++t) {
                        double& v = tallies[t].leaf.values[i];
                        sum = t == 0 ? v : sum + v;
                        v = 0.0;
                    }
                    dst[i] = static_cast<float>(sum);
                }
            } else {
                for (uint64_t i = begin; i < end; ++i) {
                    dst[i] = static_cast<float>(run.shared_leaf[i]);
                    run.shared_leaf[i] = 0.0;
                }
            }
        });
        for (ForwardTallies& t : tallies)
            if (t.leaf.values) leaf_block_pool().give(std::move(t.leaf));
        if (shared_leaf.values) leaf_block_pool().give(std::move(shared_leaf));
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
