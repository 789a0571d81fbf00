#version 460
// Point lookups in a resident TurbidField, one invocation per query: the deepest cell of the query's owner
// whose path holds the point, then the orientation bin of the direction there or, while it has no weight, in
// the nearest ancestor. Cells lie owner by owner in depth-first order, so within an owner they are sorted by
// their path left-aligned to depth 10 (ties: the shallower first).
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "turbid_field.glsl"

struct Cell {
    uint path_low;
    uint path_high;
    int parent;
    uint owner;
    uint depth;
    uint sample_count;
};
layout(std430, set = 0, binding = 0) readonly buffer Cells { Cell cells[]; };
struct Bounds {
    vec4 lo;
    vec4 hi;
};
layout(std430, set = 0, binding = 1) readonly buffer OwnerBounds { Bounds bounds[]; };
#define FIELD_BINS_BINDING 2
#include "turbid_field_bins.glsl"
// Per query: value, matched depth, fallback depth, found flag.
layout(std430, set = 0, binding = 3) writeonly buffer Results { uvec4 results[]; };
// Per query: position and owner index, direction.
layout(std430, set = 0, binding = 4) readonly buffer Queries { vec4 queries[]; };

layout(push_constant) uniform Push {
    uint query_count;
    uint owner_count;
    uint cell_count;
    uint channel;
} pc;

uint aligned_path(uint c) { return cells[c].path_low << (3u * (kFieldMaxDepth - cells[c].depth)); }

void main() {
    const uint q = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (q >= pc.query_count) return;
    const vec4 pq = queries[2u * q];
    const vec3 dir = queries[2u * q + 1u].xyz;
    const uint owner = floatBitsToUint(pq.w);
    // The owner's cells: [first, end).
    uint lo = 0u, hi = pc.cell_count;
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        if (cells[mid].owner < owner) lo = mid + 1u;
        else hi = mid;
    }
    const uint first = lo;
    hi = pc.cell_count;
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        if (cells[mid].owner <= owner) lo = mid + 1u;
        else hi = mid;
    }
    const uint end = lo;
    const int bin = field_orientation_bin(dir);
    if (first == end || owner >= pc.owner_count || bin < 0) {
        results[q] = uvec4(0u);
        return;
    }
    const uint key = field_morton10(pq.xyz, bounds[owner].lo.xyz, bounds[owner].hi.xyz);
    // The last cell whose aligned path is not above the point's, then up to the first cell that holds it.
    lo = first + 1u;
    hi = end;
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        if (aligned_path(mid) <= key) lo = mid + 1u;
        else hi = mid;
    }
    uint c = lo - 1u;
    while (cells[c].parent >= 0 && field_prefix(key, cells[c].depth) != cells[c].path_low) c = uint(cells[c].parent);
    const uint matched = cells[c].depth;
    for (;;) {
        const uint b = uint(bin) * 8u;
        if (bin_load(c, b) > 0.0) {
            results[q] = uvec4(floatBitsToUint(bin_load(c, b + 1u + pc.channel)), matched, cells[c].depth, 1u);
            return;
        }
        if (cells[c].parent < 0) break;
        c = uint(cells[c].parent);
    }
    results[q] = uvec4(0u, matched, 0u, 0u);
}
