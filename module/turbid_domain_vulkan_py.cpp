// Turbid domain functions of the Vulkan lane (suffix _vulkan): pools drawn by the sampling shader the caller
// names (`artifact`, read only when a pool must be drawn), domains committed to device buffers.
#include <pybind11/pybind11.h>

#include "module/registrars.hpp"
#include "module/turbid_domain_py.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_sampling.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanContext;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

// Adapts a Vulkan scene to the shared domain templates and binds them under the _vulkan names. A
// build or extend call makes a lane from context, scene and artifact; the template copies the
// scene's registry, samples into the copy through the lane and hands the copy back to commit.
// Queries by domain id use a lane with an empty binding, since they only read the registry. The
// residency and relations dumps go to the scene directly.
struct VulkanDomainLane {
    static constexpr const char* kBackend = "vulkan";
    static constexpr const char* kExecutor = "vulkan.slang.turbid_domain";
    static constexpr const char* kResidency = "vulkan.buffer.device_resident";
    VulkanSceneManager& scene;
    vulkan::TurbidSamplerBinding binding;

    // This is the live registry by reference. The build and extend templates copy it before
    // changing anything, while the query templates read it in place.
    turbid::TurbidDomainRegistry& registry() { return scene.turbid_registry; }
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    turbid::TurbidSampleSet sample(const turbid::TurbidDomainDescriptionView& view) {
        // Runs with the interpreter lock released, so nothing on this path may touch Python
        // objects.
        return vulkan::vulkan_turbid_sampler(binding)(view);
    }
    // The templates call this once the result dictionary exists and before the commit. An
    // exception thrown here drops the staged copy and leaves the scene's registry as it was.
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
        scene.commit_turbid_domains(staged, ids);
    }
};

VulkanDomainLane lane_of(VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact) {
    // The lane keeps a reference to the scene and the address of the context, so both must outlive
    // it. The bindings pass the lane straight into a call whose Python arguments keep them alive.
    return VulkanDomainLane{scene, vulkan::TurbidSamplerBinding{&context, artifact}};
}

}  // namespace

void register_turbid_domain_vulkan(py::module_& m) {
    m.def(
        "_preflight_turbid_sampling_vulkan",
        [](VulkanSceneManager&, const py::dict& config) { return preflight_turbid_sampling(config); }, py::arg("scene"),
        py::arg("config"));
    m.def("_set_turbid_commit_failure_vulkan",
          [](VulkanSceneManager& s, const std::string& stage) { s.armed_commit_failure = stage; });
    m.def("_debug_turbid_residency_vulkan", [](const VulkanSceneManager& s) {
        return turbid_domain_residency_to_dict(s.snapshot_turbid_domain_residency());
    });
    // With scene_relations left at None, relations can still come from one element of the
    // descriptions.
    m.def(
        "_build_turbid_domains_vulkan",
        [](VulkanContext& c, VulkanSceneManager& s, const std::string& artifact, const py::sequence& descriptions,
           const py::object& scene_relations) {
            return build_turbid_domains(lane_of(c, s, artifact), descriptions, scene_relations);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_vulkan",
        [](VulkanContext& c, VulkanSceneManager& s, const std::string& artifact, const py::dict& request,
           const py::dict& config) { return build_turbid_domain(lane_of(c, s, artifact), request, config); },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_vulkan",
        [](VulkanContext& c, VulkanSceneManager& s, const std::string& artifact, uint64_t domain_id,
           const py::dict& config) { return extend_turbid_samples(lane_of(c, s, artifact), domain_id, config); },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    m.def("_turbid_domain_revisions_vulkan", [](VulkanSceneManager& s, uint64_t domain_id) {
        // The empty binding suffices because the revisions template asks the lane for nothing but
        // its registry and labels.
        return turbid_domain_revisions(VulkanDomainLane{s, {}}, domain_id);
    });
    m.def("_debug_turbid_domain_samples_vulkan", [](VulkanSceneManager& s, uint64_t domain_id) {
        return debug_turbid_domain_samples(VulkanDomainLane{s, {}}, domain_id);
    });
    m.def("_debug_turbid_scene_relations_vulkan",
          [](const VulkanSceneManager& s) { return turbid_scene_relations_to_dict(s.turbid_registry.relations); });
}

}  // namespace vexa::py_api
