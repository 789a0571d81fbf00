// Turbid process functions of the NVIDIA lane (suffix _optix): radiation, static physiology and energy balance
// staged in device buffers by the resident runs and committed all or nothing, and the passive source contract
// test hook.
#include <pybind11/numpy.h>

#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/turbid_process_py.hpp"
#include "nvidia/turbid_processes.hpp"

namespace py = pybind11;
using vexa::optix::SceneManager;
using vexa::optix::Simulator;

namespace vexa::py_api {

namespace {

// Validation needs both the parsed contract and the looked-up domain's view, so the lookup comes
// first. An exception from either step leaves before a run has staged anything. The record goes
// back by reference and is read again during the run, so it must stay in place in the scene until
// then.
template <class Contract, class Validate>
const turbid::TurbidDomainRecord& checked_record(const SceneManager& s, uint64_t domain_id, const Contract& c,
                                                 Validate&& validate) {
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(s.turbid_domains, domain_id);
    validate(c, record.description.view);
    return record;
}

py::dict lane_result(const turbid::TurbidStateToken& token, const char* executor, const char* workflow) {
    py::dict result;
    result["state_token"] = turbid_process_token_to_dict(token, "optix", executor, workflow);
    return result;
}

void close_result(py::dict& result, const char* executor, const char* workflow) {
    result["backend"] = "optix";
    result["workflow"] = workflow;
    result["executor"] = executor;
    result["native"] = true;
}

// The fault point and the commit of a staged record; the call's scope ends just before its own commit.
template <class Staged, class Commit>
py::dict commit_process(SceneManager& s, TurbidCallScope& call, Staged& staged, py::dict&& result, Commit&& commit) {
    // The order matters: the stopped walks are collected before the report reads them from `call`,
    // and both need the scope that is released below.
    s.collect_stopped_walks();
    report_stopped_walks(result, call.stopped_walks());
    // By now the result dictionary is complete but nothing has been committed, so an exception
    // raised here discards the staged record together with the result.
    s.inject_commit_failure("state_packaging");
    call.release();
    commit(s, staged);
    // Reached once the commit has returned; a commit that throws leaves the counter as it was.
    s.state_counters.aggregate_download_count += 1;
    // A named rvalue reference is an lvalue inside the function, so the explicit move hands over
    // the Python reference instead of taking another one.
    return std::move(result);
}

// Shared ending of static physiology and energy balance, whose runs stage the same record type.
// The groups are converted while the record is still staged, because the commit comes last and may
// take its contents.
py::dict process_state_result(SceneManager& s, TurbidCallScope& call, optix::StagedTurbidProcessState& staged,
                              const char* executor, const char* workflow) {
    py::dict result = lane_result(staged.token, executor, workflow);
    result["groups"] = turbid_process_groups_to_list(staged.groups);
    result["diagnostics"] = "components";
    close_result(result, executor, workflow);
    return commit_process(s, call, staged, std::move(result), optix::commit_staged_turbid_process_state);
}

}  // namespace

void register_turbid_process_optix(py::module_& m) {
    // The unnamed scene argument is not read; it makes pybind11 demand a scene object of this lane
    // in the call.
    m.def("_test_passive_source_contract_optix", [](SceneManager&, int32_t mode, float a, float b, float c) {
        return evaluate_passive_source_contract(mode, a, b, c, "optix", "optix.cpp.passive_source_contract");
    });
    m.def("_execute_turbid_radiation_field_optix", [](Simulator& sim, SceneManager& s, uint64_t domain_id,
                                                      const py::dict& contract) {
        // Locals are destroyed in reverse order: `call` first, then the run scope on
        // `sim.running`, then this hold. Keep it declared first so that it outlasts both.
        const ObjectHold hold({&s, &sim});
        const optix::SimulatorRunScope busy(sim.running);
        TurbidCallScope call(s);
        // Parsing reads Python objects, so it has to finish before the interpreter lock is let go;
        // the run below works on the C++ copy.
        const turbid::TurbidRadiationContract c = parse_turbid_radiation_contract(contract);
        const turbid::TurbidDomainRecord& record =
            checked_record(s, domain_id, c, turbid::validate_turbid_radiation_contract);
        optix::StagedTurbidRadiation staged =
            without_gil({&s, &sim}, [&] { return optix::run_turbid_radiation_optix(sim, s, record, c); });
        const char* executor = "optix.cuda.turbid_radiation";
        const char* workflow = "turbid_radiation_field";
        py::dict result = lane_result(staged.token, executor, workflow);
        // Without a base object, pybind11 copies the buffer into the new array, so the result does
        // not depend on the local contract after the return.
        result["wavelengths"] =
            py::array_t<float>(static_cast<py::ssize_t>(c.wavelengths.size()), c.wavelengths.data());
        result["units"] = "W m-2 leaf area";
        result["diagnostics"] = "components";
        result["groups"] = turbid_radiation_groups_to_list(staged.groups);
        close_result(result, executor, workflow);
        return commit_process(s, call, staged, std::move(result), optix::commit_staged_turbid_radiation);
    });
    // The simulator argument is unnamed because this run needs the scene alone. Hence there is no
    // run scope on a simulator here, unlike the other two processes.
    m.def("_execute_turbid_static_physiology_optix", [](Simulator&, SceneManager& s, uint64_t domain_id,
                                                        const py::dict& contract) {
        TurbidCallScope call(s);
        const turbid::StaticPhysiologyContract c = parse_static_physiology_contract(contract);
        const turbid::TurbidDomainRecord& record =
            checked_record(s, domain_id, c, turbid::validate_static_physiology_contract);
        optix::StagedTurbidProcessState staged =
            without_gil({&s}, [&] { return optix::run_turbid_static_physiology_optix(s, record, c, c.radiation_token); });
        return process_state_result(s, call, staged, "optix.cuda.turbid_static_physiology",
                                    "turbid_static_physiology");
    });
    m.def("_execute_turbid_energy_balance_optix", [](Simulator& sim, SceneManager& s, uint64_t domain_id,
                                                     const py::dict& contract) {
        const ObjectHold hold({&s, &sim});
        const optix::SimulatorRunScope busy(sim.running);
        TurbidCallScope call(s);
        const turbid::TurbidEnergyBalanceContract c = parse_turbid_energy_balance_contract(contract);
        const turbid::TurbidDomainRecord& record =
            checked_record(s, domain_id, c, turbid::validate_turbid_energy_balance_contract);
        // `source_token` names the state the balance starts from, whereas the radiation run takes
        // no token.
        optix::StagedTurbidProcessState staged = without_gil(
            {&s, &sim}, [&] { return optix::run_turbid_energy_balance_optix(sim, s, record, c, c.source_token); });
        return process_state_result(s, call, staged, "optix.cuda.turbid_energy_balance", "turbid_energy_balance");
    });
}

}  // namespace vexa::py_api
