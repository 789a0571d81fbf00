#pragma once
// Side-by-side scans for the whole-pool proofs. Each returns the same index the plain in-order loop would stop
// at, whatever the thread count, so a refusal names the same first fault.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

#include "physics/cpu_threads.hpp"
#include "scene/transport_records.hpp"

namespace vexa::turbid {

// Scans shorter than this run on the calling thread: waking the thread team costs more than they do, and on a
// busy machine a team of many threads waits long for all of its members.
inline constexpr int64_t kTurbidParallelMinimum = 4096;

// First i in [0, n) whose check throws, or n. `check(i)` throws on a fault; faults are the rare path.
template <class Check>
uint64_t first_failing_index(uint64_t n, const Check& check) {
    uint64_t first = n;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) reduction(min : first) if (static_cast<int64_t>(n) >= kTurbidParallelMinimum)
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
        if (static_cast<uint64_t>(i) >= first) continue;  // this thread already holds an earlier fault
        try {
            check(static_cast<uint64_t>(i));
        } catch (const std::exception&) {
            first = static_cast<uint64_t>(i);
        }
    }
    return first;
}

// Ctrl-C during a proof over a whole pool: the scan runs in blocks of kTurbidScanBlock indices and the calling
// thread polls (poll_interrupt, which throws to stop) before every kTurbidPollBlocks-th block of its own, as thread 0
// when the blocks are shared by a team; the other threads stop at their next block and the scan rethrows the
// interrupt once its team has ended. Still one team per scan: on a busy machine each costs its slowest member.
inline constexpr uint64_t kTurbidScanBlock = 4096;
inline constexpr uint64_t kTurbidPollBlocks = 16;
inline constexpr uint64_t kTurbidPollStride = kTurbidScanBlock * kTurbidPollBlocks;

class TurbidScanInterrupt {
public:
    // True once the scan is to stop; `block` is the block about to run.
    bool stopped(uint64_t block) {
        if (block % kTurbidPollBlocks == 0 && omp_get_thread_num() == 0 && !stop_.load(std::memory_order_relaxed)) {
            try {
                poll_interrupt();
            } catch (...) {
                error_ = std::current_exception();
                stop_.store(true, std::memory_order_relaxed);
            }
        }
        return stop_.load(std::memory_order_relaxed);
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
};

// body(first, last) for the blocks of [0, n) side by side, polled as above (blocks in order on one thread).
template <class Body>
void for_each_block_polled(uint64_t n, const Body& body) {
    TurbidScanInterrupt interrupt;
    const int64_t blocks = static_cast<int64_t>((n + kTurbidScanBlock - 1) / kTurbidScanBlock);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) if (static_cast<int64_t>(n) >= kTurbidParallelMinimum)
    for (int64_t b = 0; b < blocks; ++b) {
        if (interrupt.stopped(static_cast<uint64_t>(b))) continue;
        const uint64_t lo = static_cast<uint64_t>(b) * kTurbidScanBlock;
        body(lo, std::min(n, lo + kTurbidScanBlock));
    }
    interrupt.rethrow();
}

// first_failing_index of a proof: the same index, or the interrupt.
template <class Check>
uint64_t first_failing_index_polled(uint64_t n, const Check& check) {
    TurbidScanInterrupt interrupt;
    uint64_t first = n;
    const int64_t blocks = static_cast<int64_t>((n + kTurbidScanBlock - 1) / kTurbidScanBlock);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) reduction(min : first) if (static_cast<int64_t>(n) >= kTurbidParallelMinimum)
    for (int64_t b = 0; b < blocks; ++b) {
        if (interrupt.stopped(static_cast<uint64_t>(b))) continue;
        const uint64_t lo = static_cast<uint64_t>(b) * kTurbidScanBlock, hi = std::min(n, lo + kTurbidScanBlock);
        for (uint64_t i = lo; i < hi && i < first; ++i) {  // a thread stops at its first fault
            try {
                check(i);
            } catch (const std::exception&) {
                first = i;
            }
        }
    }
    interrupt.rethrow();
    return first;
}

// body(first, last) over [0, n) in order on the calling thread, in slices of kTurbidPollStride, each after a poll.
template <class Body>
void for_each_polled_slice(uint64_t n, const Body& body) {
    for (uint64_t first = 0; first < n; first += kTurbidPollStride) {
        poll_interrupt();
        body(first, std::min(n, first + kTurbidPollStride));
    }
}

// First i whose id is missing (kTurbidNone) or repeats an id at a smaller index (what an in-order insertion into a set stops
// at), or n when every id is present and distinct.
uint64_t first_missing_or_repeated_id(const uint64_t* ids, uint64_t n);

}  // namespace vexa::turbid
