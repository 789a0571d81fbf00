#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/mesh_generators.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;

namespace {

using Transform = std::array<float, 12>;

// Rotation by `angle` about the unit axis (x, y, z), then a shift by t.
Transform rotated(double x, double y, double z, double angle, Vec3f t) {
    const double c = std::cos(angle), s = std::sin(angle), k = 1.0 - c;
    const double r[9] = {c + x * x * k,     x * y * k - z * s, x * z * k + y * s,
                         y * x * k + z * s, c + y * y * k,     y * z * k - x * s,
                         z * x * k - y * s, z * y * k + x * s, c + z * z * k};
    Transform m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[4 * i + j] = static_cast<float>(r[3 * i + j]);
    }
    m[3] = t.x, m[7] = t.y, m[11] = t.z;
    return m;
}

Transform shifted(Vec3f t) { return {1, 0, 0, t.x, 0, 1, 0, t.y, 0, 0, 1, t.z}; }

// The point p placed by m, in float.
Vec3f apply(const Transform& m, Vec3f p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// A medium box resting on a ground and a leaf half a metre above them, all placed by `place` (object offsets
// composed into each instance's transform).
void box_on_ground(EmbreeSceneManager& s, const Transform& place) {
    const int32_t ground = test::add_plane(s, 5.0f, 0);
    const int32_t box = test::add_box(s, Vec3f{-1, -1, 0}, Vec3f{1, 1, 1}, 1);
    const int32_t leaf = test::add_plane(s, 0.5f, 2);
    for (const auto& [mesh, lift] : {std::pair{ground, 0.0f}, std::pair{box, 0.0f}, std::pair{leaf, 1.5f}}) {
        Transform m = place;
        const Vec3f t = apply(place, Vec3f{0, 0, lift});
        m[3] = t.x, m[7] = t.y, m[11] = t.z;
        s.add_instance_xform(mesh, m.data());
    }
}

struct Case {
    std::string name;
    std::function<void(EmbreeSceneManager&)> build;
    std::vector<char> flags;
};

}  // namespace

// Which instances may hold triangles coinciding with others, over small scenes: at the origin, far from it and
// turned; triangles that only meet at an edge, or lie apart, never count.
TEST(CoincidentSurfaces, FlagsTheInstancesWhoseTrianglesMayCoincide) {
    const Vec3f far{3000.0f, -2500.0f, 800.0f};
    const Transform turn = rotated(0.267261, 0.534522, 0.801784, 0.7, Vec3f{0, 0, 0});
    const Transform turn_far = rotated(0.267261, 0.534522, 0.801784, 0.7, far);
    auto two_planes = [](Vec3f a, Vec3f b) {
        return [a, b](EmbreeSceneManager& s) {
            const int32_t m = test::add_plane(s, 1.0f, 0);
            s.add_instance(m, a.x, a.y, a.z);
            s.add_instance(m, b.x, b.y, b.z);
        };
    };
    auto wall = [](float tilt, bool flip) {
        // A quad standing nearly upright (its normal about `tilt` off the horizontal), and a copy, facing the
        // other way or not.
        return [tilt, flip](EmbreeSceneManager& s) {
            const std::vector<Vec3f> v{{-tilt, -1, -1}, {-tilt, 1, -1}, {tilt, 1, 1}, {tilt, -1, 1}};
            const int32_t a = s.add_mesh(v, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
            const int32_t b = s.add_mesh(v, {}, flip ? std::vector<Int3>{{0, 2, 1}, {0, 3, 2}}
                                                     : std::vector<Int3>{{0, 1, 2}, {0, 2, 3}}, 0);
            s.add_instance(a);
            s.add_instance(b);
        };
    };
    const std::vector<Case> cases{
        {"same place", two_planes({0, 0, 0}, {0, 0, 0}), {1, 1}},
        {"stacked 1 mm apart", two_planes({0, 0, 0}, {0, 0, 0.001f}), {0, 0}},
        {"side by side, sharing an edge", two_planes({0, 0, 0}, {2, 0, 0}), {0, 0}},
        {"overlapping by half", two_planes({0, 0, 0}, {1, 0, 0}), {1, 1}},
        {"same place far", two_planes(far, far), {1, 1}},
        {"stacked 5 cm apart far", two_planes(far, far + Vec3f{0, 0, 0.05f}), {0, 0}},
        {"sharing an edge far", two_planes(far, far + Vec3f{2, 0, 0}), {0, 0}},
        {"upright walls, one facing the other way", wall(0.0f, true), {1, 1}},
        {"walls nearly upright, one facing the other way", wall(0.01f, true), {1, 1}},
        {"walls less upright, one facing the other way", wall(0.03f, true), {1, 1}},
        {"walls nearly upright", wall(0.01f, false), {1, 1}},
        {"double-sided leaf",
         [](EmbreeSceneManager& s) {
             s.add_instance(s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0.2f}}, {}, {{0, 1, 2}, {0, 2, 1}}, 0));
         },
         {1}},
        {"closed box",
         [](EmbreeSceneManager& s) { s.add_instance(test::add_box(s, Vec3f{-1, -2, 0}, Vec3f{1, 2, 3}, 0)); },
         {0}},
        {"box on the ground", [](EmbreeSceneManager& s) { box_on_ground(s, shifted({0, 0, 0})); }, {1, 1, 0}},
        {"box on the ground far", [&](EmbreeSceneManager& s) { box_on_ground(s, shifted(far)); }, {1, 1, 0}},
        {"box on the ground turned", [&](EmbreeSceneManager& s) { box_on_ground(s, turn); }, {1, 1, 0}},
        {"box on the ground turned far", [&](EmbreeSceneManager& s) { box_on_ground(s, turn_far); }, {1, 1, 0}},
        {"ground of 10,000 triangles under a leaf",
         [](EmbreeSceneManager& s) {
             std::vector<float> p, n;
             std::vector<int32_t> t;
             generate_ground_plane(25.0f, 50.0f, p, n, t, 1.0f);
             EXPECT_EQ(t.size(), 30000u);
             s.add_instance(s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), 0), 3.0f, -7.0f, 0.0f);
             s.add_instance(test::add_plane(s, 0.4f, 1), 0.1f, 0.2f, 0.5f);
         },
         {0, 0}},
        {"zero-area triangles at one place",
         [](EmbreeSceneManager& s) {
             const int32_t m = s.add_mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {}, {{0, 1, 2}}, 0);
             s.add_instance(m);
             s.add_instance(m);
         },
         {0, 0}},
        {"a sliver flags what its box meets",
         [](EmbreeSceneManager& s) {
             s.add_instance(s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0.5f, 1e-7f, 0}}, {}, {{0, 1, 2}}, 0));
             const int32_t plane = test::add_plane(s, 1.0f, 0);
             s.add_instance(plane, 10.0f, 0.0f, 0.0f);
             s.add_instance(plane, 0.0f, 0.0f, -0.5f);
             s.add_instance(plane, 0.5f, 0.0f, 0.0f);
         },
         {1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        EmbreeSceneManager s;
        c.build(s);
        EXPECT_EQ(coincident_instances(s.description()), c.flags) << c.name;
    }
}

// An instance moved onto others takes up the tie rule: the lowest instance is seen, whichever moved. A square traced
// in world space (the others already coincide with one another) and a large grid whose instances share one
// geometry of their mesh's scene (two apart at first: no filter on it).
TEST(CoincidentSurfaces, TheTieRuleHoldsAfterAnInstanceMovesOntoAnother) {
    struct Move {
        bool large;
        int instances, moved;
    };
    for (const Move c : {Move{false, 5, 0}, Move{false, 5, 4}, Move{true, 2, 0}, Move{true, 2, 1}}) {
        const std::string name = std::string(c.large ? "grid" : "square") + ", moved " + std::to_string(c.moved);
        EmbreeSceneManager s;
        int32_t m = 0;
        if (c.large) {
            std::vector<float> p, n;
            std::vector<int32_t> t;
            generate_ground_plane(2.0f, 2.0f, p, n, t, 0.03f);
            ASSERT_GT(2 * t.size() / 3, size_t{1} << 16);  // beyond the budget of world-space copies
            m = s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), 0);
        } else {
            m = test::add_plane(s, 2.0f, 0);
        }
        for (int i = 0; i < c.instances; ++i) s.add_instance(m, 0.0f, 0.0f, i == c.moved ? 1.0f : 0.0f);
        s.build();
        ASSERT_EQ(coincident_instances(s.description())[static_cast<size_t>(c.moved)], 0) << name;
        const Transform home = shifted({0, 0, 0});
        s.update_instance_transform(c.moved, home.data());
        s.refit_ias();
        const std::vector<char> all(static_cast<size_t>(c.instances), 1);
        ASSERT_EQ(coincident_instances(s.description()), all) << name;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-0.9f, 0.9f), h(0.1f, 20.0f);
        constexpr int W = 8;
        int others = 0;  // hits given to another instance
        for (int round = 0; round < 32; ++round) {
            bool active[W];
            Vec3f o[W], d[W];
            embree::SurfaceHit hits[W];
            for (int k = 0; k < W; ++k) {
                active[k] = true;
                o[k] = Vec3f{u(rng), u(rng), h(rng)};
                d[k] = normalize(Vec3f{0.05f * u(rng), 0.05f * u(rng), -1.0f});
            }
            s.trace_closest_hits<W>(active, o, d, embree::kClosestHitTMin, embree::kClosestHitTMax, hits);
            for (int k = 0; k < W; ++k) {
                const embree::SurfaceHit one =
                    s.trace_closest_hit(o[k], d[k], embree::kClosestHitTMin, embree::kClosestHitTMax);
                for (const embree::SurfaceHit& x : {hits[k], one}) {
                    ASSERT_TRUE(x.hit) << name << ", ray " << round << " " << k;
                    others += x.instance_id != 0;
                }
            }
        }
        EXPECT_EQ(others, 0) << name;
    }
}
