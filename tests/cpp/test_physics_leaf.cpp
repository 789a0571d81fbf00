// Leaf physiology and energy-balance models against physical references and their documented edge cases.
#include <gtest/gtest.h>

#include <cmath>

#include "physics/constants.hpp"
#include "physics/leaf_models.hpp"
#include "physics/planck.hpp"
#include "tests/cpp/shaded_part_cases.hpp"

using namespace vexa;
using namespace vexa::physiology;

namespace {

// CODATA 2018 exact constants.
constexpr double kH = 6.62607015e-34, kC = 299792458.0, kK = 1.380649e-23;

// Baseline leaf for the photosynthesis tests. The default 298.15 K is the reference temperature at
// which the temperature responses return their 25 degC parameters, so respiration equals rd25 and
// a leaf without assimilation reports exactly -1.2. Changing a default here moves the literal
// expectations in the tests below.
LeafPhotosynthesisInput leaf(float apar = 800.0f, float t = 298.15f) {
    LeafPhotosynthesisInput p;
    p.apar = apar;
    p.temperature = t;
    p.co2 = 400.0f;
    p.relative_humidity = 0.6f;
    p.vcmax25 = 60.0f;
    p.jmax25 = 110.0f;
    p.rd25 = 1.2f;
    p.ball_berry_slope = 9.0f;
    p.ball_berry_intercept = 0.01f;
    p.quantum_yield = 0.03f;
    p.max_iterations = 100;
    p.tolerance = 1e-3f;
    return p;
}

}  // namespace

TEST(PhysicsLeafReference, PlanckIntegratesToStefanBoltzmann) {
    // Built from the exact constants alone, so that both library constants and the Planck integral
    // are held to a value that neither of them supplies.
    const double sigma = 2.0 * std::pow(M_PI, 5) * std::pow(kK, 4) / (15.0 * std::pow(kH, 3) * kC * kC);
    EXPECT_NEAR(kStefanBoltzmann, sigma, 1e-7 * sigma);
    EXPECT_NEAR(kSigma, sigma, 1e-7 * sigma);
    for (float t : {250.0f, 300.0f, 5800.0f}) {
        // Trapezoid rule on a log-spaced grid, 10 nm .. 1 mm.
        double sum = 0.0;
        const int n = 200000;
        // Limits are logarithms of wavelengths in nm. Equal log steps make each wavelength about
        // 0.006 % longer than the last (11.51 / 200000), fine enough for the peak at 5800 K near
        // 0.5 um and the one at 250 K near 12 um alike.
        const double a = std::log(10.0), b = std::log(1e6);
        double prev_l = std::exp(a), prev_v = planck_spectral_radiance(float(prev_l), t);
        for (int i = 1; i <= n; ++i) {
            const double l = std::exp(a + (b - a) * i / n);
            const double val = planck_spectral_radiance(float(l), t);
            sum += 0.5 * (val + prev_v) * (l - prev_l);
            prev_l = l;
            prev_v = val;
        }
        // Radiance that is equal in all directions gives pi times its value when integrated over a
        // hemisphere with the cosine weight.
        const double exitance = M_PI * sum;  // W m-2
        EXPECT_NEAR(exitance, sigma * std::pow(t, 4), 2e-4 * sigma * std::pow(t, 4)) << t;
    }
}

TEST(PhysicsLeafReference, TemperatureResponsesReturnTheir25DegreeValue) {
    struct Case {
        float k25, ha, hd, s;
    } cases[] = {{60.0f, 65330.0f, 150000.0f, 490.0f}, {110.0f, 43540.0f, 150000.0f, 490.0f}, {1.0f, 50000.0f, 200000.0f, 650.0f}};
    for (const Case& c : cases) EXPECT_NEAR(peaked_arrhenius(c.k25, c.ha, c.hd, c.s, 298.15f), c.k25, 2e-6f * c.k25);
    for (float e : {46390.0f, 37830.0f, 79430.0f, 36380.0f}) EXPECT_FLOAT_EQ(arrhenius_factor(e, 298.15f), 1.0f);
    // Published Arrhenius form exp(E (T - Tref) / (R Tref T)) at 35 degC.
    const double t = 308.15;
    EXPECT_NEAR(arrhenius_factor(46390.0f, float(t)), std::exp(46390.0 * (t - 298.15) / (8.314 * 298.15 * t)), 1e-4);
}

TEST(PhysicsLeafPhotosynthesis, NoIterationsGivesStartValues) {
    LeafPhotosynthesisInput p = leaf();
    // With no iteration the outputs are the start values: an is -rd25, gs is the Ball-Berry
    // intercept and ci is 0.7 times the ambient 400, that is 280.
    p.max_iterations = 0;
    const LeafPhotosynthesisOutput o = solve_leaf_photosynthesis(p);
    EXPECT_FLOAT_EQ(o.an, -1.2f);
    EXPECT_FLOAT_EQ(o.gs, 0.01f);
    EXPECT_FLOAT_EQ(o.ci, 280.0f);
    EXPECT_FALSE(o.converged);
    EXPECT_GT(o.phi_f, 0.0f);  // still computed from an
}

TEST(PhysicsLeafPhotosynthesis, DarknessGivesRespirationAndBaseFluorescence) {
    const LeafPhotosynthesisOutput o = solve_leaf_photosynthesis(leaf(0.0f));
    EXPECT_FLOAT_EQ(o.an, -1.2f);
    EXPECT_FLOAT_EQ(o.gs, 0.01f);
    EXPECT_FLOAT_EQ(o.phi_f, 0.03f / 0.03f * 0.01f);
}

TEST(PhysicsLeafPhotosynthesis, CiStaysBetweenFloorAndAmbient) {
    for (float apar : {5.0f, 100.0f, 2000.0f})
        for (float co2 : {12.0f, 50.0f, 400.0f, 1200.0f})
            for (int iters : {1, 2, 7, 100}) {
                LeafPhotosynthesisInput p = leaf(apar);
                p.co2 = co2;
                // Small counts stop the solver part way, so the bounds are checked on unfinished
                // iterates as well as on converged ones.
                p.max_iterations = iters;
                // A zero intercept removes the conductance floor that the input otherwise
                // supplies, so the ci bounds must hold without its help. The smallest ambient
                // value, 12, leaves a window of only 2 above the floor of 10.
                p.ball_berry_intercept = 0.0f;
                const LeafPhotosynthesisOutput o = solve_leaf_photosynthesis(p);
                EXPECT_LE(o.ci, co2);
                EXPECT_GE(o.ci, 10.0f);
            }
}

TEST(PhysicsLeafEnergyBalance, ClampsStepAndTemperature) {
    LeafEnergyBalanceInput e;
    e.temperature = 300.0f;
    e.absorbed_shortwave = 5000.0f;  // far from balance: the Newton step exceeds 20 K
    e.air_temperature = 300.0f;
    e.emissivity = 0.97f;
    e.sidedness = 2.0f;
    e.sensible_coefficient = 10.0f;
    e.latent_coefficient = 0.0f;
    e.max_iterations = 1;
    e.tolerance = 1e-3f;
    // At 300 K the leaf emits about 891 W m-2, which leaves a surplus near 4100 against a slope
    // near 22 W m-2 K-1. The raw step would be about 190 K; one clamped step gives 300 + 20.
    EXPECT_FLOAT_EQ(solve_leaf_energy_balance(e).temperature, 320.0f);
    e.max_iterations = 50;
    const LeafEnergyBalanceOutput hot = solve_leaf_energy_balance(e);
    // The true balance for this load lies above 400 K, so more iterations push against the upper
    // limit.
    EXPECT_LE(hot.temperature, 350.0f);
    e.absorbed_shortwave = 0.0f;
    e.air_temperature = 100.0f;
    e.temperature = 210.0f;
    EXPECT_GE(solve_leaf_energy_balance(e).temperature, 200.0f);
    // Without iterations the fluxes are still evaluated at the start temperature: sensible heat is
    // 10 * (210 - 100) = 1100.
    e.max_iterations = 0;
    const LeafEnergyBalanceOutput zero = solve_leaf_energy_balance(e);
    EXPECT_FALSE(zero.converged);
    EXPECT_FLOAT_EQ(zero.temperature, 210.0f);
    EXPECT_FLOAT_EQ(zero.sensible_heat, 110.0f * 10.0f);
}

TEST(PhysicsLeafEnergyBalance, SolvedTemperatureClosesTheBalance) {
    LeafEnergyBalanceInput e;
    e.temperature = 295.0f;
    e.absorbed_shortwave = 400.0f;
    e.absorbed_longwave = 650.0f;
    e.air_temperature = 298.0f;
    e.vapor_pressure = 1500.0f;
    e.emissivity = 0.96f;
    e.sidedness = 2.0f;
    e.sensible_coefficient = 25.0f;
    e.latent_coefficient = 0.05f;
    e.ground_heat = 3.0f;
    e.max_iterations = 50;
    e.tolerance = 1e-4f;
    const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(e);
    ASSERT_TRUE(o.converged);
    const double T = o.temperature;
    const double sigma = 2.0 * std::pow(M_PI, 5) * std::pow(kK, 4) / (15.0 * std::pow(kH, 3) * kC * kC);
    const double emitted = 0.96 * 2.0 * sigma * T * T * T * T;
    // Tetens saturation vapour pressure in Pa, written out again here so the residual does not
    // lean on the leaf model's own formula.
    const double es = 610.78 * std::exp(17.27 * (T - 273.15) / (T - 273.15 + 237.3));
    const double residual = 400.0 + 650.0 - emitted - 25.0 * (T - 298.0) - 0.05 * (es - 1500.0) - 3.0;
    EXPECT_NEAR(residual, 0.0, 0.05);  // |F'| ~ 40 W m-2 K-1 times the 1e-4 K tolerance, plus float rounding
    EXPECT_NEAR(o.net_radiation - o.sensible_heat - o.latent_heat - 3.0, 0.0, 0.05);
    EXPECT_NEAR(o.emitted_longwave, emitted, 1e-4 * emitted);
}

TEST(PhysicsLeafCoupled, WindBelowFloorUsesFloor) {
    LeafPhotosynthesisInput p = leaf();
    LeafMicroclimate m{500.0f, 600.0f, 298.0f, 1500.0f, 101.3f, 0.0f, 0.97f, 2.0f, 0.05f, 1.0f};
    const CoupledLeafState a = evaluate_coupled_leaf(p, m);
    m.wind = 0.05f;
    const CoupledLeafState b = evaluate_coupled_leaf(p, m);
    m.wind = 0.1f;
    const CoupledLeafState c = evaluate_coupled_leaf(p, m);
    // The three winds 0, 0.05 and 0.1 must give identical fluxes, not merely close ones; a floor
    // below 0.1 would separate them.
    EXPECT_EQ(a.sensible_heat, c.sensible_heat);
    EXPECT_EQ(b.latent_heat, c.latent_heat);
}

TEST(PhysicsLeafCoupled, SolveReturnsFinalTemperatureInInput) {
    LeafPhotosynthesisInput p = leaf(1000.0f, 300.0f);
    const LeafMicroclimate m{500.0f, 600.0f, 298.0f, 1500.0f, 101.3f, 1.5f, 0.97f, 2.0f, 0.05f, 1.0f};
    // The solver writes the final temperature back into p, which therefore cannot be const; 300 K
    // is only the starting guess.
    const CoupledLeafState s = solve_coupled_leaf(p, m);
    EXPECT_EQ(p.temperature, s.temperature);
    EXPECT_TRUE(s.converged);
    // At the solved temperature the coupled balance closes.
    EXPECT_NEAR(s.net_radiation - s.sensible_heat - s.latent_heat, 0.0, 0.1);
}

TEST(PhysicsLeafTwoLeaf, ParBandEdgesAndFluorescenceFlag) {
    const float wl[4] = {399.9f, 400.0f, 700.0f, 700.1f};
    const float top[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float bottom[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const float direct[4] = {0.2f, 0.2f, 0.2f, 0.2f};
    const TwoLeafPhotosynthesisOutput o =
        solve_two_leaf_photosynthesis(4, top, bottom, direct, wl, 0.4f, 302.0f, 298.0f, true, false, 60.0f, 110.0f,
                                      1.2f, 9.0f, 0.01f, 0.03f, 400.0f, 0.6f, 50, 1e-3f);
    // Photon flux of 1 J at wavelength l: l / (h c N_A) mol.
    const double na = 6.02214076e23;
    // In umol per J: about 3.344 at 400 nm and 5.852 at 700 nm, 9.195 together. Both band edges
    // count as PAR and the two outer wavelengths do not, so apar is 1.5 * 9.195 = 13.79.
    const double c400 = 400e-9 / (kH * kC * na) * 1e6, c700 = 700e-9 / (kH * kC * na) * 1e6;
    EXPECT_NEAR(o.apar, 1.5 * (c400 + c700), 1e-4 * o.apar);
    // The sunlit and shaded leaves differ by the direct part alone, about 1.84; the sunlit
    // fraction of 0.4 does not scale it.
    EXPECT_NEAR(o.apar_sunlit - o.apar_shaded, 0.2 * (c400 + c700), 1e-3);
    EXPECT_EQ(o.phi_f, 0.0f);
    EXPECT_FLOAT_EQ(o.temperature, 0.6f * 298.0f + 0.4f * 302.0f);
    EXPECT_EQ(o.active, 1);
    const TwoLeafPhotosynthesisOutput off =
        solve_two_leaf_photosynthesis(4, top, bottom, direct, wl, 0.4f, 302.0f, 298.0f, false, true, 60.0f, 110.0f,
                                      1.2f, 9.0f, 0.01f, 0.03f, 400.0f, 0.6f, 50, 1e-3f);
    EXPECT_EQ(off.an, 0.0f);
    EXPECT_EQ(off.apar, 0.0f);
    EXPECT_EQ(off.active, 0);
    EXPECT_EQ(off.converged, 0);
}

TEST(PhysicsLeafTwoLeaf, ShadeIsDarkBelowTheRoundingBoundOfItsTerms) {
    // Single precision (element PAR) and double precision (Turbid sample tallies) alike.
    for (const vexa::test::ShadedPartCase& c : vexa::test::shaded_part_cases()) {
        EXPECT_EQ(shaded_part(c.total, c.sunlit, c.n_terms), c.expected)
            << c.total << " " << c.sunlit << " n " << c.n_terms;
        // The same values widened to double must give the same answer, so the finer double
        // rounding may not turn a dark leaf into a faintly lit one.
        EXPECT_EQ(shaded_part(double(c.total), double(c.sunlit), c.n_terms), double(c.expected))
            << c.total << " " << c.sunlit << " n " << c.n_terms;
    }
}
