#pragma once
// Parameter blocks and records of the resident Turbid process kernels (turbid_state.cu,
// turbid_physiology.cu, turbid_energy_balance.cu), shared by the kernels and their host side. A state's values
// buffer is 30 x n f32: p_sun, the 14 sunlit fields, the 14 shaded fields, the leaf-area weights.
#include <cstdint>

#include "physics/hd.hpp"
#include "turbid/turbid_sample_set.hpp"

namespace vexa::optix::dev {

// Array of field `code` of a side (0 sunlit, 1 shaded) in a values buffer of n samples.
VEXA_HD inline uint64_t turbid_field_array(uint32_t code, int side) { return code + 1u + (side ? 14u : 0u); }
constexpr uint64_t kTurbidWeightArray = 29;

// The owner of sample i: offsets[o] <= i < offsets[o + 1] (a linear scan; pools have few owners).
VEXA_HD inline uint32_t turbid_sample_owner(const uint64_t* offsets, uint32_t groups, uint32_t i) {
    uint32_t o = 0;
    while (o + 1 < groups && offsets[o + 1] <= i) ++o;
    return o;
}

struct UnpackRadiationParams {
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* offsets;
    const int32_t* owner_medium;
    const int32_t* owner_instance;
    const int32_t* owner_active_offsets;  // G + 1
    const int32_t* active_medium;
    const int32_t* active_instance;
    uint32_t n, groups;
    float* positions;  // n x 3
    float* normals;    // n x 3
    int32_t* medium_ids;
    int32_t* instance_ids;
    int32_t* active_offsets;  // n + 1
    int32_t* out_active_medium;
    int32_t* out_active_instance;
};

struct AssembleRadiationParams {
    const float *top, *bottom, *direct_top, *direct_bottom, *sunlit_probability;  // band-major, b x n + s
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* offsets;
    const float* wavelengths;                                   // B
    const float *reflectance, *back_reflectance, *transmittance;  // owner-major, o x B + b
    uint32_t n, groups, bands;
    int32_t tally_terms;  // terms summed into each face's transport tally
    float* values;
    uint32_t* convergence;
    float* direct_spectrum;   // sample-major, s x B + b
    float* diffuse_spectrum;
};

struct DeviceRadiationAggregate {
    double weight_sum;
    double p_sun;
    double direct;
    double diffuse;
    uint64_t sample_count;
};
static_assert(sizeof(DeviceRadiationAggregate) == 40, "DeviceRadiationAggregate is 40 bytes");

struct ReduceRadiationParams {
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* offsets;
    const float* sunlit_probability;
    const float* direct_spectrum;
    const float* diffuse_spectrum;
    uint32_t n, groups, bands, pad;
    DeviceRadiationAggregate* out;  // G x B
};

struct StaticPhysiologyOwnerParameters {
    float vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    uint8_t active, fluorescent, padding[2];
    float temperature_sunlit, temperature_shaded;
};
static_assert(sizeof(StaticPhysiologyOwnerParameters) == 36, "StaticPhysiologyOwnerParameters is 36 bytes");

struct DeviceStaticPhysiologyRequest {
    uint32_t n, groups;
    const float* radiation_values;
    const uint64_t* offsets;
    const StaticPhysiologyOwnerParameters* owners;
    const float* co2;
    const float* humidity;
    uint32_t max_iterations;
    float tolerance;
    float* values;
    uint32_t* convergence;
};
static_assert(sizeof(DeviceStaticPhysiologyRequest) == 72, "DeviceStaticPhysiologyRequest is 72 bytes");

// The energy-balance owner row as the contract holds it (40 bytes).
struct EnergyBalanceOwnerRow {
    int32_t transport_medium_id, transport_instance_id;
    uint8_t active, padding[3];
    float emissivity, sidedness, leaf_width, stomata_sides, sensible_derivative, latent_coefficient, ground_heat;
};
static_assert(sizeof(EnergyBalanceOwnerRow) == 40, "EnergyBalanceOwnerRow is 40 bytes");

struct SeedTemperatureParams {
    const float* source_values;
    uint32_t n;
    float air_temperature;
    float* t_sunlit;
    float* t_shaded;
};

struct CombineLongwaveParams {
    const float* top;
    const float* bottom;
    const uint64_t* offsets;
    const EnergyBalanceOwnerRow* owners;
    uint32_t n, groups;
    float* absorbed;
};

struct ReduceEnergySourceParams {
    const float* t_sunlit;
    const float* t_shaded;
    const float* p_sun;
    const uint64_t* offsets;
    const float* weight;
    const EnergyBalanceOwnerRow* owners;
    uint32_t groups;
    uint32_t instances;  // the write is bounded by the scene's instance count
    float* instance_source;
};

struct ReduceEnergyStatusParams {
    const float* change;
    const uint32_t* convergence;
    const EnergyBalanceOwnerRow* owners;
    const uint64_t* offsets;
    uint32_t n, groups;
    uint32_t* largest_change;  // the f32 bit pattern, raised by an atomic maximum
    uint32_t* all_converged;
};

struct DeviceEnergyBalanceRequest {
    uint32_t n, groups;
    const float* source_values;
    const uint64_t* offsets;
    const float* absorbed_longwave;
    const EnergyBalanceOwnerRow* owners;
    float air_temperature, vapor_pressure;
    int32_t newton_max_iterations;
    float newton_tolerance, damping, convergence_tolerance;
    float* t_sunlit;
    float* t_shaded;
    float* values;
    uint32_t* convergence;
    float* change;
    uint32_t update;  // 0: evaluate at the current temperatures without moving them
    uint32_t pad;
};

}  // namespace vexa::optix::dev

namespace vexa::optix {

// Launch handles (defined with the host-compiled kernels).
const void* unpack_turbid_radiation_samples_handle();
const void* assemble_turbid_radiation_samples_handle();
const void* reduce_turbid_radiation_handle();
const void* assemble_turbid_static_physiology_handle();
const void* seed_turbid_temperatures_handle();
const void* combine_turbid_longwave_handle();
const void* reduce_energy_source_handle();
const void* reduce_energy_status_handle();
const void* solve_energy_balance_samples_handle();

}  // namespace vexa::optix
