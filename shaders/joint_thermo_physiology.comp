#version 460
// Joint thermo-physiology solve, one invocation per element, the per-element state kept on the device (20 planes
// of n floats). Passes (the pass index is pushed), following physics/joint_iteration.hpp and the CPU lane:
//   0  publish: the elements' thermal state into the longwave sources (primitive temperatures and emissivities,
//      per-instance emissivity and radiance) the next transports read;
//   1  absorbed longwave of every element from the transports' results, then the element step of the dynamic
//      ones (both leaf sides, damped), the largest changes and the all-converged word into the 16-byte record;
//   2  absorbed longwave only (the final state after the last transports).
// The 1-D grid may be split over x and y; gl_NumWorkGroups.x is the row width.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "leaf_models.glsl"

struct ElementRow {
    uint representation;  // 0 mesh primitive, 1 Turbid owner, 2 terrain
    uint mode;            // 3 Farquhar
    int local_index;
    uint dynamic_flag;
};
layout(std430, set = 0, binding = 0) readonly buffer Elements { ElementRow elements[]; };
layout(std430, set = 0, binding = 1) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 2) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 3) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, set = 0, binding = 4) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, set = 0, binding = 5) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, set = 0, binding = 6) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, set = 0, binding = 7) readonly buffer Apar { float apar[]; };
layout(std430, set = 0, binding = 8) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, set = 0, binding = 9) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, set = 0, binding = 10) readonly buffer Vcmax { float vcmax25[]; };
layout(std430, set = 0, binding = 11) readonly buffer Jmax { float jmax25[]; };
layout(std430, set = 0, binding = 12) readonly buffer Rd { float rd25[]; };
layout(std430, set = 0, binding = 13) readonly buffer BbSlope { float bb_slope[]; };
layout(std430, set = 0, binding = 14) readonly buffer BbIntercept { float bb_intercept[]; };
layout(std430, set = 0, binding = 15) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, set = 0, binding = 16) buffer State { float state[]; };
layout(std430, set = 0, binding = 17) readonly buffer PrimitiveTop { float primitive_top[]; };
layout(std430, set = 0, binding = 18) readonly buffer PrimitiveBottom { float primitive_bottom[]; };
layout(std430, set = 0, binding = 19) readonly buffer SampleTop { float sample_top[]; };
layout(std430, set = 0, binding = 20) readonly buffer SampleBottom { float sample_bottom[]; };
layout(std430, set = 0, binding = 21) readonly buffer Samples { float sample_words[]; };  // 24 words per sample
layout(std430, set = 0, binding = 22) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 23) readonly buffer Terrain { int terrain[]; };
layout(std430, set = 0, binding = 24) readonly buffer Areas { float areas[]; };
layout(std430, set = 0, binding = 25) readonly buffer TransportInstance { int transport_instance[]; };
layout(std430, set = 0, binding = 26) buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, set = 0, binding = 27) buffer PrimitiveEmissivity { float primitive_emissivity[]; };
layout(std430, set = 0, binding = 28) buffer InstanceLw { float instance_lw[]; };
layout(std430, set = 0, binding = 29) buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) buffer InstanceSunlitT { float instance_t_sunlit[]; };
layout(std430, set = 0, binding = 31) buffer InstanceShadedT { float instance_t_shaded[]; };
layout(std430, set = 0, binding = 32) buffer InstanceFraction { float instance_fraction[]; };
layout(std430, set = 0, binding = 33) buffer Record { uint record[]; };  // largest dT, residual, change bits; all
layout(std430, set = 0, binding = 34) readonly buffer SwSunlit { float sw_sunlit[]; };
layout(std430, set = 0, binding = 35) readonly buffer SwShaded { float sw_shaded[]; };
layout(std430, set = 0, binding = 36) readonly buffer AparSunlit { float apar_sunlit[]; };
layout(std430, set = 0, binding = 37) readonly buffer AparShaded { float apar_shaded[]; };

layout(push_constant) uniform Push {
    uint pass_index;
    int n;
    int owners;
    int terrain_count;
    int primitives;
    int instances;
    uint planes;
    uint zero0;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    uint zero1;
} pc;

const float kInvPi = 0.31830987;
const float kSigma = 5.6703744e-8;

// Planes of the state: 0 T, 1 an, 2 gs, 3 absorbed lw, 4 net radiation, 5 H, 6 LE, 7 sunlit fraction, 8 T sunlit,
// 9 T shaded, 10/11 an sunlit/shaded, 12/13 gs, 14/15 net radiation, 16/17 H, 18/19 LE.
float plane(uint k, uint j) { return state[k * uint(pc.n) + j]; }
void set_plane(uint k, uint j, float v) { state[k * uint(pc.n) + j] = v; }

// float -> uint order of non-negative values; NaN above every number, so it is never within a tolerance.
uint order_bits(float x) { return isnan(x) ? 0x7fc00000u : floatBitsToUint(max(x, 0.0)); }
float joint_max(float a, float b) { return isnan(a) || isnan(b) ? uintBitsToFloat(0x7fc00000u) : max(a, b); }

float mixed_fourth_power(uint j) {
    const float f = plane(7u, j), s = plane(8u, j), h = plane(9u, j);
    return (1.0 - f) * h * h * h * h + f * s * s * s * s;
}

void publish(uint j) {
    const ElementRow e = elements[j];
    if (e.representation == 0u) {
        // The terrain and a later element of the same primitive override this one.
        for (uint q = j + 1u; q < uint(pc.n); ++q)
            if (elements[q].representation == 0u && elements[q].local_index == e.local_index) return;
        for (uint q = 0u; q < uint(pc.n); ++q)
            if (elements[q].representation == 2u)
                for (int t = 0; t < pc.terrain_count; ++t)
                    if (terrain[t] == e.local_index) return;
        primitive_temperature[e.local_index] = pow(mixed_fourth_power(j), 0.25);
        primitive_emissivity[e.local_index] = emissivity[j];
    } else if (e.representation == 2u) {
        for (uint q = 0u; q < j; ++q)
            if (elements[q].representation == 2u) return;  // the first terrain element alone
        for (int t = 0; t < pc.terrain_count; ++t) {
            primitive_temperature[terrain[t]] = plane(0u, j);
            primitive_emissivity[terrain[t]] = emissivity[j];
        }
    } else if (e.representation == 1u) {
        const int k = transport_instance[j];
        for (uint q = j + 1u; q < uint(pc.n); ++q)
            if (elements[q].representation == 1u && transport_instance[q] == k) return;  // later elements win
        instance_emissivity[k] = emissivity[j];
        instance_t_sunlit[k] = plane(8u, j);
        instance_t_shaded[k] = plane(9u, j);
        instance_fraction[k] = plane(7u, j);
        instance_lw[k] = mixed_fourth_power(j) * emissivity[j] * kSigma * kInvPi;
    }
}

float absorbed_longwave(uint j) {
    const ElementRow e = elements[j];
    if (e.representation == 0u) {
        const int p = e.local_index;
        return (primitive_top[p] + primitive_bottom[p]) * emissivity[j];
    }
    if (e.representation == 2u) {
        float num = 0.0, den = 0.0;
        for (int t = 0; t < pc.terrain_count; ++t) {
            const int p = terrain[t];
            num += areas[p] * emissivity[j] * (primitive_top[p] + primitive_bottom[p]);
            den += areas[p];
        }
        return den > 0.0 ? num / den : 0.0;
    }
    const uint o = uint(e.local_index);
    const uint lo = owner_offsets[o].x, hi = owner_offsets[o + 1u].x;
    float num = 0.0, den = 0.0;
    for (uint s = lo; s < hi; ++s) {
        const float w = sample_words[24u * s + 8u];
        num += w * emissivity[j] * (sample_top[s] + sample_bottom[s]);
        den += w;
    }
    return den > 0.0 ? num / den : 0.0;
}

struct Side {
    float temperature, an, gs, net_radiation, sensible_heat, latent_heat, temperature_change, energy_residual,
        physiology_change;
    bool converged;
};

float relative_difference(float a, float b) { return abs(a - b) / max(max(1e-6, abs(a)), abs(b)); }

Side update_side(uint j, float T, float sw, float q, float lw, float prev_an, float prev_gs) {
    Side u = Side(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false);
    float Ts;
    if (elements[j].mode == 3u) {
        LeafPhotosynthesisInput p;
        p.apar = q;
        p.temperature = T;
        p.co2 = pc.co2;
        p.relative_humidity = pc.relative_humidity;
        p.vcmax25 = vcmax25[j];
        p.jmax25 = jmax25[j];
        p.rd25 = rd25[j];
        p.ball_berry_slope = bb_slope[j];
        p.ball_berry_intercept = bb_intercept[j];
        p.quantum_yield = quantum_yield[j];
        p.max_iterations = 20;
        p.tolerance = 0.01;
        LeafMicroclimate m;
        m.absorbed_shortwave = sw;
        m.absorbed_longwave = lw;
        m.air_temperature = pc.air_temperature;
        m.vapor_pressure = pc.vapor_pressure;
        m.pressure = pc.pressure;
        m.wind = pc.wind_speed;
        m.emissivity = emissivity[j];
        m.sidedness = sidedness[j];
        m.leaf_width = leaf_width[j];
        m.stomata_sides = stomata_sides[j];
        const CoupledLeafState c = solve_coupled_leaf(p, m);
        u.an = c.an;
        u.gs = c.gs;
        u.net_radiation = c.net_radiation;
        u.sensible_heat = c.sensible_heat;
        u.latent_heat = c.latent_heat;
        u.converged = c.converged != 0;
        Ts = c.temperature;
        u.physiology_change = joint_max(relative_difference(u.gs, prev_gs), relative_difference(u.an, prev_an));
    } else {
        LeafEnergyBalanceInput e;
        e.temperature = T;
        e.absorbed_shortwave = sw;
        e.absorbed_longwave = lw;
        e.air_temperature = pc.air_temperature;
        e.vapor_pressure = pc.vapor_pressure;
        e.emissivity = emissivity[j];
        e.sidedness = sidedness[j];
        e.sensible_coefficient = sensible_derivative[j];
        e.latent_coefficient = latent_coefficient[j];
        e.ground_heat = ground_heat[j];
        e.max_iterations = 20;
        e.tolerance = 0.01;
        const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(e);
        u.net_radiation = o.net_radiation;
        u.sensible_heat = o.sensible_heat;
        u.latent_heat = o.latent_heat;
        u.converged = o.converged;
        Ts = o.temperature;
    }
    u.temperature = T + pc.damping * (Ts - T);
    u.temperature_change = abs(u.temperature - T);
    u.energy_residual = abs(u.net_radiation - u.sensible_heat - u.latent_heat - ground_heat[j]);
    return u;
}

void step(uint j) {
    const float lw = absorbed_longwave(j);
    set_plane(3u, j, lw);
    if (pc.pass_index != 1u || elements[j].dynamic_flag == 0u) return;
    const Side a = update_side(j, plane(8u, j), sw_sunlit[j], apar_sunlit[j], lw, plane(10u, j), plane(12u, j));
    const Side b = update_side(j, plane(9u, j), sw_shaded[j], apar_shaded[j], lw, plane(11u, j), plane(13u, j));
    const float f = plane(7u, j);
    set_plane(8u, j, a.temperature);
    set_plane(9u, j, b.temperature);
    set_plane(10u, j, a.an);
    set_plane(11u, j, b.an);
    set_plane(12u, j, a.gs);
    set_plane(13u, j, b.gs);
    set_plane(14u, j, a.net_radiation);
    set_plane(15u, j, b.net_radiation);
    set_plane(16u, j, a.sensible_heat);
    set_plane(17u, j, b.sensible_heat);
    set_plane(18u, j, a.latent_heat);
    set_plane(19u, j, b.latent_heat);
    set_plane(0u, j, f * a.temperature + (1.0 - f) * b.temperature);
    set_plane(1u, j, f * a.an + (1.0 - f) * b.an);
    set_plane(2u, j, f * a.gs + (1.0 - f) * b.gs);
    set_plane(4u, j, f * a.net_radiation + (1.0 - f) * b.net_radiation);
    set_plane(5u, j, f * a.sensible_heat + (1.0 - f) * b.sensible_heat);
    set_plane(6u, j, f * a.latent_heat + (1.0 - f) * b.latent_heat);
    atomicMax(record[0], order_bits(joint_max(a.temperature_change, b.temperature_change)));
    atomicMax(record[1], order_bits(joint_max(a.energy_residual, b.energy_residual)));
    atomicMax(record[2], order_bits(joint_max(a.physiology_change, b.physiology_change)));
    if (!(a.converged && b.converged)) atomicAnd(record[3], 0u);
}

void main() {
    const uint j = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (j >= uint(pc.n)) return;
    if (pc.pass_index == 0u) publish(j);
    else step(j);
}
