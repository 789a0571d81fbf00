#version 460
// Turbid leaf-area sampling: invocation j fills candidate first_candidate + j of one owner's stream exactly as
// the host generator does (turbid/turbid_candidate_generator.hpp): a scrambled Sobol point in the owner's box,
// status 1 with a leaf normal when the closed boundary contains it, else status 0. The 1-D work is spread
// over x and y; gl_NumWorkGroups.x is the row width.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "turbid_candidate.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Corners { vec4 corners[]; };
// The same binding as words: after the corners the host may place the owner's containment record (placement and
// its mesh's grid), which answers most points at the cost of one grid cell's triangles.
layout(std430, set = 0, binding = 0) readonly buffer CornerWords { uint corner_words[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Indices { uint indices[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Statuses { uint statuses[]; };

layout(push_constant) uniform TurbidSamplingPush {
    uint triangle_count;
    uint stream_key;
    uint leaf_angle_distribution;
    int closed_orientation;
    uint first_candidate;
    uint candidate_count;
    uint reserved0;
    uint reserved1;
    vec3 bounds_min;
    uint pad0;
    vec3 bounds_max;
    uint pad1;
} pc;

#define TURBID_GRID_WORDS corner_words
#include "turbid_containment.glsl"

bool turbid_boundary_contains(vec3 p) {
    const int known = turbid_placed_grid_query(12u * pc.triangle_count, uint(corner_words.length()), p);
    if (known >= 0) return known == 1;
    precise float sum = 0.0;
    for (uint t = 0u; t < pc.triangle_count; ++t) {
        const vec3 c0 = corners[3u * t].xyz, c1 = corners[3u * t + 1u].xyz, c2 = corners[3u * t + 2u].xyz;
        precise vec3 e1 = c1 - c0, e2 = c2 - c0, d = p - c0;
        precise vec3 n = cross_hd(e1, e2);
        precise float area2 = dot_hd(n, n);
        precise float h = dot_hd(n, d);
        precise float h2 = h * h, limit = area2 * 1e-12;
        if (area2 > 1e-20 && h2 <= limit) {
            precise float ee = dot_hd(e2, e2), ff = dot_hd(e1, e1), gg = dot_hd(e1, e2);
            precise float hh = ee * ff - gg * gg;
            precise float r = dot_hd(d, e1), c = dot_hd(d, e2);
            if (hh > 1e-20) {
                precise float beta = (r * ee - c * gg) / hh;
                precise float gamma = (c * ff - r * gg) / hh;
                precise float bg = beta + gamma;
                if (beta >= -1e-6 && gamma >= -1e-6 && bg <= 1.000001) return true;
            }
        }
        sum += triangle_solid_angle(c0, c1, c2, p);
    }
    precise float signed_sum = float(pc.closed_orientation) * sum;
    return signed_sum > 6.0;
}

void main() {
    const uint j = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (j >= pc.candidate_count) return;
    const uint n = pc.first_candidate + j;
    const uint g = n ^ (n >> 1);
    precise vec3 p;
    for (uint d = 0u; d < 3u; ++d) {
        const float u = to_unit(owen_scramble(sobol_value(d, g), pc.stream_key, d));
        p[d] = u * (pc.bounds_max[d] - pc.bounds_min[d]) + pc.bounds_min[d];
    }
    vec3 normal = vec3(0.0, 0.0, 1.0);
    uint status = 0u;
    if (turbid_boundary_contains(p)) {
        normal = sample_turbid_leaf_normal(pc.leaf_angle_distribution, n, pc.stream_key);
        status = 1u;
    }
    positions[j] = vec4(p, 0.0);
    normals[j] = vec4(normal, 0.0);
    indices[j] = n;
    statuses[j] = status;
}
