// The GLSL microwave models (shaders/common/microwave_*.glsl, complex_hd.glsl) held to their C++ twins in
// physics/: a table entry point evaluates each GLSL function on the Vulkan device and the same table goes
// through the C++ functions. The dielectric models are single precision on both sides and agree to float
// rounding of the device's transcendental functions; the trunk models, double precision in C++, run in
// single precision with scaled recurrences on the device and are held to the tolerances stated per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "physics/constants.hpp"
#include "physics/microwave_dielectric.hpp"
#include "physics/microwave_trunk.hpp"
#include "tests/cpp/shader_table.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_microwave.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vk = vexa::vulkan;
using namespace vexa;
using namespace vexa::microwave;

namespace {

using Row = test::TableRow;
using test::bits;
using test::flt;

// Soils of the table: Mironov, Dobson and Hallikainen codes, smooth and rough, wet and dry.
const std::vector<std::array<float, 12>> kSoils = {
    {0.3f, 0.2f, 0.25f, 0.1f, 1.0f, 1.0f, 0.1f, 295.0f, 290.0f, 0.0f, 0.01f, 0.0f},
    {0.6f, 0.1f, 0.05f, 0.3f, 2.0f, 0.0f, 0.0f, 300.0f, 288.0f, 1.0f, 0.03f, 0.0f},
    {0.2f, 0.4f, 0.35f, 0.0f, 1.0f, 1.0f, 0.2f, 285.0f, 283.0f, 2.0f, 0.005f, 0.0f},
    {0.4f, 0.3f, 0.0f, 0.2f, 1.0f, 2.0f, 0.0f, 310.0f, 300.0f, 7.0f, 0.02f, 0.0f},
};

std::vector<Row> run_table(vk::VulkanContext& ctx, uint32_t fn, const std::vector<Row>& rows) {
    std::vector<float> soils;
    for (const auto& s : kSoils) soils.insert(soils.end(), s.begin(), s.end());
    return test::run_table_program(ctx, std::string(VEXA_TEST_SHADER_DIR) + "/microwave_table.spv", fn, rows,
                                   {{soils.data(), soils.size() * 4}});
}

class ShaderMicrowave : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new vk::VulkanContext(0); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    std::vector<Row> run(uint32_t fn, const std::vector<Row>& rows) { return run_table(*context_, fn, rows); }
    static vk::VulkanContext* context_;
};
vk::VulkanContext* ShaderMicrowave::context_ = nullptr;

void expect_rel(float gpu, double cpu, double rel, const std::string& what, double abs_tol = 0.0) {
    EXPECT_NEAR(gpu, cpu, abs_tol + rel * std::fabs(cpu)) << what;
}

Row row(std::initializer_list<float> values) {
    Row r{};
    int i = 0;
    for (float v : values) r[static_cast<size_t>(i++)] = bits(v);
    return r;
}

const float kFrequencies[] = {4.35e8f, 1.4e9f, 5.4e9f, 10e9f};

}  // namespace

// Single-precision models on both sides: float rounding of exp, pow, sqrt and acos (2e-5 relative).
TEST_F(ShaderMicrowave, PermittivitiesFresnelAndSoilRows) {
    std::vector<Row> rows;
    for (float f : kFrequencies)
        for (float m : {0.0f, 0.05f, 0.2f, 0.4f})
            for (float c : {1.0f, 0.7f, 0.3f, 0.02f}) rows.push_back(row({f, 0.4f, 0.25f, m, 293.0f, 1.3f, c}));
    const std::vector<Row> out = run(0, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const float f = flt(rows[i][0]), S = flt(rows[i][1]), C = flt(rows[i][2]), m = flt(rows[i][3]);
        const float T = flt(rows[i][4]), bd = flt(rows[i][5]), c = flt(rows[i][6]);
        const std::string at = "case " + std::to_string(i);
        const Complexf mir = soil_permittivity_mironov(f, C, m), dob = soil_permittivity_dobson(f, S, C, m, T, bd);
        const Complexf hal = soil_permittivity_hallikainen(f, S, C, m), wood = wood_permittivity(f, m, T, 0.5f);
        const Complexf expect[4] = {mir, dob, hal, wood};
        for (int k = 0; k < 4; ++k) {
            expect_rel(flt(out[i][2 * k]), expect[k].re, 2e-5, at + " re " + std::to_string(k), 1e-6);
            expect_rel(flt(out[i][2 * k + 1]), expect[k].im, 2e-5, at + " im " + std::to_string(k), 1e-6);
        }
        const FresnelPair r = fresnel_reflectivity(c, conj(mir));
        expect_rel(flt(out[i][8]), r.r_h, 2e-5, at + " r_h", 1e-7);
        expect_rel(flt(out[i][9]), r.r_v, 2e-5, at + " r_v", 1e-7);
        expect_rel(flt(out[i][10]), effective_soil_temperature(T, T - 10.0f, m, 0.3f, 0.3f), 1e-6, at + " t_eff");
        float trunk[4];
        trunk_emission_row(wood, T, c, trunk);
        for (int k = 0; k < 4; ++k) expect_rel(flt(out[i][11 + k]), trunk[k], 2e-5, at + " trunk", 1e-6);
    }

    rows.clear();
    for (int s = 0; s < static_cast<int>(kSoils.size()); ++s)
        for (float f : kFrequencies)
            for (float u : {1.0f, 0.8660254f, 0.5f, 0.1f, -0.4f, 0.0f}) {
                Row r = row({0.0f, f, u});
                r[0] = static_cast<uint32_t>(s);
                rows.push_back(r);
            }
    const std::vector<Row> soil_out = run(1, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const float* p = kSoils[rows[i][0]].data();
        const float f = flt(rows[i][1]), u = flt(rows[i][2]);
        const std::string at = "soil case " + std::to_string(i);
        const SoilBackscatter b = oh_soil_backscatter(p, f, u);
        const float bs[4] = {b.hh, b.hv, b.vh, b.vv};
        // The roughness term raises 2 theta / pi to 1 / (3 g0), up to about 10: it multiplies the rounding of acos.
        for (int k = 0; k < 4; ++k) expect_rel(flt(soil_out[i][k]), bs[k], 5e-4, at + " backscatter", 1e-9);
        float e[4];
        soil_emission_row(p, f, u, e);
        for (int k = 0; k < 4; ++k) expect_rel(flt(soil_out[i][4 + k]), e[k], 2e-5, at + " emission", 1e-6);
        const FresnelPair a = soil_smooth_reflectivity(p, f, u, true), d = soil_smooth_reflectivity(p, f, u, false);
        expect_rel(flt(soil_out[i][8]), a.r_h, 2e-5, at, 1e-7);
        expect_rel(flt(soil_out[i][9]), a.r_v, 2e-5, at, 1e-7);
        expect_rel(flt(soil_out[i][10]), d.r_h, 2e-5, at, 1e-7);
        expect_rel(flt(soil_out[i][11]), d.r_v, 2e-5, at, 1e-7);
        EXPECT_EQ(static_cast<int>(soil_out[i][14]), soil_dielectric_model(p)) << at;
    }
}

// J_n(x) is single precision on both sides (2e-5 relative to the largest order, the recurrence sums in
// another order); Y_n(x), double in C++, comes from the device as mantissa x 2^exponent (1e-4 relative:
// the upward recurrence multiplies the rounding of Y_0 and Y_1).
TEST_F(ShaderMicrowave, BesselFunctionsOfRealArguments) {
    std::vector<Row> rows;
    for (float x : {0.05f, 0.7f, 2.9f, 7.9f, 8.1f, 25.0f, 61.0f, 140.0f})
        for (int o : {0, 8, 16, 24})
            for (int q : {o, o + 4}) {
                Row r = row({x});
                r[1] = static_cast<uint32_t>(o);
                r[2] = static_cast<uint32_t>(q);
                rows.push_back(r);
            }
    const std::vector<Row> out = run(2, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const float x = flt(rows[i][0]);
        const int o = static_cast<int>(rows[i][1]), q = static_cast<int>(rows[i][2]);
        float j[kBesselOrders];
        double y[kBesselOrders];
        bessel_j_series(x, j);
        bessel_y_series(x, y);
        float jmax = 0.0f;
        for (float v : j) jmax = std::max(jmax, std::fabs(v));
        const std::string at = "x " + std::to_string(x) + " order " + std::to_string(o);
        for (int k = 0; k < 8; ++k) expect_rel(flt(out[i][k]), j[o + k], 2e-5, at + " J", 2e-5 * jmax);
        for (int k = 0; k < 4; ++k) {
            const double gpu = std::ldexp(static_cast<double>(flt(out[i][8 + 2 * k])), static_cast<int>(out[i][9 + 2 * k]));
            EXPECT_NEAR(gpu, y[q + k], 1e-4 * std::fabs(y[q + k]) + 1e-6) << at << " Y" << (q + k);
        }
    }
}

// J_n(z) of complex z up to a common factor: the C++ rescaled table (largest 1e30) and the device's
// (largest 1) agree to 1e-4 of the largest after normalising both.
TEST_F(ShaderMicrowave, BesselFunctionsOfComplexArguments) {
    const float zs[][2] = {{0.3f, 0.01f}, {2.0f, 0.3f}, {9.0f, 1.5f}, {37.0f, 0.3f}, {60.0f, 20.0f}, {150.0f, 95.0f}};
    std::vector<Row> rows;
    for (const auto& z : zs)
        for (int o : {0, 8, 16, 24}) {
            Row r = row({z[0], z[1]});
            r[2] = static_cast<uint32_t>(o);
            rows.push_back(r);
        }
    const std::vector<Row> out = run(3, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Complexd z{flt(rows[i][0]), flt(rows[i][1])};
        const int o = static_cast<int>(rows[i][2]);
        Complexd j[kBesselOrders];
        bessel_j_series_complex_rescaled(z, j);
        double largest = 0.0;
        for (const Complexd& v : j) largest = std::max(largest, cabs(v));
        const std::string at = "z " + std::to_string(z.re) + "+" + std::to_string(z.im) + "i order " + std::to_string(o);
        for (int k = 0; k < 8; ++k) {
            EXPECT_NEAR(flt(out[i][2 * k]), j[o + k].re / largest, 1e-4) << at;
            EXPECT_NEAR(flt(out[i][2 * k + 1]), j[o + k].im / largest, 1e-4) << at;
        }
    }
}

// The cylinder series and the double bounce: double precision in C++, single precision with scaled
// recurrences on the device. The sums agree to 2e-3 of their largest term, the double bounce to 1e-3
// relative, 1e-2 for electrically thick trunks (thin and thick, dry and wet trunks at P, L, C and X band; the thick lossy trunks are those
// whose interior Bessel values exceed the float range).
TEST_F(ShaderMicrowave, CylinderSeriesAndTrunkGroundDoubleBounce) {
    struct Case {
        float f, radius, er, ei, psi, phi;
    };
    const Case cases[] = {{4.35e8f, 0.1f, 12.0f, -3.0f, 0.3f, 2.5f},  {1.4e9f, 0.05f, 10.0f, -2.0f, 0.5f, 3.0f},
                          {1.4e9f, 0.3f, 18.0f, -6.0f, 0.1f, 1.0f},   {5.4e9f, 1.0f, 15.0f, -5.0f, 0.7f, 2.0f},
                          {10e9f, 0.5f, 8.0f, -4.0f, 0.2f, -1.5f},    {1.4e9f, 0.15f, 4.0f, -0.5f, 1.2f, 0.4f}};
    std::vector<Row> rows;
    for (const Case& c : cases) {
        Row r = row({c.f, c.radius, c.er, c.ei, c.psi, c.phi});
        r[6] = kCylinderOrders;
        rows.push_back(r);
    }
    const std::vector<Row> out = run(4, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        const CylinderSeries s = infinite_cylinder_series(c.f, c.radius, Complexf{c.er, c.ei}, c.psi, c.phi, kCylinderOrders);
        const double scale = std::max({std::sqrt(abs2(s.t1)), std::sqrt(abs2(s.t2)), std::sqrt(abs2(s.t3))});
        const float expect[6] = {s.t1.re, s.t1.im, s.t2.re, s.t2.im, s.t3.re, s.t3.im};
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(flt(out[i][k]), expect[k], 2e-3 * scale) << "case " << i << " word " << k;
    }

    rows.clear();
    struct Bounce {
        int soil;
        float f, radius, moisture;
    };
    const Bounce bounces[] = {{0, 1.4e9f, 0.05f, 0.5f}, {0, 1.4e9f, 0.3f, 0.5f}, {1, 4.35e8f, 0.15f, 0.3f},
                              {2, 5.4e9f, 1.0f, 0.5f},  {1, 10e9f, 0.5f, 0.6f},  {3, 1.4e9f, 0.15f, 0.1f}};
    const float to_trunk[][3] = {{0.5f, 0.0f, -0.8660254f}, {0.3f, 0.4f, -0.8660254f}, {0.7f, -0.2f, -0.6855655f}};
    for (const Bounce& b : bounces)
        for (const auto& t : to_trunk) {
            Row r = row({0.0f, b.f, b.radius, 8.0f, b.moisture, 293.0f, 0.0f, 0.0f, 1.0f, t[0], t[1], t[2], -t[0], -t[1], t[2]});
            r[0] = static_cast<uint32_t>(b.soil);
            rows.push_back(r);
        }
    const std::vector<Row> db = run(5, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const float* p = kSoils[rows[i][0]].data();
        auto at = [&](int k) { return flt(rows[i][static_cast<size_t>(k)]); };
        const DoubleBounce b = trunk_ground_double_bounce(p, at(1), at(2), at(3), at(4), at(5), Vec3f{at(6), at(7), at(8)},
                                                          Vec3f{at(9), at(10), at(11)}, Vec3f{at(12), at(13), at(14)},
                                                          Vec3f{0.0f, 0.0f, 1.0f});
        // Electrically thick trunks (k0 a above 10, C and X band) sum 30 orders far below the argument, where
        // the float rounding of J_n(x) and Y_n(x) carries into |S|^2: 1e-2 there, 1e-3 for the others.
        const double k0a = 2.0 * kPiD * at(1) / 2.998e8 * at(2);
        const double rel = k0a > 10.0 ? 1e-2 : 1e-3;
        expect_rel(flt(db[i][0]), b.hh, rel, "double bounce hh case " + std::to_string(i));
        expect_rel(flt(db[i][1]), b.vv, rel, "double bounce vv case " + std::to_string(i));
    }
}

// Work groups of 64 rays spread over two dimensions within the 65,535 groups of one.
TEST(MicrowaveWavefrontGrid, GroupsOfSixtyFourRays) {
    const vk::MicrowaveGrid a = vk::microwave_grid(100);
    EXPECT_EQ(a.groups, 2u);
    EXPECT_EQ(a.gx, 2u);
    EXPECT_EQ(a.gy, 1u);
    const vk::MicrowaveGrid b = vk::microwave_grid(5000000);
    EXPECT_EQ(b.groups, 78125u);
    EXPECT_EQ(b.gx, 65535u);
    EXPECT_EQ(b.gy, 2u);
}
