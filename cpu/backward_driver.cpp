#include "cpu/backward_driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu/backward_tracer.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_entry.hpp"
#include "scene/incident_irradiance.hpp"
#include "scene/walk_stop.hpp"

namespace vexa::embree {

namespace {

size_t checked_product(std::initializer_list<uint64_t> factors, const char* name) {
    uint64_t p = 1;
    for (uint64_t f : factors) {
        if (f != 0 && p > static_cast<uint64_t>(SIZE_MAX / 16) / f)
            throw std::invalid_argument(std::string(name) + " size overflows size_t");
        p *= f;
    }
    return static_cast<size_t>(p);
}

constexpr size_t kGroupScratchDoubles = size_t{1} << 20;  // 8 MB of path lists per worker

struct RunState {
    int32_t spp = 0;
    int32_t pass_block = 1;  // passes of a row traced in one go
    // Per row, its blocks of passes done; a row's blocks run in order.
    std::unique_ptr<std::atomic<int32_t>[]> row_blocks;
    int32_t rows = 0;
    int32_t finished = 0;  // workers that have returned, guarded by mutex
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::exception_ptr error;  // first worker failure, guarded by mutex

    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = e;
        stop.store(true);
        cv.notify_all();
    }

    // Passes that every row has completed.
    int32_t passes_complete() const {
        int32_t blocks = INT32_MAX;
        for (int32_t y = 0; y < rows; ++y) blocks = std::min(blocks, row_blocks[y].load(std::memory_order_acquire));
        if (rows == 0) blocks = 0;
        return static_cast<int32_t>(std::min<int64_t>(spp, int64_t{blocks} * pass_block));
    }
};

}  // namespace

OpticalBackwardResult optical_backward_cpu(const EmbreeSceneManager& scene, int32_t spp, int32_t max_depth,
                                           int32_t rr_depth, int32_t threads, const ProgressCallback& progress,
                                           const OpticalOutputs& outputs, BackwardRunStats* stats, uint64_t rng_salt,
                                           int32_t packet_width, VectorIsa isa) {
    if (const int32_t d = read_max_depth_override(); d > 0) {
        max_depth = d;
        std::printf("[CPU bwd] VEXA_MAX_DEPTH=%d\n", d);
        std::fflush(stdout);
    }
    check_image_run_counts(spp, max_depth, outputs.scattering_order, outputs.max_output_order);
    const int32_t width = scene.resolve_packet_width(packet_width);
    isa = resolve_vector_isa(isa);
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    const SensorConfig& sc = scene.sensor_config();
    if (sc.width < 1 || sc.height < 1) throw std::invalid_argument("sensor width and height must be positive");
    const SensorConfig camera =
        near_scene_sensor(scene.frame(), sc, scene.bounds_lo(), scene.bounds_hi(), tiling_active(scene.repetitive_config()),
                          scene.terrain_following());
    // Every material, spectral offset and band read below must lie inside its table.
    scene.validate_references(scene.emission_mode() == kEmissionNone, scene.emission_mode() != kEmissionSifOnly, true);
    check_description_image_inputs(scene.description(), NativeBackend::embree);

    const int32_t W = sc.width, H = sc.height, B = scene.num_bands();
    check_image_memory(W, H, B, outputs.event_aov, outputs.scattering_order, outputs.max_output_order);
    const size_t P = checked_product({static_cast<uint64_t>(W), static_cast<uint64_t>(H), static_cast<uint64_t>(B)},
                                     "radiance image");
    const size_t n_slots = outputs.scattering_order ? static_cast<size_t>(outputs.max_output_order) + 2 : 0;
    if (outputs.scattering_order) checked_product({P, n_slots}, "scattering order image");

    OpticalBackwardResult result;
    result.width = W;
    result.height = H;
    result.n_bands = B;
    result.lane = make_lane(NativeBackend::embree, NativeWorkflow::optical_backward, "embree.cpu.optical_backward");
    result.radiance.assign(P, 0.0f);

    threads = resolve_thread_count(threads);
    threads = std::min(threads, H);  // a row's blocks run one after another: more workers than rows would wait

    const auto start = std::chrono::steady_clock::now();
    const uint64_t start_ticks = tick_count();
    std::vector<double> sum(P, 0.0), sum_sq(outputs.standard_error ? P : 0, 0.0);
    std::vector<double> event_sum(outputs.event_aov ? kEventPlanes * P : 0, 0.0);
    std::vector<double> order_sum(n_slots * P, 0.0);
    BackwardAccumulators acc;
    acc.sum = sum.data();
    acc.sum_sq = outputs.standard_error ? sum_sq.data() : nullptr;
    acc.event_sum = outputs.event_aov ? event_sum.data() : nullptr;
    acc.order_sum = outputs.scattering_order ? order_sum.data() : nullptr;

    RunState run;
    run.spp = spp;

    const bool turbid = scene.num_optical_turbid_media() > 0;
    const GroupTracer trace = backward_group_tracer(turbid, width, isa);
    // Pixels per call: a group of paths for the packet tracer, unless each path's lists are large (many
    // bands and scattering orders), which would make a worker's lists for a whole group large too.
    const size_t lane_doubles = static_cast<size_t>(B) * (2 + (outputs.event_aov ? kEventPlanes : 0) + n_slots);
    const int32_t group = lane_doubles * kMaxGroupPaths <= kGroupScratchDoubles ? group_capacity(width) : width;
    // The packet tracer takes up to a packet's worth of one pixel's passes side by side (pixel-major): their
    // camera rays are one coherent packet and their sun rays start close together.
    const int32_t pass_block = width > 1 ? std::min(width, group) : 1;
    // One cache line apart: the workers bump their ray counters on every query.
    struct alignas(64) WorkerScratch {
        PathScratch s;
        uint64_t query_ticks = 0;
    };
    std::vector<WorkerScratch> scratch(static_cast<size_t>(threads));
    // Rows go to whichever worker is free, a block of passes at a time (ticket i: row i % H of block i / H), so
    // that rows of unequal cost keep every worker busy to the end; no row runs on two workers at once.
    run.pass_block = pass_block;
    run.rows = H;
    run.row_blocks.reset(new std::atomic<int32_t>[static_cast<size_t>(H)]);
    for (int32_t y = 0; y < H; ++y) run.row_blocks[y].store(0, std::memory_order_relaxed);
    const int64_t tickets = (int64_t{spp} + pass_block - 1) / pass_block * H;
    std::atomic<int64_t> next_ticket{0};
    auto worker = [&](int32_t t) {
        const WalkStopScope walks_stop(run.stop);  // a long walk ends at its next tile wrap, not its row's end
        struct Returned {  // counts the worker as returned on every way out
            RunState& run;
            ~Returned() {
                std::lock_guard<std::mutex> lock(run.mutex);
                ++run.finished;
                run.cv.notify_all();
            }
        } returned{run};
        try {
            PathScratch& ps = scratch[static_cast<size_t>(t)].s;
            struct Ticks {  // this worker's time inside Embree, on every way out
                uint64_t& total;
                uint64_t t0 = query_ticks();
                ~Ticks() { total = query_ticks() - t0; }
            } ticks{scratch[static_cast<size_t>(t)].query_ticks};
            reset_path_scratch(ps, B, outputs, group);
            ps.camera = camera;
            ps.rng_salt = rng_salt;
            for (;;) {
                if (run.stop.load(std::memory_order_relaxed)) return;
                const int64_t ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
                if (ticket >= tickets) break;
                const int32_t block = static_cast<int32_t>(ticket / H), y = static_cast<int32_t>(ticket % H);
                // The row's previous block of passes first (mostly long done): its sums are added to in pass order.
                while (run.row_blocks[y].load(std::memory_order_acquire) < block) {
                    if (run.stop.load(std::memory_order_relaxed)) return;
                    std::this_thread::yield();
                }
                const int32_t p = block * pass_block, passes = std::min(pass_block, spp - p);
                const int32_t pixels = std::max(1, group / passes);
                for (int32_t x = 0; x < W; x += pixels)
                    trace(scene, x, std::min(pixels, W - x) * passes, y, p, passes, acc, B, max_depth, rr_depth,
                          outputs, ps);
                run.row_blocks[y].store(block + 1, std::memory_order_release);
                // A block's last row mostly ends it: one wake-up a block, not a row (each costs the calling
                // thread a pass over the rows); a block ended by another row waits one poll at most.
                if (y == H - 1) run.cv.notify_all();
            }
        } catch (...) {
            run.fail(std::current_exception());
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    auto join_all = [&] {
        for (auto& th : pool)
            if (th.joinable()) th.join();
    };
    try {
        for (int32_t t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    } catch (...) {
        run.fail(std::current_exception());
    }
    // The calling thread reports completed passes in order and checks for an interrupt between waits.
    try {
        const int32_t started = static_cast<int32_t>(pool.size());
        int32_t reported = 0;
        for (;;) {
            int32_t complete = 0;
            bool all_returned = false;
            {
                std::unique_lock<std::mutex> lock(run.mutex);
                run.cv.wait_for(lock, std::chrono::milliseconds(kInterruptPollMs), [&] {
                    return run.stop.load() || run.finished >= started || run.passes_complete() > reported;
                });
                complete = run.passes_complete();
                all_returned = run.finished >= started;
            }
            if (run.stop.load()) break;
            // Passes count as reported with or without a callback, so the wait above sleeps until the next one.
            while (reported < complete) {
                ++reported;
                if (!progress) continue;
                const double elapsed = static_cast<double>(static_cast<float>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                        .count() /
                    1e6));
                progress(reported, spp, elapsed);
            }
            if (all_returned) break;
            poll_interrupt();
        }
    } catch (...) {
        // The caller's exception (progress callback or interrupt) wins; workers stop at their next row or wrap.
        run.stop.store(true);
        join_all();
        throw;
    }
    join_all();
    if (run.error) std::rethrow_exception(run.error);

    if (stats) {
        *stats = BackwardRunStats{};
        stats->threads = threads;
        stats->packet_width = width;
        for (const auto& w : scratch) {
            stats->rays += w.s.rays;
            stats->paths += w.s.paths;
        }
        stats->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double ticks_per_second = static_cast<double>(tick_count() - start_ticks) / stats->seconds;
        for (const auto& w : scratch) stats->query_seconds += static_cast<double>(w.query_ticks) / ticks_per_second;
    }

    const double g = 1.0 / static_cast<double>(spp);
    for (size_t i = 0; i < P; ++i) result.radiance[i] = static_cast<float>(g * sum[i]);
    if (outputs.standard_error) {
        result.standard_error.assign(P, 0.0f);
        if (spp > 1)
            for (size_t i = 0; i < P; ++i) {
                const double v = (sum_sq[i] - sum[i] * sum[i] * g) / static_cast<double>(spp - 1);
                result.standard_error[i] = static_cast<float>(std::sqrt(std::max(0.0, v) * g));
            }
    }
    if (outputs.event_aov) {
        result.event_aov.resize(event_sum.size());
        for (size_t i = 0; i < event_sum.size(); ++i) result.event_aov[i] = static_cast<float>(g * event_sum[i]);
    }
    if (outputs.scattering_order) {
        result.n_orders = outputs.max_output_order + 2;
        result.scattering_order.resize(order_sum.size());
        for (size_t i = 0; i < order_sum.size(); ++i) result.scattering_order[i] = static_cast<float>(g * order_sum[i]);
    }
    return result;
}

std::vector<double> horizontal_incident_irradiance(const EmbreeSceneManager& scene) {
    const int32_t mode = scene.emission_mode();
    // The sun and sky blocks read below must lie inside the spectral buffer.
    scene.validate_references(mode == kEmissionNone, mode != kEmissionSifOnly);
    return vexa::horizontal_incident_irradiance(scene.spectral_params().data(), scene.num_bands(), mode,
                                                scene.emitter(), scene.sky_config());
}

}  // namespace vexa::embree
