#pragma once
// All-or-nothing commit of a staged domain registry, shared by every back end: the derived state and field
// tables are pruned on copies, the back end stages its residency beside the live one, the named fault
// stages are passed, and only then is everything swapped in. A back end supplies a lane with its tables,
// its fault hook and its residency staging; the Vulkan and NVIDIA lanes add device buffers there.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "turbid/turbid_tables.hpp"

namespace vexa::turbid {

struct TurbidDomainResidencyEntry {
    uint64_t domain_id = 0;
    uint64_t resident_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct TurbidDomainResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;
    uint64_t commit_count = 0;
};

struct TurbidDomainResidencySnapshot {
    std::vector<TurbidDomainResidencyEntry> domains;  // ascending domain id
    TurbidDomainResidencyCounters counters;
};

using TurbidDomainResidencyTable = std::unordered_map<uint64_t, TurbidDomainResidencyEntry>;

// Removes every staged state that no longer describes its domain as the staged registry holds it.
void diff_turbid_domain_commit(TurbidStateTable& states, const TurbidDomainRegistry& registry);
// Removes every staged field whose domain or state no longer matches.
void prune_stale_turbid_fields(TurbidFieldTable& fields, const TurbidDomainRegistry& registry,
                               const TurbidStateTable& states);

// The armed stage fires once: on an exact match it is emptied and std::runtime_error(prefix + stage) thrown.
void fire_armed_turbid_commit_failure(std::string& armed, const std::string& stage, const char* prefix);

// Host residency of a commit: one row per listed id, kept when the live row has the record's resident
// revision, else a new generation (generation_count + k). `new_rows` is k at the end.
struct StagedHostResidency {
    TurbidDomainResidencyTable table;
    uint64_t new_rows = 0;
};
StagedHostResidency stage_host_domain_residency(const TurbidDomainResidencyTable& live, const TurbidDomainRegistry& staged,
                                                const std::vector<uint64_t>& ids, uint64_t generation_count);

TurbidDomainResidencySnapshot snapshot_domain_residency(const TurbidDomainResidencyTable& table,
                                                        const TurbidDomainResidencyCounters& counters);

// Lane requirements: registry(), states(), fields() (the live tables), inject(stage), stage_residency(staged,
// ids) returning the lane's staged residency (device lanes create and upload their buffers there, behind
// their own fault stages, and release them when the staged object dies), and install_residency(staged
// residency), which cannot fail.
template <class Lane>
void commit_turbid_domain_batch(Lane& lane, TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
    TurbidStateTable states = lane.states();
    diff_turbid_domain_commit(states, staged);
    TurbidFieldTable fields = lane.fields();
    prune_stale_turbid_fields(fields, staged, states);
    lane.inject("derived_prune_stage");
    auto residency = lane.stage_residency(staged, ids);
    for (const char* stage : {"table_stage", "table_replace", "removal"}) lane.inject(stage);
    // Nothing below can fail: the staged objects take the replaced content and die with the caller's copy.
    std::swap(lane.registry().records_by_key, staged.records_by_key);
    std::swap(lane.registry().keys_by_id, staged.keys_by_id);
    std::swap(lane.registry().relations, staged.relations);
    std::swap(lane.states(), states);
    std::swap(lane.fields(), fields);
    lane.install_residency(residency);
}

}  // namespace vexa::turbid
