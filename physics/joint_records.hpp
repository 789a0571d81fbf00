#pragma once
// Records of the joint thermo-physiology solve shared by the CPU, Vulkan and NVIDIA solvers: the request with
// its element rows, its checks, the result with the solver status, and the process-wide joint state identifier.
#include <cstdint>
#include <vector>

namespace vexa {

enum JointRepresentation : uint8_t { kJointMesh = 0, kJointTurbid = 1, kJointTerrain = 2 };
enum JointMode : uint8_t { kJointPrescribed = 0, kJointFarquhar = 3 };

struct JointElement {
    uint64_t stable_id = 0;
    uint8_t representation = 0;
    uint8_t mode = 0;
    uint8_t reserved[2] = {0, 0};
    int32_t local_index = 0;
    int32_t farquhar_index = -1;
    float area = 0.0f;
    uint8_t dynamic = 0;
    uint8_t padding[7] = {0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(JointElement) == 32, "JointElement is 32 bytes");

struct JointThermoPhysiologyRequest {
    std::vector<JointElement> elements;
    int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float energy_tolerance = 0.0f;
    float physiology_tolerance = 0.0f;
    float damping = 0.0f;
    std::vector<uint64_t> domain_ids, owner_ids;
    std::vector<int32_t> transport_medium_ids, transport_instance_ids, terrain_primitive_indices;
    // The 23 per-element float arrays, in the order of their checks.
    std::vector<float> initial_temperature, initial_temperature_sunlit, initial_temperature_shaded, sunlit_fraction,
        emissivity, sidedness, sensible_derivative, latent_coefficient, ground_heat, absorbed_shortwave,
        absorbed_shortwave_sunlit, absorbed_shortwave_shaded, apar, apar_sunlit, apar_shaded, leaf_width,
        stomata_sides, vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    float air_temperature = 298.15f;
    float co2 = 400.0f;
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;
    float pressure = 101.325f;
    float wind_speed = 1.0f;
    float sky_lw_radiance = 350.0f;
    int32_t rays_per_element = 1;
    int32_t max_depth = 1;
};

struct JointSolveStatus {
    std::vector<float> temperature_change_history, energy_residual_history, physiology_change_history;
    int32_t iterations = 0;
    float max_temperature_change = 0.0f, max_energy_residual = 0.0f, max_physiology_change = 0.0f;
    uint64_t max_temperature_change_element = 0, max_energy_residual_element = 0, max_physiology_change_element = 0;
    bool converged = false;
};

struct JointThermoPhysiologyResult {
    uint64_t joint_state_id = 0;
    JointSolveStatus status;
    std::vector<float> temperature, an, gs, sunlit_fraction, temperature_sunlit, temperature_shaded, an_sunlit,
        an_shaded, gs_sunlit, gs_shaded, net_radiation_sunlit, net_radiation_shaded, sensible_heat_sunlit,
        sensible_heat_shaded, latent_heat_sunlit, latent_heat_shaded, absorbed_longwave, net_radiation,
        sensible_heat, latent_heat, ground_heat, primitive_temperatures, primitive_emissivities,
        instance_temperatures, instance_emissivities;
};

// Element rows and solver controls; std::invalid_argument at the first failure.
void validate_joint_elements(const JointThermoPhysiologyRequest& request);
// The elements, then every per-element array, model rows, transport controls and the microclimate.
void validate_joint_arrays(const JointThermoPhysiologyRequest& request);

inline void assign_joint_result(JointThermoPhysiologyResult& to, JointThermoPhysiologyResult&& from) {
    to = std::move(from);
}

// The next process-wide joint state identifier (first 1); std::overflow_error when spent.
uint64_t next_joint_state_id();

}  // namespace vexa
