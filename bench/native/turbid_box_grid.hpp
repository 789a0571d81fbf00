/*
 * Builds a domain of closed boxes and then draws leaf samples inside them. The domain builder
 * appends each box's vertices and triangles to shared arrays, with offset arrays marking where
 * each component begins and ends. The sampler needs only the resulting view: it takes bounds, ids
 * and the sample budget from there and writes samples grouped by component, in component order.
 */
#pragma once
// A Turbid domain of box-shaped crowns on a square grid, and a sampler that fills each box with uniform leaf-area
// samples of random orientation (the domains of the Turbid benchmarks).
#include <cmath>
#include <cstdint>
#include <random>

#include "turbid/domain_registry.hpp"

namespace vexa::bench {

// The defaults leave a gap of 1 between boxes. Keep width at or below spacing, because the domain
// builder records no overlaps.
struct TurbidBoxGrid {
    int side = 10;          // crowns per side
    float spacing = 4.0f;   // grid pitch
    float width = 3.0f;     // box edge in x and y
    float bottom = 0.0f;    // z of the box floor
    float height = 3.0f;    // box height
    uint32_t per_crown = 1; // samples per crown
    int crowns() const { return side * side; }
    // Crowns are numbered along x first: with the defaults, crown 23 is column 3, row 2, so it
    // spans 12 to 15 in x and 8 to 11 in y.
    void bounds(int c, float lo[3], float hi[3]) const {
        lo[0] = spacing * static_cast<float>(c % side);
        lo[1] = spacing * static_cast<float>(c / side);
        lo[2] = bottom;
        hi[0] = lo[0] + width;
        hi[1] = lo[1] + width;
        hi[2] = bottom + height;
    }
};

// Bits 0, 1 and 2 of a corner number choose the high side in x, y and z, so corner 5 is high x,
// low y, high z. The corner order makes every face normal point outwards; reordering a row can
// flip it.
inline constexpr int kBoxGridQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};

inline turbid::OwnedTurbidDomainDescription turbid_box_grid_domain(const TurbidBoxGrid& g) {
    turbid::OwnedTurbidDomainDescription d;
    // With this leading zero, component c owns the range from entry c to entry c + 1, and the
    // arrays end one longer than the component count.
    d.component_vertex_offsets.push_back(0);
    d.component_triangle_offsets.push_back(0);
    for (int c = 0; c < g.crowns(); ++c) {
        turbid::TurbidDomainComponent comp;
        comp.instance_id = 1;
        comp.component_id = 10 + static_cast<uint64_t>(c);
        comp.medium_id = 100 + static_cast<uint64_t>(c);
        comp.geometry_id = 1000 + static_cast<uint64_t>(c);
        comp.leaf_area_density = 1.0f;
        comp.leaf_length = 0.1f;
        comp.leaf_width = 0.05f;
        float lo[3], hi[3];
        g.bounds(c, lo, hi);
        // Triangle indices count over the whole domain, so the base is read before this box's
        // eight corners go in: 16 for crown 2.
        const uint32_t base = static_cast<uint32_t>(d.vertices.size() / 3);
        for (int i = 0; i < 8; ++i)
            for (int a = 0; a < 3; ++a) d.vertices.push_back(((i >> a) & 1) ? hi[a] : lo[a]);
        for (int a = 0; a < 3; ++a) {
            comp.bounds_min[a] = lo[a];
            comp.bounds_max[a] = hi[a];
        }
        // Splits each quad along its first diagonal, keeping the winding, for 12 triangles per
        // box.
        for (const auto& q : kBoxGridQuads)
            for (int t : {q[0], q[1], q[2], q[0], q[2], q[3]}) d.triangles.push_back(base + static_cast<uint32_t>(t));
        d.components.push_back(comp);
        d.component_vertex_offsets.push_back(d.vertices.size() / 3);
        d.component_triangle_offsets.push_back(d.triangles.size() / 3);
    }
    // All offsets zero give every crown an empty overlap list.
    d.overlap_offsets.assign(static_cast<size_t>(g.crowns()) + 1, 0);
    // Refreshed after the last append, since a growing vector can move its storage.
    turbid::refresh_turbid_description_view(d);
    d.view.domain_key = 1;
    d.view.settings.sample_budget = g.per_crown;
    return d;
}

// Uniform positions strictly inside each box, Gaussian-direction (spherical) normals, weights in [0.5, 1.5).
inline turbid::TurbidSampleSet turbid_box_grid_samples(const turbid::TurbidDomainDescriptionView& v) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> gauss;
    turbid::TurbidSampleSet s;
    s.domain_revision = v.domain_revision;
    s.geometry_revision = v.geometry_revision;
    s.sampling_revision = v.sampling_revision;
    s.settings = v.settings;
    s.owner_offsets.push_back(0);
    s.samples.reserve(static_cast<size_t>(v.component_count) * v.settings.sample_budget);
    for (uint64_t o = 0; o < v.component_count; ++o) {
        const turbid::TurbidDomainComponent& c = v.components[o];
        s.sample_owners.push_back({c.instance_id, c.component_id, c.medium_id});
        for (uint32_t k = 0; k < v.settings.sample_budget; ++k) {
            turbid::TurbidLeafAreaSample x;
            // The owner, counted from 1, fills the high 32 bits and k the low ones, so ids are
            // unique across owners and never zero.
            x.sample_id = ((o + 1) << 32) | k;
            double n[3], len = 0;
            for (int a = 0; a < 3; ++a) {
                // The fraction runs from 0.001 to 0.999, keeping samples off the faces: 0.003 to
                // 2.997 on an edge from 0 to 3.
                x.position[a] = c.bounds_min[a] + (0.001f + 0.998f * u(rng)) * (c.bounds_max[a] - c.bounds_min[a]);
                n[a] = gauss(rng);
                len += n[a] * n[a];
            }
            // Here len is still the squared length, hence the root.
            for (int a = 0; a < 3; ++a) x.normal[a] = static_cast<float>(n[a] / std::sqrt(len));
            x.weight = 0.5f + u(rng);
            x.instance_id = c.instance_id;
            x.component_id = c.component_id;
            x.medium_id = c.medium_id;
            s.samples.push_back(x);
        }
        s.owner_offsets.push_back(s.samples.size());
        // Every draw lands in its box by construction, so none is rejected and the count tested
        // equals the budget.
        s.candidates_tested.push_back(v.settings.sample_budget);
    }
    s.lane.backend = 2;
    s.lane.executor = "embree.cpp.turbid_sampling";
    s.lane.native = true;
    return s;
}

}  // namespace vexa::bench
