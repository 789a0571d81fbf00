#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "scene/scene_description.hpp"
#include "scene/scene_frame.hpp"
#include "scene/tie_reach.hpp"
#include "scene/world_space.hpp"

using namespace vexa;

namespace {

using Transform = std::array<float, 12>;

Transform shifted(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// A 1 m square at height z (two triangles), corners from (x0, y0).
MeshRecord square(float x0, float y0, float z) {
    MeshRecord m;
    m.vertices = {{x0, y0, z}, {x0 + 1, y0, z}, {x0 + 1, y0 + 1, z}, {x0, y0 + 1, z}};
    m.indices = {{0, 1, 2}, {0, 2, 3}};
    return m;
}

SceneDescription scene_of(std::vector<MeshRecord> meshes, const std::vector<std::pair<int32_t, Transform>>& inst) {
    SceneDescription d;
    for (MeshRecord& m : meshes) add_mesh_record(d, std::move(m));
    for (const auto& [mesh, t] : inst) add_instance_record(d, mesh, t.data());
    return d;
}

// The float step at x.
float step(float x) { return std::nextafter(std::fabs(x), 1e30f) - std::fabs(x); }

}  // namespace

// A scene anywhere is traced around its own centre: two squares 1 mm apart, placed at the origin, at 3 km and in
// survey coordinates, as world-space copies (vertices placed by the transform) and as a mesh modelled there.
TEST(SceneFrame, FarScenesAreTracedAroundTheirCentre) {
    struct Case {
        double x, y, z;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{3000, -2000, 500}, Case{2500, 1500, 100}, Case{4e5, 5e6, 300}}) {
        SCOPED_TRACE(c.x);
        // Placed by translation: the squares are modelled at the origin.
        const auto fx = static_cast<float>(c.x), fy = static_cast<float>(c.y), fz = static_cast<float>(c.z);
        const SceneDescription d = scene_of({square(-0.5f, -0.5f, 0.0f), square(-0.5f, -0.5f, -1e-3f)},
                                            {{0, shifted(fx, fy, fz)}, {1, shifted(fx, fy, fz)}});
        const TracedPlacement p = traced_placement(d);
        EXPECT_DOUBLE_EQ(p.frame.origin[0], double{fx});
        EXPECT_DOUBLE_EQ(p.frame.origin[1], double{fy});
        // An axis whose extent holds the user's origin stays as given (the scene at the origin is not moved).
        const double ez = c.z == 0 ? 0.0 : double{fz} - 0.5e-3;
        EXPECT_NEAR(p.frame.origin[2], ez, 1e-10);
        // The copies' corners: the two planes 1 mm apart to the float step of the scene's own size (1 m).
        std::vector<float> a(12), b(12);
        place_traced_vertices(p.frame, d, 0, a.data());
        place_traced_vertices(p.frame, d, 1, b.data());
        for (int v = 0; v < 4; ++v) {
            EXPECT_NEAR(a[3 * v + 2] - b[3 * v + 2], 1e-3f, 1e-9f);
            EXPECT_LE(std::fabs(a[3 * v]), 0.5f);
        }
        // The instances: the meshes kept as modelled, the translations small.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(p.mesh_centres[i], (std::array<double, 3>{0, 0, 0}));
            EXPECT_LE(std::fabs(p.transforms[i][3]), 1e-3f);
            EXPECT_NEAR(p.transforms[i][11], static_cast<float>(double{fz} - ez), 1e-9f);
        }
        // Points in and out: a camera 10 m above the scene's centre, and back to the user's coordinates.
        const Vec3f cam = to_traced(p.frame, Vec3f{fx, fy, fz + 10.0f});
        EXPECT_NEAR(cam.z, static_cast<float>(double{fz} + 10.0 - ez), step(fz + 10.0f));
        const std::array<double, 3> back = to_user(p.frame, cam);
        EXPECT_EQ(static_cast<float>(back[0]), fx);
        EXPECT_NEAR(to_user_f(p.frame, cam).z, fz + 10.0f, step(fz + 10.0f));
        EXPECT_NEAR(to_user_z(p.frame, to_traced_z(p.frame, fz + 10.0f)), fz + 10.0f, step(fz + 10.0f));
        SensorConfig s{};
        s.camera_to_world[3] = fx, s.camera_to_world[7] = fy, s.camera_to_world[11] = fz + 10.0f;
        s.camera_to_world[0] = 1.0f;
        const SensorConfig t = to_traced(p.frame, s);
        EXPECT_EQ(t.camera_to_world[3], cam.x);
        EXPECT_EQ(t.camera_to_world[11], cam.z);
        EXPECT_EQ(t.camera_to_world[0], 1.0f);
        // The traced box: the squares' box about the frame's origin.
        const auto [lo, hi] = traced_box_bounds(p, d);
        EXPECT_NEAR(lo.x, -0.5f, 1e-6f);
        EXPECT_NEAR(hi.z - lo.z, 1e-3f, 1e-9f);
    }
}

// A mesh modelled in survey coordinates is traced re-centred on its box's centre and placed there; a mesh around
// its own origin is traced as modelled, and at the origin every placement is the user's own.
TEST(SceneFrame, MeshesModelledFarAreRecentred) {
    const SceneDescription d = scene_of({square(4e5f, 5e6f, 300.0f), square(-0.5f, -0.5f, 0.0f)},
                                        {{0, shifted(0, 0, 0)}, {1, shifted(4e5f + 0.5f, 5e6f + 0.5f, 302.0f)}});
    const TracedPlacement p = traced_placement(d);
    EXPECT_EQ(p.mesh_centres[0], (std::array<double, 3>{4e5 + 0.5, 5e6 + 0.5, 300.0}));
    EXPECT_EQ(p.mesh_centres[1], (std::array<double, 3>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(p.frame.origin[2], 301.0);
    const std::vector<Vec3f> v = traced_mesh_vertices(d, 0, p.mesh_centres[0]);
    EXPECT_EQ(v[0].x, -0.5f);
    EXPECT_EQ(v[2].y, 0.5f);
    EXPECT_EQ(v[0].z, 0.0f);
    // Both squares side by side, 2 m apart in height, about the frame's origin.
    EXPECT_EQ(p.transforms[0][11], -1.0f);
    EXPECT_EQ(p.transforms[1][11], 1.0f);
    EXPECT_EQ(p.transforms[0][3], p.transforms[1][3]);
    // A refit keeps the centres the structures were built with.
    const std::vector<std::array<double, 3>> kept{{1, 2, 3}, {0, 0, 0}};
    EXPECT_EQ(traced_placement(d, &kept).mesh_centres[0], kept[0]);

    // Without a frame or centres (a scene about the origin): the user's own transforms and box, the same floats.
    const SceneDescription o = scene_of({square(0, 0, 0), square(0.25f, 0.5f, 0.5f)},
                                        {{0, shifted(0.25f, 0, -0.5f)}, {1, {0, -1, 0, 0.5f, 1, 0, 0, 0, 0, 0, 1, 0.5f}}});
    TracedPlacement q;
    q.mesh_centres.assign(2, std::array<double, 3>{0, 0, 0});
    for (int32_t i = 0; i < 2; ++i) q.transforms.push_back(traced_instance_transform(q, o, i));
    const auto [lo, hi] = traced_box_bounds(q, o);
    const auto [ulo, uhi] = scene_instance_box_bounds(o);
    EXPECT_EQ(q.transforms[0], o.instances[0].transform);
    EXPECT_EQ(q.transforms[1], o.instances[1].transform);
    EXPECT_EQ(lo.x, ulo.x);
    EXPECT_EQ(lo.z, ulo.z);
    EXPECT_EQ(hi.y, uhi.y);
    EXPECT_EQ(hi.z, uhi.z);
    const auto [dlo, dhi] = scene_placed_box_d(o);
    EXPECT_EQ(dlo[0], double{ulo.x});
    EXPECT_EQ(dhi[2], double{uhi.z});
}

// A tiled scene's tile is the user's: only its heights move.
TEST(SceneFrame, TiledScenesMoveOnlyTheirHeights) {
    SceneDescription d = scene_of({square(0, 0, 0)}, {{0, shifted(3000, 0, 500)}});
    set_description_repetitive(d, 3, 4000.0f, 10.0f);
    const SceneFrame f = scene_frame_of(d);
    EXPECT_EQ(f.origin[0], 0.0);
    EXPECT_EQ(f.origin[1], 0.0);
    EXPECT_EQ(f.origin[2], 500.0);
}

// Vertices given in double keep their detail until the scene is rebased: two edges 1 mm apart at y = 5e6 (float
// spacing 0.5 m there) come out 1 mm apart in the world-space copy and in the re-centred mesh.
TEST(SceneFrame, DoubleInputKeepsItsDetailUntilRebased) {
    MeshRecord m;
    const std::vector<std::array<double, 3>> exact = {
        {4e5, 5e6, 300.0}, {4e5 + 1.0, 5e6, 300.0}, {4e5, 5e6 + 1e-3, 300.0}, {4e5 + 1.0, 5e6 + 1e-3, 300.0}};
    for (const auto& p : exact)
        m.vertices.push_back(Vec3f{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
    m.indices = {{0, 1, 3}, {0, 3, 2}};
    SceneDescription d = scene_of({m}, {{0, shifted(0, 0, 0)}});
    d.mesh_vertices_d[0] = exact;
    const TracedPlacement p = traced_placement(d);
    std::vector<float> placed(12);
    place_traced_vertices(p.frame, d, 0, placed.data());
    EXPECT_NEAR(placed[7] - placed[1], 1e-3f, 1e-9f);
    const std::vector<Vec3f> v = traced_mesh_vertices(d, 0, p.mesh_centres[0]);
    EXPECT_NEAR(v[2].y - v[0].y, 1e-3f, 1e-9f);
    EXPECT_NEAR(p.frame.origin[1], 5e6 + 0.5e-3, 1e-9);
}

// A scene whose box reaches the user's origin on its edge (a canopy on the ground at z = 0, a plot whose corner
// is the origin) holds it: it is traced as given.
TEST(SceneFrame, ScenesWhoseBoxEndsAtTheOriginStayAsGiven) {
    struct Case {
        const char* name;
        float x, y, z;  // the lower square's corner; a second square 2 m above it
    };
    for (const Case& c : {Case{"resting on z = 0", -0.5f, -0.5f, 0.0f}, Case{"hanging from z = 0", -0.5f, -0.5f, -2.0f},
                          Case{"a corner at the origin", 0.0f, 0.0f, 0.0f}, Case{"ending at x = y = 0", -1.0f, -1.0f, -1.0f}}) {
        const SceneDescription d =
            scene_of({square(c.x, c.y, c.z), square(c.x, c.y, c.z + 2.0f)}, {{0, shifted(0, 0, 0)}, {1, shifted(0, 0, 0)}});
        const TracedPlacement p = traced_placement(d);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(p.frame.origin[k], 0.0) << c.name << ", axis " << k;
    }
}

namespace {

// Turned, tilted and scaled placements of squares at sites whose traced coordinates are not floats in double, every
// other one given in double (whose world-space copy is placed from the doubles, not the rounded transform).
SceneDescription turned_squares(int first, int n, double spread) {
    SceneDescription d;
    add_mesh_record(d, square(-0.5f, -0.5f, 0.0f));
    add_mesh_record(d, square(0.1f, 0.3f, 0.7f));
    for (int i = first; i < first + n; ++i) {
        const double a = 0.37 + 0.91 * i, s = 1.0 + 13.0 * i, tilt = 0.29 * i;
        const double c = s * std::cos(a), sn = s * std::sin(a), ct = std::cos(tilt), st = std::sin(tilt);
        const double x[12] = {c, -sn * ct, sn * st, spread * std::sin(3.1 * i) + 0.3,
                              sn, c * ct, -c * st, spread * std::cos(1.7 * i) - 0.7,
                              0, st * s, ct * s, 0.01 * spread * i + 0.11};
        float f[12];
        for (int k = 0; k < 12; ++k) f[k] = static_cast<float>(x[k]);
        add_instance_record(d, i % 2, f, i % 4 < 2 ? x : nullptr);
    }
    return d;
}

}  // namespace

// The traced box holds every traced triangle: each instance's vertices through its traced transform in double (not
// floats: the box's bounds are rounded outwards), and each world-space copy's own floats (placed from the user's
// transform, they may round outside what the traced transform gives).
TEST(SceneFrame, TheTracedBoxHoldsEveryPlacedVertex) {
    int strict = 0;  // vertices whose double position is not a float
    for (const double spread : {3.0, 700.0, 2.5e5})
        for (int first = 0; first < 240; first += 2) {
            const SceneDescription d = turned_squares(first, 2, spread);
            const TracedPlacement p = traced_placement(d);
            const auto [lo, hi] = traced_box_bounds(p, d);
            const double l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
            const std::vector<char> world = scene_world_space_meshes(d);
            ASSERT_TRUE(world[0] && world[1]);  // a small scene: every instance is a copy
            for (int32_t i = 0; i < static_cast<int32_t>(d.instances.size()); ++i) {
                SCOPED_TRACE("spread " + std::to_string(spread) + ", instance " + std::to_string(first + i));
                const int32_t mesh = d.instances[static_cast<size_t>(i)].mesh_id;
                const std::array<float, 12>& t = p.transforms[static_cast<size_t>(i)];
                for (const Vec3f& v : traced_mesh_vertices(d, mesh, p.mesh_centres[static_cast<size_t>(mesh)]))
                    for (int k = 0; k < 3; ++k) {
                        const double w = double{t[4 * k]} * v.x + double{t[4 * k + 1]} * v.y +
                                         double{t[4 * k + 2]} * v.z + double{t[4 * k + 3]};
                        strict += static_cast<double>(static_cast<float>(w)) != w;
                        EXPECT_TRUE(l[k] <= w && w <= h[k]) << "axis " << k << ": " << w;
                    }
                std::vector<float> copy(3 * d.meshes[static_cast<size_t>(mesh)].vertices.size());
                place_traced_vertices(p.frame, d, i, copy.data());
                for (size_t v = 0; v < copy.size(); ++v)
                    EXPECT_TRUE(l[v % 3] <= copy[v] && copy[v] <= h[v % 3]) << "copy, axis " << v % 3;
            }
        }
    EXPECT_GT(strict, 0);
}

// The tie window reaches as far as the largest placed triangle could round, whatever the instances' order (the
// scene's frame is the same in every order) and whether they are traced as copies or as instances of their meshes.
TEST(SceneFrame, TieReachIsTheLargestInstancesInAnyOrder) {
    const std::vector<std::pair<int32_t, Transform>> placed = {
        {0, {40, 0, 0, 3, 0, 40, 0, -2, 0, 0, 40, 1}},
        {1, shifted(1, 1, 0.5f)},
        {1, shifted(-5, 0, 0)},
        {1, shifted(0, 2, 0)}};
    const auto reach = [](const std::vector<std::pair<int32_t, Transform>>& inst, bool copies) {
        const SceneDescription d = scene_of({square(0, 0, 0), square(0, 0, 0)}, inst);
        return tie_reach_size(traced_placement(d), d, copies ? scene_world_space_meshes(d) : std::vector<char>{});
    };
    for (const bool copies : {true, false}) {
        SCOPED_TRACE(copies ? "copies" : "instances");
        const float largest = reach(placed, copies);
        EXPECT_GT(largest, 10.0f * reach({placed[1]}, copies));
        std::vector<std::pair<int32_t, Transform>> order = placed;
        for (size_t k = 1; k < order.size(); ++k) {
            std::rotate(order.begin(), order.begin() + 1, order.end());
            EXPECT_EQ(reach(order, copies), largest) << "the large instance at " << (order.size() - k) % order.size();
        }
    }
}
