#pragma once
// Per-owner statistics of a host TurbidState (leaf-area weighted means, sunlit/shaded split, second moment,
// variance), the aggregation plan that proves the state's samples and weights before every reduction, the
// gather of chosen samples and the plain weighted reduction.
#include <cstdint>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid/turbid_state_table.hpp"

namespace vexa::turbid {

struct TurbidFieldMoments {
    uint8_t field = 0;
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double variance = 0.0;
};

struct TurbidAggregationGroup {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    double leaf_area = 0.0;
    uint64_t support = 0;
    uint64_t converged = 0;
    double p_sun = 0.0;
    std::vector<TurbidFieldMoments> fields;
};

struct TurbidStateFieldSamples {
    uint8_t field = 0;
    std::vector<float> sunlit;
    std::vector<float> shaded;
};

struct TurbidStateSampleValues {
    std::vector<float> p_sun;
    std::vector<TurbidStateFieldSamples> fields;
};

struct TurbidAggregationGroupId {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
};

struct TurbidAggregationPlan {
    uint32_t contract_revision = 1;
    uint8_t grouping = 0;
    uint8_t weighting = 0;
    TurbidStateToken token;
    uint64_t sampling_revision = 0;
    uint64_t source_sample_count = 0;
    const TurbidAggregationGroupId* groups = nullptr;
    uint64_t group_count = 0;
    const uint64_t* group_offsets = nullptr;
    uint64_t group_offset_count = 0;
    const uint32_t* sample_indices = nullptr;
    uint64_t sample_index_count = 0;
    const float* normalized_weights = nullptr;
    uint64_t weight_count = 0;
};

void validate_turbid_aggregation_plan(const TurbidAggregationPlan& plan);
void check_turbid_aggregation_plan(const TurbidAggregationPlan& plan, const TurbidStateView& state,
                                   const TurbidSamplePoolView& pool, const TurbidDomainDescriptionView& description);
void check_default_turbid_aggregation(const TurbidState& state, const TurbidDomainRecord& record);
std::vector<TurbidAggregationGroup> aggregate_turbid_state_host(const TurbidStateTable& table,
                                                                const TurbidStateToken& token,
                                                                const TurbidDomainRegistry& registry,
                                                                const std::vector<uint8_t>& fields);
TurbidStateSampleValues gather_turbid_state_fields(const TurbidState& state, const std::vector<uint64_t>& positions,
                                                   const std::vector<uint8_t>& fields);
// The checks of a weighted reduction's input (equal non-empty lengths, finite values, finite positive weights).
void check_weighted_turbid_input(const std::vector<float>& values, const std::vector<float>& weights);
// A checked weighted-reduction input as a one-group state in the 30-array device layout: p_sun 0.5, the values as
// sunlit and shaded temperature, the weights as leaf area, every other field 0.
std::vector<float> pack_weighted_reduction_state(const std::vector<float>& values, const std::vector<float>& weights);
TurbidFieldMoments weighted_turbid_reduction(const std::vector<float>& values, const std::vector<float>& weights);

}  // namespace vexa::turbid
