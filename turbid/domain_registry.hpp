#pragma once
// The Turbid domains of one scene manager: records by caller key and by process-wide id, each with its
// owned description, sample pool and the counters that tell callers and resident copies what changed.
// Builds and extensions work on a staged copy; the back end's commit swaps it in whole.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "turbid/scene_relations.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_sample_set.hpp"

namespace vexa::turbid {

struct TurbidDomainRecord {
    uint64_t domain_id = 0;
    OwnedTurbidDomainDescription description;
    TurbidSampleSet pool;
    uint64_t fingerprint = 0;
    uint64_t build_count = 0;
    uint64_t extension_count = 0;
    uint64_t resident_revision = 0;
    uint32_t requested_sample_budget = 0;
};

struct TurbidDomainRegistry {
    std::unordered_map<uint64_t, TurbidDomainRecord> records_by_key;
    std::unordered_map<uint64_t, uint64_t> keys_by_id;  // domain id -> domain key
    TurbidSceneRelations relations;
};

struct TurbidDomainHandle {
    uint64_t domain_key = 0;
    uint64_t domain_id = 0;
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t transport_revision = 0;
    uint64_t property_revision = 0;
    uint64_t illumination_revision = 0;
    uint64_t microclimate_revision = 0;
    uint64_t sampling_revision = 0;
    uint32_t requested_sample_budget = 0;
    uint32_t resident_sample_budget = 0;
    uint64_t owner_count = 0;
    uint64_t sample_count = 0;
    uint64_t build_count = 0;
    uint64_t extension_count = 0;
    uint64_t resident_revision = 0;
    std::string executor;
    bool native = false;
};

TurbidDomainRegistry init_turbid_domain_registry();
TurbidDomainRecord init_turbid_domain_record();

uint64_t turbid_fingerprint(const OwnedTurbidDomainDescription& description);

// Registry form of the relations install (the table is consumed whatever happens).
inline void install_turbid_scene_relations(TurbidDomainRegistry& registry, TurbidSceneRelations&& table) {
    install_turbid_scene_relations(registry.relations, std::move(table));
}

// Throws std::invalid_argument (stale handle) for an id the registry does not hold.
TurbidDomainRecord& lookup_turbid_domain_handle(TurbidDomainRegistry& registry, uint64_t domain_id);
const TurbidDomainRecord& lookup_turbid_domain_handle(const TurbidDomainRegistry& registry, uint64_t domain_id);
TurbidDomainHandle make_turbid_domain_handle(const TurbidDomainRegistry& registry, uint64_t domain_id);
std::vector<uint64_t> sorted_turbid_domain_ids(const TurbidDomainRegistry& registry);
void retain_batch_turbid_domains(TurbidDomainRegistry& registry, const std::vector<uint64_t>& ids);
void check_turbid_extension(const TurbidSampleSet& old_pool, const TurbidSampleSet& new_pool);
bool same_turbid_property_ids(const std::vector<TurbidDomainComponent>& a, const std::vector<TurbidDomainComponent>& b);
void patch_turbid_sample_property_ids(const std::vector<TurbidDomainComponent>& components, TurbidSampleSet& pool);

[[noreturn]] void raise_stale_turbid_domain();

// The steps of upsert and extend that do not draw samples; the templates below put the sampler between them.
namespace registry_detail {
enum class UpsertPath { create, extend, keep, resample };
struct UpsertPlan {
    UpsertPath path = UpsertPath::create;
    OwnedTurbidDomainDescription copy;  // validated owned copy of the request
    uint64_t fingerprint = 0;
    TurbidDomainRecord* record = nullptr;  // existing record (all paths but create)
};
UpsertPlan plan_upsert(TurbidDomainRegistry& registry, const TurbidDomainDescriptionView& view);
// New key: the record with its id and pool, inserted under both maps.
TurbidDomainHandle finish_create(TurbidDomainRegistry& registry, UpsertPlan& plan, uint64_t domain_id,
                                 TurbidSampleSet&& pool);
TurbidDomainHandle finish_keep(TurbidDomainRegistry& registry, UpsertPlan& plan);
// Revisions of the resample path, written into the plan's copy before it is sampled.
void prepare_resample(UpsertPlan& plan);
TurbidDomainHandle finish_resample(TurbidDomainRegistry& registry, UpsertPlan& plan, TurbidSampleSet&& pool);
// The record and, when the pool must grow, the description copy to sample.
struct ExtendPlan {
    TurbidDomainRecord* record = nullptr;
    bool grow = false;
    OwnedTurbidDomainDescription copy;
};
ExtendPlan plan_extend(TurbidDomainRegistry& registry, uint64_t domain_id, const TurbidSamplingSettings& settings);
TurbidDomainHandle finish_extend(TurbidDomainRegistry& registry, ExtendPlan& plan, TurbidSampleSet&& pool);
}  // namespace registry_detail

template <class Sampler>
TurbidDomainHandle extend_turbid_domain_samples(TurbidDomainRegistry& registry, uint64_t domain_id,
                                                const TurbidSamplingSettings& settings, Sampler&& sample) {
    registry_detail::ExtendPlan plan = registry_detail::plan_extend(registry, domain_id, settings);
    if (!plan.grow) return make_turbid_domain_handle(registry, domain_id);
    TurbidSampleSet pool = sample(plan.copy.view);
    return registry_detail::finish_extend(registry, plan, std::move(pool));
}

// One template per back end: the instances differ only in the sampler (view -> TurbidSampleSet).
template <class Sampler>
TurbidDomainHandle upsert_turbid_domain(TurbidDomainRegistry& registry, const TurbidDomainDescriptionView& view,
                                        Sampler&& sample) {
    using registry_detail::UpsertPath;
    registry_detail::UpsertPlan plan = registry_detail::plan_upsert(registry, view);
    switch (plan.path) {
        case UpsertPath::extend:
            return extend_turbid_domain_samples(registry, plan.record->domain_id, view.settings, sample);
        case UpsertPath::keep:
            return registry_detail::finish_keep(registry, plan);
        case UpsertPath::resample: {
            registry_detail::prepare_resample(plan);
            TurbidSampleSet pool = sample(plan.copy.view);
            return registry_detail::finish_resample(registry, plan, std::move(pool));
        }
        case UpsertPath::create:
            break;
    }
    // A new domain takes its id before it is sampled: a failed sampling still uses the id up.
    const uint64_t id = next_turbid_domain_id();
    TurbidSampleSet pool = sample(plan.copy.view);
    return registry_detail::finish_create(registry, plan, id, std::move(pool));
}

}  // namespace vexa::turbid
