#pragma once
// Side-by-side scans for the whole-pool proofs. Each returns the same index the plain in-order loop would stop
// at, whatever the thread count, so a refusal names the same first fault.
#include <algorithm>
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

// Proofs over whole pools run in slices of this many indices, with an interrupt check (poll_interrupt, which
// throws to stop) on the calling thread before each: Ctrl-C during the proof of millions of samples is seen within
// milliseconds instead of after the whole proof. Never called inside a team.
inline constexpr uint64_t kTurbidScanSlice = uint64_t{1} << 20;

// body(first, last) over [0, n) in slices, in order, each after an interrupt check.
template <class Body>
void for_each_polled_slice(uint64_t n, const Body& body) {
    for (uint64_t first = 0; first < n; first += kTurbidScanSlice) {
        poll_interrupt();
        body(first, std::min(n, first + kTurbidScanSlice));
    }
}

// first_failing_index slice by slice, with an interrupt check before each slice: the same index.
template <class Check>
uint64_t first_failing_index_polled(uint64_t n, const Check& check) {
    for (uint64_t lo = 0; lo < n; lo += kTurbidScanSlice) {
        poll_interrupt();
        const uint64_t count = std::min(n - lo, kTurbidScanSlice);
        const uint64_t k = first_failing_index(count, [&](uint64_t i) { check(lo + i); });
        if (k < count) return lo + k;
    }
    return n;
}

// First i whose id is missing (kTurbidNone) or repeats an id at a smaller index (what an in-order insertion into a set stops
// at), or n when every id is present and distinct.
uint64_t first_missing_or_repeated_id(const uint64_t* ids, uint64_t n);

}  // namespace vexa::turbid
