// Packed scene rows of the Vulkan transports (vertex, normal, triangle and mesh rows are plain vec4/ivec4).
#ifndef VEXA_SCENE_ROWS_GLSL
#define VEXA_SCENE_ROWS_GLSL

struct SceneInstanceRow {
    vec4 rows[3];  // inverse transpose of the linear part, by rows
    ivec4 mesh;    // x: mesh index, y: crown, w: the merged media block (scene_trace.glsl)
};

#include "row_chunks.glsl"
// Instance rows are held in chunks too: a scene's instances are bounded by device memory, not by one binding.
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer InstanceRowChunk { SceneInstanceRow rows[]; };

struct SceneMaterialRow {
    int type;
    int offset;
    int reserved0;
    int reserved1;
    vec4 p0;
    vec4 p1;
};

#endif
