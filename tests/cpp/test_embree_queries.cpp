#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu/embree_api.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "scene/mesh_generators.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_entry.hpp"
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
        const Vec3f origin = to_traced(s.frame(), Vec3f{6.5f, 2.0f, 1.0f});  // the queries' frame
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

TEST(EmbreeQueries, EnclosingTurbidMediaOfCellsSharingFaces) {
    // A row of ten unit cells, each its own medium, sharing faces, at sea level and lifted to 3 km: a point in
    // the first cell lies in it alone, whichever way the count looks; a point on no cell lies in none. Every face
    // at a shared point is crossed (a step past the first would miss the neighbour's entry and count it). Along +x
    // the count enters and leaves more cells than a set holds: each is let go when its count is back to 0.
    constexpr int kCells = kMaxActiveMedia + 2;
    for (const float lift : {0.0f, 3000.0f}) {
        EmbreeSceneManager s;
        for (int k = 0; k < kCells; ++k) {
            vexa::test::add_box(s, Vec3f{float(k), 0.0f, lift}, Vec3f{float(k + 1), 1.0f, lift + 1.0f}, k);
            s.add_instance(k);
            s.add_material(0, 0);
        }
        std::vector<int32_t> media(kCells);
        std::iota(media.begin(), media.end(), 0);
        s.set_optical_turbid_media(std::vector<float>(kCells, 1.0f), std::vector<int32_t>(kCells, 0),
                                   std::vector<int32_t>(kCells, 1), std::vector<float>(kCells, 0.0f), media);
        s.build();
        for (const Vec3f d : {Vec3f{1, 0, 0}, normalize(Vec3f{1, 0.001f, 0}), Vec3f{-1, 0, 0}, Vec3f{0, 0, 1}}) {
            const auto inside = s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{0.5f, 0.5f, lift + 0.5f}), d);
            ASSERT_EQ(inside.count, 1) << lift << " " << d.x;
            EXPECT_EQ(inside.medium_ids[0], 0);
            EXPECT_EQ(s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{-0.5f, 0.5f, lift + 0.5f}), d).count, 0) << lift << " " << d.x;
        }
    }
}

TEST(EmbreeQueries, EnclosingTurbidMediaNeedOutwardBoundaryAround) {
    EmbreeSceneManager s;
    add_sphere(s, 2.0f, 0);
    s.add_instance(0);
    s.add_material(0, 0);
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.01f}, {0});
    s.build();
    const auto inside = s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{0.1f, 0.2f, 0.3f}), {0, 0, 1});
    ASSERT_EQ(inside.count, 1);
    EXPECT_EQ(inside.medium_ids[0], 0);
    EXPECT_EQ(inside.instance_ids[0], 0);
    EXPECT_EQ(s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{0, 0, 5}), {0, 0, -1}).count, 0);
    // Inward-facing boundaries (orientation -1) enclose from the other side.
    s.set_optical_turbid_media({1.0f}, {0}, {-1}, {0.01f}, {0});
    EXPECT_EQ(s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{0.1f, 0.2f, 0.3f}), {0, 0, 1}).count, 0);
}

TEST(EmbreeQueries, EnclosingTurbidMediaThatCannotBeToldSaySo) {
    // Boxes around the point (0.5, 0.5, 0.5), each its own medium: nested ones shrinking by 0.02 m a side, or
    // copies of one box (every face shared). Where the walk along +z would hold more media than a set, or cross more
    // faces at one point than it tells apart, the set says the media cannot be told and why (kMediaUntold: 9 nested
    // media; kFacesUntold: 18 faces at one point, 6 copies each giving its boundary 3 times); up to the limits (8
    // media, 16 faces) it names them.
    struct Case {
        int boxes;
        bool copies;
        float z;  // the point's height: 0.5 inside every box, 0.85 above the innermost of 9 nested (in 8)
        int32_t count;
        int times;  // how often each box gives its boundary
    };
    for (const Case c : {Case{8, false, 0.5f, 8, 1}, Case{9, false, 0.5f, kMediaUntold, 1}, Case{9, false, 0.85f, 8, 1},
                         Case{8, true, 0.5f, 8, 2}, Case{9, true, 0.5f, kMediaUntold, 1},
                         Case{6, true, 0.5f, kFacesUntold, 3}, Case{6, true, -0.5f, kFacesUntold, 3}}) {
        EmbreeSceneManager s;
        std::vector<float> lad, zero;
        std::vector<int32_t> types, orient, materials;
        for (int k = 0; k < c.boxes; ++k) {
            const float d = c.copies ? 0.0f : 0.02f * float(k);
            vexa::test::add_box(s, Vec3f{d, d, d}, Vec3f{1.0f - d, 1.0f - d, 1.0f - d}, k, c.times);
            s.add_instance(k);
            s.add_material(0, 0);
            lad.push_back(1.0f);
            zero.push_back(0.0f);
            types.push_back(0);
            orient.push_back(1);
            materials.push_back(k);
        }
        s.set_optical_turbid_media(lad, types, orient, zero, materials);
        s.build();
        const auto set = s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{0.5f, 0.5f, c.z}), {0, 0, 1});
        EXPECT_EQ(set.count, c.count) << c.boxes << " " << c.copies << " " << c.z;
        EXPECT_EQ(media_told(set), c.count >= 0);
        if (c.count < 0)
            EXPECT_EQ(untold_cause(set), c.count == kFacesUntold ? kStopFacesAtPoint : kStopMediaAtOnce);
    }
}

TEST(EmbreeQueries, EnclosingTurbidMediaOfCellsInOneMeshInAnyTriangleOrder) {
    // Three stacked cells of one medium in one mesh (their shared faces twice, once for each cell), and a box of
    // zero thickness (its top and bottom coincide) of another medium above them. Along +z and -z, from a point in
    // each cell, in each of many triangle orders: the point lies in the mesh's medium once, never in the flat
    // box's. At a shared face the exit and the entry cancel whichever is met first; so do the flat box's faces.
    std::mt19937 gen(61);
    for (int order = 0; order < 24; ++order) {
        EmbreeSceneManager s;
        std::vector<Vec3f> v;
        std::vector<Int3> t;
        auto add_cell = [&](Vec3f lo, Vec3f hi) {
            const int32_t first = static_cast<int32_t>(v.size());
            for (int i = 0; i < 8; ++i)
                v.push_back(Vec3f{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
            for (const auto& q : vexa::test::kBoxQuads) {
                t.push_back(Int3{first + q[0], first + q[1], first + q[2]});
                t.push_back(Int3{first + q[0], first + q[2], first + q[3]});
            }
        };
        for (int k = 0; k < 3; ++k) add_cell(Vec3f{0, 0, 0.5f * k}, Vec3f{1, 1, 0.5f * (k + 1)});
        std::shuffle(t.begin(), t.end(), gen);
        s.add_instance(s.add_mesh(v, {}, t, 0));
        s.add_instance(vexa::test::add_box(s, Vec3f{0, 0, 1.75f}, Vec3f{1, 1, 1.75f}, 1));
        s.add_material(0, 0);
        s.add_material(0, 0);
        s.set_optical_turbid_media({1.0f, 1.0f}, {0, 0}, {1, 1}, {0.0f, 0.0f}, {0, 1});
        s.build();
        for (const float z : {0.25f, 0.75f, 1.25f, 1.6f, 2.0f})
            for (const float dz : {1.0f, -1.0f}) {
                const auto set = s.find_enclosing_turbid_media(to_traced(s.frame(), Vec3f{0.3f, 0.6f, z}), {0.0f, 0.0f, dz});
                const int32_t expected = z < 1.5f ? 1 : 0;
                ASSERT_EQ(set.count, expected) << order << " " << z << " " << dz;
                if (expected) EXPECT_EQ(set.medium_ids[0], 0);
            }
    }
}

TEST(EmbreeQueries, RayOriginsLeaveTheSurfaceAlongItsNormalOnTheDirectionSide) {
    const Vec3f p{100.0f, -3.0f, 0.001f};
    const Vec3f e{8e-6f, 3e-7f, 1e-9f};
    const Vec3f n{0, 0, 1};
    const Vec3f up = spawn_ray_origin(p, e, n, {0.6f, 0.0f, 0.8f});
    const Vec3f down = spawn_ray_origin(p, e, n, {0.6f, 0.0f, -0.8f});
    EXPECT_GT(up.z, p.z);
    EXPECT_LT(down.z, p.z);
    // An axis normal: no move along the surface, however large the other coordinates' errors.
    EXPECT_EQ(up.x, p.x);
    EXPECT_EQ(up.y, p.y);
    EXPECT_EQ(down.x, p.x);
    // Off by the error along the normal, then one float further.
    EXPECT_GE(up.z - p.z, e.z);
    EXPECT_LE(up.z - p.z, 2.0f * e.z + 2e-10f);
    // A tilted normal: the move is along it, by dot(|n|, error), whatever the coordinates' size.
    const Vec3f tilted{0.6f, 0.0f, 0.8f};
    for (const Vec3f q : {Vec3f{1000.0f, 0.0f, 0.0f}, Vec3f{0.5f, 0.0f, 0.0f}}) {
        const Vec3f o = spawn_ray_origin(q, e, tilted, {0, 0, 1});
        const float d = 0.6f * e.x + 0.8f * e.z;
        EXPECT_GE(dot(o - q, tilted), d * 0.999f) << q.x;
        EXPECT_EQ(o.y, q.y) << q.x;
    }
    // Coordinates at zero with no error still leave the surface by a normal float.
    for (const Vec3f d : {Vec3f{0, 0, 1}, Vec3f{0, 0, -1}}) {
        const Vec3f o = spawn_ray_origin(Vec3f{0.0f, 0.0f, -0.0f}, Vec3f{}, tilted, d);
        EXPECT_GE(o.z * d.z, 0.8f * kSpawnMinOffset);
        EXPECT_GE(o.x * d.z, 0.6f * kSpawnMinOffset);
    }
}

TEST(EmbreeQueries, HitPointsComeFromTheTriangleNotFromTheRaysTravel) {
    // A rotated and scaled quad placed 1 km from the origin, hit at the same point by rays from 1 m to 100 km
    // away: every hit point lies on the quad's plane within its error bound, and the bound does not grow with the
    // distance the ray travelled.
    EmbreeSceneManager s;
    s.add_mesh({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    const float c = 0.8f, sn = 0.6f, k = 3.0f;  // a turn about x by asin(0.6), scaled by 3
    const float m[12] = {k, 0, 0, 1000.0f, 0, k * c, -k * sn, 20.0f, 0, k * sn, k * c, -7.0f};
    s.add_instance_xform(0, m);
    s.build();
    const double nx = 0.0, ny = -sn, nz = c;  // the plane's normal, through (1000, 20, -7)
    const Vec3f p0 = to_traced(s.frame(), Vec3f{1000.0f, 20.0f, -7.0f});  // that point in the queries' frame
    const Vec3f target{1000.3f, 20.0f + 0.4f * c, -7.0f + 0.4f * sn};
    Vec3f first_error{};
    for (const float r : {1.0f, 30.0f, 2000.0f, 1e5f}) {
        const Vec3f d = normalize(Vec3f{0.1f, -0.5f, 0.8f});
        const Vec3f o = to_traced(s.frame(), target - d * r);
        const SurfaceHit h = s.trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
        ASSERT_TRUE(h.hit) << r;
        const double off = (h.position.x - p0.x) * nx + (h.position.y - p0.y) * ny + (h.position.z - p0.z) * nz;
        const double bound = std::fabs(nx) * h.position_error.x + std::fabs(ny) * h.position_error.y +
                             std::fabs(nz) * h.position_error.z;
        EXPECT_LE(std::fabs(off), bound) << r;
        if (r == 1.0f) first_error = h.position_error;
        EXPECT_LE(h.position_error.x, 2.0f * first_error.x) << r;
        EXPECT_LE(h.position_error.y, 2.0f * first_error.y) << r;
        EXPECT_LE(h.position_error.z, 2.0f * first_error.z) << r;
        // Both ways off the surface, the origin is on the side it leaves to, by at least the bound.
        const Vec3f out = spawn_ray_origin(h, -d), in = spawn_ray_origin(h, d);
        const double side_out = (out.y - p0.y) * ny + (out.z - p0.z) * nz;
        const double side_in = (in.y - p0.y) * ny + (in.z - p0.z) * nz;
        EXPECT_GT(side_out * (dot(-d, Vec3f{0.0f, -sn, c}) > 0.0f ? 1.0 : -1.0), 0.0) << r;
        EXPECT_GT(side_in * (dot(d, Vec3f{0.0f, -sn, c}) > 0.0f ? 1.0 : -1.0), 0.0) << r;
        // The ray leaving towards the quad's other side meets nothing; the ray leaving back meets nothing either.
        EXPECT_FALSE(s.trace_closest_hit(out, -d, kClosestHitTMin, kClosestHitTMax).hit) << r;
        EXPECT_FALSE(s.trace_closest_hit(in, d, kClosestHitTMin, kClosestHitTMax).hit) << r;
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
    // The queries take points in the frame the scene is traced in.
    EXPECT_EQ(s.trace_closest_hit(to_traced(s.frame(), Vec3f{0.0f, 0.0f, 20.0f}), {0.0f, 0.0f, -1.0f}, 1e-4f, 1e30f)
                  .instance_id,
              0);
    s.build();
    EXPECT_EQ(s.trace_closest_hit(to_traced(s.frame(), Vec3f{0.0f, 0.0f, 20.0f}), {0.0f, 0.0f, -1.0f}, 1e-4f, 1e30f)
                  .instance_id,
              3);
}

namespace {

// One hit: the same surface, face side and material, with its distance, point and normals equal to the rounding of
// Embree's kernels. Its packet and single-ray kernels compute a hit with different instructions, and on some
// processors round it apart by a unit in the last place (seen: its AVX2 kernels on a Skylake-server Xeon, where
// the AVX-512 ones agree bit for bit). A point's rounding scales with its distance and the scene's size (16 m); an
// interpolated normal follows the barycentrics, which round as the point does.
bool same_hit(const embree::SurfaceHit& a, const embree::SurfaceHit& b) {
    const float size = std::max(16.0f, std::fabs(a.t));
    const auto near = [](float x, float y, float scale) {
        return std::fabs(x - y) <= 4.0f * scale * std::numeric_limits<float>::epsilon();
    };
    const auto near3 = [&](const Vec3f& x, const Vec3f& y, float scale) {
        return near(x.x, y.x, scale) && near(x.y, y.y, scale) && near(x.z, y.z, scale);
    };
    return a.hit == b.hit && a.material_id == b.material_id && a.primitive_id == b.primitive_id &&
           a.global_primitive_id == b.global_primitive_id && a.instance_id == b.instance_id &&
           a.is_back_face == b.is_back_face &&
           (!a.hit || (near(a.t, b.t, size) && near3(a.position, b.position, size) && near3(a.normal, b.normal, 16.0f) &&
                       near3(a.geometric_normal, b.geometric_normal, 1.0f)));
}

std::string describe(const embree::SurfaceHit& h) {
    char b[320];
    std::snprintf(b, sizeof b, "hit %d t %.9g point (%.9g %.9g %.9g) normal (%.9g %.9g %.9g) ng (%.9g %.9g %.9g) "
                  "material %d primitive %d/%d instance %d back %d", h.hit, h.t, h.position.x, h.position.y,
                  h.position.z, h.normal.x, h.normal.y, h.normal.z, h.geometric_normal.x, h.geometric_normal.y,
                  h.geometric_normal.z, h.material_id, h.primitive_id, h.global_primitive_id, h.instance_id,
                  h.is_back_face);
    return b;
}

// Packets of width W against single rays: rays from above, from inside the scene, an invalid one (NaN
// origin), one the ray limits refuse (origin 1e12 m up: a miss) and idle lanes, which must be left as they were.
template <int W>
void check_packets(const EmbreeSceneManager& s, std::mt19937& rng, const char* config) {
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
        const int far = (round + 3) % W;
        o[far] = Vec3f{5.0f, 5.0f, 1e12f}, d[far] = Vec3f{0.0f, 0.0f, -1.0f};
        s.trace_closest_hits<W>(active, o, d, embree::kClosestHitTMin, embree::kClosestHitTMax, hits);
        s.occluded_periodic_packet<W>(active, o, d, embree::kShadowTMax, occluded);
        for (int k = 0; k < W; ++k) {
            const std::string at = std::string(config) + " width " + std::to_string(W) + " round " +
                                   std::to_string(round) + " lane " + std::to_string(k);
            if (!active[k]) {
                EXPECT_EQ(hits[k].primitive_id, -7) << at;
                EXPECT_TRUE(occluded[k]) << at;
                continue;
            }
            if (k == far) EXPECT_FALSE(hits[k].hit) << at;
            const embree::SurfaceHit one = s.trace_closest_hit(o[k], d[k], embree::kClosestHitTMin,
                                                               embree::kClosestHitTMax);
            EXPECT_TRUE(same_hit(hits[k], one)) << at << "\n packet " << describe(hits[k]) << "\n single " << describe(one);
            EXPECT_EQ(occluded[k], s.occluded_periodic(o[k], d[k], embree::kShadowTMax)) << at;
        }
    }
}

}  // namespace

// Every width on Embree as it comes and on Embree held to its AVX2 paths, whose widest native packet is 8 (so on
// an AVX-512 processor the AVX2-only machine's case runs too): a packet wider than the native one is traced in
// native parts, and masked lanes reach no traversal.
TEST(EmbreeQueries, PacketQueriesAnswerLikeSingleRays) {
    for (const char* config : {"", "max_isa=avx2"}) {
        EmbreeSceneManager s(config);
        const int32_t ball = add_sphere(s, 1.0f, 0);
        const int32_t ground = test::add_plane(s, 5.0f, 0);
        s.add_instance(ground, 5.0f, 5.0f, 0.0f);
        s.add_instance(ball, 3.0f, 4.0f, 1.5f, 1.2f);
        s.add_instance(ball, 7.0f, 6.0f, 2.5f, 0.7f);
        // A leaf box as 2 x 2 x 2 cells of one cell mesh on a lattice: traced merged, every hit keyed to the group.
        const int32_t cell = test::add_box(s, Vec3f{0.0f, 0.0f, 0.0f}, Vec3f{1.0f, 1.0f, 1.0f}, 1);
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) s.add_instance(cell, 8.0f + i, 1.0f + j, 0.5f + k);
        s.add_material(0, 0);
        s.add_material(13, 0, {0.5f, 0.4f});
        s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.01f}, {-1, 0});
        s.set_repetitive(3, 10.0f, 10.0f);
        s.build();
        ASSERT_TRUE(s.merged().ints != nullptr && s.merged().ints[0] > 0);
        EXPECT_TRUE(s.native_packet_width() == 1 || s.native_packet_width() == 4 || s.native_packet_width() == 8 ||
                    s.native_packet_width() == 16);
        if (*config) EXPECT_LE(s.native_packet_width(), 8);
        std::mt19937 rng(5);
        check_packets<4>(s, rng, config);
        check_packets<8>(s, rng, config);
        check_packets<16>(s, rng, config);
    }
}

// Primary rays from outside the scene start at its bounds, a hair outside them: from any distance, the start in
// float lies outside the box, by no more than a few units in the last place of the scene's and the sensor's
// coordinates; a ray from inside, or one that misses, starts where it is.
TEST(EmbreeQueries, PrimaryRaysStartWhereTheyEnterTheScene) {
    const Vec3f lo{-1.0f, -1.0f, 0.0f}, hi{1.0f, 1.0f, 5e-5f};
    EXPECT_EQ(scene_entry_distance(lo, hi, false, Vec3f{0.2f, 0.1f, 2e-5f}, Vec3f{0, 0, -1}), 0.0f);  // inside
    EXPECT_EQ(scene_entry_distance(lo, hi, false, Vec3f{3.0f, 0.0f, 10.0f}, Vec3f{0, 0, -1}), 0.0f);  // beside
    EXPECT_EQ(scene_entry_distance(lo, hi, false, Vec3f{0.0f, 0.0f, 10.0f}, Vec3f{0, 0, 1}), 0.0f);   // away
    // Far beside a tiled scene: its heights alone bound it.
    EXPECT_EQ(scene_entry_distance(lo, hi, false, Vec3f{3000.0f, 0.0f, 1.0f}, Vec3f{0, 0, -1}), 0.0f);
    EXPECT_GT(scene_entry_distance(lo, hi, true, Vec3f{3000.0f, 0.0f, 1.0f}, Vec3f{0, 0, -1}), 0.9f);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), far(1.0f, 4.0f);
    for (int i = 0; i < 2000; ++i) {
        const bool heights_only = i % 2;
        const float distance = std::pow(10.0f, far(rng));  // 10 m to 10 km
        const Vec3f target{0.9f * u(rng), 0.9f * u(rng), 2.5e-5f};
        const Vec3f d = normalize(Vec3f{0.5f * u(rng), 0.5f * u(rng), -1.0f});
        const Vec3f o = target - d * distance;
        const float t = scene_entry_distance(lo, hi, heights_only, o, d);
        ASSERT_GT(t, 0.0f) << i;
        const Vec3f start = o + d * t;
        const float size = std::fmax(std::fabs(o.x), std::fmax(std::fabs(o.y), std::fmax(std::fabs(o.z), 1.0f)));
        EXPECT_GT(start.z, hi.z) << i << " " << distance;  // above every surface: through the top
        EXPECT_LT(start.z - hi.z, size * 3e-5f) << i << " " << distance;
    }
}

// Coincident opaque surfaces resolve to the lower instance, then the lower primitive, in packets as one by one: five
// instances at one place of a mesh holding one square twice.
TEST(EmbreeQueries, CoincidentSurfacesResolveToTheLowestIndices) {
    EmbreeSceneManager s;
    const std::vector<Vec3f> v{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const int32_t m = s.add_mesh(v, {}, {{0, 1, 2}, {0, 2, 3}, {0, 1, 2}, {0, 2, 3}}, 0);
    for (int i = 0; i < 5; ++i) s.add_instance(m);
    s.build();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.9f, 0.9f), h(0.1f, 50.0f);
    constexpr int W = 16;
    for (int round = 0; round < 32; ++round) {
        bool active[W];
        Vec3f o[W], d[W];
        embree::SurfaceHit hits[W];
        for (int k = 0; k < W; ++k) {
            active[k] = true;
            o[k] = Vec3f{0.5f * u(rng), 0.5f * u(rng), h(rng)};  // every ray meets the square
            d[k] = normalize(Vec3f{0.005f * u(rng), 0.005f * u(rng), -1.0f});
        }
        s.trace_closest_hits<W>(active, o, d, embree::kClosestHitTMin, embree::kClosestHitTMax, hits);
        for (int k = 0; k < W; ++k) {
            const embree::SurfaceHit one = s.trace_closest_hit(o[k], d[k], embree::kClosestHitTMin, embree::kClosestHitTMax);
            for (const embree::SurfaceHit& x : {hits[k], one}) {
                ASSERT_TRUE(x.hit) << round << " " << k;
                EXPECT_EQ(x.instance_id, 0) << round << " " << k;
                EXPECT_LE(x.primitive_id, 1) << round << " " << k;
            }
        }
    }
}

// With the built-in tie rule off (the NVIDIA host provider's queries, whose any-hit programs carry the rule), the
// query's own test alone decides between coincident hits: here one that prefers the highest geometry of five copies
// of a square, which the built-in rule would overrule.
TEST(EmbreeQueries, WithoutTheBuiltInTieRuleTheQueryDecidesTies) {
    struct Held {
        float t = -1.0f;
        unsigned geometry = 0;
    };
    const embree::KeepHit highest = [](unsigned geometry, unsigned, float t, float, float, const void* user) {
        Held& h = *static_cast<Held*>(const_cast<void*>(user));
        if (t == h.t && geometry < h.geometry) return false;
        h.t = t;
        h.geometry = geometry;
        return true;
    };
    embree::Device device = embree::new_device();
    embree::Scene scene = embree::new_scene(device);
    const float v[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const unsigned tri[] = {0, 1, 2, 0, 2, 3};
    for (int g = 0; g < 5; ++g) {
        embree::Geometry geometry = embree::new_placed_triangle_geometry(device, v, 4, 3, tri, 2, 3, nullptr, true);
        embree::attach_geometry(scene, geometry);
        embree::release_geometry(geometry);
    }
    embree::commit_scene(scene);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.9f, 0.9f), h(0.1f, 50.0f);
    for (int i = 0; i < 256; ++i) {
        const Vec3f d = normalize(Vec3f{0.005f * u(rng), 0.005f * u(rng), -1.0f});
        embree::RayHit rh{};
        rh.ray.org_x = 0.5f * u(rng), rh.ray.org_y = 0.5f * u(rng), rh.ray.org_z = h(rng);
        rh.ray.dir_x = d.x, rh.ray.dir_y = d.y, rh.ray.dir_z = d.z;
        rh.ray.tnear = 0.0f, rh.ray.tfar = std::numeric_limits<float>::infinity(), rh.ray.mask = 0xFFFFFFFFu;
        rh.hit.geomID = embree::kInvalidGeometryId;
        rh.hit.instID[0] = embree::kInvalidGeometryId;
        Held held;
        embree::intersect1(scene, rh, highest, &held, false);
        ASSERT_NE(rh.hit.geomID, embree::kInvalidGeometryId) << i;
        EXPECT_EQ(rh.hit.geomID, 4u) << i;
    }
    embree::release_scene(scene);
    embree::release_device(device);
}

// Hit points of instances placed by a translation alone skip the matrix's ones and zeros: the points and their
// bounds must come out bit for bit as under the full matrix, or the one-ray and packet tracers (which take the
// matrix) part ways. Triangles of every size and place, translations near and far, points on and near edges.
TEST(EmbreeQueries, TranslationRowsGiveTheFullMatrixsPointsBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), sign(-1.0f, 1.0f);
    const float places[] = {0.0f, 1e-3f, 3.0f, 850.0f, 4.1e4f};
    const float sizes[] = {1e-5f, 0.01f, 1.0f, 300.0f};
    for (float place : places)
        for (float size : sizes)
            for (int i = 0; i < 200; ++i) {
                const Vec3f a{place * sign(rng), place * sign(rng), place * sign(rng)};
                const Vec3f b = a + Vec3f{size * sign(rng), size * sign(rng), size * sign(rng)};
                const Vec3f c = a + Vec3f{size * sign(rng), size * sign(rng), size * sign(rng)};
                const Translation t{3000.0f * sign(rng), place * sign(rng), i % 7 == 0 ? 0.0f : 800.0f * sign(rng)};
                const float m[12] = {1, 0, 0, t.x, 0, 1, 0, t.y, 0, 0, 1, t.z};
                float u = unit(rng), v = unit(rng) * (1.0f - u);
                if (i % 5 == 0) v = 0.0f;  // on an edge: the point moves off it
                const SurfacePoint p = surface_point(a, b, c, u, v, m), q = surface_point(a, b, c, u, v, t);
                for (int k = 0; k < 3; ++k) {
                    const float pp[3] = {p.position.x, p.position.y, p.position.z};
                    const float qp[3] = {q.position.x, q.position.y, q.position.z};
                    const float pe[3] = {p.error.x, p.error.y, p.error.z}, qe[3] = {q.error.x, q.error.y, q.error.z};
                    ASSERT_EQ(std::memcmp(&pp[k], &qp[k], 4), 0) << place << " " << size << " " << i << " " << k;
                    ASSERT_EQ(std::memcmp(&pe[k], &qe[k], 4), 0) << place << " " << size << " " << i << " " << k;
                }
            }
    EXPECT_TRUE(embree::translation_only(std::array<float, 12>{1, 0, 0, 5, 0, 1, 0, -2, 0, 0, 1, 9}.data()));
    EXPECT_FALSE(embree::translation_only(std::array<float, 12>{1, 0, 0, 5, 0, 2, 0, -2, 0, 0, 1, 9}.data()));
}

TEST(EmbreeQueries, CrossingAFaceSharedByTwoCellsCostsOneQuery) {
    // N stacked cells of one medium, as N instances or as one mesh (shared faces twice, once for each cell): a walk
    // along the stack from above crosses the top face, N - 1 shared faces (an exit and an entry at one point) and
    // the bottom face, then misses. The faces at a shared point come back from one query: N + 2 queries in all,
    // not 2N + 1, and the media set is the stack's. The one mesh's shared faces are not traced at all: 3 queries.
    // The instances alternate in height, so that they lie on no lattice and are traced as given (not merged).
    struct Case {
        int cells;
        bool one_mesh;
        Vec3f d;
    };
    const Vec3f slant = normalize(Vec3f{0.01f, 0.02f, -1.0f});
    for (const Case c : {Case{2, false, Vec3f{0, 0, -1}}, Case{12, false, slant}, Case{40, false, slant},
                         Case{12, true, slant}, Case{40, true, Vec3f{0, 0, -1}}}) {
        const float h = 0.1f;
        std::vector<float> z(1, 0.0f);
        for (int k = 0; k < c.cells; ++k) z.push_back(z.back() + (c.one_mesh || k % 2 == 0 ? h : 1.5f * h));
        const float top = z.back();
        EmbreeSceneManager s;
        if (c.one_mesh) {
            std::vector<Vec3f> v;
            std::vector<Int3> t;
            for (int k = 0; k < c.cells; ++k) {
                const int32_t first = static_cast<int32_t>(v.size());
                for (int i = 0; i < 8; ++i)
                    v.push_back(Vec3f{(i & 1) ? 1.0f : 0.0f, (i & 2) ? 1.0f : 0.0f, h * float(k + ((i & 4) ? 1 : 0))});
                for (const auto& q : vexa::test::kBoxQuads) {
                    t.push_back(Int3{first + q[0], first + q[1], first + q[2]});
                    t.push_back(Int3{first + q[0], first + q[2], first + q[3]});
                }
            }
            s.add_instance(s.add_mesh(v, {}, t, 0));
        } else {
            for (int k = 0; k < c.cells; ++k)
                s.add_instance(vexa::test::add_box(s, Vec3f{0, 0, z[k]}, Vec3f{1, 1, z[k + 1]}, 0));
        }
        s.add_material(0, 0);
        s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {0});
        s.build();
        struct Walk {
            ActiveMediaSet set;
            uint64_t queries = 0;
        };
        auto walk = [&](Vec3f from) {
            // Counted on a thread of its own: the counts of a thread join the totals when it ends.
            Walk w;
            embree::set_query_timing(true);
            const uint64_t before = embree::query_kind_counts().calls[embree::kQueryHit1];
            std::thread th([&] { w.set = s.find_enclosing_turbid_media(to_traced(s.frame(), from), c.d); });
            th.join();
            w.queries = embree::query_kind_counts().calls[embree::kQueryHit1] - before;
            embree::set_query_timing(false);
            return w;
        };
        const Walk above = walk(Vec3f{0.3f, 0.6f, top + 1.0f});
        EXPECT_EQ(above.set.count, 0) << c.cells << " " << c.one_mesh;
        const int walked = c.one_mesh ? 1 : c.cells;
        EXPECT_LE(above.queries, uint64_t(walked + 2)) << c.cells << " " << c.one_mesh;
        EXPECT_GE(above.queries, uint64_t(walked + 1)) << c.cells << " " << c.one_mesh;
        const Walk inside = walk(Vec3f{0.3f, 0.6f, top - 0.5f * h});
        ASSERT_EQ(inside.set.count, 1) << c.cells << " " << c.one_mesh;
        EXPECT_EQ(inside.set.medium_ids[0], 0);
        EXPECT_LE(inside.queries, uint64_t(walked + 1)) << c.cells << " " << c.one_mesh;
    }
}

namespace {

// The candidates one query reported, in order.
struct Reports {
    std::vector<std::pair<unsigned, unsigned>> seen;
};

bool record_report(unsigned inst, unsigned prim, float, float, float, const void* user) {
    const_cast<Reports*>(static_cast<const Reports*>(user))->seen.emplace_back(inst, prim);
    return true;
}

// How a probe's scenes are built: as the scene manager builds them (new_device, new_scene: robust, context filters,
// Embree's default build quality), the same at high quality, and robust with Embree's spatial-split builder.
enum class Build { kManager, kHighQuality, kSpatialSplits };

// A committed scene of one triangle geometry (the vertices as they are), or of four instances of it turned by a
// quarter each about the origin (meeting there).
embree::Scene probe_scene(embree::Device dev, Build b, const std::vector<float>& xyz, const std::vector<unsigned>& idx,
                          bool instanced, embree::Scene& mesh) {
    auto scene = [&] {
        embree::Scene s = embree::new_scene(dev);
        if (b == Build::kHighQuality) rtcSetSceneBuildQuality(s, RTC_BUILD_QUALITY_HIGH);
        return s;
    };
    mesh = scene();
    embree::Geometry g = embree::new_placed_triangle_geometry(dev, xyz.data(), xyz.size() / 3, 3, idx.data(),
                                                              idx.size() / 3, 3, nullptr, true);
    if (b == Build::kHighQuality) {
        rtcSetGeometryBuildQuality(g, RTC_BUILD_QUALITY_HIGH);
        embree::commit_geometry(g);
    }
    embree::attach_geometry(mesh, g);
    embree::release_geometry(g);
    embree::commit_scene(mesh);
    if (!instanced) return mesh;
    embree::Scene top = scene();
    for (int k = 0; k < 4; ++k) {
        const float c = k == 1 || k == 3 ? 0.0f : k == 0 ? 1.0f : -1.0f;
        const float s = k == 0 || k == 2 ? 0.0f : k == 1 ? 1.0f : -1.0f;
        const float m[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        embree::Geometry inst = embree::new_instance_geometry(dev, mesh);
        embree::set_instance_transform(inst, m);
        embree::commit_geometry(inst);
        embree::attach_geometry(top, inst);
        embree::release_geometry(inst);
    }
    embree::commit_scene(top);
    return top;
}

}  // namespace

// Whether Embree reports one (instance, primitive) twice to the filters within one query. A build with spatial
// splits references a long triangle from several leaves, and does; Embree builds robust scenes, as the manager's
// all are, without spatial splits at any build quality, and they report each triangle once. Probed with a grid of
// 10,000 small triangles under 50 long slanted ones (which a spatial-split builder splits), as one geometry and as
// four instances meeting at its centre, by 4,000 slanted rays. Either way the record of a query's window holds each
// candidate once.
TEST(EmbreeQueries, AQueryReportsEachTriangleOnceUnlessItsBuildSplitsTriangles) {
    std::vector<float> xyz;
    std::vector<unsigned> idx;
    auto add = [&](std::initializer_list<float> corners) {
        const auto first = static_cast<unsigned>(xyz.size() / 3);
        xyz.insert(xyz.end(), corners);
        idx.insert(idx.end(), {first, first + 1, first + 2});
    };
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            const float x = 0.1f * static_cast<float>(i) - 5.0f, y = 0.1f * static_cast<float>(j) - 5.0f;
            add({x, y, 0.0f, x + 0.08f, y, 0.0f, x, y + 0.08f, 0.0f});
        }
    for (int k = 0; k < 50; ++k) {
        const float z = 0.02f * static_cast<float>(k) + 0.01f, c = std::cos(0.3f * k), s = std::sin(0.3f * k);
        add({-6.0f * c, -6.0f * s, z, 6.0f * c, 6.0f * s, z + 0.5f, 6.0f * c + 0.2f * s, 6.0f * s - 0.2f * c, z});
    }
    for (const Build build : {Build::kManager, Build::kHighQuality, Build::kSpatialSplits})
        for (const bool instanced : {false, true}) {
            const std::string what = std::to_string(static_cast<int>(build)) + (instanced ? ", instanced" : "");
            embree::Device dev = build == Build::kSpatialSplits ? rtcNewDevice("tri_builder=sah_fast_spatial")
                                                                : embree::new_device();
            ASSERT_NE(dev, nullptr);
            embree::Scene mesh = nullptr;
            embree::Scene top = probe_scene(dev, build, xyz, idx, instanced, mesh);
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            int twice = 0, window_twice = 0;
            for (int ray = 0; ray < 4000; ++ray) {
                const Vec3f d = normalize(Vec3f{u(rng), u(rng), -0.05f - 0.5f * std::fabs(u(rng))});
                const Vec3f o = Vec3f{5.0f * u(rng), 5.0f * u(rng), 1.0f} - d * 30.0f;
                embree::RayHit rh{};
                rh.ray.org_x = o.x, rh.ray.org_y = o.y, rh.ray.org_z = o.z;
                rh.ray.dir_x = d.x, rh.ray.dir_y = d.y, rh.ray.dir_z = d.z;
                rh.ray.tnear = 0.0f, rh.ray.tfar = 1e30f, rh.ray.mask = 0xFFFFFFFFu;
                rh.hit.geomID = embree::kInvalidGeometryId;
                rh.hit.instID[0] = embree::kInvalidGeometryId;
                Reports r;
                embree::WindowCandidates w;
                embree::intersect1(top, rh, record_report, &r, true, nullptr, &w);
                std::sort(r.seen.begin(), r.seen.end());
                twice += std::adjacent_find(r.seen.begin(), r.seen.end()) != r.seen.end();
                std::vector<std::pair<unsigned, unsigned>> held;
                for (int i = 0; i < w.n; ++i) held.emplace_back(w.instance[i], w.primitive[i]);
                std::sort(held.begin(), held.end());
                window_twice += std::adjacent_find(held.begin(), held.end()) != held.end();
            }
            if (build == Build::kSpatialSplits)
                EXPECT_GT(twice, 40) << what;  // the probe sees twice-reported triangles where they occur
            else
                EXPECT_EQ(twice, 0) << what;
            EXPECT_EQ(window_twice, 0) << what;
            if (top != mesh) embree::release_scene(top);
            embree::release_scene(mesh);
            embree::release_device(dev);
        }
}
