#version 460
// SIF source assembly in four passes over one set of buffers:
// 0. per sample: its cell in its instance's grid and its orientation bin; accepted samples count into the
//    spatial, orientation and joint counts and add their source to the group sums (the output fields) and to
//    their instance's totals (work arrays);
// 1. per spatial value: the group mean of its cell, or the instance mean where the cell has no sample;
// 2. per orientation value: likewise per orientation bin;
// 3. per joint value: the group mean of its (cell, bin), else the spatial plus the orientation value less the
//    instance mean (not below 0), and the direct source's group mean, else its instance mean.
// Sums are float additions by compare-and-swap, so their order (and last bits) vary between runs.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "binning.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Positions { float positions[]; };
layout(std430, set = 0, binding = 1) readonly buffer Normals { float normals[]; };
layout(std430, set = 0, binding = 2) readonly buffer InstanceIds { int instance_ids[]; };
layout(std430, set = 0, binding = 3) readonly buffer GridDims { int grid_dims[]; };
layout(std430, set = 0, binding = 4) readonly buffer Source { float source[]; };
layout(std430, set = 0, binding = 5) readonly buffer DirectSource { float direct_source[]; };
layout(std430, set = 0, binding = 6) readonly buffer BoundsMin { float bounds_min[]; };
layout(std430, set = 0, binding = 7) readonly buffer BoundsMax { float bounds_max[]; };
layout(std430, set = 0, binding = 8) coherent buffer Spatial { uint spatial[]; };
layout(std430, set = 0, binding = 9) coherent buffer Orientation { uint orientation[]; };
layout(std430, set = 0, binding = 10) coherent buffer Joint { uint joint[]; };
layout(std430, set = 0, binding = 11) coherent buffer DirectJoint { uint direct_joint[]; };
layout(std430, set = 0, binding = 12) coherent buffer Total { uint total[]; };
layout(std430, set = 0, binding = 13) coherent buffer DirectTotal { uint direct_total[]; };
layout(std430, set = 0, binding = 14) coherent buffer SpatialCounts { uint spatial_counts[]; };
layout(std430, set = 0, binding = 15) coherent buffer OrientationCounts { uint orientation_counts[]; };
layout(std430, set = 0, binding = 16) coherent buffer JointCounts { uint joint_counts[]; };
layout(std430, set = 0, binding = 17) coherent buffer Accepted { uint accepted[]; };

layout(push_constant) uniform Push {
    uint pass_index;
    int n_instances;
    int n_samples;
    int n_bands;
    int cell_stride;
    int theta_bins;
    int phi_bins;
} pc;

#define VEXA_FLOAT_ADD(array, index, value)                                                     \
    {                                                                                           \
        uint expected = array[index];                                                           \
        for (;;) {                                                                              \
            const uint seen = atomicCompSwap(array[index], expected,                            \
                                             floatBitsToUint(uintBitsToFloat(expected) + (value))); \
            if (seen == expected) break;                                                        \
            expected = seen;                                                                    \
        }                                                                                       \
    }

void accumulate_sample(uint s) {
    const uint S = uint(pc.n_samples), B = uint(pc.n_bands), C = uint(pc.cell_stride);
    const uint A = uint(pc.theta_bins * pc.phi_bins);
    const uint u = uint(instance_ids[s]);
    const int gx = grid_dims[3u * u], gy = grid_dims[3u * u + 1u], gz = grid_dims[3u * u + 2u];
    int cell3[3];
    for (uint a = 0u; a < 3u; ++a) {
        const float lo = bounds_min[3u * u + a];
        cell3[a] = uniform_bin_index(positions[3u * s + a] - lo, bounds_max[3u * u + a] - lo, grid_dims[3u * u + a]);
        if (cell3[a] < 0) return;
    }
    const uint cell = uint(cell3[0]) + uint(gx) * (uint(cell3[1]) + uint(gy) * uint(cell3[2]));
    if (cell >= uint(gx) * uint(gy) * uint(gz)) return;
    const int bin = sif_orientation_bin(vec3(normals[3u * s], normals[3u * s + 1u], normals[3u * s + 2u]),
                                        pc.theta_bins, pc.phi_bins);
    if (bin < 0) return;
    const uint sc = u * C + cell, oc = u * A + uint(bin), jc = sc * A + uint(bin);
    atomicAdd(spatial_counts[sc], 1u);
    atomicAdd(orientation_counts[oc], 1u);
    atomicAdd(joint_counts[jc], 1u);
    atomicAdd(accepted[u], 1u);
    for (uint b = 0u; b < B; ++b) {
        const float v = source[b * S + s], d = direct_source[b * S + s];
        VEXA_FLOAT_ADD(total, u * B + b, v);
        VEXA_FLOAT_ADD(direct_total, u * B + b, d);
        VEXA_FLOAT_ADD(spatial, sc * B + b, v);
        VEXA_FLOAT_ADD(orientation, oc * B + b, v);
        VEXA_FLOAT_ADD(joint, jc * B + b, v);
        VEXA_FLOAT_ADD(direct_joint, jc * B + b, d);
    }
}

float instance_mean(uint u, uint b) {
    const uint n = accepted[u];
    return n > 0u ? uintBitsToFloat(total[u * uint(pc.n_bands) + b]) / float(n) : 0.0;
}

float instance_direct_mean(uint u, uint b) {
    const uint n = accepted[u];
    return n > 0u ? uintBitsToFloat(direct_total[u * uint(pc.n_bands) + b]) / float(n) : 0.0;
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    const uint I = uint(pc.n_instances), B = uint(pc.n_bands), C = uint(pc.cell_stride);
    const uint A = uint(pc.theta_bins * pc.phi_bins);
    if (pc.pass_index == 0u) {
        if (i < uint(pc.n_samples)) accumulate_sample(i);
    } else if (pc.pass_index == 1u) {
        if (i >= I * C * B) return;
        const uint b = i % B, key = i / B, u = key / C;
        const uint n = spatial_counts[key];
        spatial[i] = floatBitsToUint(n > 0u ? uintBitsToFloat(spatial[i]) / float(n) : instance_mean(u, b));
    } else if (pc.pass_index == 2u) {
        if (i >= I * A * B) return;
        const uint b = i % B, key = i / B, u = key / A;
        const uint n = orientation_counts[key];
        orientation[i] = floatBitsToUint(n > 0u ? uintBitsToFloat(orientation[i]) / float(n) : instance_mean(u, b));
    } else {
        if (i >= I * C * A * B) return;
        const uint b = i % B, key = i / B, l = key % A, uc = key / A, u = uc / C;
        const uint n = joint_counts[key];
        if (n > 0u) {
            joint[i] = floatBitsToUint(uintBitsToFloat(joint[i]) / float(n));
            direct_joint[i] = floatBitsToUint(uintBitsToFloat(direct_joint[i]) / float(n));
        } else {
            const float sf = uintBitsToFloat(spatial[uc * B + b]), of = uintBitsToFloat(orientation[(u * A + l) * B + b]);
            joint[i] = floatBitsToUint(max(0.0, of + sf - instance_mean(u, b)));
            direct_joint[i] = floatBitsToUint(instance_direct_mean(u, b));
        }
    }
}
