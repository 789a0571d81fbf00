/*
 * Refuses a joint solve request that breaks the rules the solvers rely on, and hands out
 * process-wide identifiers for solve results. The array check runs the element check first and
 * then narrows step by step: array lengths, model rows, scalars, and last the values of each
 * element. That order matters, because the value loop indexes the arrays by element number and
 * relies on the lengths being proven equal. The checks only read the request, and the one piece of
 * shared state is the atomic identifier counter.
 */
#include "physics/joint_records.hpp"

#include "physics/named_checks.hpp"
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace vexa {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument(text); }

// Infinity passes v > 0, so the finite test is needed as well; NaN fails both, and zero is
// refused.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// Starts at 1 because 0 is the joint_state_id of a result that was never given one.
std::atomic<uint64_t> g_joint_state_counter{1};

}  // namespace

// Reads only the solver controls and the element rows, so it can run before the per-element arrays
// are filled.
void validate_joint_elements(const JointThermoPhysiologyRequest& r) {
    if (r.elements.empty()) fail("joint elements must be a non-empty buffer");
    // The limit is the largest int32_t: 2147483647 rows pass, 2147483648 do not.
    if (r.elements.size() > 2147483647ull) fail("joint element count exceeds native device indexing");
    // With zero iterations the loop in iterate_joint_steps would never run the element step, and
    // the starting temperatures would come back as the result.
    if (r.max_iterations < 1) fail("max_iterations must be positive");
    // The iteration stops on change <= tolerance, so a NaN tolerance could never be met and an
    // infinite one would accept any finite change.
    if (!positive_finite(r.convergence_tolerance)) fail("convergence_tolerance must be finite and positive");
    if (!positive_finite(r.energy_tolerance)) fail("energy_tolerance must be finite and positive");
    if (!positive_finite(r.physiology_tolerance)) fail("physiology_tolerance must be finite and positive");
    // The first test removes zero, negative and NaN values, the second those above 1; exactly 1 is
    // accepted.
    if (!positive_finite(r.damping) || r.damping > 1.0f) fail("damping must be in (0, 1]");
    std::unordered_set<uint64_t> seen;
    seen.reserve(r.elements.size());
    for (size_t i = 0; i < r.elements.size(); ++i) {
        const JointElement& e = r.elements[i];
        // Every lane reads the code as one of its three tables: another code reaches none of them.
        require_named_at({{"representation_codes", e.representation <= kJointTerrain}}, i,
                         "joint element representation must be 0 (mesh), 1 (Turbid) or 2 (terrain)");
        // 0 is the starting value of the element identifiers in JointStepSummary, where it means
        // that no element was recorded.
        if (e.stable_id == 0) fail("joint element stable_id must be non-zero");
        // insert reports false for an identifier already in the set, so 7, 9, 7 fails at the third
        // row. The solve status names its worst elements by this identifier alone, so a duplicate
        // would make it ambiguous.
        if (!seen.insert(e.stable_id).second) fail("joint element stable_id must be unique");
        if (!positive_finite(e.area)) fail("joint element area must be finite and positive");
        // The four mode tests work together: mode 0 needs row -1 and dynamic 0, mode 3 needs a row
        // and dynamic set, and other mode values need row -1 and dynamic set.
        if (e.mode != kJointFarquhar && e.farquhar_index != -1) fail("non-farquhar element cannot reference a model row");
        if (e.mode == kJointPrescribed && e.dynamic) fail("prescribed temperature element cannot be dynamic");
        // Only -1 is caught here; a row such as -5 or one past the end is refused in
        // validate_joint_arrays, which knows the array length.
        if (e.mode == kJointFarquhar && e.farquhar_index == -1) fail("farquhar element requires a model row");
        // The host element step skips rows whose dynamic is 0, so such an element would keep its
        // starting state.
        if (e.mode != kJointPrescribed && !e.dynamic) fail("non-prescribed element must be dynamic");
    }
}

void validate_joint_arrays(const JointThermoPhysiologyRequest& r) {
    validate_joint_elements(r);
    const size_t n = r.elements.size();
    // A new per-element array needs an entry here, and a float one also in the physical table
    // below, whose loop indexes without a bounds check.
    const std::pair<const char*, size_t> lengths[] = {
        {"domain_ids", r.domain_ids.size()},
        {"owner_ids", r.owner_ids.size()},
        {"transport_medium_ids", r.transport_medium_ids.size()},
        {"transport_instance_ids", r.transport_instance_ids.size()},
        {"initial_temperature", r.initial_temperature.size()},
        {"initial_temperature_sunlit", r.initial_temperature_sunlit.size()},
        {"initial_temperature_shaded", r.initial_temperature_shaded.size()},
        {"sunlit_fraction", r.sunlit_fraction.size()},
        {"emissivity", r.emissivity.size()},
        {"sidedness", r.sidedness.size()},
        {"sensible_derivative", r.sensible_derivative.size()},
        {"latent_coefficient", r.latent_coefficient.size()},
        {"ground_heat", r.ground_heat.size()},
        {"absorbed_shortwave", r.absorbed_shortwave.size()},
        {"absorbed_shortwave_sunlit", r.absorbed_shortwave_sunlit.size()},
        {"absorbed_shortwave_shaded", r.absorbed_shortwave_shaded.size()},
        {"apar", r.apar.size()},
        {"apar_sunlit", r.apar_sunlit.size()},
        {"apar_shaded", r.apar_shaded.size()},
        {"leaf_width", r.leaf_width.size()},
        {"stomata_sides", r.stomata_sides.size()},
        {"vcmax25", r.vcmax25.size()},
        {"jmax25", r.jmax25.size()},
        {"rd25", r.rd25.size()},
        {"ball_berry_slope", r.ball_berry_slope.size()},
        {"ball_berry_intercept", r.ball_berry_intercept.size()},
        {"quantum_yield", r.quantum_yield.size()},
    };
    // Longer arrays are refused as well as shorter ones: with 3 elements, a length of 4 fails.
    for (const auto& [name, size] : lengths)
        if (size != n) fail(std::string("joint ") + name + " length mismatch");
    // A model row names a row of the Farquhar parameter arrays (one row per element): any other value would
    // make a solver that indexes by row read past them.
    for (const JointElement& e : r.elements)
        if (e.farquhar_index != -1 && (e.farquhar_index < 0 || static_cast<size_t>(e.farquhar_index) >= n))
            fail("joint element model row is outside the Farquhar parameter rows");
    require_named({{"rays_per_element", r.rays_per_element >= 1}, {"max_depth", r.max_depth >= 1}},
                  "joint transport controls must be positive");
    // For vapor_pressure and sky_lw_radiance this is the sole test; for co2, pressure and
    // wind_speed it also stops infinity, which would pass their one-sided ranges below.
    require_named({{"air_temperature", std::isfinite(r.air_temperature)},
                   {"co2", std::isfinite(r.co2)},
                   {"relative_humidity", std::isfinite(r.relative_humidity)},
                   {"vapor_pressure", std::isfinite(r.vapor_pressure)},
                   {"pressure", std::isfinite(r.pressure)},
                   {"wind_speed", std::isfinite(r.wind_speed)},
                   {"sky_lw_radiance", std::isfinite(r.sky_lw_radiance)}},
                  "joint microclimate and transport scalars must be finite");
    // The air temperature also stands for every primitive no element names in the write-back of a solve.
    require_named({{"air_temperature", r.air_temperature > 0.0f && r.air_temperature <= 1e9f},
                   {"co2", r.co2 > 0.0f},
                   {"relative_humidity", r.relative_humidity >= 0.0f && r.relative_humidity <= 1.0f},
                   {"pressure", r.pressure > 0.0f},
                   {"wind_speed", r.wind_speed >= 0.0f}},
                  "joint microclimate scalars are outside their domain");
    // Holds pointers into the request, so no array is copied.
    const std::pair<const char*, const std::vector<float>*> physical[] = {
        {"initial_temperature", &r.initial_temperature},
        {"initial_temperature_sunlit", &r.initial_temperature_sunlit},
        {"initial_temperature_shaded", &r.initial_temperature_shaded},
        {"sunlit_fraction", &r.sunlit_fraction},
        {"emissivity", &r.emissivity},
        {"sidedness", &r.sidedness},
        {"sensible_derivative", &r.sensible_derivative},
        {"latent_coefficient", &r.latent_coefficient},
        {"ground_heat", &r.ground_heat},
        {"absorbed_shortwave", &r.absorbed_shortwave},
        {"absorbed_shortwave_sunlit", &r.absorbed_shortwave_sunlit},
        {"absorbed_shortwave_shaded", &r.absorbed_shortwave_shaded},
        {"apar", &r.apar},
        {"apar_sunlit", &r.apar_sunlit},
        {"apar_shaded", &r.apar_shaded},
        {"leaf_width", &r.leaf_width},
        {"stomata_sides", &r.stomata_sides},
        {"vcmax25", &r.vcmax25},
        {"jmax25", &r.jmax25},
        {"rd25", &r.rd25},
        {"ball_berry_slope", &r.ball_berry_slope},
        {"ball_berry_intercept", &r.ball_berry_intercept},
        {"quantum_yield", &r.quantum_yield}};
    // Goes element by element, so a bad value in element 2 is met before one in element 5,
    // whichever arrays hold them.
    for (size_t i = 0; i < n; ++i) {
        // The finite test sits outside the call so that the named list is built only for a value
        // that has already failed, hence the constant false.
        for (const auto& [name, a] : physical)
            if (!std::isfinite((*a)[i])) require_named_at({{name, false}}, i, "joint physical arrays must be finite");
        // The write-back of a converged solve takes temperatures in [0, 1e9] K: one outside is refused here,
        // before the solve, and never after it has changed the scene.
        const auto kelvin = [](float t) { return t >= 0.0f && t <= 1e9f; };
        // Values are known to be finite here, so sidedness and leaf_width need just a lower bound.
        // Zero width is refused because leaf_heat_conductances divides by a resistance
        // proportional to its square root. A sunlit_fraction of 0 or 1 is valid, while an
        // emissivity of 0 is not.
        require_named_at({{"initial_temperature", kelvin(r.initial_temperature[i])},
                          {"initial_temperature_sunlit", kelvin(r.initial_temperature_sunlit[i])},
                          {"initial_temperature_shaded", kelvin(r.initial_temperature_shaded[i])},
                          {"emissivity", r.emissivity[i] > 0.0f && r.emissivity[i] <= 1.0f},
                          {"sunlit_fraction", r.sunlit_fraction[i] >= 0.0f && r.sunlit_fraction[i] <= 1.0f},
                          {"sidedness", r.sidedness[i] > 0.0f},
                          {"leaf_width", r.leaf_width[i] > 0.0f}},
                         i, "joint physical coefficients are outside their domain");
    }
}

uint64_t next_joint_state_id() {
    // fetch_add returns the value before the increment in one atomic step, so concurrent callers
    // get different identifiers and the first gets 1.
    const uint64_t id = g_joint_state_counter.fetch_add(1);
    // Refuses the largest 64-bit value and the 0 that follows when the counter wraps.
    if (id == 0 || id == ~uint64_t{0}) throw std::overflow_error("joint state identifier space exhausted");
    return id;
}

}  // namespace vexa
