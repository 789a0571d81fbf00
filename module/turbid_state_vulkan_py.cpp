// TurbidState functions of the Vulkan lane (suffix _vulkan): states committed to device buffers.
#include <pybind11/pybind11.h>

#include "module/registrars.hpp"
#include "module/turbid_state_py.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

struct VulkanStateLane {
    static constexpr const char* kBackend = "vulkan";
    static constexpr const char* kStateExecutor = "vulkan.slang.turbid_state";
    VulkanSceneManager& scene;
    const turbid::TurbidDomainRegistry& registry() { return scene.turbid_registry; }
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    const turbid::TurbidStateTable& states() { return scene.turbid_states; }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit_state(turbid::TurbidStateTable& staged) { scene.commit_turbid_state(staged); }
};

}  // namespace

void register_turbid_state_vulkan(py::module_& m) {
    m.def("_build_turbid_state_vulkan", [](VulkanSceneManager& s, uint64_t domain_id, const py::dict& state) {
        return build_turbid_state_py(VulkanStateLane{s}, domain_id, state);
    });
    m.def("_debug_turbid_state_residency_vulkan", [](const VulkanSceneManager& s) {
        return turbid_state_snapshot_to_dict(s.snapshot_turbid_state_residency());
    });
}

}  // namespace vexa::py_api
