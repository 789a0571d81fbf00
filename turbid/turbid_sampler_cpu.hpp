#pragma once
// The CPU lane's Turbid leaf-area sampler: the shared acceptance driven by the CPU candidate generator.
#include <cstdint>

#include "turbid/turbid_sampling.hpp"

namespace vexa::turbid {

// Fills candidates first .. first + count - 1 of the owner's stream (OpenMP, static schedule), in slices
// with a check for Ctrl-C between them.
void generate_turbid_candidates_cpu(const TurbidSamplingOwner& owner, uint32_t first,
                                    TurbidSamplingCandidate* candidates, uint32_t count);

void run_turbid_sampling_embree(TurbidSampleSet& result, const TurbidSamplingRequest& request);

}  // namespace vexa::turbid
