#pragma once
// What the TurbidField benchmark programs of every lane share: the scene size (100 owners of 41,943 samples on the
// box grid), the state every sample gets, and the random lookup points (same stream on every lane).
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "turbid/turbid_state.hpp"

namespace vexa::bench {

inline constexpr int kFieldBenchOwners = 100;
inline constexpr uint32_t kFieldBenchPerOwner = 41943;  // 100 x 41,943 = 4,194,300 samples

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every sample 40 % sunlit, converged, sunlit field k = 300 + k and shaded 295 + k.
inline turbid::TurbidStateInput field_bench_state_input(uint64_t n) {
    turbid::TurbidStateInput in;
    in.p_sun.assign(n, 0.4f);
    for (int k = 0; k < turbid::kTurbidStateFieldCount; ++k) {
        in.sunlit.fields[k].assign(n, 300.0f + k);
        in.shaded.fields[k].assign(n, 295.0f + k);
    }
    in.sunlit.converged.assign(n, 1);
    in.shaded.converged.assign(n, 1);
    return in;
}

// Query i: a point inside a random crown in positions[3i..3i+2], a random direction in normals[3i..3i+2].
inline void field_bench_points(int64_t lookups, std::vector<float>& positions, std::vector<float>& normals) {
    positions.resize(static_cast<size_t>(lookups) * 3);
    normals.resize(static_cast<size_t>(lookups) * 3);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int64_t i = 0; i < lookups; ++i) {
        const int c = static_cast<int>(u(rng) * kFieldBenchOwners) % kFieldBenchOwners;
        positions[3 * i + 0] = 4.0f * (c % 10) + 0.001f + 2.998f * u(rng);
        positions[3 * i + 1] = 4.0f * (c / 10) + 0.001f + 2.998f * u(rng);
        positions[3 * i + 2] = 0.001f + 2.998f * u(rng);
        for (int a = 0; a < 3; ++a) normals[3 * i + a] = u(rng) - 0.5f;
    }
}

}  // namespace vexa::bench
