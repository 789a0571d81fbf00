// The near-triangle search finds, per instance, exactly the triangles that some pair of instances meeting within
// its reach finds near one another, however few pairs it looks at: cells of rounded grids whose reach spans many
// cells, grids merged into groups, and meshes too large to be flagged triangle by triangle.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "scene/near_triangles.hpp"
#include "scene/scene_frame.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;

namespace {

// The mountain site: float32 values there are half a metre apart, more than a cell.
constexpr double kSite[3] = {712345.678, 5612345.678, 1834.5};

struct Case {
    std::string name;
    double turn;        // of every cell and mesh about z, radians
    double eps;         // the rule's tolerance (its margin four times that)
    bool groups;        // the cells in two groups (the grid's halves along x), else each alone
    bool far = false;   // the second patch out of every reach
};

// A grid of 4 x 3 x 2 cells of 0.2 m given as float32 values in float64 at the mountain site, turned by
// c.turn; two flat patches of 200 triangles (too many for flags): one under the grid, its bottom faces on it, and
// one beside the first, edge to edge (or far off).
struct Scene {
    EmbreeSceneManager s;
    std::vector<int32_t> together;
};

void make(Scene& sc, const Case& c) {
    EmbreeSceneManager& s = sc.s;
    s.set_num_bands(1);
    s.add_material(0, 0);
    s.upload_spectral_params({0.5f});
    const std::vector<Vec3f> corners{{0, 0, 0},       {0.2f, 0, 0},    {0.2f, 0.2f, 0},    {0, 0.2f, 0},
                                     {0, 0, 0.2f},    {0.2f, 0, 0.2f}, {0.2f, 0.2f, 0.2f}, {0, 0.2f, 0.2f}};
    const int32_t cell = s.add_mesh(corners, {},
                                    {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                     {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}},
                                    0);
    // A patch of 10 x 10 squares of 0.22 x 0.1 m, two triangles each, facing up.
    std::vector<Vec3f> pv;
    std::vector<Int3> pt;
    for (int j = 0; j <= 10; ++j)
        for (int i = 0; i <= 10; ++i) pv.push_back(Vec3f{0.22f * static_cast<float>(i), 0.1f * static_cast<float>(j), 0.0f});
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) {
            const int32_t a = 11 * j + i;
            pt.push_back(Int3{a, a + 1, a + 12}), pt.push_back(Int3{a, a + 12, a + 11});
        }
    const int32_t patch = s.add_mesh(pv, {}, pt, 0);
    const double co = std::cos(c.turn), sn = std::sin(c.turn);
    auto place = [&](int32_t mesh, double x, double y, double z) {
        const double px = co * x - sn * y, py = sn * x + co * y;
        const std::array<double, 12> t{co, -sn, 0, kSite[0] + px, sn, co, 0, kSite[1] + py, 0, 0, 1, kSite[2] + z};
        std::array<float, 12> f{};
        std::array<double, 12> given{};
        for (int k = 0; k < 12; ++k) f[static_cast<size_t>(k)] = static_cast<float>(t[static_cast<size_t>(k)]);
        for (int k = 0; k < 12; ++k) given[static_cast<size_t>(k)] = static_cast<double>(f[static_cast<size_t>(k)]);
        return s.add_instance_xform(mesh, f.data(), given.data());
    };
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 2; ++k) {
                place(cell, 0.2 * i, 0.2 * j, 0.2 * k);
                sc.together.push_back(c.groups ? (i < 2 ? 0 : 1) : -1);
            }
    place(patch, -0.2, -0.1, 0.0);
    place(patch, c.far ? 9.0 : 2.0, -0.1, 0.0);
    sc.together.push_back(-1), sc.together.push_back(-1);
}

using Near = std::vector<std::vector<uint32_t>>;

Near search(const SceneDescription& d, const TracedPlacement& f, const placed::NearRule& rule,
            const std::vector<int32_t>& together, const std::function<bool(size_t, size_t)>& pairs) {
    std::vector<placed::Magnitude> mags;
    const std::vector<placed::Box> boxes = placed::placed_instance_boxes(d, f, &mags);
    return placed::near_triangles(d, f, boxes, mags, rule, pairs, nullptr, &together);
}

}  // namespace

TEST(NearTriangles, FindsWhatEveryPairWithinReachFinds) {
    const std::vector<Case> cases{
        {"rounded cells alone, a reach of many cells", 0.0, 0.12, false},
        {"rounded cells alone and one patch", 0.0, 0.12, false, true},
        {"rounded cells alone, a reach within a cell", 0.0, 1e-4, false},
        {"turned rounded cells alone", 0.5, 0.12, false},
        {"two groups side by side, a reach of many cells", 0.0, 0.12, true},
        {"two turned groups", 0.5, 0.05, true},
    };
    for (const Case& c : cases) {
        Scene sc;
        make(sc, c);
        const SceneDescription& d = sc.s.description();
        const TracedPlacement f = traced_placement(d);
        const placed::NearRule rule{4.0 * c.eps, c.eps};
        const Near got = search(d, f, rule, sc.together, {});
        // Each pair on its own, joined.
        const size_t n = d.instances.size();
        std::vector<std::vector<char>> want(n);
        for (size_t i = 0; i < n; ++i) want[i].assign(d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size(), 0);
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b) {
                const Near one = search(d, f, rule, sc.together, [&](size_t x, size_t y) { return x == a && y == b; });
                for (size_t i : {a, b})
                    for (uint32_t q : one[i]) want[i][q] = 1;
            }
        size_t near = 0, all = 0, first = 0, second = 0;
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint32_t> w;
            for (size_t q = 0; q < want[i].size(); ++q)
                if (want[i][q]) w.push_back(static_cast<uint32_t>(q));
            EXPECT_EQ(got[i], w) << c.name << ": instance " << i;
            near += w.size(), all += want[i].size();
            if (i + 2 == n) first += w.size();
            if (i + 1 == n) second += w.size();
        }
        // Some triangles near, not all; the first patch's near the grid's, the second's near the first's.
        EXPECT_LT(near, all) << c.name;
        EXPECT_GT(first, 0u) << c.name;
        EXPECT_EQ(second > 0, !c.far) << c.name;
    }
}

// Only meshes of instances that meet another need a hierarchy: a big mesh alone (a terrain, a LiDAR reconstruction)
// builds none, and two patches apart build none; two patches edge to edge build theirs.
TEST(NearTriangles, OnlyInstancesThatMeetAnotherBuildTheirMeshesHierarchies) {
    for (const double apart : {9.0, 0.0}) {
        EmbreeSceneManager s;
        s.set_num_bands(1);
        s.add_material(0, 0);
        s.upload_spectral_params({0.5f});
        const std::vector<Vec3f> v{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        const int32_t patch = s.add_mesh(v, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        const float at0[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        const float at1[12] = {1, 0, 0, static_cast<float>(1.0 + apart), 0, 1, 0, 0, 0, 0, 1, 0};
        s.add_instance_xform(patch, at0);
        s.add_instance_xform(patch, at1);
        const SceneDescription& d = s.description();
        const TracedPlacement f = traced_placement(d);
        std::vector<placed::Magnitude> mags;
        const std::vector<placed::Box> boxes = placed::placed_instance_boxes(d, f, &mags);
        const std::shared_ptr<placed::MeshStructures> kept = placed::kept_mesh_structures();
        placed::near_triangles(d, f, boxes, mags, placed::NearRule{4e-6, 1e-6}, {}, kept.get());
        EXPECT_EQ(placed::mesh_hierarchies_built(*kept), apart > 0.0 ? 0u : 1u) << apart;
        // Alone: the first patch only.
        std::vector<placed::Box> one = boxes;
        one[1] = placed::Box{};
        const std::shared_ptr<placed::MeshStructures> alone = placed::kept_mesh_structures();
        placed::near_triangles(d, f, one, mags, placed::NearRule{4e-6, 1e-6}, {}, alone.get());
        EXPECT_EQ(placed::mesh_hierarchies_built(*alone), 0u) << apart;
    }
}
