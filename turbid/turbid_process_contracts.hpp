#pragma once
// Contracts of the three Turbid processes (radiation, static physiology, energy balance): the records every
// back end parses a caller's mapping into, their checks against the domain they run on, and the host
// aggregation of a radiation-stage state into per-owner radiation groups. Owned arrays are vectors; their
// lengths stand in for the counts the checks compare.
#include <cstdint>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_state.hpp"
#include "turbid/turbid_state_table.hpp"

namespace vexa::turbid {

struct TurbidRadiationOwner {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    int32_t transport_medium_id = -1;
    int32_t transport_instance_id = -1;
};

struct TurbidRadiationContract {
    uint32_t contract_revision = 1;
    uint64_t workflow_revision = 0;
    std::vector<float> wavelengths, band_widths, direct_irradiance, sky_radiance;  // B each
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};
    std::vector<TurbidRadiationOwner> owners;                  // O
    std::vector<float> reflectance, back_reflectance, transmittance;  // owner-major, O x B
    uint32_t rays_per_sample = 0;
    uint32_t max_depth = 0;
    uint64_t seed = 0;
};

struct StaticPhysiologyOwner {
    float vcmax25 = 0, jmax25 = 0, rd25 = 0, ball_berry_slope = 0, ball_berry_intercept = 0, quantum_yield = 0;
    uint8_t active = 0, fluorescent = 0;
    float temperature_sunlit = 0, temperature_shaded = 0;
};

struct StaticPhysiologyContract {
    uint32_t contract_revision = 1;
    uint64_t workflow_revision = 0;
    TurbidStateToken radiation_token;
    std::vector<StaticPhysiologyOwner> owners;
    std::vector<float> co2, relative_humidity;  // one per owner
    uint32_t max_iterations = 0;
    float tolerance = 0.0f;
};

// 40 bytes: device kernels read the owner array as it is.
struct TurbidEnergyBalanceOwnerParameters {
    int32_t transport_medium_id = -1;
    int32_t transport_instance_id = -1;
    uint8_t active = 0;
    uint8_t padding[3] = {0, 0, 0};
    float emissivity = 0, sidedness = 0, leaf_width = 0, stomata_sides = 0, sensible_derivative = 0,
          latent_coefficient = 0, ground_heat = 0;
};
static_assert(sizeof(TurbidEnergyBalanceOwnerParameters) == 40, "TurbidEnergyBalanceOwnerParameters is 40 bytes");

struct TurbidEnergyBalanceContract {
    uint32_t contract_revision = 1;
    uint64_t workflow_revision = 0;
    TurbidStateToken source_token;
    std::vector<TurbidEnergyBalanceOwnerParameters> owners;
    float air_temperature = 0, vapor_pressure = 0, pressure = 101.325f, wind = 0, sky_lw_radiance = 0;
    uint32_t rays_per_sample = 0, max_depth = 0, max_iterations = 0;
    float convergence_tolerance = 0, damping = 0;
    int32_t newton_max_iterations = 0;
    float newton_tolerance = 0;
};

struct TurbidRadiationGroup {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    double leaf_area = 0.0;
    uint64_t support = 0;
    double p_sun = 0.0;
    std::vector<double> absorbed_sw_direct;   // per band
    std::vector<double> absorbed_sw_diffuse;  // per band
};

// Each throws std::invalid_argument at the first failed check.
void validate_turbid_radiation_contract(const TurbidRadiationContract& c, const TurbidDomainDescriptionView& d);
void validate_static_physiology_contract(const StaticPhysiologyContract& c, const TurbidDomainDescriptionView& d);
void validate_turbid_energy_balance_contract(const TurbidEnergyBalanceContract& c,
                                             const TurbidDomainDescriptionView& d);

std::vector<TurbidRadiationGroup> aggregate_turbid_radiation_host(const TurbidStateTable& table,
                                                                  const TurbidStateToken& token,
                                                                  const TurbidDomainRegistry& registry);

}  // namespace vexa::turbid
