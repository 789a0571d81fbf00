// TurbidField build over 100 owners of 41,943 samples each and 1,000,000 random point lookups.
// Prints one JSON line: samples, cells, build seconds, lookups, lookup seconds. Threads: OMP_NUM_THREADS.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <vector>

#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"

using namespace vexa::turbid;

namespace {

constexpr int kOwners = 100;
constexpr uint32_t kPerOwner = 41943;  // 100 x 41,943 = 4,194,300 samples

OwnedTurbidDomainDescription domain() {
    OwnedTurbidDomainDescription d;
    d.component_vertex_offsets.push_back(0);
    d.component_triangle_offsets.push_back(0);
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};
    for (int c = 0; c < kOwners; ++c) {
        TurbidDomainComponent comp;
        comp.instance_id = 1;
        comp.component_id = 10 + c;
        comp.medium_id = 100 + c;
        comp.geometry_id = 1000 + c;
        comp.leaf_area_density = 1.0f;
        comp.leaf_length = 0.1f;
        comp.leaf_width = 0.05f;
        const float lo[3] = {4.0f * (c % 10), 4.0f * (c / 10), 0.0f};
        const uint32_t base = static_cast<uint32_t>(d.vertices.size() / 3);
        for (int i = 0; i < 8; ++i)
            for (int a = 0; a < 3; ++a) d.vertices.push_back(lo[a] + (((i >> a) & 1) ? 3.0f : 0.0f));
        for (int a = 0; a < 3; ++a) {
            comp.bounds_min[a] = lo[a];
            comp.bounds_max[a] = lo[a] + 3.0f;
        }
        for (const auto& q : quads)
            for (uint32_t t : {q[0], q[1], q[2], q[0], q[2], q[3]}) d.triangles.push_back(base + t);
        d.components.push_back(comp);
        d.component_vertex_offsets.push_back(d.vertices.size() / 3);
        d.component_triangle_offsets.push_back(d.triangles.size() / 3);
    }
    d.overlap_offsets.assign(kOwners + 1, 0);
    refresh_turbid_description_view(d);
    d.view.domain_key = 1;
    d.view.settings.sample_budget = kPerOwner;
    return d;
}

TurbidSampleSet sample(const TurbidDomainDescriptionView& v) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> g;
    TurbidSampleSet s;
    s.domain_revision = v.domain_revision;
    s.geometry_revision = v.geometry_revision;
    s.sampling_revision = v.sampling_revision;
    s.settings = v.settings;
    s.owner_offsets.push_back(0);
    s.samples.reserve(static_cast<size_t>(kOwners) * kPerOwner);
    for (uint64_t o = 0; o < v.component_count; ++o) {
        const TurbidDomainComponent& c = v.components[o];
        s.sample_owners.push_back({c.instance_id, c.component_id, c.medium_id});
        for (uint32_t k = 0; k < kPerOwner; ++k) {
            TurbidLeafAreaSample x;
            x.sample_id = ((o + 1) << 32) | k;
            double n[3], len = 0;
            for (int a = 0; a < 3; ++a) {
                x.position[a] = c.bounds_min[a] + u(rng) * (c.bounds_max[a] - c.bounds_min[a]);
                n[a] = g(rng);
                len += n[a] * n[a];
            }
            for (int a = 0; a < 3; ++a) x.normal[a] = static_cast<float>(n[a] / std::sqrt(len));
            x.weight = 0.5f + u(rng);
            x.instance_id = c.instance_id;
            x.component_id = c.component_id;
            x.medium_id = c.medium_id;
            s.samples.push_back(x);
        }
        s.owner_offsets.push_back(s.samples.size());
        s.candidates_tested.push_back(kPerOwner);
    }
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t lookups = argc > 1 ? std::atoll(argv[1]) : 1000000;
    TurbidDomainRegistry registry;
    const OwnedTurbidDomainDescription d = domain();
    const uint64_t id = upsert_turbid_domain(registry, d.view, sample).domain_id;
    synthesize_turbid_relations(registry);
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, id);
    const uint64_t n = record.pool.samples.size();
    TurbidStateTable states;
    TurbidStateInput in;
    in.p_sun.assign(n, 0.4f);
    for (int k = 0; k < kTurbidStateFieldCount; ++k) {
        in.sunlit.fields[k].assign(n, 300.0f + k);
        in.shaded.fields[k].assign(n, 295.0f + k);
    }
    in.sunlit.converged.assign(n, 1);
    in.shaded.converged.assign(n, 1);
    const TurbidStateToken st = build_turbid_state(states, record, std::move(in));

    TurbidFieldTable table;
    const uint8_t channels[3] = {kTurbidTemperature, kTurbidApar, kTurbidAbsorbedSwDirect};
    auto t0 = std::chrono::steady_clock::now();
    const TurbidFieldToken ft = build_turbid_field(table, registry, states, st, channels, uint64_t{1} << 40, false);
    const double build_s = seconds_since(t0);
    const TurbidField& f = lookup_turbid_field_token(table, ft, registry, states);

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
#pragma omp parallel for schedule(static) reduction(+ : checksum, refused)
    for (int64_t i = 0; i < lookups; ++i) {
        try {
            checksum += lookup_turbid_field_checked(f, registry, &pts[6 * i], &pts[6 * i + 3], kTurbidFieldSource, {}).value;
        } catch (const std::exception& e) {
            if (refused++ == 0) std::fprintf(stderr, "lookup %lld refused: %s\n", static_cast<long long>(i), e.what());
        }
    }
    const double lookup_s = seconds_since(t0);
    std::printf("{\"threads\": %d, \"samples\": %llu, \"cells\": %zu, \"build_s\": %.4f, \"lookups\": %lld, "
                "\"lookup_s\": %.4f, \"refused\": %lld, \"checksum\": %.6g}\n",
                omp_get_max_threads(), static_cast<unsigned long long>(n), f.cells.size(), build_s,
                static_cast<long long>(lookups), lookup_s, static_cast<long long>(refused), checksum / lookups);
    return 0;
}
