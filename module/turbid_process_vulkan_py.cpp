// Turbid process functions of the Vulkan lane (suffix _vulkan): radiation, static physiology and energy balance
// run on resident domains and states, stage their new state in device buffers and commit it all or nothing.
#include <pybind11/numpy.h>

#include <utility>

#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/turbid_process_py.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_processes.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

// Steps 5 to 8 of the process frame: result keys after the token and groups, the fault hook, the commit (the call's
// scope ends just before it) and the count.
template <class Staged, class Commit>
py::dict finish_vulkan_process(VulkanSceneManager& s, TurbidCallScope& call, py::dict& result, Staged& staged,
                               const char* executor, const char* workflow, Commit&& commit) {
    result["backend"] = "vulkan";
    result["workflow"] = workflow;
    result["executor"] = executor;
    result["native"] = true;
    report_stopped_walks(result, call.stopped_walks());
    s.inject_commit_failure("state_packaging");
    call.release();
    commit(staged);
    s.state_counters.aggregate_download_count += 1;
    return result;
}

// The result of a process that stages a TurbidState of groups (static physiology, energy balance).
template <class Commit>
py::dict process_state_result(VulkanSceneManager& s, TurbidCallScope& call, vulkan::TurbidProcessStateCommit& staged,
                              const char* executor, const char* workflow, Commit&& commit) {
    py::dict result;
    result["state_token"] = turbid_process_token_to_dict(staged.token, "vulkan", executor, workflow);
    result["groups"] = turbid_process_groups_to_list(staged.groups);
    result["diagnostics"] = "components";
    return finish_vulkan_process(s, call, result, staged, executor, workflow, std::forward<Commit>(commit));
}

const turbid::TurbidDomainRecord& domain_record(const VulkanSceneManager& s, uint64_t domain_id) {
    return turbid::lookup_turbid_domain_handle(s.turbid_registry, domain_id);
}

}  // namespace

void register_turbid_process_vulkan(py::module_& m) {
    m.def("_test_passive_source_contract_vulkan", [](VulkanSceneManager&, int32_t mode, float a, float b, float c) {
        return evaluate_passive_source_contract(mode, a, b, c, "vulkan", "vulkan.cpp.passive_source_contract");
    });
    m.def("_execute_turbid_radiation_field_vulkan", [](VulkanSceneManager& s, uint64_t domain_id,
                                                       const py::dict& contract) {
        TurbidCallScope call(s);
        const vulkan::VulkanRunScope device(s);
        const turbid::TurbidRadiationContract c = parse_turbid_radiation_contract(contract);
        const turbid::TurbidDomainRecord& record = domain_record(s, domain_id);
        turbid::validate_turbid_radiation_contract(c, record.description.view);
        vulkan::TurbidRadiationStateCommit staged;
        without_gil({&s}, [&] { vulkan::run_turbid_radiation_vulkan(s, staged, record, c); });
        const char* executor = "vulkan.slang.turbid_radiation";
        py::dict result;
        result["state_token"] = turbid_process_token_to_dict(staged.token, "vulkan", executor, "turbid_radiation_field");
        result["wavelengths"] =
            py::array_t<float>(static_cast<py::ssize_t>(c.wavelengths.size()), c.wavelengths.data());
        result["units"] = "W m-2 leaf area";
        result["diagnostics"] = "components";
        result["groups"] = turbid_radiation_groups_to_list(staged.groups);
        return finish_vulkan_process(s, call, result, staged, executor, "turbid_radiation_field",
                                     [&](vulkan::TurbidRadiationStateCommit& st) { s.commit_turbid_radiation_state(st); });
    });
    m.def("_execute_turbid_static_physiology_vulkan", [](VulkanSceneManager& s, uint64_t domain_id,
                                                         const py::dict& contract) {
        TurbidCallScope call(s);
        const vulkan::VulkanRunScope device(s);
        const turbid::StaticPhysiologyContract c = parse_static_physiology_contract(contract);
        const turbid::TurbidDomainRecord& record = domain_record(s, domain_id);
        turbid::validate_static_physiology_contract(c, record.description.view);
        vulkan::TurbidProcessStateCommit staged;
        without_gil({&s}, [&] { vulkan::run_turbid_static_physiology_vulkan(s, staged, record, c, c.radiation_token); });
        return process_state_result(
            s, call, staged, "vulkan.slang.turbid_static_physiology", "turbid_static_physiology",
            [&](vulkan::TurbidProcessStateCommit& st) { s.commit_turbid_physiology_state(st); });
    });
    m.def("_execute_turbid_energy_balance_vulkan", [](VulkanSceneManager& s, uint64_t domain_id,
                                                      const py::dict& contract) {
        TurbidCallScope call(s);
        const vulkan::VulkanRunScope device(s);
        const turbid::TurbidEnergyBalanceContract c = parse_turbid_energy_balance_contract(contract);
        const turbid::TurbidDomainRecord& record = domain_record(s, domain_id);
        turbid::validate_turbid_energy_balance_contract(c, record.description.view);
        vulkan::TurbidProcessStateCommit staged;
        without_gil({&s}, [&] { vulkan::run_turbid_energy_balance_vulkan(s, staged, record, c, c.source_token); });
        return process_state_result(
            s, call, staged, "vulkan.slang.turbid_energy_balance", "turbid_energy_balance",
            [&](vulkan::TurbidProcessStateCommit& st) { s.commit_turbid_energy_balance_state(st); });
    });
}

}  // namespace vexa::py_api
