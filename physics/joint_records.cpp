#include "physics/joint_records.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace vexa {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument(text); }

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

std::atomic<uint64_t> g_joint_state_counter{1};

}  // namespace

void validate_joint_elements(const JointThermoPhysiologyRequest& r) {
    if (r.elements.empty()) fail("joint elements must be a non-empty buffer");
    if (r.elements.size() > 2147483647ull) fail("joint element count exceeds native device indexing");
    if (r.max_iterations < 1) fail("max_iterations must be positive");
    if (!positive_finite(r.convergence_tolerance)) fail("convergence_tolerance must be finite and positive");
    if (!positive_finite(r.energy_tolerance)) fail("energy_tolerance must be finite and positive");
    if (!positive_finite(r.physiology_tolerance)) fail("physiology_tolerance must be finite and positive");
    if (!positive_finite(r.damping) || r.damping > 1.0f) fail("damping must be in (0, 1]");
    std::unordered_set<uint64_t> seen;
    seen.reserve(r.elements.size());
    for (const JointElement& e : r.elements) {
        if (e.stable_id == 0) fail("joint element stable_id must be non-zero");
        if (!seen.insert(e.stable_id).second) fail("joint element stable_id must be unique");
        if (!positive_finite(e.area)) fail("joint element area must be finite and positive");
        if (e.mode != kJointFarquhar && e.farquhar_index != -1) fail("non-farquhar element cannot reference a model row");
        if (e.mode == kJointPrescribed && e.dynamic) fail("prescribed temperature element cannot be dynamic");
        if (e.mode == kJointFarquhar && e.farquhar_index == -1) fail("farquhar element requires a model row");
        if (e.mode != kJointPrescribed && !e.dynamic) fail("non-prescribed element must be dynamic");
    }
}

void validate_joint_arrays(const JointThermoPhysiologyRequest& r) {
    validate_joint_elements(r);
    const size_t n = r.elements.size();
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
    for (const auto& [name, size] : lengths)
        if (size != n) fail(std::string("joint ") + name + " length mismatch");
    // A model row names a row of the Farquhar parameter arrays (one row per element): any other value would
    // make a solver that indexes by row read past them.
    for (const JointElement& e : r.elements)
        if (e.farquhar_index != -1 && (e.farquhar_index < 0 || static_cast<size_t>(e.farquhar_index) >= n))
            fail("joint element model row is outside the Farquhar parameter rows");
    if (r.rays_per_element < 1 || r.max_depth < 1) fail("joint transport controls must be positive");
    for (float v : {r.air_temperature, r.co2, r.relative_humidity, r.vapor_pressure, r.pressure, r.wind_speed,
                    r.sky_lw_radiance})
        if (!std::isfinite(v)) fail("joint microclimate and transport scalars must be finite");
    if (!(r.co2 > 0.0f) || r.relative_humidity < 0.0f || r.relative_humidity > 1.0f || !(r.pressure > 0.0f) ||
        r.wind_speed < 0.0f)
        fail("joint microclimate scalars are outside their domain");
    const std::vector<float>* physical[] = {
        &r.initial_temperature, &r.initial_temperature_sunlit, &r.initial_temperature_shaded, &r.sunlit_fraction,
        &r.emissivity, &r.sidedness, &r.sensible_derivative, &r.latent_coefficient, &r.ground_heat,
        &r.absorbed_shortwave, &r.absorbed_shortwave_sunlit, &r.absorbed_shortwave_shaded, &r.apar, &r.apar_sunlit,
        &r.apar_shaded, &r.leaf_width, &r.stomata_sides, &r.vcmax25, &r.jmax25, &r.rd25, &r.ball_berry_slope,
        &r.ball_berry_intercept, &r.quantum_yield};
    for (size_t i = 0; i < n; ++i) {
        for (const std::vector<float>* a : physical)
            if (!std::isfinite((*a)[i])) fail("joint physical arrays must be finite");
        if (!(r.emissivity[i] > 0.0f) || r.emissivity[i] > 1.0f || r.sunlit_fraction[i] < 0.0f ||
            r.sunlit_fraction[i] > 1.0f || !(r.sidedness[i] > 0.0f) || !(r.leaf_width[i] > 0.0f))
            fail("joint physical coefficients are outside their domain");
    }
}

uint64_t next_joint_state_id() {
    const uint64_t id = g_joint_state_counter.fetch_add(1);
    if (id == 0 || id == ~uint64_t{0}) throw std::overflow_error("joint state identifier space exhausted");
    return id;
}

}  // namespace vexa
