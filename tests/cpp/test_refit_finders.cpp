// A refit after moving instances reads the scene as a fresh build of it does: the instances whose surfaces may
// coincide, the crowns of Turbid media and the merged cells, on every lane, whether the refit looked again at the
// moved instances and their neighbours only or at the whole scene (a move that widens the scene's extent changes
// every tolerance).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia_test_support.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/shared_medium_faces.hpp"
#include "test_meshes.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;

namespace {

const bool kHost = vexa::test::select_nvidia_host_provider();

using Transform = std::array<float, 12>;

Transform at(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// Turned by 30 degrees about z.
Transform turned(float x, float y, float z) {
    const float c = 0.8660254f, sn = 0.5f;
    return {c, -sn, 0, x, sn, c, 0, y, 0, 0, 1, z};
}

// The scene's instances, in order: four crowns at the corners of a 40 m square (they hold its extent), two leaves,
// two Turbid cells apart, and two Turbid cells of one lattice (merged).
enum Instance { kCrown0, kCrown1, kCrown2, kCrown3, kLeaf0, kLeaf1, kCell0, kCell1, kGrid0, kGrid1, kCount };

std::array<Transform, kCount> home() {
    return {at(0, 0, 5),  at(40, 0, 5),  at(0, 40, 5),       at(40, 40, 5), at(14, 10, 1),
            at(10, 10, 1), at(20, 20, 0), at(23, 20.5f, 0), at(30, 10, 0),  at(31, 10, 0)};
}

struct Move {
    Instance instance;
    Transform to;
};

struct Row {
    std::string name;
    std::vector<Move> start;  // placed so at the build
    std::vector<Move> moves;  // then moved so, and refitted
    bool in_place;            // the finders look again at the moved instances' neighbourhood only
    std::string found;        // whether ties are weighed, and the instances' crowns, after the moves
};

std::vector<Row> rows() {
    const std::string apart = " 0 1 2 3 4 5 6 7 8 8";
    return {
        {"a crown moved within the scene's box", {}, {{kCrown1, at(30, 5, 5)}}, true, "no ties;" + apart},
        {"a crown moved out, widening the scene's extent", {}, {{kCrown1, at(80, 0, 5)}}, false, "no ties;" + apart},
        {"a leaf moved onto another: they share a surface", {}, {{kLeaf1, at(14, 10, 1)}}, true, "ties;" + apart},
        {"a leaf moved off the one it lay on: the shared surface ends", {{kLeaf1, at(14, 10, 1)}},
         {{kLeaf1, at(10, 10, 1)}}, true, "no ties;" + apart},
        // Turned otherwise than any leaf before: the own faces' tolerances of the leaves widen.
        {"a leaf turned on the one it lies on: still one surface", {{kLeaf1, at(14, 10, 1)}},
         {{kLeaf1, turned(14, 10, 1)}}, false, "ties;" + apart},
        {"a turned leaf moved off, a crown turned", {{kLeaf1, turned(14, 10, 1)}},
         {{kLeaf1, turned(10, 10, 1)}, {kCrown0, turned(0, 0, 5)}}, false, "no ties;" + apart},
        {"a turned leaf turned back onto the first", {{kLeaf1, turned(14, 10, 1)}}, {{kLeaf1, at(14, 10, 1)}},
         true, "ties;" + apart},
        {"a Turbid cell moved against another: one crown", {}, {{kCell1, at(21, 20.5f, 0)}}, true,
         "ties; 0 1 2 3 4 5 6 6 8 8"},
        {"a Turbid cell moved off another: two crowns", {{kCell1, at(21, 20.5f, 0)}}, {{kCell1, at(23, 20.5f, 0)}},
         true, "no ties;" + apart},
        {"a merged cell moved out of its lattice", {}, {{kGrid1, at(33, 10, 0)}}, false,
         "no ties; 0 1 2 3 4 5 6 7 8 9"},
        {"a cell moved into a lattice", {{kGrid1, at(33, 10, 0)}}, {{kGrid1, at(31, 10, 0)}}, false,
         "no ties;" + apart},
        // The leaf the two are looked at by for their own faces (the farthest out) moves: so do its tolerances.
        {"two leaves trading places, and a crown moved", {{kLeaf1, at(14, 10, 1)}},
         {{kLeaf0, at(12, 10, 1)}, {kLeaf1, at(14, 10, 1)}, {kCrown0, at(1, 1, 5)}}, false, "no ties;" + apart},
    };
}

// A unit cube of `material`, outward faces.
template <class SM>
int32_t add_unit_cube(SM& s, int32_t material) {
    const std::vector<Vec3f> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    return s.add_mesh(corners, {},
                      {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                       {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}},
                      material);
}

// The row's scene on lane s: placed as at the build (`moved` false) or as after the moves.
template <class SM>
void fill(SM& s, const Row& row, bool moved) {
    s.set_num_bands(1);
    s.add_material(0, 0);  // surfaces
    s.add_material(0, 0);  // the medium's
    s.upload_spectral_params({0.5f, 0.0f, 1.0f});
    const int32_t crown = test::add_sphere(s, 2.0f, 0, 2);
    const int32_t leaf = test::add_plane(s, 0.5f, 0);
    const int32_t cell = add_unit_cube(s, 1);
    std::array<Transform, kCount> place = home();
    for (const Move& m : row.start) place[m.instance] = m.to;
    if (moved)
        for (const Move& m : row.moves) place[m.instance] = m.to;
    for (int i = 0; i < kCount; ++i) {
        const int32_t mesh = i <= kCrown3 ? crown : i <= kLeaf1 ? leaf : cell;
        s.add_instance_xform(mesh, place[static_cast<size_t>(i)].data());
    }
    s.set_optical_turbid_media({0.5f}, {0}, {1}, {0.01f}, {-1, 0});
}

template <class SM>
void move(SM& s, const Row& row) {
    for (const Move& m : row.moves) s.update_instance_transform(m.instance, m.to.data());
}

// What a lane holds of the finders' results.
struct Found {
    bool ties = false;
    std::vector<int32_t> crowns;
    bool operator==(const Found& o) const { return ties == o.ties && crowns == o.crowns; }
};

Found found(const EmbreeSceneManager& s) {
    const CrownTable t = s.crown_table();
    return Found{s.weighs_ties(), std::vector<int32_t>(t.crown, t.crown + t.n)};
}

Found found(const vulkan::VulkanSceneManager& s) { return Found{s.weighs_ties, s.crowns}; }

Found found(const optix::SceneManager& s) {
    std::vector<int32_t> crowns(static_cast<size_t>(s.instance_crown_count));
    if (!crowns.empty())
        optix::api().cudaMemcpy(crowns.data(), reinterpret_cast<void*>(s.d_instance_crowns),
                                crowns.size() * sizeof(int32_t), optix::cudaMemcpyDeviceToHost);
    return Found{s.weighs_ties, crowns};
}

std::string text(const Found& f) {
    std::string t = f.ties ? "ties;" : "no ties;";
    for (int32_t c : f.crowns) t += " " + std::to_string(c);
    return t;
}

// Each row on one lane: built, moved and refitted, against the moved scene built fresh.
template <class SM>
void each_row_on(const std::string& lane, const std::function<std::unique_ptr<SM>()>& make) {
    for (const Row& row : rows()) {
        auto refitted = make();
        fill(*refitted, row, false);
        refitted->build();
        move(*refitted, row);
        refitted->refit_ias();
        auto fresh = make();
        fill(*fresh, row, true);
        fresh->build();
        EXPECT_EQ(text(found(*refitted)), text(found(*fresh))) << lane << ": " << row.name;
        EXPECT_EQ(text(found(*fresh)), row.found) << lane << ": " << row.name;
    }
}

}  // namespace

// The finders' own results: what they keep from the build, taken up by a refit, equals what they find in the moved
// scene afresh; and a move within the scene's extent looks at the moved instances' neighbourhood only.
TEST(RefitFinders, KeptResultsTakeUpMovesAsAFreshLookFinds) {
    for (const Row& row : rows()) {
        EmbreeSceneManager s;
        fill(s, row, false);
        SceneDescription d = s.description();
        auto inputs = [&](std::vector<std::vector<char>>& left_out, MergedInstances& merged) {
            left_out = shared_medium_faces(d);
            merged = merged_instances(d);
        };
        std::vector<std::vector<char>> left_out;
        MergedInstances merged;
        inputs(left_out, merged);
        CoincidenceKept coincident;
        CrownsKept crowns;
        coincident_instances_kept(d, coincident, &left_out, &merged);
        medium_crowns_kept(d, crowns);
        ASSERT_TRUE(coincident.valid) << row.name;
        for (const Move& m : row.moves) set_instance_record_transform(d, m.instance, m.to.data(), nullptr);
        inputs(left_out, merged);
        const std::vector<char> flags = coincident_instances_kept(d, coincident, &left_out, &merged);
        EXPECT_EQ(flags, coincident_instances(d, nullptr, &left_out, &merged)) << row.name;
        EXPECT_EQ(medium_crowns_kept(d, crowns), medium_crowns(d)) << row.name;
        if (row.in_place) {
            EXPECT_LT(coincident.looked_again, d.instances.size()) << row.name;
            EXPECT_LT(crowns.looked_again, d.instances.size()) << row.name;
        }
        // Unmoved since, nothing is looked at again.
        EXPECT_EQ(coincident_instances_kept(d, coincident, &left_out, &merged), flags) << row.name;
        EXPECT_EQ(coincident.looked_again, 0u) << row.name;
    }
}

// A forest as users place it (crowns turned, scaled and overlapping, some of them a Turbid medium, on a ground), with
// leaves lying on one another at two heights and Turbid cells against one another, its instances moved a few at a
// time, refit after refit: what the finders keep equals what they find afresh each time.
TEST(RefitFinders, KeptResultsFollowAForestMovedRefitAfterRefit) {
    EmbreeSceneManager s;
    s.set_num_bands(1);
    s.add_material(0, 0);
    s.add_material(0, 0);
    s.upload_spectral_params({0.5f, 0.0f, 1.0f});
    const int32_t crown = test::add_sphere(s, 2.0f, 0, 2), medium = test::add_sphere(s, 2.0f, 1, 2);
    const int32_t ground = test::add_plane(s, 40.0f, 0), leaf = test::add_plane(s, 0.5f, 0);
    const int32_t cell = add_unit_cube(s, 1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto turned = [&](float x, float y, float z, float k) {
        const float a = 6.2831853f * u(rng), c = std::cos(a) * k, sn = std::sin(a) * k;
        return Transform{c, -sn, 0, x, sn, c, 0, y, 0, 0, k, z};
    };
    // Crowns over the ground's square; leaves at 1 m and 2 m over a 12 m square; cells along a line.
    std::vector<Transform> places;
    for (int i = 0; i < 60; ++i) {
        const float k = 0.7f + 0.6f * u(rng);
        places.push_back(turned(-35.0f + 70.0f * u(rng), -35.0f + 70.0f * u(rng), 6.0f * k, k));
        s.add_instance_xform(i % 4 == 0 ? medium : crown, places.back().data());
    }
    for (int i = 0; i < 80; ++i) {
        places.push_back(turned(-30.0f + 12.0f * u(rng), -30.0f + 12.0f * u(rng), i % 2 ? 1.0f : 2.0f, 1.0f));
        s.add_instance_xform(leaf, places.back().data());
    }
    for (int i = 0; i < 20; ++i) {
        places.push_back(at(10.0f + 0.9f * static_cast<float>(i), 10.0f + 0.5f * u(rng), 0.5f));
        s.add_instance_xform(cell, places.back().data());
    }
    s.add_instance_xform(ground, at(0, 0, 0).data());
    s.set_optical_turbid_media({0.5f}, {0}, {1}, {0.01f}, {-1, 0});
    SceneDescription d = s.description();
    const std::vector<std::vector<char>> left_out = shared_medium_faces(d);
    const MergedInstances merged = merged_instances(d);
    CoincidenceKept coincident;
    CrownsKept crowns;
    coincident_instances_kept(d, coincident, &left_out, &merged);
    medium_crowns_kept(d, crowns);
    size_t in_place = 0, flagged = 0, joined = 0;
    const size_t n = places.size();
    for (int round = 0; round < 8; ++round) {
        // Some moved a little (into and out of their neighbours), one in each round onto another's place.
        for (int k = 0; k < 12; ++k) {
            const size_t i = static_cast<size_t>(u(rng) * static_cast<float>(n - 1));
            Transform t = places[i];
            const float reach = i < 60 ? 4.0f : 1.0f;
            t[3] += reach * (u(rng) - 0.5f), t[7] += reach * (u(rng) - 0.5f);
            if (k == 0)
                for (size_t c : {3, 7}) t[c] = places[(i + 1) % n][c];
            // A crown turned anew (within the turns and scales the forest holds).
            if (k == 1 && i < 60) {
                const Transform r = turned(t[3], t[7], t[11], 1.0f);
                for (size_t c : {0, 1, 4, 5}) t[c] = r[c] * t[10];
            }
            set_instance_record_transform(d, static_cast<int32_t>(i), t.data(), nullptr);
        }
        const std::vector<char> flags = coincident_instances_kept(d, coincident, &left_out, &merged);
        ASSERT_EQ(flags, coincident_instances(d, nullptr, &left_out, &merged)) << "round " << round;
        const std::vector<int32_t> found = medium_crowns_kept(d, crowns);
        ASSERT_EQ(found, medium_crowns(d)) << "round " << round;
        in_place += coincident.looked_again < d.instances.size() && crowns.looked_again < d.instances.size();
        for (size_t i = 0; i < found.size(); ++i) {
            flagged += flags[i];
            joined += found[i] != static_cast<int32_t>(i);
        }
    }
    // Moves within the forest's extent mostly keep its tolerances; some instances coincide and some crowns join,
    // not all.
    EXPECT_GE(in_place, 4u);
    EXPECT_GT(flagged, 0u);
    EXPECT_LT(flagged, 8 * d.instances.size() / 2);
    EXPECT_GT(joined, 0u);
}

TEST(RefitFinders, RefitEqualsAFreshBuildOnTheCpuLane) {
    each_row_on<EmbreeSceneManager>("cpu", [] { return std::make_unique<EmbreeSceneManager>(); });
}

TEST(RefitFinders, RefitEqualsAFreshBuildOnTheNvidiaLane) {
    ASSERT_TRUE(kHost);
    optix::OptiXContext ctx(0);
    each_row_on<optix::SceneManager>("nvidia", [&] { return std::make_unique<optix::SceneManager>(&ctx); });
}

TEST(RefitFinders, RefitEqualsAFreshBuildOnTheVulkanLane) {
    vulkan::VulkanContext ctx(0);
    const std::string shader = std::string(VEXA_SHADER_DIR) + "/trace.spv";
    each_row_on<vulkan::VulkanSceneManager>(
        "vulkan", [&] { return std::make_unique<vulkan::VulkanSceneManager>(ctx, shader); });
}

namespace {

// A merged grid of 3 x 3 x 2 cells of 0.2 m given in float at a site 1 km out (its lattice points are not the
// floats given), and two crowns 20 m off that hold the scene's extent: what a refit leaves in the structures.
constexpr int kGridCells = 18;
constexpr double kSite[3] = {1000.3, 2000.7, 10.0};

struct GridRow {
    std::string name;
    std::function<void(std::vector<Transform>&)> move;  // instances 0 and 1 the crowns, then the cells
};

std::vector<Transform> grid_home() {
    std::vector<Transform> t{at(static_cast<float>(kSite[0] - 20.0), static_cast<float>(kSite[1] - 20.0), 12.0f),
                             at(static_cast<float>(kSite[0] + 20.0), static_cast<float>(kSite[1] + 20.0), 12.0f)};
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                t.push_back(at(static_cast<float>(kSite[0] + 0.2 * i), static_cast<float>(kSite[1] + 0.2 * j),
                               static_cast<float>(kSite[2] + 0.2 * k)));
    return t;
}

std::vector<GridRow> grid_rows() {
    return {
        {"a crown moved, the grid untouched", [](std::vector<Transform>& t) { t[1][3] -= 3.0f, t[1][7] += 2.0f; }},
        {"one cell a float step off its lattice point",
         [](std::vector<Transform>& t) { t[2 + 4][3] = std::nextafter(t[2 + 4][3], 2e3f); }},
        {"the grid moved 1 m as one", [](std::vector<Transform>& t) {
             for (int c = 0; c < kGridCells; ++c) t[static_cast<size_t>(2 + c)][3] += 1.0f;
         }},
    };
}

template <class SM>
void fill_grid(SM& s, const std::vector<Transform>& place) {
    s.set_num_bands(1);
    s.add_material(0, 0);
    s.add_material(0, 0);
    s.upload_spectral_params({0.5f, 0.0f, 1.0f});
    const int32_t crown = test::add_sphere(s, 2.0f, 0, 2);
    const std::vector<Vec3f> corners{{0, 0, 0},       {0.2f, 0, 0},    {0.2f, 0.2f, 0},    {0, 0.2f, 0},
                                     {0, 0, 0.2f},    {0.2f, 0, 0.2f}, {0.2f, 0.2f, 0.2f}, {0, 0.2f, 0.2f}};
    const int32_t cell = s.add_mesh(corners, {},
                                    {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                     {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}},
                                    1);
    for (size_t i = 0; i < place.size(); ++i) s.add_instance_xform(i < 2 ? crown : cell, place[i].data());
    s.set_optical_turbid_media({0.5f}, {0}, {1}, {0.01f}, {-1, 0});
}

// The CPU structures as rays meet them: down each column of cells and along x through each row, from both ends.
std::vector<float> placed(const EmbreeSceneManager& s) {
    std::vector<float> out(s.frame().origin, s.frame().origin + 3);
    auto ray = [&](double x, double y, double z, Vec3f d) {
        const SurfaceHit h = s.trace_closest_hit(to_traced(s.frame(), x, y, z), d, 0.0f, 1e3f);
        out.insert(out.end(), {h.t, h.position.x, h.position.y, h.position.z, static_cast<float>(h.instance_id),
                               static_cast<float>(h.primitive_id)});
    };
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) {
            const double u = 0.1 + 0.2 * a - 0.2, w = 0.1 + 0.2 * b - 0.2;
            ray(kSite[0] + u + 1.0, kSite[1] + w, kSite[2] + 5.0, Vec3f{0, 0, -1});
            ray(kSite[0] + u, kSite[1] + w, kSite[2] + 5.0, Vec3f{0, 0, -1});
            ray(kSite[0] - 5.0, kSite[1] + u, kSite[2] + w + 0.2, Vec3f{1, 0, 0});
            ray(kSite[0] + 8.0, kSite[1] + u, kSite[2] + w + 0.2, Vec3f{-1, 0, 0});
        }
    return out;
}

// The NVIDIA structures' inputs: every instance record's transform and every world-space copy's vertices.
std::vector<float> placed(const optix::SceneManager& s) {
    std::vector<float> out(s.frame().origin, s.frame().origin + 3);
    auto read = [&](uint64_t p, size_t bytes) {
        const size_t at = out.size();
        out.resize(at + bytes / sizeof(float));
        if (bytes) optix::api().cudaMemcpy(out.data() + at, reinterpret_cast<void*>(p), bytes, optix::cudaMemcpyDeviceToHost);
    };
    // A record's transform is its first 12 floats (its structure's handle differs between scene managers).
    const size_t n = s.description().instances.size();
    read(s.d_instance_records, 80 * n);
    std::vector<float> records(out.begin() + 3, out.end());
    out.resize(3);
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), records.begin() + 20 * i, records.begin() + 20 * i + 12);
    for (const optix::GpuMesh& g : s.world_copies) read(g.vertices, 12 * static_cast<size_t>(g.vertex_count));
    return out;
}

// Each row on one lane: built, moved and refitted, against the moved scene built fresh, bit for bit.
template <class SM>
void each_grid_row_on(const std::string& lane, const std::function<std::unique_ptr<SM>()>& make) {
    for (const GridRow& row : grid_rows()) {
        std::vector<Transform> now = grid_home();
        row.move(now);
        auto refitted = make();
        fill_grid(*refitted, grid_home());
        refitted->build();
        ASSERT_TRUE(merged_instances(refitted->description()).any()) << lane << ": " << row.name;
        const std::vector<Transform> was = grid_home();
        for (size_t i = 0; i < now.size(); ++i)
            if (now[i] != was[i]) refitted->update_instance_transform(static_cast<int32_t>(i), now[i].data());
        refitted->refit_ias();
        auto fresh = make();
        fill_grid(*fresh, now);
        fresh->build();
        ASSERT_TRUE(merged_instances(fresh->description()).any()) << lane << ": " << row.name;
        const std::vector<float> a = placed(*refitted), b = placed(*fresh);
        ASSERT_EQ(a.size(), b.size()) << lane << ": " << row.name;
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << lane << ": " << row.name;
    }
}

}  // namespace

// A refit keeps the places of merged cells whose lattice points did not move and places the others again: the
// structures hold what a fresh build of the moved scene holds, bit for bit.
TEST(RefitFinders, AMergedGridRefitsAsAFreshBuildPlacesItOnTheCpuLane) {
    each_grid_row_on<EmbreeSceneManager>("cpu", [] { return std::make_unique<EmbreeSceneManager>(); });
}

TEST(RefitFinders, AMergedGridRefitsAsAFreshBuildPlacesItOnTheNvidiaLane) {
    ASSERT_TRUE(kHost);
    optix::OptiXContext ctx(0);
    each_grid_row_on<optix::SceneManager>("nvidia", [&] { return std::make_unique<optix::SceneManager>(&ctx); });
}
