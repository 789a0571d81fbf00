#pragma once
// The process chain on the NVIDIA back end: leaf physiology, static photosynthesis, SIF finalisation and SIF
// source assembly as CUDA kernels over per-element device arrays, and the dynamic photosynthesis and
// energy-balance closures around the OptiX longwave radiation. Requests are validated by the shared checks
// before any device work; every device array of a call is freed on every path out.
#include <cstdint>
#include <vector>

#include "nvidia/kernel_hosting.hpp"
#include "physics/cpu_process_runners.hpp"
#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"

namespace vexa::optix {

class Simulator;
class SceneManager;

// Step labels of each source's arrays (label form).
inline constexpr DeviceArrayLabels kPhysiologyArrayLabels{"cudaMalloc", "cudaMemcpy H2D", "cudaMemcpy D2H", nullptr};
inline constexpr DeviceArrayLabels kSifProcessArrayLabels{"cudaMalloc(SIF)", "cudaMemcpy(SIF H2D)",
                                                          "cudaMemcpy(SIF D2H)", nullptr};
inline constexpr DeviceArrayLabels kSifAssemblyArrayLabels{"cudaMalloc SIF", "cudaMemcpy SIF H2D", "cudaMemcpy SIF D2H",
                                                           "cudaMemset SIF"};

// Device memory of repeated physiology solves over one element list: the first solve uploads the
// run-invariant inputs and fixes the energy-balance mode; later solves change apar, temperature and the two
// absorbed fluxes only.
class PhysiologyWorkspace {
public:
    PhysiologyWorkspace(uint64_t n_elements, uint64_t apar_size);
    PhysiologySolveResult solve(const PhysiologySolveInputs& inputs);

private:
    uint64_t n_elements_, apar_size_;
    std::vector<DeviceArray<float>> arrays_;  // roles 0 to 27
    DeviceArray<uint8_t> converged_;
    bool initialised_ = false;
    bool energy_balance_ = false;
};

void solve_physiology_cuda(Simulator& simulator, PhysiologySolveResult& result, const PhysiologySolveInputs& inputs);
void execute_photosynthesis_process_static_cuda(Simulator& simulator, StaticPhotosynthesisResult& result,
                                                const StaticPhotosynthesisInputs& inputs);
void finalize_sif_process_cuda(Simulator& simulator, SifFinalizationResult& result,
                               const SifFinalizationInputs& inputs);
void assemble_sif_source_cuda(Simulator& simulator, SifAssemblyResult& result, const SifAssemblyInputs& inputs);

}  // namespace vexa::optix
