#pragma once
// Aggregation of a resident TurbidState on a device lane: the groups reduced on the device, requested sample
// values read back from the device. A lane supplies, beside the state-lane members, kReductionExecutor,
// aggregate(token, codes) and download(token, indices, codes).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "module/turbid_state_py.hpp"

namespace vexa::py_api {

template <class Lane>
pybind11::dict aggregate_turbid_state_device_py(Lane lane, const pybind11::dict& token_dict,
                                                const pybind11::sequence& field_names, const std::string& diagnostics,
                                                const pybind11::object& sample_ids) {
    namespace py = pybind11;
    TurbidCallScope call(lane.guard());
    check_turbid_diagnostics_mode(diagnostics, sample_ids);
    const turbid::TurbidStateToken token = parse_turbid_state_token(token_dict);
    const std::vector<uint8_t> fields = parse_turbid_aggregation_fields(field_names);
    // As on the CPU lane: a reduction of no field has no moments to report.
    if (fields.empty()) throw py::value_error("Turbid aggregation fields cannot be empty");
    const bool samples = diagnostics == "samples";
    const std::vector<uint64_t> ids = samples ? read_turbid_sample_ids(sample_ids) : std::vector<uint64_t>{};
    const auto groups = lane.aggregate(token, fields);
    py::dict result;
    result["state_token"] = token_dict;
    result["groups"] = turbid_aggregation_groups_to_list(groups);
    result["diagnostics"] = diagnostics;
    result["backend"] = Lane::kBackend;
    result["workflow"] = "turbid_state_aggregation";
    result["executor"] = Lane::kReductionExecutor;
    result["native"] = true;
    if (samples) {
        const turbid::TurbidState& s = turbid::lookup_turbid_state_token(lane.states(), token, lane.registry());
        std::unordered_map<uint64_t, uint64_t> index;
        index.reserve(s.sample_ids.size());
        for (uint64_t i = 0; i < s.sample_ids.size(); ++i) index.emplace(s.sample_ids[i], i);
        std::vector<uint64_t> positions;
        positions.reserve(ids.size());
        for (const uint64_t id : ids) {
            const auto it = index.find(id);
            if (it == index.end()) throw py::value_error("requested Turbid diagnostic sample ID is not resident");
            positions.push_back(it->second);
        }
        result["samples"] = turbid_sample_values_to_dict(ids, lane.download(token, positions, fields));
    }
    (samples ? lane.counters().sample_download_count : lane.counters().aggregate_download_count) += 1;
    return result;
}

}  // namespace vexa::py_api
