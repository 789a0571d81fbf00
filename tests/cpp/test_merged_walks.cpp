#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "cpu/embree_api.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/merged_media.hpp"
#include "scene/scene_frame.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;

namespace {

constexpr int kNx = 4, kNy = 3, kNz = 5;
constexpr float kDx = 0.5f, kDy = 0.5f, kDz = 0.3f;

// The cells of a kNx x kNy x kNz grid of one medium, lifted by `lift`: as instances of one cell mesh (`instances`),
// or as one mesh. Returns the instance of each cell (x fastest), all 0 for the one mesh.
std::vector<int32_t> grid(EmbreeSceneManager& s, bool instances, float lift) {
    std::vector<int32_t> cell_instance;
    if (instances) {
        const int32_t mesh = vexa::test::add_box(s, Vec3f{0, 0, 0}, Vec3f{kDx, kDy, kDz}, 0);
        for (int k = 0; k < kNz; ++k)
            for (int j = 0; j < kNy; ++j)
                for (int i = 0; i < kNx; ++i)
                    // In double: a lattice given at 3 km is exact there (float sums would round it off by a step).
                    cell_instance.push_back(
                        s.add_instance(mesh, i * double{kDx}, j * double{kDy}, double{lift} + k * double{kDz}));
    } else {
        std::vector<Vec3f> v;
        std::vector<Int3> t;
        for (int k = 0; k < kNz; ++k)
            for (int j = 0; j < kNy; ++j)
                for (int i = 0; i < kNx; ++i) {
                    const int32_t first = static_cast<int32_t>(v.size());
                    for (int c = 0; c < 8; ++c)
                        v.push_back(Vec3f{kDx * float(i + ((c & 1) ? 1 : 0)), kDy * float(j + ((c & 2) ? 1 : 0)),
                                          lift + kDz * float(k + ((c & 4) ? 1 : 0))});
                    for (const auto& q : vexa::test::kBoxQuads) {
                        t.push_back(Int3{first + q[0], first + q[1], first + q[2]});
                        t.push_back(Int3{first + q[0], first + q[2], first + q[3]});
                    }
                }
        cell_instance.assign(kNx * kNy * kNz, s.add_instance(s.add_mesh(v, {}, t, 0)));
    }
    s.add_material(0, 0);
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {0});
    s.build();
    return cell_instance;
}

struct Walk {
    ActiveMediaSet set;
    uint64_t queries = 0;
};

// The enclosing media of `from` (user coordinates) along d, and the one-ray queries the walk asked.
Walk walk(const EmbreeSceneManager& s, Vec3f from, Vec3f d) {
    // Counted on a thread of its own: the counts of a thread join the totals when it ends.
    Walk w;
    embree::set_query_timing(true);
    const uint64_t before = embree::query_kind_counts().calls[embree::kQueryHit1];
    std::thread th([&] { w.set = s.find_enclosing_turbid_media(to_traced(s.frame(), from), d); });
    th.join();
    w.queries = embree::query_kind_counts().calls[embree::kQueryHit1] - before;
    embree::set_query_timing(false);
    return w;
}

}  // namespace

TEST(MergedCells, AGridOfInstancesWalksAsItsOneMeshDoes) {
    // Cells of one medium given as instances of one mesh on a lattice trace as the same cells given as one mesh:
    // the faces between them are not traced, so a walk through the grid asks the one mesh's queries, and its
    // media set names the grid once (its key), whose true cell at a point is the lattice cell holding it.
    const std::vector<Vec3f> dirs = {Vec3f{0, 0, -1}, normalize(Vec3f{0.31f, 0.17f, -1.0f}),
                                     normalize(Vec3f{1.0f, 0.23f, 0.05f}), normalize(Vec3f{-0.4f, -1.0f, 0.3f})};
    for (const float lift : {0.0f, 3000.0f}) {
        EmbreeSceneManager inst, mesh;
        const std::vector<int32_t> cells = grid(inst, true, lift);
        grid(mesh, false, lift);
        const MergedMediaView m = inst.merged();
        ASSERT_NE(m.ints, nullptr);
        ASSERT_EQ(m.ints[0], kNx * kNy * kNz) << lift;
        const int32_t key = merged_key(m, cells[0]);
        for (const int32_t c : cells) EXPECT_EQ(merged_key(m, c), key) << lift << " " << c;
        const float top = lift + kNz * kDz;
        const std::vector<Vec3f> points = {Vec3f{0.3f, 0.6f, top + 1.0f}, Vec3f{0.3f, 0.6f, top - 0.5f * kDz},
                                           Vec3f{1.2f, 0.9f, lift + 0.7f}, Vec3f{1.74f, 1.2f, lift + 0.05f}};
        for (const Vec3f p : points)
            for (const Vec3f d : dirs) {
                const Walk a = walk(inst, p, d), b = walk(mesh, p, d);
                ASSERT_EQ(a.set.count, b.set.count) << lift << " " << p.z << " " << d.x;
                EXPECT_EQ(a.queries, b.queries) << lift << " " << p.z << " " << d.x;
                if (a.set.count != 1) continue;
                EXPECT_EQ(a.set.instance_ids[0], key);
                // The cell the point lies in.
                const int i = int(p.x / kDx), j = int(p.y / kDy), k = int((p.z - lift) / kDz);
                EXPECT_EQ(locate_merged_instance(m, key, to_traced(inst.frame(), p)), cells[(k * kNy + j) * kNx + i])
                    << lift << " " << p.x << " " << p.y << " " << p.z;
            }
    }
}

TEST(MergedCells, ACellMovedOffTheLatticeLeavesItsGroup) {
    // A top cell lifted by a third of a cell after the build: its faces no longer meet its neighbours' in full, so
    // it is its own medium instance again and the rest stay merged; walks inside and beside it read right.
    EmbreeSceneManager s;
    const std::vector<int32_t> cells = grid(s, true, 0.0f);
    const int32_t moved = cells[((kNz - 1) * kNy + 1) * kNx + 1];
    const float dz = kDz / 3.0f, top = kNz * kDz;
    const std::array<float, 12> t = {1, 0, 0, kDx, 0, 1, 0, kDy, 0, 0, 1, (kNz - 1) * kDz + dz};
    s.update_instance_transform(moved, t.data());
    s.refit_ias();
    const MergedMediaView m = s.merged();
    EXPECT_EQ(merged_key(m, moved), moved);
    const int32_t key = merged_key(m, cells[0]);
    EXPECT_NE(key, moved);
    for (const Vec3f d : {Vec3f{0, 0, -1}, normalize(Vec3f{0.2f, 0.1f, 1.0f})}) {
        // Inside the moved cell above the layer's top: the moved cell only.
        const Walk a = walk(s, Vec3f{0.75f, 0.75f, top + 0.5f * dz}, d);
        ASSERT_EQ(a.set.count, 1) << d.z;
        EXPECT_EQ(a.set.instance_ids[0], moved);
        // Inside the moved cell's lower part, below the top: it alone (the cell under it ends lower).
        const Walk b = walk(s, Vec3f{0.75f, 0.75f, top - 0.5f * dz}, d);
        ASSERT_EQ(b.set.count, 1) << d.z;
        EXPECT_EQ(b.set.instance_ids[0], moved);
        // In the gap the move left under it: nothing.
        EXPECT_EQ(walk(s, Vec3f{0.75f, 0.75f, top - kDz + 0.5f * dz}, d).set.count, 0) << d.z;
        // In the neighbour beside it: the group, named by its key.
        const Walk c = walk(s, Vec3f{0.25f, 0.75f, top - 0.5f * kDz}, d);
        ASSERT_EQ(c.set.count, 1) << d.z;
        EXPECT_EQ(c.set.instance_ids[0], key);
    }
}

TEST(MergedCells, CellsOfOneGroupAreNoCoincidentSurfaces) {
    // Cells placed by translations that round (0.4 m steps, as a grid from evenly spaced coordinates): neighbours'
    // placed corners differ in the last bit, so their coplanar outer faces seem to overlap by a rounding. Cells of
    // one merged group are disjoint lattice boxes: no instance weighs ties. A box overlapping one face of the grid
    // coincides with it still.
    for (const bool overlapping : {false, true}) {
        EmbreeSceneManager s;
        const int n = 12;
        std::vector<double> x(n + 1);
        for (int i = 0; i <= n; ++i) x[i] = 8.0 * i / n;
        const float dx = static_cast<float>(x[1] - x[0]);
        const int32_t mesh = vexa::test::add_box(s, Vec3f{0, 0, 0}, Vec3f{dx, dx, 0.3f}, 0);
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) s.add_instance(mesh, x[i], x[j], 0.5 + 0.3 * k);
        if (overlapping) s.add_instance(vexa::test::add_box(s, Vec3f{1.0f, 1.0f, 1.1f}, Vec3f{2.0f, 2.0f, 1.5f}, 1));
        s.add_material(0, 0);
        s.add_material(0, 0);
        s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {0, -1});
        const MergedInstances m = merged_instances(s.description());
        ASSERT_TRUE(m.any());
        const std::vector<char> flags = coincident_instances(s.description(), nullptr, nullptr, &m);
        size_t flagged = 0;
        for (const char f : flags) flagged += f != 0;
        if (overlapping) {
            // The box's bottom lies on the top faces of the cells under it (and those cells are flagged with it).
            EXPECT_EQ(flags.back(), 1);
            EXPECT_GT(flagged, 1u);
        } else {
            EXPECT_EQ(flagged, 0u);
        }
    }
}

// Two rows of two cells, alike: the cells of each row leave out the faces they share, by the same two patterns.
// One cell of the second row moved away after the build leaves both cells of that row lone while the patterns
// stay those of the first row: the row's cells are traced whole again (a walk inside one meets its face towards
// the cell that left), and the first row stays merged.
TEST(MergedCells, CellsMovedApartAfterABuildAreTracedWholeAgain) {
    EmbreeSceneManager s;
    const int32_t mesh = vexa::test::add_box(s, Vec3f{0, 0, 0}, Vec3f{kDx, kDy, kDz}, 0);
    for (const float y : {0.0f, 4 * kDy})
        for (int i = 0; i < 2; ++i) s.add_instance(mesh, i * kDx, y, 0.0f);
    s.add_material(0, 0);
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {0});
    s.build();
    ASSERT_EQ(merged_key(s.merged(), 3), 2);
    const std::array<float, 12> away = {1, 0, 0, 10 * kDx, 0, 1, 0, 4 * kDy, 0, 0, 1, 0};
    s.update_instance_transform(3, away.data());
    s.refit_ias();
    EXPECT_EQ(merged_key(s.merged(), 1), 0);
    EXPECT_EQ(merged_key(s.merged(), 2), 2);
    EXPECT_EQ(merged_key(s.merged(), 3), 3);
    for (const Vec3f d : {Vec3f{1, 0, 0}, Vec3f{-1, 0, 0}}) {
        const Walk lone = walk(s, Vec3f{0.5f * kDx, 4.5f * kDy, 0.5f * kDz}, d);
        ASSERT_EQ(lone.set.count, 1) << d.x;
        EXPECT_EQ(lone.set.instance_ids[0], 2) << d.x;
        const Walk merged = walk(s, Vec3f{0.5f * kDx, 0.5f * kDy, 0.5f * kDz}, d);
        ASSERT_EQ(merged.set.count, 1) << d.x;
        EXPECT_EQ(merged.set.instance_ids[0], 0) << d.x;
    }
}
