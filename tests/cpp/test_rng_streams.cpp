// Independence of the per-(item, pass) random streams that every transport draws from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "physics/rng.hpp"

using namespace vexa;

namespace {

struct StreamStats {
    double pass_mean_variance_ratio = 0.0;  // variance of per-item means over passes, times 12 P (1 if independent)
    double next_pass_correlation = 0.0;     // draw of (i, p) against (i, p + 1)
    double next_item_correlation = 0.0;     // draw of (i, p) against (i + 1, p)
    double items = 0.0;
};

// Draw number `k` (0 = first) of the streams of M items over P passes.
template <class Seed>
StreamStats stream_stats(Seed seed, int M, int P, int k) {
    std::vector<double> u(static_cast<size_t>(M) * P);
    for (int i = 0; i < M; ++i)
        for (int p = 0; p < P; ++p) {
            Pcg32 r = seed(static_cast<uint64_t>(i), static_cast<uint64_t>(p));
            float v = 0.0f;
            for (int j = 0; j <= k; ++j) v = r.next_float();
            u[static_cast<size_t>(i) * P + p] = v;
        }
    StreamStats s;
    s.items = M;
    double sum = 0.0, sum_sq = 0.0;
    for (int i = 0; i < M; ++i) {
        double m = 0.0;
        for (int p = 0; p < P; ++p) m += u[static_cast<size_t>(i) * P + p];
        m /= P;
        sum += m;
        sum_sq += m * m;
    }
    const double mean = sum / M;
    s.pass_mean_variance_ratio = (sum_sq - M * mean * mean) / (M - 1) * 12.0 * P;
    auto corr = [&](int di, int dp) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = 0;
        for (int i = 0; i + di < M; ++i)
            for (int p = 0; p + dp < P; ++p) {
                const double x = u[static_cast<size_t>(i) * P + p], y = u[static_cast<size_t>(i + di) * P + p + dp];
                sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y, n += 1;
            }
        return (sxy / n - sx * sy / n / n) / std::sqrt((sxx / n - sx * sx / n / n) * (syy / n - sy * sy / n / n));
    };
    s.next_pass_correlation = corr(0, 1);
    s.next_item_correlation = corr(1, 0);
    return s;
}

// Four standard deviations of the variance ratio estimated from M items.
double ratio_tolerance(int M) { return 4.0 * std::sqrt(2.0 / (M - 1)); }

template <class Seed>
bool passes_independence(Seed seed) {
    bool ok = true;
    for (int P : {64, 1024, 8192}) {
        const int M = std::min(8192, (1 << 22) / P);
        for (int k = 0; k < 2; ++k) {  // sub-pixel x and y jitter of a camera path
            const StreamStats s = stream_stats(seed, M, P, k);
            const double n = static_cast<double>(M) * (P - 1);
            ok = ok && std::fabs(s.pass_mean_variance_ratio - 1.0) < ratio_tolerance(M);
            ok = ok && std::fabs(s.next_pass_correlation) < 5.0 / std::sqrt(n);
            ok = ok && std::fabs(s.next_item_correlation) < 5.0 / std::sqrt(n);
        }
    }
    return ok;
}

}  // namespace

TEST(RngStreams, DrawsAreIndependentAcrossPassesAndItems) {
    for (uint64_t salt : {kRngSaltBackwardImage, kRngSaltForwardPhotons, kRngSaltFluxPhotons, kRngSaltBrf}) {
        SCOPED_TRACE(salt);
        EXPECT_TRUE(passes_independence([salt](uint64_t i, uint64_t p) { return pcg32_stream(i, p, salt); }));
    }
}

TEST(RngStreams, TheStatisticsCatchLinearSeeding) {
    // Seeding that is linear in item and pass (the generator family's streams are then related): at 8192
    // passes the second draw's per-item means vary almost three times as much as independent draws would.
    auto linear = [](uint64_t i, uint64_t p) { return pcg32_seed(i + 1000003ull * p, 7919ull * p + 1ull); };
    EXPECT_FALSE(passes_independence(linear));
    const StreamStats s = stream_stats(linear, 512, 8192, 1);
    EXPECT_GT(s.pass_mean_variance_ratio, 2.0);
}

TEST(RngStreams, SaltsAndPassesGiveUnrelatedStreams) {
    // The same item under two salts, or in two passes, never shares a state sequence.
    const int n = 1 << 16;
    double sxy = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
    for (int i = 0; i < n; ++i) {
        Pcg32 a = pcg32_stream(static_cast<uint64_t>(i), 3, kRngSaltForwardPhotons);
        Pcg32 b = pcg32_stream(static_cast<uint64_t>(i), 3, kRngSaltFluxPhotons);
        EXPECT_NE(a.inc, b.inc);
        const double x = a.next_float(), y = b.next_float();
        sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    }
    const double r = (sxy / n - sx * sy / n / n) / std::sqrt((sxx / n - sx * sx / n / n) * (syy / n - sy * sy / n / n));
    EXPECT_LT(std::fabs(r), 5.0 / std::sqrt(double(n)));
    // A stream is a function of its inputs alone (no thread or call-order state).
    Pcg32 first = pcg32_stream(17, 5, kRngSaltBackwardImage), again = pcg32_stream(17, 5, kRngSaltBackwardImage);
    EXPECT_EQ(first.next_u32(), again.next_u32());
}
