// CPU backward driver: thread-count and packet-width independence, the vector loop's azimuth, progress and failure handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cpu/backward_driver.hpp"
#include "cpu/lane_math.hpp"
#include "physics/cpu_threads.hpp"
#include "physics/rng.hpp"
#include "scene/mesh_generators.hpp"
#include "tests/cpp/narrowed_affinity.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;

namespace {

// A sphere over a plane under sun and sky, 24 x 20 pixels unless told, two bands: many bounces and shadows.
// The rpv variant's ground is an RPV surface. The edge variant adds a box and looks down through a film 1e-5 m
// wide on its top face's edge, so most hits lie within their error bound of it (moved off it); the terminator
// variant looks down on the sphere's terminator through a film 0.3 m wide, where its smooth normals and its facets
// disagree about the sun's side.
enum class Variant { plain, thermal, terrain, turbid, turbid_thermal, turbid_cells, rpv, edge, terminator, tied };

void build_scene(EmbreeSceneManager& s, Variant v = Variant::plain, int32_t width = 24, int32_t height = 20) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_ground_plane(5.0f, 5.0f, p, n, t, 2.0f);
    const int32_t ground = s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), 0);
    p.clear(), n.clear(), t.clear();  // the sphere generator appends
    generate_sphere(1.5f, 0.0f, 0.0f, 0.0f, 2, p, n, t);
    const int32_t ball = s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), 1);
    s.add_instance(ground, 5.0f, 5.0f, 0.0f);
    s.add_instance(ball, 4.0f, 5.0f, 2.0f);
    // The ground copied a nanometre above itself (a doubled face): the scene weighs ties, and every hit's bound
    // widens across its plane.
    if (v == Variant::tied) s.add_instance(ground, 5.0f, 5.0f, 1e-9f);
    s.set_num_bands(2);
    // Sunlit and shaded temperatures make the thermal run ask the sun which one applies.
    if (v == Variant::rpv) s.add_material(1, 12, {});
    else s.add_material(0, 0, {0.0f, 0.0f, 300.0f, 315.0f, 295.0f});
    s.add_material(13, 2, {0.5f, 0.4f});
    s.upload_spectral_params({0.3f, 0.5f, 0.4f, 0.6f, 0.4f, 0.6f, 0.3f, 0.2f, 1.0f, 1.2f, 0.1f, 0.2f,
                              0.3f, 0.35f, 0.8f, 0.9f, -0.1f, -0.2f, 0.5f, 0.5f});
    s.set_emitter(0, normalize(Vec3f{0.4f, 0.1f, 0.8f}), 8);
    s.set_sky(10);
    if (v == Variant::thermal || v == Variant::turbid_thermal) s.set_thermal_mode(true, {8000.0f, 11000.0f});
    if (v == Variant::turbid || v == Variant::turbid_thermal) {
        // A leaf box over the ground, one medium of two-sided leaves crossing a tile wall.
        s.add_material(13, 2, {0.5f, 0.4f});
        s.add_instance(test::add_box(s, Vec3f{-1.0f, 1.0f, 0.5f}, Vec3f{2.0f, 5.0f, 2.0f}, 2));
        s.set_optical_turbid_media({1.2f}, {0}, {1}, {0.05f}, {-1, -1, 0});
    }
    if (v == Variant::turbid_cells) {
        // The same leaf box as 3 x 2 cells of one cell mesh on a lattice: traced merged, hits keyed.
        s.add_material(13, 2, {0.5f, 0.4f});
        const int32_t cell = test::add_box(s, Vec3f{0.0f, 0.0f, 0.0f}, Vec3f{1.0f, 2.0f, 1.5f}, 2);
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i)
                s.add_instance(cell, -1.0f + static_cast<float>(i), 1.0f + 2.0f * static_cast<float>(j), 0.5f);
        s.set_optical_turbid_media({1.2f}, {0}, {1}, {0.05f}, {-1, -1, 0});
    }
    SensorConfig sc;
    sc.type = kSensorPerspective;
    sc.width = width;
    sc.height = height;
    sc.fov = 0.9f;
    const float m[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 12, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) sc.camera_to_world[i] = m[i];
    if (v == Variant::terrain) {
        sc.type = kSensorOrthographic;
        sc.ortho_width = sc.ortho_height = 14.0f;  // wider than the tile: rays enter it from outside
        s.set_terrain_following(true);
    }
    if (v == Variant::edge || v == Variant::terminator) {
        sc.type = kSensorOrthographic;
        const bool edge = v == Variant::edge;
        if (edge) s.add_instance(test::add_box(s, Vec3f{6.0f, 6.0f, 0.0f}, Vec3f{7.0f, 7.0f, 1.0f}, 0));
        // The terminator: where the sphere's normal is square to the sun, (-2, 0, 1) / sqrt(5), 1.5 m from its
        // centre (4, 5, 2).
        sc.ortho_width = sc.ortho_height = edge ? 1e-5f : 0.3f;
        sc.camera_to_world[3] = edge ? 7.0f - 2e-6f : 4.0f - 1.5f * 0.8944272f;
        sc.camera_to_world[7] = edge ? 6.5f : 5.0f;
    }
    s.set_sensor(sc);
    s.set_repetitive(3, 10.0f, 10.0f);
    s.build();
}

OpticalOutputs all_outputs() {
    OpticalOutputs o;
    o.standard_error = o.event_aov = o.scattering_order = true;
    o.max_output_order = 2;
    return o;
}

}  // namespace

// One output plane of the same paths traced one ray at a time and in packets: equal to float rounding, within a
// ten-thousandth of the plane's largest value (a path through a medium carries a hit's rounding into its
// attenuation). Embree's packet and single-ray kernels may round a hit apart in the last place (seen: its AVX2
// kernels on a Skylake-server Xeon, where the AVX-512 ones agree bit for bit); a path that takes another turn, a
// lane's sample given to another pixel or a pass lost shows as a whole sample's share of a pixel.
void expect_same_plane(const std::vector<float>& one, const std::vector<float>& wide, const std::string& at) {
    ASSERT_EQ(one.size(), wide.size()) << at;
    float largest = 0.0f, worst = 0.0f;
    size_t where = 0;
    for (size_t i = 0; i < one.size(); ++i) {
        largest = std::max(largest, std::fabs(one[i]));
        if (std::fabs(one[i] - wide[i]) > worst) worst = std::fabs(one[i] - wide[i]), where = i;
    }
    EXPECT_LE(worst, 1e-4f * largest) << at << ": at " << where << " " << one[where] << " against " << wide[where]
                                      << " (largest " << largest << ")";
}

TEST(BackwardDriver, IndependentOfThreadCount) {
    EmbreeSceneManager s;
    build_scene(s);
    const auto one = embree::optical_backward_cpu(s, 3, 8, 3, 1, {}, all_outputs());
    for (int threads : {2, 7, 64}) {
        const auto many = embree::optical_backward_cpu(s, 3, 8, 3, threads, {}, all_outputs());
        EXPECT_EQ(one.radiance, many.radiance) << threads;
        EXPECT_EQ(one.standard_error, many.standard_error) << threads;
        EXPECT_EQ(one.event_aov, many.event_aov) << threads;
        EXPECT_EQ(one.scattering_order, many.scattering_order) << threads;
    }
    // Several blocks of passes per row (16 passes a block at width 16, 8 at width 8; one pass a block one ray at a
    // time), taken by whichever worker is free: every pixel still adds its passes in order.
    for (int width : {1, 8, 16}) {
        const auto serial = embree::optical_backward_cpu(s, 37, 8, 3, 1, {}, all_outputs(), nullptr,
                                                         kRngSaltBackwardImage, width);
        for (int threads : {3, 8}) {
            const auto many = embree::optical_backward_cpu(s, 37, 8, 3, threads, {}, all_outputs(), nullptr,
                                                           kRngSaltBackwardImage, width);
            EXPECT_EQ(serial.radiance, many.radiance) << width << " " << threads;
            EXPECT_EQ(serial.standard_error, many.standard_error) << width << " " << threads;
            EXPECT_EQ(serial.scattering_order, many.scattering_order) << width << " " << threads;
        }
    }
    double total = 0;
    for (float v : one.radiance) total += v;
    EXPECT_GT(total, 0.0);
    EXPECT_EQ(one.n_orders, 4);
}

// Paths traced side by side as ray packets give the image of paths traced one at a time, to float rounding, in
// every output plane, whatever the width and however a row splits into groups of paths and packets: rows of 70
// pixels are a group of 64 paths (whole packets, then fewer as paths end) and one of 6 (single rays at
// widths 16 and 8); rows of 24 are one group (16 + 8 at width 16). Many scattering orders make each
// path's lists too large for groups: then the packet tracer takes one packet of pixels at a time. The
// packet tracer's loop runs as built for every instruction set this processor has (baseline, AVX2 forced,
// AVX-512).
TEST(BackwardDriver, IndependentOfPacketWidth) {
    const embree::VectorIsa kIsas[] = {embree::VectorIsa::baseline, embree::VectorIsa::avx2, embree::VectorIsa::avx512};
    for (embree::VectorIsa isa : kIsas)
        if (!embree::vector_isa_supported(isa)) std::printf("instruction set %d absent: not tested\n", static_cast<int>(isa));
    const struct {
        const char* name;
        Variant variant;
        int32_t width, height, max_output_order;
    } cases[] = {{"plain", Variant::plain, 70, 12, 2},
                 {"thermal", Variant::thermal, 70, 12, 2},
                 {"rpv ground", Variant::rpv, 70, 12, 2},
                 {"near an edge", Variant::edge, 24, 4, 2},
                 {"terminator band", Variant::terminator, 24, 4, 2},
                 {"terrain following", Variant::terrain, 70, 12, 2},
                 {"turbid", Variant::turbid, 70, 12, 2},
                 {"turbid thermal", Variant::turbid_thermal, 24, 20, 2},
                 {"turbid, merged cells", Variant::turbid_cells, 70, 12, 2},
                 {"doubled ground, ties weighed", Variant::tied, 70, 12, 2},
                 {"plain, many orders", Variant::plain, 24, 4, 10000},
                 {"turbid, many orders", Variant::turbid, 24, 4, 10000}};
    for (const auto& c : cases) {
        EmbreeSceneManager s;
        build_scene(s, c.variant, c.width, c.height);
        OpticalOutputs outputs = all_outputs();
        outputs.max_output_order = c.max_output_order;
        ASSERT_EQ(s.num_optical_turbid_media(), c.variant == Variant::turbid || c.variant == Variant::turbid_thermal ||
                                                    c.variant == Variant::turbid_cells);
        // The cells are traced merged: packets decode their hits to the group's key on every path loop.
        ASSERT_EQ(s.merged().ints != nullptr && s.merged().ints[0] > 0, c.variant == Variant::turbid_cells) << c.name;
        if (c.variant == Variant::tied) ASSERT_TRUE(s.weighs_ties()) << c.name;
        // Embree held to its AVX2 paths too, where that narrows its native packets (an AVX-512 processor): wider
        // packets are then traced in native parts, as on an AVX2-only one. Each scene is held to its own single
        // rays: Embree's AVX2 and AVX-512 kernels may round a hit apart in the last bit, so two builds of one
        // scene need not trace the very same paths.
        EmbreeSceneManager capped("max_isa=avx2");
        build_scene(capped, c.variant, c.width, c.height);
        const bool narrower = capped.native_packet_width() != s.native_packet_width();
        for (const EmbreeSceneManager* scene : {&s, narrower ? &capped : nullptr}) {
            if (!scene) continue;
            embree::BackwardRunStats st1;
            const auto one =
                embree::optical_backward_cpu(*scene, 3, 8, 2, 2, {}, outputs, &st1, kRngSaltBackwardImage, 1);
            EXPECT_EQ(st1.packet_width, 1);
            double total = 0;
            for (float v : one.radiance) total += v;
            EXPECT_GT(total, 0.0) << c.name;
            for (embree::VectorIsa isa : kIsas) {
                if (!embree::vector_isa_supported(isa)) continue;
                for (int width : {0, 4, 8, 16}) {
                    embree::BackwardRunStats st;
                    const auto wide = embree::optical_backward_cpu(*scene, 3, 8, 2, 2, {}, outputs, &st,
                                                                   kRngSaltBackwardImage, width, isa);
                    const std::string at = std::string(c.name) + " width " + std::to_string(width) + " isa " +
                                           std::to_string(static_cast<int>(isa)) + " embree native " +
                                           std::to_string(scene->native_packet_width());
                    EXPECT_EQ(st.packet_width, width ? width : scene->native_packet_width());
                    EXPECT_EQ(st.paths, st1.paths) << at;
                    EXPECT_EQ(st.rays, st1.rays) << at;
                    expect_same_plane(one.radiance, wide.radiance, at + " radiance");
                    expect_same_plane(one.standard_error, wide.standard_error, at + " standard error");
                    expect_same_plane(one.event_aov, wide.event_aov, at + " event AOV");
                    expect_same_plane(one.scattering_order, wide.scattering_order, at + " scattering order");
                }
            }
        }
    }
}

// Each instruction set's path loop is built once per packet width: a run at width W traces its camera rays in
// packets of W (16 passes of a pixel fill whole packets at every width), plain and Turbid scenes alike.
TEST(BackwardDriver, PacketLoopOfTheRequestedWidth) {
    for (Variant v : {Variant::plain, Variant::turbid}) {
        EmbreeSceneManager s;
        build_scene(s, v, 8, 4);
        for (embree::VectorIsa isa : {embree::VectorIsa::avx2, embree::VectorIsa::avx512}) {
            if (!embree::vector_isa_supported(isa)) continue;
            for (int width : {4, 8, 16}) {
                embree::set_query_timing(true);
                const embree::QueryKindCounts before = embree::query_kind_counts();
                embree::optical_backward_cpu(s, 16, 2, 2, 1, {}, OpticalOutputs{}, nullptr, kRngSaltBackwardImage,
                                             width, isa);
                const embree::QueryKindCounts after = embree::query_kind_counts();
                embree::set_query_timing(false);
                const uint64_t calls = after.calls[embree::kQueryHitCoherent] - before.calls[embree::kQueryHitCoherent];
                const uint64_t rays = after.rays[embree::kQueryHitCoherent] - before.rays[embree::kQueryHitCoherent];
                const std::string at = "variant " + std::to_string(static_cast<int>(v)) + " isa " +
                                       std::to_string(static_cast<int>(isa)) + " width " + std::to_string(width);
                EXPECT_GT(calls, 0u) << at;
                EXPECT_EQ(rays, calls * static_cast<uint64_t>(width)) << at;
            }
        }
    }
}

// The azimuth's cosine and sine of the vector loop against double-precision cos and sin of 2 pi u, over the
// generator's outputs: within 2e-7 (under two units in the last place of 1), exact at the quarter turns.
TEST(BackwardDriver, AzimuthCosineAndSineInVectorForm) {
    double worst = 0.0;
    for (uint64_t i = 0; i <= 0xffffffffull; i += 4099) {
        const float u = pcg32_unit_float(static_cast<uint32_t>(i));
        float c, s;
        embree::cos_sin_turns(u, &c, &s);
        const double phi = 2.0 * 3.14159265358979323846 * static_cast<double>(u);
        worst = std::max({worst, std::fabs(c - std::cos(phi)), std::fabs(s - std::sin(phi))});
    }
    EXPECT_LT(worst, 2e-7);
    const struct {
        float u, c, s;
    } quarters[] = {{0.0f, 1.0f, 0.0f}, {0.25f, 0.0f, 1.0f}, {0.5f, -1.0f, 0.0f}, {0.75f, 0.0f, -1.0f}, {1.0f, 1.0f, 0.0f}};
    for (const auto& q : quarters) {
        float c, s;
        embree::cos_sin_turns(q.u, &c, &s);
        EXPECT_EQ(c, q.c) << q.u;
        EXPECT_EQ(s + 0.0f, q.s) << q.u;
    }
}

TEST(BackwardDriver, ProgressInPassOrderAndFailurePropagates) {
    EmbreeSceneManager s;
    build_scene(s);
    std::vector<int64_t> done;
    double last = -1.0;
    auto r = embree::optical_backward_cpu(s, 4, 4, 3, 3, [&](int64_t d, int64_t total, double ms) {
        EXPECT_EQ(total, 4);
        EXPECT_GE(ms, last);
        last = ms;
        done.push_back(d);
    }, OpticalOutputs{});
    EXPECT_EQ(done, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_THROW(embree::optical_backward_cpu(s, 50, 8, 3, 4,
                                              [](int64_t d, int64_t, double) {
                                                  if (d == 1) throw std::logic_error("stop");
                                              },
                                              OpticalOutputs{}),
                 std::logic_error);
}

// The default worker count is the CPUs the process may use (a two-CPU mask starts two, not one per CPU of the
// machine), and never more workers than rows.
TEST(BackwardDriver, DefaultWorkersAreTheUsableCpusAtMostOneARow) {
    if (usable_cpu_count() < 2) GTEST_SKIP() << "needs two usable CPUs";
    const test::NarrowedAffinity two(2);
    for (const auto& [height, workers] : {std::pair{20, 2}, std::pair{1, 1}}) {
        EmbreeSceneManager s;
        build_scene(s, Variant::plain, 8, height);
        embree::BackwardRunStats st;
        embree::optical_backward_cpu(s, 2, 4, 3, 0, {}, OpticalOutputs{}, &st);
        EXPECT_EQ(st.threads, workers) << height << " rows";
    }
}

TEST(BackwardDriver, RefusesBadRuns) {
    EmbreeSceneManager s;
    build_scene(s);
    EXPECT_THROW(embree::optical_backward_cpu(s, 0, 8, 3, 1, {}, OpticalOutputs{}), std::invalid_argument);
    OpticalOutputs bad;
    bad.scattering_order = true;
    bad.max_output_order = -1;
    EXPECT_THROW(embree::optical_backward_cpu(s, 1, 8, 3, 1, {}, bad), std::invalid_argument);
    for (int width : {-1, 2, 32})
        EXPECT_THROW(embree::optical_backward_cpu(s, 1, 8, 3, 1, {}, OpticalOutputs{}, nullptr, kRngSaltBackwardImage, width),
                     std::invalid_argument);
    EmbreeSceneManager unbuilt;
    EXPECT_THROW(embree::optical_backward_cpu(unbuilt, 1, 8, 3, 1, {}, OpticalOutputs{}), std::runtime_error);
}

// Russian roulette starts at rr_depth. Inside a closed white box every path lives to the depth limit unless the
// roulette ends it, and on a white wall it survives with q = 0.95. With the limit at rr_depth + 1 the roulette at
// rr_depth comes after the last ray, so the paths trace the rays of a run without roulette; with the limit at
// rr_depth + 2, 1 in 20 paths ends at rr_depth and skips the rays of the last depth.
TEST(BackwardDriver, RouletteStartsAtItsDepth) {
    EmbreeSceneManager s;
    s.set_num_bands(1);
    s.upload_spectral_params({1000.0f, 1.0f});
    s.add_material(0, 1);
    s.add_instance(test::add_box(s, Vec3f{-2.0f, -2.0f, -2.0f}, Vec3f{2.0f, 2.0f, 2.0f}, 0), 0.0f, 0.0f, 0.0f);
    s.set_emitter(0, normalize(Vec3f{0.3f, 0.2f, 0.9f}), 0);
    SensorConfig sc;
    sc.type = kSensorPerspective;
    sc.width = sc.height = 64;
    sc.fov = 0.9f;
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) sc.camera_to_world[i] = m[i];
    s.set_sensor(sc);
    s.build();
    const int32_t spp = 4, rr = 3, never = 1000;
    const int64_t paths = 64 * 64 * spp;
    const auto rays = [&](int32_t max_depth, int32_t rr_depth) {
        embree::BackwardRunStats st;
        embree::optical_backward_cpu(s, spp, max_depth, rr_depth, 2, {}, OpticalOutputs{}, &st);
        EXPECT_EQ(st.paths, paths);
        return st.rays;
    };
    const int64_t short_run = rays(rr + 1, never), long_run = rays(rr + 2, never);
    EXPECT_GE(short_run, paths * (rr + 1));  // at least one hit per depth: no path leaves the box
    EXPECT_EQ(rays(rr + 1, rr), short_run);  // no roulette before rr_depth
    // Paths ended at rr_depth over all paths, from the rays of the last depth per path.
    const double last_depth = static_cast<double>(long_run - short_run) / static_cast<double>(paths);
    const double ended = static_cast<double>(long_run - rays(rr + 2, rr)) / last_depth / static_cast<double>(paths);
    EXPECT_NEAR(ended, 0.05, 5.0 * std::sqrt(0.05 * 0.95 / static_cast<double>(paths)));
}

TEST(BackwardDriver, TurbidFurnaceKeepsEveryPath) {
    // Leaves that absorb nothing in a thin dense Turbid slab (LAI 2 in 0.1 m) over a white ground under a sky of
    // radiance 1, without roulette: every camera path keeps its throughput of 1 until it reaches the sky, so every
    // pixel reads 1. A path that a leaf scatters out of the slab must know it left (a step off the leaf carried
    // some across the slab's face unseen, to walk a medium that was not there until the depth limit ended them).
    EmbreeSceneManager s;
    s.set_num_bands(1);
    s.upload_spectral_params({0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 0.0f});  // leaf front, back, transmittance; ground; sky; sun
    const int32_t leaf = s.add_material(13, 0, {0.5f, 0.5f});
    const int32_t ground = s.add_material(0, 3);
    s.add_instance(test::add_box(s, Vec3f{0.0f, 0.0f, 1.0f}, Vec3f{10.0f, 10.0f, 1.1f}, leaf), 0.0f, 0.0f, 0.0f);
    s.add_instance(test::add_plane(s, 5.0f, ground), 5.0f, 5.0f, 0.0f);
    s.set_optical_turbid_media({20.0f}, {0}, {1}, {0.0f}, {0, -1});
    s.set_emitter(0, normalize(Vec3f{0.5f, 0.0f, 0.866f}), 5);
    s.set_sky(4);
    s.set_sensor(test::looking_down(64, 10.0f, 5.0f, 5.0f, 20.0f));
    s.set_repetitive(64, 10.0f, 10.0f);
    s.build();
    const int32_t spp = 8, never = 100000;
    const OpticalBackwardResult r = embree::optical_backward_cpu(s, spp, 200, never, 0, {}, OpticalOutputs{});
    ASSERT_EQ(r.radiance.size(), size_t(64 * 64));
    double sum = 0.0;
    int short_pixels = 0;
    for (float v : r.radiance) {
        sum += v;
        short_pixels += v < 1.0f - 1e-4f;
    }
    // One path lost in the 32768 would take 3e-5 off the mean.
    EXPECT_NEAR(sum / double(r.radiance.size()), 1.0, 1e-4) << short_pixels << " pixels short";
}
