#version 460
// Aggregation of a resident TurbidState: one invocation per (group, requested field) pair reduces that group's
// samples to leaf-area weighted statistics. The 1-D grid of rows may be split over x and y; gl_NumWorkGroups.x is
// the row width.
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Values { float values[]; };     // 30 arrays of n floats
layout(std430, set = 0, binding = 1) readonly buffer Flags { uint flags[]; };        // convergence bits
layout(std430, set = 0, binding = 2) readonly buffer Offsets { uvec2 offsets[]; };   // u64 owner offsets
layout(std430, set = 0, binding = 3) readonly buffer Codes { uint codes[]; };
struct Row {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint support;
    uint converged;
    float p_sun;
};
layout(std430, set = 0, binding = 4) writeonly buffer Rows { Row rows[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint group_count;
    uint field_count;
    uint reserved;
} pc;

void main() {
    const uint t = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (pc.field_count == 0u || t >= pc.group_count * pc.field_count) return;
    const uint g = t / pc.field_count;
    const uint code = codes[t % pc.field_count];
    const uint n = pc.sample_count;
    // Offsets are checked on the host to fit 32 bits and to lie within the sample count.
    const uint first = offsets[g].x;
    const uint last = offsets[g + 1u].x;
    const uint sunlit = (1u + code) * n;
    const uint shaded = (15u + code) * n;
    const uint weight = 29u * n;

    float area = 0.0;
    uint converged = 0u;
    for (uint s = first; s < last; ++s) {
        area += values[weight + s];
        if ((flags[s] & 3u) == 3u) converged += 1u;
    }
    float p = 0.0, mean = 0.0, lit = 0.0, shade = 0.0, second = 0.0;
    if (area > 0.0) {
        for (uint s = first; s < last; ++s) {
            const float f = values[weight + s] / area;
            const float ps = values[s];
            const float a = values[sunlit + s];
            const float b = values[shaded + s];
            p += f * ps;
            lit += f * ps * a;
            shade += f * (1.0 - ps) * b;
            mean += f * (ps * a + (1.0 - ps) * b);
            second += f * (ps * a * a + (1.0 - ps) * b * b);
        }
    }
    Row r;
    r.leaf_area = area;
    r.mean = mean;
    r.sunlit_mean = p > 0.0 ? lit / p : lit;
    r.shaded_mean = p < 1.0 ? shade / (1.0 - p) : shade;
    r.second_moment = second;
    r.support = last - first;
    r.converged = converged;
    r.p_sun = p;
    rows[t] = r;
}
