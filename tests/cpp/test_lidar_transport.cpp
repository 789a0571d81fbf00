// CPU LiDAR: beam grid, pulse kernel, bin count, Turbid volume returns and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/lidar_transport.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using namespace vexa::embree;
using vexa::test::add_box;

namespace {

// Ground (reflectance 0.4) at z = 0 and a Turbid slab (leaf reflectance 0.5) between z = 2 and z = 4.
void slab_scene(EmbreeSceneManager& s) {
    s.set_num_bands(1);
    s.upload_spectral_params({1.0f, 0.4f, 0.5f});
    const int32_t ground = s.add_material(0, 1);
    const int32_t leaf = s.add_material(0, 2);
    std::vector<Vec3f> v{{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
    s.add_instance(s.add_mesh(v, {}, {Int3{0, 1, 2}, Int3{0, 2, 3}}, ground));
    s.add_instance(add_box(s, {-5, -5, 2}, {5, 5, 4}, leaf));
    s.set_optical_turbid_media({0.5f}, {0}, {1}, {0.0f}, {-1, 0});
    s.set_emitter(0, {0, 0, 1}, 0);
    s.build();
}

}  // namespace

TEST(LidarTransport, BeamGridKernelAndBins) {
    const LidarBeamGrid g = build_lidar_beam_grid(10);
    EXPECT_EQ(g.weights.size(), 81u);
    double sum = 0;
    for (float w : g.weights) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_EQ(build_lidar_beam_grid(2).weights.size(), 5u);  // centre, (+-1, 0) and (0, +-1)
    const LidarBeamGrid one = build_lidar_beam_grid(1);      // only the corners: none inside the disc
    ASSERT_EQ(one.weights.size(), 1u);
    EXPECT_EQ(one.offsets, (std::vector<float>{0.0f, 0.0f}));
    const LidarPulseKernel k = build_lidar_pulse_kernel(4.0f, 0.15f);
    EXPECT_EQ(k.half_width, 6);
    EXPECT_EQ(k.taps.size(), 13u);
    EXPECT_EQ(lidar_bin_count(0.0f, 100.0f, 0.15f), 667);
}

TEST(LidarTransport, TurbidSlabGivesVolumeReturnsInsideItsRange) {
    EmbreeSceneManager s;
    slab_scene(s);
    const float o[3] = {0, 0, 10}, d[3] = {0, 0, -1};
    LidarSettings st;
    st.range_resolution = 0.1f;
    st.max_range = 20.0f;
    st.beam_samples_per_dim = 4;
    LidarResult r;
    lidar_cpu(r, s, FloatSpan{o, 3}, FloatSpan{d, 3}, 1, st, 2, {});
    // The raw histogram is blurred, so look well inside and outside the slab (ranges 6 to 8 m).
    auto at = [&](float range) { return r.waveform[static_cast<size_t>(range / 0.1f)]; };
    EXPECT_EQ(at(4.0f), 0.0f);
    EXPECT_GT(at(6.5f), 0.0f);
    EXPECT_GT(at(6.5f), at(7.5f));  // attenuated deeper in the slab
    EXPECT_EQ(at(9.0f), 0.0f);
    // The ground return behind the slab is attenuated by the slab's two-way optical depth.
    ASSERT_GE(r.n_returns, 1);
    const float ground_range = r.points[8 * (r.n_returns - 1) + 6];
    EXPECT_NEAR(ground_range, 10.0f, 0.1f);
    // A range window ending inside the slab leaves the bins beyond it empty and finds no ground.
    st.max_range = 7.0f;
    LidarResult cut;
    lidar_cpu(cut, s, FloatSpan{o, 3}, FloatSpan{d, 3}, 1, st, 2, {});
    EXPECT_EQ(cut.n_bins, 71);
    EXPECT_GT(cut.waveform[65], 0.0f);
    for (int i = 0; i < cut.n_returns; ++i) EXPECT_LT(cut.points[8 * i + 6], 7.0f);
}

TEST(LidarTransport, WaveformsDoNotDependOnThreadCount) {
    EmbreeSceneManager s;
    slab_scene(s);
    std::vector<float> o, d;
    for (int p = 0; p < 17; ++p) {
        o.insert(o.end(), {-6.0f + 0.7f * p, 0.5f, 12.0f});
        d.insert(d.end(), {0.1f, 0.0f, -0.995f});
    }
    LidarSettings st;
    LidarResult a, b;
    lidar_cpu(a, s, FloatSpan{o.data(), o.size()}, FloatSpan{d.data(), d.size()}, 17, st, 1, {});
    lidar_cpu(b, s, FloatSpan{o.data(), o.size()}, FloatSpan{d.data(), d.size()}, 17, st, 4, {});
    EXPECT_EQ(a.waveform, b.waveform);
    EXPECT_EQ(a.points, b.points);
    int progress_calls = 0;
    LidarResult c;
    st.direct_mode = true;
    lidar_cpu(c, s, FloatSpan{o.data(), o.size()}, FloatSpan{d.data(), d.size()}, 17, st, 3,
              [&](int64_t done, int64_t total, double) {
                  ++progress_calls;
                  EXPECT_EQ(done, 17);
                  EXPECT_EQ(total, 17);
              });
    EXPECT_EQ(progress_calls, 1);
    EXPECT_EQ(c.n_returns, 17);
    EXPECT_TRUE(c.waveform.empty());
}
