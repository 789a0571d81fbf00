#version 460
// Table entry point of the merged media look-ups (shaders/common/merged_media.glsl): case i reads 16 words of input
// (0: an instance or key, 1-3: a point, 4: the block's first word in the block buffer, -1: nothing merged) and
// writes its key (word 0) and the instance whose cell holds the point (word 1). The C++ test evaluates the
// scene/merged_media.hpp twins on the same table.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(std430, set = 0, binding = 2) readonly buffer Block { int block[]; };
layout(push_constant) uniform Push { uint fn; uint n; } pc;

int base_word = -1;
#define VEXA_MERGED_BASE base_word
#define VEXA_MERGED_WORD(w) block[(w)]
#include "merged_media.glsl"

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= pc.n) return;
    const uint base = 16u * c;
    for (int i = 0; i < 16; ++i) outputs[base + uint(i)] = 0u;
    const int i = int(inputs[base]);
    const vec3 p = vec3(uintBitsToFloat(inputs[base + 1u]), uintBitsToFloat(inputs[base + 2u]),
                        uintBitsToFloat(inputs[base + 3u]));
    base_word = int(inputs[base + 4u]);
    outputs[base] = uint(merged_key(i));
    outputs[base + 1u] = uint(locate_merged_instance(i, p));
}
