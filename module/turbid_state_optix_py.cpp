// TurbidState functions of the NVIDIA lane (suffix _optix): states committed to device allocations.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "module/registrars.hpp"
#include "module/turbid_state_py.hpp"
#include "nvidia/turbid_state_reduction.hpp"
#include "nvidia/scene_manager.hpp"

namespace py = pybind11;
using vexa::optix::SceneManager;

namespace vexa::py_api {

namespace {

struct OptixStateLane {
    static constexpr const char* kBackend = "optix";
    static constexpr const char* kStateExecutor = "optix.cuda.turbid_state";
    static constexpr const char* kReductionExecutor = "optix.cuda.turbid_state_reduction";
    static constexpr const char* kWeightedExecutor = "optix.cuda.turbid_state_weighted_test";
    SceneManager& scene;
    const turbid::TurbidDomainRegistry& registry() { return scene.turbid_domains; }
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    const turbid::TurbidStateTable& states() { return scene.turbid_states; }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit_state(turbid::TurbidStateTable& staged) { scene.commit_turbid_state(staged); }
    turbid::TurbidStateResidencyCounters& counters() { return scene.state_counters; }
    std::vector<turbid::TurbidAggregationGroup> reduce_groups(const turbid::TurbidStateToken& token,
                                                          const std::vector<uint8_t>& codes) {
        // As on the CPU lane: a reduction of no field has no moments to report.
        if (codes.empty()) throw std::invalid_argument("Turbid aggregation fields cannot be empty");
        return scene.aggregate_resident_turbid_state(token, codes);
    }
    turbid::TurbidStateSampleValues sample_values(const turbid::TurbidStateToken& token,
                                             const std::vector<uint64_t>& indices, const std::vector<uint8_t>& codes) {
        return scene.download_turbid_state_values(token, indices, codes);
    }
};

}  // namespace

void register_turbid_state_optix(py::module_& m) {
    m.def("_build_turbid_state_optix", [](SceneManager& s, uint64_t domain_id, const py::dict& state) {
        return build_turbid_state_py(OptixStateLane{s}, domain_id, state);
    });
    m.def("_aggregate_turbid_state_optix", [](SceneManager& s, const py::dict& token, const py::sequence& fields,
                                              const std::string& diagnostics, const py::object& sample_ids) {
        return aggregate_turbid_state_py(OptixStateLane{s}, token, fields, diagnostics, sample_ids);
    });
    m.def("_debug_turbid_state_residency_optix", [](const SceneManager& s) {
        return turbid_state_snapshot_to_dict(s.snapshot_turbid_state_residency());
    });
    m.def("_test_turbid_weighted_reduction_optix",
          [](SceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid_weighted_moments_to_dict(optix::run_weighted_turbid_reduction(values, weights),
                                                     OptixStateLane::kBackend, OptixStateLane::kWeightedExecutor);
          });
}

}  // namespace vexa::py_api
