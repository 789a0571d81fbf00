#include "turbid/turbid_parallel_scan.hpp"

#include <algorithm>
#include <parallel/algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "physics/cpu_threads.hpp"
#include "turbid/turbid_description.hpp"

namespace vexa::turbid {

uint64_t first_missing_or_repeated_id(const uint64_t* ids, uint64_t n) {
    // Distinctness is proven side by side (disjoint increasing runs, else a sorted copy); only when some id
    // repeats does the in-order set scan run, to name the first fault exactly.
    const uint64_t first_missing = first_failing_index(n, [&](uint64_t i) {
        if (ids[i] == kTurbidNone) throw std::exception();
    });
    // Ids usually come in a few increasing runs (one per owner) over disjoint ranges: then none repeats.
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // first and last id of each strictly increasing run
    constexpr size_t kMaxRuns = 4096;
    for (uint64_t i = 0, start = 0; i < n && runs.size() <= kMaxRuns; ++i)
        if (i + 1 == n || !(ids[i] < ids[i + 1])) {
            runs.emplace_back(ids[start], ids[i]);
            start = i + 1;
        }
    if (runs.size() <= kMaxRuns) {
        std::sort(runs.begin(), runs.end());
        bool disjoint = true;
        for (size_t r = 1; r < runs.size() && disjoint; ++r) disjoint = runs[r - 1].second < runs[r].first;
        if (disjoint) return first_missing;
    }
    std::vector<uint64_t> sorted(n);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) if (static_cast<int64_t>(n) >= kTurbidParallelMinimum)
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) sorted[i] = ids[i];
    __gnu_parallel::sort(sorted.begin(), sorted.end());
    const uint64_t repeat = first_failing_index(n < 2 ? 0 : n - 1, [&](uint64_t i) {
        if (sorted[i] == sorted[i + 1] && sorted[i] != kTurbidNone) throw std::exception();
    });
    if (repeat == (n < 2 ? 0 : n - 1)) return first_missing;
    std::unordered_set<uint64_t> seen;
    seen.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i)
        if (ids[i] == kTurbidNone || !seen.insert(ids[i]).second) return i;
    return n;
}

}  // namespace vexa::turbid
