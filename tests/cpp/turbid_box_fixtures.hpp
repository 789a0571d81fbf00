#pragma once
// Turbid fixtures shared by the C++ tests of the CPU, Vulkan and NVIDIA lanes: box domains, a deterministic lattice sampler
// and state inputs given field by field.
#include <array>
#include <cstdint>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_state.hpp"
#include "turbid_sample_sets.hpp"

namespace vexa::test {

using namespace vexa::turbid;

// One box component [lo, hi] per entry, all of one domain.
inline OwnedTurbidDomainDescription boxes(uint64_t key, const std::vector<std::array<float, 6>>& bx, uint32_t budget,
                                   uint32_t leaf_cap = 64, uint32_t theta = 4) {
    OwnedTurbidDomainDescription d;
    d.component_vertex_offsets.push_back(0);
    d.component_triangle_offsets.push_back(0);
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};
    for (size_t c = 0; c < bx.size(); ++c) {
        TurbidDomainComponent comp;
        comp.instance_id = 1;
        comp.component_id = 10 + c;
        comp.medium_id = 100 * key + c;
        comp.geometry_id = 1000 + c;
        comp.leaf_area_density = 1.0f;
        comp.leaf_length = 0.1f;
        comp.leaf_width = 0.05f;
        const uint32_t base = static_cast<uint32_t>(d.vertices.size() / 3);
        for (int i = 0; i < 8; ++i)
            for (int a = 0; a < 3; ++a) d.vertices.push_back(((i >> a) & 1) ? bx[c][3 + a] : bx[c][a]);
        for (int a = 0; a < 3; ++a) {
            comp.bounds_min[a] = bx[c][a];
            comp.bounds_max[a] = bx[c][3 + a];
        }
        for (const auto& q : quads)
            for (uint32_t t : {q[0], q[1], q[2], q[0], q[2], q[3]}) d.triangles.push_back(base + t);
        d.components.push_back(comp);
        d.component_vertex_offsets.push_back(d.vertices.size() / 3);
        d.component_triangle_offsets.push_back(d.triangles.size() / 3);
    }
    d.overlap_offsets.assign(bx.size() + 1, 0);
    refresh_turbid_description_view(d);
    d.view.domain_key = key;
    d.view.settings.sample_budget = budget;
    d.view.settings.seed = 5;
    d.view.settings.max_samples_per_leaf_cell = leaf_cap;
    d.view.settings.orientation_theta_bins = theta;
    return d;
}

// Deterministic samples spread through each component's box on a lattice, normals cycling over a few
// directions, weights 1 + (k mod 3) / 2. `positions` overrides the lattice when given.
struct LatticeSampler {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals = {{0, 0, 1}, {0.6f, 0, 0.8f}, {0, -0.8f, 0.6f}, {1, 0, 0}};
    TurbidSampleSet operator()(const TurbidDomainDescriptionView& v) const {
        const uint32_t n = v.settings.sample_budget;
        return vexa::test::sampled_owner_set(
            v, [this, n](uint64_t o, uint32_t k, const TurbidDomainComponent& c, TurbidLeafAreaSample& x) {
                x.sample_id = ((o + 1) << 32) | k;
                for (int a = 0; a < 3; ++a) {
                    const float f = positions.empty()
                                        ? (0.5f + static_cast<float>((k * (a == 0 ? 7 : a == 1 ? 11 : 13)) % n)) / n
                                        : positions[k % positions.size()][a];
                    x.position[a] = positions.empty() ? c.bounds_min[a] + f * (c.bounds_max[a] - c.bounds_min[a]) : f;
                    x.normal[a] = normals[k % normals.size()][a];
                }
                x.weight = 1.0f + static_cast<float>(k % 3) * 0.5f;
            });
    }
};

// A state input with every field of side s equal to value(field, sample).
template <class F>
TurbidStateInput state_input(uint64_t n, float p_sun, uint8_t stage, F&& value) {
    TurbidStateInput in;
    in.p_sun.assign(n, p_sun);
    in.stage = stage;
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        for (uint64_t j = 0; j < n; ++j) {
            in.sunlit.fields[k].push_back(value(k, j, true));
            in.shaded.fields[k].push_back(value(k, j, false));
        }
    in.sunlit.converged.assign(n, 1);
    in.shaded.converged.assign(n, 1);
    return in;
}

}  // namespace vexa::test
