/*
 * Frees a sample set's storage by swapping each container with an empty temporary, since clear()
 * would keep the capacity; revisions and settings stay.
 */
#include "turbid/turbid_sample_set.hpp"

#include <string>

namespace vexa::turbid {

void destroy_turbid_sample_set(TurbidSampleSet& set) {
    std::vector<TurbidLeafAreaSample>().swap(set.samples);
    std::vector<TurbidSampleOwner>().swap(set.sample_owners);
    std::vector<uint64_t>().swap(set.owner_offsets);
    std::vector<uint32_t>().swap(set.candidates_tested);
    std::string().swap(set.lane.executor);
    set.lane.native = false;
}

}  // namespace vexa::turbid
