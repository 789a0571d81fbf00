// The NVIDIA Turbid state reduction kernel through the host provider: groups against the moment formulas,
// empty groups and groups whose leaf-area weights are all zero (both reported as empty), p_sun at 0 and 1.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/turbid_state_reduction.hpp"
#include "nvidia_test_support.hpp"

namespace {

using namespace vexa;

const bool kHost = vexa::test::select_nvidia_host_provider();

using vexa::test::DeviceCopy;

// 30 arrays of n: p_sun, sunlit fields, shaded fields, weights; temperature (code 6) sunlit s, shaded h.
std::vector<float> state(const std::vector<float>& p, const std::vector<float>& s, const std::vector<float>& h,
                         const std::vector<float>& w) {
    const size_t n = p.size();
    std::vector<float> v(30 * n, 0.0f);
    for (size_t j = 0; j < n; ++j) {
        v[j] = p[j];
        v[(6 + 1) * n + j] = s[j];
        v[(6 + 15) * n + j] = h[j];
        v[29 * n + j] = w[j];
    }
    return v;
}

TEST(NvidiaTurbidStateReduction, GroupsFollowTheMomentFormulas) {
    ASSERT_TRUE(kHost);
    // Groups: [0, 3) mixed, [3, 3) empty, [3, 5) zero weights, [5, 7) all sunlit, [7, 8) all shaded.
    const std::vector<float> p = {0.2f, 0.5f, 0.9f, 0.5f, 0.5f, 1.0f, 1.0f, 0.0f};
    const std::vector<float> s = {300, 310, 290, 1, 2, 280, 282, 5};
    const std::vector<float> h = {295, 305, 285, 3, 4, 7, 9, 270};
    const std::vector<float> w = {1, 2, 3, 0, 0, 1, 3, 2};
    const std::vector<uint32_t> conv = {3, 1, 3, 3, 0, 3, 3, 2};
    const std::vector<uint64_t> offsets = {0, 3, 3, 5, 7, 8};
    const DeviceCopy values(state(p, s, h, w)), words(conv), offs(offsets);
    const auto g = optix::reduce_turbid_state_groups(values.ptr(), words.ptr(), offs.ptr(), 8, 5, {6, 3});
    ASSERT_EQ(g.size(), 5u);
    // Group 0 against the formulas in f64.
    double W = 6, M = 0, P = 0, S = 0, H = 0, Q = 0;
    for (int j = 0; j < 3; ++j) {
        const double a = w[j] / W, pj = p[j], sj = s[j], hj = h[j];
        M += a * (pj * sj + (1 - pj) * hj);
        P += a * pj;
        S += a * pj * sj;
        H += a * (1 - pj) * hj;
        Q += a * (pj * sj * sj + (1 - pj) * hj * hj);
    }
    EXPECT_DOUBLE_EQ(g[0].leaf_area, 6.0);
    EXPECT_EQ(g[0].support, 3u);
    EXPECT_EQ(g[0].converged, 2u);
    EXPECT_NEAR(g[0].p_sun, P, 1e-12);
    ASSERT_EQ(g[0].fields.size(), 2u);
    EXPECT_EQ(g[0].fields[0].field, 6);
    EXPECT_NEAR(g[0].fields[0].mean, M, 1e-9);
    EXPECT_NEAR(g[0].fields[0].sunlit_mean, S / P, 1e-9);
    EXPECT_NEAR(g[0].fields[0].shaded_mean, H / (1 - P), 1e-9);
    EXPECT_NEAR(g[0].fields[0].second_moment, Q, 1e-6);
    EXPECT_NEAR(g[0].fields[0].variance, Q - M * M, 1e-6);
    EXPECT_EQ(g[0].fields[1].mean, 0.0);  // apar is 0 everywhere
    // An empty group and a group of zero weights: every moment 0 (never NaN); the zero-weight group keeps its
    // sample and convergence counts.
    for (int k : {1, 2}) {
        EXPECT_EQ(g[k].leaf_area, 0.0);
        EXPECT_EQ(g[k].p_sun, 0.0);
        for (const auto& f : g[k].fields)
            for (double x : {f.mean, f.sunlit_mean, f.shaded_mean, f.second_moment, f.variance}) EXPECT_EQ(x, 0.0);
    }
    EXPECT_EQ(g[1].support, 0u);
    EXPECT_EQ(g[2].support, 2u);
    EXPECT_EQ(g[2].converged, 1u);
    // All sunlit: sunlit_mean = mean, shaded_mean 0; all shaded: sunlit_mean 0, shaded_mean = mean.
    EXPECT_DOUBLE_EQ(g[3].p_sun, 1.0);
    EXPECT_NEAR(g[3].fields[0].sunlit_mean, g[3].fields[0].mean, 1e-12);
    EXPECT_EQ(g[3].fields[0].shaded_mean, 0.0);
    EXPECT_EQ(g[4].fields[0].sunlit_mean, 0.0);
    EXPECT_DOUBLE_EQ(g[4].fields[0].shaded_mean, 270.0);
}

TEST(NvidiaTurbidStateReduction, WeightedTestHookAndItsChecks) {
    ASSERT_TRUE(kHost);
    const auto m = optix::run_weighted_turbid_reduction({1, 3}, {1, 1});
    EXPECT_DOUBLE_EQ(m.mean, 2.0);
    EXPECT_DOUBLE_EQ(m.sunlit_mean, 2.0);
    EXPECT_DOUBLE_EQ(m.shaded_mean, 2.0);
    EXPECT_DOUBLE_EQ(m.second_moment, 5.0);
    EXPECT_DOUBLE_EQ(m.variance, 1.0);
    EXPECT_EQ(vexa::test::error_text([] { optix::run_weighted_turbid_reduction({1}, {0}); }),
              "weighted Turbid reduction input must be finite and positive");
    EXPECT_EQ(vexa::test::error_text([] { optix::run_weighted_turbid_reduction({}, {}); }),
              "weighted Turbid reduction requires equally-sized values/weights");
}

}  // namespace
