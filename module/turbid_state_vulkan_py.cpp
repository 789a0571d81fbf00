// TurbidState functions of the Vulkan lane (suffix _vulkan): states committed to device buffers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/registrars.hpp"
#include "module/turbid_state_py.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

// Adapter that lets the shared state templates work on a Vulkan scene. It holds just a reference,
// so the templates can take it by value: each copy still reaches the same scene, which must
// outlive the call. The executor strings end up in the result dictionaries, so changing one
// changes what Python callers see.
struct VulkanStateLane {
    static constexpr const char* kBackend = "vulkan";
    static constexpr const char* kStateExecutor = "vulkan.slang.turbid_state";
    static constexpr const char* kReductionExecutor = "vulkan.slang.turbid_state_reduction";
    static constexpr const char* kWeightedExecutor = "vulkan.slang.turbid_state_weighted_test";
    VulkanSceneManager& scene;
    const turbid::TurbidDomainRegistry& registry() { return scene.turbid_registry; }
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    // build_turbid_state_py copies this table, builds the new state in the copy and hands the copy
    // to commit_state, so an exception thrown before that step means the scene never receives the
    // staged table.
    const turbid::TurbidStateTable& states() { return scene.turbid_states; }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit_state(turbid::TurbidStateTable& staged) { scene.commit_turbid_state(staged); }
    // Returned by mutable reference because aggregate_turbid_state_py adds one to a counter after
    // each successful call: sample_download_count with sample diagnostics,
    // aggregate_download_count without.
    turbid::TurbidStateResidencyCounters& counters() { return scene.state_counters; }
    std::vector<turbid::TurbidAggregationGroup> reduce_groups(const turbid::TurbidStateToken& token,
                                                              const std::vector<uint8_t>& fields) {
        return scene.aggregate_turbid_state(token, fields);
    }
    // Positions are indices into the state's sample_ids, not the ids themselves. With resident ids
    // {40, 7, 9}, a request for {9, 40} arrives here as {2, 0}, and an id that is not resident has
    // already raised ValueError.
    turbid::TurbidStateSampleValues sample_values(const turbid::TurbidStateToken& token,
                                                  const std::vector<uint64_t>& positions,
                                                  const std::vector<uint8_t>& fields) {
        return scene.read_turbid_state_buffers(token, positions, fields);
    }
};

}  // namespace

void register_turbid_state_vulkan(py::module_& m) {
    m.def("_build_turbid_state_vulkan", [](VulkanSceneManager& s, uint64_t domain_id, const py::dict& state) {
        return build_turbid_state_py(VulkanStateLane{s}, domain_id, state);
    });
    m.def("_aggregate_turbid_state_vulkan", [](VulkanSceneManager& s, const py::dict& token, const py::sequence& fields,
                                               const std::string& diagnostics, const py::object& sample_ids) {
        return aggregate_turbid_state_py(VulkanStateLane{s}, token, fields, diagnostics, sample_ids);
    });
    m.def("_debug_turbid_state_residency_vulkan", [](const VulkanSceneManager& s) {
        return turbid_state_snapshot_to_dict(s.snapshot_turbid_state_residency());
    });
    // Reduces the caller's own numbers, with no state token involved; pybind11/stl.h copies both
    // sequences into vectors before the lambda runs.
    m.def("_test_turbid_weighted_reduction_vulkan",
          [](VulkanSceneManager& s, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid_weighted_moments_to_dict(s.run_turbid_state_reduction(values, weights),
                                                     VulkanStateLane::kBackend, VulkanStateLane::kWeightedExecutor);
          });
}

}  // namespace vexa::py_api
