#pragma once
// Turbid-leaf reverse transport on Vulkan: the irradiance on the two faces of a leaf at each leaf-area sample
// inside optical Turbid media, by turbid_leaf_rrt.spv (one invocation per sample, band and ray).
#include <array>
#include <cstdint>
#include <vector>

#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_row_chunks.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

constexpr int32_t kTurbidLeafRrtMaxBands = 32;
constexpr uint32_t kTurbidLeafRrtBindings = 33;

// Inputs of one run (Python argument order).
struct TurbidLeafRrtRequest {
    std::vector<float> positions, normals;
    std::vector<int32_t> medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids;
    int32_t n_bands = 1;
    int32_t rays_per_sample = 64;
    int32_t max_depth = 8;
    std::vector<float> sun_irradiance, sky_diffuse_radiance, sky_directional_table;
    std::vector<float> medium_reflectance, medium_back_reflectance, medium_transmittance;
    bool thermal_mode = false;
    std::vector<float> instance_lw_radiance, instance_emissivity;
    float sun_x = 0.0f, sun_y = 0.0f, sun_z = 1.0f;
};

// 60-byte push block of turbid_leaf_rrt.spv.
struct TurbidLeafRrtPushConstants {
    int32_t samples;
    int32_t bands;
    int32_t rays_per_sample;
    int32_t max_depth;
    int32_t media_rows;
    int32_t materials;
    int32_t sky_table_values;
    int32_t has_sky_table;
    float sun_direction[3];
    int32_t groups_x;
    uint32_t thermal_mode;
    uint32_t seed;
    uint32_t first_item;  // this dispatch's first item (a long run takes several)
    int32_t num_repetitions;  // the scene's tiling: walks wrap at the tile walls
    float tile_x, tile_y;
    float min_z, max_z;  // the scene's height range: beyond it a walk outside media meets nothing in any tile
    // The traced frame's origin (the fourth word unread): the samples, given in the user's coordinates, are carried
    // into the frame on the device, the resident ones included.
    float frame_origin[4];
};
static_assert(sizeof(TurbidLeafRrtPushConstants) == 96, "TurbidLeafRrtPushConstants is 96 bytes");

// Work groups of one dispatch at max_depth 1 (fewer in proportion to deeper paths): a long run ends promptly
// on Ctrl-C, between two dispatches.
constexpr uint32_t kTurbidLeafRrtGroupsPerDispatch = 4096;
constexpr int32_t kTurbidLeafRrtMaxPathEvents = 1024;  // the program's bound on the events of one path

// enclosing_media.spv: the RRT's bindings 0 to 11 (scene, points, directions) and three outputs.
constexpr uint32_t kEnclosingMediaBindings = 15;

struct TurbidLeafRrtWorkspace {
    ComputePipelineFamily family;
    ComputePipelineFamily enclosing;  // the enclosing-media query over the same scene slots
    std::array<Buffer*, 32> slots{};
    std::array<RowChunks, 4> scene_rows;  // vertex, normal and triangle rows (bindings 1 to 3), instance rows (5)
};

// Work groups of 64 items: X = min(G, 65535), Y = ceil(G / X).
struct TurbidLeafRrtGrid {
    uint64_t groups;
    uint32_t x, y;
};
TurbidLeafRrtGrid turbid_leaf_rrt_grid(uint64_t items);

void release_turbid_leaf_rrt(VulkanSceneManager& scene);

// Results of the resident leaf transport, left on the device for the caller's next pass: top-face, bottom-face,
// top direct and bottom direct irradiance [bands, n] and the sunlit probability [n]. Process-workspace Buffers,
// valid until its next resident run.
struct TurbidLeafRrtResidentBuffers {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    Buffer* direct_top = nullptr;
    Buffer* direct_bottom = nullptr;
    Buffer* sunlit_probability = nullptr;
};

// Pass 0 of the Turbid radiation assemble pipeline unpacks a resident domain for the leaf transport; the
// pipeline is made (from its pinned shader file) on first use.
constexpr uint32_t kTurbidAssembleBindings = 28;
ComputePipelineFamily& turbid_assemble_family(VulkanSceneManager& scene);

}  // namespace vexa::vulkan
