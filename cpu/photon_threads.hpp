#pragma once
// Worker threads of the CPU forward, flux and LiDAR runs: work items are handed out through one
// shared atomic counter, and an exception in any worker reaches the calling thread after every
// started worker has been joined (a worker must never terminate the process).
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include "scene/transport_records.hpp"

namespace vexa::embree {

// A caller's float array read in place, with its length.
struct FloatSpan {
    const float* data = nullptr;
    size_t size = 0;
};

// Requested count when >= 1, else the CPUs this process may use (usable_cpu_count).
int resolve_thread_count(int32_t requested);

// Shared state of one group of workers.
struct WorkerGroup {
    alignas(64) std::atomic<bool> cancelled{false};
};

// Runs body(t) for t = 0 .. threads - 1, each on a new thread, and joins them all. The first
// exception of a body (or of a failed thread start) cancels the group and is rethrown here.
void run_worker_threads(int threads, WorkerGroup& group, const std::function<void(int)>& body);

constexpr int64_t kPhotonBatchSize = 1000000;

// Photon batches of the forward and flux runs: batch k traces the indices k x 1,000,000 up to
// min(num_photons, (k + 1) x 1,000,000) - 1 on freshly started workers that take blocks of indices from
// one counter; after each batch the progress callback (when set) gets (done, total, elapsed ms).
// trace(thread, photon_index) must only write that thread's tallies.
void run_photon_batches(int64_t num_photons, int threads, const ProgressCallback& progress,
                        std::chrono::steady_clock::time_point start,
                        const std::function<void(int, uint64_t)>& trace);

}  // namespace vexa::embree
