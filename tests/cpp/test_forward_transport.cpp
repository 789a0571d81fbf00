// CPU forward and flux photon runs: photon sources, thread-count independence, Turbid-layer
// absorption, closed energy budgets, worker errors and the depth override.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/flux_transport.hpp"
#include "cpu/forward_transport.hpp"
#include "cpu/photon_source.hpp"
#include "cpu/photon_threads.hpp"
#include "cpu/photon_walk.hpp"
#include "scene/mesh_generators.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using namespace vexa::embree;
using vexa::test::add_box;
using vexa::test::add_plane;
using vexa::test::add_sphere;

namespace {

Vec3f sun_at(double zenith_deg) {
    const double t = zenith_deg * M_PI / 180.0;
    return Vec3f{0.0f, float(std::sin(t)), float(std::cos(t))};
}

// Periodic 10 m tile: ground (instance 0, reflectance rho_ground) and a Turbid layer over the whole tile
// between z = 1 and z = 3 whose leaves have reflectance rho_leaf. Spectral layout: sun E [2], ground
// [2], leaf [2], sky [2].
void turbid_layer_scene(EmbreeSceneManager& s, float lad, float rho_ground, float rho_leaf, double zenith,
                        bool sky = false, float tile = 10.0f) {
    s.set_num_bands(2);
    s.upload_spectral_params({1000.0f, 500.0f, rho_ground, rho_ground, rho_leaf, 0.5f * rho_leaf, 40.0f, 20.0f});
    const int32_t ground = s.add_material(0, 2);
    const int32_t leaf = s.add_material(0, 4);  // bounds the medium and gives its leaves their optics
    s.add_instance(add_plane(s, 200.0f, ground), 5.0f, 5.0f, 0.0f);
    s.add_instance(add_box(s, {0, 0, 1}, {tile, tile, 3}, leaf));
    s.set_optical_turbid_media({lad}, {0}, {1}, {0.0f}, {-1, 0});
    s.set_emitter(0, sun_at(zenith), 0);
    if (sky) s.set_sky(6);
    s.set_repetitive(8, tile, tile);
    s.set_measurement_plane(3.0f);
    s.build();
}

OpticalForwardResult forward(const EmbreeSceneManager& s, int64_t n, int threads, bool per_leaf = true,
                             float prob_sun = 1.0f, std::vector<float> dirs = {}) {
    OpticalForwardResult r;
    const int32_t nd = static_cast<int32_t>(dirs.size() / 3);
    optical_forward_cpu(r, s, 2, 2, {-1.0f, 0.5f, 2.0f, 10.0f}, n, 2, per_leaf, prob_sun,
                        FloatSpan{dirs.data(), dirs.size()}, nd, 32, 3, threads, {}, -1);
    return r;
}

double sum_band(const std::vector<float>& v, int band, int bands = 2) {
    double s = 0;
    for (size_t i = band; i < v.size(); i += bands) s += v[i];
    return s;
}

}  // namespace

TEST(ForwardPhotonSource, EntrySamplersOfABox) {
    const SunEntry sun = sample_sun_entry({0, 0, 0}, {10, 10, 2}, {0, 0, -1}, 0.7f, 0.25f, 0.5f);
    EXPECT_FLOAT_EQ(sun.factor, 1.0f);
    EXPECT_FLOAT_EQ(sun.position.z, 2.1f);
    EXPECT_FLOAT_EQ(sun.position.x, 2.5f);
    int top = 0;
    const int n = 18000;
    for (int i = 0; i < n; ++i) {
        const SkyEntry e = sample_sky_entry({0, 0, 0}, {10, 10, 2}, (i + 0.5f) / n, 0.3f, 0.6f, 0.4f, 0.2f);
        EXPECT_FLOAT_EQ(e.factor, 1.8f);
        top += e.position.z > 2.0f;
        // The direction points into the box through the chosen face.
        const Vec3f c{5, 5, 1};
        EXPECT_LT(dot(e.direction, e.position - c), 0.0f);
    }
    EXPECT_NEAR(double(top) / n, 100.0 / 180.0, 1e-3);
}

TEST(ForwardPhotonSource, PeriodicSunPhotonAndSourceChoice) {
    EmbreeSceneManager s;
    s.set_num_bands(1);
    s.upload_spectral_params({700.0f, 0.5f, 20.0f});
    s.add_material(0, 1);
    s.add_instance(add_plane(s, 50.0f, 0));
    s.set_emitter(0, {0, 0, 1}, 0);
    s.set_repetitive(2, 4.0f, 4.0f);
    s.build();
    Pcg32 rng;
    ForwardPhoton ph;
    ASSERT_TRUE(start_forward_photon(s, 7, kRngSaltForwardPhotons, 4.0f, 4.0f, 0.25, 0.5f, 1, rng, ph));
    Pcg32 ref = pcg32_stream(7, 0, kRngSaltForwardPhotons);
    const float u1 = ref.next_float(), u2 = ref.next_float();  // no sky: the first draw is the entry
    EXPECT_FLOAT_EQ(ph.position.x, u1 * 4.0f);
    EXPECT_FLOAT_EQ(ph.position.y, u2 * 4.0f);
    EXPECT_FLOAT_EQ(ph.position.z, 0.1f);
    EXPECT_FLOAT_EQ(ph.direction.z, -1.0f);
    EXPECT_DOUBLE_EQ(ph.weights[0], 700.0);
    EXPECT_DOUBLE_EQ(ph.power_scale, 0.5);  // no sky: prob_sun 0.5 still scales
    EXPECT_TRUE(ph.from_sun && ph.periodic);
    // A sun at the horizon refuses every photon.
    s.update_emitter_direction({1, 0, 0.005f});
    EXPECT_FALSE(start_forward_photon(s, 7, kRngSaltForwardPhotons, 4.0f, 4.0f, 0.25, 1.0f, 1, rng, ph));
}

TEST(ForwardTransport, ResultsDoNotDependOnThreadCount) {
    EmbreeSceneManager s;
    turbid_layer_scene(s, 0.6f, 0.2f, 0.4f, 35.0, true);
    const std::vector<float> dirs{0, 0, 1, 0.5f, 0.0f, 0.866f};
    const OpticalForwardResult a = forward(s, 3000, 1, true, 0.7f, dirs);
    const OpticalForwardResult b = forward(s, 3000, 5, true, 0.7f, dirs);
    for (auto member : {&OpticalForwardResult::grid, &OpticalForwardResult::leaf, &OpticalForwardResult::brf,
                        &OpticalForwardResult::albedo, &OpticalForwardResult::escaped, &OpticalForwardResult::incident,
                        &OpticalForwardResult::grid_direct, &OpticalForwardResult::grid_diffuse}) {
        const auto& x = a.*member;
        const auto& y = b.*member;
        ASSERT_EQ(x.size(), y.size());
        ASSERT_FALSE(x.empty());
        for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-5 * std::fabs(x[i]) + 1e-3) << i;
    }
    OpticalFluxResult f1, f3;
    optical_flux_cpu(f1, s, 3, 3, 3000, 2, 0.7f, 0, 32, 3, 1, {}, true);
    optical_flux_cpu(f3, s, 3, 3, 3000, 2, 0.7f, 0, 32, 3, 3, {}, true);
    for (auto member : {&OpticalFluxResult::downwelling, &OpticalFluxResult::upwelling, &OpticalFluxResult::grid,
                        &OpticalFluxResult::leaf, &OpticalFluxResult::escaped}) {
        const auto& x = f1.*member;
        const auto& y = f3.*member;
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-5 * std::fabs(x[i]) + 1e-3) << i;
    }
}

// 16 instances of a 20480-triangle sphere over a plane, 2 bands: with 2 threads every worker keeps its own leaf
// tally, with 16 threads they would exceed the per-thread budget and add to one shared buffer.
void spheres_scene(EmbreeSceneManager& s) {
    s.set_num_bands(2);
    s.upload_spectral_params({1000.0f, 500.0f, 0.2f, 0.3f, 0.4f, 0.5f});
    s.add_material(0, 2);
    s.add_material(0, 4);
    s.add_instance(add_plane(s, 5.0f, 0), 5.0f, 5.0f, 0.0f);
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_sphere(0.9f, 0.0f, 0.0f, 0.0f, 5, p, n, t);
    std::vector<Vec3f> v, vn;
    for (size_t i = 0; i < p.size(); i += 3) {
        v.push_back({p[i], p[i + 1], p[i + 2]});
        vn.push_back({n[i], n[i + 1], n[i + 2]});
    }
    std::vector<Int3> tri;
    for (size_t i = 0; i < t.size(); i += 3) tri.push_back({t[i], t[i + 1], t[i + 2]});
    const int32_t ball = s.add_mesh(v, vn, tri, 1);
    for (int i = 0; i < 16; ++i) s.add_instance(ball, 1.25f + 2.5f * (i % 4), 1.25f + 2.5f * (i / 4), 1.5f);
    s.set_emitter(0, sun_at(20.0), 0);
    s.set_repetitive(4, 10.0f, 10.0f);
    s.set_measurement_plane(2.5f);
    s.build();
}

TEST(ForwardTransport, LeafTallyIsTheSameSharedOrPerThread) {
    EmbreeSceneManager s;
    spheres_scene(s);
    ASSERT_GT(s.n_primitives() * 2 * 8 * 16, int64_t(64) << 20);
    const OpticalForwardResult a = forward(s, 20000, 2);
    const OpticalForwardResult b = forward(s, 20000, 16);
    ASSERT_EQ(a.leaf.size(), size_t(s.n_primitives()) * 2);
    ASSERT_EQ(a.leaf.size(), b.leaf.size());
    double total = 0;
    for (size_t i = 0; i < a.leaf.size(); ++i) {
        EXPECT_NEAR(a.leaf[i], b.leaf[i], 1e-5 * std::fabs(a.leaf[i]) + 1e-6) << i;
        total += a.leaf[i];
    }
    // Leaf tallies hold the same absorption as the grid.
    EXPECT_NEAR(total, sum_band(a.grid, 0) + sum_band(a.grid, 1), 1e-4 * total);
}

TEST(ForwardTransport, SharedLeafTallyLosesNoAdditionWhenEveryThreadAddsToOnePart) {
    // A black ground takes every photon on its first hit, so all leaf additions of all 16 threads go to the same
    // four values (one part of the shared buffer); 16 spheres out of the photons' reach below it make the leaf
    // tally too large to keep per thread. A 4 m tile, 2^20 photons and irradiances 1 and 0.5 make every
    // addition 2^-16 or 2^-17: the sums are exact, so the leaf total is the incident power and the grid total
    // exactly.
    EmbreeSceneManager s;
    s.set_num_bands(2);
    s.upload_spectral_params({1.0f, 0.5f, 0.0f, 0.0f});
    s.add_material(0, 2);
    s.add_instance(add_plane(s, 50.0f, 0), 2.0f, 2.0f, 0.0f);
    const int32_t ball = add_sphere(s, 0.9f, 0, 5);
    for (int i = 0; i < 16; ++i) s.add_instance(ball, 0.5f + (i % 4), 0.5f + (i / 4), -5.0f);
    s.set_emitter(0, {0, 0, 1}, 0);
    s.set_repetitive(2, 4.0f, 4.0f);
    s.build();
    ASSERT_GT(s.n_primitives() * 2 * 8 * 16, int64_t(64) << 20);
    const OpticalForwardResult r = forward(s, int64_t{1} << 20, 16);
    for (int band = 0; band < 2; ++band) {
        const double incident = 16.0 * (band == 0 ? 1.0 : 0.5);
        EXPECT_EQ(sum_band(r.grid, band), incident) << band;
        EXPECT_EQ(sum_band(r.leaf, band), incident) << band;
    }
}

TEST(ForwardTransport, LeafTalliesOfConsecutiveRunsAreTheirOwn) {
    // Leaf tally memory is reused from run to run: each run, shared or per thread, with other scenes' runs in
    // between, tallies its own photons alone.
    EmbreeSceneManager s, layer;
    spheres_scene(s);
    turbid_layer_scene(layer, 0.6f, 0.2f, 0.4f, 35.0);
    for (int threads : {16, 2}) {
        const OpticalForwardResult a = forward(s, 5000, threads);
        const OpticalForwardResult other = forward(layer, 2000, threads);
        const OpticalForwardResult b = forward(s, 5000, threads);
        const OpticalForwardResult c = forward(s, 5000, 16 + 2 - threads);
        ASSERT_FALSE(other.leaf.empty());
        ASSERT_EQ(a.leaf.size(), b.leaf.size());
        ASSERT_EQ(a.leaf.size(), c.leaf.size());
        double total = 0;
        for (size_t i = 0; i < a.leaf.size(); ++i) {
            EXPECT_NEAR(a.leaf[i], b.leaf[i], 1e-5 * std::fabs(a.leaf[i]) + 1e-6) << threads << " " << i;
            EXPECT_NEAR(a.leaf[i], c.leaf[i], 1e-5 * std::fabs(a.leaf[i]) + 1e-6) << threads << " " << i;
            total += b.leaf[i];
        }
        EXPECT_NEAR(total, sum_band(b.grid, 0) + sum_band(b.grid, 1), 1e-4 * total) << threads;
    }
}

TEST(ForwardTransport, BlackLeafLayerAbsorbsBeerLambertShare) {
    // Spherical leaves (G = 1/2), LAI = 2 x 0.8: fPAR = 1 - exp(-G LAI / cos(theta_s)) for the direct beam.
    // The 1 m tile at 50 degrees starts 12% of the photons beyond the tile's edge, where they enter
    // the tile through a wall that coincides with the layer's side.
    for (auto [zenith, tile] : {std::pair{0.0, 10.0f}, std::pair{40.0, 10.0f}, std::pair{50.0, 1.0f}}) {
        EmbreeSceneManager s;
        turbid_layer_scene(s, 0.8f, 0.0f, 0.0f, zenith, false, tile);
        const int64_t n = 20000;
        const OpticalForwardResult r = forward(s, n, 0);
        const double incident = 1000.0 * std::cos(zenith * M_PI / 180.0) * tile * tile;
        const double expected = 1.0 - std::exp(-0.5 * 1.6 / std::cos(zenith * M_PI / 180.0));
        const double medium = r.leaf[r.leaf.size() - 2] / incident;  // medium 0, band 0 after the triangles
        const double se = std::sqrt(expected * (1 - expected) / n);
        EXPECT_NEAR(medium, expected, 4 * se) << "zenith " << zenith;
        EXPECT_NEAR(r.incident[0] / incident, 1.0, 1e-5);
        // Black leaves over a black ground: next to nothing escapes (a wrap that lands within the 2e-4
        // step above the ground can carry a photon below it) and the layers split the same power.
        EXPECT_LT(sum_band(r.escaped, 0) / incident, 5e-4);
        double layer1 = 0;
        for (int c = 0; c < 4; ++c) layer1 += r.grid[(4 + c) * 2];  // layer [0.5, 2) holds the medium's lower part
        EXPECT_GT(layer1, 0.0);
    }
}

TEST(ForwardTransport, TurbidClosedBudgetBalancesBandByBand) {
    // Reflective leaves over a reflective ground, periodic: absorbed (layers) + escaped = incident.
    EmbreeSceneManager s;
    turbid_layer_scene(s, 0.7f, 0.3f, 0.45f, 30.0, true);
    const int k = 5, n = 2000;
    std::vector<double> prev(4, 0.0), chunks[4];
    for (int i = 1; i <= k; ++i) {
        const OpticalForwardResult r = forward(s, int64_t(n) * i, 0, false, 0.6f);
        for (int b = 0; b < 2; ++b) {
            const double scale = double(n) * i;
            const double total = (sum_band(r.grid, b) + r.escaped[b]) * scale;
            const double inc = r.incident[b] * scale;
            chunks[b].push_back((total - prev[b]) / n);
            chunks[2 + b].push_back((inc - prev[2 + b]) / n);
            prev[b] = total;
            prev[2 + b] = inc;
        }
    }
    for (int b = 0; b < 2; ++b) {
        double mean = 0, mean_inc = 0, var = 0;
        std::vector<double> diff;
        for (int i = 0; i < k; ++i) diff.push_back(chunks[b][i] - chunks[2 + b][i]);
        for (double d : diff) mean += d / k;
        for (double d : diff) var += (d - mean) * (d - mean) / (k - 1);
        for (double v : chunks[2 + b]) mean_inc += v / k;
        const double se = std::sqrt(var / k);
        EXPECT_LE(std::fabs(mean), 4 * se + 1e-4 * mean_inc) << "band " << b << " mean " << mean << " se " << se;
    }
}

TEST(ForwardTransport, WorkerExceptionReachesCaller) {
    std::atomic<int64_t> traced{0};
    EXPECT_THROW(run_photon_batches(50000, 4, {}, std::chrono::steady_clock::now(),
                                    [&](int, uint64_t i) {
                                        if (i == 777) throw std::runtime_error("photon 777 failed");
                                        traced.fetch_add(1);
                                    }),
                 std::runtime_error);
    EXPECT_LT(traced.load(), 50000);
    // Later batches never start after a failure, and progress is not reported for the failed batch.
    int calls = 0;
    EXPECT_THROW(run_photon_batches(2500000, 2, [&](int64_t, int64_t, double) { ++calls; },
                                    std::chrono::steady_clock::now(),
                                    [&](int, uint64_t i) {
                                        if (i == 1500000) throw std::length_error("second batch");
                                    }),
                 std::length_error);
    EXPECT_EQ(calls, 1);
}

// A pending interrupt is seen even when every batch ends inside one wait of the calling thread (a fast
// machine with short batches used to run on to the end).
TEST(ForwardTransport, InterruptStopsShortBatches) {
    struct PollGuard {
        ~PollGuard() { set_interrupt_poll(nullptr); }
    } restore;
    static std::atomic<int> polls{0};
    polls = 0;
    set_interrupt_poll([] {
        ++polls;
        throw std::range_error("interrupted");
    });
    int calls = 0;
    std::atomic<int64_t> traced{0};
    EXPECT_THROW(run_photon_batches(4 * kPhotonBatchSize, 2, [&](int64_t, int64_t, double) { ++calls; },
                                    std::chrono::steady_clock::now(), [&](int, uint64_t) { traced.fetch_add(1); }),
                 std::range_error);
    EXPECT_EQ(polls.load(), 1);
    EXPECT_EQ(calls, 0);
    EXPECT_LE(traced.load(), kPhotonBatchSize);
}

TEST(ForwardTransport, MaxDepthOverrideFromEnvironment) {
    EmbreeSceneManager s;
    turbid_layer_scene(s, 0.0f, 0.3f, 0.0f, 0.0);  // empty medium: photons reach the ground
    // The ground absorbs 70 % at a path's first interaction; what it reflects escapes on paths of two or more.
    auto run = [&](int32_t max_depth) {
        OpticalForwardResult r;
        optical_forward_cpu(r, s, 1, 1, {-1.0f, 10.0f}, 200, 2, false, 1.0f, {}, 0, max_depth, 3, 2, {}, -1);
        return std::pair<double, double>(sum_band(r.grid, 0), r.escaped.at(0));
    };
    unsetenv("VEXA_MAX_DEPTH");
    const auto deep = run(16);
    EXPECT_NEAR(deep.first, 0.7 * 1000.0 * 100.0, 1e-2);
    EXPECT_NEAR(deep.second, 0.3 * 1000.0 * 100.0, 1e-2);
    for (const char* ignored : {"0", "-4", "deep"}) {
        setenv("VEXA_MAX_DEPTH", ignored, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run(16), deep) << ignored;
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("VEXA_MAX_DEPTH"), std::string::npos);
    }
    setenv("VEXA_MAX_DEPTH", "1x", 1);
    testing::internal::CaptureStdout();
    const auto one = run(16);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[CPU fwd] VEXA_MAX_DEPTH=1\n"), std::string::npos);
    EXPECT_NEAR(one.first, 0.7 * 1000.0 * 100.0, 1e-2);
    EXPECT_EQ(one.second, 0.0);
    // The flux run reads the same override: one interaction records the ground's arrival and nothing leaving.
    OpticalFluxResult f;
    testing::internal::CaptureStdout();
    optical_flux_cpu(f, s, 1, 1, 200, 2, 1.0f, 0, 16, 3, 2, {}, false);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[CPU flux] VEXA_MAX_DEPTH=1\n"), std::string::npos);
    EXPECT_NEAR(f.downwelling[0], 1000.0 * 100.0, 1e-2);
    const float up_one = f.upwelling[0];
    unsetenv("VEXA_MAX_DEPTH");
    optical_flux_cpu(f, s, 1, 1, 200, 2, 1.0f, 0, 16, 3, 2, {}, false);
    EXPECT_GT(f.upwelling[0], up_one);
    // The caller's depth below 1 is refused whatever the environment says.
    setenv("VEXA_MAX_DEPTH", "4", 1);
    EXPECT_THROW(run(0), std::invalid_argument);
    EXPECT_THROW(optical_flux_cpu(f, s, 1, 1, 200, 2, 1.0f, 0, 0, 3, 2, {}, false), std::invalid_argument);
    unsetenv("VEXA_MAX_DEPTH");
}

TEST(ForwardTransport, CellIndexClampsColumnsAndLayers) {
    struct Case {
        Vec3f p;
        std::vector<float> heights;
        int64_t want;
    };
    // nx = 3, ny = 2, cx = cy = 1: index ix + 3 (iy + 2 iz).
    const std::vector<Case> cases = {
        {{0.5f, 0.5f, 5.0f}, {0, 1, 2}, 0 + 3 * (0 + 2 * 1)},   // above every layer: the top layer
        {{0.5f, 0.5f, -1.0f}, {0, 1, 2}, 0},                    // below every layer: layer 0
        {{-0.3f, 1.5f, 0.5f}, {0, 1, 2}, 0 + 3 * 1},            // x = -0.3 truncates to column 0
        {{7.0f, -4.0f, 1.5f}, {0, 1, 2}, 2 + 3 * (0 + 2 * 1)},  // outside the area: edge cells
        {{2.5f, 1.5f, 1.5f}, {0, 1, 2}, 2 + 3 * (1 + 2 * 1)},
        {{1.7f, 0.4f, 0.5f}, {0, 1, 2}, 1},                      // inside: x = 1.7 truncates to column 1
        {{0.5f, 0.5f, 0.5f}, {2, 0, 1}, 0 + 3 * (2 * 1)},       // unsorted: [2, 0) never matches, [0, 1) does
    };
    for (const Case& c : cases) EXPECT_EQ(forward_cell_index(c.p, 1.0f, 1.0f, 3, 2, c.heights), c.want);
}

TEST(ForwardPhotonWalk, InteractionReflectanceBySideAndType) {
    // Two bands; blocks: front reflectance, back reflectance, transmittance.
    const float spectral[6] = {0.3f, 0.1f, 0.2f, 0.05f, 0.4f, 0.5f};
    struct Case {
        int32_t type;
        bool back;
        int32_t band;
        float want;
    };
    const std::vector<Case> cases = {
        {kMaterialLambertian, false, 0, 0.3f}, {kMaterialLambertian, true, 1, 0.1f},  // one block, both sides
        {kMaterialRpv, false, 1, 0.1f},
        {kMaterialTwoSided, false, 0, 0.3f + 0.4f}, {kMaterialTwoSided, true, 0, 0.2f + 0.4f},
        {kMaterialTwoSided, true, 1, 0.05f + 0.5f}, {7, false, 0, 0.0f},  // other types absorb everything
    };
    for (const Case& c : cases) {
        MaterialRecord m;
        m.type = c.type;
        EXPECT_FLOAT_EQ(interaction_reflectance(m, spectral, 2, c.band, c.back), c.want) << c.type << " " << c.back;
    }
}

TEST(ForwardPhotonWalk, ObservationsAfterAScatterForgetTheSunPath) {
    // Only a sun photon not yet scattered shares its path with what it sees (the hotspot): an observation after a
    // leaf or ground scatter is made through the plain transmittance, with no sun leg for the tally to correlate.
    struct Probe {
        int64_t first_with_leg = 0, later = 0, later_with_leg = 0, leaf_later = 0;
        int32_t seen = 0;
        void note(const PhotonState<double>& ph, bool leaf) {
            if (seen++ == 0) {
                first_with_leg += ph.sun_leg != nullptr;
                return;
            }
            ++later;
            leaf_later += leaf;
            later_with_leg += ph.sun_leg != nullptr;
        }
        void start(const PhotonState<double>&) { seen = 0; }
        void surface(const PhotonState<double>& ph, const SurfaceHit&, const TangentFrame&, Vec3f,
                     const MaterialRecord&, const double*) {
            note(ph, false);
        }
        void collision(const PhotonState<double>& ph, Vec3f, int32_t, const TangentFrame&, Vec3f,
                       const MaterialRecord&, bool, const double*) {
            note(ph, true);
        }
        void escape(const PhotonState<double>&, int32_t) {}
    };
    EmbreeSceneManager s;
    turbid_layer_scene(s, 1.5f, 0.3f, 0.9f, 30.0);
    PhotonWalkSettings cfg;
    cfg.extent_x = cfg.extent_y = 10.0f;
    cfg.power_per_photon = 1.0;
    cfg.num_bands = 2;
    cfg.max_depth = 32;
    std::vector<double> weights(2), absorbed(2);
    CpuPhotonWalker w(s, 2);
    w.weights = weights.data();
    w.absorbed = absorbed.data();
    Probe probe;
    for (uint64_t i = 0; i < 2000; ++i) walk_forward_photon<true>(w, i, cfg, probe);
    EXPECT_GT(probe.first_with_leg, 1000);
    EXPECT_GT(probe.leaf_later, 1000);
    EXPECT_EQ(probe.later_with_leg, 0) << "of " << probe.later;
}
