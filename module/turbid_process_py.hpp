#pragma once
// Python face of the Turbid processes: the contract readers every back end's process functions share, and the
// token and group dictionaries of their results.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "module/turbid_call_py.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_process_contracts.hpp"

namespace vexa::py_api {

std::vector<float> read_contract_float_array(const pybind11::handle& value, const std::string& label,
                                             size_t required = 0);
// Read whole in the fixed key order, before the domain record is looked up; the caller then checks the contract
// against the record (turbid::validate_*_contract).
turbid::TurbidRadiationContract parse_turbid_radiation_contract(const pybind11::dict& mapping);
turbid::StaticPhysiologyContract parse_static_physiology_contract(const pybind11::dict& mapping);
turbid::TurbidEnergyBalanceContract parse_turbid_energy_balance_contract(const pybind11::dict& mapping);

pybind11::dict turbid_process_token_to_dict(const turbid::TurbidStateToken& token, const char* backend,
                                            const char* executor, const char* workflow);
pybind11::list turbid_process_groups_to_list(const std::vector<turbid::TurbidAggregationGroup>& groups);
pybind11::list turbid_radiation_groups_to_list(const std::vector<turbid::TurbidRadiationGroup>& groups);
pybind11::dict evaluate_passive_source_contract(int32_t mode, float reflected, float exitance, float fluorescence,
                                                const char* backend, const char* executor);

}  // namespace vexa::py_api
