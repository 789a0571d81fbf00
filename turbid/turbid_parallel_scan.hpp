#pragma once
// Side-by-side scans for the whole-pool proofs. Each returns the same index the plain in-order loop would stop
// at, whatever the thread count, so a refusal names the same first fault.
#include <cstdint>
#include <exception>

#include "physics/cpu_threads.hpp"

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

// First i whose id is missing (kTurbidNone) or repeats an id at a smaller index (what an in-order insertion into a set stops
// at), or n when every id is present and distinct.
uint64_t first_missing_or_repeated_id(const uint64_t* ids, uint64_t n);

}  // namespace vexa::turbid
