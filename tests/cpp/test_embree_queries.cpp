#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "cpu/embree_scene_manager.hpp"
#include "scene/mesh_generators.hpp"
#include "scene/ray_geometry.hpp"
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
    // Coordinates near zero move by a fixed step along the normal; a tiny negative one (bits just above
    // INT32_MIN) next to a tilted normal once overflowed the integer step (undefined behaviour).
    const Vec3f tilted{0.4472136f, 0.0f, 0.8944272f};
    for (const float x : {-1e-44f, -1e-40f, 1e-44f, -0.0f}) {
        const Vec3f q = EmbreeSceneManager::offset_ray_origin({x, 0.0f, 0.0f}, tilted, {0, 0, 1});
        EXPECT_EQ(q.x, x + tilted.x / 65536.0f) << x;
        EXPECT_EQ(q.z, tilted.z / 65536.0f) << x;
    }
}

TEST(EmbreeQueries, RayOriginsLeavingAHitCoverTheRoundingOfItsTravel) {
    // Hit rays of a scene's own size: the offset above, unchanged. From far away: pushed along the normal to the
    // rounding of the distance travelled, on the side of the new direction, and never along the surface.
    const Vec3f p{0.5f, -0.25f, 0.0f}, n{0.0f, 0.0f, 1.0f};
    for (const Vec3f d : {Vec3f{0.6f, 0.0f, 0.8f}, Vec3f{0.6f, 0.0f, -0.8f}}) {
        const Vec3f near = offset_ray_origin(p, n, d);
        for (const float t : {0.0f, 1.0f, 10.0f}) {
            const Vec3f q = offset_ray_origin(p, n, d, t);
            EXPECT_EQ(q.x, near.x);
            EXPECT_EQ(q.z, near.z) << t;
        }
        for (const float t : {100.0f, 1e5f}) {
            const Vec3f q = offset_ray_origin(p, n, d, t);
            EXPECT_EQ(q.x, p.x);
            EXPECT_EQ(q.y, p.y);
            EXPECT_NEAR(std::fabs(q.z), kHitTravelRounding * t, 1e-6f * kHitTravelRounding * t) << t;
            EXPECT_GT(q.z * d.z, 0.0f) << t;
        }
    }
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

namespace {

// Field by field and bit for bit.
bool same_hit(const embree::SurfaceHit& a, const embree::SurfaceHit& b) {
    auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return same(a.t, b.t) && same(a.position, b.position) && same(a.normal, b.normal) &&
           same(a.geometric_normal, b.geometric_normal) && a.material_id == b.material_id &&
           a.primitive_id == b.primitive_id && a.global_primitive_id == b.global_primitive_id &&
           a.instance_id == b.instance_id && a.hit == b.hit && a.is_back_face == b.is_back_face;
}

// Packets of width W against single rays: rays from above, from inside the scene, an invalid one (NaN
// origin) and idle lanes, which must be left as they were.
template <int W>
void check_packets(const EmbreeSceneManager& s, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-2.0f, 12.0f);
    std::normal_distribution<float> g;
    for (int round = 0; round < 200; ++round) {
        bool active[W];
        Vec3f o[W], d[W];
        embree::SurfaceHit hits[W];
        bool occluded[W];
        for (int k = 0; k < W; ++k) {
            active[k] = (rng() % 5) != 0;
            o[k] = Vec3f{u(rng), u(rng), (k % 2) ? 6.0f : std::fabs(u(rng)) * 0.3f};
            d[k] = normalize(Vec3f{g(rng), g(rng), (k % 2) ? -std::fabs(g(rng)) : g(rng)});
            hits[k].primitive_id = -7;
            occluded[k] = true;
        }
        o[round % W].x = std::numeric_limits<float>::quiet_NaN();
        s.trace_closest_hits<W>(active, o, d, embree::kClosestHitTMin, embree::kClosestHitTMax, hits);
        s.occluded_periodic_packet<W>(active, o, d, embree::kShadowTMax, occluded);
        for (int k = 0; k < W; ++k) {
            if (!active[k]) {
                EXPECT_EQ(hits[k].primitive_id, -7);
                EXPECT_TRUE(occluded[k]);
                continue;
            }
            EXPECT_TRUE(same_hit(hits[k], s.trace_closest_hit(o[k], d[k], embree::kClosestHitTMin,
                                                              embree::kClosestHitTMax)))
                << W << " " << round << " " << k;
            EXPECT_EQ(occluded[k], s.occluded_periodic(o[k], d[k], embree::kShadowTMax)) << W << " " << round << " " << k;
        }
    }
}

}  // namespace

TEST(EmbreeQueries, PacketQueriesAnswerLikeSingleRays) {
    EmbreeSceneManager s;
    const int32_t ball = add_sphere(s, 1.0f, 0);
    const int32_t ground = test::add_plane(s, 5.0f, 0);
    s.add_instance(ground, 5.0f, 5.0f, 0.0f);
    s.add_instance(ball, 3.0f, 4.0f, 1.5f, 1.2f);
    s.add_instance(ball, 7.0f, 6.0f, 2.5f, 0.7f);
    s.set_repetitive(3, 10.0f, 10.0f);
    s.build();
    EXPECT_TRUE(s.native_packet_width() == 1 || s.native_packet_width() == 4 || s.native_packet_width() == 8 ||
                s.native_packet_width() == 16);
    std::mt19937 rng(5);
    check_packets<4>(s, rng);
    check_packets<8>(s, rng);
    check_packets<16>(s, rng);
}
