// NVIDIA lane of the Turbid domain commit: the shared batch commit with two device allocations per changed domain,
// created and uploaded behind numbered fault stages; what a failed commit allocated is freed and counted.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "nvidia/device_buffers.hpp"
#include "nvidia/resident_commit_steps.hpp"
#include "nvidia/scene_manager.hpp"
#include "turbid/domain_registry.hpp"
#include "turbid/resident_tables.hpp"
#include "turbid/turbid_state_packing.hpp"

namespace vexa::optix {

namespace {

// The resident domain table a commit stages, and the table of new buffers, freed (and counted) when it dies
// uninstalled.
struct StagedDomainResidency {
    // Complete table the commit will install: the rebuilt rows plus the rows of unchanged domains,
    // whose buffers the live table shares. After the install swap it holds the former live rows
    // instead.
    ResidentDomainTable table;
    // Rows whose buffers this commit created. Until install they belong to this object and to no
    // live table, so the destructor frees these and leaves the shared buffers in table alone.
    ResidentDomainTable fresh;
    // Filled in by the table assembly and added to the generation counter at install, so an
    // abandoned commit does not advance that counter.
    uint64_t new_rows = 0;
    uint64_t* free_count = nullptr;  // null once installed or moved from

    StagedDomainResidency() = default;
    // A copy would hold the same device pointers in fresh, and both destructors would free them;
    // hence move only.
    StagedDomainResidency(const StagedDomainResidency&) = delete;
    StagedDomainResidency& operator=(const StagedDomainResidency&) = delete;
    StagedDomainResidency(StagedDomainResidency&& o) noexcept
        : table(std::move(o.table)), fresh(std::move(o.fresh)), new_rows(o.new_rows), free_count(o.free_count) {
        // Disarms the source: with both pointers set, two destructors would account for the same
        // buffers.
        o.free_count = nullptr;
    }
    // Runs on the failure path, when an exception unwinds a commit before install_residency has
    // set free_count to null. The frees are added to the scene's counter, so that allocations and
    // frees still balance after a failed commit.
    ~StagedDomainResidency() {
        if (!free_count) return;
        for (const auto& [id, e] : fresh) *free_count += free_resident_buffers(e);
    }
};

// Adapter through which the shared batch commit reaches this scene: accessors for the host tables,
// the fault hook, and the stage and install steps for device memory. It holds a reference and no
// state of its own.
struct OptixTurbidLane {
    SceneManager& s;
    turbid::TurbidDomainRegistry& registry() { return s.turbid_domains; }
    turbid::TurbidStateTable& states() { return s.turbid_states; }
    turbid::TurbidFieldTable& fields() { return s.turbid_fields; }
    void inject(const std::string& stage) { s.inject_commit_failure(stage); }

    // Builds device buffers for the domains that are new or changed and leaves s.resident_domains
    // as it is, so a throw at any step here keeps the live table usable. The result owns the new
    // buffers until install_residency takes it.
    StagedDomainResidency stage_residency(const turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
        StagedDomainResidency out;
        // Set before the first allocation: from here on, an exception frees through the destructor
        // whatever fresh already holds.
        out.free_count = &s.domain_counters.free_count;
        auto steps = resident_commit_steps([this](const std::string& stage) { inject(stage); }, s.domain_counters, "");
        for (uint64_t id : ids) {
            // Ids are resolved through the staged registry, not the live one, because the commit
            // may add or revise domains that the scene does not have yet.
            const auto key = staged.keys_by_id.find(id);
            if (key == staged.keys_by_id.end()) turbid::raise_stale_turbid_domain();
            const turbid::TurbidDomainRecord& record = staged.records_by_key.at(key->second);
            // Equal revisions mean the device copy is current. If the live row has revision 7 and
            // the staged record 7, no row is made here and the live buffers are carried over; with
            // 8 in the record a new pair is built, and the old pair is kept until install.
            const auto live = s.resident_domains.find(id);
            if (live != s.resident_domains.end() && live->second.resident_revision == record.resident_revision) continue;
            // The row enters fresh before its buffers exist, so a failure between the two
            // allocations still leaves the first pointer where the destructor finds it.
            auto [slot, inserted] = out.fresh.emplace(id, ResidentDomainBuffers{});
            // Catches a changed id listed twice. An unchanged id listed twice does not get this
            // far, because the revision test has already skipped it; the assembly below is given
            // the same message.
            if (!inserted) throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
            ResidentDomainBuffers& e = slot->second;
            const turbid::TurbidSampleSet& pool = record.pool;
            const uint64_t sample_bytes = pool.samples.size() * sizeof(turbid::TurbidLeafAreaSample);
            const uint64_t offset_bytes = pool.owner_offsets.size() * sizeof(uint64_t);
            // Both buffers are created before either is filled. Since these steps carry the
            // numbered fault stages, their order also decides which number meets which operation.
            steps.create(e.samples, sample_bytes, "persistent Turbid sample buffer alloc");
            steps.create(e.owner_offsets, offset_bytes, "persistent Turbid owner-offset buffer alloc");
            steps.upload(e.samples, pool.samples.data(), sample_bytes, "persistent Turbid sample buffer upload");
            steps.upload(e.owner_offsets, pool.owner_offsets.data(), offset_bytes,
                         "persistent Turbid owner-offset buffer upload");
            // Recorded after the uploads have succeeded; the next commit compares this value to
            // decide whether the domain can be skipped.
            e.resident_revision = record.resident_revision;
        }
        // Combines the fresh rows with the live rows of skipped ids into one table and returns the
        // number of new rows through new_rows. The current generation count goes in, but it is
        // advanced at install.
        out.table = turbid::assemble_resident_table(ids, out.fresh, s.resident_domains, s.domain_counters.generation_count,
                                                    out.new_rows, "Turbid buffer table lost an unchanged domain",
                                                    "duplicate TurbidDomain in atomic commit");
        return out;
    }

    // Makes the staged table live and then frees what it replaced. Being noexcept, it would end
    // the process on an exception, so work that can fail belongs in stage_residency.
    void install_residency(StagedDomainResidency& staged) noexcept {
        // From here staged.table is the old table, which the release at the end of this method
        // needs for its comparison.
        std::swap(s.resident_domains, staged.table);
        // Ownership of the new buffers now lies with the live table. Without this the destructor
        // of staged would free memory that the scene is using.
        staged.free_count = nullptr;
        staged.fresh.clear();
        // Resident states of the states the commit pruned go with them.
        s.state_counters.free_count += turbid::drop_pruned_resident_states(
            s.resident_states, s.turbid_states, [](const ResidentStateBuffers& e) { return free_resident_buffers(e); });
        // Compares against s.turbid_fields as it stands now, so the host field table must already
        // be pruned when this runs.
        s.drop_pruned_resident_fields();
        // Three new rows on a count of 10 make 13; carried-over rows add nothing.
        s.domain_counters.generation_count += staged.new_rows;
        s.domain_counters.commit_count += 1;
        // Walks the old rows against the live ones. Equal pointers mark a carried-over row, whose
        // buffers are still in use and must stay. If domain A is unchanged and B was rebuilt, B's
        // old pair is freed and A's is kept.
        s.domain_counters.free_count += turbid::release_replaced_entries(
            staged.table, s.resident_domains,
            [](const ResidentDomainBuffers& a, const ResidentDomainBuffers& b) {
                return a.samples == b.samples && a.owner_offsets == b.owner_offsets;
            },
            [](const ResidentDomainBuffers& e) { return free_resident_buffers(e); });
    }
};

}  // namespace

// The row is const, so its pointers keep their values after the free. The caller has to drop or
// overwrite the row, or a second call would free the same addresses again.
uint64_t free_resident_buffers(const ResidentDomainBuffers& e) {
    uint64_t n = 0;
    free_pointer(e.samples, n);
    free_pointer(e.owner_offsets, n);
    return n;
}

// Includes the two spectra, which commit_turbid_state does not create, so a row that has gained
// them elsewhere is released whole.
uint64_t free_resident_buffers(const ResidentStateBuffers& e) {
    uint64_t n = 0;
    for (CUdeviceptr p : {e.values, e.convergence, e.direct_spectra, e.diffuse_spectra}) free_pointer(p, n);
    return n;
}

// Common hook of the domain, state and field commits: each passes its stage names through here, so
// that an armed failure can throw at one chosen point and exercise the cleanup.
void SceneManager::inject_commit_failure(const std::string& stage) {
    turbid::fire_armed_turbid_commit_failure(armed_commit_failure, stage, "Injected OptiX Turbid commit failure: ");
}

void SceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
    // Comes first because installing frees replaced buffers, which a launch still under way could
    // be reading.
    require_idle();
    OptixTurbidLane lane{*this};
    turbid::commit_turbid_domain_batch(lane, staged, ids);
}

// Built from the host-side rows alone; no device memory is read.
turbid::TurbidDomainResidencySnapshot SceneManager::snapshot_turbid_domain_residency() const {
    turbid::TurbidDomainResidencyTable rows;
    for (const auto& [id, e] : resident_domains)
        rows.emplace(id, turbid::TurbidDomainResidencyEntry{id, e.resident_revision, e.buffer_generation_id});
    return turbid::snapshot_domain_residency(rows, domain_counters);
}

// Resolves the id in the host registry first, so an unknown domain fails there and not as a
// missing buffer. The returned pointers still belong to the resident table: a later commit that
// replaces the domain, or release_turbid_residency, ends their validity.
ResidentDomainView SceneManager::resident_domain_buffers(uint64_t domain_id) const {
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(turbid_domains, domain_id);
    const auto it = resident_domains.find(domain_id);
    if (it == resident_domains.end() || !it->second.samples || !it->second.owner_offsets)
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    return ResidentDomainView{it->second.samples, it->second.owner_offsets,
                              static_cast<int32_t>(record.pool.samples.size()),
                              static_cast<int32_t>(record.pool.sample_owners.size())};
}

// Stages everything on copies, passes the last fault stage, then swaps the device table and both
// host tables together. A throw before the swaps leaves the live tables as they were.
void SceneManager::commit_turbid_state(turbid::TurbidStateTable& staged) {
    require_idle();
    // Fields depend on states, so a new state table can make some of them stale. They are pruned
    // in a copy, which replaces turbid_fields at the end; a failed commit therefore loses no
    // field.
    turbid::TurbidFieldTable fields = turbid_fields;
    turbid::prune_stale_turbid_fields(fields, turbid_domains, staged);
    inject_commit_failure("derived_prune_stage");
    // Guard over the rows created below: while they are in fresh.table, leaving by an exception
    // frees them and adds to the state free counter.
    FreshResidentBuffers<ResidentStateTable> fresh{{}, state_counters.free_count};
    const std::vector<uint64_t> ids = turbid::sorted_turbid_state_ids(staged);
    auto steps = resident_commit_steps([this](const std::string& stage) { inject_commit_failure(stage); },
                                       state_counters, "state_");
    for (uint64_t id : ids) {
        const turbid::TurbidState& state =
            turbid::lookup_turbid_state_token(staged, staged.states.at(id).token, turbid_domains);
        // A state with the same revision keeps its whole row, including spectra that may be
        // resident on it. Just new or revised states are packed and uploaded.
        const auto live = resident_states.find(id);
        if (live != resident_states.end() && live->second.state_revision == state.token.state_revision) continue;
        const std::vector<float> values = turbid::pack_turbid_state_values(state);
        const std::vector<uint32_t> words = turbid::turbid_state_convergence_words(state);
        auto [slot, inserted] = fresh.table.emplace(id, ResidentStateBuffers{});
        if (!inserted) throw std::invalid_argument("duplicate TurbidState in atomic commit");
        ResidentStateBuffers& e = slot->second;
        // Sizes are in bytes: 1000 packed floats need 4000. The allocation and the upload compute
        // the size from the same vector, which is not changed in between.
        steps.create(e.values, values.size() * sizeof(float), "persistent Turbid state SoA alloc");
        steps.create(e.convergence, words.size() * sizeof(uint32_t), "persistent Turbid convergence alloc");
        steps.upload(e.values, values.data(), values.size() * sizeof(float), "persistent Turbid state SoA upload");
        steps.upload(e.convergence, words.data(), words.size() * sizeof(uint32_t), "persistent Turbid convergence upload");
        // Direct and diffuse spectra stay unset in a row built here. commit_turbid_field detects
        // that and can upload the host spectra of the state for a fluorescence source.
        e.state_revision = state.token.state_revision;
        e.domain_id = state.domain_id;
    }
    uint64_t c = 0;
    ResidentStateTable table = turbid::assemble_resident_table(
        ids, fresh.table, resident_states, state_counters.generation_count, c,
        "TurbidState buffer table lost an unchanged state");
    // Last chances for an injected failure: the new table is complete, yet nothing live has been
    // touched.
    for (const char* stage : {"state_table_stage", "state_table_replace", "state_removal"}) inject_commit_failure(stage);
    // Nothing below can fail.
    std::swap(resident_states, table);
    // The caller's staged table receives the former host states in exchange.
    std::swap(turbid_states, staged);
    std::swap(turbid_fields, fields);
    // Must follow the swap of turbid_fields. Before it, the pruned fields would still be found in
    // the host table and their device rows would be kept.
    drop_pruned_resident_fields();
    // Empties the guard without freeing, since these buffers now belong to resident_states.
    fresh.table.clear();
    state_counters.generation_count += c;
    state_counters.commit_count += 1;
    // After the swap, table holds the old rows. A row with the same values and convergence
    // pointers was carried over and stays; other old rows are freed.
    state_counters.free_count += turbid::release_replaced_entries(
        table, resident_states,
        [](const ResidentStateBuffers& a, const ResidentStateBuffers& b) {
            return a.values == b.values && a.convergence == b.convergence;
        },
        [](const ResidentStateBuffers& e) { return free_resident_buffers(e); });
}

turbid::TurbidStateResidencySnapshot SceneManager::snapshot_turbid_state_residency() const {
    return turbid::snapshot_resident_states(resident_states, state_counters);
}

// Frees the device rows of all three tables and leaves the host tables alone. Clearing the tables
// afterwards means that a second call finds nothing to free. The number of frees is dropped, so
// the residency counters do not move.
void SceneManager::release_turbid_residency() noexcept {
    uint64_t ignored = 0;
    for (const auto& [id, e] : resident_domains) ignored += free_resident_buffers(e);
    for (const auto& [id, e] : resident_states) ignored += free_resident_buffers(e);
    for (const auto& [id, e] : resident_fields) ignored += free_resident_buffers(e);
    resident_fields.clear();
    resident_domains.clear();
    resident_states.clear();
}

}  // namespace vexa::optix
