#include "cpu/photon_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "physics/cpu_threads.hpp"
#include "scene/walk_stop.hpp"

namespace vexa::embree {

int resolve_thread_count(int32_t requested) {
    return requested >= 1 ? requested : usable_cpu_count();
}

void run_worker_threads(int threads, WorkerGroup& group, const std::function<void(int)>& body) {
    std::exception_ptr first;
    std::mutex mutex;  // guards first and finished
    std::condition_variable cv;
    int finished = 0;
    auto record = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = e;
        group.cancelled.store(true);
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(std::max(threads, 1)));
    try {
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const WalkStopScope walks_stop(group.cancelled);  // long walks end at their next tile wrap
                try {
                    body(t);
                } catch (...) {
                    record(std::current_exception());
                }
                std::lock_guard<std::mutex> lock(mutex);
                ++finished;
                cv.notify_all();
            });
        }
    } catch (...) {
        // The threads already started must be joined before the error leaves this frame.
        record(std::current_exception());
    }
    // The calling thread waits, checking for an interrupt after every wait, the last one included: callers
    // run many short groups back to back (photon batches), and a group that ends inside one wait must not
    // skip the check, or an interrupt is never seen on a fast machine.
    try {
        std::unique_lock<std::mutex> lock(mutex);
        const int started = static_cast<int>(pool.size());
        for (;;) {
            const bool done =
                cv.wait_for(lock, std::chrono::milliseconds(kInterruptPollMs), [&] { return finished >= started; });
            lock.unlock();
            poll_interrupt();
            if (done) break;
            lock.lock();
        }
    } catch (...) {
        record(std::current_exception());
    }
    for (std::thread& th : pool) th.join();
    if (first) std::rethrow_exception(first);
}

// Photons a worker takes from the counter at a time: taking them one by one moved the counter's cache line
// between the cores on every photon (about 5 % of the workers' time on 8 threads).
constexpr int64_t kPhotonBlock = 64;

void run_photon_batches(int64_t num_photons, int threads, const ProgressCallback& progress,
                        std::chrono::steady_clock::time_point start,
                        const std::function<void(int, uint64_t)>& trace) {
    if (num_photons <= 0) return;
    const int64_t batches = (num_photons + kPhotonBatchSize - 1) / kPhotonBatchSize;
    for (int64_t k = 0; k < batches; ++k) {
        const int64_t first = k * kPhotonBatchSize;
        const int64_t done = std::min(num_photons, first + kPhotonBatchSize);
        const int64_t size = done - first;
        // The counter changes with every photon: keep it off the line the workers poll for cancellation.
        alignas(64) std::atomic<int64_t> counter{0};
        alignas(64) WorkerGroup group;
        run_worker_threads(threads, group, [&](int t) {
            for (;;) {
                if (group.cancelled.load(std::memory_order_relaxed)) return;
                const int64_t i = counter.fetch_add(kPhotonBlock, std::memory_order_relaxed);
                if (i >= size) return;
                const int64_t end = std::min(size, i + kPhotonBlock);
                for (int64_t j = i; j < end; ++j) trace(t, static_cast<uint64_t>(first + j));
            }
        });
        if (progress) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            progress(done, num_photons, static_cast<double>(static_cast<float>(static_cast<double>(ns) / 1e6)));
        }
    }
}

}  // namespace vexa::embree
