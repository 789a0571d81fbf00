#pragma once
// The state table of a scene manager: one current state per domain, the build-or-reuse rule with ids and
// revisions, the token lookup every consumer goes through, and the residency records of the commits.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_state.hpp"

namespace vexa::turbid {

struct TurbidStateTable {
    std::unordered_map<uint64_t, TurbidState> states;                // state id -> state
    std::unordered_map<uint64_t, uint64_t> current_state_by_domain;  // domain id -> state id
};

struct TurbidStateResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;
    uint64_t commit_count = 0;
    uint64_t aggregate_download_count = 0;
    uint64_t sample_download_count = 0;
    uint64_t device_reduction_count = 0;
};

struct TurbidStateResidencyEntry {
    uint64_t state_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct TurbidStateResidencySnapshot {
    std::vector<TurbidStateResidencyEntry> states;  // ascending state id
    TurbidStateResidencyCounters counters;
};

// Registers the domain's state built from `input` in the staged table and returns its token; the same
// values return the current token unchanged.
TurbidStateToken build_turbid_state(TurbidStateTable& staged, const TurbidDomainRecord& record, TurbidStateInput&& input);
// Installs `state` as the domain's next state (the current state's id with the next revision, or a fresh id with
// revision 1), with the pool's sample ids and weights and the domain's revisions in its token, after proving it
// against the domain; the replaced state leaves the table.
TurbidStateToken install_turbid_state(TurbidStateTable& table, const TurbidDomainRecord& record, TurbidState&& state,
                                      uint8_t stage, uint64_t workflow_revision);
const TurbidState& lookup_turbid_state_token(const TurbidStateTable& table, const TurbidStateToken& token,
                                             const TurbidDomainRegistry& registry);
bool turbid_state_matches_input(const TurbidState& state, const TurbidStateInput& input);
std::vector<uint64_t> sorted_turbid_state_ids(const TurbidStateTable& table);

// Number of staged states that are new or changed revision against the live table; both sides are looked up
// with their own tokens, so a state that drifted from its domain refuses the commit.
uint64_t count_changed_turbid_states(const TurbidStateTable& live, const TurbidStateTable& staged,
                                     const TurbidDomainRegistry& registry);
// Host snapshot: every state looked up with its own token; the buffer generation is the state revision.
TurbidStateResidencySnapshot snapshot_host_turbid_states(const TurbidStateTable& table,
                                                         const TurbidDomainRegistry& registry,
                                                         const TurbidStateResidencyCounters& counters);

}  // namespace vexa::turbid
