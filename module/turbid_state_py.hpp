#pragma once
// Python face of TurbidStates: state dictionaries and tokens, the residency and aggregation dictionaries, and
// the state functions as templates over a back-end lane. A lane supplies kBackend; kStateExecutor,
// kReductionExecutor, kWeightedExecutor; guard() (the scene's run guard); registry(); states(); inject(stage);
// commit_state(staged); state_snapshot(); counters() (the state residency counters); aggregate(token, codes) and
// download(token, indices, codes).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "module/turbid_call_py.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_state_table.hpp"

namespace vexa::py_api {

// One-dimensional float values; their count is checked against the domain once it is looked up.
std::vector<float> read_turbid_sample_array(const pybind11::handle& object, const std::string& label);
turbid::TurbidStateInput parse_turbid_state_input(const pybind11::dict& mapping);
// Every array of `in` holds `n` samples, else ValueError naming the first that does not (in reading order).
void check_turbid_state_input_counts(const turbid::TurbidStateInput& in, uint64_t n);
turbid::TurbidStateToken parse_turbid_state_token(const pybind11::dict& mapping);
pybind11::dict turbid_state_residency_to_dict(const turbid::TurbidStateToken& token, const char* backend,
                                              const char* executor);
std::vector<uint8_t> parse_turbid_aggregation_fields(const pybind11::sequence& names);
pybind11::dict turbid_state_snapshot_to_dict(const turbid::TurbidStateResidencySnapshot& s);
pybind11::list turbid_aggregation_groups_to_list(const std::vector<turbid::TurbidAggregationGroup>& groups);
pybind11::dict turbid_sample_values_to_dict(const std::vector<uint64_t>& ids, const turbid::TurbidStateSampleValues& v);
pybind11::dict turbid_weighted_moments_to_dict(const turbid::TurbidFieldMoments& m, const char* backend,
                                               const char* executor);
void check_turbid_diagnostics_mode(const std::string& diagnostics, const pybind11::object& sample_ids);
// The requested ids of sample diagnostics: a sequence of integers.
std::vector<uint64_t> read_turbid_sample_ids(const pybind11::object& sample_ids);

template <class Lane>
pybind11::dict build_turbid_state_py(Lane lane, uint64_t domain_id, const pybind11::dict& mapping) {
    TurbidCallScope call(lane.scene);
    turbid::TurbidStateInput input = parse_turbid_state_input(mapping);
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(lane.registry(), domain_id);
    check_turbid_state_input_counts(input, record.pool.samples.size());
    turbid::TurbidStateTable staged = lane.states();
    const turbid::TurbidStateToken token =
        without_gil({&lane.scene}, [&] { return turbid::build_turbid_state(staged, record, std::move(input)); });
    pybind11::dict result = turbid_state_residency_to_dict(token, Lane::kBackend, Lane::kStateExecutor);
    lane.inject("state_packaging");
    call.release();
    lane.commit_state(staged);
    return result;
}

// Aggregation on any lane: the lane's reduce_groups(token, fields) gives the per-owner statistics and its
// sample_values(token, positions, fields) the values of chosen samples.
template <class Lane>
pybind11::dict aggregate_turbid_state_py(Lane lane, const pybind11::dict& token_dict,
                                         const pybind11::sequence& field_names, const std::string& diagnostics,
                                         const pybind11::object& sample_ids) {
    namespace py = pybind11;
    TurbidCallScope call(lane.scene);
    check_turbid_diagnostics_mode(diagnostics, sample_ids);
    const turbid::TurbidStateToken token = parse_turbid_state_token(token_dict);
    const std::vector<uint8_t> fields = parse_turbid_aggregation_fields(field_names);
    const bool samples = diagnostics == "samples";
    const std::vector<uint64_t> ids = samples ? read_turbid_sample_ids(sample_ids) : std::vector<uint64_t>{};
    const auto groups = without_gil({&lane.scene}, [&] { return lane.reduce_groups(token, fields); });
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
        result["samples"] = turbid_sample_values_to_dict(ids, lane.sample_values(token, positions, fields));
    }
    (samples ? lane.counters().sample_download_count : lane.counters().aggregate_download_count) += 1;
    return result;
}

}  // namespace vexa::py_api
