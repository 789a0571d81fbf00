#version 460
// Leaf energy balance of every element at its absorbed shortwave and longwave: a solving dispatch runs the
// Newton iteration and writes the solved temperature and convergence word; an evaluating dispatch (no
// iterations) writes the temperature it was given and the fluxes at it. Inactive elements keep their
// temperature with zero fluxes. One invocation per element over a two-dimensional grid of work groups.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "leaf_models.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Active { uint active_word[]; };
layout(std430, set = 0, binding = 1) readonly buffer Temperature { float temperature[]; };
layout(std430, set = 0, binding = 2) readonly buffer Shortwave { float absorbed_shortwave[]; };
layout(std430, set = 0, binding = 3) readonly buffer Longwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 4) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 5) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 6) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, set = 0, binding = 7) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, set = 0, binding = 8) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, set = 0, binding = 9) writeonly buffer OutTemperature { float out_temperature[]; };
layout(std430, set = 0, binding = 10) writeonly buffer OutNetRadiation { float out_net_radiation[]; };
layout(std430, set = 0, binding = 11) writeonly buffer OutSensible { float out_sensible_heat[]; };
layout(std430, set = 0, binding = 12) writeonly buffer OutLatent { float out_latent_heat[]; };
layout(std430, set = 0, binding = 13) writeonly buffer OutEmitted { float out_emitted_longwave[]; };
layout(std430, set = 0, binding = 14) writeonly buffer OutConverged { uint out_converged[]; };

layout(push_constant) uniform Push {
    int n;
    int newton_max_iterations;
    float newton_tolerance;
    float air_temperature;
    float vapor_pressure;
} pc;

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.n <= 0 || i >= uint(pc.n)) return;
    if (active_word[i] == 0u) {
        out_temperature[i] = temperature[i];
        out_net_radiation[i] = 0.0;
        out_sensible_heat[i] = 0.0;
        out_latent_heat[i] = 0.0;
        out_emitted_longwave[i] = 0.0;
        out_converged[i] = 0u;
        return;
    }
    LeafEnergyBalanceInput e;
    e.temperature = temperature[i];
    e.absorbed_shortwave = absorbed_shortwave[i];
    e.absorbed_longwave = absorbed_longwave[i];
    e.air_temperature = pc.air_temperature;
    e.vapor_pressure = pc.vapor_pressure;
    e.emissivity = emissivity[i];
    e.sidedness = sidedness[i];
    e.sensible_coefficient = sensible_derivative[i];
    e.latent_coefficient = latent_coefficient[i];
    e.ground_heat = ground_heat[i];
    e.max_iterations = pc.newton_max_iterations;
    e.tolerance = pc.newton_tolerance;
    const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(e);
    out_temperature[i] = o.temperature;
    out_net_radiation[i] = o.net_radiation;
    out_sensible_heat[i] = o.sensible_heat;
    out_latent_heat[i] = o.latent_heat;
    out_emitted_longwave[i] = o.emitted_longwave;
    out_converged[i] = o.converged ? 1u : 0u;
}
