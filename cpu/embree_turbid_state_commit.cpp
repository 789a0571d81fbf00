// CPU lane of the TurbidState and TurbidField commits: host tables only, swapped in after every check and
// fault stage has passed.
#include <utility>

#include "cpu/embree_scene_manager.hpp"

namespace vexa::embree {

// A throw from the first half reaches the caller before any live table or counter is written.
// std::move is only a cast here: the staged table is emptied at the end of the prepare step.
void EmbreeSceneManager::commit_turbid_state(turbid::TurbidStateTable& staged) {
    TurbidStateCommit commit = prepare_turbid_state_commit(std::move(staged));
    apply_turbid_state_commit(commit);
    staged = std::move(commit.states);  // the replaced table, as a swap leaves it
}

EmbreeSceneManager::TurbidStateCommit EmbreeSceneManager::prepare_turbid_state_commit(
    turbid::TurbidStateTable&& staged) {
    run_guard().require_idle("EmbreeSceneManager");
    TurbidStateCommit commit;
    // Compares with the live table, so it has to run before the apply step swaps that table out.
    commit.changed = turbid::count_changed_turbid_states(turbid_states, staged, turbid_registry);
    // Pruning works on a copy, which keeps the live fields whole if a later stage throws.
    commit.fields = turbid_fields;
    turbid::prune_stale_turbid_fields(commit.fields, turbid_registry, staged);
    inject_commit_failure("derived_prune_stage");
    commit.states = std::move(staged);
    return commit;
}

// Both tables change together, so the pruned fields always match the installed states. Work that
// can throw belongs in the prepare step, since an exception here would terminate the program.
void EmbreeSceneManager::apply_turbid_state_commit(TurbidStateCommit& commit) noexcept {
    std::swap(turbid_states, commit.states);
    std::swap(turbid_fields, commit.fields);
    turbid_state_counters.generation_count += commit.changed;
    turbid_state_counters.commit_count += 1;
}

turbid::TurbidStateResidencySnapshot EmbreeSceneManager::snapshot_turbid_state_residency() const {
    return turbid::snapshot_host_turbid_states(turbid_states, turbid_registry, turbid_state_counters);
}

void EmbreeSceneManager::commit_turbid_field(turbid::TurbidFieldTable& staged) {
    run_guard().require_idle("EmbreeSceneManager");
    const uint64_t changed = turbid::count_changed_turbid_fields(turbid_fields, staged, turbid_registry, turbid_states);
    // All three stages come before the swap, so a failure at any of them leaves the live fields
    // and counters unchanged.
    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) inject_commit_failure(stage);
    std::swap(turbid_fields, staged);
    turbid_field_counters.generation_count += changed;
    turbid_field_counters.commit_count += 1;
}

turbid::TurbidFieldResidencySnapshot EmbreeSceneManager::snapshot_turbid_field_residency() const {
    return turbid::snapshot_host_turbid_fields(turbid_fields, turbid_registry, turbid_states, turbid_field_counters);
}

}  // namespace vexa::embree
