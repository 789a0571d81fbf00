/*
 * Decides whether a domain's input reuses its current state or becomes a new revision, and serves
 * states back by token. A build validates the input, compares it with the current state and, on a
 * difference, hands a new state to the install step, which stamps ids, weights and revisions and
 * swaps it into the table. Lookups repeat the consistency check against the domain, and the commit
 * count and the snapshot both read through that lookup, so a state that no longer fits its domain
 * throws there too.
 */
#include "turbid/turbid_state_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_state_checks.hpp"

namespace vexa::turbid {

namespace {

// Exact comparison without tolerance, except that 0.0 and -0.0 count as equal. The size test keeps
// the indexing of b in range.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;  // a NaN never matches
    return true;
}

bool same_side(const TurbidStateSoA& a, const TurbidStateSoA& b) {
    if (a.converged != b.converged) return false;
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        if (!same_floats(a.fields[k], b.fields[k])) return false;
    return true;
}

// Runs before the input is moved from or the table touched, so a refused input leaves both as they
// were.
void validate_input(const TurbidStateInput& in, uint64_t n) {
    if (in.p_sun.size() != n) throw std::invalid_argument("Turbid p_sun count mismatch");
    validate_turbid_state_soa(in.sunlit, n);
    validate_turbid_state_soa(in.shaded, n);
    validate_turbid_radiation_spectrum(in.spectrum, n);
    if (in.stage > kTurbidStageEnergyBalance) throw std::invalid_argument("reserved Turbid workflow stage");
    if (in.workflow_revision == 0) throw std::invalid_argument("workflow revision must be non-zero");
    if (in.stage == kTurbidStageRadiation && in.spectrum.wavelengths.empty())
        throw std::invalid_argument("radiation-stage TurbidState requires spectral state");
    for (float p : in.p_sun)
        if (!(p >= 0.0f && p <= 1.0f)) throw std::invalid_argument("p_sun must be within [0, 1]");
}

}  // namespace

// Compares values, stage and workflow revision only. The domain's own revisions are not looked at
// here, so the caller has to prove the state consistent with its domain first.
bool turbid_state_matches_input(const TurbidState& s, const TurbidStateInput& in) {
    return same_floats(s.p_sun, in.p_sun) && s.sunlit.converged == in.sunlit.converged &&
           s.shaded.converged == in.shaded.converged && s.token.stage == in.stage &&
           s.token.workflow_revision == in.workflow_revision &&
           same_floats(s.spectrum.wavelengths, in.spectrum.wavelengths) &&
           same_floats(s.spectrum.band_widths, in.spectrum.band_widths) &&
           same_floats(s.spectrum.absorbed_sw_direct_spectrum, in.spectrum.absorbed_sw_direct_spectrum) &&
           same_floats(s.spectrum.absorbed_sw_diffuse_spectrum, in.spectrum.absorbed_sw_diffuse_spectrum) &&
           same_side(s.sunlit, in.sunlit) && same_side(s.shaded, in.shaded);
}

TurbidStateToken build_turbid_state(TurbidStateTable& staged, const TurbidDomainRecord& record, TurbidStateInput&& input) {
    const uint64_t n = record.pool.samples.size();
    validate_input(input, n);

    const TurbidState* current = nullptr;
    const auto cur = staged.current_state_by_domain.find(record.domain_id);
    if (cur != staged.current_state_by_domain.end()) {
        const auto it = staged.states.find(cur->second);
        if (it != staged.states.end()) {
            current = &it->second;
            bool consistent = true;
            // The check reports by throwing; here a failure only rules out reuse and does not end
            // the build.
            try {
                check_turbid_state_consistency(*current, record);
            } catch (const std::exception&) {
                consistent = false;  // stale: replaced below under the same id
            }
            // Equal values alone are not enough: a state that fails the check against its domain
            // gets a new revision even when the input is identical.
            if (consistent && turbid_state_matches_input(*current, input)) return current->token;
        }
    }

    // The input may be moved from only now, because the comparison above still reads it.
    TurbidState s;
    s.p_sun = std::move(input.p_sun);
    s.sunlit = std::move(input.sunlit);
    s.shaded = std::move(input.shaded);
    s.spectrum = std::move(input.spectrum);
    return install_turbid_state(staged, record, std::move(s), input.stage, input.workflow_revision);
}

TurbidStateToken install_turbid_state(TurbidStateTable& table, const TurbidDomainRecord& record, TurbidState&& s,
                                      uint8_t stage, uint64_t workflow_revision) {
    s.domain_id = record.domain_id;
    // Ids and weights are always rebuilt from the pool, in pool order, whatever the incoming state
    // carried.
    s.sample_ids.clear();
    s.leaf_area_weights.clear();
    s.sample_ids.reserve(record.pool.samples.size());
    s.leaf_area_weights.reserve(record.pool.samples.size());
    for (const TurbidLeafAreaSample& x : record.pool.samples) {
        s.sample_ids.push_back(x.sample_id);
        s.leaf_area_weights.push_back(x.weight);
    }
    const TurbidState* current = nullptr;
    const auto cur = table.current_state_by_domain.find(record.domain_id);
    if (cur != table.current_state_by_domain.end()) {
        const auto it = table.states.find(cur->second);
        if (it != table.states.end()) current = &it->second;
    }
    TurbidStateToken& t = s.token;
    // Also taken when the domain maps to an id that has no state in the table; the domain then
    // gets a fresh id.
    if (current == nullptr) {
        t.state_id = allocate_turbid_state_id();
        t.state_revision = 1;
    } else {
        // A wrap to 0 would break the rising order of revisions.
        if (current->token.state_revision == ~uint64_t{0}) throw std::overflow_error("Turbid state revision overflow");
        t.state_id = current->token.state_id;
        // The id stays while the revision rises: id 7 at revision 4 becomes id 7 at revision 5,
        // which tells old tokens from new ones.
        t.state_revision = current->token.state_revision + 1;
    }
    const TurbidDomainDescriptionView& d = record.description.view;
    t.domain_id = record.domain_id;
    t.stage = stage;
    t.workflow_revision = workflow_revision;
    t.domain_revision = d.domain_revision;
    t.geometry_revision = d.geometry_revision;
    t.transport_revision = d.transport_revision;
    t.property_revision = d.property_revision;
    t.illumination_revision = d.illumination_revision;
    t.microclimate_revision = d.microclimate_revision;
    t.sampling_revision = record.pool.sampling_revision;
    // Must precede the table changes below: if it throws, the replaced state is still in place.
    check_turbid_state_consistency(s, record);

    // The old state goes first because the new one usually has the same id, and a later erase
    // would remove it. From here on, current must not be read.
    if (cur != table.current_state_by_domain.end()) table.states.erase(cur->second);
    // t refers into s, which is moved from below, so the token is copied out beforehand.
    const TurbidStateToken token = t;
    table.current_state_by_domain[record.domain_id] = token.state_id;
    table.states[token.state_id] = std::move(s);
    return token;
}

// Returns a reference into the table, valid until that state is replaced or erased. The domain is
// found through the stored state's id, after the token has been compared with the stored one.
const TurbidState& lookup_turbid_state_token(const TurbidStateTable& table, const TurbidStateToken& token,
                                             const TurbidDomainRegistry& registry) {
    validate_turbid_state_token(token);
    const auto it = table.states.find(token.state_id);
    if (it == table.states.end()) raise_stale_turbid_state();
    check_turbid_state_token_equal(it->second.token, token);
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, it->second.domain_id);
    check_turbid_state_consistency(it->second, record);
    return it->second;
}

// The map has no defined iteration order; sorting makes walks over the table repeatable.
std::vector<uint64_t> sorted_turbid_state_ids(const TurbidStateTable& table) {
    std::vector<uint64_t> ids;
    ids.reserve(table.states.size());
    for (const auto& kv : table.states) ids.push_back(kv.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// With live states 1 (revision 3) and 2, and staged states 1 (revision 4) and 3, the result is 2:
// state 1 changed and state 3 is new. State 2, absent from the staged table, is not counted.
uint64_t count_changed_turbid_states(const TurbidStateTable& live, const TurbidStateTable& staged,
                                     const TurbidDomainRegistry& registry) {
    uint64_t changed = 0;
    for (uint64_t id : sorted_turbid_state_ids(staged)) {
        const auto l = live.states.find(id);
        if (l == live.states.end()) {
            changed += 1;
            continue;
        }
        const TurbidState& a = lookup_turbid_state_token(live, l->second.token, registry);
        const TurbidState& b = lookup_turbid_state_token(staged, staged.states.at(id).token, registry);
        if (a.token.state_revision != b.token.state_revision) changed += 1;
    }
    return changed;
}

TurbidStateResidencySnapshot snapshot_host_turbid_states(const TurbidStateTable& table,
                                                         const TurbidDomainRegistry& registry,
                                                         const TurbidStateResidencyCounters& counters) {
    TurbidStateResidencySnapshot snap;
    snap.counters = counters;
    for (uint64_t id : sorted_turbid_state_ids(table)) {
        // A single state that fails its lookup throws, so no partial snapshot is returned.
        const TurbidState& s = lookup_turbid_state_token(table, table.states.at(id).token, registry);
        snap.states.push_back({id, s.domain_id, s.token.state_revision, s.token.state_revision});
    }
    return snap;
}

}  // namespace vexa::turbid
