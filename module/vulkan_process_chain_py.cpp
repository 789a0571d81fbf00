// Process-chain functions of the Vulkan back end.
#include <pybind11/pybind11.h>

#include "module/process_chain_dicts.hpp"
#include "module/registrars.hpp"
#include "vulkan/vulkan_processes.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

// Compile-time adapter with static functions alone: the registration templates receive it as a
// type argument, so no object of it is created here. The names and signatures are the contract
// with those templates, and a change to one has to be matched there.
struct VulkanProcessChain {
    using Target = vulkan::VulkanSceneManager;
    // The result is an output parameter owned by the caller and comes before the read-only inputs.
    // The back-end function behind it takes the same order, as do the other forwarders here.
    static void solve_physiology(Target& t, PhysiologySolveResult& r, const PhysiologySolveInputs& in) {
        vulkan::solve_physiology_vulkan(t, r, in);
    }
    static void photosynthesis_static(Target& t, StaticPhotosynthesisResult& r, const StaticPhotosynthesisInputs& in) {
        vulkan::execute_photosynthesis_process_static_vulkan(t, r, in);
    }
    static void photosynthesis_dynamic(Target& t, DynamicPhotosynthesisResult& r,
                                       const DynamicPhotosynthesisInputs& in) {
        vulkan::execute_photosynthesis_process_dynamic_vulkan(t, r, in);
    }
    static void energy_balance_process(Target& t, EnergyBalanceProcessResult& r, const EnergyBalanceProcessInputs& in) {
        vulkan::execute_energy_balance_process_vulkan(t, r, in);
    }
    static void finalize_sif(Target& t, SifFinalizationResult& r, const SifFinalizationInputs& in) {
        vulkan::finalize_sif_process_vulkan(t, r, in);
    }
    static void assemble_sif(Target& t, SifAssemblyResult& r, const SifAssemblyInputs& in) {
        vulkan::assemble_sif_source_vulkan(t, r, in);
    }
};

}  // namespace

// The three groups get the same adapter type and the same two strings, so leaf, coupled and SIF
// functions all run against a VulkanSceneManager.
void register_process_chain_vulkan(py::module_& m) {
    process_chain::register_leaf_processes<VulkanProcessChain>(m, "vulkan", "scene");
    process_chain::register_coupled_processes<VulkanProcessChain>(m, "vulkan", "scene");
    process_chain::register_sif_processes<VulkanProcessChain>(m, "vulkan", "scene");
}

}  // namespace vexa::py_api
