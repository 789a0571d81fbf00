// Vulkan lane of the Turbid domain commit: the shared batch commit with device buffers for every changed
// domain, created and uploaded behind numbered fault stages, and counters that are live, not staged.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "turbid/resident_tables.hpp"
#include "turbid/turbid_state_packing.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

namespace {

// The resident domain table a commit stages; Buffers it created count as freed when it dies uninstalled.
struct StagedVulkanDomainResidency {
    // Holds the new table until install_residency swaps it in, and the replaced one afterwards,
    // whose entries are then released with this object.
    ResidentTurbidDomainTable table;
    uint64_t new_rows = 0;
    uint64_t created = 0;
    // Doubles as the ownership mark: while it is set, this object still has to account for the
    // buffers it created.
    uint64_t* free_count = nullptr;  // null once installed or moved from

    StagedVulkanDomainResidency() = default;
    StagedVulkanDomainResidency(const StagedVulkanDomainResidency&) = delete;
    StagedVulkanDomainResidency& operator=(const StagedVulkanDomainResidency&) = delete;
    // Clearing the source's pointer leaves one object to report the created buffers; otherwise a
    // moved-from object would add them to the free count a second time.
    StagedVulkanDomainResidency(StagedVulkanDomainResidency&& o) noexcept
        : table(std::move(o.table)), new_rows(o.new_rows), created(o.created), free_count(o.free_count) {
        o.free_count = nullptr;
    }
    ~StagedVulkanDomainResidency() {
        if (free_count) *free_count += created;
    }
};

// Counts the buffers an entry really holds, from 0 to 2, so that the free counters advance by
// buffers and not by entries.
uint64_t set_handles(const ResidentTurbidDomainEntry& e) { return (e.samples ? 1 : 0) + (e.owner_offsets ? 1 : 0); }
uint64_t set_handles(const ResidentTurbidStateEntry& e) { return (e.values ? 1 : 0) + (e.flags ? 1 : 0); }

// Adapter through which the shared batch commit reaches the scene manager. It owns nothing but a
// reference, so it can be built afresh for each commit.
struct VulkanTurbidLane {
    VulkanSceneManager& s;
    turbid::TurbidDomainRegistry& registry() { return s.turbid_registry; }
    turbid::TurbidStateTable& states() { return s.turbid_states; }
    turbid::TurbidFieldTable& fields() { return s.turbid_fields; }
    void inject(const std::string& stage) { s.inject_commit_failure(stage); }

    // Builds the next residency table beside the live one: domains with a new revision get fresh
    // buffers, the others are left for assemble_resident_table to take from the live table. The
    // live table is not changed here.
    StagedVulkanDomainResidency stage_residency(const turbid::TurbidDomainRegistry& staged,
                                                const std::vector<uint64_t>& ids) {
        StagedVulkanDomainResidency out;
        // Set before the first buffer is created, so that an exception anywhere below still counts
        // the buffers made so far as freed.
        out.free_count = &s.domain_counters.free_count;
        ResidentTurbidDomainTable fresh;
        auto steps = resident_commit_steps([this](const std::string& stage) { inject(stage); }, s.context,
                                           s.domain_counters, out.created, "");
        for (uint64_t id : ids) {
            const auto key = staged.keys_by_id.find(id);
            // An id the staged registry does not know stops the commit before anything is created
            // for it.
            if (key == staged.keys_by_id.end()) turbid::raise_stale_turbid_domain();
            const turbid::TurbidDomainRecord& record = staged.records_by_key.at(key->second);
            const auto live = s.resident_domains.find(id);
            // An unchanged revision keeps its buffers: if the live entry and the record both have
            // revision 3, nothing is created or uploaded for that id.
            if (live != s.resident_domains.end() && live->second.resident_revision == record.resident_revision) continue;
            const turbid::TurbidSampleSet& pool = record.pool;
            const uint64_t sample_bytes = pool.samples.size() * sizeof(turbid::TurbidLeafAreaSample);
            const uint64_t offset_bytes = pool.owner_offsets.size() * sizeof(uint64_t);
            ResidentTurbidDomainEntry e;
            e.samples = steps.create(sample_bytes);
            e.owner_offsets = steps.create(offset_bytes);
            steps.upload(*e.samples, pool.samples.data(), sample_bytes);
            steps.upload(*e.owner_offsets, pool.owner_offsets.data(), offset_bytes);
            e.resident_revision = record.resident_revision;
            // Catches an id listed twice whose domain changed, as the live table still shows the
            // old revision the second time. A repeated unchanged id skips this line, and the
            // assembly below is given the same message.
            if (!fresh.emplace(id, std::move(e)).second)
                throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
        }
        out.table = turbid::assemble_resident_table(ids, fresh, s.resident_domains, s.domain_counters.generation_count,
                                                    out.new_rows, "Turbid buffer table lost an unchanged domain",
                                                    "duplicate TurbidDomain in atomic commit");
        return out;
    }

    // Being noexcept, it must hold only steps that cannot fail; an exception here would end the
    // program.
    void install_residency(StagedVulkanDomainResidency& staged) noexcept {
        // From here on staged.table is the previous table, which the release count below compares
        // with the new one.
        std::swap(s.resident_domains, staged.table);
        staged.free_count = nullptr;
        // Resident states of the states the commit pruned go with them.
        s.state_counters.free_count += turbid::drop_pruned_resident_states(
            s.resident_states, s.turbid_states, [](const ResidentTurbidStateEntry& e) { return set_handles(e); });
        drop_pruned_resident_fields(s);
        s.domain_counters.generation_count += staged.new_rows;
        s.domain_counters.commit_count += 1;
        // An entry counts as carried over only if both buffer handles are the same; a domain whose
        // two buffers were replaced adds 2.
        s.domain_counters.free_count += turbid::release_replaced_entries(
            staged.table, s.resident_domains,
            [](const ResidentTurbidDomainEntry& a, const ResidentTurbidDomainEntry& b) {
                return a.samples == b.samples && a.owner_offsets == b.owner_offsets;
            },
            [](const ResidentTurbidDomainEntry& e) { return set_handles(e); });
    }
};

}  // namespace

void VulkanSceneManager::inject_commit_failure(const std::string& stage) {
    turbid::fire_armed_turbid_commit_failure(armed_commit_failure, stage, "Injected Vulkan Turbid commit failure: ");
}

// The mutability check comes first, so a refused commit has touched neither the staged registry
// nor the device.
void VulkanSceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
    assert_mutable();
    VulkanTurbidLane lane{*this};
    turbid::commit_turbid_domain_batch(lane, staged, ids);
}

turbid::TurbidDomainResidencySnapshot VulkanSceneManager::snapshot_turbid_domain_residency() const {
    turbid::TurbidDomainResidencyTable rows;
    // Copies only ids, revisions and generation numbers, so the snapshot does not keep any buffer
    // alive.
    for (const auto& [id, e] : resident_domains) rows.emplace(id, turbid::TurbidDomainResidencyEntry{id, e.resident_revision, e.buffer_generation_id});
    return turbid::snapshot_domain_residency(rows, domain_counters);
}

}  // namespace vexa::vulkan

namespace vexa::vulkan {

// Replaces the whole state table in two phases: everything that can throw works on local copies
// and new buffers, then swaps put the results in place. A failure in the first phase leaves the
// live tables as they were.
void VulkanSceneManager::commit_turbid_state(turbid::TurbidStateTable& staged) {
    assert_mutable();
    // Pruned as a copy, against the staged states, so that the live fields survive if a later step
    // throws.
    turbid::TurbidFieldTable fields = turbid_fields;
    turbid::prune_stale_turbid_fields(fields, turbid_registry, staged);
    inject_commit_failure("derived_prune_stage");
    // Plays the part the staged residency's destructor has for domains: the buffers created are
    // counted through guard.created until installed is set.
    FreeOnFailure guard{state_counters.free_count};
    const std::vector<uint64_t> ids = turbid::sorted_turbid_state_ids(staged);
    ResidentTurbidStateTable fresh;
    auto steps = resident_commit_steps([this](const std::string& stage) { inject_commit_failure(stage); }, context,
                                       state_counters, guard.created, "state_");
    for (uint64_t id : ids) {
        // The lookup precedes the revision test, so states that keep their buffers also have their
        // token checked against the registry.
        const turbid::TurbidState& state = turbid::lookup_turbid_state_token(staged, staged.states.at(id).token,
                                                                             turbid_registry);
        const auto live = resident_states.find(id);
        if (live != resident_states.end() && live->second.state_revision == state.token.state_revision) continue;
        const std::vector<float> values = turbid::pack_turbid_state_values(state);
        const std::vector<uint32_t> flags = turbid::turbid_state_convergence_words(state);
        ResidentTurbidStateEntry e;
        e.values = steps.create(values.size() * sizeof(float));
        e.flags = steps.create(flags.size() * sizeof(uint32_t));
        steps.upload(*e.values, values.data(), values.size() * sizeof(float));
        steps.upload(*e.flags, flags.data(), flags.size() * sizeof(uint32_t));
        e.state_revision = state.token.state_revision;
        e.domain_id = state.domain_id;
        fresh.emplace(id, std::move(e));
    }
    uint64_t j = 0;
    // The assembly reports its number of new rows in j, which is added to the generation counter
    // only after the swaps.
    ResidentTurbidStateTable table = turbid::assemble_resident_table(
        ids, fresh, resident_states, state_counters.generation_count, j, "TurbidState buffer table lost an unchanged state");
    // The last injected failures come after all staging and before the first swap, so they
    // exercise a commit that is complete but not installed.
    for (const char* stage : {"state_table_stage", "state_table_replace", "state_removal"}) inject_commit_failure(stage);
    // Nothing below can fail.
    std::swap(resident_states, table);
    // The caller's staged table holds the previous states once this returns.
    std::swap(turbid_states, staged);
    std::swap(turbid_fields, fields);
    guard.installed = true;
    // Must follow the swaps, since it works on the manager's own tables.
    drop_pruned_resident_fields(*this);
    state_counters.generation_count += j;
    state_counters.commit_count += 1;
    // After the swap, table is the old one; entries still sharing both buffers with the new table
    // are not counted as freed.
    state_counters.free_count += turbid::release_replaced_entries(
        table, resident_states,
        [](const ResidentTurbidStateEntry& a, const ResidentTurbidStateEntry& b) {
            return a.values == b.values && a.flags == b.flags;
        },
        [](const ResidentTurbidStateEntry& e) { return set_handles(e); });
}

turbid::TurbidStateResidencySnapshot VulkanSceneManager::snapshot_turbid_state_residency() const {
    return turbid::snapshot_resident_states(resident_states, state_counters);
}

}  // namespace vexa::vulkan
