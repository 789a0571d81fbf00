// TurbidField on the NVIDIA lane through the host provider: the same 100 owners of 41,943 samples as
// bench_turbid_field, committed as resident domain and state, the field planned and assembled on the device, then
// 1,000,000 random point lookups, one device lookup each. Prints one JSON line like bench_turbid_field.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid_box_grid.hpp"
#include "turbid_field_bench.hpp"

using namespace vexa::turbid;

using vexa::bench::seconds_since;

// Domain, state and field each follow the same path: copy the scene's table, change the copy, then
// commit it to the scene. Later stages read from the scene's own tables, so each commit has to
// come before the stage that depends on it.
int main(int argc, char** argv) {
    // The last argument 0 keeps a value already set by the caller; "1" is only the default, and it
    // is in place before the context is created.
    setenv("VEXA_NVIDIA_HOST", "1", 0);
    const int64_t lookups = argc > 1 ? std::atoll(argv[1]) : 1000000;
    vexa::optix::OptiXContext ctx(0);
    vexa::optix::SceneManager scene(&ctx);
    vexa::bench::TurbidBoxGrid grid;
    grid.per_crown = vexa::bench::kFieldBenchPerOwner;
    const OwnedTurbidDomainDescription d = vexa::bench::turbid_box_grid_domain(grid);
    TurbidDomainRegistry staged = scene.turbid_domains;
    const uint64_t id = upsert_turbid_domain(staged, d.view, vexa::bench::turbid_box_grid_samples).domain_id;
    synthesize_turbid_relations(staged);
    scene.commit_turbid_domains(staged, sorted_turbid_domain_ids(staged));
    // Looked up in the scene's registry after the commit, not in staged, so the state is built
    // against the committed record.
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(scene.turbid_domains, id);
    const uint64_t n = record.pool.samples.size();
    TurbidStateInput in = vexa::bench::field_bench_state_input(n);
    TurbidStateTable states = scene.turbid_states;
    const TurbidStateToken st = build_turbid_state(states, record, std::move(in));
    scene.commit_turbid_state(states);

    const uint8_t channels[3] = {kTurbidTemperature, kTurbidApar, kTurbidAbsorbedSwDirect};
    // The timed span covers copying the field table, one build and the commit. The CPU program
    // times the build call alone and keeps the best of three.
    auto t0 = std::chrono::steady_clock::now();
    TurbidFieldTable fields = scene.turbid_fields;
    const TurbidFieldToken ft =
        build_turbid_field(fields, scene.turbid_domains, scene.turbid_states, st, channels, uint64_t{1} << 40, false);
    scene.commit_turbid_field(fields);
    const double build_s = seconds_since(t0);
    const TurbidField& f = lookup_turbid_field_token(scene.turbid_fields, ft, scene.turbid_domains, scene.turbid_states);

    std::vector<float> pos, dir;
    vexa::bench::field_bench_points(lookups, pos, dir);
    double checksum = 0;
    int64_t refused = 0;
    t0 = std::chrono::steady_clock::now();
    // The loop is serial and adds each value before asking for the next, so lookup_s is the sum of
    // single calls rather than the throughput of a batch.
    for (int64_t i = 0; i < lookups; ++i) {
        try {
            checksum += scene.lookup_resident_turbid_field_checked(f, &pos[3 * i], &dir[3 * i], kTurbidFieldSource, {}).value;
        } catch (const std::exception& e) {
            // With one thread there is one counter, so only the first refusal of the run is
            // printed.
            if (refused++ == 0) std::fprintf(stderr, "lookup %lld refused: %s\n", static_cast<long long>(i), e.what());
        }
    }
    const double lookup_s = seconds_since(t0);
    std::printf("{\"samples\": %llu, \"cells\": %zu, \"build_s\": %.4f, \"lookups\": %lld, \"lookup_s\": %.4f, "
                "\"refused\": %lld, \"checksum\": %.6g}\n",
                static_cast<unsigned long long>(n), f.cells.size(), build_s, static_cast<long long>(lookups), lookup_s,
                static_cast<long long>(refused), checksum / lookups);
    return 0;
}
