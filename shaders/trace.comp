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
// The geometric normal (in its instance's space) and size of each placed triangle for its tie window, by instance
// from its first primitive, then the scene's largest size (only a scene that weighs ties reads them).
layout(std430, set = 0, binding = 3) readonly buffer InstanceOffsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = 4) readonly buffer TieSizes { vec4 tie_rows[]; };

#define VEXA_TIE_ROW(c)                                                                                           \
    vec4 tie_row_##c(rayQueryEXT q) {                                                                             \
        return tie_rows[instance_primitive_offsets[rayQueryGetIntersectionInstanceCustomIndexEXT(q, c)] +           \
                        rayQueryGetIntersectionPrimitiveIndexEXT(q, c)];                                          \
    }
VEXA_TIE_ROW(true)
VEXA_TIE_ROW(false)
#define VEXA_TIE_SIZE(q, committed) tie_row_##committed(q).w
#define VEXA_TIE_SLANT(q) tie_slant(rayQueryGetIntersectionObjectRayDirectionEXT(q, true), tie_row_true(q).xyz)
#define VEXA_TIE_REACH_SIZE tie_rows[tie_rows.length() - 1].w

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
            const vec2 bary = rayQueryGetIntersectionBarycentricsEXT(q, true);
            h.t = rayQueryGetIntersectionTEXT(q, true);
            h.instance_index = rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
            h.primitive_index = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
            h.hit = 1u;
            h.u = bary.x;
            h.v = bary.y;
            h.front_face = rayQueryGetIntersectionFrontFaceEXT(q, true) ? 1u : 0u;
        }
    }
    hits[index] = h;
}
