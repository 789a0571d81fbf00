#pragma once
// TurbidField: the observation field of one domain, an adaptive octree of orientation-binned cells per owner
// built from one state, with optional thermal or SIF spectra; its token, its table and the build-or-reuse rule.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_field_octree.hpp"
#include "turbid/turbid_state_table.hpp"

namespace vexa::turbid {

struct TurbidFieldToken {
    uint64_t field_id = 0;
    uint64_t domain_id = 0;
    TurbidStateToken state_token;
    uint64_t field_revision = 0;
};

// A field's cells take hundreds of megabytes: the build sizes them unwritten (`emplace_back(TurbidUnwrittenCell{})`)
// and writes each once, side by side, where value-initialising them first would walk them all on one thread.
// Every other way of adding cells initialises them as std::allocator does.
struct TurbidUnwrittenCell {};
template <class T>
struct TurbidFieldCellAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TurbidFieldCellAllocator<U>;
    };
    TurbidFieldCellAllocator() = default;
    template <class U>
    TurbidFieldCellAllocator(const TurbidFieldCellAllocator<U>&) noexcept {}
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        if constexpr (!(sizeof...(A) == 1 && (std::is_same_v<std::decay_t<A>, TurbidUnwrittenCell> && ...)))
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
static_assert(std::is_trivially_copyable_v<TurbidFieldCell> && std::is_trivially_destructible_v<TurbidFieldCell>,
              "unwritten cells are plain storage until the build writes them");
using TurbidFieldCells = std::vector<TurbidFieldCell, TurbidFieldCellAllocator<TurbidFieldCell>>;

enum TurbidSpectralKind : uint32_t { kTurbidSpectralNone = 0, kTurbidSpectralThermal = 1, kTurbidSpectralSif = 2 };

struct TurbidField {
    uint64_t field_id = 0;
    uint64_t domain_id = 0;
    TurbidStateToken state_token;
    uint64_t field_revision = 0;
    uint8_t channels[3] = {kTurbidEmittedLongwave, kTurbidAbsorbedSwDirect, kTurbidApar};  // source, direct, diffuse
    uint64_t memory_budget = 0;
    std::vector<TurbidSampleOwner> owners;
    std::vector<TurbidFieldBounds> owner_bounds;
    std::vector<uint64_t> owner_cell_offsets;
    TurbidFieldCells cells;
    double integrated_source = 0.0;
    uint64_t resident_bytes = 0;
    uint64_t minimum_resident_bytes = 0;
    uint32_t max_leaf_samples = 0;
    uint32_t ancestor_fallback_count = 0;
    float fallback_probe_position[3] = {0, 0, 0};
    float fallback_probe_normal[3] = {0, 0, 1};
    uint8_t device_topology = 0;
    uint64_t host_plan_cell_count = 0;
    uint64_t device_key_generation_count = 0;
    uint64_t device_sort_count = 0;
    uint64_t device_split_count = 0;
    uint64_t device_classify_invocation_count = 0;
    uint64_t device_scan_invocation_count = 0;
    uint64_t device_fill_invocation_count = 0;
    std::string topology_source = "native.host";
    uint32_t spectral_kind = kTurbidSpectralNone;
    std::vector<float> wavelengths;
    std::vector<float> emissivity;
    std::vector<float> excitation_wavelengths;
    std::vector<float> sif_front_matrix;
    std::vector<float> sif_back_matrix;
    std::vector<float> spectral_source_front;  // [cell][bin][band]
    std::vector<float> spectral_source_back;
    uint8_t device_spectral_source_required = 0;
};

struct TurbidFieldTable {
    std::unordered_map<uint64_t, TurbidField> fields;     // field id -> field
    std::unordered_map<uint64_t, uint64_t> field_by_domain;  // domain id -> field id
};

struct TurbidFieldResidencyCounters {
    uint64_t allocation_count = 0;
    uint64_t upload_count = 0;
    uint64_t free_count = 0;
    uint64_t generation_count = 0;
    uint64_t commit_count = 0;
    uint64_t device_assembly_count = 0;
    uint64_t device_lookup_count = 0;
};

struct TurbidFieldResidencyEntry {
    uint64_t field_id = 0;
    uint64_t domain_id = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct TurbidFieldResidencySnapshot {
    std::vector<TurbidFieldResidencyEntry> fields;  // ascending field id
    TurbidFieldResidencyCounters counters;
};

TurbidField init_turbid_field();
TurbidFieldToken turbid_field_token(const TurbidField& field);

TurbidFieldToken build_turbid_field(TurbidFieldTable& table, const TurbidDomainRegistry& registry,
                                    const TurbidStateTable& states, const TurbidStateToken& state_token,
                                    const uint8_t channels[3], uint64_t memory_budget, bool device_topology);
const TurbidField& lookup_turbid_field_token(const TurbidFieldTable& table, const TurbidFieldToken& token,
                                             const TurbidDomainRegistry& registry, const TurbidStateTable& states);
const TurbidField& lookup_turbid_field_by_id(const TurbidFieldTable& table, uint64_t field_id,
                                             const TurbidDomainRegistry& registry, const TurbidStateTable& states);
TurbidField& find_turbid_field(TurbidFieldTable& table, uint64_t field_id);
// The spectral parameters a field's sources are computed with (empty without sources). A source builder may give
// a reused field (same id and revision) new ones: a device lane must then recompute its resident sources.
std::vector<float> turbid_field_spectral_identity(const TurbidField& field);
std::vector<uint64_t> sorted_turbid_field_ids(const TurbidFieldTable& table);
[[noreturn]] void raise_stale_turbid_field();
void prune_stale_turbid_fields(TurbidFieldTable& table, const TurbidDomainRegistry& registry,
                               const TurbidStateTable& states);

// Staged fields that are new or changed revision against the resident table (both checked on their tokens).
uint64_t count_changed_turbid_fields(const TurbidFieldTable& live, const TurbidFieldTable& staged,
                                     const TurbidDomainRegistry& registry, const TurbidStateTable& states);
TurbidFieldResidencySnapshot snapshot_host_turbid_fields(const TurbidFieldTable& table,
                                                         const TurbidDomainRegistry& registry,
                                                         const TurbidStateTable& states,
                                                         const TurbidFieldResidencyCounters& counters);

// One cell of a field as the device programs that read resident observation fields see it (24 bytes).
struct TurbidObservationCellRow {
    uint32_t path_low = 0, path_high = 0;
    int32_t parent = -1;
    int32_t owner = 0;
    uint32_t depth = 0;
    uint32_t sample_count = 0;
};
static_assert(sizeof(TurbidObservationCellRow) == 24, "an observation cell row is 24 bytes");
std::vector<TurbidObservationCellRow> pack_turbid_observation_rows(const TurbidField& field);

// Host topology (the octree's own algorithms).
uint64_t turbid_field_resident_bytes(uint64_t cells, uint64_t owners);
uint32_t turbid_field_orientation_bin(const float normal[3]);  // throws for a zero normal
void compute_turbid_field_owner_bounds(TurbidField& field, const TurbidDomainRecord& record,
                                       const TurbidSceneRelations& relations);
void build_turbid_field_topology(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state,
                                 bool host_values);

}  // namespace vexa::turbid
