#pragma once
// The Vulkan backward radiance image and the BRF built on it: the optical pipeline family (six band-count
// variants, each with a plain and a Turbid entry point), the scene manager's backward workspace, and the
// two runs.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"
#include "scene/transport_records.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_row_chunks.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

constexpr int kOpticalVariants = 6;
constexpr int32_t kOpticalMaxBands = 128;  // capacity of the largest variant
constexpr uint32_t kOpticalBindings = 31;

// Band capacity and work-group shape of variant `index` (0 to 5).
struct OpticalVariant {
    int32_t max_bands;
    uint32_t wx, wy;
};
OpticalVariant optical_variant(int index);
int optical_variant_index(int32_t bands);

// Pipelines of the optical family and the 25 workspace slots, owned by the scene manager.
struct OpticalBackwardState {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::array<VkPipeline, kOpticalVariants> plain{};
    std::array<VkPipeline, kOpticalVariants> turbid{};
    std::array<Buffer*, 25> slots{};
    std::array<RowChunks, 4> scene_rows;  // vertex, normal and triangle rows (bindings 1 to 3), instance rows (5)
};

// Creates the family's layouts when missing, then the pipeline of `index` and kind.
void create_optical_pipeline(VulkanSceneManager& scene, int index, bool turbid);
// Destroys pipelines, layouts and workspace; the device must be idle.
void release_optical_backward(VulkanSceneManager& scene);

// Told after each dispatch of an image: its sample rows (samples per pixel x rows) done so far and in all.
using ImageDispatched = std::function<void(uint64_t done, uint64_t total)>;
// Dispatches per pass of an image that reports them: a BRF's image on a CPU device takes seconds.
constexpr uint64_t kReportedImageChunks = 8;

// The image that `sensor` sees of the scene (the scene's own sensor, or the BRF's observation sensor); `run` names
// the caller in the refusal of a mesh without normals ("Vulkan image run", "Vulkan BRF"). With `dispatched` set,
// each pass runs in at least kReportedImageChunks dispatches (rows allowing), each reported.
OpticalBackwardResult simulate_backward_vulkan(VulkanSceneManager& scene, int32_t spp, int32_t max_depth,
                                               const OpticalOutputs& outputs, const SensorConfig& sensor,
                                               const char* run = "Vulkan image run",
                                               const ImageDispatched& dispatched = {});
OpticalForwardResult simulate_brf_vulkan(VulkanSceneManager& scene, const std::vector<Vec3f>& directions,
                                         int64_t num_photons, int32_t max_depth, const ProgressCallback& progress);

}  // namespace vexa::vulkan
