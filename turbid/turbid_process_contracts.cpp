/*
 * Gatekeeps the inputs of the three Turbid processes and reduces a radiation state to one group
 * per owner. The validators share a pattern: revisions and domain first, then counts and buffer
 * lengths, then individual values, so the element loops can index without bounds tests. Owners are
 * matched to domain components by position, which is why the counts must agree before anything per
 * owner is read. The aggregation stands apart: it resolves a token to its state and domain record,
 * then averages the samples of each owner by leaf area.
 */
#include "turbid/turbid_process_contracts.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "physics/named_checks.hpp"
#include "physics/process_inputs.hpp"
#include "turbid/turbid_buffer_checks.hpp"

namespace vexa::turbid {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument(text); }

bool finite(float v) { return std::isfinite(v); }

// Common first step of the three validators. The domain description is checked here, before a
// caller relies on its component count or reads its components.
void check_revisions(uint32_t contract_revision, uint64_t workflow_revision, const TurbidDomainDescriptionView& d) {
    if (contract_revision != 1) fail("unsupported Turbid process contract revision");
    if (workflow_revision == 0) fail("workflow revision must be non-zero");
    validate_turbid_domain_description(d);
}

}  // namespace

// Lengths are settled before any element is read, and the owner and band loops at the end depend
// on that order.
void validate_turbid_radiation_contract(const TurbidRadiationContract& c, const TurbidDomainDescriptionView& d) {
    check_revisions(c.contract_revision, c.workflow_revision, d);
    const uint64_t B = c.wavelengths.size();
    if (B == 0) fail("Turbid radiation bands cannot be empty");
    check_native_index(B, "Turbid radiation band");
    if (c.band_widths.size() != B) fail("band_widths buffer length mismatch");
    if (c.direct_irradiance.size() != B) fail("direct_irradiance buffer length mismatch");
    if (c.sky_radiance.size() != B) fail("sky_radiance buffer length mismatch");
    const uint64_t O = c.owners.size();
    if (O != d.component_count) fail("Turbid radiation owners must match domain components");
    // The product goes through the checked helper because a plain O * B that wrapped around could
    // equal the length of buffers far too short for the loops below.
    const uint64_t OB = checked_shape_product({O, B}, "Turbid radiation optics");
    check_native_index(OB, "Turbid radiation optics");
    if (c.reflectance.size() != OB) fail("reflectance buffer length mismatch");
    if (c.back_reflectance.size() != OB) fail("back_reflectance buffer length mismatch");
    if (c.transmittance.size() != OB) fail("transmittance buffer length mismatch");
    if (c.rays_per_sample == 0 || c.max_depth == 0) fail("Turbid radiation ray and depth budgets must be positive");
    for (float v : c.sun_direction)
        if (!finite(v)) fail("sun direction contains a non-finite value");
    // This is the squared length, so the tolerance of 0.0001 allows an error of roughly 0.00005 in
    // the length itself. (0, 0.6, 0.8) gives 1 and passes; a vector of length 1.001 gives about
    // 1.002 and is refused.
    const float s = c.sun_direction[0] * c.sun_direction[0] + c.sun_direction[1] * c.sun_direction[1] +
                    c.sun_direction[2] * c.sun_direction[2];
    if (!(s > 0.0f) || std::fabs(s - 1.0f) > 0.0001f) fail("Turbid radiation sun direction must be normalized");
    // Starting at minus infinity lets any finite first wavelength pass the ordering test. After
    // that the order is strict, so 400, 400 fails at index 1.
    float previous = -std::numeric_limits<float>::infinity();
    for (uint64_t i = 0; i < B; ++i) {
        const float w = c.wavelengths[i];
        require_named_at({{"wavelengths", finite(w) && w > previous},
                          {"band_widths", finite(c.band_widths[i]) && c.band_widths[i] > 0.0f},
                          {"direct_irradiance", finite(c.direct_irradiance[i]) && c.direct_irradiance[i] >= 0.0f},
                          {"sky_radiance", finite(c.sky_radiance[i]) && c.sky_radiance[i] >= 0.0f}},
                         i, "invalid Turbid radiation spectral input");
        previous = w;
    }
    for (uint64_t k = 0; k < O; ++k) {
        const TurbidRadiationOwner& o = c.owners[k];
        const TurbidDomainComponent& comp = d.components[k];
        // Owner k must name the same instance, component and medium as component k, so a list with
        // the right members in another order is refused. The transport ids default to -1, which
        // makes an owner whose ids were never filled in fail here.
        require_named_at({{"instance_id", o.instance_id == comp.instance_id},
                          {"component_id", o.component_id == comp.component_id},
                          {"medium_id", o.medium_id == comp.medium_id},
                          {"transport_medium_id", o.transport_medium_id >= 0},
                          {"transport_instance_id", o.transport_instance_id >= 0}},
                         k, "Turbid radiation owner identity mismatch");
        for (uint64_t j = 0; j < B; ++j) {
            const float r = c.reflectance[k * B + j], b = c.back_reflectance[k * B + j], t = c.transmittance[k * B + j];
            // Each face shares the one transmittance, so both front and back must leave room for
            // it. Reflectance 0.45 with transmittance 0.5 passes, while 0.6 with 0.5 sums to 1.1
            // and is reported under transmittance. The small excess over 1 absorbs float rounding.
            // The index passed on is the owner's, not the band's.
            require_named_at({{"reflectance", finite(r) && r >= 0.0f},
                              {"back_reflectance", finite(b) && b >= 0.0f},
                              {"transmittance", finite(t) && t >= 0.0f && t + r <= 1.000001f && t + b <= 1.000001f}},
                             k, "invalid Turbid radiation owner optics");
        }
    }
}

// Checks the token as a value and its stage; finding the state it refers to is left to whoever
// runs the process.
void validate_static_physiology_contract(const StaticPhysiologyContract& c, const TurbidDomainDescriptionView& d) {
    check_revisions(c.contract_revision, c.workflow_revision, d);
    validate_turbid_state_token(c.radiation_token);
    if (c.radiation_token.stage != kTurbidStageRadiation) fail("StaticPhysiology requires a radiation-stage token");
    const uint64_t O = c.owners.size();
    if (O != d.component_count) fail("StaticPhysiology owners must match domain components");
    if (c.co2.size() != O) fail("physiology co2 buffer length mismatch");
    if (c.relative_humidity.size() != O) fail("physiology relative humidity buffer length mismatch");
    if (c.max_iterations == 0) fail("StaticPhysiology max_iterations must be positive");
    if (!finite(c.tolerance) || !(c.tolerance > 0.0f)) fail("StaticPhysiology tolerance must be finite and positive");
    // The finiteness test is there for infinity, which would pass the comparison; NaN fails the
    // comparison anyway.
    auto non_negative = [](float v) { return std::isfinite(v) && v >= 0.0f; };
    for (uint64_t k = 0; k < O; ++k) {
        const StaticPhysiologyOwner& o = c.owners[k];
        // The parameters are checked for inactive owners too. Their temperatures in particular are
        // still written into the assembled state, so they must be valid even when no
        // photosynthesis is solved.
        require_named_at({{"vcmax25", non_negative(o.vcmax25)},
                          {"jmax25", non_negative(o.jmax25)},
                          {"rd25", non_negative(o.rd25)},
                          {"ball_berry_slope", non_negative(o.ball_berry_slope)},
                          {"ball_berry_intercept", non_negative(o.ball_berry_intercept)},
                          {"quantum_yield", non_negative(o.quantum_yield) && o.quantum_yield <= 1.0f},
                          {"active", o.active <= 1},
                          {"fluorescent", o.fluorescent <= 1},
                          {"temperature_sunlit", finite(o.temperature_sunlit) && o.temperature_sunlit > 0.0f},
                          {"temperature_shaded", finite(o.temperature_shaded) && o.temperature_shaded > 0.0f}},
                         k, "invalid StaticPhysiology owner parameters");
        // Humidity is a fraction: 0.65 passes and 65 is refused. Unlike humidity, co2 may not be
        // zero.
        require_named_at({{"co2", finite(c.co2[k]) && c.co2[k] > 0.0f},
                          {"relative_humidity", non_negative(c.relative_humidity[k]) && c.relative_humidity[k] <= 1.0f}},
                         k, "invalid StaticPhysiology scalar input");
    }
}

void validate_turbid_energy_balance_contract(const TurbidEnergyBalanceContract& c,
                                             const TurbidDomainDescriptionView& d) {
    check_revisions(c.contract_revision, c.workflow_revision, d);
    validate_turbid_state_token(c.source_token);
    // Either stage can start the energy balance, so a run may follow radiation directly or come
    // after static physiology.
    if (c.source_token.stage != kTurbidStageRadiation && c.source_token.stage != kTurbidStageStaticPhysiology)
        fail("TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    if (c.owners.size() != d.component_count) fail("TurbidEnergyBalance owners must match domain components");
    if (c.rays_per_sample == 0 || c.max_depth == 0 || c.max_iterations == 0)
        fail("TurbidEnergyBalance ray/depth/iteration budgets must be positive");
    // Damping may be exactly 1 but not 0. The Newton iteration limit is a signed integer, so this
    // test also refuses negative values, whereas the unsigned budgets above need only be compared
    // with zero.
    require_named({{"convergence_tolerance", finite(c.convergence_tolerance) && c.convergence_tolerance > 0.0f},
                   {"damping", finite(c.damping) && c.damping > 0.0f && c.damping <= 1.0f},
                   {"newton_max_iterations", c.newton_max_iterations > 0},
                   {"newton_tolerance", finite(c.newton_tolerance) && c.newton_tolerance > 0.0f}},
                  "invalid TurbidEnergyBalance convergence scalars");
    // Wind too: a NaN wind passes every comparison below and reaches the leaf conductance.
    require_named({{"air_temperature", finite(c.air_temperature)},
                   {"vapor_pressure", finite(c.vapor_pressure)},
                   {"pressure", finite(c.pressure)},
                   {"wind", finite(c.wind)},
                   {"sky_lw_radiance", finite(c.sky_lw_radiance)}},
                  "TurbidEnergyBalance microclimate must be finite");
    // Runs after the finiteness check, so these comparisons see ordinary numbers. Vapor pressure,
    // wind and sky radiance may be zero; air temperature and pressure may not.
    require_named({{"air_temperature", c.air_temperature > 0.0f},
                   {"vapor_pressure", c.vapor_pressure >= 0.0f},
                   {"pressure", c.pressure > 0.0f},
                   {"sky_lw_radiance", c.sky_lw_radiance >= 0.0f},
                   {"wind", c.wind >= 0.0f}},
                  "TurbidEnergyBalance microclimate is outside its domain");
    auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    auto non_negative = [](float v) { return std::isfinite(v) && v >= 0.0f; };
    for (uint64_t k = 0; k < c.owners.size(); ++k) {
        const TurbidEnergyBalanceOwnerParameters& o = c.owners[k];
        // Sidedness may take any value from 1 to 2, both ends included, and emissivity must lie
        // above 0 and at most 1. The last three terms may be zero, unlike leaf width and stomata
        // sides.
        require_named_at({{"active", o.active <= 1},
                          {"emissivity", positive(o.emissivity) && o.emissivity <= 1.0f},
                          {"sidedness", finite(o.sidedness) && o.sidedness >= 1.0f && o.sidedness <= 2.0f},
                          {"leaf_width", positive(o.leaf_width)},
                          {"stomata_sides", positive(o.stomata_sides)},
                          {"sensible_derivative", non_negative(o.sensible_derivative)},
                          {"latent_coefficient", non_negative(o.latent_coefficient)},
                          {"ground_heat", non_negative(o.ground_heat)}},
                         k, "invalid TurbidEnergyBalance owner parameters");
    }
}

// Returns one group per pool owner, in pool order, with leaf-area-weighted means of the sunlit
// probability and of absorbed light per band.
std::vector<TurbidRadiationGroup> aggregate_turbid_radiation_host(const TurbidStateTable& table,
                                                                  const TurbidStateToken& token,
                                                                  const TurbidDomainRegistry& registry) {
    const TurbidState& state = lookup_turbid_state_token(table, token, registry);
    // A static-physiology state carries a copy of the spectrum too, yet its token is refused: the
    // stage decides, not the presence of data.
    if (state.token.stage != kTurbidStageRadiation || state.spectrum.wavelengths.empty())
        fail("Turbid radiation aggregation requires a radiation-stage token");
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, state.domain_id);
    const uint64_t B = state.spectrum.wavelengths.size();
    const std::vector<uint64_t>& offsets = record.pool.owner_offsets;
    const std::vector<TurbidSampleOwner>& owners = record.pool.sample_owners;
    std::vector<TurbidRadiationGroup> groups;
    groups.reserve(owners.size());
    for (size_t i = 0; i < owners.size(); ++i) {
        TurbidRadiationGroup g;
        g.instance_id = owners[i].instance_id;
        g.component_id = owners[i].component_id;
        g.absorbed_sw_direct.assign(B, 0.0);
        g.absorbed_sw_diffuse.assign(B, 0.0);
        // Reads one offset past the owner's own, so the offsets must have one more entry than the
        // owners.
        const uint64_t lo = offsets[i], hi = offsets[i + 1];
        double W = 0.0;
        // The total weight needs its own pass, because each sample's share below is divided by it.
        for (uint64_t s = lo; s < hi; ++s) W += state.leaf_area_weights[s];
        g.leaf_area = W;
        g.support = hi - lo;
        // An owner without samples, or whose weights sum to zero, skips the division and keeps
        // zero means. Its group is still returned, with support giving the number of samples.
        if (W > 0.0) {
            for (uint64_t s = lo; s < hi; ++s) {
                // The shares of an owner add up to 1. Weights 1 and 3 give 0.25 and 0.75, so
                // sunlit probabilities 0.8 and 0.4 average to 0.2 + 0.3 = 0.5.
                const double f = state.leaf_area_weights[s] / W;
                g.p_sun += state.p_sun[s] * f;
                for (uint64_t j = 0; j < B; ++j) {
                    // The spectra are sample-major, the layout in which the radiation assembly
                    // writes them; swapping the two indices would mix samples with bands.
                    g.absorbed_sw_direct[j] += state.spectrum.absorbed_sw_direct_spectrum[s * B + j] * f;
                    g.absorbed_sw_diffuse[j] += state.spectrum.absorbed_sw_diffuse_spectrum[s * B + j] * f;
                }
            }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

}  // namespace vexa::turbid
