// Passive Turbid observation sources of thermal and SIF launches: the resident observation fields of the scene's
// emission mode, one field's own buffers or several merged into the scene manager's observation cache.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "nvidia/scene_manager.hpp"
#include "turbid/turbid_field.hpp"

namespace vexa::optix {

namespace {

// One step of an order-dependent hash in wrapping 64-bit arithmetic. The added constant makes a
// zero value change a zero hash too.
uint64_t combine(uint64_t h, uint64_t value) { return h ^ (h * 64 + h / 4 + value + 0x9E3779B97F4A7C15ull); }

// Copies addresses and counts only. The view owns nothing, and its addresses hold only until the
// field's buffers or the cache are freed.
void take(LaunchSceneView& v, const ResidentFieldBuffers& e) {
    v.obs_cells = e.cells;
    v.obs_bounds = e.bounds;
    v.obs_bins = e.bins;
    v.obs_front_source = e.front_source;
    v.obs_back_source = e.back_source;
    v.obs_instance_map = e.instance_map;
    v.obs_cell_count = e.cell_count;
    v.obs_owner_count = e.owner_count;
    v.obs_band_count = e.spectral_band_count;
    v.obs_instance_map_length = e.instance_map_length;
}

CUdeviceptr allocate(uint64_t bytes, const char* text) {
    // An empty array gets address 0, which the release, upload, copy and clear steps all skip.
    if (!bytes) return 0;
    void* p = nullptr;
    if (api().cudaMalloc(&p, bytes) != 0 || !p) throw std::runtime_error(text);
    return reinterpret_cast<CUdeviceptr>(p);
}

}  // namespace

// Can be called repeatedly, and on a partly built cache: addresses of 0 are skipped, and the final
// reset also clears the counts.
void SceneManager::release_observation_cache() const noexcept {
    ResidentFieldBuffers& c = observation_cache;
    for (CUdeviceptr* p : {&c.cells, &c.bounds, &c.bins, &c.front_source, &c.back_source, &c.instance_map}) {
        if (*p) api().cudaFree(reinterpret_cast<void*>(*p));
        *p = 0;
    }
    c = ResidentFieldBuffers{};
}

// Collects the resident fields whose spectral kind matches the view's emission mode. None leaves
// the view unchanged, one lends its own buffers, and several are concatenated into the cache,
// which is rebuilt only when the fingerprint of mode, field ids and revisions changes.
void SceneManager::merge_passive_observation_sources(LaunchSceneView& v) const {
    const uint32_t mode = v.emission_mode;
    std::vector<std::pair<const turbid::TurbidField*, const ResidentFieldBuffers*>> kept;
    // The order of the ids fixes both the fingerprint and each field's place in the merged
    // buffers, so the two later loops over the kept fields must follow it alike.
    for (uint64_t id : turbid::sorted_turbid_field_ids(turbid_fields)) {
        const auto rec = turbid_fields.fields.find(id);
        if (rec == turbid_fields.fields.end()) turbid::raise_stale_turbid_field();
        const turbid::TurbidField& f =
            turbid::lookup_turbid_field_token(turbid_fields, turbid::turbid_field_token(rec->second), turbid_domains,
                                              turbid_states);
        // Tested before residency, so a field of another kind may be absent from the device
        // without an error.
        if (f.spectral_kind != mode) continue;
        const auto res = resident_fields.find(id);
        if (res == resident_fields.end())
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        // Stores addresses of entries owned elsewhere, so the fields and their resident records
        // must stay in place until the merge ends.
        kept.emplace_back(&f, &res->second);
    }
    if (kept.empty()) return;
    if (kept.size() == 1) {
        take(v, *kept.front().second);
        return;
    }
    uint64_t h = mode, cells = 0, owners = 0;
    int32_t bands = 0;
    for (const auto& [f, e] : kept) {
        h = combine(h, f->field_id);
        h = combine(h, f->field_revision);
        cells += static_cast<uint64_t>(e->cell_count);
        owners += static_cast<uint64_t>(e->owner_count);
        // The first nonzero band count becomes the common one: counts 0, 4, 4 pass with 4 bands,
        // while 4, 0 throws.
        if (bands == 0) bands = e->spectral_band_count;
        else if (e->spectral_band_count != bands)
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    }
    if (h != observation_fingerprint) {
        // A failed rebuild leaves no cache that a later fingerprint could take for current.
        release_observation_cache();
        observation_fingerprint = 0;
        const uint64_t instances = description().instances.size();
        std::vector<turbid::TurbidObservationCellRow> cell_rows;
        std::vector<float> bound_rows;
        // An entry of -1 marks an instance that no field has claimed.
        std::vector<int32_t> map(instances, -1);
        cell_rows.reserve(cells);
        bound_rows.reserve(8 * owners);
        uint64_t C = 0, O = 0;
        for (const auto& [f, e] : kept) {
            for (turbid::TurbidObservationCellRow r : turbid::pack_turbid_observation_rows(*f)) {
                // Indices local to a field become indices into the merged arrays. After a first
                // field of 10 cells and 3 owners, parent 2 becomes 12 and owner 1 becomes 4, while
                // parent -1 stays as it is.
                if (r.parent != -1) r.parent += static_cast<int32_t>(C);
                r.owner += static_cast<int32_t>(O);
                cell_rows.push_back(r);
            }
            for (const turbid::TurbidFieldBounds& b : f->owner_bounds)
                bound_rows.insert(bound_rows.end(), {b.min[0], b.min[1], b.min[2], 0.0f, b.max[0], b.max[1], b.max[2], 0.0f});
            // A map made for fewer instances than the scene now has is read only as far as it reaches.
            const uint64_t n = std::min<uint64_t>(instances, static_cast<uint64_t>(std::max(e->instance_map_length, 0)));
            std::vector<int32_t> field_map(n, -1);
            if (n && e->instance_map)
                cuda_check(api().cudaMemcpy(field_map.data(), reinterpret_cast<const void*>(e->instance_map), 4 * n,
                                            cudaMemcpyDeviceToHost),
                           "resident Turbid observation instance-map download");
            for (uint64_t j = 0; j < n; ++j) {
                if (field_map[j] < 0) continue;
                // An instance can point to one owner only, so a second claim is an error rather
                // than an overwrite.
                if (map[j] >= 0)
                    throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
                map[j] = field_map[j] + static_cast<int32_t>(O);
            }
            // The offsets advance by the resident counts, so a field must pack exactly that many
            // cell rows and owner bounds, or the indices of later fields would miss their rows.
            C += static_cast<uint64_t>(e->cell_count);
            O += static_cast<uint64_t>(e->owner_count);
        }
        // Allocations go straight into the member through this reference, so if a later step
        // throws, the next release still finds and frees them.
        ResidentFieldBuffers& c = observation_cache;
        const uint64_t B = static_cast<uint64_t>(std::max(bands, 0));
        c.cells = allocate(24 * cell_rows.size(), "resident Turbid observation cell allocation failed");
        c.bounds = allocate(4 * bound_rows.size(), "resident Turbid observation bounds allocation failed");
        c.bins = allocate(1024 * cells, "resident Turbid observation bin allocation failed");
        // Sources take 128 bytes per band and cell: 4 bands and 15 cells need 7680 bytes.
        c.front_source = allocate(B * cells * 128, "resident Turbid front-source allocation failed");
        c.back_source = allocate(B * cells * 128, "resident Turbid back-source allocation failed");
        c.instance_map = allocate(4 * instances, "resident Turbid observation map allocation failed");
        auto upload = [](CUdeviceptr dst, const void* src, uint64_t bytes, const char* label) {
            if (bytes)
                cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(dst), src, bytes, cudaMemcpyHostToDevice), label);
        };
        upload(c.cells, cell_rows.data(), 24 * cell_rows.size(), "resident Turbid observation cell upload");
        upload(c.bounds, bound_rows.data(), 4 * bound_rows.size(), "resident Turbid observation bounds upload");
        upload(c.instance_map, map.data(), 4 * instances, "resident Turbid observation map upload");
        auto copy = [](CUdeviceptr dst, uint64_t offset, CUdeviceptr src, uint64_t bytes, const char* label) {
            if (bytes && src)
                cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(dst + offset), reinterpret_cast<const void*>(src),
                                            bytes, cudaMemcpyDeviceToDevice),
                           label);
        };
        // A field without spectra ahead of the first with bands contributes zero sources, not stale memory.
        for (CUdeviceptr p : {c.front_source, c.back_source})
            if (p) cuda_check(api().cudaMemset(reinterpret_cast<void*>(p), 0, B * cells * 128),
                              "resident Turbid observation spectral clear");
        // Restarts the cell offset for a second pass, which must place each field's bins and
        // sources at the same cell positions as its rows above.
        C = 0;
        for (const auto& [f, e] : kept) {
            const uint64_t n = static_cast<uint64_t>(e->cell_count);
            copy(c.bins, 1024 * C, e->bins, 1024 * n, "resident Turbid observation bin copy");
            // A field's sources hold its own bands: none for a field without bands (its block stays zero).
            const uint64_t own = e->spectral_band_count > 0 ? B : 0;
            // A field's block starts after the blocks of all cells before it, at the common band
            // count: with 4 bands and 10 earlier cells, at byte 5120.
            copy(c.front_source, B * C * 128, e->front_source, own * n * 128, "resident Turbid observation spectral copy");
            copy(c.back_source, B * C * 128, e->back_source, own * n * 128, "resident Turbid observation spectral copy");
            C += n;
        }
        c.cell_count = static_cast<int32_t>(cells);
        c.owner_count = static_cast<int32_t>(owners);
        c.instance_map_length = static_cast<int32_t>(instances);
        c.spectral_band_count = bands;
        // Stored last, so a throw anywhere above leaves it 0 and the next call does not mistake a
        // half-filled cache for a finished one.
        observation_fingerprint = h;
    }
    take(v, observation_cache);
}

}  // namespace vexa::optix
