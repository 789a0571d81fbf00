#pragma once
// Host assembly of Turbid process states from per-sample results: the radiation-stage state from a leaf
// reverse-transport result, and the static-physiology state from a radiation-stage state. Back-end neutral:
// every lane that computes its values on the host uses these.
#include <cstdint>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_process_contracts.hpp"
#include "turbid/turbid_state.hpp"

namespace vexa::turbid {

// A side with all fourteen arrays sized n and zero and every convergence flag set.
TurbidStateSoA init_turbid_state_arrays(uint64_t n);

// The five arrays of a leaf reverse-transport run: top, bottom, direct top, direct bottom (bands x samples,
// band-major) and the sunlit probability (samples).
struct TurbidLeafRrtResultView {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* sunlit_probability = nullptr;
    uint64_t n_samples = 0;
    uint64_t n_bands = 0;
};

TurbidStateInput rrt_result_to_turbid_radiation_state(const TurbidDomainRecord& record,
                                                      const TurbidRadiationContract& contract,
                                                      const TurbidLeafRrtResultView& result);

// Photosynthesis of both leaf sides of every sample from a radiation-stage state (host values).
TurbidStateInput assemble_turbid_static_physiology(const TurbidDomainRecord& record,
                                                   const StaticPhysiologyContract& contract,
                                                   const TurbidState& source);

}  // namespace vexa::turbid
