// TurbidField on the NVIDIA lane through the host provider: the same 100 owners of 41,943 samples as
// bench_turbid_field, committed as resident domain and state, the field planned and assembled on the device, then
// 1,000,000 random point lookups, one device lookup each. Prints one JSON line like bench_turbid_field.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <vector>

#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid_box_grid.hpp"

using namespace vexa::turbid;

namespace {

constexpr int kOwners = 100;
constexpr uint32_t kPerOwner = 41943;  // 100 x 41,943 = 4,194,300 samples

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("VEXA_NVIDIA_HOST", "1", 0);
    const int64_t lookups = argc > 1 ? std::atoll(argv[1]) : 1000000;
    vexa::optix::OptiXContext ctx(0);
    vexa::optix::SceneManager scene(&ctx);
    vexa::bench::TurbidBoxGrid grid;
    grid.per_crown = kPerOwner;
    const OwnedTurbidDomainDescription d = vexa::bench::turbid_box_grid_domain(grid);
    TurbidDomainRegistry staged = scene.turbid_domains;
    const uint64_t id = upsert_turbid_domain(staged, d.view, vexa::bench::turbid_box_grid_samples).domain_id;
    synthesize_turbid_relations(staged);
    scene.commit_turbid_domains(staged, sorted_turbid_domain_ids(staged));
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(scene.turbid_domains, id);
    const uint64_t n = record.pool.samples.size();
    TurbidStateInput in;
    in.p_sun.assign(n, 0.4f);
    for (int k = 0; k < kTurbidStateFieldCount; ++k) {
        in.sunlit.fields[k].assign(n, 300.0f + k);
        in.shaded.fields[k].assign(n, 295.0f + k);
    }
    in.sunlit.converged.assign(n, 1);
    in.shaded.converged.assign(n, 1);
    TurbidStateTable states = scene.turbid_states;
    const TurbidStateToken st = build_turbid_state(states, record, std::move(in));
    scene.commit_turbid_state(states);

    const uint8_t channels[3] = {kTurbidTemperature, kTurbidApar, kTurbidAbsorbedSwDirect};
    auto t0 = std::chrono::steady_clock::now();
    TurbidFieldTable fields = scene.turbid_fields;
    const TurbidFieldToken ft =
        build_turbid_field(fields, scene.turbid_domains, scene.turbid_states, st, channels, uint64_t{1} << 40, false);
    scene.commit_turbid_field(fields);
    const double build_s = seconds_since(t0);
    const TurbidField& f = lookup_turbid_field_token(scene.turbid_fields, ft, scene.turbid_domains, scene.turbid_states);

    std::vector<float> pts(static_cast<size_t>(lookups) * 6);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int64_t i = 0; i < lookups; ++i) {
        const int c = static_cast<int>(u(rng) * kOwners) % kOwners;
        pts[6 * i + 0] = 4.0f * (c % 10) + 0.001f + 2.998f * u(rng);
        pts[6 * i + 1] = 4.0f * (c / 10) + 0.001f + 2.998f * u(rng);
        pts[6 * i + 2] = 0.001f + 2.998f * u(rng);
        for (int a = 0; a < 3; ++a) pts[6 * i + 3 + a] = u(rng) - 0.5f;
    }
    double checksum = 0;
    int64_t refused = 0;
    t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < lookups; ++i) {
        try {
            checksum += scene.lookup_resident_turbid_field_checked(f, &pts[6 * i], &pts[6 * i + 3], kTurbidFieldSource, {}).value;
        } catch (const std::exception& e) {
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
