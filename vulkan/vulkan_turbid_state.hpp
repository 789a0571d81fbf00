#pragma once
// Device aggregation of resident TurbidStates (vulkan/vulkan_turbid_state.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_aggregation.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

// One aggregation of a state in the 30-array device layout over the given Buffers (owned by the caller), one row
// per (owner, field); builds the cached pipeline on first use (stored only when all of it was made).
std::vector<turbid::TurbidAggregationGroup> create_turbid_state_pipeline(
    VulkanContext& ctx, const std::string& path, const Buffer& values, const Buffer& convergence,
    const Buffer& owner_offsets, uint32_t sample_count, uint32_t group_count, const std::vector<uint8_t>& field_codes,
    ComputePipelineFamily& cache);

void release_turbid_state_pipeline(VulkanSceneManager& scene);

}  // namespace vexa::vulkan
