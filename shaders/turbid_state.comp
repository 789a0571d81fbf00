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

struct Sum {
    float value;
    float carry;  // the low-order part lost by the last additions
};

void add(inout Sum s, float x) {
    precise float y = x - s.carry;
    precise float t = s.value + y;
    precise float c = (t - s.value) - y;
    s.carry = c;
    s.value = t;
}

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

    // Compensated sums: a group can hold a million samples, and plain float32 sums would drift by 1e-4.
    Sum area = Sum(0.0, 0.0);
    uint converged = 0u;
    for (uint s = first; s < last; ++s) {
        add(area, values[weight + s]);
        if ((flags[s] & 3u) == 3u) converged += 1u;
    }
    Sum p = Sum(0.0, 0.0), mean = p, lit = p, shade = p, second = p;
    if (area.value > 0.0) {
        for (uint s = first; s < last; ++s) {
            const float f = values[weight + s] / area.value;
            const float ps = values[s];
            const float a = values[sunlit + s];
            const float b = values[shaded + s];
            add(p, f * ps);
            add(lit, f * ps * a);
            add(shade, f * (1.0 - ps) * b);
            add(mean, f * (ps * a + (1.0 - ps) * b));
            add(second, f * (ps * a * a + (1.0 - ps) * b * b));
        }
    }
    const float P = p.value;
    Row r;
    r.leaf_area = area.value;
    r.mean = mean.value;
    r.sunlit_mean = P > 0.0 ? lit.value / P : lit.value;
    r.shaded_mean = P < 1.0 ? shade.value / (1.0 - P) : shade.value;
    r.second_moment = second.value;
    r.support = last - first;
    r.converged = converged;
    r.p_sun = P;
    rows[t] = r;
}
