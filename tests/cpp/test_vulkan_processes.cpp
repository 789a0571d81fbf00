// The leaf models of shaders/common/leaf_models.glsl held to physics/leaf_models.hpp on tables that reach
// every branch, and the Vulkan physiology workspace: its shape and mode rules and a dispatch spread over two
// dimensions when the element count needs more work groups than one dimension allows.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "physics/binning.hpp"
#include "physics/cpu_process_runners.hpp"
#include "physics/leaf_models.hpp"
#include "tests/cpp/shader_table.hpp"
#include "tests/cpp/shaded_part_cases.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_processes.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vk = vexa::vulkan;
namespace ph = vexa::physiology;
using namespace vexa;

namespace {

using Row = test::TableRow;
using test::bits;
using test::flt;

// Both sides are float32; the device's exp and division differ from glibc's in the last places and a fixed
// point may stop one iteration apart near its tolerance.
void expect_close(float gpu, float cpu, const char* what, int row) {
    // The allowance is a relative part plus an absolute floor: for a reference of 10 it is 0.0022,
    // and for a reference of 0 it is still 0.0002, where a purely relative bound would demand
    // equality.
    EXPECT_NEAR(gpu, cpu, 2e-4f * std::fabs(cpu) + 2e-4f) << what << " row " << row;
}

// The tests share one device context, made before the first of them and deleted after the last, so
// a test that alters the context must put it back before it ends.
class VulkanProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new vk::VulkanContext(0); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    // Runs function number `fn` of the leaf table shader over the rows and returns one output row
    // per input row. The second table is passed with its size in bytes, hence the factor 4.
    // Callers fill 16 floats of it per row, zeros where they have no second input.
    std::vector<Row> run(uint32_t fn, const std::vector<Row>& rows, const std::vector<float>& second) {
        return test::run_table_program(*context_, std::string(VEXA_TEST_SHADER_DIR) + "/leaf_table.spv", fn, rows,
                                       {{second.data(), second.size() * 4}});
    }
    static vk::VulkanContext* context_;
};
vk::VulkanContext* VulkanProcesses::context_ = nullptr;

// Leaf inputs over dark, light-limited and Rubisco-limited leaves, with and without a fluorescence yield,
// converging and running out of iterations.
std::vector<ph::LeafPhotosynthesisInput> leaf_inputs(int n, unsigned seed) {
    // A fixed seed repeats the same leaves on each run. The conditional expressions below draw
    // different numbers of values for different kinds, so adding or removing a draw shifts the
    // inputs of the leaves after it.
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<ph::LeafPhotosynthesisInput> out;
    for (int i = 0; i < n; ++i) {
        ph::LeafPhotosynthesisInput p;
        const int kind = i % 4;
        // The four kinds cycle with the index: dark at exactly 0, dim up to 20, bright from 900 to
        // 1400, and anything up to 400.
        p.apar = kind == 0 ? 0.0f : kind == 1 ? 20.0f * u(g) : kind == 2 ? 900.0f + 500.0f * u(g) : 400.0f * u(g);
        p.temperature = 280.0f + 35.0f * u(g);
        p.co2 = 300.0f + 300.0f * u(g);
        p.relative_humidity = 0.3f + 0.6f * u(g);
        // The bright leaves get a low capacity of 15 to 25 against 30 to 90 for the others, so
        // that light is plentiful and the carboxylation rate is what limits them.
        p.vcmax25 = kind == 2 ? 15.0f + 10.0f * u(g) : 30.0f + 60.0f * u(g);
        p.jmax25 = 60.0f + 100.0f * u(g);
        p.rd25 = 0.5f + u(g);
        p.ball_berry_slope = 6.0f + 5.0f * u(g);
        p.ball_berry_intercept = 0.005f + 0.025f * u(g);
        // The period of 3 has no common factor with the 4 light kinds, so within 12 consecutive
        // leaves each kind occurs both with a zero yield and with a drawn one.
        p.quantum_yield = i % 3 == 0 ? 0.0f : 0.05f * u(g);
        // Two iterations are meant to be too few. Indices 0, 7, ... 252 get them, which is 37 of
        // the 256 leaves in the first test.
        p.max_iterations = i % 7 == 0 ? 2 : 200;
        p.tolerance = 1e-4f;
        out.push_back(p);
    }
    return out;
}

// Packs one leaf into a table row: floats go in as their bit patterns, in the slot order the
// shader reads. The 0.0f in slot 10 only keeps the later values in place.
Row leaf_row(const ph::LeafPhotosynthesisInput& p) {
    Row r{};
    const float v[12] = {p.apar, p.temperature, p.co2, p.relative_humidity, p.vcmax25, p.jmax25, p.rd25,
                         p.ball_berry_slope, p.ball_berry_intercept, p.quantum_yield, 0.0f, p.tolerance};
    for (int k = 0; k < 12; ++k) r[size_t(k)] = bits(v[k]);
    // The iteration limit is stored as an integer, not as float bits: 200 written as a float
    // pattern would read back as 1128792064.
    r[10] = static_cast<uint32_t>(p.max_iterations);
    return r;
}

// Varies the special cases with the index at different periods: no shortwave every 5th leaf, still
// air every 6th, one or two sides alternating, and two stomatal sides every 3rd. Still air
// therefore coincides with sidedness 1 and two stomatal sides, since multiples of 6 are also
// multiples of 2 and 3.
ph::LeafMicroclimate climate(std::mt19937& g, int i) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    ph::LeafMicroclimate m;
    m.absorbed_shortwave = i % 5 == 0 ? 0.0f : 600.0f * u(g);
    m.absorbed_longwave = 550.0f + 150.0f * u(g);
    m.air_temperature = 288.0f + 15.0f * u(g);
    m.vapor_pressure = 800.0f + 1200.0f * u(g);
    m.pressure = 101.3f;
    m.wind = i % 6 == 0 ? 0.0f : 3.0f * u(g);
    m.emissivity = 0.95f + 0.04f * u(g);
    m.sidedness = i % 2 == 0 ? 1.0f : 2.0f;
    m.leaf_width = 0.02f + 0.08f * u(g);
    m.stomata_sides = i % 3 == 0 ? 2.0f : 1.0f;
    return m;
}

// Lowers the device's work-group count along x to 2 for its lifetime, so that a few hundred elements already
// need the two-dimensional grid that element counts beyond 65,535 x 128 need on the real limit.
class NarrowGrid {
public:
    // The limit is changed in the context itself, so whatever reads the limits of this shared
    // context sees 2 until the guard is destroyed.
    explicit NarrowGrid(const vk::VulkanContext& context)
        : limits_(const_cast<VkPhysicalDeviceLimits&>(context.limits())), saved_(limits_.maxComputeWorkGroupCount[0]) {
        limits_.maxComputeWorkGroupCount[0] = 2;
    }
    // Restoring in the destructor also covers a failed ASSERT that returns early and an exception
    // that leaves the test; otherwise later tests in the suite would inherit the narrow limit.
    ~NarrowGrid() { limits_.maxComputeWorkGroupCount[0] = saved_; }
    // A copy would restore the limit when it died, while the first guard was still supposed to
    // hold it down.
    NarrowGrid(const NarrowGrid&) = delete;
    NarrowGrid& operator=(const NarrowGrid&) = delete;

private:
    // Declared before saved_ on purpose: members are initialised in declaration order, and saved_
    // reads its value through this reference.
    VkPhysicalDeviceLimits& limits_;
    uint32_t saved_;
};

// Draws n values from the caller's generator, which moves on with each call, so the order of the
// calls decides which data each array gets.
std::vector<float> uniform(std::mt19937& g, size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(g);
    return v;
}

}  // namespace

// Solves the same leaves with shader functions 0 and 1 and with their C++ counterparts, and
// compares them output by output. The tables also reach the exits where the iteration limit is
// spent.
TEST_F(VulkanProcesses, LeafPhotosynthesisAndEnergyBalanceMatchTheCpp) {
    const std::vector<ph::LeafPhotosynthesisInput> leaves = leaf_inputs(256, 5);
    std::vector<Row> rows;
    for (const auto& p : leaves) rows.push_back(leaf_row(p));
    const std::vector<Row> out = run(0, rows, std::vector<float>(16 * rows.size(), 0.0f));
    int converged = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
        const ph::LeafPhotosynthesisOutput o = ph::solve_leaf_photosynthesis(leaves[i]);
        const int r = static_cast<int>(i);
        expect_close(flt(out[i][0]), o.an, "an", r);
        expect_close(flt(out[i][1]), o.gs, "gs", r);
        // Scaling by 400 brings ci to about one, so the floor of expect_close weighs as much as
        // its relative part: at ci 400 the allowance is 0.16, where the unscaled value would get
        // 0.0802.
        expect_close(flt(out[i][2]) / 400.0f, o.ci / 400.0f, "ci", r);
        expect_close(flt(out[i][3]), o.phi_f, "phi_f", r);
        EXPECT_EQ(out[i][4], o.converged ? 1u : 0u) << r;
        converged += o.converged;
    }
    // These two bounds check the table rather than the solver: if nearly all leaves converged, or
    // nearly none did, the comparisons above would exercise only one of the exits.
    EXPECT_GT(converged, 100);
    EXPECT_LT(converged, 256);  // the two-iteration rows run out

    std::mt19937 g(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<ph::LeafEnergyBalanceInput> balances;
    // The row table is reused, so the leaves must go first; otherwise row i would no longer belong
    // to balances[i].
    rows.clear();
    for (int i = 0; i < 200; ++i) {
        ph::LeafEnergyBalanceInput e;
        e.temperature = 270.0f + 60.0f * u(g);
        e.absorbed_shortwave = i % 4 == 0 ? 0.0f : 800.0f * u(g);
        e.absorbed_longwave = 500.0f + 200.0f * u(g);
        e.air_temperature = 285.0f + 20.0f * u(g);
        e.vapor_pressure = 500.0f + 1500.0f * u(g);
        e.emissivity = 0.9f + 0.09f * u(g);
        e.sidedness = i % 2 ? 2.0f : 1.0f;
        e.sensible_coefficient = 5.0f + 40.0f * u(g);
        e.latent_coefficient = i % 5 == 0 ? 0.0f : 0.05f * u(g);
        e.ground_heat = 20.0f * u(g);
        // In each run of nine, the first balance may not iterate at all, the second may iterate
        // once, and the other seven have up to 50 iterations.
        e.max_iterations = i % 9 == 0 ? 0 : (i % 9 == 1 ? 1 : 50);
        e.tolerance = 1e-3f;
        balances.push_back(e);
        Row r{};
        const float v[12] = {e.temperature, e.absorbed_shortwave, e.absorbed_longwave, e.air_temperature,
                             e.vapor_pressure, e.emissivity, e.sidedness, e.sensible_coefficient,
                             e.latent_coefficient, e.ground_heat, 0.0f, e.tolerance};
        for (int k = 0; k < 12; ++k) r[size_t(k)] = bits(v[k]);
        r[10] = static_cast<uint32_t>(e.max_iterations);
        rows.push_back(r);
    }
    const std::vector<Row> eb = run(1, rows, std::vector<float>(16 * rows.size(), 0.0f));
    for (size_t i = 0; i < balances.size(); ++i) {
        const ph::LeafEnergyBalanceOutput o = ph::solve_leaf_energy_balance(balances[i]);
        const int r = static_cast<int>(i);
        expect_close(flt(eb[i][0]), o.temperature, "temperature", r);
        // Fluxes get a fixed allowance of 0.2. Net radiation can be close to zero while the
        // radiation terms it is the difference of are in the hundreds, and their rounding does not
        // shrink with the result.
        EXPECT_NEAR(flt(eb[i][1]), o.net_radiation, 2e-4f * 1000.0f) << r;
        EXPECT_NEAR(flt(eb[i][2]), o.sensible_heat, 2e-4f * 1000.0f) << r;
        EXPECT_NEAR(flt(eb[i][3]), o.latent_heat, 2e-4f * 1000.0f) << r;
        expect_close(flt(eb[i][4]), o.emitted_longwave, "emitted", r);
        EXPECT_EQ(eb[i][5], o.converged ? 1u : 0u) << r;
    }
}

// Feeds one set of rows to two shader functions. The leaf goes in the row and its surroundings go
// in the second table at the same index, so both must be appended in step.
TEST_F(VulkanProcesses, CoupledLeafMatchesTheCpp) {
    const std::vector<ph::LeafPhotosynthesisInput> leaves = leaf_inputs(160, 21);
    std::mt19937 g(4);
    std::vector<ph::LeafMicroclimate> climates;
    std::vector<Row> rows;
    std::vector<float> second;
    for (size_t i = 0; i < leaves.size(); ++i) {
        rows.push_back(leaf_row(leaves[i]));
        climates.push_back(climate(g, static_cast<int>(i)));
        const ph::LeafMicroclimate& m = climates.back();
        // Ten values are named and the remaining six become zero. All 16 are appended, because row
        // i finds its climate at offset 16 * i.
        const float v[16] = {m.absorbed_shortwave, m.absorbed_longwave, m.air_temperature, m.vapor_pressure,
                             m.pressure, m.wind, m.emissivity, m.sidedness, m.leaf_width, m.stomata_sides};
        second.insert(second.end(), v, v + 16);
    }
    // Function 2 is held to the single evaluation and function 3 to the full solve, on identical
    // inputs.
    for (uint32_t fn : {2u, 3u}) {
        const std::vector<Row> out = run(fn, rows, second);
        for (size_t i = 0; i < leaves.size(); ++i) {
            ph::LeafPhotosynthesisInput p = leaves[i];
            const ph::CoupledLeafState s =
                fn == 2 ? ph::evaluate_coupled_leaf(p, climates[i]) : ph::solve_coupled_leaf(p, climates[i]);
            const int r = static_cast<int>(i);
            expect_close(flt(out[i][0]), s.an, "an", r);
            expect_close(flt(out[i][1]), s.gs, "gs", r);
            expect_close(flt(out[i][2]) / 400.0f, s.ci / 400.0f, "ci", r);
            expect_close(flt(out[i][3]), s.phi_f, "phi_f", r);
            EXPECT_EQ(out[i][4], static_cast<uint32_t>(s.converged)) << fn << " row " << r;
            expect_close(flt(out[i][5]), s.temperature, "temperature", r);
            EXPECT_NEAR(flt(out[i][6]), s.net_radiation, 0.2f) << r;
            // The relative part is added for large fluxes: a sensible heat of 500 is allowed to
            // differ by 0.3, one near zero by 0.2.
            EXPECT_NEAR(flt(out[i][7]), s.sensible_heat, 2e-4f * std::fabs(s.sensible_heat) + 0.2f) << r;
            EXPECT_NEAR(flt(out[i][8]), s.latent_heat, 2e-4f * std::fabs(s.latent_heat) + 0.2f) << r;
        }
    }
}

TEST_F(VulkanProcesses, TwoLeafPhotosynthesisMatchesTheCpp) {
    std::mt19937 g(8);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> rows;
    std::vector<float> second;
    for (int i = 0; i < 120; ++i) {
        // The sunlit fraction is exactly 0 or exactly 1 in two rows of five, where one of the two
        // leaf classes is empty; the rest lie in between.
        const float fs = i % 5 == 0 ? 0.0f : (i % 5 == 1 ? 1.0f : u(g));
        // The flags turn off at periods 6 and 4, so rows 0, 12, 24 and so on have both off, and
        // other rows have just one off or neither.
        const bool active = i % 6 != 0, fluorescent = i % 4 != 0;
        // The zeros in slots 3, 4, 13 and 15 are placeholders. Those slots hold integers and are
        // overwritten after the float patterns have been copied.
        const float v[16] = {fs, 295.0f + 10.0f * u(g), 290.0f + 10.0f * u(g), 0, 0, 30.0f + 60.0f * u(g),
                             60.0f + 100.0f * u(g), 0.5f + u(g), 6.0f + 5.0f * u(g), 0.01f + 0.02f * u(g),
                             0.05f * u(g), 410.0f, 0.6f, 0, 1e-3f, 0};
        Row r{};
        for (int k = 0; k < 16; ++k) r[size_t(k)] = bits(v[k]);
        r[3] = active;
        r[4] = fluorescent;
        r[13] = i % 7 == 0 ? 1u : 100u;
        // The band count runs from 1 to 4 over the wavelengths listed below. A row with one band
        // has only 380 nm, which lies outside PAR, so it absorbs nothing that counts; two bands
        // add 450 nm.
        r[15] = 1u + static_cast<uint32_t>(i % 4);
        rows.push_back(r);
        const float scale = i % 3 == 0 ? 60.0f : 1.0f;  // some bright, Rubisco-limited leaves
        // Four values are written per spectrum even when the row uses fewer bands, which fixes the
        // layout at 4 x 4 = 16 floats a row.
        for (int k = 0; k < 4; ++k) second.push_back(scale * 20.0f * u(g));                  // top
        for (int k = 0; k < 4; ++k) second.push_back(scale * 5.0f * u(g));                   // bottom
        for (int k = 0; k < 4; ++k) second.push_back(scale * 10.0f * u(g));                  // direct
        for (float wl : {380.0f, 450.0f, 680.0f, 720.0f}) second.push_back(wl);              // two in PAR
    }
    const std::vector<Row> out = run(4, rows, second);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The four spectra of row i start at 0, 4, 8 and 12 from here, matching the order in which
        // they were pushed.
        const float* sp = second.data() + 16 * i;
        const ph::TwoLeafPhotosynthesisOutput o = ph::solve_two_leaf_photosynthesis(
            int32_t(r[15]), sp, sp + 4, sp + 8, sp + 12, flt(r[0]), flt(r[1]), flt(r[2]), r[3] != 0, r[4] != 0,
            flt(r[5]), flt(r[6]), flt(r[7]), flt(r[8]), flt(r[9]), flt(r[10]), flt(r[11]), flt(r[12]),
            int32_t(r[13]), flt(r[14]));
        // The order is that of the shader's output words 0 to 11; words 12 and 13 hold the flags
        // and are compared exactly.
        const float expected[12] = {o.temperature, o.an, o.gs, o.phi_f, o.apar, o.temperature_sunlit,
                                    o.temperature_shaded, o.sunlit_fraction, o.apar_sunlit, o.apar_shaded,
                                    o.an_sunlit, o.an_shaded};
        // The printed row number combines both indices: 703 means row 7, output 3.
        for (int k = 0; k < 12; ++k) expect_close(flt(out[i][size_t(k)]), expected[k], "two-leaf", int(i) * 100 + k);
        EXPECT_EQ(out[i][12], o.active) << i;
        EXPECT_EQ(out[i][13], o.converged) << i;
    }
}

TEST_F(VulkanProcesses, SifOrientationBinMatchesTheCpp) {
    // Vertical normals from above and below (signed zeros after folding), horizontal ones on the phi seam,
    // very long and very short ones, no direction, and random ones.
    std::vector<std::array<float, 3>> normals = {
        {0, 0, 1}, {0, 0, -1}, {-0.0f, 0, 1}, {0, -0.0f, 1}, {-0.0f, -0.0f, -1}, {1, 0, 0}, {-1, 0, 0}, {-1, -0.0f, 0},
        {0, 1, 0}, {0, -1, 0}, {0, 0, 1e30f}, {0, 0, 1e-30f}, {1e-30f, 0, 0}, {3e38f, 3e38f, 1}, {0, 0, 0},
        {1e-45f, 0, 0}};
    std::mt19937 g(12);
    std::normal_distribution<float> nd;
    for (int i = 0; i < 200; ++i) normals.push_back({nd(g), nd(g), nd(g)});
    std::vector<Row> rows;
    // Each normal is tried with each grid shape, giving 216 x 3 = 648 rows. The 1 x 1 shape has a
    // single bin, and 5 x 7 has sizes that are not powers of two.
    const int shapes[3][2] = {{2, 4}, {1, 1}, {5, 7}};
    for (const auto& n : normals)
        for (const auto& sh : shapes) {
            Row r{};
            // Passing bit patterns keeps the sign of a negative zero and the exact value of a
            // subnormal such as 1e-45f until the shader reads them.
            r[0] = bits(n[0]);
            r[1] = bits(n[1]);
            r[2] = bits(n[2]);
            r[3] = uint32_t(sh[0]);
            r[4] = uint32_t(sh[1]);
            rows.push_back(r);
        }
    const std::vector<Row> out = run(5, rows, std::vector<float>(16 * rows.size(), 0.0f));
    // The expected bin is computed from the same row words the shader received. A bin is an
    // integer, so there is no tolerance: a direction on a bin edge must fall on the same side in
    // both.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(int32_t(out[i][0]), sif_orientation_bin(flt(rows[i][0]), flt(rows[i][1]), flt(rows[i][2]),
                                                          int32_t(rows[i][3]), int32_t(rows[i][4])))
            << i;
}

TEST_F(VulkanProcesses, ShadedPartAtItsRoundingBoundMatchesTheCpp) {
    const std::vector<test::ShadedPartCase> cases = test::shaded_part_cases();
    std::vector<Row> rows;
    for (const test::ShadedPartCase& c : cases) {
        Row r{};
        r[0] = bits(c.total);
        r[1] = bits(c.sunlit);
        r[2] = uint32_t(c.n_terms);
        rows.push_back(r);
    }
    const std::vector<Row> out = run(6, rows, std::vector<float>(16 * rows.size(), 0.0f));
    for (size_t i = 0; i < cases.size(); ++i) {
        const test::ShadedPartCase& c = cases[i];
        // Held exactly to the tabulated value and then to the C++ function, so that a change made
        // alike in shader and C++ still fails here.
        EXPECT_EQ(flt(out[i][0]), c.expected) << c.total << " " << c.sunlit << " n " << c.n_terms;
        EXPECT_EQ(flt(out[i][0]), ph::shaded_part(c.total, c.sunlit, c.n_terms)) << i;
    }
}

// Compares the solver with the CPU result while the dispatch grid is narrowed, and checks that a
// reused workspace refuses another shape or mode and can still be used afterwards.
TEST_F(VulkanProcesses, PhysiologyWorkspaceRulesAndTwoDimensionalDispatch) {
    vk::VulkanSceneManager sm(*context_, std::string(VEXA_SHADER_DIR) + "/trace.spv");
    const int n = 1000, nb = 2;
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> apar(size_t(n * nb)), arrays[12];
    for (float& a : apar) a = 300.0f * u(g);
    // The entries of lo and hi follow the order of `views` below. Pressure has equal ends, so it
    // is 101.3 for each element.
    const float lo[12] = {285, 350, 0.4f, 0.5f, 101.3f, 0.5f, 30, 60, 0.5f, 6, 0.01f, 0};
    const float hi[12] = {305, 500, 0.9f, 2.0f, 101.3f, 3.0f, 90, 160, 1.5f, 10, 0.03f, 0.05f};
    for (int k = 0; k < 12; ++k)
        for (int i = 0; i < n; ++i) arrays[k].push_back(lo[k] + (hi[k] - lo[k]) * u(g));
    PhysiologySolveInputs in;
    in.n_elements = n;
    in.n_bands = nb;
    in.apar = {apar.data(), apar.size()};
    // The views are given pointers into `arrays`, so those vectors must stay alive and unresized
    // until the last solve has run.
    FloatView* views[12] = {&in.temperature, &in.co2,  &in.relative_humidity, &in.vpd,
                            &in.pressure,    &in.wind, &in.vcmax25,           &in.jmax25,
                            &in.rd25,        &in.ball_berry_slope, &in.ball_berry_intercept, &in.quantum_yield};
    for (int k = 0; k < 12; ++k) *views[k] = {arrays[k].data(), uint64_t(n)};
    in.max_iterations = 100;
    in.tolerance = 1e-4f;
    in.read_back_outputs = true;

    embree::EmbreeSceneManager cpu_scene;
    PhysiologySolveResult cpu;
    ph::physiology_solver_cpu(cpu_scene, cpu, in, 1);

    // Eight work groups over a grid at most two wide: the invocations must still cover each element once.
    const NarrowGrid narrow(*context_);
    // Declared outside the block so that the result outlives the workspaces. At 128 elements a
    // group, 1000 elements need 8 groups, thus at least four rows of two; their 1024 invocations
    // include 24 beyond the last element.
    PhysiologySolveResult gpu;
    {
        std::unique_ptr<vk::VulkanPhysiologyWorkspace> ws = vk::make_physiology_workspace(sm, n, uint64_t(n * nb));
        gpu = vk::run_physiology_solver_vulkan(*ws, in);
        // Shape and mode rules of a reused workspace.
        std::unique_ptr<vk::VulkanPhysiologyWorkspace> smaller =
            vk::make_physiology_workspace(sm, n - 1, uint64_t((n - 1) * nb));
        // The message is compared as well as the type, since both refusals in this block throw
        // std::invalid_argument and the type alone would not tell which rule fired.
        try {
            vk::run_physiology_solver_vulkan(*smaller, in);
            ADD_FAILURE() << "shape mismatch accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "physiology workspace shape does not match request");
        }
        // Only the mode differs from the accepted request. The additional arrays are filled in
        // with matching lengths, so the refusal expected here is about the mode and not about an
        // absent input.
        PhysiologySolveInputs eb = in;
        eb.dynamic_energy_balance = true;
        std::vector<float> ones(size_t(n), 1.0f), temps(size_t(n), 295.0f), lw(size_t(n), 600.0f);
        for (FloatView* v : {&eb.absorbed_shortwave, &eb.air_temperature, &eb.vapor_pressure, &eb.emissivity,
                             &eb.sidedness, &eb.leaf_width, &eb.stomata_sides})
            *v = {ones.data(), uint64_t(n)};
        eb.absorbed_longwave = {lw.data(), uint64_t(n)};
        // Replaces the ones that the loop above also assigned to the air temperature.
        eb.air_temperature = {temps.data(), uint64_t(n)};
        try {
            vk::run_physiology_solver_vulkan(*ws, eb);
            ADD_FAILURE() << "mode change accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "physiology workspace cannot change energy-balance mode");
        }
        // The workspace stays usable in its first mode.
        const PhysiologySolveResult again = vk::run_physiology_solver_vulkan(*ws, in);
        EXPECT_EQ(again.an.size(), size_t(n));
    }
    ASSERT_EQ(gpu.an.size(), size_t(n));
    // Without the dynamic energy balance the temperature is an input, and the result carries no
    // array for it.
    EXPECT_TRUE(gpu.temperature.empty());
    EXPECT_EQ(gpu.lane.executor, "vulkan.slang.physiology_solver");
    for (int i = 0; i < n; ++i) {
        expect_close(gpu.an[size_t(i)], cpu.an[size_t(i)], "an", i);
        expect_close(gpu.ci[size_t(i)] / 400.0f, cpu.ci[size_t(i)] / 400.0f, "ci", i);
        EXPECT_EQ(gpu.converged[size_t(i)], cpu.converged[size_t(i)]) << i;
    }
}

// Runs three more processes on the narrowed grid against their CPU counterparts; elements left out
// or handled twice would show up as differences.
TEST_F(VulkanProcesses, StaticAndSifRunsCoverEveryElementOnATwoDimensionalGrid) {
    vk::VulkanSceneManager sm(*context_, std::string(VEXA_SHADER_DIR) + "/trace.spv");
    embree::EmbreeSceneManager cpu_scene;
    std::mt19937 g(17);
    // One guard covers all three processes below. Being declared after the scene manager, it is
    // destroyed first.
    const NarrowGrid narrow(*context_);

    // Static photosynthesis: 1000 elements, 8 work groups.
    const int n = 1000, nb = 2;
    // The arrays are initialised from left to right from one generator, so reordering these
    // declarators changes the data.
    const std::vector<float> top = uniform(g, n * nb, 0, 20), bottom = uniform(g, n * nb, 0, 5),
                             direct = uniform(g, n * nb, 0, 10), fs = uniform(g, n, 0, 1),
                             t_sun = uniform(g, n, 295, 305), t_shade = uniform(g, n, 290, 300);
    const std::vector<float> wl = {450, 650}, vc = {60, 40}, jm = {110, 80}, rd = {1, 0.8f}, sl = {9, 8},
                             ic = {0.01f, 0.02f}, qy = {0.03f, 0.02f};
    std::vector<int32_t> ids(n);
    // The ids repeat as -1, 0, 1, so 334 of the 1000 elements name neither of the two materials
    // and the case without a material is spread over the whole grid.
    for (int i = 0; i < n; ++i) ids[size_t(i)] = i % 3 - 1;
    // Both materials are active, but only material 0 fluoresces.
    const std::vector<uint8_t> act = {1, 1}, flu = {1, 0};
    StaticPhotosynthesisInputs st;
    st.n_elements = n;
    st.n_bands = nb;
    st.n_materials = 2;
    st.absorbed_top = {top.data(), top.size()};
    st.absorbed_bottom = {bottom.data(), bottom.size()};
    st.absorbed_direct = {direct.data(), direct.size()};
    st.wavelengths = {wl.data(), 2};
    st.sunlit_fraction = {fs.data(), fs.size()};
    st.material_ids = {ids.data(), ids.size()};
    st.material_active = {act.data(), 2};
    st.material_fluorescent = {flu.data(), 2};
    st.element_temperature = {t_sun.data(), t_sun.size()};
    st.element_temperature_shaded = {t_shade.data(), t_shade.size()};
    st.vcmax25 = {vc.data(), 2};
    st.jmax25 = {jm.data(), 2};
    st.rd25 = {rd.data(), 2};
    st.ball_berry_slope = {sl.data(), 2};
    st.ball_berry_intercept = {ic.data(), 2};
    st.quantum_yield = {qy.data(), 2};
    st.co2 = 410.0f;
    st.relative_humidity = 0.6f;
    st.max_iterations = 100;
    st.tolerance = 1e-3f;
    StaticPhotosynthesisResult cs, vs;
    ph::photosynthesis_process_static_cpu(cpu_scene, cs, st, 1);
    vk::execute_photosynthesis_process_static_vulkan(sm, vs, st);
    ASSERT_EQ(vs.an.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        expect_close(vs.an[size_t(i)], cs.an[size_t(i)], "an", i);
        expect_close(vs.apar[size_t(i)], cs.apar[size_t(i)], "apar", i);
        EXPECT_EQ(vs.active_mask[size_t(i)], cs.active_mask[size_t(i)]) << i;
    }

    // SIF finalisation: every element's yield and selected band.
    const std::vector<float> phi = {0.02f, 0.04f};
    // Selecting band 1 rather than band 0 makes the selection visible: code that simply took the
    // first band would return other values.
    const std::vector<int32_t> sel = {1};
    SifFinalizationInputs fin;
    fin.n_elements = n;
    fin.n_bands = nb;
    fin.n_selected_bands = 1;
    fin.n_materials = 2;
    fin.absorbed_top = {top.data(), top.size()};
    fin.absorbed_bottom = {bottom.data(), bottom.size()};
    fin.material_ids = {ids.data(), ids.size()};
    fin.material_phi_f = {phi.data(), 2};
    fin.selected_band_indices = {sel.data(), 1};
    SifFinalizationResult cf, vf;
    ph::sif_process_finalization_cpu(cpu_scene, cf, fin, 1);
    vk::finalize_sif_process_vulkan(sm, vf, fin);
    // Equality is exact here, and the form of std::equal with both end iterators also fails on
    // differing lengths instead of reading past the shorter array.
    EXPECT_TRUE(std::equal(cf.phi_f.begin(), cf.phi_f.end(), vf.phi_f.begin(), vf.phi_f.end()));
    EXPECT_TRUE(std::equal(cf.absorbed_top.begin(), cf.absorbed_top.end(), vf.absorbed_top.begin(),
                           vf.absorbed_top.end()));

    // SIF assembly: 1000 samples, a joint field of 2 x 64 x 16 x 2 values (16 work groups in its last pass).
    const int S = 1000;
    // Positions keep 0.01 away from the bounds 0 and 1, so none lies on an outer face of the grid.
    // The normals are not of unit length.
    std::vector<float> pos = uniform(g, 3 * S, 0.01f, 0.99f), nrm = uniform(g, 3 * S, -1, 1),
                       src = uniform(g, 2 * S, 0, 5), dsrc = uniform(g, 2 * S, 0, 2);
    std::vector<int32_t> inst(S);
    for (int s = 0; s < S; ++s) inst[size_t(s)] = s % 2;
    // Three dimensions per instance: the first has 4 x 4 x 4 = 64 cells and fills the cell stride,
    // the second has 8 and leaves 56 of its cells unused, so the two sizes cannot be mixed up
    // unnoticed.
    const std::vector<int32_t> dims = {4, 4, 4, 2, 2, 2};
    const std::vector<float> lo = {0, 0, 0, 0, 0, 0}, hi = {1, 1, 1, 1, 1, 1};
    SifAssemblyInputs as;
    as.n_instances = 2;
    as.n_samples = S;
    as.n_bands = 2;
    as.cell_stride = 64;
    as.theta_bins = 4;
    as.phi_bins = 4;
    as.positions = {pos.data(), pos.size()};
    as.normals = {nrm.data(), nrm.size()};
    as.instance_ids = {inst.data(), inst.size()};
    as.grid_dims = {dims.data(), dims.size()};
    as.source_band_major = {src.data(), src.size()};
    as.direct_source_band_major = {dsrc.data(), dsrc.size()};
    as.bounds_min = {lo.data(), lo.size()};
    as.bounds_max = {hi.data(), hi.size()};
    SifAssemblyResult ca, va;
    ph::sif_source_assembly_cpu(cpu_scene, ca, as, 1);
    vk::assemble_sif_source_vulkan(sm, va, as);
    // The loop below indexes both fields by the CPU size, so the test stops here if the lengths
    // differ.
    ASSERT_EQ(va.joint_field.size(), ca.joint_field.size());
    // Counts are integers and must agree exactly. The fields are float sums whose rounding depends
    // on the order of addition, so they get a tolerance.
    EXPECT_TRUE(std::equal(ca.joint_counts.begin(), ca.joint_counts.end(), va.joint_counts.begin(),
                           va.joint_counts.end()));
    for (size_t k = 0; k < ca.joint_field.size(); ++k) {
        EXPECT_NEAR(va.joint_field[k], ca.joint_field[k], 1e-5f * std::fabs(ca.joint_field[k]) + 1e-5f) << k;
        // This tolerance takes the direct field as it is, without an absolute value; its sources
        // were drawn between 0 and 2.
        EXPECT_NEAR(va.direct_joint_field[k], ca.direct_joint_field[k], 1e-5f * ca.direct_joint_field[k] + 1e-5f) << k;
    }
}
