#pragma once
// Resident TurbidFields of the Vulkan lane (vulkan/vulkan_turbid_field.cpp): the per-call pipelines of the
// three pinned field programs, the device assembly of a field's octree, its observation sources and batched
// point lookups, and the resident entry a field commit installs.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "vulkan/vulkan_buffer.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

struct ResidentTurbidFieldEntry {
    std::shared_ptr<Buffer> cell_table;      // TurbidFieldDeviceCell x capacity (24 bytes each)
    std::shared_ptr<Buffer> owner_bounds;    // 32 bytes per owner
    std::shared_ptr<Buffer> bins;            // 32 bins of 32 bytes per cell slot
    std::shared_ptr<Buffer> spectral_front;  // observation fields: capacity x 32 x bands float32
    std::shared_ptr<Buffer> spectral_back;
    std::shared_ptr<Buffer> instance_owners;  // one i32 per scene instance, -1 for none
    uint32_t band_count = 0;
    uint32_t instance_count = 0;
    std::vector<uint32_t> owner_first_cells;
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;
    // The spectral parameters the sources were computed with: a source builder may give a reused field (same
    // revision) new ones, and the commit must then recompute its sources.
    std::vector<float> spectral_identity;
};
using ResidentTurbidFieldTable = std::unordered_map<uint64_t, ResidentTurbidFieldEntry>;

// One pipeline of a field program with its pool and set; released whole, also when half built.
struct ComputePipelineBundle {
    VulkanContext* context = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ComputePipelineBundle() = default;
    ComputePipelineBundle(const ComputePipelineBundle&) = delete;
    ComputePipelineBundle& operator=(const ComputePipelineBundle&) = delete;
    ~ComputePipelineBundle();
};

struct TurbidFieldDeviceTopology {
    turbid::TurbidFieldCells cells;
    std::vector<uint64_t> owner_cell_offsets;
    std::vector<uint32_t> owner_first_cells;
    uint32_t cell_capacity = 0;
    uint32_t max_leaf_samples = 0;
    uint32_t ancestor_fallback_count = 0;
    uint64_t device_classify_invocation_count = 0;
    uint64_t device_scan_invocation_count = 0;
    uint64_t device_fill_invocation_count = 0;
    float fallback_probe_position[3] = {0, 0, 0};
    float fallback_probe_normal[3] = {0, 0, 1};
    // The assembly's sorted sample order (sample and orientation bin per position), which the observation
    // sources read; released with the topology.
    std::unique_ptr<Buffer> sorted_samples;
};

struct TurbidFieldAssembleInputs {
    const Buffer* samples = nullptr;
    const Buffer* values = nullptr;
    const Buffer* owner_offsets = nullptr;
    Buffer* cells = nullptr;
    Buffer* owner_bounds = nullptr;
    Buffer* bins = nullptr;
    Buffer* owner_ranges = nullptr;
    std::vector<uint64_t> owner_sample_offsets;
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint32_t cell_capacity = 0;
    uint32_t max_leaf_samples = 0;
    uint8_t channels[3] = {0, 0, 0};
};

TurbidFieldDeviceTopology run_turbid_field_assemble(VulkanContext& ctx, const std::string& path,
                                                    const TurbidFieldAssembleInputs& in);

struct TurbidObservationInputs {
    const Buffer* samples = nullptr;
    const Buffer* values = nullptr;
    const Buffer* direct_spectrum = nullptr;
    const Buffer* diffuse_spectrum = nullptr;
    const Buffer* owner_offsets = nullptr;
    const Buffer* cells = nullptr;
    const Buffer* owner_bounds = nullptr;
    const Buffer* bins = nullptr;
    const Buffer* sorted_samples = nullptr;
    Buffer* front = nullptr;
    Buffer* back = nullptr;
    uint32_t sample_count = 0;
    uint32_t cell_count = 0;
    uint8_t source_mode = 0;
    std::vector<float> wavelengths, emissivity, excitation_wavelengths, front_matrix, back_matrix;
};

void run_turbid_observation_source(VulkanContext& ctx, const std::string& path, const TurbidObservationInputs& in);

struct TurbidFieldQuery {
    float position[3];
    uint32_t owner_index;
    float direction[3];
    uint32_t reserved;
};
static_assert(sizeof(TurbidFieldQuery) == 32);

// Lookups of many points in one dispatch per chunk; `found[i]` is 0 where no populated ancestor was found.
std::vector<turbid::TurbidFieldLookupResult> run_turbid_field_lookup(VulkanContext& ctx, const std::string& path,
                                                                     const ResidentTurbidFieldEntry& entry,
                                                                     const std::vector<TurbidFieldQuery>& queries,
                                                                     uint8_t channel, std::vector<uint8_t>& found);

// Cells a field's device tables are made for: what the hard budget holds beyond its fixed bytes at `per_cell`
// bytes a cell, at most what the owners' roots and their samples can make, and at most what the bins' bound
// windows hold. Refuses a budget without room for every owner's root.
uint64_t plan_turbid_field_cell_capacity(uint64_t budget, uint64_t fixed, uint64_t per_cell, uint64_t owners,
                                         uint64_t samples);

// Owner bounds as 32-byte rows (min xyz, 0, max xyz, 0).
std::vector<float> pad_int3_pairs(const turbid::TurbidField& field);

void install_turbid_field_device_topology(turbid::TurbidFieldTable& staged, uint64_t field_id,
                                          TurbidFieldDeviceTopology& topology, uint64_t resident_bytes,
                                          uint64_t minimum_resident_bytes);

// Drops the resident fields whose host field a domain or state commit pruned.
void drop_pruned_resident_fields(VulkanSceneManager& scene);

}  // namespace vexa::vulkan
