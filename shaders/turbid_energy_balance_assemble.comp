#version 460
// Resident Turbid energy balance, four passes over one descriptor set (the pass index is pushed), following
// cpu/turbid_process_drivers.cpp step for step:
//   1  per owner: samples without a temperature start from the air; the owner's leaf-area weighted longwave
//      emission becomes the radiance of its transport instance (the last owner naming an instance wins);
//   2  per sample: absorbed longwave = emissivity x (top + bottom) of the thermal leaf transport;
//   3  per sample: one damped Newton step of both leaf sides; the largest change and the all-converged word go
//      to two 4-byte buffers the host reads;
//   0  per sample: Newton convergence at the current temperatures and the fluxes, written as the new state.
// The 1-D grid may be split over x and y; gl_NumWorkGroups.x is the row width.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "leaf_models.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };          // 30 arrays of n
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
struct OwnerRow {
    int transport_medium_id;
    int transport_instance_id;
    uint is_active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
};
layout(std430, set = 0, binding = 2) readonly buffer Owners { OwnerRow owners[]; };
layout(std430, set = 0, binding = 3) buffer SampleOwner { uint sample_owner[]; };
layout(std430, set = 0, binding = 4) readonly buffer LwTop { float lw_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer LwBottom { float lw_bottom[]; };
layout(std430, set = 0, binding = 6) readonly buffer SourceAgain { float source_again[]; };
layout(std430, set = 0, binding = 7) buffer TemperatureSunlit { float t_sun[]; };
layout(std430, set = 0, binding = 8) buffer TemperatureShaded { float t_shade[]; };
layout(std430, set = 0, binding = 9) buffer InstanceLw { float instance_lw[]; };
layout(std430, set = 0, binding = 10) buffer Values { float values[]; };
layout(std430, set = 0, binding = 11) buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 12) buffer SampleConverged { uint sample_converged[]; };
layout(std430, set = 0, binding = 13) buffer LargestChange { uint largest_change_bits[]; };  // a non-negative float
layout(std430, set = 0, binding = 14) buffer AllConverged { uint all_converged[]; };
layout(std430, set = 0, binding = 15) buffer AbsorbedLw { float absorbed_lw[]; };

layout(push_constant) uniform Push {
    uint n;
    uint owner_count;
    uint pass_index;
    float air_temperature;
    float vapor_pressure;
    int newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
} pc;

const float kInvPi = 0.31830987334251404;
const float kSigmaSB = 5.670374419e-8;

struct Sum {
    float value;
    float carry;
};

void add(inout Sum a, float x) {
    precise float y = x - a.carry;
    precise float t = a.value + y;
    precise float c = (t - a.value) - y;
    a.carry = c;
    a.value = t;
}

uint owner_of(uint s) {
    uint lo = 0u, hi = pc.owner_count;
    while (hi - lo > 1u) {
        const uint mid = (lo + hi) / 2u;
        if (owner_offsets[mid].x <= s) lo = mid; else hi = mid;
    }
    return lo;
}

void publish_owner(uint o) {
    const uint n = pc.n, lo = owner_offsets[o].x, hi = owner_offsets[o + 1u].x;
    for (uint s = lo; s < hi; ++s) {
        if (!(t_sun[s] > 0.0)) t_sun[s] = pc.air_temperature;
        if (!(t_shade[s] > 0.0)) t_shade[s] = pc.air_temperature;
    }
    const OwnerRow r = owners[o];
    const int inst = r.transport_instance_id;
    if (inst < 0 || inst >= instance_lw.length()) return;
    for (uint q = o + 1u; q < pc.owner_count; ++q)
        if (owners[q].transport_instance_id == inst) return;
    Sum W = Sum(0.0, 0.0), total = Sum(0.0, 0.0);
    for (uint s = lo; s < hi; ++s) {
        const float w = source[29u * n + s], p = source[s];
        const float ts = t_sun[s], th = t_shade[s];
        add(W, w);
        add(total, w * r.emissivity * kSigmaSB * (p * ts * ts * ts * ts + (1.0 - p) * th * th * th * th));
    }
    instance_lw[inst] = W.value > 0.0 ? total.value / W.value * kInvPi : 0.0;
}

LeafEnergyBalanceOutput newton(OwnerRow r, float T, float sw, float lw) {
    LeafEnergyBalanceInput e;
    e.temperature = T;
    e.absorbed_shortwave = sw;
    e.absorbed_longwave = lw;
    e.air_temperature = pc.air_temperature;
    e.vapor_pressure = pc.vapor_pressure;
    e.emissivity = r.emissivity;
    e.sidedness = r.sidedness;
    e.sensible_coefficient = r.sensible_derivative;
    e.latent_coefficient = r.latent_coefficient;
    e.ground_heat = r.ground_heat;
    e.max_iterations = pc.newton_max_iterations;
    e.tolerance = pc.newton_tolerance;
    return solve_leaf_energy_balance(e);
}

void step(uint s) {
    const uint n = pc.n;
    const OwnerRow r = owners[sample_owner[s]];
    if (r.is_active == 0u) {
        sample_converged[s] = 1u;
        return;
    }
    float T[2] = float[2](t_sun[s], t_shade[s]);
    const float sw[2] = float[2](source[3u * n + s], source[17u * n + s]);
    bool converged = true;
    float change = 0.0;
    for (int side = 0; side < 2; ++side) {
        const LeafEnergyBalanceOutput out_ = newton(r, T[side], sw[side], absorbed_lw[s]);
        converged = converged && out_.converged;
        const float next = (1.0 - pc.damping) * T[side] + pc.damping * out_.temperature;
        change = max(change, abs(next - T[side]));
        T[side] = next;
    }
    t_sun[s] = T[0];
    t_shade[s] = T[1];
    const bool done = converged && change < pc.convergence_tolerance;
    sample_converged[s] = done ? 1u : 0u;
    // A NaN change never passes: it is stored as the largest one and the sample is not converged.
    atomicMax(largest_change_bits[0], isnan(change) ? 0x7f800000u : floatBitsToUint(change));
    if (!done) atomicAnd(all_converged[0], 0u);
}

void write_state(uint s) {
    const uint n = pc.n;
    const OwnerRow r = owners[sample_owner[s]];
    values[s] = source[s];
    values[29u * n + s] = source[29u * n + s];
    const float T[2] = float[2](t_sun[s], t_shade[s]);
    bool converged = true;
    for (uint side = 0u; side < 2u; ++side) {
        const uint base = side == 0u ? 1u : 15u;
        for (uint f = 0u; f <= 3u; ++f) values[(base + f) * n + s] = source_again[(base + f) * n + s];
        values[(base + 6u) * n + s] = T[side];
        values[(base + 4u) * n + s] = absorbed_lw[s];
        if (r.is_active == 0u) continue;
        converged = converged && newton(r, T[side], source[(base + 2u) * n + s], absorbed_lw[s]).converged;
        const float t = T[side];
        values[(base + 13u) * n + s] = r.sidedness * r.emissivity * 5.6703744e-8 * t * t * t * t;
        values[(base + 11u) * n + s] = (t - pc.air_temperature) * r.sensible_derivative;
        values[(base + 12u) * n + s] = (saturation_vapor_pressure(t) - pc.vapor_pressure) * r.latent_coefficient;
    }
    flags[s] = converged ? 3u : 0u;
}

void main() {
    const uint i = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (pc.pass_index == 1u) {
        if (i < pc.owner_count) publish_owner(i);
        return;
    }
    if (i >= pc.n) return;
    if (pc.pass_index == 2u) {
        const uint o = owner_of(i);
        sample_owner[i] = o;
        absorbed_lw[i] = owners[o].emissivity * (lw_top[i] + lw_bottom[i]);
    } else if (pc.pass_index == 3u) {
        step(i);
    } else if (pc.pass_index == 0u) {
        write_state(i);
    }
}
