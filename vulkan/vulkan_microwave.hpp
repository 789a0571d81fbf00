#pragma once
// Microwave wavefront on Vulkan: caller-given rays through the built scene in three passes of
// microwave_wavefront.spv over one per-ray state buffer, driven by precomputed response tables.
#include <array>
#include <cstdint>
#include <vector>

#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

constexpr uint32_t kMicrowaveBindings = 20;
constexpr uint64_t kMicrowaveRayStateBytes = 160;
constexpr uint64_t kTrunkDihedralValues = 0x20200;

// Inputs of one run (Python argument order).
struct MicrowaveWavefrontRequest {
    bool active_mode = false;
    int32_t max_depth = 1;
    float air_temperature = 0.0f;
    float atmosphere_tau = 0.0f;
    int32_t soil_count = 0;
    int32_t vegetation_count = 0;
    int32_t trunk_count = 0;
    int32_t response_table_size = 0;
    std::vector<float> origins, directions;
    std::vector<int32_t> material_map;
    std::vector<float> passive_soil_table, active_soil_table, smooth_soil_table;
    std::vector<float> vegetation_parameters, trunk_parameters, trunk_response_table, trunk_dihedral_scattering,
        dihedral_ground_table;
    std::vector<int32_t> lut_info;
    std::vector<float> mueller_lut, cosine_cdf, azimuth_cdf;
};

// 64-byte push block of microwave_wavefront.spv.
struct MicrowavePushConstants {
    uint32_t rays;
    uint32_t pass_index;
    uint32_t active_mode;
    int32_t max_depth;
    int32_t soil_count;
    int32_t vegetation_count;
    int32_t table_size;
    uint32_t pass_value;
    int32_t num_repetitions;
    uint32_t groups_x;
    int32_t trunk_count;
    uint32_t first_ray;  // this dispatch's first ray (a long run takes several ranges)
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
};
static_assert(sizeof(MicrowavePushConstants) == 64, "MicrowavePushConstants is 64 bytes");

struct MicrowaveWorkspace {
    ComputePipelineFamily family;
    std::array<Buffer*, 19> slots{};
};

// Work groups of 64 rays: (groups, gx, gy) with gx = min(groups, 65535).
struct MicrowaveGrid {
    uint32_t groups, gx, gy;
};
MicrowaveGrid microwave_grid(uint64_t rays);

// Work groups of one range of rays (its three passes) when rays cross no vegetation, fewer in proportion to
// the crossings max_depth allows: a long run ends promptly on Ctrl-C, between ranges.
constexpr uint32_t kMicrowaveGroupsPerDispatch = 4096;
constexpr int32_t kMicrowaveMaxCrossings = 1024;  // the program's bound on the vegetation crossings of a ray

void release_microwave(VulkanSceneManager& scene);

}  // namespace vexa::vulkan
