#pragma once
// Resident Turbid processes on Vulkan: the radiation, static-physiology and energy-balance runs over a resident
// domain and state, each staging its new state in device buffers for the all-or-nothing commits of the scene
// manager (vulkan/vulkan_turbid_processes.cpp), and their shared workspaces and pipelines.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_process_contracts.hpp"
#include "turbid/turbid_state_table.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

// Grow-only slots and pipelines of the resident Turbid runs, made on first use and kept by the scene manager.
//   slots: 0-6 per-sample leaf-transport inputs, 7-11 its five results, 12-16 the owner table, 17-20 owner
//   optics and wavelengths, 28 group rows (the rest unused);
//   physiology: owner rows, co2, humidity;
//   energy: 0 owner rows, 1 sample owners, 2-3 longwave results, 4 absorbed longwave, 5 instance emissivity,
//   6-7 temperatures, 8 instance radiance, 9 sample flags, 10 largest change, 11 all-converged word.
struct TurbidProcessWorkspace {
    std::array<Buffer*, 29> slots{};
    std::array<Buffer*, 3> physiology{};
    std::array<Buffer*, 12> energy{};
    ComputePipelineFamily assemble, physiology_family, energy_family, joint;
};
TurbidProcessWorkspace& turbid_process_workspace(VulkanSceneManager& scene);
void release_turbid_processes(VulkanSceneManager& scene);

// A radiation run's staged result: the state table with the new radiation-stage state, its token, the per-owner
// groups and the new state's device buffers.
struct TurbidRadiationStateCommit {
    turbid::TurbidStateTable staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidRadiationGroup> groups;
    std::shared_ptr<Buffer> values, flags, direct_spectrum, diffuse_spectrum;
    int32_t band_count = 0;
};

// A static-physiology or energy-balance run's staged result.
struct TurbidProcessStateCommit {
    turbid::TurbidStateTable staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidAggregationGroup> groups;
    std::shared_ptr<Buffer> values, flags;
};

TurbidRadiationStateCommit& run_turbid_radiation_vulkan(VulkanSceneManager& scene, TurbidRadiationStateCommit& out,
                                                        const turbid::TurbidDomainRecord& record,
                                                        const turbid::TurbidRadiationContract& contract);
TurbidProcessStateCommit& run_turbid_static_physiology_vulkan(VulkanSceneManager& scene, TurbidProcessStateCommit& out,
                                                              const turbid::TurbidDomainRecord& record,
                                                              const turbid::StaticPhysiologyContract& contract,
                                                              const turbid::TurbidStateToken& radiation_token);
TurbidProcessStateCommit& run_turbid_energy_balance_vulkan(VulkanSceneManager& scene, TurbidProcessStateCommit& out,
                                                           const turbid::TurbidDomainRecord& record,
                                                           const turbid::TurbidEnergyBalanceContract& contract,
                                                           const turbid::TurbidStateToken& source_token);

// The 32-bit seed word of a 64-bit contract seed: the splitmix64 finaliser, high word XOR low word.
uint32_t fold_turbid_seed(uint64_t seed);

}  // namespace vexa::vulkan
