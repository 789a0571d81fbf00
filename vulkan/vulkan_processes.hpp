#pragma once
// The process chain on Vulkan: leaf physiology, static photosynthesis, the energy-balance step, SIF
// finalisation and SIF source assembly as compute dispatches over per-element buffers, and the dynamic
// photosynthesis and energy-balance closures around the Vulkan longwave radiation. Requests are validated by
// the shared checks; every run waits for its one submission before the host reads a buffer.
#include <cstdint>
#include <memory>
#include <vector>

#include "physics/cpu_process_runners.hpp"
#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

// Pipelines of the process programs, created on first use and kept with the scene manager.
struct VulkanProcessPipelines {
    ComputePipelineFamily physiology, energy_balance, photosynthesis, sif_process, sif_assembly;
};

// Destroys the process pipelines; the device must be idle.
void release_process_pipelines(VulkanSceneManager& scene);

// Buffers and descriptor set of physiology.spv for one element count and APAR length; the closures run one
// workspace once per step, uploading the run-invariant inputs on its first run only.
struct VulkanPhysiologyWorkspace {
    VulkanPhysiologyWorkspace(VulkanContext& context, VkDescriptorSetLayout set_layout, VkPipelineLayout layout,
                              VkPipeline pipeline, int64_t n, uint64_t apar_count);
    VulkanPhysiologyWorkspace(const VulkanPhysiologyWorkspace&) = delete;
    VulkanPhysiologyWorkspace& operator=(const VulkanPhysiologyWorkspace&) = delete;

    VulkanContext* context;
    VkPipelineLayout pipeline_layout;
    VkPipeline pipeline;
    int64_t n;
    uint64_t apar_count;
    std::vector<Buffer> buffers;  // bindings 0 to 28
    std::unique_ptr<RunDescriptorSet> set;
    bool initialized = false;
    bool energy_balance_mode = false;
};

// Makes the workspace of the physiology program (creating the pipeline when missing).
std::unique_ptr<VulkanPhysiologyWorkspace> make_physiology_workspace(VulkanSceneManager& scene, int64_t n,
                                                                     uint64_t apar_count);
PhysiologySolveResult run_physiology_solver_vulkan(VulkanPhysiologyWorkspace& workspace,
                                                   const PhysiologySolveInputs& inputs);

void solve_physiology_vulkan(VulkanSceneManager& scene, PhysiologySolveResult& result,
                             const PhysiologySolveInputs& inputs);
void execute_photosynthesis_process_static_vulkan(VulkanSceneManager& scene, StaticPhotosynthesisResult& result,
                                                  const StaticPhotosynthesisInputs& inputs);
void execute_photosynthesis_process_dynamic_vulkan(VulkanSceneManager& scene, DynamicPhotosynthesisResult& result,
                                                   const DynamicPhotosynthesisInputs& inputs);
void execute_energy_balance_process_vulkan(VulkanSceneManager& scene, EnergyBalanceProcessResult& result,
                                           const EnergyBalanceProcessInputs& inputs);
void finalize_sif_process_vulkan(VulkanSceneManager& scene, SifFinalizationResult& result,
                                 const SifFinalizationInputs& inputs);
void assemble_sif_source_vulkan(VulkanSceneManager& scene, SifAssemblyResult& result, const SifAssemblyInputs& inputs);

}  // namespace vexa::vulkan
