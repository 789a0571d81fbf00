#pragma once
// Microwave wavefront on Vulkan: caller-given rays through the built scene in three passes of
// microwave_wavefront.spv over one per-ray state buffer, driven by precomputed response tables.
#include <array>
#include <cstdint>
#include <vector>

#include "scene/scene_description.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_row_chunks.hpp"
#include "vulkan/vulkan_scene_rows.hpp"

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

// The scene as the program reads it, rows of 16 bytes: each mesh's vertices as traced (x, y, z, 1) and then those of
// the instances traced in world space; each mesh's triangles (three vertex indices, 0); by instance, its first vertex
// row, its mesh's first triangle row (counted from the start of the vertices: the program reads vertices and
// triangles from one table), its mesh's optical material and 0. Memory follows the meshes and the instances, not the
// placed triangles.
struct MicrowaveSceneRows {
    std::vector<float> vertices;
    std::vector<int32_t> triangles;
    std::vector<int32_t> instances;
};
MicrowaveSceneRows microwave_scene_rows(const SceneDescription& d, const WorldSpacePlacements& world);

struct MicrowaveWorkspace {
    ComputePipelineFamily family;
    std::array<Buffer*, 19> slots{};  // slots 2 and 3 stay empty: the scene rows are held in chunks
    RowChunks scene_rows;     // binding 3: vertex then triangle rows
    RowChunks instance_rows;  // binding 4
    uint64_t rows_revision = ~uint64_t{0};  // the build or refit the rows hold, in chunks of this size
    uint64_t rows_chunk_bytes = 0;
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
