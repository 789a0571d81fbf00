// TurbidField build on the Vulkan lane over 100 owners of 41,943 samples each (the CPU program's scene), from the
// resident domain and state, and 1,000,000 random point lookups through the resident field.
// Usage: vexa_bench_turbid_field_vulkan <trace.spv> [lookups]. Prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid_box_grid.hpp"
#include "turbid_field_bench.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

using namespace vexa::turbid;

using vexa::bench::seconds_since;

// Exit codes: 2 when the shader path is missing, 1 when a stage throws a std::exception, 0 after
// the JSON line. The stages run as copy, change and commit for domain, state and field in turn,
// and the lookups go through the committed field.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <trace.spv> [lookups]\n", argv[0]);
        return 2;
    }
    const int64_t lookups = argc > 2 ? std::atoll(argv[2]) : 1000000;
    // The try block spans the whole run, so one failing stage ends it with a message on stderr and
    // no JSON line.
    try {
        vexa::vulkan::VulkanContext ctx(0);
        vexa::vulkan::VulkanSceneManager scene(ctx, argv[1]);
        vexa::bench::TurbidBoxGrid grid;
        grid.per_crown = vexa::bench::kFieldBenchPerOwner;
        const OwnedTurbidDomainDescription d = vexa::bench::turbid_box_grid_domain(grid);
        TurbidDomainRegistry staged = scene.turbid_registry;
        const uint64_t id = upsert_turbid_domain(staged, d.view, vexa::bench::turbid_box_grid_samples).domain_id;
        // The ids are collected after the upsert so that the new domain is among them; the same
        // list then serves both the retention step and the commit.
        std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
        retain_batch_turbid_domains(staged, ids);
        synthesize_turbid_relations(staged);
        // Runs on the staged copy once the relations exist and before the commit, so a throw here
        // leaves the scene's registry as it was.
        check_turbid_owner_coverage(staged);
        scene.commit_turbid_domains(staged, ids);
        const TurbidDomainRecord& record = lookup_turbid_domain_handle(scene.turbid_registry, id);
        const uint64_t n = record.pool.samples.size();
        TurbidStateInput in = vexa::bench::field_bench_state_input(n);
        TurbidStateTable states = scene.turbid_states;
        const TurbidStateToken st = build_turbid_state(states, record, std::move(in));
        scene.commit_turbid_state(states);

        // Room for 600,000 cells: the field needs about 458,000.
        const uint64_t budget = 32 * vexa::bench::kFieldBenchOwners + 600000ull * 1048;
        const uint8_t channels[3] = {kTurbidTemperature, kTurbidApar, kTurbidAbsorbedSwDirect};
        auto t0 = std::chrono::steady_clock::now();
        // With 100 owners the budget is 3,200 + 628,800,000 = 628,803,200. The clock is already
        // running, so the table copy and the commit count as build time.
        TurbidFieldTable fields = scene.turbid_fields;
        const TurbidFieldToken ft =
            build_turbid_field(fields, scene.turbid_registry, scene.turbid_states, st, channels, budget, true);
        scene.commit_turbid_field(fields);
        const double build_s = seconds_since(t0);
        const TurbidField& f = lookup_turbid_field_token(scene.turbid_fields, ft, scene.turbid_registry, scene.turbid_states);

        std::vector<float> pos, dir;
        vexa::bench::field_bench_points(lookups, pos, dir);
        t0 = std::chrono::steady_clock::now();
        // All points go in one call, so lookup_s measures a batch. There is no catch per lookup:
        // an exception here ends the run.
        const auto r = scene.lookup_turbid_field(ft, pos.data(), dir.data(), static_cast<uint64_t>(lookups), 0, nullptr);
        const double lookup_s = seconds_since(t0);
        double checksum = 0;
        // Summed after the clock is read, so the host's addition is not part of lookup_s.
        for (const auto& x : r) checksum += x.value;
        std::printf("{\"samples\": %llu, \"cells\": %zu, \"build_s\": %.4f, \"lookups\": %lld, \"lookup_s\": %.4f, "
                    "\"checksum\": %.6g}\n",
                    static_cast<unsigned long long>(n), f.cells.size(), build_s, static_cast<long long>(lookups),
                    lookup_s, checksum / static_cast<double>(lookups));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Vulkan Turbid field benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
