/*
 * Turns a radiation contract into the flat optics and active-media tables that a transport run
 * indexes. Both radiation builders first pass through the same rule step, which validates the
 * contract, resolves overlaps into lists of owner indices and folds per-owner optics into
 * per-medium rows. One builder then stores each active list once per owner and only counts its
 * expansion, while the other writes the list out for each sample. Owner order is the shared key:
 * contract owners, overlap offsets and sample offsets are all indexed by the same owner position.
 */
#include "turbid/turbid_media_optics.hpp"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "physics/process_inputs.hpp"

namespace vexa::turbid {

namespace {

// Largest signed 32-bit value, so a count that passes this limit also fits the uint32_t offsets.
constexpr uint64_t kActiveIndexLimit = 2147483647ull;

struct MediaRules {
    std::vector<std::vector<uint32_t>> active_owners;  // per owner: owners whose media are active at its samples
    // Flattened by medium, then band: medium m, band j sits at m * B + j.
    std::vector<float> reflectance, back_reflectance, transmittance;
};

// Steps shared by both builders: contract check, transport ids, owner index, active lists, medium optics.
void check_transport_ids(int32_t medium, int32_t instance, uint64_t media, uint64_t instances) {
    // The sign is tested first because a negative id cast to uint64_t becomes huge and would be
    // refused, while here it passes as no medium.
    if (medium >= 0 && static_cast<uint64_t>(medium) >= media)
        throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
    if (instance >= 0 && static_cast<uint64_t>(instance) >= instances)
        throw std::invalid_argument("Turbid transport instance ID is not resident in the scene");
}

MediaRules apply_media_rules(const TurbidDomainRecord& record, const TurbidRadiationContract& c, uint64_t media,
                             uint64_t instances, uint64_t bands) {
    const TurbidDomainDescriptionView& d = record.description.view;
    // Runs before anything is indexed, since the code below uses the transport medium id directly
    // as a row number.
    validate_turbid_radiation_contract(c, d);
    if (media == 0) throw std::invalid_argument("Turbid radiation requires resident optical media");
    const uint64_t O = c.owners.size(), B = c.wavelengths.size();
    check_turbid_radiation_bands(B, bands);
    // The contract check has refused negative ids.
    for (const TurbidRadiationOwner& o : c.owners)
        check_transport_ids(o.transport_medium_id, o.transport_instance_id, media, instances);
    std::vector<uint64_t> owner_media(O);
    for (uint64_t i = 0; i < O; ++i) owner_media[i] = c.owners[i].medium_id;
    MediaRules r;
    r.active_owners =
        turbid_overlap_active_owners(d, owner_media, "Turbid radiation overlap references an unknown owner");
    const uint64_t size = checked_shape_product({media, B}, "Turbid radiation medium optics");
    r.reflectance.assign(size, 0.0f);
    r.back_reflectance.assign(size, 0.0f);
    r.transmittance.assign(size, 0.0f);
    // Marks media whose row is already written. The first owner naming a medium fills its row, and
    // later owners sharing it must match exactly in each band. Media that no owner names keep
    // zeros.
    std::vector<bool> filled(media, false);
    for (uint64_t i = 0; i < O; ++i) {
        const int32_t m = c.owners[i].transport_medium_id;
        // With B = 3, owner 2 on medium 1 copies contract entries 6 to 8 into table entries 3 to
        // 5.
        const uint64_t row = static_cast<uint64_t>(m) * B, own = i * B;
        for (uint64_t j = 0; j < B; ++j) {
            if (!filled[m]) {
                r.reflectance[row + j] = c.reflectance[own + j];
                r.back_reflectance[row + j] = c.back_reflectance[own + j];
                r.transmittance[row + j] = c.transmittance[own + j];
            } else if (r.reflectance[row + j] != c.reflectance[own + j] ||
                       r.back_reflectance[row + j] != c.back_reflectance[own + j] ||
                       r.transmittance[row + j] != c.transmittance[own + j]) {
                throw std::invalid_argument("shared Turbid transport medium has conflicting optics");
            }
        }
        // Set only after the band loop; set inside it, the first owner's second band would be
        // compared with the initial zeros.
        filled[m] = true;
    }
    return r;
}

}  // namespace

void check_turbid_radiation_bands(uint64_t request_bands, uint64_t scene_bands) {
    if (request_bands != scene_bands)
        throw std::invalid_argument("wavelengths length must equal the scene's band count (the request gives " +
                                    std::to_string(request_bands) + " bands, the scene has " +
                                    std::to_string(scene_bands) + ")");
}

void check_turbid_energy_balance_transport(const TurbidEnergyBalanceContract& c, uint64_t media, uint64_t instances) {
    for (const TurbidEnergyBalanceOwnerParameters& o : c.owners)
        check_transport_ids(o.transport_medium_id, o.transport_instance_id, media, instances);
}

std::vector<std::vector<uint32_t>> turbid_overlap_active_owners(const TurbidDomainDescriptionView& d,
                                                                const std::vector<uint64_t>& owner_media,
                                                                const char* unknown) {
    const uint64_t O = owner_media.size();
    std::unordered_map<uint64_t, uint32_t> index;
    index.reserve(O);
    // emplace keeps the first entry, so when several owners hold the same medium id, an overlap
    // naming it resolves to the lowest owner index.
    for (uint64_t i = 0; i < O; ++i) index.emplace(owner_media[i], static_cast<uint32_t>(i));
    std::vector<std::vector<uint32_t>> active(O);
    for (uint64_t i = 0; i < O; ++i) {
        std::vector<uint32_t>& list = active[i];
        list.push_back(static_cast<uint32_t>(i));
        // Offsets {0, 2, 2, 3} give owner 0 entries 0 and 1, owner 1 none and owner 2 entry 2. An
        // offset table too short for this owner yields an empty range, leaving the owner alone in
        // its list.
        const uint64_t lo = i < d.overlap_offsets.size ? d.overlap_offsets.data[i] : 0;
        const uint64_t hi = i + 1 < d.overlap_offsets.size ? d.overlap_offsets.data[i + 1] : lo;
        for (uint64_t e = lo; e < hi; ++e) {
            const auto it = index.find(d.overlap_medium_ids.data[e]);
            if (it == index.end()) throw std::invalid_argument(unknown);
            // The list starts with the owner itself, so this scan drops repeated media and also an
            // overlap entry that resolves back to the owner.
            bool held = false;
            for (uint32_t o : list) held = held || o == it->second;
            if (!held) list.push_back(it->second);
        }
    }
    return active;
}

// Both transport id vectors are indexed by the owner indices inside active_owners, so they need an
// entry for each owner.
TurbidMediaOpticsTable turbid_owner_active_table(const TurbidDomainRecord& record,
                                                 const std::vector<int32_t>& transport_medium_ids,
                                                 const std::vector<int32_t>& transport_instance_ids,
                                                 const std::vector<std::vector<uint32_t>>& active_owners,
                                                 const char* shape, const char* overflow) {
    TurbidMediaOpticsTable t;
    const uint64_t O = active_owners.size();
    t.owner_transport_medium_ids = transport_medium_ids;
    t.owner_transport_instance_ids = transport_instance_ids;
    t.active_offsets.push_back(0);
    const std::vector<uint64_t>& offsets = record.pool.owner_offsets;
    for (uint64_t i = 0; i < O; ++i) {
        // An owner without a closing offset counts as having no samples: it adds nothing to the
        // expanded count, but its active list is still stored.
        const uint64_t samples = i + 1 < offsets.size() ? offsets[i + 1] - offsets[i] : 0;
        // An owner with 100 samples and 3 active owners contributes 300 expanded entries, though
        // only 3 are stored here.
        const uint64_t expanded = checked_shape_product({samples, active_owners[i].size()}, shape);
        if (t.expanded_count + expanded > kActiveIndexLimit) throw std::overflow_error(overflow);
        t.expanded_count += expanded;
        for (uint32_t o : active_owners[i]) {
            t.active_medium_ids.push_back(transport_medium_ids[o]);
            t.active_instance_ids.push_back(transport_instance_ids[o]);
        }
        // Closes this owner's range. Lists of lengths 2, 1 and 2 produce offsets 0, 2, 3, 5, so
        // owner 1 reads entry 2 only.
        t.active_offsets.push_back(static_cast<uint32_t>(t.active_medium_ids.size()));
    }
    return t;
}

TurbidMediaOpticsTable build_turbid_radiation_media(const TurbidDomainRecord& record,
                                                    const TurbidRadiationContract& c, uint64_t media,
                                                    uint64_t instances, uint64_t bands) {
    MediaRules r = apply_media_rules(record, c, media, instances, bands);
    const uint64_t O = c.owners.size();
    std::vector<int32_t> medium(O), instance(O);
    for (uint64_t i = 0; i < O; ++i) {
        medium[i] = c.owners[i].transport_medium_id;
        instance[i] = c.owners[i].transport_instance_id;
    }
    // Reads the active lists from the rule result; the optics arrays are separate members and are
    // moved out afterwards without a copy.
    TurbidMediaOpticsTable t =
        turbid_owner_active_table(record, medium, instance, r.active_owners, "Turbid radiation expanded active media",
                                  "Turbid radiation active-medium index overflow");
    t.medium_reflectance = std::move(r.reflectance);
    t.medium_back_reflectance = std::move(r.back_reflectance);
    t.medium_transmittance = std::move(r.transmittance);
    t.sky_radiance = c.sky_radiance;
    return t;
}

TurbidSampleOpticsTable build_turbid_radiation_media_embree(const TurbidDomainRecord& record,
                                                            const TurbidRadiationContract& c, uint64_t media,
                                                            uint64_t instances, uint64_t bands) {
    MediaRules r = apply_media_rules(record, c, media, instances, bands);
    TurbidSampleOpticsTable t;
    const std::vector<TurbidLeafAreaSample>& samples = record.pool.samples;
    const std::vector<uint64_t>& offsets = record.pool.owner_offsets;
    const uint64_t n = samples.size();
    t.sample_positions.reserve(3 * n);
    t.sample_normals.reserve(3 * n);
    t.sample_transport_medium_ids.reserve(n);
    t.sample_transport_instance_ids.reserve(n);
    t.active_offsets.reserve(n + 1);
    t.active_offsets.push_back(0);
    // Walks samples owner by owner through the offsets, so each output row follows pool order and
    // takes its transport ids from the owning entry.
    for (uint64_t i = 0; i < c.owners.size() && i + 1 < offsets.size(); ++i) {
        for (uint64_t s = offsets[i]; s < offsets[i + 1]; ++s) {
            const TurbidLeafAreaSample& q = samples[s];
            t.sample_positions.insert(t.sample_positions.end(), q.position, q.position + 3);
            t.sample_normals.insert(t.sample_normals.end(), q.normal, q.normal + 3);
            t.sample_transport_medium_ids.push_back(c.owners[i].transport_medium_id);
            t.sample_transport_instance_ids.push_back(c.owners[i].transport_instance_id);
            // The owner's whole list is repeated for each of its samples: two samples with two
            // active owners append four entries and the offsets 2 and 4.
            for (uint32_t o : r.active_owners[i]) {
                t.active_medium_ids.push_back(c.owners[o].transport_medium_id);
                t.active_instance_ids.push_back(c.owners[o].transport_instance_id);
            }
            // Checked after each sample's append and before the size is narrowed to 32 bits, so a
            // truncated offset is never stored.
            if (t.active_medium_ids.size() > kActiveIndexLimit)
                throw std::overflow_error("Turbid radiation active-medium index overflow");
            t.active_offsets.push_back(static_cast<uint32_t>(t.active_medium_ids.size()));
        }
    }
    t.medium_reflectance = std::move(r.reflectance);
    t.medium_back_reflectance = std::move(r.back_reflectance);
    t.medium_transmittance = std::move(r.transmittance);
    t.sky_radiance = c.sky_radiance;
    return t;
}

}  // namespace vexa::turbid
