// Turbid domain functions of the CPU lane (suffix _embree).
#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.hpp"
#include "module/registrars.hpp"
#include "module/turbid_domain_py.hpp"
#include "turbid/turbid_sampler_cpu.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

// Gives the shared domain templates what differs between backends: three labels, the scene's guard
// and registry, and the sample, inject and commit steps. OptixDomainLane offers the same members,
// so a change to this set must be made in both. It only refers to the scene and is built anew for
// each call.
struct EmbreeDomainLane {
    static constexpr const char* kBackend = "embree";
    static constexpr const char* kExecutor = "embree.cpp.turbid_domain";
    static constexpr const char* kResidency = "embree.cpp.host";
    EmbreeSceneManager& scene;

    const SceneRunGuard& guard() const { return scene.run_guard(); }
    turbid::TurbidDomainRegistry& registry() { return scene.turbid_registry; }
    // The view borrows its arrays, so the description behind it must stay alive until this
    // returns. The sampler fills the local set, which is then handed over by value.
    turbid::TurbidSampleSet sample(const turbid::TurbidDomainDescriptionView& view) {
        turbid::TurbidSampleSet set;
        turbid::run_turbid_sampling_embree(set, view);
        return set;
    }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    // `staged` is passed as a mutable reference, so callers should not count on its contents after
    // the commit.
    void commit(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
        scene.commit_turbid_domains(staged, ids);
    }
};

}  // namespace

// Functions bound without py::arg names, such as the debug ones, accept positional arguments only.
void register_turbid_domain_embree(py::module_& m) {
    // The scene is not used: the answer depends on the config alone. It stays in the signature, so
    // pybind11 still refuses a first argument of another type with a TypeError.
    m.def(
        "_preflight_turbid_sampling_embree",
        [](EmbreeSceneManager&, const py::dict& config) { return preflight_turbid_sampling(config); }, py::arg("scene"),
        py::arg("config"));
    // Only stores the stage name; this call itself commits nothing.
    m.def("_set_turbid_commit_failure_embree",
          [](EmbreeSceneManager& s, const std::string& stage) { s.turbid_commit_failure_stage = stage; });
    m.def("_debug_turbid_residency_embree", [](const EmbreeSceneManager& s) {
        return turbid_domain_residency_to_dict(s.snapshot_turbid_domain_residency());
    });
    m.def(
        "_build_turbid_domains_embree",
        [](EmbreeSceneManager& s, const py::sequence& descriptions, const py::object& scene_relations) {
            // The temporary lane lives until the whole return expression is evaluated, which
            // covers the entire build.
            return build_turbid_domains(EmbreeDomainLane{s}, descriptions, scene_relations);
        },
        py::arg("scene"), py::arg("descriptions"), py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_embree",
        [](EmbreeSceneManager& s, const py::dict& request, const py::dict& config) {
            return build_turbid_domain(EmbreeDomainLane{s}, request, config);
        },
        py::arg("scene"), py::arg("request"), py::arg("config"));
    // Takes a domain id in place of a request. A negative id does not convert to uint64 and is
    // refused before the lambda runs.
    m.def(
        "_extend_turbid_samples_embree",
        [](EmbreeSceneManager& s, uint64_t domain_id, const py::dict& config) {
            return extend_turbid_samples(EmbreeDomainLane{s}, domain_id, config);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("config"));
    m.def("_turbid_domain_revisions_embree",
          [](EmbreeSceneManager& s, uint64_t domain_id) { return turbid_domain_revisions(EmbreeDomainLane{s}, domain_id); });
    m.def("_debug_turbid_domain_samples_embree", [](EmbreeSceneManager& s, uint64_t domain_id) {
        return debug_turbid_domain_samples(EmbreeDomainLane{s}, domain_id);
    });
    // Reads the relations straight from the registry of a const scene, with no lane involved.
    m.def("_debug_turbid_scene_relations_embree",
          [](const EmbreeSceneManager& s) { return turbid_scene_relations_to_dict(s.turbid_registry.relations); });
}

}  // namespace vexa::py_api
