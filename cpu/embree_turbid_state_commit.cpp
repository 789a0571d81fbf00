// CPU lane of the TurbidState and TurbidField commits: host tables only, swapped in after every check and
// fault stage has passed.
#include <utility>

#include "cpu/embree_scene_manager.hpp"

namespace vexa::embree {

void EmbreeSceneManager::commit_turbid_state(turbid::TurbidStateTable& staged) {
    run_guard().require_idle("EmbreeSceneManager");
    const uint64_t changed = turbid::count_changed_turbid_states(turbid_states, staged, turbid_registry);
    turbid::TurbidFieldTable fields = turbid_fields;
    turbid::prune_stale_turbid_fields(fields, turbid_registry, staged);
    inject_commit_failure("derived_prune_stage");
    std::swap(turbid_states, staged);
    std::swap(turbid_fields, fields);
    turbid_state_counters.generation_count += changed;
    turbid_state_counters.commit_count += 1;
}

turbid::TurbidStateResidencySnapshot EmbreeSceneManager::snapshot_turbid_state_residency() const {
    return turbid::snapshot_host_turbid_states(turbid_states, turbid_registry, turbid_state_counters);
}

void EmbreeSceneManager::commit_turbid_field(turbid::TurbidFieldTable& staged) {
    run_guard().require_idle("EmbreeSceneManager");
    const uint64_t changed = turbid::count_changed_turbid_fields(turbid_fields, staged, turbid_registry, turbid_states);
    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) inject_commit_failure(stage);
    std::swap(turbid_fields, staged);
    turbid_field_counters.generation_count += changed;
    turbid_field_counters.commit_count += 1;
}

turbid::TurbidFieldResidencySnapshot EmbreeSceneManager::snapshot_turbid_field_residency() const {
    return turbid::snapshot_host_turbid_fields(turbid_fields, turbid_registry, turbid_states, turbid_field_counters);
}

}  // namespace vexa::embree
