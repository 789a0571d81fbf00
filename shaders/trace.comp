#version 460
// Closest-hit queries: one ray per invocation against the scene's top-level structure.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "closest_hit_rule.glsl"
#include "ray_limits.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

struct RayRow {
    vec3 origin;
    float t_min;
    vec3 direction;
    float t_max;
};

struct HitRow {
    float t;
    int instance_index;
    int primitive_index;
    uint hit;
    float u;
    float v;
    uint front_face;
    uint reserved;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer Rays { RayRow rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { HitRow hits[]; };
layout(push_constant) uniform Push { uint ray_count; } pc;
// A hit's tie window reads its triangle's corners, as the photon transports do: by instance, its mesh's first vertex
// row and first triangle row in one table of rows held in chunks (vertices, then triangles), then the scene's
// largest size (only a scene that weighs ties reads them).
#include "row_chunks.glsl"
layout(std430, set = 0, binding = 3) readonly buffer TieMeshes { ivec2 tie_meshes[]; };
layout(std430, set = 0, binding = 4) readonly buffer TieRowChunks { uvec2 tie_row_chunks[]; };
// The rectangle table (hit_instance.glsl) follows the rows; the last row of tie_meshes names its first in y.
#define VEXA_RECT_ROW(k) VEXA_CHUNKED_ROW(IVec4RowChunk, tie_row_chunks, tie_meshes[tie_meshes.length() - 1].y + (k))
#include "hit_instance.glsl"

// The corners of the committed hit or the candidate of query q, in its instance's space.
#define VEXA_TIE_CORNERS(c)                                                                                       \
    mat3 tie_corners_##c(rayQueryEXT q) {                                                                         \
        const TracedHit th = traced_hit(q, c);                                                                    \
        const ivec2 m = tie_meshes[th.instance];                                                                  \
        const ivec4 t = VEXA_CHUNKED_ROW(IVec4RowChunk, tie_row_chunks, m.y + th.primitive);                      \
        return mat3(VEXA_CHUNKED_ROW(Vec4RowChunk, tie_row_chunks, m.x + t.x).xyz,                                \
                    VEXA_CHUNKED_ROW(Vec4RowChunk, tie_row_chunks, m.x + t.y).xyz,                                \
                    VEXA_CHUNKED_ROW(Vec4RowChunk, tie_row_chunks, m.x + t.z).xyz);                               \
    }                                                                                                             \
    float tie_size_##c(rayQueryEXT q) {                                                                           \
        const mat3 v = tie_corners_##c(q);                                                                        \
        return placed_triangle_size(v[0], v[1], v[2], rayQueryGetIntersectionObjectToWorldEXT(q, c));             \
    }
VEXA_TIE_CORNERS(true)
VEXA_TIE_CORNERS(false)
float committed_tie_slant(rayQueryEXT q) {
    const mat3 v = tie_corners_true(q);
    return tie_slant(rayQueryGetIntersectionObjectRayDirectionEXT(q, true), cross(v[1] - v[0], v[2] - v[0]));
}
#define VEXA_TIE_SIZE(q, committed) tie_size_##committed(q)
#define VEXA_TIE_SLANT(q) committed_tie_slant(q)
#define VEXA_TIE_REACH_SIZE intBitsToFloat(tie_meshes[tie_meshes.length() - 1].x)

void main() {
    // The host spreads large batches over x and y; rows continue across y.
    const uint index = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (index >= pc.ray_count) return;
    const RayRow r = rays[index];

    HitRow h;
    h.t = r.t_max;
    h.instance_index = -1;
    h.primitive_index = -1;
    h.hit = 0u;
    h.u = 0.0;
    h.v = 0.0;
    h.front_face = 1u;
    h.reserved = 0u;

    // Ray queries are undefined for negative or reversed intervals, non-finite values and zero directions:
    // such rays, and rays beyond the scene's ray limits, report a miss.
    const bool valid = ray_query_valid(r.origin, r.direction, r.t_min, r.t_max);
    if (valid) {
        rayQueryEXT q;
        rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsNoOpaqueEXT, 0xFF, r.origin, r.t_min, r.direction,
                              min(r.t_max, 3.4028235e38));
        VEXA_PROCEED_CLOSEST(q, min(r.t_max, 3.4028235e38))
        if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
            const TracedHit th = traced_hit(q, true);
            const vec2 bary = th.uv;
            h.t = rayQueryGetIntersectionTEXT(q, true);
            h.instance_index = th.instance;
            h.primitive_index = th.primitive;
            h.hit = 1u;
            h.u = bary.x;
            h.v = bary.y;
            h.front_face = rayQueryGetIntersectionFrontFaceEXT(q, true) ? 1u : 0u;
        }
    }
    hits[index] = h;
}
