// Process-chain functions of the CPU back end.
#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/energy_balance_closures.hpp"
#include "module/process_chain_dicts.hpp"
#include "module/registrars.hpp"
#include "physics/cpu_process_runners.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

// Stateless traits type that binds the shared process-chain templates to the CPU routines at
// compile time. The routines come from two namespaces and carry differing names, so these
// forwarders give them the fixed names the templates call.
struct CpuProcessChain {
    using Target = embree::EmbreeSceneManager;
    static void solve_physiology(Target& t, PhysiologySolveResult& r, const PhysiologySolveInputs& in) {
        physiology::physiology_solver_cpu(t, r, in);
    }
    static void photosynthesis_static(Target& t, StaticPhotosynthesisResult& r, const StaticPhotosynthesisInputs& in) {
        physiology::photosynthesis_process_static_cpu(t, r, in);
    }
    // Together with energy_balance_process, this forwards to the embree namespace, while the other
    // four use physiology.
    static void photosynthesis_dynamic(Target& t, DynamicPhotosynthesisResult& r,
                                       const DynamicPhotosynthesisInputs& in) {
        embree::photosynthesis_process_dynamic_cpu(t, r, in);
    }
    static void energy_balance_process(Target& t, EnergyBalanceProcessResult& r, const EnergyBalanceProcessInputs& in) {
        embree::energy_balance_process_cpu(t, r, in);
    }
    static void finalize_sif(Target& t, SifFinalizationResult& r, const SifFinalizationInputs& in) {
        physiology::sif_process_finalization_cpu(t, r, in);
    }
    static void assemble_sif(Target& t, SifAssemblyResult& r, const SifAssemblyInputs& in) {
        physiology::sif_source_assembly_cpu(t, r, in);
    }
};

}  // namespace

// The suffix yields Python names such as solve_physiology_cpu, and "scene" becomes the keyword of
// the first argument. EmbreeSceneManager has to be bound in pybind11 by the time one of them is
// called, or the argument cannot be converted.
void register_process_chain_cpu(py::module_& m) {
    process_chain::register_leaf_processes<CpuProcessChain>(m, "cpu", "scene");
    process_chain::register_coupled_processes<CpuProcessChain>(m, "cpu", "scene");
    process_chain::register_sif_processes<CpuProcessChain>(m, "cpu", "scene");
}

}  // namespace vexa::py_api
