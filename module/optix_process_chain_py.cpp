// Process-chain functions of the NVIDIA back end.
#include <pybind11/pybind11.h>

#include "module/process_chain_dicts.hpp"
#include "module/registrars.hpp"
#include "nvidia/cuda_process_closures.hpp"
#include "nvidia/cuda_processes.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

// Compile-time set of operations handed as a template argument to the process_chain registration
// templates, so the function names and the (target, result, inputs) order have to match what those
// templates call. Each function forwards to one CUDA routine, which fills the result through the
// reference r; nothing is returned.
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

// The closures run on a Simulator and a scene manager.
struct OptixClosureTarget {
    // Both members are references: the target owns neither object and must not outlive the
    // on_scene call that builds it.
    optix::Simulator& simulator;
    optix::SceneManager& scene;
};

struct OptixClosures {
    using Target = OptixClosureTarget;
    static void photosynthesis_dynamic(Target& t, DynamicPhotosynthesisResult& r,
                                       const DynamicPhotosynthesisInputs& in) {
        // Here the target is unpacked, because the closure routines take the simulator and the
        // scene as two separate arguments.
        optix::execute_photosynthesis_process_dynamic_cuda(t.simulator, t.scene, r, in);
    }
    static void energy_balance_process(Target& t, EnergyBalanceProcessResult& r, const EnergyBalanceProcessInputs& in) {
        optix::execute_energy_balance_process_cuda(t.simulator, t.scene, r, in);
    }
};

// Lists the same two objects that on_scene holds. An object added to the target belongs in both
// lists.
HeldObjectList process_objects(const OptixClosureTarget& t) { return {&t.simulator, &t.scene}; }

// Body is a template parameter, so each closure becomes a plain function of simulator, scene and
// request that pybind11 can bind directly.
template <py::dict (*Body)(OptixClosureTarget&, const py::dict&)>
py::dict on_scene(optix::Simulator& simulator, optix::SceneManager& scene, const py::dict& request) {
    // Locals are destroyed in reverse order, also when Body throws: the run scope ends first, then
    // the hold.
    const ObjectHold hold({&simulator, &scene});
    const optix::SimulatorRunScope busy(simulator.running);
    OptixClosureTarget target{simulator, scene};
    return Body(target, request);
}

}  // namespace

void register_process_chain_optix(py::module_& m) {
    process_chain::register_leaf_processes<OptixProcessChain>(m, "optix", "simulator");
    m.def("execute_photosynthesis_process_dynamic_optix",
          &on_scene<&process_chain::execute_photosynthesis_process_dynamic<OptixClosures>>, py::arg("simulator"),
          py::arg("scene"), py::arg("request"));
    m.def("execute_energy_balance_process_optix", &on_scene<&process_chain::execute_energy_balance_process<OptixClosures>>,
          py::arg("simulator"), py::arg("scene"), py::arg("request"));
    process_chain::register_sif_processes<OptixProcessChain>(m, "optix", "simulator");
}

}  // namespace vexa::py_api
