// turbidSamplingCandidates: candidate n = first + thread of one owner's stream, from the shared candidate
// generator, so the samples equal those of the CPU and Vulkan samplers. Loaded at run time through the driver
// interface from the PTX file the caller names; the host compiler builds the host provider's twin.
#include <cstdint>

#include "nvidia/kernels/kernel_api.hpp"
#include "turbid/turbid_candidate_generator.hpp"

namespace vexa::optix::dev {

struct TurbidSamplingArgs {
    const float* corners;  // (x, y, z, 0) per corner, three corners per triangle, then the containment record
    uint32_t triangle_count;
    float bounds[6];
    uint32_t stream_key;
    int32_t leaf_angle_distribution;
    int32_t closed_orientation;
    int32_t first;
    int32_t count;
    float* positions;  // 4 floats per candidate
    float* normals;    // 4 floats per candidate
    int32_t* indices;
    int32_t* statuses;
};

VEXA_DEVICE void turbid_sampling_item(const TurbidSamplingArgs& a, uint32_t i) {
    if (a.count < 0 || i >= static_cast<uint32_t>(a.count)) return;
    turbid::TurbidCandidateOwnerView o{};
    o.world_corners = a.corners;
    o.triangle_count = a.triangle_count;
    for (int k = 0; k < 3; ++k) {
        o.bounds_min[k] = a.bounds[k];
        o.bounds_max[k] = a.bounds[3 + k];
    }
    o.leaf_angle_distribution = static_cast<uint32_t>(a.leaf_angle_distribution);
    o.closed_orientation = a.closed_orientation;
    o.stream_key = a.stream_key;
    // The host places the owner's containment record right after its corners (a zero word where it has none).
    o.containment = reinterpret_cast<const uint32_t*>(a.corners + 12 * size_t(a.triangle_count));
    uint32_t index = 0, status = 0;
    turbid::generate_turbid_candidate(o, static_cast<uint32_t>(a.first) + i, a.positions + 4 * size_t(i),
                                      a.normals + 4 * size_t(i), &index, &status);
    a.positions[4 * size_t(i) + 3] = 0.0f;
    a.normals[4 * size_t(i) + 3] = 0.0f;
    a.indices[i] = static_cast<int32_t>(index);
    a.statuses[i] = static_cast<int32_t>(status);
}

}  // namespace vexa::optix::dev

#if defined(__CUDACC__)
extern "C" __global__ void turbidSamplingCandidates(const float* corners, uint32_t triangle_count, float min_x,
                                                    float min_y, float min_z, float max_x, float max_y, float max_z,
                                                    uint32_t stream_key, int32_t leaf_angle_distribution,
                                                    int32_t closed_orientation, int32_t first, int32_t count,
                                                    float* positions, float* normals, int32_t* indices,
                                                    int32_t* statuses) {
    const vexa::optix::dev::TurbidSamplingArgs a{corners, triangle_count,
                                                 {min_x, min_y, min_z, max_x, max_y, max_z},
                                                 stream_key, leaf_angle_distribution, closed_orientation, first,
                                                 count, positions, normals, indices, statuses};
    vexa::optix::dev::turbid_sampling_item(a, blockIdx.x * blockDim.x + threadIdx.x);
}
#else
// The host twin: the driver interface passes the address of each of the 17 arguments.
inline void turbidSamplingCandidates(void** args, uint64_t thread) {
    auto arg = [args](int k) { return args[k]; };
    vexa::optix::dev::TurbidSamplingArgs a{};
    a.corners = *static_cast<const float* const*>(arg(0));
    a.triangle_count = *static_cast<const uint32_t*>(arg(1));
    for (int k = 0; k < 6; ++k) a.bounds[k] = *static_cast<const float*>(arg(2 + k));
    a.stream_key = *static_cast<const uint32_t*>(arg(8));
    a.leaf_angle_distribution = *static_cast<const int32_t*>(arg(9));
    a.closed_orientation = *static_cast<const int32_t*>(arg(10));
    a.first = *static_cast<const int32_t*>(arg(11));
    a.count = *static_cast<const int32_t*>(arg(12));
    a.positions = *static_cast<float* const*>(arg(13));
    a.normals = *static_cast<float* const*>(arg(14));
    a.indices = *static_cast<int32_t* const*>(arg(15));
    a.statuses = *static_cast<int32_t* const*>(arg(16));
    if (thread < 0xFFFFFFFFull) vexa::optix::dev::turbid_sampling_item(a, static_cast<uint32_t>(thread));
}
#endif
