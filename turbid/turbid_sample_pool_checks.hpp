#pragma once
// Proof that a sample pool belongs to its domain description: every sampler runs it on its output before the
// pool may enter a domain record.
#include <cstdint>

#include "turbid/turbid_description.hpp"
#include "turbid/turbid_sample_set.hpp"

namespace vexa::turbid {

struct TurbidSamplePoolView {
    uint32_t contract_revision = 1;
    bool non_scientific_samples = false;
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t sampling_revision = 0;
    TurbidSamplingSettings settings;
    const TurbidLeafAreaSample* samples = nullptr;
    uint64_t sample_count = 0;
    const TurbidSampleOwner* sample_owners = nullptr;
    uint64_t owner_count = 0;
    const uint64_t* owner_offsets = nullptr;
    uint64_t owner_offset_count = 0;
};

TurbidSamplePoolView make_turbid_sample_pool_view(const TurbidSampleSet& set);

void validate_turbid_sample_owners(const TurbidSampleOwner* owners, uint64_t count);
void validate_turbid_sample_pool_view(const TurbidSamplePoolView& pool);
void validate_turbid_sample_pool(const TurbidSamplePoolView& pool, const TurbidDomainDescriptionView& description);

}  // namespace vexa::turbid
