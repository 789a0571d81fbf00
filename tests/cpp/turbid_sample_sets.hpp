#pragma once
// The sample set a deterministic test sampler hands the Turbid domain registry: per component of the view,
// `sample_budget` samples from the sampler's own rule, stamped with their owner, in the CPU sampling lane.
#include <cstdint>
#include <cstring>

#include "turbid/turbid_description.hpp"
#include "turbid/turbid_sample_set.hpp"

namespace vexa::test {

// `sample(o, k, component, x)` fills the position, normal, weight and id `x` of sample k of component o.
template <class Sample>
turbid::TurbidSampleSet sampled_owner_set(const turbid::TurbidDomainDescriptionView& v, Sample sample) {
    turbid::TurbidSampleSet s;
    s.domain_revision = v.domain_revision;
    s.geometry_revision = v.geometry_revision;
    s.sampling_revision = v.sampling_revision;
    s.settings = v.settings;
    s.owner_offsets.push_back(0);
    for (uint64_t o = 0; o < v.component_count; ++o) {
        const turbid::TurbidDomainComponent& c = v.components[o];
        s.sample_owners.push_back({c.instance_id, c.component_id, c.medium_id});
        for (uint32_t k = 0; k < v.settings.sample_budget; ++k) {
            turbid::TurbidLeafAreaSample x;
            sample(o, k, c, x);
            x.instance_id = c.instance_id;
            x.component_id = c.component_id;
            x.medium_id = c.medium_id;
            std::memcpy(x.property_ids, c.property_ids, sizeof x.property_ids);
            s.samples.push_back(x);
        }
        s.owner_offsets.push_back(s.samples.size());
        s.candidates_tested.push_back(v.settings.sample_budget);
    }
    s.lane.backend = 2;
    s.lane.executor = "embree.cpp.turbid_sampling";
    s.lane.native = true;
    return s;
}

}  // namespace vexa::test
