#pragma once
// The Vulkan LiDAR run: lidar.spv traces one ray per pulse and beam sample (waveform mode) or one ray per
// pulse (direct mode); the host smooths the waveforms and turns their peaks into points.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

#include "scene/lidar_model.hpp"
#include "scene/transport_records.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_row_chunks.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

constexpr uint32_t kLidarBindings = 18;

struct LidarRequest {
    std::vector<float> origins;     // 3 per pulse
    std::vector<float> directions;  // 3 per pulse, not normalised
    int32_t num_pulses = 0;
    LidarSettings settings;
};

// The 88-byte push-constant block.
struct LidarPush {
    int32_t num_pulses, samples, bins, num_wavelengths, bands, materials;
    uint32_t groups_x, direct_mode;
    float beam_half_angle_rad, pulse_energy, sensor_area, range_resolution, min_range, max_range;
    int32_t n_media;
    uint32_t first_item;  // this dispatch's first work item (a long run takes several)
    float bounds_min[3], bounds_max[3];  // the scene's box, where pulses from outside it start
    float frame_origin[3];  // the traced frame's origin (rounded): pulse origins were given that far out
};
static_assert(sizeof(LidarPush) == 100, "LidarPush is 100 bytes");

// Work groups of one dispatch (pulses x beam samples in items of 64): a long run ends promptly on Ctrl-C.
constexpr uint32_t kLidarGroupsPerDispatch = 2048;

// The LiDAR pipeline and the 17 workspace slots (slot = binding - 1), owned by the scene manager.
struct LidarState {
    ComputePipelineFamily family;
    std::array<Buffer*, 17> slots{};
    std::array<RowChunks, 4> scene_rows;  // vertex, normal and triangle rows (bindings 1 to 3), instance rows (5)
};

void release_lidar(VulkanSceneManager& scene);
LidarResult simulate_lidar_vulkan(VulkanSceneManager& scene, const LidarRequest& request);

}  // namespace vexa::vulkan
