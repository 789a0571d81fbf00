/*
 * Supplies the host-side steps of a domain commit: dropping derived states that the staged
 * registry has outdated, building the new residency rows, firing test faults and reporting
 * residency. The commit template runs the state diff on a copy of the live table, then prunes
 * fields against the result, so a throw from here leaves the live tables as they were. Residency
 * is likewise built in a fresh table, with the live one only read.
 */
#include "turbid/domain_commit.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexa::turbid {

namespace {

// A state survives only if every revision in its token equals the record's and its sample ids
// equal the pool's position by position; the same samples in another order count as a mismatch.
bool state_matches_domain(const TurbidState& s, const TurbidDomainRecord& r) {
    const TurbidStateToken& t = s.token;
    const TurbidDomainDescriptionView& v = r.description.view;
    if (r.domain_id != s.domain_id || t.domain_id != s.domain_id) return false;
    // The sampling revision is compared with the pool's, the others with the description view's.
    if (t.domain_revision != v.domain_revision || t.transport_revision != v.transport_revision ||
        t.geometry_revision != v.geometry_revision || t.property_revision != v.property_revision ||
        t.illumination_revision != v.illumination_revision || t.microclimate_revision != v.microclimate_revision ||
        t.sampling_revision != r.pool.sampling_revision)
        return false;
    if (s.sample_ids.size() != r.pool.samples.size()) return false;
    for (size_t i = 0; i < s.sample_ids.size(); ++i)
        if (s.sample_ids[i] != r.pool.samples[i].sample_id) return false;
    return true;
}

}  // namespace

void diff_turbid_domain_commit(TurbidStateTable& table, const TurbidDomainRegistry& registry) {
    for (auto it = table.states.begin(); it != table.states.end();) {
        const TurbidState& s = it->second;
        const auto key = registry.keys_by_id.find(s.domain_id);
        bool keep = false;
        // A domain gone from the registry leaves `keep` false, so its states go too; an id with a
        // key but no record is an inconsistent registry and throws.
        if (key != registry.keys_by_id.end()) {
            const auto record = registry.records_by_key.find(key->second);
            if (record == registry.records_by_key.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
            keep = state_matches_domain(s, record->second);
        }
        if (keep) {
            ++it;
            continue;
        }
        // Must precede the erase below, which invalidates `s` and `it`. The current entry goes
        // only if it names this very state, so another state of the domain stays current.
        const auto current = table.current_state_by_domain.find(s.domain_id);
        if (current != table.current_state_by_domain.end() && current->second == it->first)
            table.current_state_by_domain.erase(current);
        it = table.states.erase(it);
    }
}

void fire_armed_turbid_commit_failure(std::string& armed, const std::string& stage, const char* prefix) {
    if (armed.size() != stage.size() || armed != stage) return;
    // Disarmed before the throw, so a retried commit passes this stage.
    armed.clear();
    throw std::runtime_error(std::string(prefix) + stage);
}

// With a generation count of 7, two new or changed domains get generations 8 and 9, and `new_rows`
// ends at 2.
StagedHostResidency stage_host_domain_residency(const TurbidDomainResidencyTable& live, const TurbidDomainRegistry& staged,
                                                const std::vector<uint64_t>& ids, uint64_t generation_count) {
    StagedHostResidency out;
    out.table.reserve(ids.size());
    for (uint64_t id : ids) {
        const auto key = staged.keys_by_id.find(id);
        // `key` is dereferenced next, so this call must not return.
        if (key == staged.keys_by_id.end()) raise_stale_turbid_domain();
        const auto record = staged.records_by_key.find(key->second);
        if (record == staged.records_by_key.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        const uint64_t revision = record->second.resident_revision;
        const auto row = live.find(id);
        if (row != live.end() && row->second.resident_revision == revision) {
            out.table.emplace(id, row->second);
            continue;
        }
        // A repeated id keeps its first row but still uses up a generation number.
        out.new_rows += 1;
        out.table.emplace(id, TurbidDomainResidencyEntry{id, revision, generation_count + out.new_rows});
    }
    return out;
}

TurbidDomainResidencySnapshot snapshot_domain_residency(const TurbidDomainResidencyTable& table,
                                                        const TurbidDomainResidencyCounters& counters) {
    TurbidDomainResidencySnapshot snap;
    snap.domains.reserve(table.size());
    for (const auto& [id, entry] : table) snap.domains.push_back(entry);
    // Hash map order is unspecified; sorting makes snapshots comparable.
    std::sort(snap.domains.begin(), snap.domains.end(),
              [](const TurbidDomainResidencyEntry& a, const TurbidDomainResidencyEntry& b) { return a.domain_id < b.domain_id; });
    snap.counters = counters;
    return snap;
}

}  // namespace vexa::turbid
