#pragma once
// Records of the joint thermo-physiology kernels (joint_thermo_physiology.cu), shared by the kernels and their
// host side: the view both kernels read, the solve's status and the two kernels' parameter blocks.
#include <cstddef>
#include <cstdint>

#include "physics/joint_element.hpp"
#include "physics/joint_records.hpp"
#include "turbid/turbid_sample_set.hpp"

namespace vexa::optix {

// Device arrays of one solve (n entries per element array) and its scalars.
struct JointDeviceView {
    const JointElement* elements;
    const uint64_t* domain_ids;
    const int32_t* transport_medium_ids;
    const int32_t* transport_instance_ids;
    const uint32_t* terrain_primitive_indices;
    const float* primitive_areas;  // one per scene primitive
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;
    const float* latent_coefficient;
    const float* ground_heat;
    const float* absorbed_shortwave;
    const float* apar;
    const float* absorbed_shortwave_sunlit;
    const float* absorbed_shortwave_shaded;
    const float* apar_sunlit;
    const float* apar_shaded;
    const float* leaf_width;
    const float* stomata_sides;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float* values;                   // 20 x n, slot k of element i at k x n + i
    float* instance_lw_radiance;     // one per scene instance
    uint32_t n_elements, n_terrain, n_primitives, n_instances;
    float air_temperature, co2, relative_humidity, vapor_pressure, pressure, wind_speed, damping;
    uint32_t padding;
};
static_assert(sizeof(JointDeviceView) == 264, "JointDeviceView is 264 bytes");
static_assert(offsetof(JointDeviceView, values) == 200, "values at byte 200");
static_assert(offsetof(JointDeviceView, n_elements) == 216, "counts at byte 216");
static_assert(offsetof(JointDeviceView, damping) == 256, "damping at byte 256");

// Largest changes as float bit patterns (non-negative, so their integer order is the float order; a NaN is
// stored above every number) and the converged word (seeded 1, cleared by any leaf that did not converge).
struct JointStatusDevice {
    uint32_t temperature_change, energy_residual, physiology_change;
    uint32_t reserved[7];
    uint32_t converged;
    uint32_t reserved_tail;
};
static_assert(sizeof(JointStatusDevice) == 48, "JointStatusDevice is 48 bytes");
static_assert(offsetof(JointStatusDevice, converged) == 40, "converged word at byte 40");

// Instance tables the OptiX transports read, written by publish_sources.
struct JointPublishParams {
    JointDeviceView view;
    float* primitive_temperatures;
    float* instance_temperature_sunlit;
    float* instance_temperature_shaded;
    float* instance_sunlit_fraction;
    float* instance_emissivity;
};

struct JointSolveParams {
    JointDeviceView view;
    const float* eb_top;  // per primitive
    const float* eb_bottom;
    const float* turbid_top;  // per domain sample
    const float* turbid_bottom;
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;  // owner count + 1
    JointStatusDevice* status;
    uint32_t update;         // 0: fluxes at the solved temperatures, temperatures kept
    uint32_t longwave_only;  // 1: the absorbed longwave alone, the leaves untouched
};

// The step's inputs as the shared element step reads them.
VEXA_HD inline JointElementInputs joint_view_inputs(const JointDeviceView& v) {
    JointElementInputs in;
    in.emissivity = v.emissivity;
    in.sidedness = v.sidedness;
    in.sensible_derivative = v.sensible_derivative;
    in.latent_coefficient = v.latent_coefficient;
    in.ground_heat = v.ground_heat;
    in.absorbed_shortwave_sunlit = v.absorbed_shortwave_sunlit;
    in.absorbed_shortwave_shaded = v.absorbed_shortwave_shaded;
    in.apar_sunlit = v.apar_sunlit;
    in.apar_shaded = v.apar_shaded;
    in.leaf_width = v.leaf_width;
    in.stomata_sides = v.stomata_sides;
    in.vcmax25 = v.vcmax25;
    in.jmax25 = v.jmax25;
    in.rd25 = v.rd25;
    in.ball_berry_slope = v.ball_berry_slope;
    in.ball_berry_intercept = v.ball_berry_intercept;
    in.quantum_yield = v.quantum_yield;
    in.air_temperature = v.air_temperature;
    in.co2 = v.co2;
    in.relative_humidity = v.relative_humidity;
    in.vapor_pressure = v.vapor_pressure;
    in.pressure = v.pressure;
    in.wind_speed = v.wind_speed;
    in.damping = v.damping;
    return in;
}

const void* solve_elements_handle();
const void* publish_sources_handle();

}  // namespace vexa::optix
