// The joint iteration every lane shares: a fixed longwave converges to the leaf energy balance's temperature, and
// a NaN anywhere in the element step never converges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "physics/joint_iteration.hpp"

using namespace vexa;

namespace {

// Builds a request for a single element. Each per-element array needs exactly one entry to match
// elements, and the sunlit and shaded parts get equal inputs, so neither differs from the whole
// leaf.
JointThermoPhysiologyRequest one_leaf() {
    JointThermoPhysiologyRequest r;
    r.elements.resize(1);
    r.elements[0].stable_id = 1;
    r.elements[0].representation = kJointMesh;
    r.elements[0].mode = 1;
    r.elements[0].dynamic = 1;
    auto one = [](std::vector<float>& a, float v) { a.assign(1, v); };
    one(r.initial_temperature, 300.0f);
    one(r.initial_temperature_sunlit, 300.0f);
    one(r.initial_temperature_shaded, 300.0f);
    one(r.sunlit_fraction, 0.5f);
    one(r.emissivity, 0.96f);
    one(r.sidedness, 2.0f);
    one(r.sensible_derivative, 25.0f);
    one(r.latent_coefficient, 0.02f);
    one(r.ground_heat, 0.0f);
    for (auto* a : {&r.absorbed_shortwave, &r.absorbed_shortwave_sunlit, &r.absorbed_shortwave_shaded}) one(*a, 300.0f);
    // With these inputs at zero, the latent term that the first test checks needs only
    // latent_coefficient.
    for (auto* a : {&r.apar, &r.apar_sunlit, &r.apar_shaded, &r.vcmax25, &r.jmax25, &r.rd25, &r.ball_berry_slope,
                    &r.ball_berry_intercept, &r.quantum_yield})
        one(*a, 0.0f);
    one(r.leaf_width, 0.05f);
    one(r.stomata_sides, 1.0f);
    r.max_iterations = 40;
    r.convergence_tolerance = 0.01f;
    r.energy_tolerance = 0.5f;
    r.physiology_tolerance = 0.01f;
    r.damping = 0.8f;
    r.air_temperature = 298.0f;
    r.vapor_pressure = 1500.0f;
    return r;
}

}  // namespace

TEST(JointIteration, FixedLongwaveConvergesToTheLeafEnergyBalance) {
    const JointThermoPhysiologyRequest r = one_leaf();
    JointThermoPhysiologyResult res;
    init_joint_solve_arrays(r, res);
    int steps = 0, counted = 0;
    // The step writes the same longwave each time, so only the leaf temperature is left to solve
    // for.
    iterate_joint(r, res, [&] { res.absorbed_longwave[0] = 350.0f, ++steps; }, [&](int32_t) { ++counted; });
    ASSERT_TRUE(res.status.converged);
    EXPECT_EQ(counted, res.status.iterations);
    EXPECT_EQ(steps, res.status.iterations + 1);  // one more longwave step for the final state
    EXPECT_EQ(res.status.temperature_change_history.size(), static_cast<size_t>(res.status.iterations));
    const double T = res.temperature_sunlit[0];
    const double es = 610.78 * std::exp(17.27 * (T - 273.15) / (T - 273.15 + 237.3));
    // Absorbed shortwave and longwave, less emission from two sides, sensible heat and latent
    // heat. At the starting 300 K this is about 650 - 882 - 50 - 41 = -323, so an unsolved state
    // fails the bound below, which equals energy_tolerance.
    const double residual = 300.0 + 350.0 - 2 * 0.96 * 5.6703744e-8 * T * T * T * T - 25.0 * (T - 298.0) -
                            0.02 * (es - 1500.0);
    EXPECT_LT(std::fabs(residual), 0.5);
}

TEST(JointIteration, NanNeverConverges) {
    const JointThermoPhysiologyRequest r = one_leaf();
    // Infinity is tried as well because later arithmetic such as inf - inf can turn it into NaN.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        JointThermoPhysiologyResult res;
        init_joint_solve_arrays(r, res);
        iterate_joint(r, res, [&] { res.absorbed_longwave[0] = bad; }, [](int32_t) {});
        EXPECT_FALSE(res.status.converged);
        // Bad input must use up all 40 iterations rather than stop early.
        EXPECT_EQ(res.status.iterations, r.max_iterations);
    }
    // Both argument orders matter: a max built on one comparison drops NaN in one of them, as
    // std::max(1.0f, NAN) gives 1, and a NaN change would then pass for a small one.
    EXPECT_TRUE(std::isnan(joint_max(1.0f, NAN)));
    EXPECT_TRUE(std::isnan(joint_max(NAN, 1.0f)));
    EXPECT_EQ(joint_max(1.0f, 2.0f), 2.0f);
}
