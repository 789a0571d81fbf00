// Turbid domain functions of the NVIDIA lane (suffix _optix): pools drawn by the sampling PTX module the caller
// names (`artifact`, read only when a pool must be drawn), domains committed to device allocations.
#include <pybind11/pybind11.h>

#include "module/registrars.hpp"
#include "module/turbid_domain_py.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/turbid_sampling.hpp"

namespace py = pybind11;
using vexa::optix::OptiXContext;
using vexa::optix::SceneManager;

namespace vexa::py_api {

namespace {

// The device counterpart of EmbreeDomainLane, with the same members for the shared templates. It
// adds the binding that sampling needs; the guard, registry, inject and commit steps use the scene
// alone.
struct OptixDomainLane {
    static constexpr const char* kBackend = "optix";
    static constexpr const char* kExecutor = "optix.cuda.turbid_domain";
    static constexpr const char* kResidency = "optix.cuda.device";
    SceneManager& scene;
    // Used by sample() only, so a lane for a call that draws no pools can leave it empty.
    optix::TurbidSamplerBinding binding;

    turbid::TurbidDomainRegistry& registry() { return scene.turbid_domains; }
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    // optix_turbid_sampler returns a callable for the binding, which is applied to the view at
    // once. The view's arrays must stay alive until the set is returned.
    turbid::TurbidSampleSet sample(const turbid::TurbidDomainDescriptionView& view) {
        return optix::optix_turbid_sampler(binding)(view);
    }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
        scene.commit_turbid_domains(staged, ids);
    }
};

// The binding holds the address of the context and the lane a reference to the scene, so neither
// may be destroyed before the lane. In the calls below both are arguments of the running Python
// call, which keeps them alive until it returns.
OptixDomainLane lane_of(OptiXContext& context, SceneManager& scene, const std::string& artifact) {
    return OptixDomainLane{scene, optix::TurbidSamplerBinding{&context, artifact}};
}

}  // namespace

// Each function here has an _embree twin of the same base name. Those that may sample take
// context, scene and artifact first and then the twin's remaining arguments, so positional callers
// cannot swap one suffix for the other.
void register_turbid_domain_optix(py::module_& m) {
    m.def(
        "_preflight_turbid_sampling_optix",
        [](SceneManager&, const py::dict& config) { return preflight_turbid_sampling(config); }, py::arg("scene"),
        py::arg("config"));
    // Only records the stage name on the scene; nothing is committed here.
    m.def("_set_turbid_commit_failure_optix",
          [](SceneManager& s, const std::string& stage) { s.armed_commit_failure = stage; });
    m.def("_debug_turbid_residency_optix", [](const SceneManager& s) {
        return turbid_domain_residency_to_dict(s.snapshot_turbid_domain_residency());
    });
    // Leaving out scene_relations passes None on to the shared build, just as in the other lane.
    m.def(
        "_build_turbid_domains_optix",
        [](OptiXContext& c, SceneManager& s, const std::string& artifact, const py::sequence& descriptions,
           const py::object& scene_relations) {
            return build_turbid_domains(lane_of(c, s, artifact), descriptions, scene_relations);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_optix",
        [](OptiXContext& c, SceneManager& s, const std::string& artifact, const py::dict& request,
           const py::dict& config) { return build_turbid_domain(lane_of(c, s, artifact), request, config); },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    // Needs the context and artifact like a build does, because extending a domain can draw
    // samples.
    m.def(
        "_extend_turbid_samples_optix",
        [](OptiXContext& c, SceneManager& s, const std::string& artifact, uint64_t domain_id,
           const py::dict& config) { return extend_turbid_samples(lane_of(c, s, artifact), domain_id, config); },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    // The signature has no context or artifact, so the lane gets an empty binding. The shared
    // function called here must therefore not reach sample(); if it ever has to, the signature
    // must take both.
    m.def("_turbid_domain_revisions_optix", [](SceneManager& s, uint64_t domain_id) {
        return turbid_domain_revisions(OptixDomainLane{s, {}}, domain_id);
    });
    // The same empty binding as for the revisions: this is for looking at samples a domain already
    // has, not for drawing new ones.
    m.def("_debug_turbid_domain_samples_optix", [](SceneManager& s, uint64_t domain_id) {
        return debug_turbid_domain_samples(OptixDomainLane{s, {}}, domain_id);
    });
    m.def("_debug_turbid_scene_relations_optix",
          [](const SceneManager& s) { return turbid_scene_relations_to_dict(s.turbid_domains.relations); });
}

}  // namespace vexa::py_api
