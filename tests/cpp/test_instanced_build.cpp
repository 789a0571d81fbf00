#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/mesh_generators.hpp"
#include "scene/scene_description.hpp"

using namespace vexa;

namespace {

using Transform = std::array<float, 12>;

Transform shifted(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// A crown: an icosphere of radius 2 (1,280 triangles), of material `material`.
MeshRecord crown(int32_t material) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_sphere(2.0f, 0.0f, 0.0f, 0.0f, 3, p, n, t);
    return MeshRecord{vec3_rows(p), vec3_rows(n), int3_rows(t), material};
}

// A forest of `count` crowns 15 m apart in rows of ten (no two boxes meet), plus those placed by `extra`.
SceneDescription forest(int count, const std::vector<Transform>& extra = {}, bool media = false) {
    SceneDescription d;
    d.meshes = {crown(0)};
    if (media) {
        d.material_medium_ids = {0};
        d.optical_turbid_media.resize(1);
    }
    for (int i = 0; i < count; ++i)
        d.instances.push_back(InstanceRecord{0, shifted(15.0f * static_cast<float>(i % 10), 15.0f * static_cast<float>(i / 10), 0.0f), -1});
    for (const Transform& t : extra) d.instances.push_back(InstanceRecord{0, t, -1});
    return d;
}

}  // namespace

// Crowns whose boxes meet no other's are looked at once for all of them, in the crown's own frame: no two faces of a
// sphere run alike, so no triangle is placed in plane cells, however many stand apart. Two crowns placed on one
// another (every triangle coincides) are still found, and only they.
TEST(InstancedBuild, TheCoincidenceFinderPlacesOneCrownForAForestOfCrownsApart) {
    CoincidenceStats one, many, met;
    EXPECT_EQ(coincident_instances(forest(1), &one), std::vector<char>(1, 0));
    EXPECT_EQ(coincident_instances(forest(60), &many), std::vector<char>(60, 0));
    const size_t crown_triangles = forest(1).meshes[0].indices.size();
    EXPECT_EQ(one.plane_entries, 0u);
    EXPECT_EQ(many.plane_entries, 0u);
    // Instance 60 on crown 37; instance 61 3 m beside crown 12, crossing it but lying on none of its triangles.
    const std::vector<char> flags =
        coincident_instances(forest(60, {shifted(105.0f, 45.0f, 0.0f), shifted(33.0f, 15.0f, 0.0f)}), &met);
    std::vector<char> want(62, 0);
    want[37] = want[60] = 1;
    EXPECT_EQ(flags, want);
    // The work is that of the two crowns on one another (each triangle in a few cells), never the forest's, and
    // nothing of the crown that crosses another.
    EXPECT_LT(met.plane_entries, 3 * 2 * crown_triangles);
}

// A placement turns, scales, shears or mirrors a mesh as a whole, so the finder looks at each mesh once in its own
// frame: faces of one mesh lying on one another (the two sides of a leaf) are found under every such placement, and
// faces that only share a side or a corner (a quad, a fan) under none; a face of one instance lying on another's is
// found whichever way each is placed, a mirror turning its normal included, and a face beside it is not. Crowns
// turned each their own way cost their mesh once: none of their triangles is placed in plane cells.
TEST(InstancedBuild, FacesOnOneAnotherAreFoundUnderAnyInvertiblePlacementAtTheCostOfTheMeshes) {
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    const std::vector<std::pair<std::string, Transform>> placements{
        {"shifted", shifted(3.0f, -2.0f, 1.0f)},
        {"turned about a tilted axis and scaled",
         {1.3f * c, -1.3f * s * 0.6f, 1.3f * s * 0.8f, 5.0f, 1.3f * s, 1.3f * c * 0.6f, -1.3f * c * 0.8f, 1.0f, 0.0f,
          1.3f * 0.8f, 1.3f * 0.6f, 2.0f}},
        {"sheared", {1, 0.8f, 0, 0, 0, 1, 0.5f, 0, 0, 0, 1, 0}},
        {"mirrored and flattened", {-1, 0, 0, 0, 0, 2.5f, 0, 0, 0, 0, 0.3f, 1.0f}},
    };
    MeshRecord leaf, quad, fan;
    leaf.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    leaf.indices = {{0, 1, 2}, {0, 2, 1}};
    quad.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad.indices = {{0, 1, 2}, {0, 2, 3}};
    fan.vertices = {{0, 0, 0}};
    for (int k = 0; k < 6; ++k)
        fan.vertices.push_back(Vec3f{std::cos(1.0472f * static_cast<float>(k)), std::sin(1.0472f * static_cast<float>(k)), 0.0f});
    for (int k = 0; k < 6; ++k) fan.indices.push_back(Int3{0, 1 + k, 1 + (k + 1) % 6});
    MeshRecord one = leaf;
    one.indices.pop_back();
    // Placement p after a move in the mesh's own frame (linear part l, then shift t).
    auto after = [](const Transform& p, const std::array<float, 9>& l, const std::array<float, 3>& t) {
        Transform out{};
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 3; ++j) out[4 * r + k] += p[4 * r + j] * l[3 * j + k];
            out[4 * r + 3] = p[4 * r + 3];
            for (int j = 0; j < 3; ++j) out[4 * r + 3] += p[4 * r + j] * t[j];
        }
        return out;
    };
    const std::array<float, 9> same{1, 0, 0, 0, 1, 0, 0, 0, 1}, mirror{1, 0, 0, 0, 1, 0, 0, 0, -1};
    for (const auto& [name, p] : placements) {
        for (const auto& [mesh, want] : {std::pair{&leaf, 1}, std::pair{&quad, 0}, std::pair{&fan, 0}}) {
            SceneDescription d;
            d.meshes = {*mesh};
            d.instances = {InstanceRecord{0, p, -1}};
            EXPECT_EQ(coincident_instances(d), std::vector<char>(1, static_cast<char>(want)))
                << name << ", mesh of " << mesh->indices.size() << " triangles";
        }
        // One side of a leaf, and the same mesh mirrored onto it (shifted within its plane), or beside it.
        for (const auto& [shift, want] : {std::pair{std::array<float, 3>{0.3f, 0.2f, 0.0f}, 1},
                                          std::pair{std::array<float, 3>{0.3f, 0.2f, 0.05f}, 0}}) {
            SceneDescription d;
            d.meshes = {one};
            d.instances = {InstanceRecord{0, p, -1}, InstanceRecord{0, after(p, mirror, shift), -1}};
            EXPECT_EQ(coincident_instances(d), std::vector<char>(2, static_cast<char>(want)))
                << name << ", mirrored, off the plane by " << shift[2];
            d.instances[1].transform = after(p, same, shift);
            EXPECT_EQ(coincident_instances(d), std::vector<char>(2, static_cast<char>(want)))
                << name << ", off the plane by " << shift[2];
        }
    }
    SceneDescription turned = forest(60);
    for (size_t i = 0; i < turned.instances.size(); ++i) {
        const float a = 0.1f * static_cast<float>(i), k = 0.7f + 0.01f * static_cast<float>(i);
        Transform& t = turned.instances[i].transform;
        t[0] = k * std::cos(a), t[1] = -k * std::sin(a), t[4] = k * std::sin(a), t[5] = k * std::cos(a), t[10] = k;
    }
    CoincidenceStats st;
    EXPECT_EQ(coincident_instances(turned, &st), std::vector<char>(60, 0));
    EXPECT_EQ(st.plane_entries, 0u);
}

// Crowns of one medium join where they share a face and only there, however many stand apart.
TEST(InstancedBuild, CrownsOfAForestJoinOnlyWhereTheyTouch) {
    // Instance 40 on crown 5 (all faces shared): one crown; the others their own.
    const std::vector<int32_t> crowns = medium_crowns(forest(40, {shifted(75.0f, 0.0f, 0.0f)}, true));
    ASSERT_EQ(crowns.size(), 41u);
    for (int32_t i = 0; i < 41; ++i) EXPECT_EQ(crowns[static_cast<size_t>(i)], i == 40 ? 5 : i) << "instance " << i;
}

// The scene's box is that of every referenced vertex placed (in double, rounded outwards), whatever the
// transforms: shifts, mirrors, scales, turns about an axis and about a tilted one, a flattening row; a vertex no
// triangle uses takes no part.
TEST(InstancedBuild, SceneBoxIsThatOfEveryReferencedVertexPlaced) {
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    const std::vector<std::pair<std::string, Transform>> cases{
        {"shift", shifted(1e3f + 0.3f, -7.1f, 2e5f)},
        {"mirror and scale", {-1.5f, 0, 0, 3.3f, 0, 0.7f, 0, -1e4f, 0, 0, -2.0f, 0.1f}},
        {"axes swapped", {0, 1, 0, 0.25f, 0, 0, -1, 9.5f, 3, 0, 0, -4.0f}},
        {"turned about z", {0.8f, -0.6f, 0, 11.0f, 0.6f, 0.8f, 0, 3.0f, 0, 0, 1, 0}},
        {"turned about x", {1, 0, 0, 0, 0, c, -s, 2.0f, 0, s, c, -1.0f}},
        {"tilted axis", {0.8f * c, -0.6f, 0.8f * s, 1.0f, 0.6f * c, 0.8f, 0.6f * s, 0, -s, 0, c, 0.5f}},
        {"flattened", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 5.0f}},
    };
    // A crown (every vertex a corner of its hull) and a cloud of leaves in an ellipsoid (most vertices inside it).
    MeshRecord ellipsoid = crown(0);
    for (Vec3f& v : ellipsoid.vertices) v = Vec3f{v.x * 1.3f + 0.1f, v.y - 0.7f, v.z * 0.9f};
    MeshRecord cloud;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int i = 0; i < 3000; ++i) {
        const float x = normal(rng), y = normal(rng), z = normal(rng);
        const float r = std::cbrt(uniform(rng)) / std::sqrt(x * x + y * y + z * z);
        cloud.vertices.push_back(Vec3f{2.0f * x * r, 1.5f * y * r - 0.3f, 3.0f * z * r});
        if (i % 3 == 2) cloud.indices.push_back(Int3{i - 2, i - 1, i});
    }
    // And a big cloud, whose vertices threads take in runs.
    MeshRecord big_cloud;
    for (int i = 0; i < 240000; ++i) {
        const float x = normal(rng), y = normal(rng), z = normal(rng);
        big_cloud.vertices.push_back(Vec3f{5.0f * x, 0.5f * y + 3.0f, 2.0f * z});
        if (i % 3 == 2) big_cloud.indices.push_back(Int3{i - 2, i - 1, i});
    }
    for (const auto& [name, t] : cases)
        for (const MeshRecord* mesh : {&ellipsoid, &cloud, &big_cloud}) {
            SceneDescription d;
            d.meshes = {*mesh};
            d.meshes[0].vertices.push_back(Vec3f{40.0f, -40.0f, 40.0f});  // referenced by no triangle
            d.instances = {InstanceRecord{0, t, -1}, InstanceRecord{0, shifted(0.5f, 0.5f, 0.5f), -1}};
            double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
            for (const InstanceRecord& r : d.instances)
                for (size_t k = 0; k + 1 < d.meshes[0].vertices.size(); ++k) {
                    const Vec3f& v = d.meshes[0].vertices[k];
                    for (int a = 0; a < 3; ++a) {
                        const float* row = r.transform.data() + 4 * a;
                        const double w = double{row[0]} * v.x + double{row[1]} * v.y + double{row[2]} * v.z + row[3];
                        lo[a] = std::min(lo[a], w), hi[a] = std::max(hi[a], w);
                    }
                }
            const auto [got_lo, got_hi] = scene_instance_box_bounds(d);
            const float got[6] = {got_lo.x, got_lo.y, got_lo.z, got_hi.x, got_hi.y, got_hi.z};
            for (int a = 0; a < 3; ++a) {
                // Outwards, by no more than the float step there.
                EXPECT_LE(double{got[a]}, lo[a]) << name << " axis " << a;
                EXPECT_GE(double{got[3 + a]}, hi[a]) << name << " axis " << a;
                EXPECT_LE(lo[a] - double{got[a]}, std::fabs(lo[a]) * 1.2e-7 + 1e-30) << name << " axis " << a;
                EXPECT_LE(double{got[3 + a]} - hi[a], std::fabs(hi[a]) * 1.2e-7 + 1e-30) << name << " axis " << a;
            }
        }
}
