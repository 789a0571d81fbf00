#pragma once
// The energy-balance and dynamic photosynthesis closures on the NVIDIA back end, and the fixed-energy step
// they share with their workspace. Both write the request's emissivities into the scene manager and leave
// the closure temperatures there.
#include <cstdint>
#include <vector>

#include "nvidia/cuda_processes.hpp"

namespace vexa::optix {

// Device memory of the energy-balance closure's element steps: the per-element constants are uploaded when
// it is built, the absorbed shortwave on the first step, temperature and longwave on every step.
struct FixedEnergyWorkspace {
    enum Array : int {
        kTemperature = 0, kShortwave, kLongwave, kEmissivity, kSidedness, kSensible, kLatent, kGround,
        kTemperatureOut, kNetRadiation, kSensibleHeat, kLatentHeat, kEmittedLongwave
    };
    static constexpr int kFixedEnergyArrays = kEmittedLongwave + 1;

    explicit FixedEnergyWorkspace(const EnergyBalanceProcessInputs& inputs);

    const EnergyBalanceProcessInputs& inputs;
    DeviceArray<uint8_t> active;
    std::vector<DeviceArray<float>> floats;  // by Array
    DeviceArray<uint8_t> converged;
    bool shortwave_uploaded = false;
};

// One fixed-energy step at the given temperatures: Newton solves (iterate) or an evaluation; temperature and
// converged always, the fluxes only for an evaluation.
physiology::EnergyStepResult run_fixed_energy_kernel(FixedEnergyWorkspace& workspace,
                                                     const std::vector<float>& temperature,
                                                     const std::vector<float>& absorbed_shortwave,
                                                     const std::vector<float>& absorbed_longwave, bool iterate);

void execute_energy_balance_process_cuda(Simulator& simulator, SceneManager& scene, EnergyBalanceProcessResult& result,
                                         const EnergyBalanceProcessInputs& inputs);
void execute_photosynthesis_process_dynamic_cuda(Simulator& simulator, SceneManager& scene,
                                                 DynamicPhotosynthesisResult& result,
                                                 const DynamicPhotosynthesisInputs& inputs);

}  // namespace vexa::optix
