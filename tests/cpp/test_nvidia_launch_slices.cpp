// Launch grids as bounded launches through the host provider: the boxes tile the grid within the bound and the
// 2^30-index limit, the provider refuses a larger launch as OptiX does, and the energy-balance, Turbid-leaf and
// microwave runs give the one-launch results in launches of a single index (bit for bit where every result has one
// contribution per launch index or a pixel adds its samples in order; to float rounding where atomic sums from
// several threads meet), and a grid beyond the limit runs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "nvidia/launch_slices.hpp"
#include "nvidia/simulator.hpp"
#include "nvidia_test_support.hpp"

namespace ox = vexa::optix;
using vexa::Int3;
using vexa::Vec3f;

namespace {

const bool kHost = vexa::test::select_nvidia_host_provider();

int g_polls = 0;
void count_poll() { ++g_polls; }

template <class T>
T read_device(ox::CUdeviceptr p) {
    T v;
    EXPECT_EQ(ox::api().cudaMemcpy(&v, reinterpret_cast<const void*>(p), sizeof(T), ox::cudaMemcpyDeviceToHost), 0);
    return v;
}

// A square of 2 x n x n triangles of side `size` at height z.
int32_t grid_mesh(ox::SceneManager& s, int n, float size, float z, int32_t material) {
    std::vector<Vec3f> v;
    std::vector<Int3> t;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) v.push_back({size * i / n - size / 2, size * j / n - size / 2, z});
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            t.push_back({a, a + 1, a + n + 2});
            t.push_back({a, a + n + 2, a + n + 1});
        }
    return s.add_mesh(v, {}, t, material);
}

// A ground of 2 triangles under a leaf mesh of 3 triangles placed twice, with per-primitive tables.
void leaves(ox::SceneManager& s) {
    s.set_populate_primitive_soa(true);
    s.add_instance(grid_mesh(s, 1, 10.0f, 0.0f, 0));
    const std::vector<Vec3f> v{{0, 0, 1}, {1, 0, 1.2f}, {0, 1, 0.9f}, {1, 1, 1.1f}, {0.5f, 1.5f, 1}};
    const int32_t leaf = s.add_mesh(v, {}, std::vector<Int3>{{0, 1, 2}, {1, 3, 2}, {2, 3, 4}}, 1);
    s.add_instance(leaf, -1.0f, 0.0f, 0.0f);
    s.add_instance(leaf, 0.5f, -1.0f, 0.5f);
    s.add_material(0, -1, {0.0f, 0.0f, 295.0f});
    s.add_material(0, -1, {0.0f, 0.0f, 300.0f});
    s.set_num_bands(2);
    s.upload_spectral_params(std::vector<float>(8, 1.0f));
    s.build();
}

void expect_same(const std::vector<float>& one, const std::vector<float>& sliced, bool exact, const char* what) {
    ASSERT_EQ(one.size(), sliced.size()) << what;
    for (size_t i = 0; i < one.size(); ++i) {
        if (exact) EXPECT_EQ(one[i], sliced[i]) << what << " " << i;
        else EXPECT_NEAR(one[i], sliced[i], 1e-5f * std::fabs(one[i]) + 1e-6f) << what << " " << i;
    }
}

// The launch origin the last launch of a run copied into the block.
std::vector<uint32_t> last_origin(const ox::Simulator& sim) {
    const auto lp = read_device<ox::LaunchParams>(sim.params);
    uint32_t o[3];
    std::memcpy(o, reinterpret_cast<const uint8_t*>(&lp) + 1120, sizeof(o));
    return {o[0], o[1], o[2]};
}

}  // namespace

TEST(NvidiaLaunchSlices, BoxesTileTheGridWithinTheBoundAndPollBetweenLaunches) {
    struct Case {
        uint32_t dims[3];
        uint64_t bound;
        uint64_t boxes;
    };
    const Case cases[] = {
        {{7, 5, 3}, 1, 105},          {{7, 5, 3}, 6, 30},     {{7, 5, 3}, 20, 9},
        {{7, 5, 3}, 1000, 1},         {{7, 5, 3}, 0, 105},    {{0, 5, 3}, 10, 0},
        // Beyond the launch limit: the bound is at most 2^30 indices whatever is asked.
        {{1u << 20, 1u << 12, 1u << 10}, uint64_t{1} << 40, 4096},
        {{2048, 1024, 513}, ~uint64_t{0}, 2},
        {{1, 1, 2147483647u}, uint64_t{1} << 30, 2},
    };
    vexa::set_interrupt_poll(&count_poll);
    for (const Case& c : cases) {
        const uint64_t total = uint64_t{c.dims[0]} * c.dims[1] * c.dims[2];
        const bool small = total <= 1000;
        std::vector<int> seen(small ? total : 0, 0);
        uint64_t boxes = 0, covered = 0;
        g_polls = 0;
        ox::for_each_launch_box(c.dims, c.bound, [&](const ox::LaunchBox& b) {
            const uint64_t n = uint64_t{b.size[0]} * b.size[1] * b.size[2];
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, std::min<uint64_t>(std::max<uint64_t>(c.bound, 1), ox::kOptixMaxLaunchIndices));
            for (int k = 0; k < 3; ++k) EXPECT_LE(uint64_t{b.origin[k]} + b.size[k], c.dims[k]);
            if (small)
                for (uint32_t z = 0; z < b.size[2]; ++z)
                    for (uint32_t y = 0; y < b.size[1]; ++y)
                        for (uint32_t x = 0; x < b.size[0]; ++x)
                            ++seen[((b.origin[2] + z) * c.dims[1] + b.origin[1] + y) * c.dims[0] + b.origin[0] + x];
            ++boxes;
            covered += n;
        });
        EXPECT_EQ(boxes, c.boxes) << c.dims[0] << " " << c.bound;
        EXPECT_EQ(covered, total);
        EXPECT_EQ(uint64_t(g_polls), boxes > 0 ? boxes - 1 : 0);
        for (int v : seen) EXPECT_EQ(v, 1);
    }
    vexa::set_interrupt_poll(nullptr);
}

TEST(NvidiaLaunchSlices, HostProviderRefusesALaunchBeyondTheMaximumLaunchSize) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    leaves(s);
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    ox::EnergyBalanceRequest rq;
    rq.n_samples = 1;
    std::vector<float> top, bot;
    sim.run_energy_balance(s, rq, top, bot);
    const auto launch = [&](unsigned w, unsigned h, unsigned d) {
        return ox::api().optixLaunch(sim.pipeline_eb, ctx.stream, sim.params, sizeof(ox::LaunchParams), &sim.sbt_eb,
                                     w, h, d);
    };
    // As OptiX: more than 2^30 indices is an invalid value, however the dimensions share them; none runs.
    const std::vector<std::array<unsigned, 3>> refused{
        {(1u << 30) + 1, 1, 1}, {1u << 15, 1u << 15, 2}, {1, 3, 1u << 29}, {~0u, ~0u, ~0u}};
    for (const auto& d : refused) EXPECT_EQ(launch(d[0], d[1], d[2]), ox::OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(launch(0, 1u << 31, 1u << 31), ox::OPTIX_SUCCESS);
    EXPECT_EQ(launch(3, 3, 1), ox::OPTIX_SUCCESS);
    EXPECT_EQ(vexa::test::error_text([&] { ox::optix_check(launch(1u << 30, 2, 1), "launch eb"); }),
              "OptiX: launch eb (7001)");
}

TEST(NvidiaLaunchSlices, EnergyBalanceInSingleIndexLaunchesGivesTheOneLaunchResults) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    leaves(s);
    const std::vector<float> albedos(s.n_primitives(), 0.3f);
    for (int32_t n_samples : {1, 16}) {
        const bool exact = n_samples == 1;  // one sample: one contribution to each result
        ox::EnergyBalanceRequest rq;
        rq.n_samples = n_samples;
        rq.sun_irradiance = 800.0f;
        rq.sky_diffuse_radiance = 40.0f;
        rq.sun_dir_x = 0.3f;
        rq.sun_dir_z = 0.95f;
        rq.sw_albedos = albedos.data();
        rq.sw_albedo_count = static_cast<int32_t>(albedos.size());
        ox::EnergyBalanceMultibandRequest mb;
        const float sun[2] = {800.0f, 400.0f}, sky[2] = {40.0f, 20.0f};
        mb.n_bands = 2;
        mb.n_samples = n_samples;
        mb.max_depth = 3;
        mb.sun_dir_x = 0.3f;
        mb.sun_dir_z = 0.95f;
        mb.sun_irradiance = sun;
        mb.sky_diffuse_radiance = sky;
        std::vector<float> top[2], bot[2], mb_top[2], mb_bot[2], sunlit[2];
        for (int sliced = 0; sliced < 2; ++sliced) {
            ox::Simulator sim(&ctx, VEXA_PTX_DIR);
            // A two-sided sample counts 6 segments, a multiband one 2 x (3 + 1): one index per launch.
            sim.launch_path_segments = sliced ? 6 : ox::kLaunchPathSegments;
            sim.run_energy_balance(s, rq, top[sliced], bot[sliced]);
            EXPECT_EQ(last_origin(sim), sliced ? (std::vector<uint32_t>{2, 2, uint32_t(n_samples - 1)})
                                               : (std::vector<uint32_t>{0, 0, 0}));
            sim.launch_path_segments = sliced ? 8 : ox::kLaunchPathSegments;
            sim.run_energy_balance_multiband(s, mb, mb_top[sliced], mb_bot[sliced], sunlit[sliced]);
            EXPECT_EQ(last_origin(sim)[2], sliced ? uint32_t(n_samples - 1) : 0u);
        }
        expect_same(top[0], top[1], exact, "top");
        expect_same(bot[0], bot[1], exact, "bottom");
        expect_same(mb_top[0], mb_top[1], exact, "multiband top");
        expect_same(mb_bot[0], mb_bot[1], exact, "multiband bottom");
        expect_same(sunlit[0], sunlit[1], exact, "sunlit fraction");
        for (float v : top[0]) EXPECT_GT(v, 0.0f);
    }
}

TEST(NvidiaLaunchSlices, TurbidLeafTransportInSingleIndexLaunchesGivesTheOneLaunchResults) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    s.set_populate_primitive_soa(true);
    // A unit box of leaves (material 0, medium 0) with the samples inside.
    const std::vector<Vec3f> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    const std::vector<Int3> faces{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                  {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    s.add_instance(s.add_mesh(corners, {}, faces, 0));
    s.add_material(0, -1);
    s.set_num_bands(2);
    s.upload_spectral_params(std::vector<float>(8, 1.0f));
    s.set_optical_turbid_media({1.5f}, {0}, {1}, {0.0f}, {0});
    s.build();
    const std::vector<float> pos{0.5f, 0.5f, 0.5f, 0.2f, 0.7f, 0.3f, 0.8f, 0.3f, 0.9f};
    const std::vector<float> nrm{0, 0, 1, 0.6f, 0, 0.8f, 0, 1, 0};
    const std::vector<int32_t> medium{0, 0, 0}, instance{0, 0, 0}, offsets{0, 0, 0, 0};
    const std::vector<float> sun{800.0f, 400.0f}, sky{40.0f, 20.0f}, rho{0.3f, 0.4f}, back{0.25f, 0.35f},
        tau{0.2f, 0.3f};
    for (int32_t rays : {1, 8}) {
        ox::TurbidLeafRrtRequest rq;
        rq.positions = pos.data();
        rq.normals = nrm.data();
        rq.medium_ids = medium.data();
        rq.instance_ids = instance.data();
        rq.active_medium_offsets = offsets.data();
        rq.n_samples = 3;
        rq.n_bands = 2;
        rq.rays_per_sample = rays;
        rq.max_depth = 4;
        rq.seed = 7;
        rq.sun_dir_x = 0.3f;
        rq.sun_dir_z = 0.95f;
        rq.sun_irradiance = sun.data();
        rq.sky_diffuse_radiance = sky.data();
        rq.medium_reflectance = rho.data();
        rq.medium_back_reflectance = back.data();
        rq.medium_transmittance = tau.data();
        std::vector<float> out[2][5];
        for (int sliced = 0; sliced < 2; ++sliced) {
            ox::Simulator sim(&ctx, VEXA_PTX_DIR);
            sim.launch_path_segments = sliced ? 2 * (4 + 1) : ox::kLaunchPathSegments;  // one index per launch
            sim.run_turbid_leaf_rrt(s, rq, out[sliced][0], out[sliced][1], out[sliced][2], out[sliced][3],
                                    out[sliced][4]);
            EXPECT_EQ(last_origin(sim), sliced ? (std::vector<uint32_t>{2, 1, uint32_t(rays - 1)})
                                               : (std::vector<uint32_t>{0, 0, 0}));
        }
        // One ray: each result has one writer. More rays meet in atomic sums.
        for (int k = 0; k < 5; ++k) expect_same(out[0][k], out[1][k], rays == 1 || k >= 2, "tvl result");
        for (float v : out[0][0]) EXPECT_GT(v, 0.0f);
    }
}

TEST(NvidiaLaunchSlices, MicrowaveImagesInPiecesOfRowsAndSampleRangesAreBitIdentical) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    // A soil square of side 3 in an image of side 4: its edges cross every pixel, so each pixel's value depends on
    // where its samples fall, and a launch that takes the wrong samples or jitters shows.
    s.add_instance(grid_mesh(s, 1, 3.0f, 0.0f, 0));
    vexa::SensorConfig c;
    c.type = 0;
    c.width = 3;
    c.height = 2;
    c.ortho_width = c.ortho_height = 4.0f;
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1};
    std::memcpy(c.camera_to_world, m, sizeof(m));
    s.set_sensor(c);
    s.build();
    ox::MicrowaveRequest rq;
    rq.spp = 8;
    ox::MicrowaveMaterialRecord soil;
    soil.kind = ox::kMicrowaveSoil;
    const float p[12] = {0.3f, 0.2f, 0.25f, 0.1f, 1, 1, 0.1f, 295, 290, 2.9f, 0.01f, 0.05f};
    std::memcpy(soil.params, p, sizeof(p));
    rq.materials = {soil};
    rq.material_map = {0};
    for (bool active : {false, true}) {
        rq.n_channels = active ? 4 : 2;
        // Whole image in one launch; rows of 3 pixels one sample at a time; pieces of 2 and 1 pixels of a row.
        std::vector<float> images[3];
        const uint64_t budgets[3] = {ox::kLaunchPathSegments, 3, 2};
        for (int k = 0; k < 3; ++k) {
            ox::Simulator sim(&ctx, VEXA_PTX_DIR);  // fresh pixel generators
            sim.launch_path_segments = budgets[k];
            images[k] = active ? sim.simulate_active_microwave(s, rq) : sim.simulate_microwave(s, rq);
            const auto lp = read_device<ox::MicrowaveLaunchParams>(sim.mw_params);
            // The last launch: the whole image, or the last row's sample 7 (one per launch) or samples 6-7 (two
            // for a piece of 1 pixel).
            EXPECT_EQ(lp.first_row, k == 0 ? 0 : 1);
            EXPECT_EQ(lp.sample_end, 8);
            EXPECT_EQ(lp.sample_begin, k == 0 ? 0 : k == 1 ? 7 : 6);
            EXPECT_EQ(lp.first_column, k == 2 ? 2 : 0);
        }
        expect_same(images[0], images[1], true, "rows, one sample per launch");
        expect_same(images[0], images[2], true, "pieces of rows");
        for (float v : images[0]) EXPECT_TRUE(std::isfinite(v));
        const std::vector<float> first(images[0].begin(), images[0].begin() + rq.n_channels);
        int differ = 0;
        for (size_t i = 0; i < images[0].size(); ++i) differ += images[0][i] != first[i % rq.n_channels];
        EXPECT_GT(differ, 0) << "the pixels see soil and sky in different shares";
    }
}

TEST(NvidiaLaunchSlices, AnEnergyBalanceGridBeyondTheLaunchLimitRunsInBoundedLaunches) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    s.set_populate_primitive_soa(true);
    // 2,048 ground triangles once and 1,023 single leaves above: 2048 x 1024 x 513 = 2^30 + 2^21 indices, most of
    // them beyond a leaf instance's one triangle (no work), so the run stays short.
    s.add_instance(grid_mesh(s, 32, 10.0f, 0.0f, 0));
    const int32_t leaf =
        s.add_mesh(std::vector<Vec3f>{{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}}, {}, std::vector<Int3>{{0, 1, 2}}, 0);
    std::vector<float> xf;
    for (int i = 0; i < 1023; ++i)
        xf.insert(xf.end(), {1, 0, 0, -4.5f + 0.3f * (i % 31), 0, 1, 0, -4.5f + 0.3f * (i / 31), 0, 0, 1, 1.0f});
    s.add_instances_xform(leaf, xf.data(), 1023);
    s.add_material(0, -1);
    s.set_num_bands(1);
    s.upload_spectral_params(std::vector<float>(4, 1.0f));
    s.build();
    const ox::LaunchSceneView view = s.launch_scene_view();
    ASSERT_EQ(uint64_t(view.max_mesh_triangles) * view.instance_table_count * 513, (uint64_t{1} << 30) + (1u << 21));
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    sim.launch_path_segments = ~uint64_t{0};  // the largest launches allowed
    ox::EnergyBalanceRequest rq;
    rq.n_samples = 513;
    rq.sky_diffuse_radiance = 1.0f;
    rq.two_sided = false;
    std::vector<float> top, bot;
    sim.run_energy_balance(s, rq, top, bot);
    EXPECT_EQ(last_origin(sim), (std::vector<uint32_t>{0, 0, 512}));  // a second launch from sample 512
    ASSERT_EQ(top.size(), size_t(2048 + 1023));
    // A unit sky over the upper hemisphere: pi where nothing is above; the leaves above shade some ground.
    for (float v : top) {
        EXPECT_GT(v, 0.0f);
        EXPECT_LE(v, 3.1417f);
    }
    EXPECT_NEAR(top.back(), 3.14159f, 1e-2f);
}
