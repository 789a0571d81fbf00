#pragma once
// The Vulkan forward photon runs: flux maps and the layered radiation field, both traced by
// forward_flux.spv (a plain and a Turbid pipeline, chosen by specialisation constant 0) in batches of at
// most 2^21 photons that add into 64-bit fixed-point tallies.
#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/transport_records.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

constexpr uint32_t kForwardFluxBindings = 25;
constexpr int64_t kForwardFluxBatch = 2097152;

// How a run splits its photons into submissions. Each submission is waited for before the progress report and
// the Ctrl-C check, so a batch of 2^21 photons kept a CPU device (lavapipe) silent for a minute: the first batch
// is small, and each later one is sized from the last one's rate to take about `seconds`, at most twice the last
// (whatever the clock says), at least `least` (fewer work groups than a CPU device has threads run slower per
// photon) and at most `most`, a multiple of 64 (one work group) but for the last. A photon's random stream
// depends on its index in the run only, and the tallies are integer sums, so the answer does not depend on the
// split.
struct PhotonBatchPlan {
    int64_t first = 512;
    int64_t least = 512;
    int64_t most = kForwardFluxBatch;
    double seconds = 0.25;

    // The batch after one of `last` photons that took `last_seconds`, with `remaining` photons left.
    int64_t next(int64_t last, double last_seconds, int64_t remaining) const;
    int64_t first_batch(int64_t remaining) const;
};

// The 192-byte parameter block at binding 11.
struct ForwardFluxParams {
    int32_t batch_photons, bands, nx, ny;
    uint32_t first_photon;
    int32_t max_depth, rr_depth, max_bounces;
    float ex, ey, plane, area_per_photon;
    float emitter_direction[4];
    float hw_sun_direction[4];
    float ex_again, ey_again, max_height, num_repetitions;
    int32_t emitter_offset, uniform_offset, hw_offset;
    uint32_t decompose;
    float prob_sun, reserved116, device_incident, reserved124;
    int32_t run_kind, layer_count, terrain_instance, per_element;
    int32_t primitive_count, directional_offset_plus1, n_media, n_material_media;
    float scene_min[4];
    float scene_max[4];
    // The grid's corner, the user's (0, 0), in the traced frame (x and y read): its columns are the user's.
    float grid_corner[4];
};
static_assert(sizeof(ForwardFluxParams) == 208, "ForwardFluxParams is 208 bytes");
static_assert(offsetof(ForwardFluxParams, emitter_direction) == 48 && offsetof(ForwardFluxParams, ex_again) == 80 &&
                  offsetof(ForwardFluxParams, emitter_offset) == 96 && offsetof(ForwardFluxParams, prob_sun) == 112 &&
                  offsetof(ForwardFluxParams, run_kind) == 128 && offsetof(ForwardFluxParams, primitive_count) == 144 &&
                  offsetof(ForwardFluxParams, scene_min) == 160 && offsetof(ForwardFluxParams, scene_max) == 176,
              "ForwardFluxParams offsets");

// Pipelines of forward_flux.spv, owned by the scene manager (index 0 plain, 1 Turbid).
struct ForwardFluxState {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::array<VkPipeline, 2> pipelines{};
};

// Region offsets of the radiation field's one accumulator buffer: grid, per element, terrain, escaped,
// incident, grid direct, grid diffuse, each at a multiple of `alignment`; element 7 is the buffer size.
std::array<uint64_t, 8> forward_accumulator_regions(uint64_t cells, uint64_t element_values, uint64_t bands,
                                                    uint64_t alignment);

void create_forward_flux_pipelines(VulkanSceneManager& scene);
void release_forward_flux(VulkanSceneManager& scene);

OpticalFluxResult simulate_flux_vulkan(VulkanSceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons,
                                       int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                                       int32_t rr_depth, bool decompose, const ProgressCallback& progress,
                                       const PhotonBatchPlan& plan = {});

OpticalForwardResult simulate_forward_radiation_vulkan(VulkanSceneManager& scene, int32_t nx, int32_t ny,
                                                       const std::vector<float>& layer_heights, int64_t num_photons,
                                                       int32_t num_bands, bool per_leaf, float prob_sun,
                                                       int32_t max_depth, int32_t rr_depth,
                                                       int32_t terrain_instance_id, bool decompose,
                                                       const ProgressCallback& progress,
                                                       const PhotonBatchPlan& plan = {});

}  // namespace vexa::vulkan
