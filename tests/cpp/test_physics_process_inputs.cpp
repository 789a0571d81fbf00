// Process input validators: first violation decides the message; size helpers; runner determinism.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "physics/binning.hpp"
#include "physics/cpu_process_runners.hpp"
#include "physics/named_checks.hpp"
#include "physics/process_inputs.hpp"

using namespace vexa;

namespace {

// The validator's fixed text: the field (and element) a group check names in front of it is held by the Python
// request-key tests; these tables hold which check fails first.
std::string without_field(const std::string& text) {
    // Removes a leading field list, an optional index and the colon, so "co2[7]: text" becomes
    // "text". The character class has no capitals and no colon: text without such a prefix comes
    // back unchanged, and only the first prefix is cut. The pattern is static because building a
    // regex for each of the many calls is costly.
    static const std::regex field("^[a-z0-9_, ]+(\\[[0-9]+\\])?: ");
    return std::regex_replace(text, field, "");
}

// Turns the outcome of a check into a string, so that refused and accepted input share one
// comparison. Only std::invalid_argument counts as a refusal; another exception type leaves this
// function and fails the test. The sentinel must not equal a real validator text.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return without_field(e.what());
    }
    return "<no error>";
}

TEST(PhysicsProcessInputs, GroupChecksNameTheFieldAndElement) {
    EXPECT_EQ(without_field("sun_dir_x, sun_dir_y, sun_dir_z: energy balance scalar is outside its domain"),
              "energy balance scalar is outside its domain");
    try {
        // Both co2 and b fail, and the first in list order is the one named, with the element
        // index 7 in brackets. The whole message is compared here because without_field would
        // remove the part under test.
        require_named_at({{"a", true}, {"co2", false}, {"b", false}}, 7, "text");
        ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "co2[7]: text");
    }
}

// Hands over pointer and length only: the vector must outlive the view and must not be reallocated
// or resized while the view is in use.
template <class T>
ArrayView<T> view(const std::vector<T>& v) {
    return ArrayView<T>{v.data(), v.size()};
}

const float kNaN = std::nanf("");

// Backing storage for a valid dynamic photosynthesis record of n elements.
struct DynamicFixture {
    // The vectors are sized 3 by hand, so n has to change together with all of them; otherwise the
    // length checks refuse the baseline.
    int n = 3;
    std::vector<uint8_t> active = std::vector<uint8_t>(3, 1), fluorescent = std::vector<uint8_t>(3, 0);
    std::vector<float> apar = std::vector<float>(3, 500.0f), sw = std::vector<float>(3, 300.0f),
                       temp = std::vector<float>(3, 298.0f), emis = std::vector<float>(3, 0.97f),
                       sides = std::vector<float>(3, 2.0f), width = std::vector<float>(3, 0.05f),
                       stomata = std::vector<float>(3, 1.0f), par = std::vector<float>(3, 1.0f),
                       frac = std::vector<float>(3, 0.5f);
    // The record comes back by value but its views point into this fixture, so the fixture must
    // outlive it. A test changes a record by replacing a view or a scalar in its copy and leaves
    // the storage as it is, which matters because several fields share one vector.
    DynamicPhotosynthesisInputs record() const {
        DynamicPhotosynthesisInputs in;
        in.n_elements = n;
        in.active = view(active);
        in.fluorescent = view(fluorescent);
        in.apar = view(apar);
        in.absorbed_shortwave = view(sw);
        in.initial_temperature = view(temp);
        in.emissivity = view(emis);
        in.sidedness = view(sides);
        in.leaf_width = view(width);
        in.stomata_sides = view(stomata);
        for (FloatView* v : {&in.vcmax25, &in.jmax25, &in.rd25, &in.ball_berry_slope, &in.ball_berry_intercept})
            *v = view(par);
        in.quantum_yield = view(frac);
        in.sunlit_fraction = view(frac);
        in.apar_sunlit = view(apar);
        in.apar_shaded = view(apar);
        in.shortwave_sunlit = view(sw);
        in.shortwave_shaded = view(sw);
        in.co2 = 400.0f;
        in.relative_humidity = 0.5f;
        in.air_temperature = 298.0f;
        in.vapor_pressure = 1500.0f;
        in.wind = 1.0f;
        in.sky_lw_radiance = 100.0f;
        in.n_samples = 16;
        in.max_iterations = 10;
        in.convergence_tolerance = 0.01f;
        in.damping = 0.5f;
        in.physiology_max_iterations = 20;
        in.physiology_tolerance = 1e-3f;
        return in;
    }
};

}  // namespace

TEST(PhysicsProcessInputs, ShapeProductAndFiniteHelpers) {
    EXPECT_EQ(checked_shape_product({3, 4, 5}, "x"), 60u);
    // A zero dimension makes the product 0, so the huge factor after it is not an overflow.
    EXPECT_EQ(checked_shape_product({3, 0, UINT64_MAX}, "x"), 0u);
    EXPECT_EQ(message_of([] { checked_shape_product({1ull << 40, 1ull << 30}, "joint"); }),
              "joint size overflows size_t");
    const float v[3] = {1.0f, INFINITY, kNaN};
    EXPECT_EQ(message_of([&] { require_finite(v, 3, "depth"); }), "depth contains a non-finite value");
    // Only the first value is inside the given count; infinity and NaN behind it must not be
    // looked at.
    EXPECT_EQ(message_of([&] { require_finite(v, 1, "depth"); }), "<no error>");
    const float largest[2] = {FLT_MAX, -FLT_MAX};  // finite, however large
    EXPECT_EQ(message_of([&] { require_finite(largest, 2, "depth"); }), "<no error>");
}

TEST(PhysicsProcessInputs, SizeHelpersTestInTheirOwnOrder) {
    // Both functions refuse the same empty record but with different texts, because the full check
    // begins with the elements and the size helper with the bands.
    PhysiologySolveInputs p;  // both counts zero
    EXPECT_EQ(message_of([&] { validate_physiology_solve_inputs(p); }), "n_elements must be positive");
    EXPECT_EQ(message_of([&] { physiology_request_dims(p); }), "n_bands must be positive");
    StaticPhotosynthesisInputs s;
    // 65536 * 32768 is 2^31, one more than the largest int32. The size helper returns it because
    // it fits 64 bits; the full validator applies the tighter device index limit.
    s.n_elements = 65536;
    s.n_bands = 32768;
    s.n_materials = 1;
    EXPECT_EQ(photosynthesis_spectrum_dims(s), 65536ull * 32768ull);
    EXPECT_EQ(message_of([&] { validate_static_photosynthesis_inputs(s); }),
              "photosynthesis spectrum exceeds native device indexing");
    SifAssemblyInputs a;
    a.n_instances = 2;
    a.cell_stride = 8;
    a.theta_bins = 2;
    a.n_bands = 3;
    // phi_bins is not set yet, which fails the dimension check; once it is 4 the size is 2
    // instances * 8 cells * (2 * 4) orientations * 3 bands = 384.
    EXPECT_EQ(message_of([&] { sif_joint_field_dims(a); }), "SIF orientation dimensions must be positive");
    a.phi_bins = 4;
    EXPECT_EQ(sif_joint_field_dims(a), 2u * 8u * 8u * 3u);
    SifFinalizationInputs f;
    f.n_elements = 2;
    f.n_bands = 3;
    f.n_selected_bands = 4;
    EXPECT_EQ(message_of([&] { sif_selected_spectrum_dims(f); }), "SIF selected-band count must be in [1, n_bands]");
}

TEST(PhysicsProcessInputs, DynamicPhotosynthesisValidatorTable) {
    DynamicFixture fx;
    using Mutator = std::function<void(DynamicPhotosynthesisInputs&)>;
    // The faulty value sits at index 1 in each three-element vector here and in the flag vector
    // below, with valid neighbours, so a check that read only the first or last element would miss
    // it. Sidedness 0.5 is refused here, while the physiology solve further down accepts values
    // down to 1e-30: the two validators have different lower limits.
    std::vector<float> short_apar(2, 1.0f), nan_yield = {0.5f, kNaN, 0.5f}, half_side = {1.5f, 0.5f, 2.0f},
                                            bad_frac = {0.5f, 1.5f, 0.5f};
    std::vector<uint8_t> two = {0, 2, 1};
    // Each row breaks one rule of an otherwise valid record. With n_elements = 0 the buffer
    // lengths disagree too, so its text shows that the count is tested first. The damping rows
    // bracket its range: 0 and 1.5 are refused and 1 passes, so the range is open at 0 and closed
    // at 1.
    const std::vector<std::pair<Mutator, std::string>> table = {
        {[](auto& in) { in.n_elements = 0; }, "dynamic photosynthesis n_elements must be positive"},
        {[](auto& in) { in.fluorescent = FlagView{}; }, "fluorescent buffer length mismatch"},
        {[&](auto& in) { in.apar = view(short_apar); }, "apar buffer length mismatch"},
        {[&](auto& in) { in.quantum_yield = view(nan_yield); }, "quantum_yield contains a non-finite value"},
        {[](auto& in) {
             in.conditional = true;
             in.shortwave_shaded = FloatView{};
         },
         "shortwave_shaded buffer length mismatch"},
        {[](auto& in) { in.wind = INFINITY; }, "dynamic photosynthesis scalar must be finite"},
        {[](auto& in) { in.damping = 0.0f; }, "dynamic photosynthesis scalar is outside its domain"},
        {[](auto& in) { in.damping = 1.5f; }, "dynamic photosynthesis scalar is outside its domain"},
        {[](auto& in) { in.n_samples = 0; }, "dynamic photosynthesis scalar is outside its domain"},
        {[&](auto& in) { in.active = view(two); }, "dynamic photosynthesis element is outside its domain"},
        {[&](auto& in) { in.sidedness = view(half_side); }, "dynamic photosynthesis element is outside its domain"},
        {[&](auto& in) {
             in.conditional = true;
             in.sunlit_fraction = view(bad_frac);
         },
         "conditional photosynthesis input is outside its domain"},
        {[](auto& in) { in.damping = 1.0f; }, "<no error>"},
    };
    for (const auto& [mutate, expected] : table) {
        DynamicPhotosynthesisInputs in = fx.record();
        mutate(in);
        EXPECT_EQ(message_of([&] { validate_dynamic_photosynthesis_inputs(in); }), expected);
    }
}

// Every per-element bound of the physiology and static photosynthesis checks, one field at a time, at the first,
// a middle and the last element of a request long enough to be scanned on threads (and odd, so that a vectorized
// loop has a tail): a bound left out of a scan, or a scan that skips elements, passes a value it must refuse.
TEST(PhysicsProcessInputs, PhysiologyElementBoundsAtEveryPosition) {
    const uint64_t n = 70001, nb = 3;
    // The name is used to build the expected non-finite text, so it has to match the validator's
    // field name exactly. The dynamic flag picks which of the two domain texts applies.
    struct Field {
        const char* name;
        float valid;
        std::vector<float> refused;  // outside its domain
        std::vector<float> accepted;  // the edges of its domain
        bool dynamic;
    };
    // The largest floats are finite: the edges of every domain open above, and refused as outside one below.
    const float kInf = INFINITY, kMax = FLT_MAX;
    // The order has to match the slots array in record, since both are walked with the same index.
    // 1.0000001f is the next float above 1, and -0.0f is refused for temperature because it is not
    // greater than 0. Accepting 1e-30 shows that a lower limit of 0 is excluded without a
    // noticeable margin.
    const std::vector<Field> fields = {
        {"temperature", 298.0f, {0.0f, -0.0f, -1.0f, -kMax}, {1e-30f, kMax}, false},
        {"co2", 400.0f, {0.0f, -5.0f, -kMax}, {1e-30f, kMax}, false},
        {"relative_humidity", 0.5f, {-1e-7f, 1.0000001f, -kMax, kMax}, {0.0f, 1.0f}, false},
        {"vpd", 1.0f, {-1e-30f, -kMax}, {0.0f, kMax}, false},
        {"pressure", 101.3f, {0.0f, -1.0f, -kMax}, {1e-30f, kMax}, false},
        {"wind", 1.0f, {-1.0f, -kMax}, {0.0f, kMax}, false},
        {"vcmax25", 60.0f, {-1.0f, -kMax}, {0.0f, kMax}, false},
        {"jmax25", 110.0f, {-1.0f, -kMax}, {0.0f, kMax}, false},
        {"rd25", 1.0f, {-1.0f, -kMax}, {0.0f, kMax}, false},
        {"ball_berry_slope", 9.0f, {-1.0f, -kMax}, {0.0f, kMax}, false},
        {"ball_berry_intercept", 0.01f, {-1.0f, -kMax}, {0.0f, kMax}, false},
        {"quantum_yield", 0.03f, {-1e-7f, 1.5f, -kMax, kMax}, {0.0f, 1.0f}, false},
        {"absorbed_shortwave", 300.0f, {-1.0f, -kMax}, {0.0f, kMax}, true},
        {"absorbed_longwave", 600.0f, {-1.0f, -kMax}, {0.0f, kMax}, true},
        {"air_temperature", 298.0f, {0.0f, -kMax}, {1e-30f, kMax}, true},
        {"vapor_pressure", 1500.0f, {-1.0f, -kMax}, {0.0f, kMax}, true},
        {"emissivity", 0.97f, {0.0f, 1.0000001f, -kMax, kMax}, {1.0f, 1e-30f}, true},
        {"sidedness", 2.0f, {0.0f, -kMax}, {1e-30f, kMax}, true},
        {"leaf_width", 0.05f, {0.0f, -kMax}, {1e-30f, kMax}, true},
        {"stomata_sides", 1.0f, {0.0f, -kMax}, {1e-30f, kMax}, true},
    };
    std::vector<std::vector<float>> columns;
    for (const Field& f : fields) columns.emplace_back(n, f.valid);
    std::vector<float> apar(n * nb, 100.0f);
    // Rebuilds the record from the columns on each call, so a value written into a column is seen
    // by the next validation.
    const auto record = [&] {
        PhysiologySolveInputs in;
        in.n_elements = static_cast<int32_t>(n);
        in.n_bands = static_cast<int32_t>(nb);
        in.apar = view(apar);
        FloatView* slots[] = {&in.temperature, &in.co2, &in.relative_humidity, &in.vpd, &in.pressure, &in.wind,
                              &in.vcmax25, &in.jmax25, &in.rd25, &in.ball_berry_slope, &in.ball_berry_intercept,
                              &in.quantum_yield, &in.absorbed_shortwave, &in.absorbed_longwave, &in.air_temperature,
                              &in.vapor_pressure, &in.emissivity, &in.sidedness, &in.leaf_width, &in.stomata_sides};
        for (size_t k = 0; k < fields.size(); ++k) *slots[k] = view(columns[k]);
        in.dynamic_energy_balance = true;
        in.max_iterations = 10;
        in.tolerance = 1e-3f;
        return in;
    };
    const auto message = [&] {
        const PhysiologySolveInputs in = record();
        return message_of([&] { validate_physiology_solve_inputs(in); });
    };
    // An assertion, not an expectation: if the untouched record were refused, none of the results
    // below would show what they claim.
    ASSERT_EQ(message(), "<no error>");
    for (size_t k = 0; k < fields.size(); ++k) {
        const Field& f = fields[k];
        const std::string domain = f.dynamic ? "dynamic physiology input is outside its physical domain"
                                             : "physiology input is outside its physical domain";
        // Positions 0, 35000 and 70000; the ends are where a wrongly split range or a dropped tail
        // shows.
        for (const uint64_t at : {uint64_t{0}, n / 2, n - 1}) {
            // Stays valid because columns is not resized after it is filled. The cell gets its
            // valid value back after the three loops, so each field is tested with all others in
            // range.
            float& cell = columns[k][at];
            for (const float bad : f.refused) {
                cell = bad;
                EXPECT_EQ(message(), domain) << f.name << " = " << bad << " at " << at;
            }
            // Negative infinity is also below each field's lower limit, yet the non-finite text is
            // expected, so finiteness is tested before the domain.
            for (const float bad : {kNaN, kInf, -kInf}) {
                cell = bad;
                EXPECT_EQ(message(), std::string(f.name) + " contains a non-finite value") << f.name << " at " << at;
            }
            for (const float edge : f.accepted) {
                cell = edge;
                EXPECT_EQ(message(), "<no error>") << f.name << " = " << edge << " at " << at;
            }
            cell = f.valid;
        }
    }
    // Without the dynamic energy balance its arrays are neither read nor needed.
    PhysiologySolveInputs plain = record();
    plain.dynamic_energy_balance = false;
    for (FloatView* v : {&plain.absorbed_shortwave, &plain.absorbed_longwave, &plain.air_temperature,
                         &plain.vapor_pressure, &plain.emissivity, &plain.sidedness, &plain.leaf_width,
                         &plain.stomata_sides})
        *v = FloatView{};
    EXPECT_EQ(message_of([&] { validate_physiology_solve_inputs(plain); }), "<no error>");
    // apar has 210003 values, one per element and band, so the positions are 0, 105001 and 210002.
    // Even -1e-30 counts as negative: there is no tolerance.
    for (const uint64_t at : {uint64_t{0}, n * nb / 2, n * nb - 1}) {
        apar[at] = -1e-30f;
        EXPECT_EQ(message(), "apar cannot be negative") << at;
        apar[at] = kNaN;
        EXPECT_EQ(message(), "apar contains a non-finite value") << at;
        apar[at] = 100.0f;
    }
}

TEST(PhysicsProcessInputs, StaticPhotosynthesisElementBoundsAtEveryPosition) {
    const uint64_t n = 70001, nb = 3;
    std::vector<float> top(n * nb, 5.0f), bottom(n * nb, 1.0f), direct(n * nb, 2.0f), wavelengths = {450, 550, 650};
    std::vector<float> sunlit(n, 0.5f), t_sunlit(n, 300.0f), t_shaded(n, 295.0f), params = {1.0f, 1.0f},
                       yield = {0.03f, 0.03f};
    std::vector<int32_t> ids(n, 1);
    std::vector<uint8_t> flags = {1, 0};
    const auto message = [&] {
        StaticPhotosynthesisInputs in;
        in.n_elements = static_cast<int32_t>(n);
        in.n_bands = static_cast<int32_t>(nb);
        in.n_materials = 2;
        in.absorbed_top = view(top);
        in.absorbed_bottom = view(bottom);
        in.absorbed_direct = view(direct);
        in.wavelengths = view(wavelengths);
        in.sunlit_fraction = view(sunlit);
        in.material_ids = view(ids);
        in.material_active = view(flags);
        in.material_fluorescent = view(flags);
        in.element_temperature = view(t_sunlit);
        in.element_temperature_shaded = view(t_shaded);
        for (FloatView* v : {&in.vcmax25, &in.jmax25, &in.rd25, &in.ball_berry_slope, &in.ball_berry_intercept})
            *v = view(params);
        in.quantum_yield = view(yield);
        in.co2 = 410.0f;
        in.relative_humidity = 0.6f;
        in.max_iterations = 10;
        in.tolerance = 1e-3f;
        return message_of([&] { validate_static_photosynthesis_inputs(in); });
    };
    ASSERT_EQ(message(), "<no error>");
    const std::string element = "photosynthesis element input is outside its domain";
    // The values pointer leads to the backing vector, so the per-element arrays of 70001 and the
    // spectra of 210003 values go through one loop that takes its length from the vector.
    struct FloatField {
        std::vector<float>* values;
        const char* name;
        std::vector<float> refused, accepted;
        std::string domain;
    };
    const std::vector<FloatField> floats = {
        {&sunlit, "sunlit_fraction", {-1e-7f, 1.0000001f, -FLT_MAX, FLT_MAX}, {0.0f, 1.0f}, element},
        {&t_sunlit, "element_temperature", {0.0f, -0.0f, -FLT_MAX}, {1e-30f, FLT_MAX}, element},
        {&t_shaded, "element_temperature_shaded", {0.0f, -1.0f, -FLT_MAX}, {1e-30f, FLT_MAX}, element},
        {&top, "absorbed_top", {-1e-30f, -FLT_MAX}, {0.0f, FLT_MAX},
         "photosynthesis absorbed spectra cannot be negative"},
        {&bottom, "absorbed_bottom", {-1e-30f, -FLT_MAX}, {0.0f, FLT_MAX},
         "photosynthesis absorbed spectra cannot be negative"},
        {&direct, "absorbed_direct", {-1e-30f, -FLT_MAX}, {0.0f, FLT_MAX},
         "photosynthesis absorbed spectra cannot be negative"},
    };
    for (const FloatField& f : floats) {
        const uint64_t size = f.values->size();
        for (const uint64_t at : {uint64_t{0}, size / 2, size - 1}) {
            float& cell = (*f.values)[at];
            const float valid = cell;
            for (const float bad : f.refused) {
                cell = bad;
                EXPECT_EQ(message(), f.domain) << f.name << " = " << bad << " at " << at;
            }
            cell = kNaN;
            EXPECT_EQ(message(), std::string(f.name) + " contains a non-finite value") << f.name << " at " << at;
            for (const float edge : f.accepted) {
                cell = edge;
                EXPECT_EQ(message(), "<no error>") << f.name << " = " << edge << " at " << at;
            }
            cell = valid;
        }
    }
    for (const uint64_t at : {uint64_t{0}, n / 2, n - 1}) {
        // With two materials the valid ids are -1, 0 and 1, so -2 and 2 are the nearest refused
        // ones. The int32 extremes catch a range test whose arithmetic wraps.
        for (const int32_t bad : {-2, 2, INT32_MIN, INT32_MAX}) {
            ids[at] = bad;
            EXPECT_EQ(message(), element) << "material id " << bad << " at " << at;
        }
        for (const int32_t edge : {-1, 0}) {
            ids[at] = edge;
            EXPECT_EQ(message(), "<no error>") << "material id " << edge << " at " << at;
        }
        ids[at] = 1;
    }
}

TEST(PhysicsProcessInputs, EnergyBalanceValidatorTable) {
    const int n = 2;
    std::vector<uint8_t> active(n, 1);
    // Ground heat of -5 is part of the valid baseline: this flux may have either sign, unlike
    // shortwave, where -1 is refused.
    std::vector<float> temp(n, 300.0f), emis(n, 0.95f), sides(n, 1.5f), sens(n, 20.0f), lat(n, 0.01f),
        ground(n, -5.0f), albedo(n, 0.2f), sw(n, 100.0f), neg_sw = {1.0f, -1.0f}, nan_g = {0.0f, kNaN};
    const auto base = [&] {
        EnergyBalanceProcessInputs in;
        in.n_elements = n;
        in.active = view(active);
        in.initial_temperature = view(temp);
        in.emissivity = view(emis);
        in.sidedness = view(sides);
        in.sensible_derivative = view(sens);
        in.latent_coefficient = view(lat);
        in.ground_heat = view(ground);
        in.sw_albedo = view(albedo);
        in.absorbed_shortwave_top = view(sw);
        in.absorbed_shortwave_bottom = view(sw);
        in.air_temperature = 295.0f;
        in.n_samples = 4;
        in.max_iterations = 5;
        in.convergence_tolerance = 0.01f;
        in.damping = 1.0f;
        in.newton_max_iterations = 20;
        in.newton_tolerance = 1e-4f;
        return in;
    };
    using Mutator = std::function<void(EnergyBalanceProcessInputs&)>;
    // Rows pair a change with the text it must produce. With n_elements = -1 the buffers mismatch
    // too, so the count is tested first. The sun_dir_z rows, 0 refused and 1e-5 accepted, mean
    // that the sun must stand above the horizon, however low.
    const std::vector<std::pair<Mutator, std::string>> table = {
        {[](auto& in) { in.n_elements = -1; }, "energy balance n_elements must be positive"},
        {[](auto& in) { in.active = FlagView{}; }, "active buffer length mismatch"},
        {[&](auto& in) { in.ground_heat = view(nan_g); }, "ground_heat contains a non-finite value"},
        {[](auto& in) {
             in.precomputed_shortwave = true;
             in.absorbed_shortwave_bottom = FloatView{};
         },
         "absorbed_shortwave_bottom buffer length mismatch"},
        {[](auto& in) { in.sun_dir_y = kNaN; }, "energy balance scalar must be finite"},
        {[](auto& in) { in.sun_dir_z = 0.0f; }, "energy balance scalar is outside its domain"},
        {[](auto& in) {
             in.sun_dir_z = 1e-5f;
         },
         "<no error>"},
        {[](auto& in) { in.damping = 0.0f; }, "energy balance scalar is outside its domain"},
        {[](auto& in) { in.damping = 1.5f; }, "energy balance scalar is outside its domain"},
        {[&](auto& in) {
             in.precomputed_shortwave = true;
             in.absorbed_shortwave_top = view(neg_sw);
         },
         "energy balance element is outside its domain"},
    };
    for (size_t k = 0; k < table.size(); ++k) {
        EnergyBalanceProcessInputs in = base();
        table[k].first(in);
        EXPECT_EQ(message_of([&] { validate_energy_balance_process_inputs(in); }), table[k].second) << k;
    }
    std::vector<float> half(n, 0.5f);
    EnergyBalanceProcessInputs in = base();
    in.sidedness = view(half);
    EXPECT_EQ(message_of([&] { validate_energy_balance_process_inputs(in); }),
              "energy balance element is outside its domain");
    // The record still has the refused sidedness when its count is set to 0, and the count text
    // wins. The step function runs the size check itself rather than relying on its caller.
    EXPECT_EQ(message_of([&] { physiology::EnergyStepResult r; in.n_elements = 0;
                               physiology::solve_energy_step_cpu(in, r, temp, sw, sw, true); }),
              "energy balance n_elements must be positive");
}

TEST(PhysicsProcessRunners, SameResultsForOneAndManyThreads) {
    const int n = 2000, nb = 5;
    std::vector<float> apar(n * nb), temp(n), co2(n, 400.0f), rh(n), vpd(n, 1.0f), pres(n, 101.3f), wind(n),
        vc(n), jm(n), rd(n, 1.0f), slope(n, 9.0f), icpt(n, 0.01f), qy(n, 0.03f), sw(n), lw(n, 600.0f),
        ta(n), ea(n, 1500.0f), emis(n, 0.97f), sides(n, 2.0f), width(n, 0.05f), stom(n, 1.0f);
    // The modulus periods 25, 7, 40, 60, 500 and 11 differ, so neighbouring elements get unlike
    // inputs and a result stored at the wrong index shows up. Wind runs from 0 to 1.95, calm air
    // included.
    for (int i = 0; i < n; ++i) {
        for (int b = 0; b < nb; ++b) apar[i * nb + b] = float((i * 37 + b * 11) % 400);
        temp[i] = 285.0f + float(i % 25);
        rh[i] = 0.2f + 0.6f * float(i % 7) / 7.0f;
        wind[i] = 0.05f * float(i % 40);
        vc[i] = 30.0f + float(i % 60);
        jm[i] = 1.8f * vc[i];
        sw[i] = float(i % 500);
        ta[i] = 290.0f + float(i % 11);
    }
    PhysiologySolveInputs in;
    in.n_elements = n;
    in.n_bands = nb;
    in.apar = view(apar);
    in.temperature = view(temp);
    in.co2 = view(co2);
    in.relative_humidity = view(rh);
    in.vpd = view(vpd);
    in.pressure = view(pres);
    in.wind = view(wind);
    in.vcmax25 = view(vc);
    in.jmax25 = view(jm);
    in.rd25 = view(rd);
    in.ball_berry_slope = view(slope);
    in.ball_berry_intercept = view(icpt);
    in.quantum_yield = view(qy);
    in.dynamic_energy_balance = true;
    in.absorbed_shortwave = view(sw);
    in.absorbed_longwave = view(lw);
    in.air_temperature = view(ta);
    in.vapor_pressure = view(ea);
    in.emissivity = view(emis);
    in.sidedness = view(sides);
    in.leaf_width = view(width);
    in.stomata_sides = view(stom);
    in.max_iterations = 50;
    in.tolerance = 1e-3f;
    embree::EmbreeSceneManager scene;
    PhysiologySolveResult one, many;
    // 2000 elements do not divide evenly by 7 threads, so the work cannot fall into equal blocks.
    physiology::physiology_solver_cpu(scene, one, in, 1);
    physiology::physiology_solver_cpu(scene, many, in, 7);
    // Exact equality, not closeness: an element may depend on nothing but its own inputs. NaN
    // never equals itself, so a NaN in a result would fail here as well.
    EXPECT_EQ(one.an, many.an);
    EXPECT_EQ(one.gs, many.gs);
    EXPECT_EQ(one.ci, many.ci);
    EXPECT_EQ(one.converged, many.converged);
    EXPECT_EQ(one.temperature, many.temperature);
    EXPECT_EQ(one.latent_heat, many.latent_heat);
    EXPECT_EQ(many.lane.executor, "embree.cpu.physiology_solver");

    // Static photosynthesis over the same elements, three materials.
    std::vector<float> top(n * nb), bottom(n * nb), direct(n * nb), wl = {420, 500, 560, 650, 760}, frac(n),
        tsun(n), tshade(n), mvc = {60, 40, 50}, mjm = {110, 80, 90}, mrd = {1, 0.8f, 0.9f}, mslope = {9, 8, 7},
        micpt = {0.01f, 0.02f, 0.01f}, mqy = {0.03f, 0.03f, 0.02f};
    std::vector<int32_t> mid(n);
    // The third material is inactive but marked fluorescent, and the second the other way round,
    // so the two flags are exercised independently.
    std::vector<uint8_t> mact = {1, 1, 0}, mflu = {1, 0, 1};
    for (int i = 0; i < n; ++i) {
        for (int b = 0; b < nb; ++b) {
            top[i * nb + b] = apar[i * nb + b] * 0.05f;
            bottom[i * nb + b] = 0.3f * top[i * nb + b];
            direct[i * nb + b] = 0.5f * top[i * nb + b];
        }
        // Steps of 0.1 from 0 to 1, so fully shaded and fully sunlit elements are both present.
        frac[i] = float(i % 11) / 10.0f;
        tsun[i] = temp[i] + 2.0f;
        tshade[i] = temp[i];
        // Cycles through -1, 0, 1 and 2: no material, two active ones and the inactive one.
        mid[i] = i % 4 - 1;
    }
    StaticPhotosynthesisInputs st;
    st.n_elements = n;
    st.n_bands = nb;
    st.n_materials = 3;
    st.absorbed_top = view(top);
    st.absorbed_bottom = view(bottom);
    st.absorbed_direct = view(direct);
    st.wavelengths = view(wl);
    st.sunlit_fraction = view(frac);
    st.material_ids = view(mid);
    st.material_active = view(mact);
    st.material_fluorescent = view(mflu);
    st.element_temperature = view(tsun);
    st.element_temperature_shaded = view(tshade);
    st.vcmax25 = view(mvc);
    st.jmax25 = view(mjm);
    st.rd25 = view(mrd);
    st.ball_berry_slope = view(mslope);
    st.ball_berry_intercept = view(micpt);
    st.quantum_yield = view(mqy);
    st.co2 = 410.0f;
    st.relative_humidity = 0.6f;
    st.max_iterations = 50;
    st.tolerance = 1e-3f;
    StaticPhotosynthesisResult p1, p7;
    physiology::photosynthesis_process_static_cpu(scene, p1, st, 1);
    physiology::photosynthesis_process_static_cpu(scene, p7, st, 7);
    EXPECT_EQ(p1.an, p7.an);
    EXPECT_EQ(p1.phi_f, p7.phi_f);
    EXPECT_EQ(p1.active_mask, p7.active_mask);
    EXPECT_EQ(p1.converged, p7.converged);

    // SIF assembly: instances split over threads.
    const int ns = 600, ni = 5;
    // Both source arrays are band-major: all 600 samples of band 0, then those of band 1, hence
    // the ns + s index below.
    std::vector<float> pos(ns * 3), nrm(ns * 3), src(2 * ns), dsrc(2 * ns), bmin(ni * 3, 0.0f), bmax(ni * 3, 1.0f);
    // Two cells along each axis make 8 per instance, while cell_stride below is 9, so instance
    // blocks are spaced wider than their cells and a mix-up of the two would shift the fields.
    std::vector<int32_t> ids(ns), dims(ni * 3, 2);
    for (int s = 0; s < ns; ++s) {
        ids[s] = s % ni;
        for (int a = 0; a < 3; ++a) {
            // 97 is prime and there are 600 samples, so all residues occur and positions reach
            // both 0 and 1, the exact faces of the unit box.
            pos[s * 3 + a] = float((s * (7 + a * 5)) % 97) / 96.0f;
            nrm[s * 3 + a] = float((s * (3 + a)) % 13) - 6.0f;
        }
        src[s] = float(s % 17);
        src[ns + s] = float(s % 5);
        dsrc[s] = 0.5f * src[s];
        dsrc[ns + s] = 0.25f * src[ns + s];
    }
    SifAssemblyInputs a;
    a.n_instances = ni;
    a.n_samples = ns;
    a.n_bands = 2;
    a.cell_stride = 9;
    a.theta_bins = 3;
    a.phi_bins = 4;
    a.positions = view(pos);
    a.normals = view(nrm);
    a.instance_ids = view(ids);
    a.grid_dims = view(dims);
    a.source_band_major = view(src);
    a.direct_source_band_major = view(dsrc);
    a.bounds_min = view(bmin);
    a.bounds_max = view(bmax);
    SifAssemblyResult s1, s4;
    physiology::sif_source_assembly_cpu(scene, s1, a, 1);
    physiology::sif_source_assembly_cpu(scene, s4, a, 4);
    EXPECT_EQ(s1.joint_field, s4.joint_field);
    EXPECT_EQ(s1.direct_joint_field, s4.direct_joint_field);
    EXPECT_EQ(s1.spatial_counts, s4.spatial_counts);
}

TEST(PhysicsProcessRunners, RefusesAnInvalidRecordBeforeRunning) {
    embree::EmbreeSceneManager scene;
    // Left at its defaults, this record must be refused by the runner itself, which throws
    // std::invalid_argument to the caller.
    SifFinalizationInputs in;
    SifFinalizationResult r;
    r.phi_f = {1.0f};
    EXPECT_THROW(physiology::sif_process_finalization_cpu(scene, r, in), std::invalid_argument);
}

TEST(PhysicsBinning, EqualWidthBinsWithExactEdges) {
    const float e = 3.7f;
    // A value exactly on an inner edge belongs to the bin above it. 3.7 has no exact binary form,
    // yet e / 4 adds no rounding, since dividing by a power of two only alters the exponent.
    EXPECT_EQ(uniform_bin_index(e / 4.0f, e, 4), 1);
    // The upper end is inclusive: the plain quotient would give 4, one past the last bin.
    EXPECT_EQ(uniform_bin_index(e, e, 4), 3);
    EXPECT_EQ(uniform_bin_index(-e * 4.76837158203125e-7f, e, 4), 0);  // -e * 2^-21: inside the tolerance
    EXPECT_EQ(uniform_bin_index(e * 1.001f, e, 4), -1);
    // Zero extent, NaN and zero bins all yield -1, so a caller must test for a negative index
    // before using it to address an array.
    EXPECT_EQ(uniform_bin_index(1.0f, 0.0f, 4), -1);
    EXPECT_EQ(uniform_bin_index(std::nanf(""), e, 4), -1);
    EXPECT_EQ(uniform_bin_index(1.0f, e, 0), -1);
}

TEST(PhysicsProcessRunners, EnergyStepSolvesActiveElementsOnly) {
    // The middle element is inactive. Elements 0 and 2 differ only in shortwave, 400 against 0,
    // which is what the comparison of their temperatures relies on.
    std::vector<uint8_t> active = {1, 0, 1};
    std::vector<float> emis(3, 0.97f), sides(3, 2.0f), sens(3, 20.0f), lat(3, 0.02f), ground(3, 0.0f),
        temps = {300.0f, 280.0f, 300.0f}, sw = {400.0f, 400.0f, 0.0f}, lw(3, 600.0f);
    EnergyBalanceProcessInputs in;
    in.n_elements = 3;
    in.active = view(active);
    in.emissivity = view(emis);
    in.sidedness = view(sides);
    in.sensible_derivative = view(sens);
    in.latent_coefficient = view(lat);
    in.ground_heat = view(ground);
    in.air_temperature = 295.0f;
    in.vapor_pressure = 1500.0f;
    in.newton_max_iterations = 30;
    in.newton_tolerance = 1e-4f;
    physiology::EnergyStepResult solved, evaluated;
    // The step takes start temperatures and both absorbed fluxes as arguments; initial_temperature
    // in the record stays unset. The last argument selects solving or merely evaluating the fluxes
    // at the given temperatures.
    physiology::solve_energy_step_cpu(in, solved, temps, sw, lw, true);
    physiology::solve_energy_step_cpu(in, evaluated, temps, sw, lw, false);
    EXPECT_EQ(solved.converged, (std::vector<uint8_t>{1, 0, 1}));
    // An inactive element keeps its given temperature and gets zero net radiation and a converged
    // flag of 0, so that flag alone does not mean a failed solve.
    EXPECT_EQ(solved.temperature[1], 280.0f);
    EXPECT_EQ(solved.net_radiation[1], 0.0f);
    EXPECT_GT(solved.temperature[0], solved.temperature[2]);  // more sunshine, warmer leaf
    EXPECT_EQ(evaluated.converged, (std::vector<uint8_t>{0, 0, 0}));
    // Evaluation must not move a temperature, not even by one rounding, and reports no element as
    // converged.
    EXPECT_EQ(evaluated.temperature, temps);
    // Ground heat is 0 here, so net radiation has to equal sensible plus latent heat.
    EXPECT_NEAR(solved.net_radiation[0] - solved.sensible_heat[0] - solved.latent_heat[0], 0.0, 0.05);
}
