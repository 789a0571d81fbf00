#pragma once
// CPU runners of the process chain: data-parallel OpenMP loops over elements (or instances) in which every
// index writes only its own result slots.
#include <cstdint>
#include <vector>

#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"

namespace vexa::embree {
class EmbreeSceneManager;
}

namespace vexa::physiology {

struct EnergyStepResult {
    std::vector<float> temperature, net_radiation, sensible_heat, latent_heat, emitted_longwave;
    std::vector<uint8_t> converged;
};

// n_threads <= 0 uses the OpenMP default thread count; a positive value fixes it (used by the tests).
void physiology_solver_cpu(const embree::EmbreeSceneManager& scene, PhysiologySolveResult& result,
                           const PhysiologySolveInputs& inputs, int n_threads = 0);
void photosynthesis_process_static_cpu(const embree::EmbreeSceneManager& scene, StaticPhotosynthesisResult& result,
                                       const StaticPhotosynthesisInputs& inputs, int n_threads = 0);
void sif_process_finalization_cpu(const embree::EmbreeSceneManager& scene, SifFinalizationResult& result,
                                  const SifFinalizationInputs& inputs, int n_threads = 0);
void sif_source_assembly_cpu(const embree::EmbreeSceneManager& scene, SifAssemblyResult& result,
                             const SifAssemblyInputs& inputs, int n_threads = 0);
void solve_energy_step_cpu(const EnergyBalanceProcessInputs& inputs, EnergyStepResult& result,
                           const std::vector<float>& temperatures, const std::vector<float>& absorbed_shortwave,
                           const std::vector<float>& absorbed_longwave, bool solve, int n_threads = 0);

}  // namespace vexa::physiology
