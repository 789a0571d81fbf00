#pragma once
// Turbid tables owned by every scene manager: the domain registry and the state and field tables that
// every domain commit prunes against it.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "turbid/domain_registry.hpp"

namespace vexa::turbid {

// Handle of one revision of a domain's state (declaration order is the record's own).
struct TurbidStateToken {
    uint64_t state_id = 0;
    uint64_t domain_id = 0;
    uint8_t stage = 0;
    uint64_t workflow_revision = 1;
    uint64_t domain_revision = 0;
    uint64_t transport_revision = 0;
    uint64_t state_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t property_revision = 0;
    uint64_t illumination_revision = 0;
    uint64_t microclimate_revision = 0;
    uint64_t sampling_revision = 0;
};

// The identity of a state that every domain commit checks against its domain; the per-sample values
// join it with the state builds.
struct TurbidState {
    uint64_t domain_id = 0;
    TurbidStateToken token;
    std::vector<uint64_t> sample_ids;
};

struct TurbidStateTable {
    std::unordered_map<uint64_t, TurbidState> states;             // state id -> state
    std::unordered_map<uint64_t, uint64_t> current_state_by_domain;  // domain id -> state id
};

struct TurbidFieldTable {};

}  // namespace vexa::turbid
