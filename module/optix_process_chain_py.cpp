// Process-chain functions of the NVIDIA back end.
#include <pybind11/pybind11.h>

#include "module/process_chain_dicts.hpp"
#include "module/registrars.hpp"
#include "nvidia/cuda_processes.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

struct OptixProcessChain {
    using Target = optix::Simulator;
    static void solve_physiology(Target& t, PhysiologySolveResult& r, const PhysiologySolveInputs& in) {
        optix::solve_physiology_cuda(t, r, in);
    }
    static void photosynthesis_static(Target& t, StaticPhotosynthesisResult& r, const StaticPhotosynthesisInputs& in) {
        optix::execute_photosynthesis_process_static_cuda(t, r, in);
    }
    static void finalize_sif(Target& t, SifFinalizationResult& r, const SifFinalizationInputs& in) {
        optix::finalize_sif_process_cuda(t, r, in);
    }
    static void assemble_sif(Target& t, SifAssemblyResult& r, const SifAssemblyInputs& in) {
        optix::assemble_sif_source_cuda(t, r, in);
    }
};

}  // namespace

void register_process_chain_optix(py::module_& m) {
    process_chain::register_leaf_processes<OptixProcessChain>(m, "optix", "simulator");
    process_chain::register_sif_processes<OptixProcessChain>(m, "optix", "simulator");
}

}  // namespace vexa::py_api
