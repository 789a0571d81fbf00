#pragma once
// The coupled processes of the CPU back end: one element per scene primitive, solved by the damped
// fixed-point closure around the CPU longwave radiation. Both write the request's emissivities into the
// scene and leave the closure temperatures there (also after a failure part-way).
#include <cstdint>

#include "cpu/embree_scene_manager.hpp"
#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

// Leaf energy balance per primitive (lane embree / energy_balance_process).
void energy_balance_process_cpu(EmbreeSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessInputs& inputs);
void run_energy_balance_closure(EmbreeSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessInputs& inputs, NativeBackend backend,
                                const char* executor);

// Photosynthesis coupled with the leaf energy balance per primitive (lane embree /
// photosynthesis_process_dynamic).
void photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& inputs);
void run_dynamic_photosynthesis_closure(EmbreeSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& inputs, NativeBackend backend,
                                        const char* executor);

}  // namespace vexa::embree
