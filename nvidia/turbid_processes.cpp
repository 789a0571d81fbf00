// Resident Turbid processes of the NVIDIA lane: each run checks its scene, stages the domain's new state in a
// copy of the state table, fills fresh device buffers through the process kernels and reduces the groups on the
// device; the commits install the staged table with the buffers under the Turbid commit fault stages.
#include "nvidia/turbid_processes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "physics/named_checks.hpp"
#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/turbid_process_records.hpp"
#include "nvidia/turbid_state_reduction.hpp"
#include "turbid/turbid_radiation_sample.hpp"
#include "physics/process_inputs.hpp"
#include "turbid/domain_registry.hpp"
#include "turbid/resident_tables.hpp"
#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_energy_sample.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_media_optics.hpp"
#include "turbid/turbid_stage_tokens.hpp"

namespace vexa::optix {

namespace {

// Error text prefixes, one per process stage. The radiation prefix also reaches beyond radiation:
// staged allocations, state clears and the energy run's scratch arrays report under it, because
// they share the helpers below.
constexpr const char* kRadiationPrefix = "OptiX resident Turbid radiation: ";
constexpr const char* kReductionPrefix = "CUDA Turbid state reduction: ";
constexpr const char* kPhysiologyPrefix = "CUDA Turbid static physiology: ";
constexpr const char* kEnergyPrefix = "CUDA Turbid energy balance: ";

// Checks a runtime call that is not a kernel launch of its own, such as an allocation, a clear or
// an upload. All three runs use it, so a failed physiology allocation is also reported under the
// radiation prefix.
void raise_resident_radiation_error(cudaError_t e, const char* label) { check_prefixed(kRadiationPrefix, label, e); }

// Zeroing the handle makes release repeatable: a second call on the same handle, or a call on one
// that was handed over and set to zero, frees nothing.
void free_device(CUdeviceptr& p) noexcept {
    if (p) api().cudaFree(reinterpret_cast<void*>(p));
    p = 0;
}

// A staged buffer of `bytes`, owned by the staged record from the moment it exists.
void allocate_staged(CUdeviceptr& out, uint64_t bytes, const char* label) {
    // A request of zero bytes is raised to 16, so the runtime is never asked for an empty block.
    // The result is checked before the handle is stored, so out receives only the address of an
    // allocation that passed the check.
    void* p = nullptr;
    raise_resident_radiation_error(api().cudaMalloc(&p, bytes ? bytes : 16), label);
    out = reinterpret_cast<CUdeviceptr>(p);
}

// A temporary device copy of a host table (nothing allocated for an empty one).
template <class T>
DeviceArray<T> device_copy(const T* host, uint64_t count, const char* upload, const char* prefix) {
    // The array has room for at least one element even when count is zero, while the copy below is
    // skipped in that case. A caller may therefore pass a null host pointer with a zero count, as
    // the active-media tables do when no owner lists one.
    DeviceArray<T> a(std::max<uint64_t>(count, 1), DeviceArrayLabels{"cudaMalloc", upload, "download", "cudaMemset", prefix});
    if (count) check_prefixed(prefix, upload, api().cudaMemcpy(a.get(), host, count * sizeof(T), cudaMemcpyHostToDevice));
    return a;
}

// Turns an integer device address into the typed pointer that the kernel parameter blocks carry.
// The result is meant for kernels and runtime calls; on a real device, host code must not
// dereference it.
template <class T>
T* ptr(CUdeviceptr p) {
    return reinterpret_cast<T*>(p);
}

// The gate each run passes before it stages anything. It throws instead of taking a slower route,
// so callers see a missing scene build as an error and not as a different result.
void require_optical_scene(const SceneManager& scene, const char* what) {
    scene.run_guard().require_placed();
    scene.run_guard().require_placed();
    if (!scene.is_built() || scene.num_optical_turbid_media() < 1)
        throw std::runtime_error(std::string("OptiX ") + what +
                                 " requires a built optical scene. No fallback was performed.");
    // The sign is tested before the cast because a negative count turned unsigned would become a
    // huge number. The count must equal the number of scene instances exactly: with 12 instances,
    // a table prepared for 11 is refused.
    if (scene.instance_table_count < 0 || static_cast<uint64_t>(scene.instance_table_count) != scene.num_instances())
        throw std::runtime_error(std::string("OptiX ") + what +
                                 " requires resident instance lookup tables prepared by the process scene build. No "
                                 "fallback was performed.");
}

// Returns a pointer into the scene's own table, or null when the state has no device entry. The
// pointer must not be kept across a commit, since a commit swaps that table out and destroys the
// previous one.
const ResidentStateBuffers* resident_state(const SceneManager& scene, uint64_t state_id) {
    const auto it = scene.resident_states.find(state_id);
    return it == scene.resident_states.end() ? nullptr : &it->second;
}

// The device reduction knows owners only by index, so the identities are filled in afterwards on
// the host. Group g belongs to sample owner g, and the loop stops at the shorter of the two lists.
void copy_owner_ids(const turbid::TurbidSampleSet& pool, std::vector<turbid::TurbidAggregationGroup>& groups) {
    for (size_t g = 0; g < groups.size() && g < pool.sample_owners.size(); ++g) {
        groups[g].instance_id = pool.sample_owners[g].instance_id;
        groups[g].component_id = pool.sample_owners[g].component_id;
    }
}

// ---- radiation -----------------------------------------------------------------------------------------

}  // namespace

// Works in two kernel steps. The first turns the transport result into per-sample state values,
// convergence words and spectra in the caller's buffers; the second reduces these to one row per
// owner and band. The rows are then downloaded and regrouped by owner. The returned groups carry
// no owner identities, which the caller must add.
std::vector<turbid::TurbidRadiationGroup> assemble_resident_radiation_state(
    const TurbidLeafRrtDeviceResult& r, CUdeviceptr samples, CUdeviceptr offsets, const ResidentStateBuffers& out,
    int32_t n, int32_t groups, int32_t bands, uint32_t rays_per_sample, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance) {
    // The products are formed in 64 bits so that a large owner count times a large band count does
    // not wrap. Negative inputs would become huge here, but the check below tests the signed
    // originals first and stops on them before any size is compared.
    const uint64_t B = static_cast<uint64_t>(bands), G = static_cast<uint64_t>(groups);
    if (n < 1 || groups < 1 || bands < 1 || wavelengths.size() != B || reflectance.size() != G * B ||
        back_reflectance.size() != G * B || transmittance.size() != G * B)
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
    const DeviceArray<float> wl = device_copy(wavelengths.data(), B, "radiation wavelength upload", kReductionPrefix);
    const DeviceArray<float> rho = device_copy(reflectance.data(), G * B, "radiation reflectance upload", kReductionPrefix);
    const DeviceArray<float> rho_b =
        device_copy(back_reflectance.data(), G * B, "radiation back-reflectance upload", kReductionPrefix);
    const DeviceArray<float> tau =
        device_copy(transmittance.data(), G * B, "radiation transmittance upload", kReductionPrefix);
    // The sample, offset and transport fields are device addresses that already exist, while the
    // four optical tables point at the temporary uploads above. Those arrays must stay in scope
    // until the kernels are done with them. Values, convergence and the two spectra are this
    // kernel's outputs.
    dev::AssembleRadiationParams p{};
    p.top = ptr<const float>(r.top);
    p.bottom = ptr<const float>(r.bottom);
    p.direct_top = ptr<const float>(r.direct_top);
    p.direct_bottom = ptr<const float>(r.direct_bottom);
    p.sunlit_probability = ptr<const float>(r.sunlit_probability);
    p.samples = ptr<const turbid::TurbidLeafAreaSample>(samples);
    p.offsets = ptr<const uint64_t>(offsets);
    p.wavelengths = wl.get();
    p.reflectance = rho.get();
    p.back_reflectance = rho_b.get();
    p.transmittance = tau.get();
    p.n = static_cast<uint32_t>(n);
    p.groups = static_cast<uint32_t>(groups);
    p.bands = static_cast<uint32_t>(bands);
    p.tally_terms = turbid::turbid_radiation_tally_terms(rays_per_sample);
    p.values = ptr<float>(out.values);
    p.convergence = ptr<uint32_t>(out.convergence);
    p.direct_spectrum = ptr<float>(out.direct_spectra);
    p.diffuse_spectrum = ptr<float>(out.diffuse_spectra);
    begin_kernel_group();
    launch_kernel(assemble_turbid_radiation_samples_handle(), p, n);
    check_prefixed(kReductionPrefix, "radiation state assembly launch", api().cudaGetLastError());
    // There is one aggregate for each owner and band pair, and the launch takes a signed 32-bit
    // count. For example, 50,000 owners with 50,000 bands give 2,500,000,000 pairs, above the
    // limit of 2,147,483,647, and are refused before the aggregate array is allocated.
    const uint64_t pairs = G * B;
    if (pairs > 0x7FFFFFFFull) throw std::overflow_error("Turbid radiation aggregation exceeds the kernel grid");
    DeviceArray<dev::DeviceRadiationAggregate> agg(
        pairs, DeviceArrayLabels{"cudaMalloc", "upload", "radiation aggregate download", "cudaMemset", kReductionPrefix});
    // The two spectra read here are the outputs of the assembly launch, so this step has to come
    // second. Weights and owner ranges come from the same samples and offsets as before.
    dev::ReduceRadiationParams q{};
    q.samples = p.samples;
    q.offsets = p.offsets;
    q.sunlit_probability = p.sunlit_probability;  // the transport's, not the clamped state's
    q.direct_spectrum = p.direct_spectrum;
    q.diffuse_spectrum = p.diffuse_spectrum;
    q.n = p.n;
    q.groups = p.groups;
    q.bands = p.bands;
    q.out = agg.get();
    launch_kernel(reduce_turbid_radiation_handle(), q, static_cast<int32_t>(pairs));
    check_prefixed(kReductionPrefix, "radiation aggregate launch", api().cudaGetLastError());
    std::vector<dev::DeviceRadiationAggregate> rows(pairs);
    agg.download(rows.data());
    std::vector<turbid::TurbidRadiationGroup> result(G);
    // Rows are laid out owner by owner with the bands next to each other. With three bands, owner
    // 1 occupies rows 3 to 5 and its band 2 is row 1 * 3 + 2 = 5. Leaf area, sunlit fraction and
    // sample count are taken from the owner's band 0 row alone; the other rows contribute only
    // their direct and diffuse values.
    for (uint64_t g = 0; g < G; ++g) {
        turbid::TurbidRadiationGroup& grp = result[g];
        const dev::DeviceRadiationAggregate& first = rows[g * B];
        grp.leaf_area = first.weight_sum;
        grp.p_sun = first.p_sun;
        grp.support = first.sample_count;
        for (uint64_t b = 0; b < B; ++b) {
            grp.absorbed_sw_direct.push_back(rows[g * B + b].direct);
            grp.absorbed_sw_diffuse.push_back(rows[g * B + b].diffuse);
        }
    }
    return result;
}

namespace {

// ---- commits -------------------------------------------------------------------------------------------

// Frees the buffers of `old` entries that the installed table `now` no longer holds, buffer by buffer (a new
// entry may inherit some of the entry it replaces).
uint64_t release_unheld_state_buffers(const ResidentStateTable& old, const ResidentStateTable& now) {
    // The comparison goes slot by slot under the same state id. Suppose an entry held V1, C1, D1,
    // F1 and its replacement holds V2, C2, D1, F1: V1 and C1 are freed, the inherited spectra
    // stay, and the count is 2. If the state is gone from the new table, the four current handles
    // are zero and each non-null old buffer is freed. A buffer moved to another slot or id would
    // count as unheld, so inheritance must keep its place.
    uint64_t freed = 0;
    for (const auto& [id, e] : old) {
        const auto it = now.find(id);
        const CUdeviceptr was[4] = {e.values, e.convergence, e.direct_spectra, e.diffuse_spectra};
        CUdeviceptr is[4] = {0, 0, 0, 0};
        if (it != now.end()) {
            is[0] = it->second.values;
            is[1] = it->second.convergence;
            is[2] = it->second.direct_spectra;
            is[3] = it->second.diffuse_spectra;
        }
        for (int k = 0; k < 4; ++k) {
            if (!was[k] || was[k] == is[k]) continue;
            api().cudaFree(reinterpret_cast<void*>(was[k]));
            ++freed;
        }
    }
    return freed;
}

// The protocol both device commits share: the staged table with the token's state under a new entry, the fault
// stages, the install and the release of what the previous table alone held.
void commit_device_state(SceneManager& s, turbid::TurbidStateTable& staged, const turbid::TurbidStateToken& token,
                         ResidentStateBuffers entry, uint64_t allocations, const char* lost) {
    // The pruning is done on a copy, judged against the staged states. The scene's own field table
    // stays as it was if a later stage throws.
    turbid::TurbidFieldTable fields = s.turbid_fields;
    turbid::prune_stale_turbid_fields(fields, s.turbid_domains, staged);
    s.inject_commit_failure("derived_prune_stage");
    // The entry takes its revision and domain from the token, so callers fill in only the buffers
    // and the band count.
    entry.state_revision = token.state_revision;
    entry.domain_id = token.domain_id;
    ResidentStateTable fresh;
    fresh.emplace(token.state_id, entry);
    uint64_t rows = 0;
    // Builds the complete next table from the staged state ids, the one fresh entry and the
    // entries the scene already has. The current generation count goes in before it is raised
    // below. The text in lost is the caller's wording for a retained state whose device entry
    // cannot be found.
    ResidentStateTable table = turbid::assemble_resident_table(turbid::sorted_turbid_state_ids(staged), fresh,
                                                               s.resident_states, s.state_counters.generation_count,
                                                               rows, lost);
    // These are the last points where a commit may be made to fail. They come before the swaps, so
    // a failure at any of them leaves the scene's tables and counters unchanged and the new
    // buffers still in the caller's hands.
    for (const char* stage : {"state_table_stage", "state_table_replace", "state_removal"}) s.inject_commit_failure(stage);
    // Nothing below can fail.
    std::swap(s.resident_states, table);
    // After the swaps the caller's staged table holds the previous states and the local table
    // holds the previous device entries. A staged record is therefore spent once its commit has
    // succeeded and must not be committed again.
    std::swap(s.turbid_states, staged);
    std::swap(s.turbid_fields, fields);
    // This has to follow the swap of the field table, because it works from the scene's members
    // and must see the pruned fields and not the previous ones.
    s.drop_pruned_resident_fields();
    // By now the local table is the previous one, which is why it is passed as the old side.
    // Releasing after the install means the scene never lists a buffer that has already been
    // freed.
    s.state_counters.free_count += release_unheld_state_buffers(table, s.resident_states);
    s.state_counters.allocation_count += allocations;
    s.state_counters.generation_count += 1;
    s.state_counters.commit_count += 1;
    s.state_counters.device_reduction_count += 1;
}

}  // namespace

// Takes over four device buffers on success. If anything throws, ownership stays with the caller,
// who still has to free them. The token is looked up in the staged table and not in the scene's
// live one, since the new state exists only there until the install.
void SceneManager::commit_turbid_radiation_state(turbid::TurbidStateTable& staged, const turbid::TurbidStateToken& token,
                                                 CUdeviceptr values, CUdeviceptr convergence, CUdeviceptr direct,
                                                 CUdeviceptr diffuse, int32_t band_count) {
    require_idle();
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(staged, token, turbid_domains);
    // The state must be marked as living on the device and stand at the radiation stage, with all
    // four buffers present. Spectra without a band count could not be indexed later, so zero bands
    // is refused too.
    if (!state.device_authoritative || state.token.stage != turbid::kTurbidStageRadiation || !values ||
        !convergence || !direct || !diffuse || band_count == 0)
        throw std::invalid_argument("invalid staged OptiX device radiation state");
    ResidentStateBuffers e;
    e.values = values;
    e.convergence = convergence;
    e.direct_spectra = direct;
    e.diffuse_spectra = diffuse;
    e.spectral_band_count = band_count;
    commit_device_state(*this, staged, token, e, 4, "device radiation transaction lost retained state");
}

// Serves both the physiology and the energy-balance results, which bring new values and
// convergence words but no spectra of their own. Ownership passes as in the radiation commit: only
// when the call returns.
void SceneManager::commit_turbid_physiology_state(turbid::TurbidStateTable& staged,
                                                  const turbid::TurbidStateToken& token, CUdeviceptr values,
                                                  CUdeviceptr convergence) {
    require_idle();
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(staged, token, turbid_domains);
    if (!state.device_authoritative ||
        (state.token.stage != turbid::kTurbidStageStaticPhysiology &&
         state.token.stage != turbid::kTurbidStageEnergyBalance) ||
        !values || !convergence)
        throw std::invalid_argument("invalid staged device physiology/energy-balance state");
    ResidentStateBuffers e;
    e.values = values;
    e.convergence = convergence;
    // The new state keeps the radiation spectra of the entry it replaces.
    const auto live = resident_states.find(token.state_id);
    // The replaced entry and the new one hold the same two spectrum handles for a moment, and the
    // release step sees them as still held and leaves them alone. Only the old values and
    // convergence buffers are freed, which balances the two allocations counted here. Without a
    // live entry the spectrum fields keep their defaults.
    if (live != resident_states.end()) {
        e.direct_spectra = live->second.direct_spectra;
        e.diffuse_spectra = live->second.diffuse_spectra;
        e.spectral_band_count = live->second.spectral_band_count;
    }
    commit_device_state(*this, staged, token, e, 2, "device static-physiology transaction lost retained state");
}

// Moving hands over the four device handles and leaves zeros behind, so one record alone is
// responsible for each buffer. A defaulted move would copy the plain integers, and releasing both
// records would free the same memory twice.
StagedTurbidRadiation::StagedTurbidRadiation(StagedTurbidRadiation&& o) noexcept
    : states(std::move(o.states)), token(o.token), groups(std::move(o.groups)),
      values(std::exchange(o.values, 0)), convergence(std::exchange(o.convergence, 0)),
      direct_spectra(std::exchange(o.direct_spectra, 0)), diffuse_spectra(std::exchange(o.diffuse_spectra, 0)),
      band_count(o.band_count) {}

// The same handover for a record with two buffers. The token is a plain copy, so the moved-from
// record still names the state although it no longer owns anything.
StagedTurbidProcessState::StagedTurbidProcessState(StagedTurbidProcessState&& o) noexcept
    : states(std::move(o.states)), token(o.token), groups(std::move(o.groups)),
      values(std::exchange(o.values, 0)), convergence(std::exchange(o.convergence, 0)) {}

// Releases whatever the record still owns. After a successful commit or a move the handles are
// zero and the call does nothing, so it can be used on any exit path.
void release_staged_turbid_radiation(StagedTurbidRadiation& s) noexcept {
    for (CUdeviceptr* p : {&s.values, &s.convergence, &s.direct_spectra, &s.diffuse_spectra}) free_device(*p);
}

void release_staged_turbid_process_state(StagedTurbidProcessState& s) noexcept {
    free_device(s.values);
    free_device(s.convergence);
}

// The handles are cleared only after the commit has returned. If it throws, they remain set and
// the record still owns the buffers; if it succeeds, the scene owns them, and clearing prevents a
// later release from freeing live state.
void commit_staged_turbid_radiation(SceneManager& scene, StagedTurbidRadiation& staged) {
    scene.commit_turbid_radiation_state(staged.states, staged.token, staged.values, staged.convergence,
                                        staged.direct_spectra, staged.diffuse_spectra, staged.band_count);
    staged.values = staged.convergence = staged.direct_spectra = staged.diffuse_spectra = 0;
}

// Follows the same order as the radiation commit: install first, then give up the two handles.
void commit_staged_turbid_process_state(SceneManager& scene, StagedTurbidProcessState& staged) {
    scene.commit_turbid_physiology_state(staged.states, staged.token, staged.values, staged.convergence);
    staged.values = staged.convergence = 0;
}

// Expands the compact owner tables into per-sample arrays on the device: positions, normals,
// medium and instance ids, and the active-media lists. The samples and offsets are device
// addresses, while the owner tables are host arrays uploaded for this one launch.
void unpack_resident_radiation_samples(CUdeviceptr samples, CUdeviceptr owner_offsets, uint32_t n, uint32_t groups,
                                       const int32_t* owner_medium_ids, const int32_t* owner_instance_ids,
                                       const int32_t* owner_active_offsets, const int32_t* owner_active_medium_ids,
                                       const int32_t* owner_active_instance_ids, uint32_t owner_active_count,
                                       const ResidentRadiationSampleOutputs& out) {
    // The two active-media arrays may be null only when the active count is zero. The offsets
    // table is required even then, because the kernel still needs a range for each owner.
    if (!samples || !owner_offsets || n == 0 || groups == 0 || !owner_medium_ids || !owner_instance_ids ||
        !owner_active_offsets || (owner_active_count > 0 && (!owner_active_medium_ids || !owner_active_instance_ids)))
        throw std::invalid_argument("invalid resident OptiX Turbid radiation sample mapping");
    const DeviceArray<int32_t> medium = device_copy(owner_medium_ids, groups, "radiation owner medium upload", kReductionPrefix);
    const DeviceArray<int32_t> instance =
        device_copy(owner_instance_ids, groups, "radiation owner instance upload", kReductionPrefix);
    // The offsets table has one entry more than there are owners, so the last owner's range has an
    // end. With offsets 0, 2, 2, 5 for three owners, owner 1 has no entries and owner 2 has three.
    // The sum is widened first so that it cannot wrap in 32 bits.
    const DeviceArray<int32_t> active =
        device_copy(owner_active_offsets, uint64_t{groups} + 1, "radiation owner active-offset upload", kReductionPrefix);
    const DeviceArray<int32_t> active_medium =
        device_copy(owner_active_medium_ids, owner_active_count, "radiation active medium upload", kReductionPrefix);
    const DeviceArray<int32_t> active_instance =
        device_copy(owner_active_instance_ids, owner_active_count, "radiation active instance upload", kReductionPrefix);
    dev::UnpackRadiationParams p{};
    p.samples = ptr<const turbid::TurbidLeafAreaSample>(samples);
    p.offsets = ptr<const uint64_t>(owner_offsets);
    p.owner_medium = medium.get();
    p.owner_instance = instance.get();
    p.owner_active_offsets = active.get();
    p.active_medium = active_medium.get();
    p.active_instance = active_instance.get();
    p.n = n;
    p.groups = groups;
    p.positions = ptr<float>(out.positions);
    p.normals = ptr<float>(out.normals);
    p.medium_ids = ptr<int32_t>(out.medium_ids);
    p.instance_ids = ptr<int32_t>(out.instance_ids);
    p.active_offsets = ptr<int32_t>(out.active_offsets);
    p.out_active_medium = ptr<int32_t>(out.active_medium_ids);
    p.out_active_instance = ptr<int32_t>(out.active_instance_ids);
    begin_kernel_group();
    launch_kernel(unpack_turbid_radiation_samples_handle(), p, static_cast<int32_t>(n));
    check_prefixed(kReductionPrefix, "radiation sample-unpack launch", api().cudaGetLastError());
    // The temporaries are freed after the kernel: the runtime orders the frees after it.
}

// Checks the scene, builds the optical tables, traces, and only then stages the new state and
// fills its buffers. The scene is taken as const and the state table is copied, so the live states
// do not change until the returned record is committed.
StagedTurbidRadiation run_turbid_radiation_optix(Simulator& sim, const SceneManager& scene,
                                                 const turbid::TurbidDomainRecord& record,
                                                 const turbid::TurbidRadiationContract& c) {
    require_optical_scene(scene, "Turbid radiation");
    const ResidentDomainView domain = scene.resident_domain_buffers(record.domain_id);
    const turbid::TurbidMediaOpticsTable media =
        turbid::build_turbid_radiation_media(record, c, scene.num_optical_turbid_media(), scene.num_instances(),
                                             static_cast<uint64_t>(scene.num_bands()));
    // The expanded count is the total of active-media entries over the samples, which can far
    // exceed the owner table. For example, 500 million samples with 5 media each need 2.5 billion
    // entries, more than a signed 32-bit index can reach.
    if (media.expanded_count > 2147483647ull)
        throw std::overflow_error("OptiX radiation expanded active media exceeds device index");
    const uint64_t n = record.pool.samples.size(), B = c.wavelengths.size();
    const int32_t G = static_cast<int32_t>(record.pool.sample_owners.size());
    const std::vector<int32_t> active_offsets(media.active_offsets.begin(), media.active_offsets.end());
    // The request mixes two kinds of address: samples and owner offsets are already on the device,
    // while the other tables are raw pointers into media, active_offsets and the contract. None of
    // these may be changed or destroyed before the trace returns.
    TurbidLeafRrtRequest rq;
    rq.resident_samples = domain.samples;
    rq.owner_offsets = domain.owner_offsets;
    rq.owner_medium_ids = media.owner_transport_medium_ids.data();
    rq.owner_instance_ids = media.owner_transport_instance_ids.data();
    rq.owner_active_offsets = active_offsets.data();
    rq.owner_active_medium_ids = media.active_medium_ids.data();
    rq.owner_active_instance_ids = media.active_instance_ids.data();
    rq.owner_count = G;
    rq.owner_active_count = static_cast<int32_t>(media.active_medium_ids.size());
    rq.n_active = static_cast<int32_t>(media.expanded_count);
    rq.n_samples = static_cast<int32_t>(std::min<uint64_t>(n, 2147483647ull));
    rq.n_bands = static_cast<int32_t>(std::min<uint64_t>(B, 2147483647ull));
    // Unsigned contract values are capped before the signed cast. A request for 3,000,000,000 rays
    // becomes 2,147,483,647 and not a negative number. The depth below is treated the same way.
    rq.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(c.rays_per_sample, 2147483647u));
    rq.max_depth = static_cast<int32_t>(std::min<uint32_t>(c.max_depth, 2147483647u));
    rq.seed = c.seed;
    rq.sun_dir_x = c.sun_direction[0];
    rq.sun_dir_y = c.sun_direction[1];
    rq.sun_dir_z = c.sun_direction[2];
    rq.sun_irradiance = c.direct_irradiance.data();
    rq.sky_diffuse_radiance = media.sky_radiance.data();
    rq.medium_reflectance = media.medium_reflectance.data();
    rq.medium_back_reflectance = media.medium_back_reflectance.data();
    rq.medium_transmittance = media.medium_transmittance.data();
    const TurbidLeafRrtDeviceResult r = sim.run_turbid_leaf_rrt_device(scene, rq);

    StagedTurbidRadiation out;
    // Staging works on this copy of the state table. The contract's wavelengths and band widths
    // are copied as well, because the new state keeps them while the contract remains the
    // caller's.
    out.states = scene.turbid_states;
    out.token = turbid::stage_resident_radiation_state(out.states, record, c.workflow_revision,
                                                       std::vector<float>(c.wavelengths),
                                                       std::vector<float>(c.band_widths));
    out.band_count = static_cast<int32_t>(B);
    // For 1,000 samples and 4 bands this is 4,000 floats, so each spectrum takes 16,000 bytes. The
    // state values take 120 bytes per sample, which is 30 floats, and convergence takes one 32-bit
    // word per sample.
    const uint64_t spectrum = checked_shape_product({n, B}, "OptiX resident radiation spectrum");
    allocate_staged(out.values, 120 * n, "state allocation");
    allocate_staged(out.convergence, 4 * n, "convergence allocation");
    allocate_staged(out.direct_spectra, 4 * spectrum, "direct-spectrum allocation");
    allocate_staged(out.diffuse_spectra, 4 * spectrum, "diffuse-spectrum allocation");
    // Only the values are cleared, so arrays that the assembly leaves untouched read as zero.
    // Convergence and the spectra are not cleared and hold nothing meaningful until the kernel has
    // written them.
    raise_resident_radiation_error(api().cudaMemset(ptr<void>(out.values), 0, 120 * n), "state clear");
    ResidentStateBuffers buffers;
    buffers.values = out.values;
    buffers.convergence = out.convergence;
    buffers.direct_spectra = out.direct_spectra;
    buffers.diffuse_spectra = out.diffuse_spectra;
    out.groups = assemble_resident_radiation_state(r, domain.samples, domain.owner_offsets, buffers,
                                                   static_cast<int32_t>(n), G, static_cast<int32_t>(B),
                                                   c.rays_per_sample, c.wavelengths, c.reflectance, c.back_reflectance, c.transmittance);
    // The reduction returns one group per owner in the pool's owner order, so the same index finds
    // the identity.
    for (size_t g = 0; g < out.groups.size(); ++g) {
        out.groups[g].instance_id = record.pool.sample_owners[g].instance_id;
        out.groups[g].component_id = record.pool.sample_owners[g].component_id;
    }
    return out;
}

// ---- static physiology ---------------------------------------------------------------------------------

std::vector<turbid::TurbidAggregationGroup> launch_turbid_static_physiology(
    CUdeviceptr radiation_values, CUdeviceptr offsets, uint32_t n, uint32_t groups,
    const std::vector<dev::StaticPhysiologyOwnerParameters>& owners, const std::vector<float>& co2,
    const std::vector<float>& humidity, uint32_t max_iterations, float tolerance, CUdeviceptr values,
    CUdeviceptr convergence, const std::vector<uint8_t>& codes) {
    // The three owner tables must have exactly one entry per group, because the kernel uses the
    // owner index on each of them. The check comes before any upload, so a mismatch costs no
    // device work.
    if (!radiation_values || !offsets || !values || !convergence || n == 0 || groups == 0 || owners.size() != groups ||
        co2.size() != groups || humidity.size() != groups)
        throw std::invalid_argument("invalid OptiX resident Turbid static physiology inputs");
    const DeviceArray<dev::StaticPhysiologyOwnerParameters> d_owners =
        device_copy(owners.data(), groups, "owner parameters upload", kPhysiologyPrefix);
    const DeviceArray<float> d_co2 = device_copy(co2.data(), groups, "co2 upload", kPhysiologyPrefix);
    const DeviceArray<float> d_rh = device_copy(humidity.data(), groups, "humidity upload", kPhysiologyPrefix);
    dev::DeviceStaticPhysiologyRequest r{};
    r.n = n;
    r.groups = groups;
    r.radiation_values = ptr<const float>(radiation_values);
    r.offsets = ptr<const uint64_t>(offsets);
    r.owners = d_owners.get();
    r.co2 = d_co2.get();
    r.humidity = d_rh.get();
    r.max_iterations = max_iterations;
    r.tolerance = tolerance;
    r.values = ptr<float>(values);
    r.convergence = ptr<uint32_t>(convergence);
    begin_kernel_group();
    launch_kernel(assemble_turbid_static_physiology_handle(), r, static_cast<int32_t>(n));
    check_prefixed(kPhysiologyPrefix, "kernel launch", api().cudaGetLastError());
    // Waiting here makes an error during execution appear under the kernel's own label and not
    // under that of the reduction that follows. It also ensures that the values and convergence
    // words are complete before they are reduced.
    check_prefixed(kPhysiologyPrefix, "kernel execution", api().cudaDeviceSynchronize());
    return reduce_turbid_state_groups(values, convergence, offsets, static_cast<int32_t>(n),
                                      static_cast<int32_t>(groups), codes);
}

// Derives a new state from a committed radiation state. It reads the radiation buffers and writes
// to fresh ones, so a failed run leaves the source as it was and only the staged record has to be
// released.
StagedTurbidProcessState run_turbid_static_physiology_optix(const SceneManager& scene,
                                                            const turbid::TurbidDomainRecord& record,
                                                            const turbid::StaticPhysiologyContract& c,
                                                            const turbid::TurbidStateToken& radiation) {
    require_optical_scene(scene, "Turbid static physiology");
    turbid::validate_static_physiology_contract(c, record.description.view);
    if (radiation.stage != turbid::kTurbidStageRadiation)
        throw std::invalid_argument("OptiX StaticPhysiology requires a compatible radiation token");
    // Called for its check alone; the returned state is not used. The token must resolve in the
    // scene's live tables before its id is used to find device buffers.
    turbid::lookup_turbid_state_token(scene.turbid_states, radiation, scene.turbid_domains);
    const ResidentStateBuffers* source = resident_state(scene, radiation.state_id);
    // A state may exist in the host table without a device entry, so the buffers are tested
    // separately from the token.
    if (!source || !source->values || !source->convergence)
        throw std::runtime_error("OptiX StaticPhysiology requires resident radiation device buffers. No fallback was "
                                 "performed.");
    const ResidentDomainView domain = scene.resident_domain_buffers(record.domain_id);
    StagedTurbidProcessState out;
    out.states = scene.turbid_states;
    out.token = turbid::stage_resident_static_physiology_state(out.states, record, c.workflow_revision, radiation);
    const uint64_t n = record.pool.samples.size();
    allocate_staged(out.values, 120 * n, "state allocation");
    allocate_staged(out.convergence, 4 * n, "convergence allocation");
    raise_resident_radiation_error(api().cudaMemset(ptr<void>(out.values), 0, 120 * n), "state clear");
    std::vector<dev::StaticPhysiologyOwnerParameters> owners;
    // The contract rows are copied field by field into the kernel's row type, in owner order. The
    // launch below refuses the list if its length differs from the domain's owner count.
    for (const turbid::StaticPhysiologyOwner& o : c.owners) {
        dev::StaticPhysiologyOwnerParameters w{};
        w.vcmax25 = o.vcmax25;
        w.jmax25 = o.jmax25;
        w.rd25 = o.rd25;
        w.ball_berry_slope = o.ball_berry_slope;
        w.ball_berry_intercept = o.ball_berry_intercept;
        w.quantum_yield = o.quantum_yield;
        w.active = o.active;
        w.fluorescent = o.fluorescent;
        w.temperature_sunlit = o.temperature_sunlit;
        w.temperature_shaded = o.temperature_shaded;
        owners.push_back(w);
    }
    // The source values are the input and the staged buffers the output. The codes in braces
    // choose which state arrays are averaged into groups; the rest stay on the device only.
    out.groups = launch_turbid_static_physiology(
        source->values, domain.owner_offsets, static_cast<uint32_t>(n), static_cast<uint32_t>(domain.owner_count),
        owners, c.co2, c.relative_humidity, c.max_iterations, c.tolerance, out.values, out.convergence,
        {turbid::kTurbidAn, turbid::kTurbidGs, turbid::kTurbidCi, turbid::kTurbidPhiF});
    copy_owner_ids(record.pool, out.groups);
    return out;
}

// ---- energy balance ------------------------------------------------------------------------------------

namespace {

// The first check reports a launch that was refused, the second an error during execution. The
// wait also matters for lifetime: each caller's temporary owner table is destroyed as soon as the
// caller returns.
void finish_energy_launch(const char* launch, const char* execution) {
    check_prefixed(kEnergyPrefix, launch, api().cudaGetLastError());
    check_prefixed(kEnergyPrefix, execution, api().cudaDeviceSynchronize());
}

using OwnerRows = std::vector<dev::EnergyBalanceOwnerRow>;

// Runs once per sample and merges the traced top and bottom results into one absorbed longwave
// value each, which the energy solve reads next. The owner rows are uploaded afresh for the
// launch.
void launch_combine_turbid_longwave(CUdeviceptr top, CUdeviceptr bottom, CUdeviceptr offsets, const OwnerRows& owners,
                                    uint32_t n, float* absorbed) {
    if (!top || !bottom || !offsets || !absorbed || n == 0 || owners.empty())
        throw std::invalid_argument("invalid OptiX resident Turbid longwave combine inputs");
    const DeviceArray<dev::EnergyBalanceOwnerRow> rows =
        device_copy(owners.data(), owners.size(), "longwave owner upload", kEnergyPrefix);
    dev::CombineLongwaveParams p{ptr<const float>(top), ptr<const float>(bottom), ptr<const uint64_t>(offsets),
                                 rows.get(), n, static_cast<uint32_t>(owners.size()), absorbed};
    begin_kernel_group();
    launch_kernel(combine_turbid_longwave_handle(), p, static_cast<int32_t>(n));
    finish_energy_launch("longwave combine launch", "longwave combine execution");
}

// Unlike the other energy kernels, this one is launched once per owner and not per sample. It
// condenses sunlit and shaded temperatures, the sunlit probability and the sample weights into the
// per-instance source that the next trace reads.
void launch_reduce_energy_source(const float* t_sunlit, const float* t_shaded, const float* p_sun,
                                 CUdeviceptr offsets, const float* weight, const OwnerRows& owners,
                                 uint32_t instances, float* instance_source) {
    if (!t_sunlit || !t_shaded || !p_sun || !offsets || !weight || !instance_source || owners.empty())
        throw std::invalid_argument("invalid OptiX resident Turbid energy-source reduction inputs");
    const DeviceArray<dev::EnergyBalanceOwnerRow> rows =
        device_copy(owners.data(), owners.size(), "energy-source owner upload", kEnergyPrefix);
    dev::ReduceEnergySourceParams p{t_sunlit,   t_shaded,  p_sun,     ptr<const uint64_t>(offsets),
                                    weight,     rows.get(), static_cast<uint32_t>(owners.size()), instances,
                                    instance_source};
    begin_kernel_group();
    launch_kernel(reduce_energy_source_handle(), p, static_cast<int32_t>(owners.size()));
    finish_energy_launch("energy-source reduce launch", "energy-source reduce execution");
}

void launch_reduce_energy_status(const float* change, const uint32_t* convergence, const OwnerRows& owners,
                                 CUdeviceptr offsets, uint32_t n, double& largest, bool& all) {
    if (!change || !convergence || !offsets || n == 0 || owners.empty())
        throw std::invalid_argument("invalid OptiX resident Turbid energy-status reduction inputs");
    const DeviceArray<dev::EnergyBalanceOwnerRow> rows =
        device_copy(owners.data(), owners.size(), "energy-status owner upload", kEnergyPrefix);
    // The first word collects the largest change as float bits and the second whether all samples
    // converged. Zero bits are also the float 0.0, so the maximum starts at zero, and the flag
    // starts at one for the kernel to clear.
    const uint32_t init[2] = {0u, 1u};
    DeviceArray<uint32_t> words = device_copy(init, 2, "energy-status max zero", kEnergyPrefix);
    dev::ReduceEnergyStatusParams p{change, convergence, rows.get(), ptr<const uint64_t>(offsets), n,
                                    static_cast<uint32_t>(owners.size()), words.get(), words.get() + 1};
    begin_kernel_group();
    launch_kernel(reduce_energy_status_handle(), p, static_cast<int32_t>(n));
    finish_energy_launch("energy-status reduce launch", "energy-status reduce execution");
    uint32_t back[2] = {0, 0};
    check_prefixed(kEnergyPrefix, "energy-status max download",
                   api().cudaMemcpy(back, words.get(), sizeof(back), cudaMemcpyDeviceToHost));
    // The bits are copied rather than converted. A word of 0x3F000000 must become 0.5, while a
    // numeric conversion would give about a billion.
    float f = 0.0f;
    std::memcpy(&f, &back[0], sizeof(f));
    largest = f;
    all = back[1] != 0;
}

// Callers leave the owner pointer and group count unset; they are filled in here on a private
// copy. The caller's request can thus be reused from pass to pass without keeping the address of
// an owner table that has already been freed.
void launch_solve_energy_balance(const dev::DeviceEnergyBalanceRequest& r, const OwnerRows& owners) {
    if (!r.source_values || !r.offsets || !r.absorbed_longwave || !r.values || !r.convergence || !r.change ||
        r.n == 0 || owners.empty())
        throw std::invalid_argument("invalid OptiX resident Turbid energy-balance solve inputs");
    const DeviceArray<dev::EnergyBalanceOwnerRow> rows =
        device_copy(owners.data(), owners.size(), "energy-balance owner upload", kEnergyPrefix);
    dev::DeviceEnergyBalanceRequest q = r;
    q.owners = rows.get();
    q.groups = static_cast<uint32_t>(owners.size());
    begin_kernel_group();
    launch_kernel(solve_energy_balance_samples_handle(), q, static_cast<int32_t>(r.n));
    finish_energy_launch("energy-balance solve launch", "energy-balance solve execution");
}

// A scratch array of the run, failing in the run's own wording.
DeviceArray<float> scratch(uint64_t count, const char* label) {
    // At least one element is allocated, so a zero count still yields a usable array. The same
    // label stands for each operation, so a failure names the scratch array concerned and not the
    // kind of call.
    return DeviceArray<float>(std::max<uint64_t>(count, 1),
                              DeviceArrayLabels{label, label, label, label, kRadiationPrefix});
}

}  // namespace

// Builds the table of media each owner's rays have to consider: its own and those of the owners it
// overlaps. Transport ids come from the contract and medium ids from the pool, matched by index,
// so the contract must list its owners in pool order. The size check catches a wrong count but not
// a wrong order.
turbid::TurbidMediaOpticsTable turbid_energy_balance_active_table(const turbid::TurbidDomainRecord& record,
                                                                  const turbid::TurbidEnergyBalanceContract& c) {
    const uint64_t G = record.pool.sample_owners.size();
    if (c.owners.size() != G) throw std::invalid_argument("Turbid energy-balance state shape mismatch");
    std::vector<int32_t> medium(G), instance(G);
    std::vector<uint64_t> media(G);
    for (uint64_t i = 0; i < G; ++i) {
        medium[i] = c.owners[i].transport_medium_id;
        instance[i] = c.owners[i].transport_instance_id;
        media[i] = record.pool.sample_owners[i].medium_id;
    }
    return turbid::turbid_owner_active_table(
        record, medium, instance,
        turbid::turbid_overlap_active_owners(record.description.view, media,
                                             "OptiX energy-balance overlap references an unknown owner"),
        "Turbid energy-balance expanded active media", "Turbid energy-balance active-medium index overflow");
}

// Solves leaf temperatures by repeated passes: temperatures give an emission source per instance,
// a thermal trace gives absorbed longwave, and the solve gives new temperatures. Set-up happens
// once, the loop reuses the same buffers, and the groups are reduced after the last pass. As in
// the other runs, nothing in the scene changes before the commit.
StagedTurbidProcessState run_turbid_energy_balance_optix(Simulator& sim, const SceneManager& scene,
                                                         const turbid::TurbidDomainRecord& record,
                                                         const turbid::TurbidEnergyBalanceContract& c,
                                                         const turbid::TurbidStateToken& source_token) {
    turbid::validate_turbid_energy_balance_contract(c, record.description.view);
    require_optical_scene(scene, "Turbid energy balance");
    const uint64_t n = record.pool.samples.size(), G = record.pool.sample_owners.size();
    // Both counts are checked before the many narrowing casts below, which rely on them fitting a
    // native index.
    turbid::check_native_index(n, "Turbid energy-balance sample");
    turbid::check_native_index(G, "Turbid energy-balance owner");
    const uint64_t instances = scene.num_instances(), media = scene.num_optical_turbid_media();
    // The source kernel writes at each owner's instance and the walk reads each owner's medium row.
    turbid::check_turbid_energy_balance_transport(c, media, instances);
    const ResidentDomainView domain = scene.resident_domain_buffers(record.domain_id);
    turbid::lookup_turbid_state_token(scene.turbid_states, source_token, scene.turbid_domains);
    const ResidentStateBuffers* source = resident_state(scene, source_token.state_id);
    if (!source || !source->values || !source->convergence)
        throw std::runtime_error("OptiX Turbid energy balance requires resident source device buffers. No fallback "
                                 "was performed.");
    if (c.owners.size() != G || n == 0) throw std::invalid_argument("Turbid energy-balance state shape mismatch");

    // Longwave owner tables: each owner traces in its own medium and in those of its overlap partners.
    OwnerRows owners(G);
    // Starting values for media and instances that no owner claims: no reflectance, no
    // transmittance and an emissivity of 0.98. The emissivity table has at least one entry, which
    // matches the minimum size of its device array.
    std::vector<float> rho(media, 0.0f), tau(media, 0.0f), emissivity(std::max<uint64_t>(instances, 1), 0.98f);
    std::vector<bool> filled(media, false);
    for (uint64_t i = 0; i < G; ++i) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = c.owners[i];
        // A raw byte copy, so the contract's owner type and the kernel's row type must have the
        // same layout. Adding or reordering a field in one of them without the other would
        // silently shift values.
        std::memcpy(&owners[i], &o, sizeof(owners[i]));
        const int32_t m = o.transport_medium_id;
        // The first owner to name a medium sets its reflectance as one minus emissivity, so 0.95
        // gives about 0.05; later owners of that medium leave it alone. Transmittance stays zero,
        // so what a leaf does not absorb it reflects. The instance emissivity below works the
        // other way round: the last owner with that instance decides.
        if (m >= 0 && static_cast<uint64_t>(m) < media && !filled[m]) {
            filled[m] = true;
            rho[m] = 1.0f - o.emissivity;
        }
        if (o.transport_instance_id >= 0) emissivity[o.transport_instance_id] = o.emissivity;
    }
    const turbid::TurbidMediaOpticsTable active = turbid_energy_balance_active_table(record, c);
    const std::vector<int32_t> active_offsets(active.active_offsets.begin(), active.active_offsets.end());

    StagedTurbidProcessState out;
    out.states = scene.turbid_states;
    out.token = turbid::stage_resident_energy_balance_state(out.states, record, c.workflow_revision, source_token);
    allocate_staged(out.values, 120 * n, "energy-balance state alloc");
    allocate_staged(out.convergence, 4 * n, "energy-balance convergence alloc");
    raise_resident_radiation_error(api().cudaMemset(ptr<void>(out.values), 0, 120 * n), "energy-balance state clear");

    // These arrays live through all passes, and the request and solve blocks below hold their raw
    // addresses. They must therefore stay declared in this scope until the loop has ended.
    DeviceArray<float> t_sun = scratch(n, "EB T sunlit"), t_shade = scratch(n, "EB T shaded"),
                       longwave = scratch(n, "EB longwave"), change = scratch(n, "EB sample change"),
                       source_lw = scratch(instances, "EB instance source"),
                       inst_eps = scratch(instances, "EB instance emissivity");
    const float* values = ptr<const float>(source->values);
    // The first pass begins by reducing temperatures to a source, before any solve has run. Both
    // temperature arrays therefore need values in advance, taken from the source state and the air
    // temperature.
    dev::SeedTemperatureParams seed{values, static_cast<uint32_t>(n), c.air_temperature, t_sun.get(), t_shade.get()};
    begin_kernel_group();
    launch_kernel(seed_turbid_temperatures_handle(), seed, static_cast<int32_t>(n));
    finish_energy_launch("temperature seed launch", "temperature seed execution");
    // Gives each instance the radiance of the air temperature as a start. Both this table and the
    // emissivity table have as many entries as their device arrays, with a minimum of one, so the
    // uploads fit exactly.
    const std::vector<float> air(std::max<uint64_t>(instances, 1), turbid::turbid_air_instance_radiance(c.air_temperature));
    raise_resident_radiation_error(
        api().cudaMemcpy(inst_eps.get(), emissivity.data(), emissivity.size() * 4, cudaMemcpyHostToDevice),
        "EB instance emissivity upload");
    raise_resident_radiation_error(
        api().cudaMemcpy(source_lw.get(), air.data(), air.size() * 4, cudaMemcpyHostToDevice), "EB instance source seed");

    // The trace runs with a single band, so one float is enough for each of the sun and sky
    // inputs. This zero switches off direct sun, and it must outlive the loop because the request
    // keeps its address.
    const float zero = 0.0f;
    // Built once and used for each pass, with a fixed seed. What differs between passes is the
    // content of the instance source array, which the request reaches through its device address.
    TurbidLeafRrtRequest rq;
    rq.resident_samples = domain.samples;
    rq.owner_offsets = domain.owner_offsets;
    rq.owner_medium_ids = active.owner_transport_medium_ids.data();
    rq.owner_instance_ids = active.owner_transport_instance_ids.data();
    rq.owner_active_offsets = active_offsets.data();
    rq.owner_active_medium_ids = active.active_medium_ids.data();
    rq.owner_active_instance_ids = active.active_instance_ids.data();
    rq.owner_count = static_cast<int32_t>(G);
    rq.owner_active_count = static_cast<int32_t>(active.active_medium_ids.size());
    rq.n_active = static_cast<int32_t>(active.expanded_count);
    rq.n_samples = static_cast<int32_t>(n);
    rq.n_bands = 1;
    rq.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(c.rays_per_sample, 2147483647u));
    rq.max_depth = static_cast<int32_t>(std::min<uint32_t>(c.max_depth, 2147483647u));
    rq.seed = 0;
    rq.sun_irradiance = &zero;
    rq.sky_diffuse_radiance = &c.sky_lw_radiance;
    rq.medium_reflectance = rho.data();
    // The same table serves both leaf sides, since the contract gives an owner one emissivity and
    // not one per side.
    rq.medium_back_reflectance = rho.data();
    rq.medium_transmittance = tau.data();
    rq.thermal_mode = true;
    rq.instance_lw_radiance_device = reinterpret_cast<CUdeviceptr>(source_lw.get());
    rq.instance_emissivity_device = reinterpret_cast<CUdeviceptr>(inst_eps.get());

    // The temperature arrays named here are the ones seeded above and read by the source
    // reduction, which is how one pass feeds the next. Owners and groups are left unset on
    // purpose, because the launch helper supplies them.
    dev::DeviceEnergyBalanceRequest solve{};
    solve.n = static_cast<uint32_t>(n);
    solve.source_values = values;
    solve.offsets = ptr<const uint64_t>(domain.owner_offsets);
    solve.absorbed_longwave = longwave.get();
    solve.air_temperature = c.air_temperature;
    solve.vapor_pressure = c.vapor_pressure;
    solve.newton_max_iterations = c.newton_max_iterations;
    solve.newton_tolerance = c.newton_tolerance;
    solve.damping = c.damping;
    solve.convergence_tolerance = c.convergence_tolerance;
    solve.t_sunlit = t_sun.get();
    solve.t_shaded = t_shade.get();
    solve.values = ptr<float>(out.values);
    solve.convergence = ptr<uint32_t>(out.convergence);
    solve.change = change.get();

    uint32_t passes = 0;
    // The first callback refreshes the absorbed longwave and the second solves and reports the
    // largest change and overall convergence. They have to alternate in that order, because the
    // solve reads the longwave array that the first one writes.
    turbid::run_turbid_energy_passes(
        c.max_iterations, c.convergence_tolerance, true,
        [&] {
            if (passes++ > 0) poll_interrupt();  // Ctrl-C ends a long solve between two passes
            // The weights are one of the arrays inside the source values. These are stored array
            // after array with n floats each, so array k starts at k * n; with 1,000 samples,
            // array 2 would start at float 2,000.
            launch_reduce_energy_source(t_sun.get(), t_shade.get(), values, domain.owner_offsets,
                                        values + dev::kTurbidWeightArray * n, owners,
                                        static_cast<uint32_t>(instances), source_lw.get());
            const TurbidLeafRrtDeviceResult r = sim.run_turbid_leaf_rrt_device(scene, rq);
            launch_combine_turbid_longwave(r.top, r.bottom, domain.owner_offsets, owners, static_cast<uint32_t>(n),
                                           longwave.get());
        },
        [&](bool update, double& largest, bool& all) {
            // The pass driver decides whether a solve may update; the flag is set on the shared
            // request just before each launch, so no value is left over from the previous pass.
            solve.update = update ? 1u : 0u;
            launch_solve_energy_balance(solve, owners);
            launch_reduce_energy_status(change.get(), ptr<const uint32_t>(out.convergence), owners,
                                        domain.owner_offsets, static_cast<uint32_t>(n), largest, all);
        });
    // Reduced once, from the buffers as the last solve left them, for the five listed quantities.
    // Intermediate passes do not need group values, as they are steered by the status reduction
    // alone.
    out.groups = reduce_turbid_state_groups(out.values, out.convergence, domain.owner_offsets, static_cast<int32_t>(n),
                                            static_cast<int32_t>(G),
                                            {turbid::kTurbidTemperature, turbid::kTurbidAbsorbedLwTop,
                                             turbid::kTurbidSensibleHeat, turbid::kTurbidLatentHeat,
                                             turbid::kTurbidEmittedLongwave});
    copy_owner_ids(record.pool, out.groups);
    return out;
}

}  // namespace vexa::optix
