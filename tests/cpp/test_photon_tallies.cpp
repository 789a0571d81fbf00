// Host twins of the photon runs' device formats: fixed-point tally words, the radiation field's
// accumulator regions, and the shared LiDAR post-processing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/fixed_point.hpp"
#include "scene/lidar_model.hpp"
#include "scene/photon_budget.hpp"
#include "vulkan/vulkan_forward.hpp"

namespace {

TEST(FixedPointWords, SplitsExactlyAndSaturates) {
    struct Case {
        float v;
        uint32_t low, high;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{0.0f, 0, 0},          {-1.0f, 0, 0},           {nan, 0, 0},
                          {1.0f, 0, 1},          {0.5f, 0x80000000u, 0},  {0x1p-19f, 0x2000u, 0},
                          {3.75f, 0xC0000000u, 3}, {1e-12f, 0, 0},          {4294967040.0f, 0, 4294967040u},
                          {5e9f, 0xffffffffu, 0xffffffffu}};
    for (const Case& c : cases) {
        const vexa::FixedPointWords w = vexa::fixed_point_words(c.v);
        EXPECT_EQ(w.low, c.low) << c.v;
        EXPECT_EQ(w.high, c.high) << c.v;
    }
    // Every float with at most 32 fraction bits reads back exactly.
    for (float v : {0x1p-32f, 1.0f + 0x1p-23f, 12345.678f, 0.1f}) {
        const vexa::FixedPointWords w = vexa::fixed_point_words(v);
        EXPECT_EQ(static_cast<float>(vexa::fixed_point_value(w.low, w.high)), v);
    }
}

TEST(ForwardAccumulatorRegions, AlignEachTally) {
    // 2 bands, 10 grid values, 5 elements: regions at multiples of the alignment.
    const auto r = vexa::vulkan::forward_accumulator_regions(10, 5 * 2, 2, 256);
    const std::array<uint64_t, 8> expected{0, 256, 512, 768, 1024, 1280, 1536, 1616};
    EXPECT_EQ(r, expected);
    const auto packed = vexa::vulkan::forward_accumulator_regions(10, 10, 2, 1);  // at least 4-byte aligned
    EXPECT_EQ(packed[7], 8u * (10 + 10 + 2 + 2 + 2 + 10 + 10));
}

TEST(ForwardSourceIncident, CountsOnlyStartedSources) {
    const float spectral[] = {1000.0f, 50.0f};
    vexa::EmitterConfig sun;
    sun.direction[0] = 0.6f;
    sun.direction[1] = 0.0f;
    sun.direction[2] = 0.8f;
    sun.spectral_offset = 0;
    vexa::SkyConfig sky;
    sky.uniform_offset = 1;
    const double area = 10.0 * 10.0;
    const double E = 0.8f * 1000.0, L = 3.1415927f * 50.0;
    EXPECT_NEAR(vexa::forward_source_incident(spectral, 1, sun, sky, 10, 10, 0.5f)[0], area * (E + L), 1e-6);
    EXPECT_NEAR(vexa::forward_source_incident(spectral, 1, sun, sky, 10, 10, 1.0f)[0], area * E, 1e-6);
    EXPECT_NEAR(vexa::forward_source_incident(spectral, 1, sun, sky, 10, 10, 0.0f)[0], area * L, 1e-6);
    vexa::SkyConfig none;  // no sky: sun photons carry 1 / prob_sun
    EXPECT_NEAR(vexa::forward_source_incident(spectral, 1, sun, none, 10, 10, 0.5f)[0], area * E * 2.0, 1e-6);
    EXPECT_EQ(vexa::forward_source_incident(spectral, 1, sun, none, 10, 10, 0.0f)[0], 0.0);
    sun.direction[2] = -0.8f;  // sun below the horizon: the sky alone
    EXPECT_NEAR(vexa::forward_source_incident(spectral, 1, sun, sky, 10, 10, 0.5f)[0], area * L, 1e-6);
    sun.direction[2] = 0.005f;  // too close to the horizon: no photon starts
    EXPECT_EQ(vexa::forward_source_incident(spectral, 1, sun, sky, 10, 10, 0.5f)[0], 0.0);
    // escaped = incident - (terrain + grid of the band), never negative; no terrain counts as zero.
    EXPECT_EQ(vexa::forward_escaped({10.0f, 20.0f}, {1.0f, 2.0f}, {1, 2, 3, 4}, 2), (std::vector<float>{5.0f, 12.0f}));
    EXPECT_EQ(vexa::forward_escaped({10.0f}, {}, {4, 30}, 1), (std::vector<float>{0.0f}));
    EXPECT_EQ(vexa::forward_escaped({10.0f}, {}, {4, 3}, 1), (std::vector<float>{3.0f}));
}

TEST(LidarPeaks, PlateausAndEdgesAreNoPeaks) {
    vexa::LidarSettings s;
    s.range_resolution = 1.0f;
    s.min_range = 0.0f;
    s.num_wavelengths = 1;
    s.peak_threshold = 0.5f;
    const float origin[] = {0, 0, 10}, direction[] = {0, 0, -2};  // not normalised: points follow it as given
    std::vector<float> points;
    vexa::append_lidar_peak_points(points, {0, 2, 5, 5, 1}, 1, 5, s, origin, direction);
    EXPECT_TRUE(points.empty());
    vexa::append_lidar_peak_points(points, {3, 1, 4, 1, 5, 9, 2}, 1, 7, s, origin, direction);
    ASSERT_EQ(points.size(), 16u);
    EXPECT_EQ(points[3], 4.0f);
    EXPECT_EQ(points[6], 2.5f);
    EXPECT_EQ(points[2], 10.0f - 2.0f * 2.5f);
    EXPECT_EQ(points[12], 2.0f);  // second of two returns
    EXPECT_EQ(points[13], 2.0f);
    s.max_returns_per_pulse = 0;
    points.clear();
    vexa::append_lidar_peak_points(points, {3, 1, 4, 1, 5, 9, 2}, 1, 7, s, origin, direction);
    EXPECT_TRUE(points.empty());
}

}  // namespace

// The waveform's memory check compares with what the machine can give now, not with all it holds: a waveform
// between the two is refused (checked only, never allocated).
TEST(LidarMemory, AWaveformBeyondTheAvailableMemoryIsRefused) {
    const uint64_t available = vexa::available_memory_bytes(), physical = vexa::physical_memory_bytes();
    ASSERT_GT(available, 0u);
    if (available >= physical) GTEST_SKIP() << "this machine reports all of its memory available";
    // 64 pulses of one wavelength, raw and smoothed (8 bytes a bin): halfway between the two.
    const int32_t pulses = 64;
    const double bins = (static_cast<double>(available) + static_cast<double>(physical)) / 2.0 / (8.0 * pulses);
    ASSERT_LT(bins, 2.0e9);
    vexa::LidarSettings s;
    s.range_resolution = 1.0f;
    s.max_range = static_cast<float>(bins);
    const std::vector<float> origins(3 * pulses, 1.0f), directions(3 * pulses, 0.5f);
    const auto check = [&] {
        try {
            vexa::check_lidar_settings(vexa::NativeBackend::embree, origins.data(), origins.size(), directions.data(),
                                       directions.size(), pulses, s, 1);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    const std::string error = check();
    EXPECT_NE(error.find("more than this machine's available memory ("), std::string::npos) << error;
    // It names what the waveform needs: every bin of every pulse, raw and smoothed.
    const double needed = 8.0 * pulses * vexa::lidar_bin_count(s.min_range, s.max_range, s.range_resolution);
    char text[64];
    std::snprintf(text, sizeof(text), "the LiDAR waveform needs %.1f GB (", needed / 1e9);
    EXPECT_EQ(error.rfind(text, 0), 0u) << error;
    // A quarter of the available memory is taken.
    s.max_range = static_cast<float>(static_cast<double>(available) / 4.0 / (8.0 * pulses));
    EXPECT_EQ(check(), "<accepted>");
}
