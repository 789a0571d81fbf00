#version 460
// Resident Turbid radiation, three passes over one descriptor set (the pass index is pushed):
//   0  unpack: each sample of a resident domain takes its owner's transport medium and instance and the owner's
//      active (medium, instance) entries, laid out sample after sample, for the leaf reverse transport;
//   1  assemble: each sample's leaf-transport irradiance becomes the absorbed shortwave of a radiation-stage
//      state (30 value arrays, flag word, direct and diffuse spectra), as turbid/turbid_process_assembly.cpp;
//   2  groups: one invocation per (owner, band) reduces the owner's samples to leaf-area weighted means.
// The 1-D grid may be split over x and y; gl_NumWorkGroups.x is the row width.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "leaf_models.glsl"

// TurbidLeafAreaSample, 96 bytes: position at word 2, normal at word 5, weight at word 8.
layout(std430, set = 0, binding = 0) readonly buffer Samples { float sample_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };  // u64, low word used
layout(std430, set = 0, binding = 2) readonly buffer Top { float top[]; };                 // [B, n]
layout(std430, set = 0, binding = 3) readonly buffer Bottom { float bottom[]; };
layout(std430, set = 0, binding = 4) readonly buffer DirectTop { float direct_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer DirectBottom { float direct_bottom[]; };
layout(std430, set = 0, binding = 6) readonly buffer Sunlit { float sunlit[]; };            // [n]
layout(std430, set = 0, binding = 7) readonly buffer Reflectance { float reflectance[]; };  // [O, B]
layout(std430, set = 0, binding = 8) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = 9) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 10) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 11) buffer Values { float values[]; };        // 30 arrays of n
layout(std430, set = 0, binding = 12) buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 13) buffer DirectSpectrum { float direct_spectrum[]; };   // [n, B]
layout(std430, set = 0, binding = 14) buffer DiffuseSpectrum { float diffuse_spectrum[]; };
struct GroupRow {
    float leaf_area;
    float p_sun;
    float direct;
    float diffuse;
    uint support;
    uint reserved;
};
layout(std430, set = 0, binding = 15) buffer Groups { GroupRow groups[]; };     // [O, B]
layout(std430, set = 0, binding = 16) readonly buffer OwnerMedium { int owner_medium[]; };
layout(std430, set = 0, binding = 17) readonly buffer OwnerInstance { int owner_instance[]; };
layout(std430, set = 0, binding = 18) readonly buffer ActiveOffsets { uint active_offsets[]; };  // O + 1
layout(std430, set = 0, binding = 19) readonly buffer ActiveMedium { int active_medium[]; };
layout(std430, set = 0, binding = 20) readonly buffer ActiveInstance { int active_instance[]; };
layout(std430, set = 0, binding = 21) buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 22) buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 23) buffer SampleMedium { int sample_medium[]; };
layout(std430, set = 0, binding = 24) buffer SampleInstance { int sample_instance[]; };
layout(std430, set = 0, binding = 25) buffer SampleActiveOffsets { int sample_active_offsets[]; };  // n + 1
layout(std430, set = 0, binding = 26) buffer ExpandedMedium { int expanded_medium[]; };
layout(std430, set = 0, binding = 27) buffer ExpandedInstance { int expanded_instance[]; };

layout(push_constant) uniform Push {
    uint n;
    uint owners;
    uint bands;
    uint pass_index;
    int tally_terms;  // terms summed into each face's transport tally (assemble pass)
} pc;

uint item_index() { return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x; }

// The owner whose sample range holds s (offsets are non-decreasing, checked on the host).
uint owner_of(uint s) {
    uint lo = 0u, hi = pc.owners;
    while (hi - lo > 1u) {
        const uint mid = (lo + hi) / 2u;
        if (owner_offsets[mid].x <= s) lo = mid; else hi = mid;
    }
    return lo;
}

uint active_count(uint o) { return active_offsets[o + 1u] - active_offsets[o]; }

void unpack(uint s) {
    const uint o = owner_of(s);
    const uint first = owner_offsets[o].x;
    uint start = 0u;
    for (uint q = 0u; q < o; ++q) start += (owner_offsets[q + 1u].x - owner_offsets[q].x) * active_count(q);
    const uint k = active_count(o);
    start += (s - first) * k;
    const uint w = 24u * s;
    positions[s] = vec4(sample_words[w + 2u], sample_words[w + 3u], sample_words[w + 4u], 0.0);
    normals[s] = vec4(sample_words[w + 5u], sample_words[w + 6u], sample_words[w + 7u], 0.0);
    sample_medium[s] = owner_medium[o];
    sample_instance[s] = owner_instance[o];
    sample_active_offsets[s] = int(start);
    for (uint e = 0u; e < k; ++e) {
        expanded_medium[start + e] = active_medium[active_offsets[o] + e];
        expanded_instance[start + e] = active_instance[active_offsets[o] + e];
    }
    if (s + 1u == pc.n) sample_active_offsets[pc.n] = int(start + k);
}

void assemble(uint s) {
    const uint n = pc.n, B = pc.bands;
    const uint o = owner_of(s);
    const float p = clamp(sunlit[s], 0.0, 1.0);
    float top_sun = 0.0, bottom_sun = 0.0, top_shade = 0.0, bottom_shade = 0.0, par_direct = 0.0, par_diffuse = 0.0;
    for (uint k = 0u; k < B; ++k) {
        const float rho = reflectance[o * B + k], rho_b = back_reflectance[o * B + k], tau = transmittance[o * B + k];
        const float q = max(0.0, 1.0 - rho - tau), b = max(0.0, 1.0 - rho_b - tau);
        const uint a = k * n + s;
        const float R = q * direct_top[a], O = b * direct_bottom[a];
        const float M = shaded_part(q * top[a], p * R, pc.tally_terms);
        const float P = shaded_part(b * bottom[a], p * O, pc.tally_terms);
        const float direct = (P + O) + (M + R), diffuse = P + M;
        direct_spectrum[s * B + k] = direct;
        diffuse_spectrum[s * B + k] = diffuse;
        const float wl = wavelengths[k];
        if (wl >= 400.0 && wl <= 700.0) {
            const float f = wl * 1e-9 / 0.119626565638697 * 1e6;
            par_direct += direct * f;
            par_diffuse += diffuse * f;
        }
        top_sun += M + R;
        bottom_sun += P + O;
        top_shade += M;
        bottom_shade += P;
    }
    // Arrays: 0 p_sun, 1 + code sunlit, 15 + code shaded, 29 leaf-area weight; codes 0 to 3 are the shortwave.
    values[s] = p;
    values[1u * n + s] = top_sun;
    values[2u * n + s] = bottom_sun;
    values[3u * n + s] = top_sun + bottom_sun;
    values[4u * n + s] = par_direct;
    values[15u * n + s] = top_shade;
    values[16u * n + s] = bottom_shade;
    values[17u * n + s] = top_shade + bottom_shade;
    values[18u * n + s] = par_diffuse;
    values[29u * n + s] = sample_words[24u * s + 8u];
    flags[s] = 3u;
}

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

void reduce_group(uint t) {
    const uint n = pc.n, B = pc.bands;
    const uint o = t / B, k = t % B;
    const uint lo = owner_offsets[o].x, hi = owner_offsets[o + 1u].x;
    Sum area = Sum(0.0, 0.0);
    for (uint s = lo; s < hi; ++s) add(area, values[29u * n + s]);
    Sum p = Sum(0.0, 0.0), direct = Sum(0.0, 0.0), diffuse = Sum(0.0, 0.0);
    if (area.value > 0.0) {
        for (uint s = lo; s < hi; ++s) {
            const float f = values[29u * n + s] / area.value;
            add(p, values[s] * f);
            add(direct, direct_spectrum[s * B + k] * f);
            add(diffuse, diffuse_spectrum[s * B + k] * f);
        }
    }
    groups[t] = GroupRow(area.value, p.value, direct.value, diffuse.value, hi - lo, 0u);
}

void main() {
    const uint i = item_index();
    if (pc.pass_index == 0u) {
        if (i < pc.n) unpack(i);
    } else if (pc.pass_index == 1u) {
        if (i < pc.n) assemble(i);
    } else if (pc.pass_index == 2u) {
        if (i < pc.owners * pc.bands) reduce_group(i);
    }
}
