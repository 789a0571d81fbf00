#pragma once
// Leaf-area samples of one Turbid domain: the 96-byte sample shared by host and device code and the set a
// sampler returns (samples grouped by owner component, with the revisions and settings they were drawn with).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/transport_records.hpp"
#include "turbid/turbid_description.hpp"

namespace vexa::turbid {

struct TurbidLeafAreaSample {
    uint64_t sample_id = 0;
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    float weight = 0.0f;
    uint32_t reserved = 0;
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    uint64_t property_ids[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TurbidLeafAreaSample) == 96, "TurbidLeafAreaSample is 96 bytes");
static_assert(offsetof(TurbidLeafAreaSample, position) == 8, "position at byte 8");
static_assert(offsetof(TurbidLeafAreaSample, normal) == 20, "normal at byte 20");
static_assert(offsetof(TurbidLeafAreaSample, weight) == 32, "weight at byte 32");
static_assert(offsetof(TurbidLeafAreaSample, instance_id) == 40, "instance_id at byte 40");
static_assert(offsetof(TurbidLeafAreaSample, property_ids) == 64, "property_ids at byte 64");

struct TurbidSampleOwner {
    uint64_t instance_id = kTurbidNone;
    uint64_t component_id = kTurbidNone;
    uint64_t medium_id = kTurbidNone;
};

struct TurbidSampleSet {
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t sampling_revision = 0;
    TurbidSamplingSettings settings;
    std::vector<TurbidLeafAreaSample> samples;
    std::vector<TurbidSampleOwner> sample_owners;
    std::vector<uint64_t> owner_offsets;
    std::vector<uint32_t> candidates_tested;
    LaneDescriptor lane;
};

// Frees every vector and the lane's executor text.
void destroy_turbid_sample_set(TurbidSampleSet& set);

}  // namespace vexa::turbid
