#version 460
// Leaf physiology of every element: Farquhar photosynthesis with Ball-Berry stomata, and in energy-balance
// mode the coupled leaf temperature (solved, or evaluated at the given temperature). One invocation per
// element; large element counts run over a two-dimensional grid of work groups.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "leaf_models.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Apar { float apar[]; };
layout(std430, set = 0, binding = 1) readonly buffer Temperature { float temperature[]; };
layout(std430, set = 0, binding = 2) readonly buffer Co2 { float co2[]; };
layout(std430, set = 0, binding = 3) readonly buffer RelativeHumidity { float relative_humidity[]; };
layout(std430, set = 0, binding = 4) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, set = 0, binding = 5) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, set = 0, binding = 6) readonly buffer Rd25 { float rd25[]; };
layout(std430, set = 0, binding = 7) readonly buffer Slope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 8) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 9) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, set = 0, binding = 10) writeonly buffer OutAn { float out_an[]; };
layout(std430, set = 0, binding = 11) writeonly buffer OutGs { float out_gs[]; };
layout(std430, set = 0, binding = 12) writeonly buffer OutCi { float out_ci[]; };
layout(std430, set = 0, binding = 13) writeonly buffer OutPhiF { float out_phi_f[]; };
layout(std430, set = 0, binding = 14) writeonly buffer OutConverged { uint out_converged[]; };
layout(std430, set = 0, binding = 15) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, set = 0, binding = 16) readonly buffer AbsorbedLongwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 17) readonly buffer AirTemperature { float air_temperature[]; };
layout(std430, set = 0, binding = 18) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(std430, set = 0, binding = 19) readonly buffer Pressure { float pressure[]; };
layout(std430, set = 0, binding = 20) readonly buffer Wind { float wind[]; };
layout(std430, set = 0, binding = 21) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 22) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 23) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, set = 0, binding = 24) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, set = 0, binding = 25) writeonly buffer OutTemperature { float out_temperature[]; };
layout(std430, set = 0, binding = 26) writeonly buffer OutNetRadiation { float out_net_radiation[]; };
layout(std430, set = 0, binding = 27) writeonly buffer OutSensible { float out_sensible_heat[]; };
layout(std430, set = 0, binding = 28) writeonly buffer OutLatent { float out_latent_heat[]; };

layout(push_constant) uniform Push {
    int n;
    int n_bands;
    int max_iterations;
    float tolerance;
    uint dynamic_energy_balance;
    uint solve_temperature;
} pc;

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.n <= 0 || i >= uint(pc.n)) return;
    float a = 0.0;
    const uint row = i * uint(pc.n_bands);
    for (int k = 0; k < pc.n_bands; ++k) a += apar[row + uint(k)];
    LeafPhotosynthesisInput L;
    L.apar = a;
    L.temperature = temperature[i];
    L.co2 = co2[i];
    L.relative_humidity = relative_humidity[i];
    L.vcmax25 = vcmax25[i];
    L.jmax25 = jmax25[i];
    L.rd25 = rd25[i];
    L.ball_berry_slope = ball_berry_slope[i];
    L.ball_berry_intercept = ball_berry_intercept[i];
    L.quantum_yield = quantum_yield[i];
    L.max_iterations = pc.max_iterations;
    L.tolerance = pc.tolerance;
    if (pc.dynamic_energy_balance == 0u) {
        const LeafPhotosynthesisOutput P = solve_leaf_photosynthesis(L);
        out_an[i] = P.an;
        out_gs[i] = P.gs;
        out_ci[i] = P.ci;
        out_phi_f[i] = P.phi_f;
        out_converged[i] = P.converged ? 1u : 0u;
        return;
    }
    LeafMicroclimate M;
    M.absorbed_shortwave = absorbed_shortwave[i];
    M.absorbed_longwave = absorbed_longwave[i];
    M.air_temperature = air_temperature[i];
    M.vapor_pressure = vapor_pressure[i];
    M.pressure = pressure[i];
    M.wind = wind[i];
    M.emissivity = emissivity[i];
    M.sidedness = sidedness[i];
    M.leaf_width = leaf_width[i];
    M.stomata_sides = stomata_sides[i];
    const CoupledLeafState S = pc.solve_temperature != 0u ? solve_coupled_leaf(L, M) : evaluate_coupled_leaf(L, M);
    out_an[i] = S.an;
    out_gs[i] = S.gs;
    out_ci[i] = S.ci;
    out_phi_f[i] = S.phi_f;
    out_converged[i] = S.converged != 0 ? 1u : 0u;
    out_temperature[i] = S.temperature;
    out_net_radiation[i] = S.net_radiation;
    out_sensible_heat[i] = S.sensible_heat;
    out_latent_heat[i] = S.latent_heat;
}
