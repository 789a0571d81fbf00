#include <gtest/gtest.h>

#include <cmath>

#include "cpu/embree_scene_manager.hpp"
#include "scene/mesh_generators.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;
using vexa::test::add_sphere;

TEST(EmbreeQueries, OccludedPeriodicSeesOccludersWithinTheRepetitions) {
    // A 1 m sphere at (5, 5, 1) in a 10 m tile. A ray starts past it at x = 6.5 and climbs slowly in y,
    // so it meets a copy of the sphere only after k wraps: k = 2 for slope 0.162, k = 3 for 0.105.
    struct Case {
        float slope;
        int repetitions;
        bool seen;
    };
    for (const Case c : {Case{0.162f, 2, true}, Case{0.105f, 2, false}, Case{0.105f, 3, true}}) {
        EmbreeSceneManager s;
        add_sphere(s, 1.0f, 0);
        s.add_instance(0, 5.0f, 5.0f, 1.0f);
        s.set_repetitive(c.repetitions, 10.0f, 10.0f);
        s.build();
        const Vec3f origin{6.5f, 2.0f, 1.0f};
        const Vec3f dir = normalize(Vec3f{1.0f, c.slope, 0.0f});
        EXPECT_FALSE(s.occluded(origin, dir, 1e16f));
        EXPECT_EQ(s.occluded_periodic(origin, dir, 1e16f), c.seen) << c.slope << " " << c.repetitions;
    }
}

TEST(EmbreeQueries, TileWallDistance) {
    EmbreeSceneManager s;
    EXPECT_EQ(s.tile_wall_distance({1, 1, 0}, {1, 0, 0}).second, -1);
    s.set_repetitive(1, 10.0f, 4.0f);
    auto [d, axis] = s.tile_wall_distance({1, 1, 0}, {0.6f, 0.8f, 0});
    EXPECT_EQ(axis, 1);
    EXPECT_NEAR(d, 3.0f / 0.8f, 1e-5f);
    std::tie(d, axis) = s.tile_wall_distance({9, 1, 0}, {1, 0, 0});
    EXPECT_EQ(axis, 0);
    EXPECT_NEAR(d, 1.0f, 1e-6f);
}

TEST(EmbreeQueries, EnclosingTurbidMediaNeedOutwardBoundaryAround) {
    EmbreeSceneManager s;
    add_sphere(s, 2.0f, 0);
    s.add_instance(0);
    s.add_material(0, 0);
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.01f}, {0});
    s.build();
    const auto inside = s.find_enclosing_turbid_media({0.1f, 0.2f, 0.3f}, {0, 0, 1});
    ASSERT_EQ(inside.count, 1);
    EXPECT_EQ(inside.medium_ids[0], 0);
    EXPECT_EQ(inside.instance_ids[0], 0);
    EXPECT_EQ(s.find_enclosing_turbid_media({0, 0, 5}, {0, 0, -1}).count, 0);
    // Inward-facing boundaries (orientation -1) enclose from the other side.
    s.set_optical_turbid_media({1.0f}, {0}, {-1}, {0.01f}, {0});
    EXPECT_EQ(s.find_enclosing_turbid_media({0.1f, 0.2f, 0.3f}, {0, 0, 1}).count, 0);
}

TEST(EmbreeQueries, OffsetRayOriginLeavesTheSurfaceOnTheDirectionSide) {
    const Vec3f p{100.0f, -3.0f, 0.001f};
    const Vec3f n{0, 0, 1};
    const Vec3f up = EmbreeSceneManager::offset_ray_origin(p, n, {0, 0, 1});
    const Vec3f down = EmbreeSceneManager::offset_ray_origin(p, n, {0, 0, -1});
    EXPECT_GT(up.z, p.z);
    EXPECT_LT(down.z, p.z);
    EXPECT_EQ(up.x, p.x);  // no tangential shift for an axis normal
    // the offset is tiny relative to the coordinate
    EXPECT_LT(std::fabs(up.z - p.z), 1e-4f);
}

TEST(EmbreeQueries, RebuildReassignsInstanceGeometryIdsAndAdvancesTheRevision) {
    EmbreeSceneManager s;
    add_sphere(s, 1.0f, 0);
    for (int i = 0; i < 3; ++i) s.add_instance(0, 3.0f * i, 0.0f, 0.0f);
    for (const auto& r : s.instances()) EXPECT_EQ(r.geometry_id, -1);
    s.build();
    s.build();
    EXPECT_EQ(s.geometry_build_revision(), 2u);
    for (size_t i = 0; i < s.instances().size(); ++i) EXPECT_EQ(s.instances()[i].geometry_id, static_cast<int32_t>(i));
    // An instance added after a build is not traced until the next build.
    s.add_instance(0, 0.0f, 0.0f, 10.0f);
    EXPECT_EQ(s.trace_closest_hit({0.0f, 0.0f, 20.0f}, {0.0f, 0.0f, -1.0f}, 1e-4f, 1e30f).instance_id, 0);
    s.build();
    EXPECT_EQ(s.trace_closest_hit({0.0f, 0.0f, 20.0f}, {0.0f, 0.0f, -1.0f}, 1e-4f, 1e30f).instance_id, 3);
}
