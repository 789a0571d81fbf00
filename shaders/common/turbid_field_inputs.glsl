// Windows of the resident sample and state Buffers that the TurbidField programs read. A Buffer larger than the
// device's maxStorageBufferRange is never bound whole: the host binds the samples as four windows of 2^20
// samples (96 MiB) and each state array it needs as its own window, starting at the array's offset rounded
// down to 256 bytes (the largest offset alignment a device may ask for).
#ifndef VEXA_TURBID_FIELD_INPUTS_GLSL
#define VEXA_TURBID_FIELD_INPUTS_GLSL

const uint kSampleWindowShift = 20u;
const uint kSampleWords = 24u;  // TurbidLeafAreaSample, 96 bytes

layout(std430, set = 0, binding = 0) readonly buffer SampleWindow { float w[]; } samples[4];

float sample_word(uint s, uint word) {
    const uint i = (s & ((1u << kSampleWindowShift) - 1u)) * kSampleWords + word;
    const uint k = s >> kSampleWindowShift;
    if (k == 0u) return samples[0].w[i];
    if (k == 1u) return samples[1].w[i];
    if (k == 2u) return samples[2].w[i];
    return samples[3].w[i];
}

vec3 sample_position(uint s) { return vec3(sample_word(s, 2u), sample_word(s, 3u), sample_word(s, 4u)); }
vec3 sample_normal(uint s) { return vec3(sample_word(s, 5u), sample_word(s, 6u), sample_word(s, 7u)); }
float sample_weight(uint s) { return sample_word(s, 8u); }

// First word of array `a` (of n floats) inside its window.
uint state_window_shift(uint a, uint n) { return (a * n) & 63u; }

#endif
