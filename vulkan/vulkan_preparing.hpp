#pragma once
// A run's pipelines made while the run reports that it is preparing. Making a pipeline compiles its shader, which
// on a CPU device with a cold cache takes seconds to tens of seconds before the first batch; the caller sees a
// report of none done at once, then one every kPreparingReportMs until the pipelines are made.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "scene/transport_records.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

inline constexpr int kPreparingReportMs = 1000;

// progress(0, total, ms since `start`) at once; then `make` on a worker thread, the calling thread reporting the
// same every kPreparingReportMs (and checking Ctrl-C) until it ends. An exception of the callback or of Ctrl-C stops
// the reports and ends `make`'s waits for pipelines (each goes on on its own thread, kept by the context for the
// next run); it is raised once `make` has returned (before its own). Without a callback `make` runs on the calling
// thread, its pipeline waits answering Ctrl-C themselves.
template <class Make>
void prepare_with_reports(const ProgressCallback& progress, int64_t total, std::chrono::steady_clock::time_point start,
                          Make&& make) {
    if (!progress) {
        make();
        return;
    }
    const auto report = [&] {
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        progress(0, total, ms);
    };
    report();
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::atomic<bool> caller_left{false};
    std::exception_ptr made_error;
    std::thread worker([&] {
        try {
            const PipelineWaitCancel cancel(caller_left);
            make();
        } catch (...) {
            made_error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        ended_cv.notify_all();
    });
    std::exception_ptr caller_error;
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended) {
        const auto wait = caller_error ? std::chrono::milliseconds(kInterruptPollMs)
                                       : std::chrono::milliseconds(kPreparingReportMs);
        if (ended_cv.wait_for(lock, wait, [&] { return ended; }) || caller_error) continue;
        lock.unlock();
        try {
            poll_interrupt();
            report();
        } catch (...) {
            caller_error = std::current_exception();
            caller_left = true;
        }
        lock.lock();
    }
    lock.unlock();
    worker.join();
    if (caller_error) std::rethrow_exception(caller_error);
    if (made_error) std::rethrow_exception(made_error);
}

}  // namespace vexa::vulkan
