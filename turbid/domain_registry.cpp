/*
 * Keeps each domain's record reachable by id and by caller key, decides whether a request reuses,
 * grows or redraws its samples, and stores the outcome. An upsert copies and fingerprints the
 * request and picks a path; the templates in the header run the sampler between a planning step
 * and its matching finish step. A plan for an existing domain holds a raw pointer into
 * records_by_key. That pointer survives rehashing but not erasure, so the record must stay in the
 * map until the finish step has run. The finish steps end by building a fresh handle from the
 * stored record.
 */
#include "turbid/domain_registry.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "turbid/turbid_hash.hpp"

namespace vexa::turbid {

// The header declares this [[noreturn]], which is why callers go on to use their lookup result
// right after the call without a return of their own.
void raise_stale_turbid_domain() {
    throw std::invalid_argument("Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}

TurbidDomainRegistry init_turbid_domain_registry() { return TurbidDomainRegistry{}; }

TurbidDomainRecord init_turbid_domain_record() {
    TurbidDomainRecord r;
    r.pool.lane.backend = static_cast<uint8_t>(NativeBackend::embree);
    return r;
}

// Folds the fields in a fixed sequence, so the result depends on the order of components and array
// entries. Property ids, revisions and sampling settings are left out: a request that differs only
// in those keeps its fingerprint. plan_upsert compares the seed and budget separately, and
// finish_keep patches changed property ids into the existing samples.
uint64_t turbid_fingerprint(const OwnedTurbidDomainDescription& d) {
    uint64_t h = kTurbidFnvOffset;
    for (const TurbidDomainComponent& c : d.components) {
        h = fnv1a_mix_u64(h, c.instance_id);
        h = fnv1a_mix_u64(h, c.component_id);
        h = fnv1a_mix_u64(h, c.medium_id);
        for (float v : c.object_to_world) h = fnv1a_mix_value(h, v);
        for (float v : c.bounds_min) h = fnv1a_mix_value(h, v);
        for (float v : c.bounds_max) h = fnv1a_mix_value(h, v);
        h = fnv1a_mix_value(h, c.leaf_area_density);
        h = fnv1a_mix_value(h, c.leaf_length);
        h = fnv1a_mix_value(h, c.leaf_width);
        h = fnv1a_mix_value(h, c.sidedness);
        h = fnv1a_mix_value(h, c.leaf_angle_distribution);
        h = fnv1a_mix_value(h, c.boundary_geometry_kind);
        h = fnv1a_mix_u64(h, c.geometry_id);
        h = fnv1a_mix_value(h, c.closed_orientation);
        h = fnv1a_mix_u64(h, c.parent_medium_id);
        h = fnv1a_mix_u64(h, c.related_medium_id);
    }
    for (uint64_t v : d.overlap_offsets) h = fnv1a_mix_u64(h, v);
    for (uint64_t v : d.overlap_medium_ids) h = fnv1a_mix_u64(h, v);
    for (float v : d.vertices) h = fnv1a_mix_value(h, v);
    for (uint32_t v : d.triangles) h = fnv1a_mix_value(h, v);
    for (const std::vector<uint64_t>* offsets : {&d.component_vertex_offsets, &d.component_triangle_offsets,
                                                 &d.component_part_offsets, &d.part_vertex_offsets,
                                                 &d.part_triangle_offsets})
        for (uint64_t v : *offsets) h = fnv1a_mix_u64(h, v);
    return h;
}

// Resolves in two hops, id to key and then key to record. The returned reference lasts until that
// record is erased.
TurbidDomainRecord& lookup_turbid_domain_handle(TurbidDomainRegistry& registry, uint64_t domain_id) {
    const auto key = registry.keys_by_id.find(domain_id);
    if (key == registry.keys_by_id.end()) raise_stale_turbid_domain();
    const auto record = registry.records_by_key.find(key->second);
    // An id whose key has no record means the two maps disagree. That is a broken registry and not
    // a stale handle, hence the different exception type.
    if (record == registry.records_by_key.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return record->second;
}

const TurbidDomainRecord& lookup_turbid_domain_handle(const TurbidDomainRegistry& registry, uint64_t domain_id) {
    // The cast only reuses the two lookups above; the non-const overload modifies nothing, and the
    // result becomes const again on return.
    return lookup_turbid_domain_handle(const_cast<TurbidDomainRegistry&>(registry), domain_id);
}

// The handle is a snapshot by value, so later changes to the record do not reach it. The requested
// and resident budgets can differ: after a request for 64 samples against a pool built for 256, it
// reports 64 requested and 256 resident.
TurbidDomainHandle make_turbid_domain_handle(const TurbidDomainRegistry& registry, uint64_t domain_id) {
    const TurbidDomainRecord& r = lookup_turbid_domain_handle(registry, domain_id);
    const TurbidDomainDescriptionView& v = r.description.view;
    TurbidDomainHandle h;
    h.domain_key = v.domain_key;
    h.domain_id = r.domain_id;
    h.domain_revision = v.domain_revision;
    h.geometry_revision = v.geometry_revision;
    h.transport_revision = v.transport_revision;
    h.property_revision = v.property_revision;
    h.illumination_revision = v.illumination_revision;
    h.microclimate_revision = v.microclimate_revision;
    h.sampling_revision = r.pool.sampling_revision;
    h.requested_sample_budget = r.requested_sample_budget;
    h.resident_sample_budget = r.pool.settings.sample_budget;
    h.owner_count = r.pool.sample_owners.size();
    h.sample_count = r.pool.samples.size();
    h.build_count = r.build_count;
    h.extension_count = r.extension_count;
    h.resident_revision = r.resident_revision;
    h.executor = r.pool.lane.executor;
    h.native = r.pool.lane.native;
    return h;
}

std::vector<uint64_t> sorted_turbid_domain_ids(const TurbidDomainRegistry& registry) {
    std::vector<uint64_t> ids;
    ids.reserve(registry.keys_by_id.size());
    for (const auto& [id, key] : registry.keys_by_id) ids.push_back(id);
    // unordered_map iteration has no defined order, so the sort is what makes the result
    // repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Drops every domain whose id is not listed. With ids 1, 2 and 3 held and {1, 3} passed, domain 2
// goes; an empty list clears both maps, and listed ids the registry does not hold have no effect.
void retain_batch_turbid_domains(TurbidDomainRegistry& registry, const std::vector<uint64_t>& ids) {
    const std::unordered_set<uint64_t> keep(ids.begin(), ids.end());
    for (auto it = registry.keys_by_id.begin(); it != registry.keys_by_id.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        // The record goes first because its key is read from the id entry, which the next line
        // destroys. Continuing from the iterator that erase returns keeps the loop valid.
        registry.records_by_key.erase(it->second);
        it = registry.keys_by_id.erase(it);
    }
}

// Requires each owner's old samples to reappear, in order, at the start of that owner's new range.
// Ranges may move as earlier owners grow: with old offsets 0, 2, 4 and new offsets 0, 3, 6, the
// second owner's old samples 2 and 3 are compared with new samples 3 and 4.
void check_turbid_extension(const TurbidSampleSet& old_pool, const TurbidSampleSet& new_pool) {
    const size_t owners = old_pool.sample_owners.size();
    if (new_pool.sample_owners.size() != owners || old_pool.owner_offsets.size() != owners + 1 ||
        new_pool.owner_offsets.size() != owners + 1)
        throw std::runtime_error("Turbid owner set changed during extension");
    for (size_t o = 0; o < owners; ++o) {
        const uint64_t old_begin = old_pool.owner_offsets[o], old_end = old_pool.owner_offsets[o + 1];
        const uint64_t new_begin = new_pool.owner_offsets[o], new_end = new_pool.owner_offsets[o + 1];
        // The order tests come first so that the unsigned subtractions at the end cannot wrap. The
        // bounds tests are what let the loop below index both sample arrays.
        if (old_end < old_begin || new_end < new_begin || old_end > old_pool.samples.size() ||
            new_end > new_pool.samples.size() || new_end - new_begin < old_end - old_begin)
            throw std::runtime_error("Turbid accepted prefix shrank");
        for (uint64_t i = 0; i < old_end - old_begin; ++i) {
            const TurbidLeafAreaSample& a = old_pool.samples[static_cast<size_t>(old_begin + i)];
            const TurbidLeafAreaSample& b = new_pool.samples[static_cast<size_t>(new_begin + i)];
            // Positions and normals are compared byte for byte, so even 0.0 against -0.0 counts as
            // a change. Property ids are not part of the comparison.
            if (a.sample_id != b.sample_id || std::memcmp(a.position, b.position, sizeof a.position) != 0 ||
                std::memcmp(a.normal, b.normal, sizeof a.normal) != 0 || a.instance_id != b.instance_id ||
                a.component_id != b.component_id || a.medium_id != b.medium_id)
                throw std::runtime_error(
                    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
        }
    }
}

// Compares by position, so the same components in another order count as different.
bool same_turbid_property_ids(const std::vector<TurbidDomainComponent>& a, const std::vector<TurbidDomainComponent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(a[i].property_ids, b[i].property_ids, sizeof a[i].property_ids) != 0) return false;
    return true;
}

void patch_turbid_sample_property_ids(const std::vector<TurbidDomainComponent>& components, TurbidSampleSet& pool) {
    // Both size checks run before the first write, so a mismatch throws with the pool unchanged.
    if (components.size() != pool.sample_owners.size() || pool.owner_offsets.size() != components.size() + 1)
        throw std::invalid_argument("Turbid property owner count changed");
    for (size_t o = 0; o < components.size(); ++o) {
        // The end is clamped to the sample count, so an offset beyond the pool cannot cause a
        // write outside it.
        const uint64_t end = std::min<uint64_t>(pool.owner_offsets[o + 1], pool.samples.size());
        for (uint64_t s = pool.owner_offsets[o]; s < end; ++s)
            std::memcpy(pool.samples[static_cast<size_t>(s)].property_ids, components[o].property_ids,
                        sizeof components[o].property_ids);
    }
}

namespace registry_detail {

namespace {
void refresh_and_validate(OwnedTurbidDomainDescription& d) {
    refresh_turbid_description_view(d);
    validate_turbid_domain_description(d.view);
    validate_turbid_sampling_settings(d.view.settings);
}
}  // namespace

// Changes nothing in the registry; it only reports which path the caller must finish. For an
// existing key, different content or a different seed means resample. Otherwise the budget
// decides: against a resident budget of 256, a request for 512 extends, while 256 or 128 keeps.
UpsertPlan plan_upsert(TurbidDomainRegistry& registry, const TurbidDomainDescriptionView& view) {
    UpsertPlan plan;
    plan.copy = make_owned_turbid_domain_description(view);
    plan.fingerprint = turbid_fingerprint(plan.copy);
    const auto found = registry.records_by_key.find(view.domain_key);
    if (found == registry.records_by_key.end()) {
        plan.path = UpsertPath::create;
        return plan;
    }
    plan.record = &found->second;
    const TurbidDomainRecord& r = found->second;
    // The resident side of the budget test below comes from the pool, not the stored description,
    // because finish_keep may have stored a description that asks for fewer samples than the pool
    // was built for.
    const bool same_content = plan.fingerprint == r.fingerprint &&
                              plan.copy.view.settings.seed == r.description.view.settings.seed;
    if (!same_content)
        plan.path = UpsertPath::resample;
    else if (plan.copy.view.settings.sample_budget > r.pool.settings.sample_budget)
        plan.path = UpsertPath::extend;
    else
        plan.path = UpsertPath::keep;
    return plan;
}

// Runs after sampling has succeeded, so a sampler that throws leaves neither map with an entry for
// the new domain.
TurbidDomainHandle finish_create(TurbidDomainRegistry& registry, UpsertPlan& plan, uint64_t domain_id,
                                 TurbidSampleSet&& pool) {
    TurbidDomainRecord r = init_turbid_domain_record();
    r.domain_id = domain_id;
    r.description = std::move(plan.copy);
    r.pool = std::move(pool);
    r.fingerprint = plan.fingerprint;
    r.build_count = 1;
    r.resident_revision = 1;
    r.requested_sample_budget = r.description.view.settings.sample_budget;
    // The key is read from the record because plan.copy has already been moved from, and before
    // the record itself is moved into the map.
    const uint64_t key = r.description.view.domain_key;
    registry.records_by_key[key] = std::move(r);
    registry.keys_by_id[domain_id] = key;
    return make_turbid_domain_handle(registry, domain_id);
}

// Accepts a request whose content and seed match the resident pool without redrawing samples.
// Domain and geometry revisions stay as stored, and the four maxima below stop a request with
// older numbers from moving a revision backwards: stored 5 and requested 3 gives 5.
TurbidDomainHandle finish_keep(TurbidDomainRegistry& registry, UpsertPlan& plan) {
    TurbidDomainRecord& r = *plan.record;
    OwnedTurbidDomainDescription& c = plan.copy;
    const TurbidDomainDescriptionView& old_view = r.description.view;
    c.view.domain_revision = old_view.domain_revision;
    c.view.geometry_revision = old_view.geometry_revision;
    c.view.transport_revision = std::max(old_view.transport_revision, c.view.transport_revision);
    c.view.property_revision = std::max(old_view.property_revision, c.view.property_revision);
    c.view.illumination_revision = std::max(old_view.illumination_revision, c.view.illumination_revision);
    c.view.microclimate_revision = std::max(old_view.microclimate_revision, c.view.microclimate_revision);

    // Starts from the pool's own settings so that its sample budget and seed survive. Only
    // quality, the orientation bins and the leaf cell limit are taken from the request.
    TurbidSamplingSettings settings = r.pool.settings;
    const TurbidSamplingSettings& req = c.view.settings;
    const bool orientation_same = settings.orientation_theta_bins == req.orientation_theta_bins &&
                                  settings.orientation_phi_bins == req.orientation_phi_bins &&
                                  settings.max_samples_per_leaf_cell == req.max_samples_per_leaf_cell;
    settings.quality = req.quality;
    settings.orientation_theta_bins = req.orientation_theta_bins;
    settings.orientation_phi_bins = req.orientation_phi_bins;
    settings.max_samples_per_leaf_cell = req.max_samples_per_leaf_cell;
    // Changing the bins or the leaf cell limit advances the sampling revision even though no
    // sample is redrawn; a change of quality alone does not.
    const uint64_t sampling_revision = orientation_same ? r.pool.sampling_revision
                                                        : next_turbid_revision(r.pool.sampling_revision,
                                                                               c.view.sampling_revision);
    c.view.sampling_revision = sampling_revision;
    // Validation comes before the first write to the record, so a rejected request leaves the
    // stored domain as it was.
    refresh_and_validate(c);

    const bool patch = !same_turbid_property_ids(c.components, r.description.components);
    // The resident revision moves only when sample property ids are rewritten. The new value is
    // computed before the patch, so a failure there leaves the pool untouched.
    const uint64_t resident = patch ? next_turbid_revision(r.resident_revision, r.resident_revision) : r.resident_revision;
    if (patch) patch_turbid_sample_property_ids(c.components, r.pool);
    r.resident_revision = resident;
    r.pool.settings = settings;
    r.pool.sampling_revision = sampling_revision;
    r.requested_sample_budget = c.view.settings.sample_budget;
    r.description = std::move(c);
    return make_turbid_domain_handle(registry, r.domain_id);
}

// Changes only the plan's copy, so the record still describes the old pool if sampling fails. The
// geometry revision advances when the fingerprint changed; a resample caused by a new seed alone
// takes the larger of the stored and requested values.
void prepare_resample(UpsertPlan& plan) {
    const TurbidDomainRecord& r = *plan.record;
    OwnedTurbidDomainDescription& c = plan.copy;
    const TurbidDomainDescriptionView& old_view = r.description.view;
    c.view.domain_revision = next_turbid_revision(old_view.domain_revision, c.view.domain_revision);
    c.view.geometry_revision = plan.fingerprint != r.fingerprint
                                   ? next_turbid_revision(old_view.geometry_revision, c.view.geometry_revision)
                                   : std::max(old_view.geometry_revision, c.view.geometry_revision);
    c.view.sampling_revision = next_turbid_revision(r.pool.sampling_revision, c.view.sampling_revision);
    // Fails before the sampler runs rather than after.
    next_turbid_revision(r.resident_revision, 0);
    refresh_turbid_description_view(c);
}

// The resident revision is computed first, before any other field changes, so a failure there
// leaves the record whole. The extension count carries over from earlier builds.
TurbidDomainHandle finish_resample(TurbidDomainRegistry& registry, UpsertPlan& plan, TurbidSampleSet&& pool) {
    TurbidDomainRecord& r = *plan.record;
    r.resident_revision = next_turbid_revision(r.resident_revision, 0);
    r.build_count += 1;
    r.fingerprint = plan.fingerprint;
    r.requested_sample_budget = plan.copy.view.settings.sample_budget;
    r.description = std::move(plan.copy);
    r.pool = std::move(pool);
    return make_turbid_domain_handle(registry, r.domain_id);
}

// Records the requested budget even when the pool is already large enough, so the handle reports
// the latest request.
ExtendPlan plan_extend(TurbidDomainRegistry& registry, uint64_t domain_id, const TurbidSamplingSettings& settings) {
    if (!registry.keys_by_id.count(domain_id)) raise_stale_turbid_domain();
    ExtendPlan plan;
    plan.record = &lookup_turbid_domain_handle(registry, domain_id);
    TurbidDomainRecord& r = *plan.record;
    validate_turbid_sampling_settings(settings);
    r.requested_sample_budget = settings.sample_budget;
    if (settings.seed != r.description.view.settings.seed)
        throw std::invalid_argument("Changing the Turbid seed requires a domain rebuild");
    // Returns with grow false and an empty copy; the caller then makes a handle directly and must
    // not pass this plan to finish_extend.
    if (settings.sample_budget <= r.pool.settings.sample_budget) return plan;
    plan.grow = true;
    plan.copy = r.description;
    // The new budget also scales the candidate limit below: 4096 samples give 4194304. The product
    // is taken in 64 bits and capped, since a budget of 4194304 already yields 4294967296, one
    // more than 32 bits hold.
    plan.copy.view.settings = settings;
    // The candidate limit grows with the budget as a fresh description's does (1024 per sample); the limit of
    // the first, smaller budget would refuse every extension beyond 1024 times it.
    plan.copy.view.candidate_limit =
        std::max<uint32_t>(plan.copy.view.candidate_limit,
                           static_cast<uint32_t>(std::min<uint64_t>(1024ull * settings.sample_budget, 0xFFFFFFFFull)));
    plan.copy.view.sampling_revision = next_turbid_revision(r.pool.sampling_revision, plan.copy.view.sampling_revision);
    // The result is discarded; the call is here so that a failure surfaces before sampling.
    // finish_extend computes the value again when it stores the pool.
    next_turbid_revision(r.resident_revision, 0);
    refresh_turbid_description_view(plan.copy);
    return plan;
}

TurbidDomainHandle finish_extend(TurbidDomainRegistry& registry, ExtendPlan& plan, TurbidSampleSet&& pool) {
    TurbidDomainRecord& r = *plan.record;
    // Must run before the moves: it needs the old pool for comparison, and a throw here leaves the
    // old description and pool in place.
    check_turbid_extension(r.pool, pool);
    r.description = std::move(plan.copy);
    r.pool = std::move(pool);
    r.extension_count += 1;
    r.resident_revision = next_turbid_revision(r.resident_revision, 0);
    return make_turbid_domain_handle(registry, r.domain_id);
}

}  // namespace registry_detail

}  // namespace vexa::turbid
