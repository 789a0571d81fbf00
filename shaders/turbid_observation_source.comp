#version 460
// Spectral sources of a thermal (mode 1) or SIF (mode 2) observation field: per cell, orientation bin and band,
// the leaf-area weighted mean over the cell's samples in that bin of the front and back source. Every cell is
// reduced from its own run of sorted samples (left by the assembly), so the roll-up passes have nothing to add.
// The bins are read only for each cell's first sorted position (word 6 of bin 0).
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "planck.glsl"
#include "turbid_field.glsl"
#include "turbid_field_inputs.glsl"

// p_sun, sunlit and shaded temperature, sunlit and shaded fluorescence yield.
layout(std430, set = 0, binding = 1) readonly buffer StateWindow { float v[]; } state[5];
layout(std430, set = 0, binding = 2) readonly buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 3) readonly buffer DiffuseSpectrum { float diffuse_spectrum[]; };
layout(std430, set = 0, binding = 4) readonly buffer Offsets { uvec2 offsets[]; };
struct Cell {
    uint path_low;
    uint path_high;
    int parent;
    uint owner;
    uint depth;
    uint sample_count;
};
layout(std430, set = 0, binding = 5) readonly buffer Cells { Cell cells[]; };
layout(std430, set = 0, binding = 6) readonly buffer OwnerBounds { vec4 bounds[]; };
#define FIELD_BINS_BINDING 7
#include "turbid_field_bins.glsl"
layout(std430, set = 0, binding = 8) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 9) readonly buffer CoefficientsA { float coeff_a[]; };
layout(std430, set = 0, binding = 10) readonly buffer CoefficientsB { float coeff_b[]; };
layout(std430, set = 0, binding = 11) writeonly buffer Front { float front[]; };
layout(std430, set = 0, binding = 12) writeonly buffer Back { float back[]; };
// The assembly's sorted order: per position its sample and its orientation bin.
layout(std430, set = 0, binding = 13) readonly buffer Records { uint records[]; };

layout(push_constant) uniform Push {
    uint pass_id;
    uint source_mode;
    uint sample_count;
    uint cell_count;
    uint band_count;
    uint excitation_count;
    uint level;
    uint reserved;
} pc;

const uint kWindowArrays[5] = uint[5](0u, 7u, 21u, 11u, 25u);

float state_value(uint j, uint s) {
    const uint i = state_window_shift(kWindowArrays[j], pc.sample_count) + s;
    if (j == 0u) return state[0].v[i];
    if (j == 1u) return state[1].v[i];
    if (j == 2u) return state[2].v[i];
    if (j == 3u) return state[3].v[i];
    return state[4].v[i];
}

void source(uint s, uint band, out float f, out float b) {
    const float p = state_value(0u, s);
    if (pc.source_mode == 1u) {
        const float lam = wavelengths[band];
        f = b = (p * planck_spectral_radiance(lam, state_value(1u, s)) +
                 (1.0 - p) * planck_spectral_radiance(lam, state_value(2u, s))) * coeff_a[band];
        return;
    }
    const uint k_bands = pc.excitation_count;
    const float sun = p * state_value(3u, s), shade = (1.0 - p) * state_value(4u, s);
    f = 0.0;
    b = 0.0;
    for (uint k = 0u; k < k_bands; ++k) {
        const float e = sun * direct_spectrum[s * k_bands + k] + shade * diffuse_spectrum[s * k_bands + k];
        f += coeff_a[band * k_bands + k] * e;
        b += coeff_b[band * k_bands + k] * e;
    }
}

void main() {
    if (pc.pass_id != 0u) return;
    const uint t = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    const uint bands = pc.band_count;
    // One invocation per (cell, bin, band), in that order.
    if (t >= pc.cell_count * kFieldBins * bands) return;
    const uint band = t % bands, k = (t / bands) % kFieldBins, cell = t / (bands * kFieldBins);
    const uint count = cells[cell].sample_count;
    const uint first = floatBitsToUint(bin_load(cell, 6u));
    float wsum = 0.0, fsum = 0.0, bsum = 0.0;
    for (uint i = first; count != 0u && count != 0xFFFFFFFFu && i < first + count; ++i) {
        if (records[3u * i + 2u] != k) continue;
        const uint s = records[3u * i + 1u];
        const float w = sample_weight(s);
        float f, b;
        source(s, band, f, b);
        wsum += w;
        fsum += w * f;
        bsum += w * b;
    }
    front[t] = wsum > 0.0 ? fsum / wsum : 0.0;
    back[t] = wsum > 0.0 ? bsum / wsum : 0.0;
}
