// The LiDAR post-processing kernels through the host provider: active ranges, the convolution around them and the
// peak slots, against the host smoothing and peak search of the other back ends, and their edge cases.
#include <gtest/gtest.h>

#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/lidar_postprocess.hpp"
#include "nvidia_test_support.hpp"
#include "scene/lidar_model.hpp"

namespace {

using namespace vexa;

const bool kHost = vexa::test::select_nvidia_host_provider();

template <class T>
struct DeviceVector {
    T* p = nullptr;
    size_t n;
    explicit DeviceVector(const std::vector<T>& v) : n(v.size()) {
        void* q = nullptr;
        optix::api().cudaMalloc(&q, n * sizeof(T) + 16);
        p = static_cast<T*>(q);
        optix::api().cudaMemcpy(p, v.data(), n * sizeof(T), optix::cudaMemcpyHostToDevice);
    }
    ~DeviceVector() { optix::api().cudaFree(p); }
    std::vector<T> host() const {
        std::vector<T> v(n);
        optix::api().cudaMemcpy(v.data(), p, n * sizeof(T), optix::cudaMemcpyDeviceToHost);
        return v;
    }
};

struct Postprocessed {
    std::vector<float> convolved, points;
    std::vector<int32_t> ranges, counts;
};

// P pulses of B bins and W wavelengths, each from the origin (0, 0, 10) straight down.
// The convolved buffer starts as `fill` in every bin.
Postprocessed run(const std::vector<float>& raw, int32_t P, int32_t B, int32_t W, const std::vector<float>& kernel,
                  float threshold, int32_t R, float fill = 0.0f) {
    const int32_t h = static_cast<int32_t>(kernel.size() / 2);
    std::vector<float> o, d;
    for (int32_t p = 0; p < P; ++p) {
        o.insert(o.end(), {0.0f, 0.0f, 10.0f});
        d.insert(d.end(), {0.0f, 0.0f, -1.0f});
    }
    DeviceVector<float> draw(raw), dconv(std::vector<float>(raw.size(), fill)), dk(kernel), dori(o), ddir(d);
    DeviceVector<float> dpts(std::vector<float>(8 * static_cast<size_t>(P * (R > 0 ? R : 0)) + 1, 0.0f));
    DeviceVector<int32_t> dranges(std::vector<int32_t>(2 * P, 0)), dcounts(std::vector<int32_t>(P, -1));
    EXPECT_EQ(optix::run_lidar_postprocess(draw.p, dconv.p, dk.p, dranges.p, dori.p, ddir.p, dpts.p, dcounts.p, P, B, W,
                                           h, 0.0f, 0.5f, threshold, R, nullptr),
              optix::cudaSuccess);
    return {dconv.host(), dpts.host(), dranges.host(), dcounts.host()};
}

TEST(NvidiaLidarPostprocess, MatchesTheHostSmoothingAndPeaksAroundActiveBins) {
    ASSERT_TRUE(kHost);
    // Pulse 0: two surfaces in bins 5 and 12 (two wavelengths); pulse 1: no energy.
    const int32_t P = 2, B = 20, W = 2;
    std::vector<float> raw(P * B * W, 0.0f);
    raw[(5 * W) + 0] = 1.0f;
    raw[(5 * W) + 1] = 0.5f;
    raw[(12 * W) + 1] = 0.25f;
    const LidarPulseKernel k = build_lidar_pulse_kernel(4.0f, 0.5f);
    const Postprocessed r = run(raw, P, B, W, k.taps, 1e-8f, 5, -7.0f);
    EXPECT_EQ(r.ranges, (std::vector<int32_t>{5, 12, B, -1}));
    // Inside the widened active range the convolution is the host smoothing; beyond it the buffer is untouched.
    const std::vector<float> smooth = smooth_lidar_waveform(raw, P, B, W, k);
    for (int32_t b = 0; b < B; ++b)
        for (int32_t w = 0; w < W; ++w) {
            const size_t i = static_cast<size_t>(b * W + w);
            if (b >= 5 - k.half_width && b <= 12 + k.half_width) EXPECT_EQ(r.convolved[i], smooth[i]) << b;
            else EXPECT_EQ(r.convolved[i], -7.0f) << b;
            EXPECT_EQ(r.convolved[B * W + i], -7.0f) << b;  // the pulse without energy
        }
    LidarSettings s;
    s.num_wavelengths = W;
    s.range_resolution = 0.5f;
    s.min_range = 0.0f;
    s.max_returns_per_pulse = 5;
    std::vector<float> expected;
    const std::vector<float> o = {0, 0, 10, 0, 0, 10}, d = {0, 0, -1, 0, 0, -1};
    append_lidar_peak_points(expected, smooth, P, B, s, o.data(), d.data());
    ASSERT_EQ(r.counts, (std::vector<int32_t>{2, 0}));
    ASSERT_EQ(expected.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(r.points[i], expected[i]) << i;
    EXPECT_EQ(r.points[6], 2.75f);  // (5 + 0.5) x 0.5
    EXPECT_EQ(r.points[14], 6.25f);
}

TEST(NvidiaLidarPostprocess, AnEarlierCallsErrorIsNotTheLaunchs) {
    ASSERT_TRUE(kHost);
    // A copy past an allocation fails and leaves its error behind, as a device's runtime does; the post-processing
    // that follows must not report it as its own.
    DeviceVector<float> small(std::vector<float>(4, 0.0f));
    std::vector<float> out(16);
    ASSERT_NE(optix::api().cudaMemcpy(out.data(), small.p, 64, optix::cudaMemcpyDeviceToHost), optix::cudaSuccess);
    const Postprocessed r = run(std::vector<float>(10, 0.0f), 1, 10, 1, {1.0f}, 1e-8f, 2);
    EXPECT_EQ(r.counts, (std::vector<int32_t>{0}));
}

TEST(NvidiaLidarPostprocess, EdgeBinsFlatTopsAndTheReturnCap) {
    ASSERT_TRUE(kHost);
    const int32_t B = 12;
    // With the kernel [1] the convolution copies the raw waveform inside the active range.
    // Pulse 0: peaks in the first and last bins only; pulse 1: a flat top of two bins; pulse 2: four peaks.
    std::vector<float> raw(3 * B, 0.0f);
    raw[0] = 3.0f;
    raw[B - 1] = 2.0f;
    raw[B + 4] = raw[B + 5] = 1.0f;
    for (int32_t b : {1, 3, 5, 7}) raw[2 * B + b] = 1.0f + b;
    const Postprocessed r = run(raw, 3, B, 1, {1.0f}, 1e-8f, 3);
    EXPECT_EQ(r.ranges, (std::vector<int32_t>{0, B - 1, 4, 5, 1, 7}));
    EXPECT_EQ(r.convolved, raw);
    EXPECT_EQ(r.counts, (std::vector<int32_t>{0, 0, 3}));  // capped at 3 of the 4 peaks
    for (int k = 0; k < 3; ++k) {
        const float* slot = r.points.data() + 8 * (2 * 3 + k);
        EXPECT_EQ(slot[3], 2.0f + 2 * k);
        EXPECT_EQ(slot[4], k + 1.0f);
        EXPECT_EQ(slot[5], 3.0f);
        EXPECT_EQ(slot[7], 2.0f);
    }
    // No returns asked: no pulse counts any.
    EXPECT_EQ(run(raw, 3, B, 1, {1.0f}, 1e-8f, 0).counts, (std::vector<int32_t>{0, 0, 0}));
}

}  // namespace
