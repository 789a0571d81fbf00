#pragma once
// Shared pieces of the process-chain runs on Vulkan: the programs' pipelines, per-run buffers, one waited
// dispatch of one invocation per element, and read-back into result vectors.
#include <cstdint>

#include "physics/process_results.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

enum class ProcessProgram : int { physiology = 0, photosynthesis, energy_balance, sif_process, sif_assembly };

constexpr uint32_t kEnergyBalanceProcessBindings = 15;

// 20-byte push block of energy_balance_process.spv.
struct EnergyBalanceProcessPush {
    int32_t n;
    int32_t newton_max_iterations;  // 0: evaluate at the given temperatures
    float newton_tolerance, air_temperature, vapor_pressure;
};
static_assert(sizeof(EnergyBalanceProcessPush) == 20, "energy-balance process push block is 20 bytes");

// The family of `program`, its pipeline created on first use.
ComputePipelineFamily& process_pipeline(VulkanSceneManager& scene, ProcessProgram program);

// A storage buffer of `bytes` in host-visible coherent memory, device local where available; refuses sizes
// beyond the device's storage-buffer range.
Buffer make_process_buffer(VulkanContext& context, uint64_t bytes);

// One submission: bind, push, (n + 127) >> 7 work groups of 128 spread over x and y, waited for.
void run_process_dispatch(VulkanContext& context, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                          const void* push, uint32_t push_bytes, int64_t n);

// n words as 0/1 flags (non-zero word: 1); `count` floats.
void download_flags(const Buffer& buffer, int64_t n, ResultVector<uint8_t>& out);
void download_floats(const Buffer& buffer, uint64_t count, ResultVector<float>& out);

}  // namespace vexa::vulkan
