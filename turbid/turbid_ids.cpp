/*
 * Hands out identifiers from three independent process-wide atomic counters, so domain, state and
 * field ids may coincide in value, and advances revision numbers.
 */
#include "turbid/turbid_ids.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexa::turbid {

namespace {
// Initialised data, not constructors: no logic runs at process start.
std::atomic<uint64_t> g_domain_ids{1};
std::atomic<uint64_t> g_state_ids{1};
std::atomic<uint64_t> g_field_ids{1};
}  // namespace

uint64_t draw_turbid_identifier(std::atomic<uint64_t>& counter) {
    uint64_t c = counter.load(std::memory_order_relaxed);
    while (is_stable_turbid_identifier(c)) {
        // A failed exchange reloads c, so the loop tests the fresh value for exhaustion before
        // trying again.
        if (counter.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return c;
    }
    throw std::overflow_error("TurbidDomain identifier space is permanently exhausted");
}

uint64_t next_turbid_domain_id() { return draw_turbid_identifier(g_domain_ids); }
uint64_t allocate_turbid_state_id() { return draw_turbid_identifier(g_state_ids); }
uint64_t allocate_turbid_field_id() { return draw_turbid_identifier(g_field_ids); }

uint64_t next_turbid_revision(uint64_t old_revision, uint64_t requested) {
    // Tested before adding, because all-ones plus one wraps to 0 and the revision could go
    // backwards.
    if (old_revision == kTurbidNone) throw std::overflow_error("TurbidDomain revision overflow");
    return std::max(old_revision + 1, requested);
}

}  // namespace vexa::turbid
