// NVIDIA lane of the Turbid field commit: per changed field the planned octree and owner bounds uploaded, the bins
// (and spectral sources) built on the device from the resident domain samples and state values, an instance map,
// all behind numbered fault stages and swapped in whole; device lookups and the readback diagnostics.
#include <algorithm>
#include <cstring>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/turbid_field_records.hpp"
#include "nvidia/resident_commit_steps.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/turbid_field_builder.hpp"
#include "physics/process_inputs.hpp"
#include "scene/transport_records.hpp"
#include "turbid/resident_tables.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"

namespace vexa::optix {

namespace {

// Tells a carried-over row from a replaced one when old rows are released. A rebuilt field gets a
// complete new row, whereas a carried-over one agrees in all six pointers.
bool same_buffers(const ResidentFieldBuffers& a, const ResidentFieldBuffers& b) {
    return a.cells == b.cells && a.bounds == b.bounds && a.bins == b.bins && a.front_source == b.front_source &&
           a.back_source == b.back_source && a.instance_map == b.instance_map;
}

// The host octree as the kernels read it. The kernels rely on the host plan's pre-order (owners in order, a
// cell before its subtree, children in octant order); a table out of that order is refused.
std::vector<dev::DeviceTurbidFieldCell> pack_cells(const turbid::TurbidField& f) {
    // One row per host cell at the same index. Positions must not change, because parent_index and
    // the owner cell offsets refer to them.
    std::vector<dev::DeviceTurbidFieldCell> rows(f.cells.size());
    uint64_t previous = 0;
    for (size_t i = 0; i < f.cells.size(); ++i) {
        const turbid::TurbidFieldCell& c = f.cells[i];
        // Clamped so that the subtraction in the shift below cannot wrap around.
        const uint32_t depth = c.depth < turbid::kTurbidFieldMaxDepth ? c.depth : turbid::kTurbidFieldMaxDepth;
        // Sort key with the owner from bit 40 up, the Morton code aligned to the deepest level in
        // the middle, and the depth in the low 4 bits. If the maximum depth were 3, code 2 at
        // depth 1 would align to 2 << 6 = 128, and its first child, code 16 at depth 2, to 16 << 3
        // = 128 as well; the lower depth then puts the parent first. The middle has 36 bits,
        // enough for 12 levels of 3 bits.
        const uint64_t order = (static_cast<uint64_t>(c.owner_index) << 40) |
                               ((c.morton_code << (3 * (turbid::kTurbidFieldMaxDepth - depth))) << 4) | depth;
        // The comparison is strict, so a repeated cell is refused too. The first cell is exempt
        // because a root of owner 0 with code 0 has key 0, equal to the initial previous.
        if (i > 0 && order <= previous) throw std::logic_error("Turbid field cells are not in octree pre-order");
        previous = order;
        // The 64-bit Morton code is stored as its low and then its high 32-bit word: 0x100000002
        // becomes 2 and 1.
        rows[i] = dev::DeviceTurbidFieldCell{static_cast<uint32_t>(c.morton_code), static_cast<uint32_t>(c.morton_code >> 32),
                                             c.parent_index, c.owner_index, c.depth, c.sample_count};
    }
    return rows;
}

// Row g belongs to owner g, the same numbering as owner_index in the cells. Each corner is
// followed by a fourth float set to 0.
std::vector<dev::DeviceTurbidFieldBounds> pack_bounds(const turbid::TurbidField& f) {
    std::vector<dev::DeviceTurbidFieldBounds> rows(f.owner_bounds.size());
    for (size_t g = 0; g < rows.size(); ++g) {
        const turbid::TurbidFieldBounds& b = f.owner_bounds[g];
        rows[g] = dev::DeviceTurbidFieldBounds{{b.min[0], b.min[1], b.min[2]}, 0.0f, {b.max[0], b.max[1], b.max[2]}, 0.0f};
    }
    return rows;
}

[[noreturn]] void over_budget() {
    throw std::invalid_argument("OptiX Turbid observation field exceeds its hard resident memory budget");
}

// Being noreturn, it lets callers use the iterator straight after the test without another branch.
[[noreturn]] void missing_buffers() {
    throw std::runtime_error("Resident OptiX TurbidField has no device buffers. No fallback was performed.");
}

}  // namespace

// Source and instance-map pointers are included although some fields have none. As with the other
// overloads, the row keeps its old pointer values, so the caller must discard it.
uint64_t free_resident_buffers(const ResidentFieldBuffers& e) {
    uint64_t n = 0;
    for (CUdeviceptr p : {e.cells, e.bounds, e.bins, e.front_source, e.back_source, e.instance_map}) free_pointer(p, n);
    return n;
}

// Brings the device table in line with turbid_fields after a domain or state commit has pruned it.
// The host table decides, so it has to be the new one by the time this is called.
void SceneManager::drop_pruned_resident_fields() noexcept {
    for (auto it = resident_fields.begin(); it != resident_fields.end();) {
        if (turbid_fields.fields.count(it->first)) {
            ++it;
            continue;
        }
        // The free comes before the erase, because the row holds the pointers needed for it.
        field_counters.free_count += free_resident_buffers(it->second);
        it = resident_fields.erase(it);
    }
}

// Builds a full set of buffers for each new or changed field, then swaps the device and host
// tables together. Domains and states are read from the live scene, so they must have been
// committed before the fields that use them. An exception before the swaps installs nothing, and
// the guard frees the new buffers.
void SceneManager::commit_turbid_field(turbid::TurbidFieldTable& staged) {
    require_idle();
    FreshResidentBuffers<ResidentFieldTable> fresh{{}, field_counters.free_count};
    const std::vector<uint64_t> ids = turbid::sorted_turbid_field_ids(staged);
    auto steps = resident_commit_steps([this](const std::string& stage) { inject_commit_failure(stage); },
                                       field_counters, "field_");
    // One count serves the whole commit, so the maps built here have equal length.
    const uint64_t instances = description().instances.size();
    for (uint64_t id : ids) {
        if (!staged.fields.count(id)) turbid::raise_stale_turbid_field();
        const turbid::TurbidField& f = turbid::lookup_turbid_field_by_id(staged, id, turbid_domains, turbid_states);
        // Needed before the reuse test, and later stored in the row so that the next commit can
        // make the same comparison.
        std::vector<float> identity = turbid::turbid_field_spectral_identity(f);
        // A live row is reused only if both the revision and the spectral identity match. If
        // either differs, the whole row is built again, including bins and instance map, and the
        // old row stays in service until the swap.
        const auto live = resident_fields.find(id);
        // A source builder may have given the reused field new spectral parameters: its sources are built again.
        if (live != resident_fields.end() && live->second.field_revision == f.field_revision &&
            live->second.spectral_identity == identity)
            continue;
        const auto dom = resident_domains.find(f.domain_id);
        const auto st = resident_states.find(f.state_token.state_id);
        // The bin build reads samples and owner offsets from the domain and values from the state.
        // A missing one stops the commit here, before a row or buffer is made for this field.
        if (dom == resident_domains.end() || st == resident_states.end() || !dom->second.samples ||
            !dom->second.owner_offsets || !st->second.values)
            throw std::runtime_error("TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
        // Registered with the guard before the first allocation, so a partly built field is freed
        // as well.
        auto [slot, inserted] = fresh.table.emplace(id, ResidentFieldBuffers{});
        if (!inserted) throw std::invalid_argument("duplicate TurbidField in atomic commit");
        ResidentFieldBuffers& e = slot->second;
        // Packing also checks the cell order, so a table out of order is refused before device
        // memory is allocated for this field.
        const std::vector<dev::DeviceTurbidFieldCell> cells = pack_cells(f);
        const std::vector<dev::DeviceTurbidFieldBounds> bounds = pack_bounds(f);
        const uint64_t C = cells.size(), G = bounds.size();
        steps.create(e.cells, C * sizeof(dev::DeviceTurbidFieldCell), "persistent Turbid field cell allocation");
        steps.create(e.bounds, G * sizeof(dev::DeviceTurbidFieldBounds), "persistent Turbid field bounds allocation");
        // Each cell has a fixed block of kTurbidFieldBins bins, stored in cell order. The readback
        // below depends on this layout to find a cell by its index.
        steps.create(e.bins, C * turbid::kTurbidFieldBins * sizeof(dev::DeviceTurbidFieldBin),
               "persistent Turbid field bin allocation");
        // Cells and bounds have to be on the device before the build below, whose kernels read
        // them. The bins need no upload because those kernels write them.
        steps.upload(e.cells, cells.data(), C * sizeof(dev::DeviceTurbidFieldCell), "persistent Turbid field cell upload");
        steps.upload(e.bounds, bounds.data(), G * sizeof(dev::DeviceTurbidFieldBounds), "persistent Turbid field bounds upload");
        inject_commit_failure("field_assembly");
        const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(turbid_domains, f.domain_id);
        const int32_t n_samples = static_cast<int32_t>(record.pool.samples.size());
        // Synchronises before it returns, so a device error is thrown while the guard still owns
        // the buffers, and the spectral build further down can read finished bins.
        build_turbid_field_bins(dom->second.samples, st->second.values, dom->second.owner_offsets, e.cells, e.bounds,
                                e.bins, n_samples, static_cast<int32_t>(G), static_cast<int32_t>(C), f.channels[0],
                                f.channels[1], f.channels[2]);
        // Instance map: the field owner of every scene instance that a part of the owner's scene relation lies in.
        std::vector<int32_t> map(instances, -1);
        // Each field owner is matched to a scene relation by instance and component id, and that
        // relation's parts then mark their backend instances with the owner's index. If owner 2
        // has parts in instances 4 and 7 of 10, entries 4 and 7 become 2. Instances that no part
        // names stay at -1.
        for (size_t g = 0; g < f.owners.size(); ++g) {
            const turbid::TurbidSceneOwner* owner = nullptr;
            for (const turbid::TurbidSceneOwner& r : turbid_domains.relations.owners)
                if (r.instance_id == f.owners[g].instance_id && r.component_id == f.owners[g].component_id) {
                    owner = &r;
                    break;
                }
            // An owner id of 0 counts as no relation, even if the instance and component ids
            // match.
            if (!owner || owner->owner_id == 0)
                throw std::runtime_error(
                    "Turbid field owner has no authoritative scene relation. No fallback was performed.");
            // Parts with a negative backend instance, or one beyond the scene's instances, are
            // passed over, which keeps the write inside the map. If parts of two owners name the
            // same instance, the later owner's index remains.
            for (const turbid::TurbidScenePart& p : turbid_domains.relations.parts)
                if (p.owner_id == owner->owner_id && p.backend_instance_id >= 0 &&
                    static_cast<uint64_t>(p.backend_instance_id) < instances)
                    map[static_cast<size_t>(p.backend_instance_id)] = static_cast<int32_t>(g);
        }
        // Four bytes for each int32_t entry.
        const uint64_t map_bytes = 4 * instances;
        // A scene without instances gets no map buffer, and its recorded map length is 0.
        if (instances > 0) {
            // Compares by subtraction so that the sum cannot overflow. With a budget of 1000 and a
            // map of 400 bytes, 600 remain: resident_bytes of 600 passes and 700 throws. The test
            // comes before the allocation it covers.
            if (f.memory_budget < map_bytes || f.memory_budget - map_bytes < f.resident_bytes) over_budget();
            steps.create(e.instance_map, map_bytes, "persistent Turbid field instance-map allocation");
            steps.upload(e.instance_map, map.data(), map_bytes, "persistent Turbid field instance-map upload");
        }
        if (f.spectral_kind != turbid::kTurbidSpectralNone) {
            const uint64_t B = f.wavelengths.size();
            // Number of floats in one source buffer: cells times bins times wavelengths, with the
            // product checked for overflow.
            const uint64_t S = checked_shape_product({C, turbid::kTurbidFieldBins, B}, "OptiX Turbid observation field");
            const uint64_t max = std::numeric_limits<uint64_t>::max();
            // The earlier terms rule out overflow in the last one, so their order matters. Two
            // sources of 4 * S bytes make 8 * S: for S = 1000, resident_bytes of 5000 and a map of
            // 400, the budget must be at least 13400.
            if (map_bytes > max - f.resident_bytes || (S > max / 4) ||
                4 * S > (max - map_bytes - f.resident_bytes) / 2 || f.memory_budget < f.resident_bytes + 8 * S + map_bytes)
                over_budget();
            steps.create(e.front_source, 4 * S, "persistent Turbid front-source allocation");
            steps.create(e.back_source, 4 * S, "persistent Turbid back-source allocation");
            TurbidObservationInputs in;
            // Passed on as it is: the builder treats 1 as thermal and refuses 0, which the
            // enclosing test has already excluded.
            in.kind = f.spectral_kind;
            in.wavelengths = f.wavelengths;
            in.emissivity = f.emissivity;
            in.n_excitation = static_cast<int32_t>(f.excitation_wavelengths.size());
            in.forward = f.sif_front_matrix;
            in.backward = f.sif_back_matrix;
            // Resident spectra are the first choice; the block below may replace both pointers.
            CUdeviceptr sunlit = st->second.direct_spectra, shaded = st->second.diffuse_spectra;
            // A state committed from the host has no resident spectra: its host spectra serve the builder.
            std::optional<DeviceArray<float>> host_sunlit, host_shaded;
            const turbid::TurbidState& state = turbid_states.states.at(f.state_token.state_id);
            const bool sif = f.spectral_kind != turbid::kTurbidSpectralThermal;
            // Both size checks rest on this count. Resident spectra must report the same number of
            // bands; host spectra must hold bands times samples, so 3 bands and 200 samples need
            // 600 values in each.
            const uint64_t excitation = f.excitation_wavelengths.size();
            // Host spectra are used for fluorescence when at least one resident spectrum is
            // missing, the state is not device-authoritative and a direct spectrum exists on the
            // host. If that does not hold and a pointer is still null, the builder refuses the
            // source.
            const bool from_host = sif && (!sunlit || !shaded) && !state.device_authoritative &&
                                   !state.spectrum.absorbed_sw_direct_spectrum.empty();
            // The kernel reads n x excitation values of each spectrum: a band count of another size is refused.
            if (sif && ((sunlit && shaded && !from_host &&
                         static_cast<uint64_t>(st->second.spectral_band_count) != excitation) ||
                        (from_host && (state.spectrum.absorbed_sw_direct_spectrum.size() != excitation * n_samples ||
                                       state.spectrum.absorbed_sw_diffuse_spectrum.size() != excitation * n_samples))))
                throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
            if (from_host) {
                const DeviceArrayLabels labels{"scratch allocation", "observation excitation upload", "scratch download",
                                               "scratch clear", "CUDA Turbid field: "};
                // These arrays are declared outside the block so that they live through the
                // builder call, which waits for the device before returning. They are freed at the
                // end of this field's iteration.
                host_sunlit.emplace(state.spectrum.absorbed_sw_direct_spectrum.size(), labels);
                host_shaded.emplace(state.spectrum.absorbed_sw_diffuse_spectrum.size(), labels);
                host_sunlit->upload(state.spectrum.absorbed_sw_direct_spectrum.data());
                host_shaded->upload(state.spectrum.absorbed_sw_diffuse_spectrum.data());
                // Both pointers are replaced, even if one spectrum was resident, so the pair comes
                // from a single source.
                sunlit = reinterpret_cast<CUdeviceptr>(host_sunlit->get());
                shaded = reinterpret_cast<CUdeviceptr>(host_shaded->get());
            }
            // Has to follow the bin build, since the roll-up of the spectra reads e.bins. The
            // front source is the builder's first output and the back source its second.
            build_turbid_observation_spectra(dom->second.samples, st->second.values, sunlit, shaded,
                                             dom->second.owner_offsets, e.cells, e.bounds, e.bins, e.front_source,
                                             e.back_source, n_samples, static_cast<int32_t>(G), static_cast<int32_t>(C), in);
            // Set after the build has succeeded. The spectral diagnostic uses it to size its copy
            // and refuses a row where it is 0.
            e.spectral_band_count = static_cast<int32_t>(B);
        }
        // These counts describe the buffers as built. Lookups and readbacks take them from the
        // row, so they stay matched to the device memory.
        e.owner_count = static_cast<int32_t>(G);
        e.cell_count = static_cast<int32_t>(C);
        e.instance_map_length = static_cast<int32_t>(instances);
        // The revision and the identity stored below form the pair that the next commit tests for
        // reuse.
        e.field_revision = f.field_revision;
        e.domain_id = f.domain_id;
        e.state_id = f.state_token.state_id;
        e.spectral_identity = std::move(identity);
        // Counts a finished build, not an installed one: a commit that fails at a later field
        // keeps the increment.
        field_counters.device_assembly_count += 1;
    }
    // The last point where Ctrl-C stops the commit: it installs nothing.
    poll_interrupt();
    uint64_t c = 0;
    // Joins the rebuilt rows with the live rows of the skipped ids; c receives the number of new
    // rows for the generation counter.
    ResidentFieldTable table = turbid::assemble_resident_table(ids, fresh.table, resident_fields,
                                                               field_counters.generation_count, c,
                                                               "TurbidField buffer table lost an unchanged field");
    // Stages for injected failures between the finished table and the swaps, at which the guard
    // still frees everything built above.
    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) inject_commit_failure(stage);
    // Nothing below can fail.
    std::swap(resident_fields, table);
    // Exchanged right after the device table, so the host fields and their buffers change
    // together. The caller's staged table ends up with the former fields.
    std::swap(turbid_fields, staged);
    // Hands ownership to resident_fields; rows left in the guard would be freed while the scene
    // uses them.
    fresh.table.clear();
    field_counters.generation_count += c;
    field_counters.commit_count += 1;
    // Here table holds the former rows. Those whose six pointers still match the live row are in
    // use and stay, and the rest are freed.
    field_counters.free_count += turbid::release_replaced_entries(
        table, resident_fields, same_buffers, [](const ResidentFieldBuffers& e) { return free_resident_buffers(e); });
}

// Entry point for callers holding a token: the token is resolved against the live domains and
// states, and the field found goes to the checked variant.
TurbidFieldLookupValue SceneManager::lookup_resident_turbid_field(
    const turbid::TurbidFieldToken& token, const float position[3], const float normal[3], uint8_t kind,
    const std::optional<turbid::TurbidFieldOwnerSelector>& selector) {
    return lookup_resident_turbid_field_checked(
        turbid::lookup_turbid_field_token(turbid_fields, token, turbid_domains, turbid_states), position, normal, kind,
        selector);
}

// Expects a field that has already been validated, so a caller that has resolved the token need
// not do it again.
TurbidFieldLookupValue SceneManager::lookup_resident_turbid_field_checked(
    const turbid::TurbidField& f, const float position[3], const float normal[3], uint8_t kind,
    const std::optional<turbid::TurbidFieldOwnerSelector>& selector) {
    // The owner is chosen on the host from the position and the optional selector; the device then
    // searches the octree of that owner.
    const uint32_t owner = turbid::select_turbid_field_owner(f, turbid_domains, position, selector);
    const auto it = resident_fields.find(f.field_id);
    if (it == resident_fields.end()) missing_buffers();
    const ResidentFieldBuffers& e = it->second;
    // The normal becomes the kernel's direction and kind its quantity. Counts come from the
    // resident row, not from the host field.
    const TurbidFieldDeviceLookup r = lookup_turbid_field_cuda(e.cells, e.bounds, e.bins, e.owner_count, e.cell_count,
                                                               owner, position, normal, kind);
    // Reached only by a lookup that found a value, since the device lookup throws otherwise.
    field_counters.device_lookup_count += 1;
    return TurbidFieldLookupValue{r.value, r.query_depth, r.answer_depth};
}

// Sums weight times mean_a over the bins of each owner's first cell. Pre-order makes that cell the
// root, and the roll-up has gathered the owner's subtree there, so adding deeper cells would count
// samples twice. Two bins with weight 2 and mean 3, and weight 1 and mean 4, contribute 10.
double SceneManager::download_turbid_field_source(const turbid::TurbidFieldToken& token) const {
    const turbid::TurbidField& f = turbid::lookup_turbid_field_token(turbid_fields, token, turbid_domains, turbid_states);
    const auto it = resident_fields.find(token.field_id);
    if (it == resident_fields.end() || !it->second.bins) missing_buffers();
    double total = 0.0;
    // Holds the bins of one cell; its size is therefore also the byte stride from one cell to the
    // next in the device buffer.
    dev::DeviceTurbidFieldBin bins[turbid::kTurbidFieldBins];
    for (size_t g = 0; g < f.owners.size() && g < f.owner_cell_offsets.size(); ++g) {
        const uint64_t r = f.owner_cell_offsets[g];
        // An offset at or past the cell count points to no cell, so such an owner adds nothing and
        // no read goes beyond the buffer.
        if (r >= static_cast<uint64_t>(it->second.cell_count)) continue;
        const auto* src = reinterpret_cast<const unsigned char*>(it->second.bins) + r * sizeof(bins);
        cuda_check(api().cudaMemcpy(bins, src, sizeof(bins), cudaMemcpyDeviceToHost),
                   "Turbid field integrated-source diagnostic download");
        // Accumulated in double, so that many small float products are not lost in the total.
        for (const dev::DeviceTurbidFieldBin& b : bins) total += static_cast<double>(b.weight) * b.mean_a;
    }
    return total;
}

// Returns the bins flat, six floats each in the order of the insert below. Bin b of cell i
// therefore starts at 6 * (i * kTurbidFieldBins + b).
std::vector<float> SceneManager::download_turbid_field_bin_table(const turbid::TurbidFieldToken& token) const {
    // Called for its check alone: a token that no longer resolves throws here, before any device
    // memory is read.
    turbid::lookup_turbid_field_token(turbid_fields, token, turbid_domains, turbid_states);
    const auto it = resident_fields.find(token.field_id);
    if (it == resident_fields.end() || !it->second.bins) missing_buffers();
    const uint64_t n = static_cast<uint64_t>(it->second.cell_count) * turbid::kTurbidFieldBins;
    std::vector<dev::DeviceTurbidFieldBin> bins(n);
    cuda_check(api().cudaMemcpy(bins.data(), reinterpret_cast<const void*>(it->second.bins),
                                n * sizeof(dev::DeviceTurbidFieldBin), cudaMemcpyDeviceToHost),
               "Turbid field bin-table diagnostic download");
    std::vector<float> rows;
    rows.reserve(6 * n);
    for (const dev::DeviceTurbidFieldBin& b : bins)
        rows.insert(rows.end(), {b.weight, b.mean_a, b.mean_b, b.mean_c, b.mean_a2, b.var_a});
    return rows;
}

// Copies both source buffers to the host, one float per cell, bin and wavelength. A field built
// without spectral sources raises an error instead of returning empty arrays.
TurbidFieldSpectralSources SceneManager::download_turbid_field_spectral_diagnostic(
    const turbid::TurbidFieldToken& token) const {
    turbid::lookup_turbid_field_token(turbid_fields, token, turbid_domains, turbid_states);
    const auto it = resident_fields.find(token.field_id);
    if (it == resident_fields.end() || !it->second.front_source || !it->second.back_source ||
        it->second.spectral_band_count == 0)
        throw std::runtime_error("Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");
    const ResidentFieldBuffers& e = it->second;
    // Same product as at allocation, taken from the counts stored in the row, so the 4 * S bytes
    // read below match the size of each buffer.
    const uint64_t S = checked_shape_product({static_cast<uint64_t>(e.cell_count), turbid::kTurbidFieldBins,
                                              static_cast<uint64_t>(e.spectral_band_count)},
                                             "OptiX Turbid spectral diagnostic");
    TurbidFieldSpectralSources out;
    // Sized in advance, because cudaMemcpy writes into existing host memory.
    out.front.resize(S);
    out.back.resize(S);
    cuda_check(api().cudaMemcpy(out.front.data(), reinterpret_cast<const void*>(e.front_source), 4 * S,
                                cudaMemcpyDeviceToHost),
               "OptiX Turbid front-source diagnostic download");
    cuda_check(api().cudaMemcpy(out.back.data(), reinterpret_cast<const void*>(e.back_source), 4 * S,
                                cudaMemcpyDeviceToHost),
               "OptiX Turbid back-source diagnostic download");
    return out;
}

// Looks up the host field of every resident row, so a row whose field is gone or stale raises an
// error and does not appear in the snapshot.
turbid::TurbidFieldResidencySnapshot SceneManager::snapshot_turbid_field_residency() const {
    turbid::TurbidFieldResidencySnapshot snap;
    snap.counters = field_counters;
    for (const auto& [id, e] : resident_fields) {
        const turbid::TurbidField& f = turbid::lookup_turbid_field_by_id(turbid_fields, id, turbid_domains, turbid_states);
        snap.fields.push_back({id, f.domain_id, f.field_revision, e.buffer_generation_id});
    }
    // Ordering by id makes snapshots comparable, independent of the order in which the table is
    // walked.
    std::sort(snap.fields.begin(), snap.fields.end(),
              [](const turbid::TurbidFieldResidencyEntry& x, const turbid::TurbidFieldResidencyEntry& y) {
                  return x.field_id < y.field_id;
              });
    return snap;
}

}  // namespace vexa::optix
