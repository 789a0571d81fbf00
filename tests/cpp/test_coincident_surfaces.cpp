#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <omp.h>

#include "cpu/embree_scene_manager.hpp"
#include "scene/closest_hit_rule.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/scene_frame.hpp"
#include "scene/mesh_generators.hpp"
#include "scene/placed_planes.hpp"
#include "scene/world_space.hpp"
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
    auto millimetres = [](float z) {
        return [z](EmbreeSceneManager& s) {
            s.add_instance(test::add_plane(s, 1.0f, 0));
            // Units of 1/1024 m, so that the float placement lands on the plane exactly (1e-3f * 4e6f - 4000 is
            // 0.19 mm: apart in the traced frame, and rightly not coincident).
            const float k = 4096000.0f, u = 1.0f / 1024.0f;
            const int32_t mm = s.add_mesh({{k - 1024, k - 1024, k}, {k + 1024, k - 1024, k}, {k + 1024, k + 1024, k},
                                           {k - 1024, k + 1024, k}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
            const Transform m{u, 0, 0, -4000.0f, 0, u, 0, -4000.0f, 0, 0, u, z - 4000.0f};
            s.add_instance_xform(mm, m.data());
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
        // A plane modelled in about millimetres 4 km from its origin, placed in metres: it rounds as one modelled
        // in metres does.
        {"modelled in millimetres, lying on a plane", millimetres(0.0f), {1, 1}},
        {"modelled in millimetres, 5 cm above a plane", millimetres(0.05f), {0, 0}},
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
        {"a sliver flags a wide ground it lies on, among small leaves it does not meet",
         [](EmbreeSceneManager& s) {
             s.add_instance(s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0.5f, 1e-7f, 0}}, {}, {{0, 1, 2}}, 0));
             s.add_instance(test::add_plane(s, 500.0f, 0), 0.0f, 0.0f, 0.0f);
             const int32_t leaf = test::add_plane(s, 0.5f, 0);
             for (int i = 0; i < 6; ++i) s.add_instance(leaf, 3.0f * static_cast<float>(i), 0.0f, 5.0f);
         },
         {1, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EmbreeSceneManager s;
        c.build(s);
        EXPECT_EQ(coincident_instances(s.description()), c.flags) << c.name;
    }
}

// An instance moved onto others takes up the tie rule: the lowest instance is seen, whichever moved. A square traced
// in world space (the others already coincide with one another) and a large closed sphere whose instances share one
// geometry of their mesh's scene (two apart at first: no filter on it).
TEST(CoincidentSurfaces, TheTieRuleHoldsAfterAnInstanceMovesOntoAnother) {
    struct Move {
        bool large;
        int instances, moved;
    };
    for (const Move c : {Move{false, 5, 0}, Move{false, 5, 4}, Move{true, 2, 0}, Move{true, 2, 1}}) {
        const std::string name = std::string(c.large ? "sphere" : "square") + ", moved " + std::to_string(c.moved);
        EmbreeSceneManager s;
        int32_t m = 0;
        if (c.large) {
            m = test::add_sphere(s, 2.0f, 0, 6);
            // Closed and beyond the budget of world-space copies: traced as instances.
            ASSERT_EQ(scene_world_space_meshes(s.description()), std::vector<char>{0}) << name;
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

namespace {

// A disc of radius 10 made of n wedges around its centre (as round grounds and leaves are made).
int32_t add_fan(EmbreeSceneManager& s, int n) {
    std::vector<Vec3f> v{{0, 0, 0}};
    std::vector<Int3> t;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * 3.14159265358979323846 * i / n;
        v.push_back(Vec3f{static_cast<float>(10.0 * std::cos(a)), static_cast<float>(10.0 * std::sin(a)), 0.0f});
        t.push_back(Int3{0, 1 + i, 1 + (i + 1) % n});
    }
    return s.add_mesh(v, {}, t, 0);
}

// n strips 10 m long and 1 cm wide side by side (two triangles each), turned by `angle` about z.
int32_t add_slivers(EmbreeSceneManager& s, int n, double angle) {
    const double c = std::cos(angle), sn = std::sin(angle);
    auto at = [&](double x, double y) {
        return Vec3f{static_cast<float>(c * x - sn * y), static_cast<float>(sn * x + c * y), 0.0f};
    };
    std::vector<Vec3f> v;
    std::vector<Int3> t;
    for (int i = 0; i <= n; ++i) v.push_back(at(-5.0, 0.01 * i)), v.push_back(at(5.0, 0.01 * i));
    for (int i = 0; i < n; ++i) {
        t.push_back(Int3{2 * i, 2 * i + 1, 2 * i + 3});
        t.push_back(Int3{2 * i, 2 * i + 3, 2 * i + 2});
    }
    return s.add_mesh(v, {}, t, 0);
}

// Forty triangles of `size` in a row at z = 0, five sizes apart, one mesh.
int32_t add_small_row(EmbreeSceneManager& s, float size = 0.001f) {
    std::vector<Vec3f> v;
    std::vector<Int3> t;
    for (int i = 0; i < 40; ++i) {
        const float x = 5.0f * size * static_cast<float>(i);
        v.push_back({x, 0, 0}), v.push_back({x + size, 0, 0}), v.push_back({x, size, 0});
        t.push_back(Int3{3 * i, 3 * i + 1, 3 * i + 2});
    }
    return s.add_mesh(v, {}, t, 0);
}

// A ground of triangles of 50 cm reaching x = 0 from x = -2 half, and a patch of triangles of 1 cm 50 cm wide from
// x = gap, both at z = 0.
void ground_and_patch(EmbreeSceneManager& s, float half, float gap) {
    for (const auto& [h, edge, x] : {std::tuple{half, 0.5f, -half}, std::tuple{0.25f, 0.01f, 0.25f + gap}}) {
        std::vector<float> p, n;
        std::vector<int32_t> t;
        generate_ground_plane(h, h, p, n, t, edge);
        s.add_instance(s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), 0), x, 0.0f, 0.0f);
    }
}

}  // namespace

// Layouts whose boxes all meet (a fan of wedges around one centre, long slivers) are told apart exactly, without
// flagging what does not coincide; what does coincide among them is flagged. Large triangles among many small ones
// in one plane are tested against each other too. Each with the work it took: a bounded number of exact tests per
// triangle; only two fans with different centres over each other are too many pairs to tell, and are flagged.
TEST(CoincidentSurfaces, CrowdedLayoutsAreToldApartWithinBoundedWork) {
    struct Layout {
        std::string name;
        std::function<void(EmbreeSceneManager&)> build;
        std::vector<char> flags;
        bool past_budget = false;  // flagged untested: too many pairs to tell
    };
    const double turn = 0.5235987755982988;
    const std::vector<Layout> cases{
        {"fan", [](EmbreeSceneManager& s) { s.add_instance(add_fan(s, 600)); }, {0}},
        {"fan and its copy",
         [](EmbreeSceneManager& s) {
             const int32_t m = add_fan(s, 600);
             s.add_instance(m);
             s.add_instance(m);
         },
         {1, 1}},
        {"fan and its copy 1 cm above",
         [](EmbreeSceneManager& s) {
             const int32_t m = add_fan(s, 600);
             s.add_instance(m);
             s.add_instance(m, 0.0f, 0.0f, 0.01f);
         },
         {0, 0}},
        {"fan and its copy turned by a fifth of a wedge",
         [](EmbreeSceneManager& s) {
             const int32_t m = add_fan(s, 600);
             s.add_instance(m);
             s.add_instance_xform(m, rotated(0, 0, 1, 2.0 * 3.14159265358979323846 / 3000.0, {0, 0, 0}).data());
         },
         {1, 1}},
        {"fan and its copy 1 cm aside",
         [](EmbreeSceneManager& s) {
             const int32_t m = add_fan(s, 600);
             s.add_instance(m);
             s.add_instance(m, 0.01f, 0.0f, 0.0f);
         },
         {1, 1},
         true},
        {"fan and one wedge of it",
         [](EmbreeSceneManager& s) {
             s.add_instance(add_fan(s, 600));
             const double a = 2.0 * 3.14159265358979323846 / 600.0;
             s.add_instance(s.add_mesh({{0, 0, 0}, {10, 0, 0}, {static_cast<float>(10 * std::cos(a)),
                                                               static_cast<float>(10 * std::sin(a)), 0}},
                                       {}, {{0, 1, 2}}, 0));
         },
         {1, 1}},
        {"fan and a small triangle lying on it",
         [](EmbreeSceneManager& s) {
             s.add_instance(add_fan(s, 600));
             s.add_instance(s.add_mesh({{3, 1, 0}, {3.5f, 1, 0}, {3, 1.5f, 0}}, {}, {{0, 1, 2}}, 0));
         },
         {1, 1}},
        {"fan and a small triangle 1 mm above it",
         [](EmbreeSceneManager& s) {
             s.add_instance(add_fan(s, 600));
             s.add_instance(s.add_mesh({{3, 1, 0.001f}, {3.5f, 1, 0.001f}, {3, 1.5f, 0.001f}}, {}, {{0, 1, 2}}, 0));
         },
         {0, 0}},
        {"slivers", [](EmbreeSceneManager& s) { s.add_instance(add_slivers(s, 300, 0.0)); }, {0}},
        {"slivers turned", [=](EmbreeSceneManager& s) { s.add_instance(add_slivers(s, 300, turn)); }, {0}},
        {"turned slivers, and beside them more 1 cm apart",
         [=](EmbreeSceneManager& s) {
             const int32_t m = add_slivers(s, 300, turn);
             s.add_instance(m);
             s.add_instance(m, static_cast<float>(-3.01 * std::sin(turn)), static_cast<float>(3.01 * std::cos(turn)),
                            0.0f);
         },
         {0, 0}},
        {"turned slivers, and more overlapping them by half a strip",
         [=](EmbreeSceneManager& s) {
             const int32_t m = add_slivers(s, 300, turn);
             s.add_instance(m);
             s.add_instance(m, static_cast<float>(-0.005 * std::sin(turn)),
                            static_cast<float>(0.005 * std::cos(turn)), 0.0f);
         },
         {1, 1}},
        {"a ground of 800 triangles of 50 cm, and a patch of 5,000 of 1 cm beside it",
         [](EmbreeSceneManager& s) { ground_and_patch(s, 5.0f, 0.01f); },
         {0, 0}},
        {"the same patch lying over the ground's edge",
         [](EmbreeSceneManager& s) { ground_and_patch(s, 5.0f, -0.01f); },
         {1, 1}},
        {"a ground of 12,800 triangles of 50 cm, and a patch of 5,000 of 1 cm beside it",
         [](EmbreeSceneManager& s) { ground_and_patch(s, 20.0f, 0.01f); },
         {0, 0}},
        {"two large squares at one place among forty small triangles",
         [](EmbreeSceneManager& s) {
             s.add_instance(add_small_row(s));
             const int32_t square = test::add_plane(s, 2.0f, 0);
             s.add_instance(square, 5.0f, 0.0f, 0.0f);
             s.add_instance(square, 5.0f, 0.0f, 0.0f);
         },
         {0, 1, 1}},
    };
    for (const Layout& c : cases) {
        EmbreeSceneManager s;
        c.build(s);
        CoincidenceStats st;
        EXPECT_EQ(coincident_instances(s.description(), &st), c.flags) << c.name;
        EXPECT_LE(st.pair_tests, 64 * static_cast<size_t>(s.n_primitives())) << c.name;
        EXPECT_EQ(st.unsure > 0, c.past_budget) << c.name;
    }
}

// One triangle scaled by 1.4e7 in the plane of forty small ones: it is placed in no more grid squares than the
// bound allows (a span of its size in squares of 1 mm overflows 64-bit integers). Lying over triangles of 1 cm (more
// than the rounding at its size) it coincides with them.
TEST(CoincidentSurfaces, AHugeTriangleAmongSmallOnesTakesBoundedGrid) {
    for (const bool over : {false, true}) {
        EmbreeSceneManager s;
        s.add_instance(add_small_row(s, over ? 0.01f : 0.001f));
        const int32_t huge = s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0);
        s.add_instance(huge, over ? -1.0f : 0.5f, over ? -1.0f : 0.0f, 0.0f, 1.4e7f);
        CoincidenceStats st;
        const std::vector<char> flags = coincident_instances(s.description(), &st);
        EXPECT_EQ(flags, std::vector<char>(2, over ? 1 : 0)) << "over " << over;
        EXPECT_LE(st.grid_squares, size_t{16} * 41) << "over " << over;
        EXPECT_LE(st.plane_entries, size_t{64} * 41) << "over " << over;
        EXPECT_EQ(st.big, 1u) << "over " << over;
    }
}

// The exact tests of triangle pairs stay within the budget of each plane cell (128 per triangle of the cell and
// 65,536 more) on the layouts that defeat a grid: fans of wedges around one centre, two fans apart (their wedges
// all cross), stacks of one fan, one huge triangle over a row of tiny ones, and a stack of huge ones over the row,
// each at sizes either side of where its exact tests would pass the budget (the fans from 300 wedges, the huge
// triangles from about 130 over 1,296 tiny ones: flagged untested there).
TEST(CoincidentSurfaces, PairTestsStayWithinTheBudgetOnAdversarialLayouts) {
    struct Layout {
        std::string name;
        std::function<void(EmbreeSceneManager&)> build;
    };
    auto fans = [](int wedges, int copies, float apart) {
        return [=](EmbreeSceneManager& s) {
            const int32_t m = add_fan(s, wedges);
            for (int k = 0; k < copies; ++k) s.add_instance(m, apart * static_cast<float>(k), 0.0f, 0.0f);
        };
    };
    auto huge_over_tiny = [](int huge, int side) {
        return [=](EmbreeSceneManager& s) {
            // side x side triangles of 8 mm, 4 cm apart, one mesh.
            std::vector<Vec3f> v;
            std::vector<Int3> t;
            for (int i = 0; i < side * side; ++i) {
                const float x = 0.04f * static_cast<float>(i % side), y = 0.04f * static_cast<float>(i / side);
                v.push_back({x, y, 0}), v.push_back({x + 0.008f, y, 0}), v.push_back({x, y + 0.008f, 0});
                t.push_back(Int3{3 * i, 3 * i + 1, 3 * i + 2});
            }
            s.add_instance(s.add_mesh(v, {}, t, 0));
            const int32_t h = s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0);
            for (int k = 0; k < huge; ++k) s.add_instance(h, -1.0f - 0.001f * static_cast<float>(k), -1.0f, 0.0f, 100.0f);
        };
    };
    const std::vector<Layout> layouts{
        {"a fan of 2,000 wedges", fans(2000, 1, 0.0f)},
        {"two fans of 200 wedges 0.5 m apart", fans(200, 2, 0.5f)},
        {"two fans of 300 wedges 0.5 m apart", fans(300, 2, 0.5f)},
        {"four fans of 400 wedges 1 cm apart", fans(400, 4, 0.01f)},
        {"a stack of 40 fans of 200 wedges", fans(200, 40, 0.0f)},
        {"a huge triangle over 1,296 tiny ones", huge_over_tiny(1, 36)},
        {"100 huge triangles over 1,296 tiny ones", huge_over_tiny(100, 36)},
        {"200 huge triangles over 1,296 tiny ones", huge_over_tiny(200, 36)},
        {"200 huge triangles over 3,600 tiny ones", huge_over_tiny(200, 60)},
    };
    for (const Layout& c : layouts) {
        EmbreeSceneManager s;
        c.build(s);
        CoincidenceStats st;
        coincident_instances(s.description(), &st);
        EXPECT_GT(st.paired_cells, 0u) << c.name;
        EXPECT_LE(static_cast<double>(st.pair_tests),
                  128.0 * static_cast<double>(st.paired_entries) + 65536.0 * static_cast<double>(st.paired_cells))
            << c.name << ": " << st.paired_entries << " triangles in " << st.paired_cells << " cells";
    }
}

// The own faces of a mesh placed many times are looked at once, at the instance whose placement rounds most: two
// faces crossing at 1 mrad are two planes at the origin, and one as traced at x = 1e6 (a float step there is 6 cm on
// faces 2 m wide), so the instance far out, and with it every instance of the mesh, is flagged, whichever comes first.
TEST(CoincidentSurfaces, OwnFacesToldApartOnlyNearTheOriginAreFlaggedFarOut) {
    MeshRecord m;
    m.vertices = {{0, -1, -1},      {0, 1, -1},      {0, 1, 1},      {0, -1, 1},
                  {-1e-3f, -1, -1}, {-1e-3f, 1, -1}, {1e-3f, 1, 1}, {1e-3f, -1, 1}};
    m.indices = {{0, 1, 2}, {0, 2, 3}, {4, 6, 5}, {4, 7, 6}};
    const auto flags = [&](std::vector<float> at) {
        SceneDescription d;
        add_mesh_record(d, m);
        for (const float x : at) add_instance_record(d, 0, shifted(Vec3f{x, 0, 0}).data());
        return coincident_instances(d);
    };
    EXPECT_EQ(flags({0.0f}), std::vector<char>{0});
    EXPECT_EQ(flags({0.0f, 1e6f}), (std::vector<char>{1, 1}));
    EXPECT_EQ(flags({1e6f, 0.0f}), (std::vector<char>{1, 1}));
    EXPECT_EQ(flags({0.0f, 3.0f, 1e6f, 1.0f}), (std::vector<char>{1, 1, 1, 1}));
}

// Two parallel squares a gap apart that a ray starting in the scene could meet within the tie window (at any slant,
// up to the scene's diagonal away) are flagged: turned, tilted and scaled placements far out, given in double, at gaps
// of a few to a few tens of roundings of their size.
TEST(CoincidentSurfaces, SurfacesThatMayTieAtTraceTimeAreFlagged) {
    struct Placement {
        const char* name;
        double angle, tilt, scale;
        std::array<double, 3> at;
    };
    const Placement placements[] = {{"at the origin", 0.0, 0.0, 1.0, {0, 0, 0}},
                                    {"turned and scaled at 3 km", 0.5, 0.0, 2.5, {3000, -2000, 500}},
                                    {"tilted at 1e6", 0.3, 0.7, 1.0, {0, 1e6, 0}},
                                    {"scaled down in survey coordinates", 1.1, 0.2, 0.37, {4e5, 5e6, 300}}};
    int tied = 0, apart = 0;
    for (const Placement& p : placements)
        for (const int k : {2, 6, 10, 14, 18, 22, 26, 30, 40, 60, 130}) {
            const float gap = std::ldexp(static_cast<float>(k), -24);
            SceneDescription d;
            MeshRecord lower, upper;
            lower.vertices = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
            lower.indices = {{0, 1, 2}, {0, 2, 3}};
            upper = lower;
            for (Vec3f& v : upper.vertices) v.z = gap;
            add_mesh_record(d, lower);
            add_mesh_record(d, upper);
            const double ca = std::cos(p.angle), sa = std::sin(p.angle), ct = std::cos(p.tilt), st = std::sin(p.tilt);
            const double x[12] = {p.scale * ca, -p.scale * sa * ct, p.scale * sa * st, p.at[0],
                                  p.scale * sa, p.scale * ca * ct, -p.scale * ca * st, p.at[1],
                                  0.0, p.scale * st, p.scale * ct, p.at[2]};
            float f[12];
            for (int i = 0; i < 12; ++i) f[i] = static_cast<float>(x[i]);
            add_instance_record(d, 0, f, x);
            add_instance_record(d, 1, f, x);
            const TracedPlacement tp = traced_placement(d);
            const auto [lo, hi] = traced_box_bounds(tp, d);
            const float diagonal = length(hi - lo);
            const Vec3f* v = lower.vertices.data();
            const float size = std::max(placed_triangle_size(v[0], v[1], v[2], tp.transforms[0].data()),
                                        placed_triangle_size(v[0], v[2], v[3], tp.transforms[0].data()));
            // Along the normal (slant 1) the window is widest for a gap: the distance's roundings and the sizes'.
            const bool may_tie =
                gap * static_cast<float>(p.scale) <= tie_window(size, size, 1.0f, Vec3f{0, 0, 1}, diagonal);
            (may_tie ? tied : apart) += 1;
            if (may_tie)
                EXPECT_EQ(coincident_instances(d), (std::vector<char>{1, 1}))
                    << p.name << ", a gap of " << k << " roundings";
        }
    EXPECT_GT(tied, 8);
    EXPECT_GT(apart, 4);
}

// One big mesh placed once (a terrain of 1.2 million triangles) is told apart whole, its triangles shared out among
// threads: its own neighbours never count, and a doubled or folded-over triangle is found wherever it lies in the
// mesh, the last of its triangles included.
TEST(CoincidentSurfaces, OneBigMeshIsToldApartWholeWhereverItsFacesLie) {
    const int n = 780;
    std::vector<Vec3f> v;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float x = 0.9f * static_cast<float>(i), y = 0.9f * static_cast<float>(j);
            v.push_back(Vec3f{x, y, static_cast<float>(3.0 * std::sin(x / 37.0) * std::cos(y / 53.0))});
        }
    std::vector<Int3> terrain;
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int k = j * n + i;
            terrain.push_back(Int3{k, k + 1, k + n + 1});
            terrain.push_back(Int3{k, k + n + 1, k + n});
        }
    ASSERT_GT(terrain.size(), size_t{1} << 20);
    // A triangle of the terrain and one over it sharing its first edge, the third corner at its centroid.
    auto folded = [&](const Int3& t) {
        const Vec3f a = v[static_cast<size_t>(t.x)], b = v[static_cast<size_t>(t.y)], c = v[static_cast<size_t>(t.z)];
        v.push_back(Vec3f{(a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f});
        return Int3{t.x, t.y, static_cast<int32_t>(v.size() - 1)};
    };
    const Int3 last = terrain.back(), middle = terrain[terrain.size() / 2 + 7];
    const std::vector<std::pair<std::string, std::vector<Int3>>> extra{
        {"the terrain alone", {}},
        {"its last triangle doubled", {last}},
        {"a triangle in the middle doubled, wound the other way", {Int3{middle.x, middle.z, middle.y}}},
        {"a triangle folded over its last", {folded(last)}},
        {"a triangle folded over one in the middle", {folded(middle)}},
    };
    for (const auto& [name, more] : extra) {
        std::vector<Int3> t = terrain;
        t.insert(t.end(), more.begin(), more.end());
        EmbreeSceneManager s;
        s.add_instance(s.add_mesh(v, {}, t, 0), 500000.0f, 4500000.0f, 120.0f);
        EXPECT_EQ(coincident_instances(s.description()), std::vector<char>{more.empty() ? char{0} : char{1}}) << name;
    }
}

// Two triangles in one plane overlap or not whichever edge is asked first: pairs parted by one edge only, of either
// triangle, and neighbours on either side of the edge they share.
TEST(CoincidentSurfaces, OverlapInThePlaneDoesNotHangOnTheEdgeAskedFirst) {
    using placed::D3;
    struct Pair {
        const char* name;
        D3 a[3], b[3];
        bool overlap;
    };
    const std::vector<Pair> pairs{
        {"parted by one edge of the second only", {{0.6, 0.6, 0}, {5, 1, 0}, {3, 5, 0}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         false},
        {"overlapping corners", {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {{0.5, 0.5, 0}, {3, 0.5, 0}, {0.5, 3, 0}}, true},
        {"one inside the other", {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{0.5, 0.5, 0}, {1, 0.5, 0}, {0.5, 1, 0}}, true},
        {"neighbours across their shared edge", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}},
         false},
        {"folded over their shared edge", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 0, 0}, {1, 1, 0}, {0.8, 0.3, 0}},
         true},
        {"meeting at one corner", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {2, 0, 0}, {2, 1, 0}}, false},
    };
    for (const Pair& p : pairs)
        for (int first = 0; first < 6; ++first) {
            EXPECT_EQ(placed::overlap_in_plane(p.a, p.b, 2, 1e-12, first), p.overlap) << p.name << ", from edge " << first;
            EXPECT_EQ(placed::overlap_in_plane(p.b, p.a, 2, 1e-12, first), p.overlap) << p.name << ", swapped, from edge "
                                                                                     << first;
        }
}

// A pair of triangles is tested in the first plane cell the two share only; the flags are those of testing it in
// every cell they share, bit for bit, on any team, and so are the budgets the cells count: random soups with doubled
// and nearly doubled triangles, sheets a little apart, tilted or shifted in their plane, a terrain with patches laid
// on it, boxes resting on a ground, each at the origin and at a survey site.
TEST(CoincidentSurfaces, EachPairIsTestedInTheFirstCellItSharesWithTheFlagsOfEveryCell) {
    using Build = std::function<void(EmbreeSceneManager&, Vec3f)>;
    // A grid of n x n squares of side h in the plane z = 0, two triangles each; `wave` lifts it into a terrain.
    auto sheet = [](EmbreeSceneManager& s, int n, float h, float wave) {
        std::vector<Vec3f> v;
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) {
                const float x = h * static_cast<float>(i), y = h * static_cast<float>(j);
                v.push_back(Vec3f{x, y, static_cast<float>(wave * std::sin(x / 7.0) * std::cos(y / 11.0))});
            }
        std::vector<Int3> t;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int k = j * (n + 1) + i;
                t.push_back(Int3{k, k + 1, k + n + 2});
                t.push_back(Int3{k, k + n + 2, k + n + 1});
            }
        return std::pair{s.add_mesh(v, {}, t, 0), std::pair{v, t}};
    };
    const std::vector<std::pair<std::string, Build>> scenes{
        {"random soup with doubled and nearly doubled triangles",
         [](EmbreeSceneManager& s, Vec3f at) {
             std::mt19937 rng(7);
             std::uniform_real_distribution<float> u(-1.0f, 1.0f);
             std::vector<std::array<Vec3f, 3>> soup;
             for (int i = 0; i < 300; ++i) {
                 const Vec3f c{10.0f * u(rng), 10.0f * u(rng), 10.0f * u(rng)};
                 soup.push_back({Vec3f{c.x + u(rng), c.y + u(rng), c.z + u(rng)},
                                 Vec3f{c.x + u(rng), c.y + u(rng), c.z + u(rng)},
                                 Vec3f{c.x + u(rng), c.y + u(rng), c.z + u(rng)}});
             }
             auto put = [&](const std::array<Vec3f, 3>& t, Vec3f by) {
                 const int32_t m = s.add_mesh({t[0], t[1], t[2]}, {}, {Int3{0, 1, 2}}, 0);
                 s.add_instance(m, double{at.x} + by.x, double{at.y} + by.y, double{at.z} + by.z);
             };
             for (const auto& t : soup) put(t, {0, 0, 0});
             for (int i = 0; i < 300; i += 10) {
                 const auto& t = soup[static_cast<size_t>(i)];
                 const Vec3f n{(t[1].y - t[0].y) * (t[2].z - t[0].z) - (t[1].z - t[0].z) * (t[2].y - t[0].y),
                               (t[1].z - t[0].z) * (t[2].x - t[0].x) - (t[1].x - t[0].x) * (t[2].z - t[0].z),
                               (t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x)};
                 const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
                 const Vec3f e{t[1].x - t[0].x, t[1].y - t[0].y, t[1].z - t[0].z};
                 if (i % 30 == 0) put(t, {0, 0, 0});  // doubled
                 if (i % 30 == 10) put(t, {0.2f * e.x, 0.2f * e.y, 0.2f * e.z});  // slid along an edge, overlapping
                 if (i % 30 == 20) put(t, {2e-3f * n.x / len, 2e-3f * n.y / len, 2e-3f * n.z / len});  // 2 mm off
             }
         }},
        {"sheets a little apart, tilted and shifted in their plane",
         [&](EmbreeSceneManager& s, Vec3f at) {
             const int32_t m = sheet(s, 24, 0.5f, 0.0f).first;
             s.add_instance(m, at.x, at.y, at.z);
             s.add_instance(m, double{at.x} + 3.0, at.y, double{at.z} + 2e-3);  // parallel, 2 mm above, overlapping
             s.add_instance(m, double{at.x} - 3.0, at.y, double{at.z} + 2e-9);  // within rounding: one plane
             Transform tilted = rotated(1, 0, 0, 1e-4, Vec3f{at.x, at.y + 5.0f, at.z});
             s.add_instance_xform(m, tilted.data());
             s.add_instance(m, double{at.x} + 0.25, double{at.y} + 20.0, at.z);  // shifted in the plane
             s.add_instance(m, at.x, double{at.y} + 20.0, at.z);
         }},
        {"a terrain with patches laid on it",
         [&](EmbreeSceneManager& s, Vec3f at) {
             const auto [m, geometry] = sheet(s, 200, 0.9f, 3.0f);
             s.add_instance(m, at.x, at.y, at.z);
             const auto& [v, t] = geometry;
             // Two triangles of it as a mesh of their own, laid on it and lifted 5 cm.
             std::vector<Vec3f> pv;
             std::vector<Int3> pt;
             for (const size_t k : {size_t{4321}, size_t{60000}}) {
                 const Int3 tri = t[k];
                 for (const int32_t c : {tri.x, tri.y, tri.z}) pv.push_back(v[static_cast<size_t>(c)]);
                 pt.push_back(Int3{static_cast<int32_t>(pv.size() - 3), static_cast<int32_t>(pv.size() - 2),
                                   static_cast<int32_t>(pv.size() - 1)});
             }
             const int32_t patch = s.add_mesh(pv, {}, pt, 0);
             s.add_instance(patch, at.x, at.y, at.z);
             s.add_instance(patch, at.x, at.y, double{at.z} + 0.05);
         }},
        {"boxes resting on a ground", [](EmbreeSceneManager& s, Vec3f at) { box_on_ground(s, shifted(at)); }},
        {"fans about one corner, flat and folded, and sheets folded at a shared edge",
         [&](EmbreeSceneManager& s, Vec3f at) {
             // 48 thin triangles about one corner (more than a grid square takes pair by pair): side by side, or
             // with every seventh one folded over its neighbour at the edge they share.
             auto fan = [&](bool folded) {
                 std::vector<Vec3f> v{{0, 0, 0}};
                 std::vector<Int3> t;
                 constexpr int kBlades = 48;
                 for (int b = 0; b < kBlades; ++b) {
                     const double a = 2.0 * 3.14159265358979 * b / kBlades;
                     v.push_back(Vec3f{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.0f});
                 }
                 for (int b = 0; b < kBlades; ++b) t.push_back(Int3{0, 1 + b, 1 + (b + 1) % kBlades});
                 if (folded)
                     for (int b = 0; b < kBlades; b += 7) {
                         // The blade's far corner mirrored over the edge it shares with the next blade.
                         const double a = 2.0 * 3.14159265358979 * (b + 1.5) / kBlades;
                         v.push_back(Vec3f{static_cast<float>(0.8 * std::cos(a)), static_cast<float>(0.8 * std::sin(a)), 0.0f});
                         t[static_cast<size_t>(b)] = Int3{0, static_cast<int32_t>(v.size() - 1), 1 + (b + 1) % kBlades};
                     }
                 return s.add_mesh(v, {}, t, 0);
             };
             s.add_instance(fan(false), at.x, at.y, at.z);
             s.add_instance(fan(true), double{at.x} + 5.0, at.y, at.z);
             // A sheet, the sheet with one triangle folded over its neighbour at the edge they share, and the sheet
             // with one more triangle on an edge of it, on the same side as the triangle there.
             auto [sheet_mesh, geometry] = sheet(s, 8, 0.5f, 0.0f);
             auto [v, t] = geometry;
             s.add_instance(sheet_mesh, at.x, double{at.y} + 5.0, at.z);
             for (const size_t e : {size_t{20}, size_t{46}, size_t{66}, size_t{94}, size_t{108}, size_t{126}})
                 for (const bool fold : {true, false}) {
                     std::vector<Vec3f> w = v;
                     std::vector<Int3> u = t;
                     const Int3 a = u[e];  // (k, k + 1, k + 10): its neighbour u[e + 1] is (k, k + 10, k + 9)
                     const Vec3f c = w[static_cast<size_t>(a.x)];
                     w.push_back(fold ? Vec3f{c.x + 0.1f, c.y + 0.3f, 0.0f} : Vec3f{c.x + 0.4f, c.y + 0.1f, 0.0f});
                     const int32_t added = static_cast<int32_t>(w.size() - 1);
                     if (fold)
                         u[e] = Int3{a.x, added, a.z};
                     else
                         u.push_back(Int3{a.x, a.y, added});
                     s.add_instance(s.add_mesh(w, {}, u, 0), double{at.x} + 5.0 * static_cast<double>(e),
                                    double{at.y} + (fold ? 10.0 : 15.0), at.z);
                 }
         }},
        {"a big triangle lying on a sheet of small ones, tilted",
         [&](EmbreeSceneManager& s, Vec3f at) {
             // The big one's plane reaches over more offset cells than each small one's: they first share a cell
             // the big one is past its first in.
             const Transform tilt = rotated(0.6, -0.8, 0.0, 0.4, at);
             s.add_instance_xform(sheet(s, 24, 0.25f, 0.0f).first, tilt.data());
             s.add_instance_xform(s.add_mesh({{1, 1, 0}, {4, 1.5f, 0}, {1.5f, 4, 0}}, {}, {Int3{0, 1, 2}}, 0),
                                  tilt.data());
         }},
    };
    size_t repeated = 0;
    std::vector<char> seen;
    const int team = omp_get_max_threads();
    for (const auto& [name, build] : scenes)
        for (const Vec3f at : {Vec3f{0, 0, 0}, Vec3f{500000.0f, 4500000.0f, 120.0f}}) {
            EmbreeSceneManager s;
            build(s, at);
            for (const int threads : {1, team}) {
                omp_set_num_threads(threads);
                CoincidenceStats once, every;
                const std::vector<char> flags = coincident_instances(s.description(), &once);
                const std::vector<char> reference = coincident_instances_every_cell(s.description(), &every);
                const std::string where = name + " at x = " + std::to_string(at.x) + ", " + std::to_string(threads) +
                                          " threads";
                EXPECT_EQ(flags, reference) << where;
                EXPECT_EQ(every.repeated_pairs, size_t{0}) << where;
                // One thread walks the cells in one order: the cells' counts of pairs and of what passed their
                // budgets are the same too (on a team, a cell whose instances are all flagged already is skipped).
                if (threads == 1) {
                    EXPECT_EQ(once.pair_tests, every.pair_tests) << where;
                    EXPECT_EQ(once.boxes_met, every.boxes_met) << where;
                    EXPECT_EQ(once.unsure, every.unsure) << where;
                    EXPECT_EQ(once.crowded_squares, every.crowded_squares) << where;
                }
                repeated += once.repeated_pairs;
                seen.insert(seen.end(), flags.begin(), flags.end());
            }
            omp_set_num_threads(team);
        }
    // The rule was at work (pairs met again in a later cell were left there), and the flags were not all alike.
    EXPECT_GT(repeated, size_t{0});
    EXPECT_NE(std::count(seen.begin(), seen.end(), char{1}), 0);
    EXPECT_NE(std::count(seen.begin(), seen.end(), char{0}), 0);
}

// A mesh too big to be looked at by its candidates is looked at whole, its vertices placed once: the pair tests,
// the pairs whose boxes meet and the flags are those of the reference, a terrain of over 2^20 triangles with a
// triangle folded over its neighbour and the same terrain without.
TEST(CoincidentSurfaces, AMeshLookedAtWholeMeetsTheReference) {
    constexpr int n = 726;  // 2 x 725^2 triangles
    std::vector<Vec3f> v;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float x = 0.9f * static_cast<float>(i), y = 0.9f * static_cast<float>(j);
            v.push_back(Vec3f{x, y, static_cast<float>(3.0 * std::sin(x / 37.0) * std::cos(y / 53.0))});
        }
    std::vector<Int3> t;
    for (int j = 0; j < n - 1; ++j)
        for (int i = 0; i < n - 1; ++i) {
            const int k = j * n + i;
            t.push_back(Int3{k, k + 1, k + n + 1});
            t.push_back(Int3{k, k + n + 1, k + n});
        }
    ASSERT_GT(t.size(), size_t{1} << 20);
    const int team = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<char> seen;
    for (const bool fold : {false, true}) {
        std::vector<Vec3f> w = v;
        std::vector<Int3> u = t;
        if (fold) {
            // A triangle's corner moved over the diagonal it shares with its neighbour, a little off its plane.
            const size_t e = 2 * (300 * (n - 1) + 400);
            const Vec3f a = w[static_cast<size_t>(u[e].x)], c = w[static_cast<size_t>(u[e].z)],
                        d = w[static_cast<size_t>(u[e + 1].z)];
            w.push_back(Vec3f{(a.x + c.x + d.x) / 3.0f, (a.y + c.y + d.y) / 3.0f, (a.z + c.z + d.z) / 3.0f});
            u[e].y = static_cast<int32_t>(w.size() - 1);
        }
        EmbreeSceneManager s;
        s.add_instance(s.add_mesh(w, {}, u, 0), 0.0, 0.0, 0.0);
        CoincidenceStats once, every;
        const std::vector<char> flags = coincident_instances(s.description(), &once);
        EXPECT_EQ(flags, coincident_instances_every_cell(s.description(), &every)) << fold;
        EXPECT_EQ(once.pair_tests, every.pair_tests) << fold;
        EXPECT_EQ(once.boxes_met, every.boxes_met) << fold;
        EXPECT_GT(once.boxes_met, size_t{0}) << fold;
        seen.insert(seen.end(), flags.begin(), flags.end());
    }
    omp_set_num_threads(team);
    EXPECT_EQ(seen, (std::vector<char>{0, 1}));
}
