#pragma once
// Proof that a state still belongs to its domain: every lookup, build and commit re-runs it. Written against
// non-owning views so a host state, a device state's identity and a sampler's pool share the same checks.
#include <cstdint>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_sample_pool_checks.hpp"
#include "turbid/turbid_state.hpp"

namespace vexa::turbid {

// One side of one sample, array-of-structures form.
struct TurbidStateSample {
    float values[kTurbidStateFieldCount] = {};
    uint8_t converged = 0;
};

struct TurbidStateView {
    uint32_t contract_revision = 1;
    TurbidStateToken token;
    const uint64_t* sample_ids = nullptr;
    uint64_t sample_count = 0;
    const float* p_sun = nullptr;
    uint64_t p_sun_count = 0;
    const TurbidStateSample* sunlit = nullptr;
    uint64_t sunlit_count = 0;
    const TurbidStateSample* shaded = nullptr;
    uint64_t shaded_count = 0;
    // A host state's sides read in place instead of through the AoS arrays above (already checked by
    // check_turbid_state_side to hold sample_count entries).
    const TurbidStateSoA* sunlit_side = nullptr;
    const TurbidStateSoA* shaded_side = nullptr;
};

// Refuses a host side whose arrays do not hold one entry per sample id.
void check_turbid_state_side(const TurbidStateSoA& side, uint64_t n);
// The AoS form of one host side, one entry per sample id.
std::vector<TurbidStateSample> turbid_state_samples(const TurbidStateSoA& side, uint64_t n);

void validate_turbid_state_sample(const TurbidStateSample& sample);
void validate_turbid_state_view(const TurbidStateView& view);
void check_turbid_state_view_token(const TurbidStateView& view, const TurbidStateToken& token);
void check_turbid_state_domain_revisions(const TurbidStateToken& token, const TurbidDomainDescriptionView& description);
void check_turbid_state_against_pool(const TurbidStateView& view, const TurbidSamplePoolView& pool,
                                     const TurbidDomainDescriptionView& description, const TurbidStateToken& token);
void check_turbid_state_consistency(const TurbidState& state, const TurbidDomainRecord& record);

}  // namespace vexa::turbid
