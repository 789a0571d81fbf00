// TurbidState functions of the NVIDIA lane (suffix _optix): states committed to device allocations.
#include <pybind11/pybind11.h>

#include "module/registrars.hpp"
#include "module/turbid_state_py.hpp"
#include "nvidia/scene_manager.hpp"

namespace py = pybind11;
using vexa::optix::SceneManager;

namespace vexa::py_api {

namespace {

struct OptixStateLane {
    static constexpr const char* kBackend = "optix";
    static constexpr const char* kStateExecutor = "optix.cuda.turbid_state";
    SceneManager& scene;
    const turbid::TurbidDomainRegistry& registry() { return scene.turbid_domains; }
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    const turbid::TurbidStateTable& states() { return scene.turbid_states; }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit_state(turbid::TurbidStateTable& staged) { scene.commit_turbid_state(staged); }
};

}  // namespace

void register_turbid_state_optix(py::module_& m) {
    m.def("_build_turbid_state_optix", [](SceneManager& s, uint64_t domain_id, const py::dict& state) {
        return build_turbid_state_py(OptixStateLane{s}, domain_id, state);
    });
    m.def("_debug_turbid_state_residency_optix", [](const SceneManager& s) {
        return turbid_state_snapshot_to_dict(s.snapshot_turbid_state_residency());
    });
}

}  // namespace vexa::py_api
