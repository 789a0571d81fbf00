// TurbidField build over 100 owners of 41,943 samples each (the best of three builds) and 1,000,000 random point
// lookups.
// Prints one JSON line: samples, cells, build seconds, lookups, lookup seconds. Threads: the CPUs this process may
// use (taskset), or OMP_NUM_THREADS.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "physics/cpu_threads.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid_box_grid.hpp"
#include "turbid_field_bench.hpp"

using namespace vexa::turbid;

using vexa::bench::seconds_since;

// Each stage hands a key to the next: the domain id finds the record, the record's samples size
// the state, and the state token goes into the field build. Only the field build and the lookup
// loop are timed.
int main(int argc, char** argv) {
    const int64_t lookups = argc > 1 ? std::atoll(argv[1]) : 1000000;
    TurbidDomainRegistry registry;
    vexa::bench::TurbidBoxGrid grid;
    grid.per_crown = vexa::bench::kFieldBenchPerOwner;
    const OwnedTurbidDomainDescription d = vexa::bench::turbid_box_grid_domain(grid);
    const uint64_t id = upsert_turbid_domain(registry, d.view, vexa::bench::turbid_box_grid_samples).domain_id;
    synthesize_turbid_relations(registry);
    // The reference is taken after the last change to the registry, so it describes the domain
    // with its relations in place.
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, id);
    const uint64_t n = record.pool.samples.size();
    TurbidStateTable states;
    TurbidStateInput in = vexa::bench::field_bench_state_input(n);
    const TurbidStateToken st = build_turbid_state(states, record, std::move(in));

    // The best of three builds, each into a new table: one build lasts a fraction of a second on all threads.
    TurbidFieldTable table;
    // Declared outside the loop because the lookups need the token of the last build, the one that
    // matches what table holds afterwards.
    TurbidFieldToken ft;
    const uint8_t channels[3] = {kTurbidTemperature, kTurbidApar, kTurbidAbsorbedSwDirect};
    double build_s = 0.0;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 3; ++k) {
        // Replacing the table before the clock restarts keeps the release of the previous field
        // out of the timing.
        table = TurbidFieldTable();
        t0 = std::chrono::steady_clock::now();
        ft = build_turbid_field(table, registry, states, st, channels, uint64_t{1} << 40, false);
        const double s = seconds_since(t0);
        // The first build seeds the minimum; since build_s starts at 0.0, a plain std::min would
        // stay at zero.
        build_s = k == 0 ? s : std::min(build_s, s);
    }
    const TurbidField& f = lookup_turbid_field_token(table, ft, registry, states);

    std::vector<float> pos, dir;
    vexa::bench::field_bench_points(lookups, pos, dir);
    double checksum = 0;
    int64_t refused = 0;
    const int threads = vexa::openmp_thread_count();
    t0 = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : checksum, refused)
    // An exception may not leave an OpenMP loop body, so each lookup catches its own. Lookup i
    // reads three floats from offset 3 * i, so lookup 2 starts at 6.
    for (int64_t i = 0; i < lookups; ++i) {
        try {
            checksum += lookup_turbid_field_checked(f, registry, &pos[3 * i], &dir[3 * i], kTurbidFieldSource, {}).value;
        } catch (const std::exception& e) {
            // Under the reduction each thread counts in its own copy of refused, so up to one
            // message per thread appears.
            if (refused++ == 0) std::fprintf(stderr, "lookup %lld refused: %s\n", static_cast<long long>(i), e.what());
        }
    }
    const double lookup_s = seconds_since(t0);
    // Refused lookups add nothing to the checksum but still count in its divisor.
    std::printf("{\"threads\": %d, \"samples\": %llu, \"cells\": %zu, \"build_s\": %.4f, \"lookups\": %lld, "
                "\"lookup_s\": %.4f, \"refused\": %lld, \"checksum\": %.6g}\n",
                threads, static_cast<unsigned long long>(n), f.cells.size(), build_s,
                static_cast<long long>(lookups), lookup_s, static_cast<long long>(refused), checksum / lookups);
    return 0;
}
