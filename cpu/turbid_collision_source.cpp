/*
 * Reads the source value stored in resident Turbid fields for a leaf collision on the CPU. An
 * instance id leads to its scene part, the part to a domain, and the domain to a field of the
 * wanted kind; the collision point and leaf normal then pick a cell and an orientation bin of that
 * field. The tracer enters through turbid_collision_emission, which remembers per thread which
 * field serves an instance and refills one buffer with a value per band. A missing field is a
 * normal answer there (null), while a field that cannot supply a value raises an error.
 */
#include "cpu/turbid_collision_source.hpp"

#include "cpu/embree_scene_manager.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>
#include <stdexcept>

namespace vexa::embree {

namespace {

// Linear scan of the parts; the first one with this backend id wins, and null means the instance
// has no part.
const turbid::TurbidScenePart* part_of_instance(const turbid::TurbidDomainRegistry& registry, int32_t instance_id) {
    for (const turbid::TurbidScenePart& p : registry.relations.parts)
        if (p.backend_instance_id == instance_id) return &p;
    return nullptr;
}

}  // namespace

// A null result means no field of this kind serves the instance. Tables that contradict each other
// raise a stale error instead, so callers can treat null as a plain no.
const turbid::TurbidField* find_turbid_source_field(const turbid::TurbidFieldTable& fields,
                                                    const turbid::TurbidDomainRegistry& registry,
                                                    const turbid::TurbidStateTable& states, int32_t instance_id,
                                                    uint32_t kind) {
    const turbid::TurbidScenePart* part = part_of_instance(registry, instance_id);
    if (part == nullptr) return nullptr;
    // Stays 0 when no domain has the part's key; the lookup below then decides with 0.
    uint64_t domain_id = 0;
    for (uint64_t id : turbid::sorted_turbid_domain_ids(registry)) {
        const auto key = registry.keys_by_id.find(id);
        if (key == registry.keys_by_id.end()) turbid::raise_stale_turbid_domain();
        if (registry.records_by_key.at(key->second).description.view.domain_key == part->domain_key) {
            domain_id = id;
            break;
        }
    }
    const auto index = fields.field_by_domain.find(domain_id);
    if (index == fields.field_by_domain.end()) return nullptr;
    const auto it = fields.fields.find(index->second);
    // The domain index names a field the table no longer holds, so the two are out of step.
    if (it == fields.fields.end()) turbid::raise_stale_turbid_field();
    // The token is built from the entry just found and then checked against the registry and the
    // states, so an entry outdated by either is not returned silently.
    const turbid::TurbidField& f = turbid::lookup_turbid_field_token(fields, turbid::turbid_field_token(it->second),
                                                                     registry, states);
    return f.spectral_kind == kind ? &f : nullptr;
}

// Resolves the field anew at each call, without the per-thread cache. When none is found the null
// goes on to turbid_collision_source_value, which throws.
float lookup_turbid_collision_source(const turbid::TurbidFieldTable& fields, const turbid::TurbidDomainRegistry& registry,
                                     const turbid::TurbidStateTable& states, int32_t instance_id, Vec3f position,
                                     Vec3f normal, uint32_t kind, uint64_t band, bool back_side) {
    return turbid_collision_source_value(find_turbid_source_field(fields, registry, states, instance_id, kind), registry,
                                         instance_id, position, normal, band, back_side);
}

// Walks from instance to part to owner, finds the owner's range of cells in the field, and takes
// the deepest cell at the position. If the normal's bin is empty there it climbs towards coarser
// cells, and as a last resort takes the populated bin nearest to the normal.
float turbid_collision_source_value(const turbid::TurbidField* f, const turbid::TurbidDomainRegistry& registry,
                                    int32_t instance_id, Vec3f position, Vec3f normal, uint64_t band, bool back_side) {
    if (f == nullptr || band >= f->wavelengths.size())
        throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
    const turbid::TurbidScenePart* part = part_of_instance(registry, instance_id);
    const turbid::TurbidSceneOwner* owner = nullptr;
    if (part != nullptr)
        for (const turbid::TurbidSceneOwner& o : registry.relations.owners)
            if (o.owner_id == part->owner_id) {
                owner = &o;
                break;
            }
    if (owner == nullptr) throw std::invalid_argument("Turbid spectral collision has no authoritative transport part");
    // The field keeps its own owner list, so the registry's owner is matched by instance,
    // component and medium together; the position found also indexes the offsets and bounds.
    size_t i = 0;
    while (i < f->owners.size() && !(f->owners[i].instance_id == owner->instance_id &&
                                     f->owners[i].component_id == owner->component_id &&
                                     f->owners[i].medium_id == owner->medium_id))
        ++i;
    if (i == f->owners.size())
        throw std::invalid_argument("Turbid spectral collision owner has no resident field owner");
    // Owner i holds the cells first up to, but not including, end; hence the offsets need one
    // entry more than there are owners.
    const uint64_t first = f->owner_cell_offsets.at(i), end = f->owner_cell_offsets.at(i + 1);
    const turbid::TurbidFieldBounds& bounds = f->owner_bounds.at(i);
    if (first >= end || end > f->cells.size()) throw std::runtime_error("Turbid resident spectral source is unavailable");
    const float p[3] = {position.x, position.y, position.z};
    uint32_t cell = turbid::turbid_field_deepest_cell(f->cells.data(), first, end, p, bounds);
    const float n[3] = {normal.x, normal.y, normal.z};
    const int32_t hd_bin = turbid::turbid_field_orientation_bin_hd(n);
    uint32_t bin = hd_bin < 0 ? 0 : static_cast<uint32_t>(hd_bin);
    // Keeps the bin and climbs until an ancestor has weight in it. Parent indices count from the
    // start of the whole cell array, not from first. Writing the test as !(weight > 0) treats NaN
    // as empty too.
    while (hd_bin >= 0 && !(f->cells[cell].bins[bin].weight > 0.0) &&
           f->cells[cell].parent_index != turbid::kTurbidFieldNoParent)
        cell = f->cells[cell].parent_index;
    // Reached when the normal has no bin or no ancestor has weight in it. The search then uses the
    // owner's first cell and compares directions instead of bins.
    if (hd_bin < 0 || !(f->cells[cell].bins[bin].weight > 0.0)) {
        double d[3] = {normal.x, normal.y, normal.z};
        // Opposite normals describe the same leaf plane, so the direction is turned to z >= 0:
        // (0.6, 0, -0.8) becomes (-0.6, 0, 0.8).
        if (d[2] < 0.0)
            for (double& c : d) c = -c;
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // The negated test also refuses a NaN length.
        if (!(len > 0.0)) throw std::invalid_argument("Turbid spectral lookup normal must be non-zero");
        cell = static_cast<uint32_t>(first);
        int32_t best = -1;
        double best_dot = 0.0;
        for (uint32_t k = 0; k < turbid::kTurbidFieldBins; ++k) {
            if (!(f->cells[cell].bins[k].weight > 0.0)) continue;
            double c[3];
            turbid::turbid_field_bin_centre(k, c);
            const double dot = (c[0] * d[0] + c[1] * d[1] + c[2] * d[2]) / len;
            // The strict comparison leaves a tie with the lower bin, which keeps the choice
            // reproducible.
            if (best < 0 || dot > best_dot) {
                best = static_cast<int32_t>(k);
                best_dot = dot;
            }
        }
        if (best < 0) throw std::invalid_argument("Turbid spectral field has no populated orientation");
        bin = static_cast<uint32_t>(best);
    }
    const std::vector<float>& values = back_side ? f->spectral_source_back : f->spectral_source_front;
    // Bands vary fastest, then bins, then cells: with 2 wavelengths, cell 0, bin 3 and band 1 give
    // 2 x 3 + 1 = 7.
    const uint64_t index = f->wavelengths.size() * (static_cast<uint64_t>(cell) * turbid::kTurbidFieldBins + bin) + band;
    if (index >= values.size() || !std::isfinite(values[index]))
        throw std::runtime_error("Turbid resident spectral source is unavailable");
    return values[index];
}

// Runs at each collision, so the costly search is done once per instance and thread, and later
// calls only compare the field's revision.
const double* turbid_collision_emission(const EmbreeSceneManager& scene, int32_t instance_id, Vec3f position,
                                        Vec3f normal, uint32_t kind, bool back_side, int32_t bands) {
    if (scene.turbid_fields.fields.empty()) return nullptr;
    // Tables cannot change during a run: each worker resolves an instance's field once (with the full token
    // proof) and keeps only its id and revision, which it finds again in the table at every collision.
    struct Resolved {
        // Zero marks an instance that was resolved and has no field, so that answer is remembered
        // as well.
        uint64_t field_id = 0;
        uint64_t field_revision = 0;
    };
    struct Cache {
        const EmbreeSceneManager* scene = nullptr;
        uint64_t versions[3] = {0, 0, 0};
        uint32_t kind = 0;
        std::unordered_map<int32_t, Resolved> by_instance;
    };
    // One cache per thread needs no lock, but it outlives a run; the scene, kind and commit counts
    // tell when its entries no longer apply.
    thread_local Cache cache;
    const uint64_t versions[3] = {scene.turbid_domain_counters.commit_count, scene.turbid_state_counters.commit_count,
                                  scene.turbid_field_counters.commit_count};
    // A change of scene, kind or any of the three commit counts drops the entries together, since
    // each of them can change which field serves an instance.
    if (cache.scene != &scene || cache.kind != kind || !std::equal(versions, versions + 3, cache.versions)) {
        cache.scene = &scene;
        cache.kind = kind;
        std::copy(versions, versions + 3, cache.versions);
        cache.by_instance.clear();
    }
    auto it = cache.by_instance.find(instance_id);
    const turbid::TurbidField* field = nullptr;
    if (it != cache.by_instance.end()) {
        // The cache holds ids and not pointers, so an entry removed from the table is noticed here
        // rather than followed.
        const auto f = scene.turbid_fields.fields.find(it->second.field_id);
        if (f != scene.turbid_fields.fields.end() && f->second.field_revision == it->second.field_revision)
            field = &f->second;
        else if (it->second.field_id != 0)
            it = cache.by_instance.end();  // the table moved on under an equal version key: resolve again
    }
    if (it == cache.by_instance.end()) {
        field = find_turbid_source_field(scene.turbid_fields, scene.turbid_registry, scene.turbid_states, instance_id, kind);
        cache.by_instance[instance_id] = field ? Resolved{field->field_id, field->field_revision} : Resolved{};
    }
    if (field == nullptr) return nullptr;
    // The next call on this thread overwrites these values, also when it asks for another
    // instance; copy them to keep them longer.
    thread_local std::vector<double> out;
    out.resize(static_cast<size_t>(std::max(bands, 0)));
    for (int32_t b = 0; b < bands; ++b)
        out[static_cast<size_t>(b)] = turbid_collision_source_value(field, scene.turbid_registry, instance_id, position,
                                                                    normal, static_cast<uint64_t>(b), back_side);
    return out.data();
}

}  // namespace vexa::embree
