// A merged grid's outer faces merged into rectangles: each kept cell face lies in exactly one rectangle, which names
// it (cell, triangles) where a hit falls on it; a whole grid is its box's 12 triangles.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/scene_description.hpp"
#include "vulkan/vulkan_merged_rectangles.hpp"

using namespace vexa;
using namespace vexa::vulkan;

namespace {

// A unit cube of 12 outward triangles (8 corners), or with each side cut into four triangles about its centre.
MeshRecord cube(bool fans = false) {
    MeshRecord m;
    for (int i = 0; i < 8; ++i)
        m.vertices.push_back(Vec3f{static_cast<float>(i & 1), static_cast<float>(i >> 1 & 1), static_cast<float>(i >> 2 & 1)});
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};
    for (const auto& q : quads) {
        if (!fans) {
            m.indices.push_back(Int3{q[0], q[1], q[2]});
            m.indices.push_back(Int3{q[0], q[2], q[3]});
            continue;
        }
        const Vec3f c = (m.vertices[static_cast<size_t>(q[0])] + m.vertices[static_cast<size_t>(q[2])]) * 0.5f;
        const int k = static_cast<int>(m.vertices.size());
        m.vertices.push_back(c);
        for (int e = 0; e < 4; ++e) m.indices.push_back(Int3{q[e], q[(e + 1) % 4], k});
    }
    m.material_id = 0;
    return m;
}

struct Built {
    SceneDescription d;
    MergedInstances m;
    MergedRectangles r;
    std::vector<std::vector<int32_t>> kept;
};

// Cells (i, j, k) of 0.2 m placed by translations, merged, and their rectangles from their placed corners.
Built build(const std::vector<std::array<int, 3>>& cells, bool fans = false) {
    Built b;
    b.d.material_medium_ids = {0, -1};
    b.d.meshes.push_back(cube(fans));
    for (const auto& c : cells) {
        const double t[12] = {0.2, 0, 0, 0.2 * c[0] + 5.0, 0, 0.2, 0, 0.2 * c[1], 0, 0, 0.2, 0.2 * c[2]};
        float tf[12];
        for (int k = 0; k < 12; ++k) tf[k] = static_cast<float>(t[k]);
        add_instance_record(b.d, 0, tf, t);
    }
    b.m = merged_instances(b.d);
    for (const MergedInstances::Pattern& p : b.m.patterns) {
        std::vector<int32_t> k;
        for (size_t t = 0; t < b.d.meshes[0].indices.size(); ++t)
            if (!p.flags[t]) k.push_back(static_cast<int32_t>(t));
        b.kept.push_back(k);
    }
    std::vector<std::vector<Vec3f>> placed(b.d.instances.size());
    for (size_t i = 0; i < placed.size(); ++i)
        for (const Vec3f& v : b.d.meshes[0].vertices) placed[i].push_back(transform_point(b.d.instances[i].transform, v));
    b.r = merged_rectangles(b.d, b.m, b.kept, placed);
    return b;
}

std::vector<std::array<int, 3>> block(int nx, int ny, int nz) {
    std::vector<std::array<int, 3>> out;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) out.push_back({i, j, k});
    return out;
}

// Each kept face named once, by its cell and the structure primitives of its two triangles; returns the rectangles.
size_t faces_named_once(const Built& b) {
    std::multiset<std::pair<int32_t, int32_t>> named;  // (instance, primitive)
    size_t rectangles = 0;
    for (const GroupRectangles& g : b.r.groups) {
        const int32_t* w = b.r.words.data() + kRectangleRowWords * g.header;
        const int32_t n = w[0];
        EXPECT_EQ(g.indices.size(), static_cast<size_t>(6 * n));
        rectangles += static_cast<size_t>(n);
        for (int32_t q = 0; q < n; ++q) {
            const int32_t* r = w + kRectangleRowWords * (1 + q);
            for (int32_t f = 0; f < r[0] * r[1]; ++f) {
                const int32_t* e = b.r.words.data() + kRectangleRowWords * (r[3] + f);
                named.insert({e[0], e[1]});
                named.insert({e[0], e[2]});
            }
        }
    }
    std::multiset<std::pair<int32_t, int32_t>> want;
    for (size_t i = 0; i < b.d.instances.size(); ++i)
        for (size_t k = 0; k < b.kept[static_cast<size_t>(b.m.pattern[i])].size(); ++k)
            want.insert({static_cast<int32_t>(i), static_cast<int32_t>(k)});
    EXPECT_EQ(named, want);
    return rectangles;
}

}  // namespace

TEST(VulkanMergedRectangles, AGridIsItsOuterFacesInRectanglesNamingEachCellFaceOnce) {
    // A whole grid: one rectangle a side, its box's 12 triangles.
    const Built whole = build(block(10, 10, 10));
    ASSERT_EQ(whole.r.groups.size(), 1u);
    EXPECT_EQ(faces_named_once(whole), 6u);
    EXPECT_EQ(whole.r.groups[0].indices.size(), 36u);
    // An L and a grid with a hole through it: more rectangles, every kept face in one of them.
    std::vector<std::array<int, 3>> l, holed;
    for (const auto& c : block(4, 3, 3))
        if (c[2] == 0 || c[0] < 2) l.push_back(c);
    for (const auto& c : block(3, 3, 2))
        if (c[0] != 1 || c[1] != 1) holed.push_back(c);
    const Built lb = build(l), hb = build(holed);
    ASSERT_EQ(lb.r.groups.size(), 1u);
    ASSERT_EQ(hb.r.groups.size(), 1u);
    EXPECT_EQ(faces_named_once(lb), 10u);  // its two tops, its two ends along x and both its sides in two each
    EXPECT_EQ(faces_named_once(hb), 16u);  // 4 walls out, 4 in, top and bottom four each
    // Cells whose sides are not two triangles each stay cell by cell.
    const Built fans = build(block(3, 3, 3), true);
    ASSERT_EQ(fans.m.groups.size(), 1u);
    EXPECT_TRUE(fans.r.groups.empty());
    EXPECT_EQ(fans.r.of_group[0], -1);
}
