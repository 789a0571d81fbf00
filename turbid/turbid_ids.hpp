#pragma once
// Process-wide Turbid identifier counters and the revision rule shared by every Turbid record.
#include <atomic>
#include <cstdint>

#include "turbid/turbid_description.hpp"

namespace vexa::turbid {

// Hands out the counter's value and advances it by compare-exchange; a counter at 0 or all-ones is
// exhausted for good (std::overflow_error "TurbidDomain identifier space is permanently exhausted").
uint64_t draw_turbid_identifier(std::atomic<uint64_t>& counter);

uint64_t next_turbid_domain_id();
uint64_t allocate_turbid_state_id();
uint64_t allocate_turbid_field_id();

// max(old + 1, requested); old == 2^64 - 1 throws std::overflow_error "TurbidDomain revision overflow".
uint64_t next_turbid_revision(uint64_t old_revision, uint64_t requested);

// True when the value is usable as a stable identifier: neither 0 nor all-ones.
inline bool is_stable_turbid_identifier(uint64_t v) { return v != 0 && v != kTurbidNone; }

}  // namespace vexa::turbid
