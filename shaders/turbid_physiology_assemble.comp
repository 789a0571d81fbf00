#version 460
// Resident Turbid static physiology: one invocation per sample carries the radiation fields of a resident
// radiation-stage state over and solves Farquhar photosynthesis on both leaf sides at the owner's temperatures,
// as turbid/turbid_process_assembly.cpp does on the host. The 1-D grid may be split over x and y.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "leaf_models.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };          // 30 arrays of n
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
struct OwnerRow {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    uint is_active;
    uint fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
};
layout(std430, set = 0, binding = 2) readonly buffer Owners { OwnerRow owners[]; };
layout(std430, set = 0, binding = 3) readonly buffer Co2 { float co2[]; };
layout(std430, set = 0, binding = 4) readonly buffer Humidity { float humidity[]; };
layout(std430, set = 0, binding = 5) buffer Values { float values[]; };
layout(std430, set = 0, binding = 6) buffer Flags { uint flags[]; };

layout(push_constant) uniform Push {
    uint n;
    uint owner_count;
    uint max_iterations;
    float tolerance;
} pc;

uint owner_of(uint s) {
    uint lo = 0u, hi = pc.owner_count;
    while (hi - lo > 1u) {
        const uint mid = (lo + hi) / 2u;
        if (owner_offsets[mid].x <= s) lo = mid; else hi = mid;
    }
    return lo;
}

void main() {
    const uint s = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    const uint n = pc.n;
    if (s >= n) return;
    const uint o = owner_of(s);
    const OwnerRow r = owners[o];
    values[s] = source[s];
    values[29u * n + s] = source[29u * n + s];
    uint word = 3u;
    for (uint side = 0u; side < 2u; ++side) {
        const uint base = side == 0u ? 1u : 15u;  // first array of the side
        for (uint f = 0u; f <= 3u; ++f) values[(base + f) * n + s] = source[(base + f) * n + s];
        const float temperature = side == 0u ? r.temperature_sunlit : r.temperature_shaded;
        values[(base + 6u) * n + s] = temperature;
        if (r.is_active == 0u) continue;
        LeafPhotosynthesisInput p;
        p.apar = source[(base + 3u) * n + s];
        p.temperature = temperature;
        p.co2 = co2[o];
        p.relative_humidity = humidity[o];
        p.vcmax25 = r.vcmax25;
        p.jmax25 = r.jmax25;
        p.rd25 = r.rd25;
        p.ball_berry_slope = r.ball_berry_slope;
        p.ball_berry_intercept = r.ball_berry_intercept;
        p.quantum_yield = r.fluorescent != 0u ? r.quantum_yield : 0.0;
        p.max_iterations = int(min(pc.max_iterations, 2147483647u));
        p.tolerance = pc.tolerance;
        const LeafPhotosynthesisOutput out_ = solve_leaf_photosynthesis(p);
        values[(base + 7u) * n + s] = out_.an;
        values[(base + 8u) * n + s] = out_.gs;
        values[(base + 9u) * n + s] = out_.ci;
        values[(base + 10u) * n + s] = out_.phi_f;
        if (!out_.converged) word &= side == 0u ? ~1u : ~2u;
    }
    flags[s] = word;
}
