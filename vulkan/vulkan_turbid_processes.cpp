// Resident Turbid processes on Vulkan: radiation, static physiology and energy balance over a resident domain,
// each computed on the device from resident buffers into new state buffers, reduced per owner on the device,
// and staged for the all-or-nothing commits below.
#include "vulkan/vulkan_turbid_processes.hpp"
#include "vulkan/vulkan_turbid_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "physics/process_inputs.hpp"
#include "physics/rng.hpp"
#include "turbid/domain_commit.hpp"
#include "turbid/resident_tables.hpp"
#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_media_optics.hpp"
#include "turbid/turbid_radiation_sample.hpp"
#include "turbid/turbid_stage_tokens.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_artifacts.hpp"
#include "vulkan/vulkan_turbid_rrt.hpp"
#include "vulkan/vulkan_turbid_state.hpp"

namespace vexa::vulkan {

namespace {

// Sizes the descriptor array in the static physiology run, which fills entries 0 to 6. A binding
// added to the shader needs this count and that array to change together.
constexpr uint32_t kPhysiologyBindings = 7;
constexpr uint32_t kEnergyBindings = 16;  // all bound: the 16th holds the per-sample absorbed longwave
// Ceiling for the unsigned ray, depth and band counts that go into the signed fields of a
// transport request.
constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// One row per owner and band, written by the second assemble pass and read back by the host. Row i
// * B + b belongs to owner i and band b. The host takes area, sunlit share and support from the
// owner's first band only, and the two absorbed terms from each band.
struct RadiationGroupRow {
    float leaf_area;
    float p_sun;
    float direct;
    float diffuse;
    uint32_t support;
    uint32_t reserved;
};
// The host reads the device buffer straight into these rows, so padding or a reordered field would
// shift the values silently. Six 4-byte members give 24 bytes.
static_assert(sizeof(RadiationGroupRow) == 24);

// Per-owner leaf parameters copied from the contract. The flags are widened from bool to 32-bit
// words so that the row consists of ten 4-byte words, 40 bytes, without padding.
struct PhysiologyOwnerRow {
    float vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    uint32_t active, fluorescent;
    float temperature_sunlit, temperature_shaded;
};
static_assert(sizeof(PhysiologyOwnerRow) == 40);

// Push constants of the single physiology dispatch. The pipeline layout is created with this
// struct's size, so the shader's block has to keep the same order.
struct PhysiologyPush {
    uint32_t n, owners, max_iterations;
    float tolerance;
};
static_assert(sizeof(PhysiologyPush) == 16);

// Per-owner input of the energy passes. The two transport ids stay signed, because a negative id
// is skipped when the media table and instance emissivities are filled.
struct EnergyOwnerRow {
    int32_t transport_medium_id, transport_instance_id;
    uint32_t active;
    float emissivity, sidedness, leaf_width, stomata_sides, sensible_derivative, latent_coefficient, ground_heat;
};
static_assert(sizeof(EnergyOwnerRow) == 40);

// Push constants shared by the four energy passes. Only `pass` changes between dispatches; the
// other eight words stay fixed for the whole solve.
struct EnergyPush {
    uint32_t n, owners, pass;
    float air_temperature, vapor_pressure;
    int32_t newton_max_iterations;
    float newton_tolerance, damping, convergence_tolerance;
};
static_assert(sizeof(EnergyPush) == 36);

// Builds a pipeline family on first use and returns the cached one afterwards. Once the family
// exists, file, label, binding count and push size are ignored, so each family must be requested
// with the same values at each call site. The artifact check precedes pipeline creation, so a
// check that throws leaves the family unbuilt.
ComputePipelineFamily& pinned_family(VulkanSceneManager& s, ComputePipelineFamily& family, const char* file,
                                     const char* label, uint32_t bindings, uint32_t push_bytes) {
    if (!family.pipeline) {
        const std::string path = shader_path_beside(s.shader_path, file);
        const char* digest = pinned_turbid_artifact_digest(file);
        verify_resident_turbid_artifact(path, label, digest ? digest : "");
        ComputeFamilySpec spec;
        spec.label = label;
        spec.bindings = bindings;
        spec.push_bytes = push_bytes;
        create_compute_family(*s.context, family, spec, path);
    }
    return family;
}

// Allocates a fresh buffer for each run instead of reusing a live one, so the committed state
// stays readable until the swap. The size is raised to at least 4 bytes because Vulkan does not
// allow a buffer of size zero.
std::shared_ptr<Buffer> make_state_buffer(VulkanSceneManager& s, uint64_t bytes) {
    return std::make_shared<Buffer>(s.context, std::max<uint64_t>(bytes, 4), kResidentTurbidUsage,
                                    kHostVisibleCoherent, kDeviceHostCoherent);
}

VkDescriptorBufferInfo whole(const Buffer& b) { return VkDescriptorBufferInfo{b.buffer, 0, b.size}; }

// Makes a reusable slot hold at least `bytes` and describes just that range, as the slot may be
// larger from an earlier run. Growing may replace the buffer behind `slot`, so descriptors taken
// earlier from the same slot must not be used afterwards. When `data` is given, it must cover the
// full size after the 4-byte minimum.
VkDescriptorBufferInfo grown(VulkanSceneManager& s, Buffer*& slot, uint64_t bytes, const void* data = nullptr) {
    bytes = std::max<uint64_t>(bytes, 4);
    check_storage_buffer_range(bytes, s.context->limits(), "Turbid process buffer");
    Buffer* b = grow_transfer_buffer(slot, s.context, bytes);
    if (data) b->upload_buffer(data, bytes);
    return VkDescriptorBufferInfo{b->buffer, 0, bytes};
}

void require_optical_scene(const VulkanSceneManager& s, const char* text) {
    s.run_guard().require_placed();
    s.run_guard().require_placed();
    // Needs both a built scene and at least one optical medium; the caller's text becomes the
    // whole error message.
    if (!s.is_built() || s.num_optical_turbid_media() < 1) throw std::runtime_error(text);
}

// Makes shader and transfer writes visible to later dispatches, copies and host reads. The host
// part matters because results are downloaded after the submission; the shader part matters
// because consecutive passes read each other's output.
void compute_barrier(VkCommandBuffer cmd) {
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT |
                              VK_PIPELINE_STAGE_HOST_BIT,
                          VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                              VK_ACCESS_HOST_READ_BIT);
}

// Clears a whole buffer on the device. The closing barrier orders the fill before the shader
// writes of later submissions, which could otherwise be overwritten by zeros.
void fill_zero(VulkanSceneManager& s, const Buffer& b) {
    s.context->submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdFillBuffer(cmd, b.buffer, 0, VK_WHOLE_SIZE, 0);
        compute_barrier(cmd);
    });
}

// Finds the device buffers of a domain or throws the caller's text. Owner offsets are needed in
// each case, sample data only when rays are traced from the samples. The result refers into the
// scene's table, so it must not be kept past a change to that entry.
const ResidentTurbidDomainEntry& resident_domain(const VulkanSceneManager& s, uint64_t domain_id, bool need_samples,
                                                 const char* text) {
    const auto it = s.resident_domains.find(domain_id);
    if (it == s.resident_domains.end() || !it->second.owner_offsets || (need_samples && !it->second.samples))
        throw std::runtime_error(text);
    return it->second;
}

// The shaders read the low word of each owner offset and index the state with 32-bit words.
void check_device_pool(const turbid::TurbidDomainRecord& record) {
    const turbid::TurbidSampleSet& pool = record.pool;
    const uint64_t n = pool.samples.size();
    // A state takes 120 bytes a sample, that is 30 words, so the highest word index must fit 32
    // bits. The limit is 143,165,576 samples, which makes 4,294,967,280 words. The offsets need
    // one entry more than there are owners and must end at n, which also keeps each low word
    // exact.
    if (n == 0 || n > UINT32_MAX / 30 || pool.owner_offsets.size() != pool.sample_owners.size() + 1 ||
        pool.owner_offsets.back() != n || pool.sample_owners.empty())
        throw std::length_error("Vulkan Turbid process: the domain's sample pool does not fit the device passes");
}

// Aggregates the chosen state fields per owner on the device, then attaches the host-side
// identities. The pipeline object is cached in the scene and shared by the physiology and energy
// runs.
std::vector<turbid::TurbidAggregationGroup> reduce_state(VulkanSceneManager& s, const turbid::TurbidDomainRecord& record,
                                                         const Buffer& values, const Buffer& flags,
                                                         const Buffer& owner_offsets,
                                                         const std::vector<uint8_t>& fields) {
    const turbid::TurbidSampleSet& pool = record.pool;
    std::vector<turbid::TurbidAggregationGroup> groups = create_turbid_state_pipeline(
        *s.context, shader_path_beside(s.shader_path, "turbid_state.spv"), values, flags, owner_offsets,
        static_cast<uint32_t>(pool.samples.size()), static_cast<uint32_t>(pool.sample_owners.size()), fields,
        s.turbid_state_pipeline);
    // Groups come back without identities. Group i is taken to be owner i of the pool, so the
    // owner order in the offsets buffer and in `sample_owners` has to agree.
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].instance_id = pool.sample_owners[i].instance_id;
        groups[i].component_id = pool.sample_owners[i].component_id;
    }
    return groups;
}

}  // namespace

// Creates the workspace on first use. The scene holds it through a raw pointer, and
// `release_turbid_processes` is what deletes it.
TurbidProcessWorkspace& turbid_process_workspace(VulkanSceneManager& s) {
    if (!s.turbid_processes) s.turbid_processes = new TurbidProcessWorkspace();
    return *s.turbid_processes;
}

// Frees pipelines, scratch buffers and the workspace itself. Pipelines are released only while a
// device exists. The pointer is cleared at the end, so a second call does nothing and a later run
// starts with a new workspace.
void release_turbid_processes(VulkanSceneManager& s) {
    TurbidProcessWorkspace* w = s.turbid_processes;
    if (!w) return;
    if (s.context && s.context->device)
        for (ComputePipelineFamily* f : {&w->assemble, &w->physiology_family, &w->energy_family, &w->joint})
            release_compute_family(*s.context, *f);
    for (Buffer*& b : w->slots) release_buffer(b);
    for (Buffer*& b : w->physiology) release_buffer(b);
    for (Buffer*& b : w->energy) release_buffer(b);
    delete w;
    s.turbid_processes = nullptr;
}

// The 20 push bytes are the five 32-bit words that the radiation run pushes: samples, owners,
// bands, pass and tally terms.
ComputePipelineFamily& turbid_assemble_family(VulkanSceneManager& s) {
    return pinned_family(s, turbid_process_workspace(s).assemble, "turbid_radiation_assemble.spv",
                         "turbid radiation assemble", kTurbidAssembleBindings, 20);
}

// Reduces a 64-bit seed to the 32 bits the transport takes. After mixing, the high and low words
// are combined with xor, so both halves count: a mixed value with high word 1 and low word 2 gives
// 3.
uint32_t fold_turbid_seed(uint64_t seed) {
    const uint64_t z = mix64(seed);
    return static_cast<uint32_t>(z >> 32) ^ static_cast<uint32_t>(z);
}

// Computes a radiation state into `out` and leaves the scene's live state tables alone. The leaf
// transport runs first, then assemble pass 1 turns its buffers into sample values and pass 2
// reduces them to owner and band rows. A throw on the way leaves the committed state in place;
// `commit_turbid_radiation_state` installs the result.
TurbidRadiationStateCommit& run_turbid_radiation_vulkan(VulkanSceneManager& s, TurbidRadiationStateCommit& out,
                                                        const turbid::TurbidDomainRecord& record,
                                                        const turbid::TurbidRadiationContract& c) {
    require_optical_scene(s, "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    const uint64_t n = record.pool.samples.size(), O = record.pool.sample_owners.size(), B = c.wavelengths.size();
    // Checked before the byte sizes 4 * n * B are formed further down, where an overflow would
    // give buffers that are too small.
    checked_shape_product({n, B}, "Vulkan resident radiation spectrum");
    const turbid::TurbidMediaOpticsTable table = turbid::build_turbid_radiation_media(
        record, c, static_cast<uint64_t>(s.num_optical_turbid_media()), static_cast<uint64_t>(s.num_instances()),
        static_cast<uint64_t>(s.num_bands()));
    // Entries of the expanded media list are addressed with signed 32-bit indices on the device.
    if (table.expanded_count > static_cast<uint64_t>(kMaxInt32))
        throw std::overflow_error("Vulkan radiation expanded active media exceeds device index");
    TurbidProcessWorkspace& pw = turbid_process_workspace(s);
    const ResidentTurbidDomainEntry& dom = resident_domain(
        s, record.domain_id, true, "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    check_device_pool(record);
    const uint32_t seed = fold_turbid_seed(c.seed);

    TurbidLeafRrtRequest r;
    // Clamped before the cast, because a larger unsigned value would turn negative. A request for
    // 3,000,000,000 rays becomes 2,147,483,647.
    r.n_bands = static_cast<int32_t>(std::min<uint64_t>(B, static_cast<uint64_t>(kMaxInt32)));
    r.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(c.rays_per_sample, kMaxInt32));
    r.max_depth = static_cast<int32_t>(std::min<uint32_t>(c.max_depth, kMaxInt32));
    r.sun_irradiance = c.direct_irradiance;
    r.sky_diffuse_radiance = table.sky_radiance;
    r.medium_reflectance = table.medium_reflectance;
    r.medium_back_reflectance = table.medium_back_reflectance;
    r.medium_transmittance = table.medium_transmittance;
    r.sun_x = c.sun_direction[0];
    r.sun_y = c.sun_direction[1];
    r.sun_z = c.sun_direction[2];
    TurbidLeafRrtResidentBuffers leaf;
    // Has to run before the descriptors are filled: it hands back the leaf result buffers and uses
    // the workspace whose slots 0 to 6 and 12 to 16 are bound below without being grown here. The
    // optional buffer arguments stay null; the energy balance uses two of them for its thermal
    // input.
    s.run_resident_turbid_leaf_rrt(leaf, pw, *dom.samples, *dom.owner_offsets, table, static_cast<uint32_t>(n),
                                   static_cast<uint32_t>(O), r, seed, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);

    out = TurbidRadiationStateCommit{};
    out.token.workflow_revision = 1;
    // Staging works on a copy of the state table, so the new token and revision exist only in
    // `out` until the commit swaps the copy in.
    out.staged = s.turbid_states;
    out.token = turbid::stage_resident_radiation_state(out.staged, record, c.workflow_revision,
                                                       std::vector<float>(c.wavelengths),
                                                       std::vector<float>(c.band_widths));
    out.band_count = static_cast<int32_t>(B);
    // Thirty 4-byte arrays of n entries each, stored one field after another. With 1,000 samples
    // that is 120,000 bytes, and each field spans 4,000 of them.
    out.values = make_state_buffer(s, 120 * n);
    out.flags = make_state_buffer(s, 4 * n);
    out.direct_spectrum = make_state_buffer(s, 4 * n * B);
    out.diffuse_spectrum = make_state_buffer(s, 4 * n * B);
    // New device memory has undefined contents, so fields that the assemble pass does not write
    // would otherwise hold garbage.
    fill_zero(s, *out.values);

    VkDescriptorBufferInfo info[kTurbidAssembleBindings];
    info[0] = whole(*dom.samples);
    info[1] = whole(*dom.owner_offsets);
    const uint64_t result_bytes[5] = {4 * n * B, 4 * n * B, 4 * n * B, 4 * n * B, 4 * n};
    Buffer* results[5] = {leaf.top, leaf.bottom, leaf.direct_top, leaf.direct_bottom, leaf.sunlit_probability};
    // Bindings 2 to 6 cover the exact byte count of this run, not the full size of the transport's
    // buffers.
    for (int k = 0; k < 5; ++k) info[2 + k] = VkDescriptorBufferInfo{results[k]->buffer, 0, result_bytes[k]};
    // Each optics array must hold one float per owner and band, since that many bytes are uploaded
    // from it; the wavelengths need one per band.
    info[7] = grown(s, pw.slots[17], 4 * O * B, c.reflectance.data());
    info[8] = grown(s, pw.slots[18], 4 * O * B, c.back_reflectance.data());
    info[9] = grown(s, pw.slots[19], 4 * O * B, c.transmittance.data());
    info[10] = grown(s, pw.slots[20], 4 * B, c.wavelengths.data());
    info[11] = whole(*out.values);
    info[12] = whole(*out.flags);
    info[13] = whole(*out.direct_spectrum);
    info[14] = whole(*out.diffuse_spectrum);
    // Output of pass 2, kept in a reusable slot because its rows are copied to the host before the
    // run returns.
    info[15] = grown(s, pw.slots[28], sizeof(RadiationGroupRow) * O * B);
    // At least one entry is assumed for the active lists, because a descriptor range of zero bytes
    // is not allowed.
    const uint64_t E = std::max<uint64_t>(1, table.expanded_count), A = std::max<size_t>(1, table.active_medium_ids.size());
    const uint64_t table_bytes[5] = {4 * O, 4 * O, 4 * (O + 1), 4 * A, 4 * A};
    // Slots 12 to 16 carry the media table: two ids per owner, the O + 1 list offsets, then the
    // active medium and instance ids. They map to bindings 16 to 20.
    for (int k = 0; k < 5; ++k) info[16 + k] = VkDescriptorBufferInfo{pw.slots[12 + k]->buffer, 0, table_bytes[k]};
    const uint64_t sample_bytes[7] = {16 * n, 16 * n, 4 * n, 4 * n, 4 * n + 4, 4 * E, 4 * E};
    // Slots 0 to 6 map to bindings 21 to 27. The fifth range has n + 1 words, one more than the
    // per-sample arrays beside it.
    for (int k = 0; k < 7; ++k) info[21 + k] = VkDescriptorBufferInfo{pw.slots[k]->buffer, 0, sample_bytes[k]};

    ComputePipelineFamily& family = turbid_assemble_family(s);
    // Written after the last slot has grown, since a slot replaced later would leave the set
    // pointing at the old buffer.
    const RunDescriptorSet set(*s.context, family.set_layout, kTurbidAssembleBindings, nullptr, info,
                               "vkCreateDescriptorPool(turbid radiation assemble)",
                               "vkAllocateDescriptorSets(turbid radiation assemble)");
    // The unpack pass ran with the leaf transport; the samples and then the groups follow.
    s.context->submit_immediate([&](VkCommandBuffer cmd) {
        // Pass 1 works per sample and pass 2 per owner and band. Both go into one submission, and
        // the barrier after each dispatch lets pass 2 read what pass 1 wrote.
        for (uint32_t pass = 1; pass <= 2; ++pass) {
            const uint32_t push[5] = {static_cast<uint32_t>(n), static_cast<uint32_t>(O), static_cast<uint32_t>(B), pass,
                                      static_cast<uint32_t>(turbid::turbid_radiation_tally_terms(c.rays_per_sample))};
            // The item count is rounded up to groups of 128, so 300 items need (300 + 127) / 128 =
            // 3 groups.
            const uint64_t count = pass == 1 ? n : O * B;
            record_dispatch_1d(cmd, *s.context, family.pipeline, family.pipeline_layout, set.set, push, sizeof(push),
                               (count + 127) / 128);
            compute_barrier(cmd);
        }
    });
    std::vector<RadiationGroupRow> rows(O * B);
    pw.slots[28]->download_buffer(rows.data(), rows.size() * sizeof(RadiationGroupRow));
    out.groups.resize(O);
    for (uint64_t i = 0; i < O; ++i) {
        turbid::TurbidRadiationGroup& g = out.groups[i];
        // With three bands, owner 1 has rows 3 to 5, and its band-independent values are read from
        // row 3.
        const RadiationGroupRow& first = rows[i * B];
        g.instance_id = record.pool.sample_owners[i].instance_id;
        g.component_id = record.pool.sample_owners[i].component_id;
        g.leaf_area = first.leaf_area;
        g.p_sun = first.p_sun;
        g.support = first.support;
        g.absorbed_sw_direct.resize(B);
        g.absorbed_sw_diffuse.resize(B);
        for (uint64_t b = 0; b < B; ++b) {
            g.absorbed_sw_direct[b] = rows[i * B + b].direct;
            g.absorbed_sw_diffuse[b] = rows[i * B + b].diffuse;
        }
    }
    return out;
}

// Derives a physiology state from a resident radiation state with one dispatch over the samples,
// then reduces it per owner. The result is staged in `out`, and `commit_turbid_physiology_state`
// makes it live.
TurbidProcessStateCommit& run_turbid_static_physiology_vulkan(VulkanSceneManager& s, TurbidProcessStateCommit& out,
                                                              const turbid::TurbidDomainRecord& record,
                                                              const turbid::StaticPhysiologyContract& c,
                                                              const turbid::TurbidStateToken& token) {
    require_optical_scene(s,
                          "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    turbid::validate_static_physiology_contract(c, record.description.view);
    if (token.stage != turbid::kTurbidStageRadiation)
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    // Called for its check of the token against the live tables; the returned state is not used.
    // It comes before the device buffers are looked up by the token's id.
    turbid::lookup_turbid_state_token(s.turbid_states, token, s.turbid_registry);
    const auto st = s.resident_states.find(token.state_id);
    // A state can be known to the host table without having device buffers, so the resident entry
    // is tested separately.
    if (st == s.resident_states.end() || !st->second.values || !st->second.flags)
        throw std::runtime_error(
            "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    const ResidentTurbidDomainEntry& dom = resident_domain(
        s, record.domain_id, false, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    check_device_pool(record);
    const std::shared_ptr<Buffer> source = st->second.values;  // held through the run
    const uint64_t n = record.pool.samples.size(), O = record.pool.sample_owners.size();
    TurbidProcessWorkspace& pw = turbid_process_workspace(s);

    // Resets `out` while `token` is still needed below, so the caller must not pass a reference to
    // `out.token` as the source token.
    out = TurbidProcessStateCommit{};
    out.token.workflow_revision = 1;
    out.staged = s.turbid_states;
    out.token = turbid::stage_resident_static_physiology_state(out.staged, record, c.workflow_revision, token);
    out.values = make_state_buffer(s, 120 * n);
    out.flags = make_state_buffer(s, 4 * n);
    fill_zero(s, *out.values);

    // Rows start zeroed, so an owner beyond the end of the contract's list reaches the shader as
    // inactive.
    std::vector<PhysiologyOwnerRow> rows(O);
    for (uint64_t i = 0; i < O && i < c.owners.size(); ++i) {
        const turbid::StaticPhysiologyOwner& o = c.owners[i];
        rows[i] = PhysiologyOwnerRow{o.vcmax25, o.jmax25, o.rd25, o.ball_berry_slope, o.ball_berry_intercept,
                                     o.quantum_yield, o.active ? 1u : 0u, o.fluorescent ? 1u : 0u,
                                     o.temperature_sunlit, o.temperature_shaded};
    }
    VkDescriptorBufferInfo info[kPhysiologyBindings];
    info[0] = whole(*source);
    info[1] = whole(*dom.owner_offsets);
    info[2] = grown(s, pw.physiology[0], sizeof(PhysiologyOwnerRow) * O, rows.data());
    // Carbon dioxide and relative humidity are given per owner, so each array must hold O floats.
    info[3] = grown(s, pw.physiology[1], 4 * O, c.co2.data());
    info[4] = grown(s, pw.physiology[2], 4 * O, c.relative_humidity.data());
    info[5] = whole(*out.values);
    info[6] = whole(*out.flags);
    ComputePipelineFamily& family = pinned_family(s, pw.physiology_family, "turbid_physiology_assemble.spv",
                                                  "turbid physiology assemble", kPhysiologyBindings,
                                                  sizeof(PhysiologyPush));
    const RunDescriptorSet set(*s.context, family.set_layout, kPhysiologyBindings, nullptr, info,
                               "vkCreateDescriptorPool(turbid physiology assemble)",
                               "vkAllocateDescriptorSets(turbid physiology assemble)");
    const PhysiologyPush push{static_cast<uint32_t>(n), static_cast<uint32_t>(O), c.max_iterations, c.tolerance};
    s.context->submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch_1d(cmd, *s.context, family.pipeline, family.pipeline_layout, set.set, &push, sizeof(push),
                           (n + 127) / 128);
        compute_barrier(cmd);
    });
    // Must follow the dispatch, because it reads the values and flags that the dispatch has just
    // written.
    out.groups = reduce_state(s, record, *out.values, *out.flags, *dom.owner_offsets,
                              {turbid::kTurbidAn, turbid::kTurbidGs, turbid::kTurbidCi, turbid::kTurbidPhiF});
    return out;
}

// Solves leaf temperatures by repeating longwave transport and a temperature pass until the change
// is small enough or the iteration limit is reached. Temperatures start from the source state, and
// iterates live in workspace buffers, so the source is only read. The final state is staged in
// `out` for the commit.
TurbidProcessStateCommit& run_turbid_energy_balance_vulkan(VulkanSceneManager& s, TurbidProcessStateCommit& out,
                                                           const turbid::TurbidDomainRecord& record,
                                                           const turbid::TurbidEnergyBalanceContract& c,
                                                           const turbid::TurbidStateToken& token) {
    turbid::validate_turbid_energy_balance_contract(c, record.description.view);
    require_optical_scene(s, "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    const uint64_t n = record.pool.samples.size(), O = record.pool.sample_owners.size();
    // Both counts must fit the index type of the native passes before they are narrowed below.
    turbid::check_native_index(n, "Turbid energy-balance sample");
    turbid::check_native_index(c.owners.size(), "Turbid energy-balance owner");
    turbid::check_turbid_energy_balance_transport(c, static_cast<uint64_t>(s.num_optical_turbid_media()),
                                                  static_cast<uint64_t>(s.num_instances()));
    const auto st = s.resident_states.find(token.state_id);
    if (st == s.resident_states.end() || !st->second.values || !st->second.flags)
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed.");
    // Unlike static physiology, this run traces rays again and therefore needs the domain's sample
    // buffer as well as its owner table.
    const ResidentTurbidDomainEntry& dom = resident_domain(
        s, record.domain_id, true, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    check_device_pool(record);
    // The shared pointer keeps the source buffer alive for the whole solve, even if the scene's
    // entry were to be replaced.
    const std::shared_ptr<Buffer> source = st->second.values;
    TurbidProcessWorkspace& pw = turbid_process_workspace(s);

    // Longwave media table: each owner alone is active at its samples; a medium takes the optics of the first owner
    // naming it. Per-instance emissivity 0.98 unless an owner names the instance (later owners win).
    const int32_t media = s.num_optical_turbid_media(), I = s.num_instances();
    turbid::TurbidMediaOpticsTable table;
    table.medium_reflectance.assign(static_cast<size_t>(media), 0.0f);
    table.medium_back_reflectance.assign(static_cast<size_t>(media), 0.0f);
    table.medium_transmittance.assign(static_cast<size_t>(media), 0.0f);
    // Marks the media that already have optics. Without it a later owner sharing a medium would
    // overwrite the first one's reflectance.
    std::vector<bool> filled(static_cast<size_t>(media), false);
    std::vector<float> instance_emissivity(static_cast<size_t>(std::max(I, 1)), 0.98f);
    table.active_offsets.push_back(0);
    std::vector<EnergyOwnerRow> rows(O);
    for (uint64_t i = 0; i < O && i < c.owners.size(); ++i) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = c.owners[i];
        const int32_t m = o.transport_medium_id;
        if (m >= 0 && m < media && !filled[static_cast<size_t>(m)]) {
            filled[static_cast<size_t>(m)] = true;
            // Transmittance stays 0, so what a leaf does not absorb it reflects, equally on both
            // sides. An emissivity of 0.95 gives a reflectance of 0.05.
            table.medium_reflectance[static_cast<size_t>(m)] = table.medium_back_reflectance[static_cast<size_t>(m)] =
                1.0f - o.emissivity;
        }
        if (o.transport_instance_id >= 0 && o.transport_instance_id < I)
            instance_emissivity[static_cast<size_t>(o.transport_instance_id)] = o.emissivity;
        table.owner_transport_medium_ids.push_back(m);
        table.owner_transport_instance_ids.push_back(o.transport_instance_id);
        table.active_medium_ids.push_back(m);
        table.active_instance_ids.push_back(o.transport_instance_id);
        // Closes the owner's list after exactly one entry. Three owners give the offsets 0, 1, 2,
        // 3, so owner i reads entry i alone.
        table.active_offsets.push_back(static_cast<uint32_t>(table.active_medium_ids.size()));
        rows[i] = EnergyOwnerRow{m, o.transport_instance_id, o.active ? 1u : 0u, o.emissivity, o.sidedness,
                                 o.leaf_width, o.stomata_sides, o.sensible_derivative, o.latent_coefficient,
                                 o.ground_heat};
    }
    // With one active medium per sample, the expanded list is as long as the sample list.
    table.expanded_count = n;
    table.sky_radiance = {c.sky_lw_radiance};
    const double air = c.air_temperature;
    // Starting value for each instance slot, taken from the air temperature. The fourth power is
    // computed in double and narrowed to float once at the end; an air temperature of 300 gives
    // about 143.28. At least one slot exists even for a scene without instances.
    const std::vector<float> instance_lw(
        static_cast<size_t>(std::max(I, 1)),
        static_cast<float>(5.55696693062e-8 * air * air * air * air * 0.31830987334251404));

    // As in the physiology run, `token` is read after this reset and so must not refer to
    // `out.token`.
    out = TurbidProcessStateCommit{};
    out.token.workflow_revision = 1;
    out.staged = s.turbid_states;
    out.token = turbid::stage_resident_energy_balance_state(out.staged, record, c.workflow_revision, token);
    out.values = make_state_buffer(s, 120 * n);
    out.flags = make_state_buffer(s, 4 * n);
    fill_zero(s, *out.values);

    std::array<Buffer*, 12>& e = pw.energy;
    VkDescriptorBufferInfo info[kEnergyBindings];
    info[0] = whole(*source);
    info[1] = whole(*dom.owner_offsets);
    info[2] = grown(s, e[0], sizeof(EnergyOwnerRow) * O, rows.data());
    info[3] = grown(s, e[1], 4 * n);
    info[4] = grown(s, e[2], 4 * n);
    info[5] = grown(s, e[3], 4 * n);
    // The source state is bound a second time here; binding 0 already holds the same buffer.
    info[6] = whole(*source);
    info[7] = grown(s, e[6], 4 * n);
    info[8] = grown(s, e[7], 4 * n);
    info[9] = grown(s, e[8], 4 * instance_lw.size(), instance_lw.data());
    info[10] = whole(*out.values);
    info[11] = whole(*out.flags);
    info[12] = grown(s, e[9], 4 * n);
    info[13] = grown(s, e[10], 4);
    info[14] = grown(s, e[11], 4);
    info[15] = grown(s, e[4], 4 * n);
    // Gets no descriptor in this set: the emissivities go directly to the transport call as
    // `e[5]`. It must still be grown before the first radiation step.
    grown(s, e[5], 4 * instance_emissivity.size(), instance_emissivity.data());
    // Starting temperatures: the source state's sunlit and shaded temperature arrays.
    s.context->submit_immediate([&](VkCommandBuffer cmd) {
        // Each field is an array of n floats, so field 7 starts at byte 28 * n and field 21 at
        // byte 84 * n. For 1,000 samples the copies read from bytes 28,000 and 84,000.
        const VkBufferCopy sunlit{4 * 7 * n, 0, 4 * n}, shaded{4 * 21 * n, 0, 4 * n};
        vkCmdCopyBuffer(cmd, source->buffer, e[6]->buffer, 1, &sunlit);
        vkCmdCopyBuffer(cmd, source->buffer, e[7]->buffer, 1, &shaded);
        compute_barrier(cmd);
    });
    ComputePipelineFamily& family = pinned_family(s, pw.energy_family, "turbid_energy_balance_assemble.spv",
                                                  "turbid energy balance", kEnergyBindings, sizeof(EnergyPush));
    const RunDescriptorSet set(*s.context, family.set_layout, kEnergyBindings, nullptr, info,
                               "vkCreateDescriptorPool(turbid energy balance)",
                               "vkAllocateDescriptorSets(turbid energy balance)");
    EnergyPush push{static_cast<uint32_t>(n), static_cast<uint32_t>(O), 0, c.air_temperature, c.vapor_pressure,
                    c.newton_max_iterations, c.newton_tolerance, c.damping, c.convergence_tolerance};
    // Each pass is its own submission, which lets the transport, uploads and downloads run between
    // passes. The lambda changes the shared push block, so the pass number is set just before
    // recording.
    auto pass = [&](uint32_t p, uint64_t count) {
        push.pass = p;
        s.context->submit_immediate([&](VkCommandBuffer cmd) {
            record_dispatch_1d(cmd, *s.context, family.pipeline, family.pipeline_layout, set.set, &push, sizeof(push),
                               (count + 127) / 128);
            compute_barrier(cmd);
        });
    };
    TurbidLeafRrtRequest r;
    r.n_bands = 1;
    r.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(c.rays_per_sample, kMaxInt32));
    r.max_depth = static_cast<int32_t>(std::min<uint32_t>(c.max_depth, kMaxInt32));
    // One band without sunlight: in thermal mode the light comes from the sky radiance and the
    // emission buffers handed to the transport.
    r.sun_irradiance = {0.0f};
    r.sky_diffuse_radiance = table.sky_radiance;
    r.medium_reflectance = table.medium_reflectance;
    r.medium_back_reflectance = table.medium_back_reflectance;
    r.medium_transmittance = table.medium_transmittance;
    r.thermal_mode = true;
    // One longwave round. Pass 1 runs over the owners before the transport, and pass 2 over the
    // samples after it. This order matters, since pass 2 reads what the transport has just
    // produced.
    auto radiation_step = [&] {
        pass(1, O);
        TurbidLeafRrtResidentBuffers leaf;
        // The seed is 0 in each round, so successive iterations do not add a change of seed to the
        // temperature differences being tested.
        s.run_resident_turbid_leaf_rrt(leaf, pw, *dom.samples, *dom.owner_offsets, table, static_cast<uint32_t>(n),
                                       static_cast<uint32_t>(O), r, 0, nullptr, nullptr, e[8], e[5], nullptr, nullptr);
        s.context->submit_immediate([&](VkCommandBuffer cmd) {
            const VkBufferCopy copy{0, 0, 4 * n};
            // The descriptor set is written once, with `e[2]` and `e[3]` bound, while the
            // transport returns its own buffers each round. Copying the results keeps the set
            // valid without rewriting it.
            vkCmdCopyBuffer(cmd, leaf.top->buffer, e[2]->buffer, 1, &copy);
            vkCmdCopyBuffer(cmd, leaf.bottom->buffer, e[3]->buffer, 1, &copy);
            compute_barrier(cmd);
        });
        pass(2, n);
    };
    // A limit of 0 skips the loop and goes straight to the final radiation step and output pass.
    // Reaching the limit raises no error here.
    for (uint32_t it = 0; it < c.max_iterations; ++it) {
        if (it > 0) poll_interrupt();  // Ctrl-C ends a long solve between two iterations
        radiation_step();
        const float zero = 0.0f;
        const uint32_t one = 1u;
        // Resets the two one-word results before pass 3: 0 for the largest change and 1 for the
        // flag. Otherwise the previous iteration's values could carry over into the test below.
        e[10]->upload_buffer(&zero, 4);
        e[11]->upload_buffer(&one, 4);
        pass(3, n);
        float largest = 0.0f;
        uint32_t all = 0;
        e[10]->download_buffer(&largest, 4);
        e[11]->download_buffer(&all, 4);
        // Both conditions must hold. With a tolerance of 0.01, a largest change of 0.02 continues
        // the loop, and so does a change of 0.005 while the flag is 0.
        if (all != 0 && largest <= c.convergence_tolerance) break;
    }
    // Pass 3 ran after the last transport, so the longwave exchange is computed once more before
    // pass 0 produces the output that the reduction reads.
    radiation_step();
    pass(0, n);
    out.groups = reduce_state(s, record, *out.values, *out.flags, *dom.owner_offsets,
                              {turbid::kTurbidTemperature, turbid::kTurbidAbsorbedLwTop, turbid::kTurbidSensibleHeat,
                               turbid::kTurbidLatentHeat, turbid::kTurbidEmittedLongwave});
    return out;
}

}  // namespace vexa::vulkan

namespace vexa::vulkan {

namespace {

// Counts the buffers a replaced entry gives up when its spectra live on in the new entry, from 0
// to 2.
uint64_t state_handles(const ResidentTurbidStateEntry& e) { return (e.values ? 1 : 0) + (e.flags ? 1 : 0); }
// Counts the spectra too, for a radiation commit, which replaces all four buffers.
uint64_t all_handles(const ResidentTurbidStateEntry& e) {
    return state_handles(e) + (e.direct_spectrum ? 1 : 0) + (e.diffuse_spectrum ? 1 : 0);
}

// The shared steps of a process commit: the new state's entry replaces the live one under the same id, every other
// entry is carried; fields derived from replaced states are pruned; the fault stages come before the swap.
void commit_process_state(VulkanSceneManager& s, turbid::TurbidStateTable& staged, const ResidentTurbidStateEntry& made,
                          uint64_t state_id, uint64_t buffers, const char* lost) {
    // A radiation state owns its spectra; a later state of the same id keeps them.
    uint64_t (*released)(const ResidentTurbidStateEntry&) = buffers == 4 ? all_handles : state_handles;
    // Pruning runs on a copy and against the staged states, so a throw before the swaps leaves the
    // live fields untouched.
    turbid::TurbidFieldTable fields = s.turbid_fields;
    turbid::prune_stale_turbid_fields(fields, s.turbid_registry, staged);
    s.inject_commit_failure("derived_prune_stage");
    ResidentTurbidStateTable fresh;
    // Holds only the new entry; the assembly below looks here as well as in the live table for
    // each staged id.
    fresh.emplace(state_id, made);
    // Receives the number of buffer generations used. It is added to the scene's counter only
    // after the swaps, so a failed commit does not advance the counter.
    uint64_t j = 0;
    ResidentTurbidStateTable table = turbid::assemble_resident_table(
        turbid::sorted_turbid_state_ids(staged), fresh, s.resident_states, s.state_counters.generation_count, j, lost);
    // Last points where a test can force a failure; the live tables are still unchanged at each of
    // them.
    for (const char* stage : {"state_table_stage", "state_table_replace", "state_removal"}) s.inject_commit_failure(stage);
    // Nothing below can fail.
    std::swap(s.resident_states, table);
    // After the swap `staged` holds the previous host table, so the commit object cannot be
    // committed a second time.
    std::swap(s.turbid_states, staged);
    std::swap(s.turbid_fields, fields);
    // Has to follow the field swap, because it compares the resident fields with the scene's
    // current host fields.
    drop_pruned_resident_fields(s);
    // `table` now holds the old entries. One whose values buffer is also in the new table was
    // carried over and is not counted. Physiology replacing a radiation state counts 2 freed
    // buffers, as its spectra stay in use; a radiation commit over it counts 4.
    s.state_counters.free_count += turbid::release_replaced_entries(
        table, s.resident_states,
        [](const ResidentTurbidStateEntry& a, const ResidentTurbidStateEntry& b) { return a.values == b.values; },
        released);
    // Four new buffers for radiation and two for the other processes, matching what their runs
    // allocate.
    s.state_counters.allocation_count += buffers;
    s.state_counters.generation_count += j;
    s.state_counters.commit_count += 1;
    s.state_counters.device_reduction_count += 1;
}

}  // namespace

// Installs a staged radiation state. The token is checked against the staged table, since the live
// table does not know it yet, and all four buffers and a nonzero band count are required before
// anything changes.
void VulkanSceneManager::commit_turbid_radiation_state(TurbidRadiationStateCommit& c) {
    assert_mutable();
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(c.staged, c.token, turbid_registry);
    if (!state.device_authoritative || state.token.stage != turbid::kTurbidStageRadiation || !c.values || !c.flags ||
        !c.direct_spectrum || !c.diffuse_spectrum || c.band_count == 0)
        throw std::invalid_argument("invalid staged Vulkan device radiation state");
    ResidentTurbidStateEntry e;
    e.values = c.values;
    e.flags = c.flags;
    e.direct_spectrum = c.direct_spectrum;
    e.diffuse_spectrum = c.diffuse_spectrum;
    e.band_count = c.band_count;
    e.state_revision = c.token.state_revision;
    e.domain_id = c.token.domain_id;
    commit_process_state(*this, c.staged, e, c.token.state_id, 4, "Vulkan device radiation transaction lost retained state");
}

// Installs a staged physiology or energy-balance state; both have the same two buffers, so both
// stages are accepted. The spectra must be taken from the live entry before `commit_process_state`
// swaps the tables.
void VulkanSceneManager::commit_turbid_physiology_state(TurbidProcessStateCommit& c) {
    assert_mutable();
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(c.staged, c.token, turbid_registry);
    if (!state.device_authoritative ||
        (state.token.stage != turbid::kTurbidStageStaticPhysiology &&
         state.token.stage != turbid::kTurbidStageEnergyBalance) ||
        !c.values || !c.flags)
        throw std::invalid_argument("invalid staged Vulkan device physiology/energy-balance state");
    ResidentTurbidStateEntry e;
    e.values = c.values;
    e.flags = c.flags;
    // The state keeps the spectra of the state it replaces under the same id.
    const auto live = resident_states.find(c.token.state_id);
    // Without a live entry under this id the spectra stay null, and the commit goes on with values
    // and flags alone.
    if (live != resident_states.end()) {
        // The pointers are shared, not copied on the device, so the spectra survive when the old
        // entry is dropped.
        e.direct_spectrum = live->second.direct_spectrum;
        e.diffuse_spectrum = live->second.diffuse_spectrum;
        e.band_count = live->second.band_count;
    }
    e.state_revision = c.token.state_revision;
    e.domain_id = c.token.domain_id;
    commit_process_state(*this, c.staged, e, c.token.state_id, 2,
                         "Vulkan device static-physiology transaction lost retained state");
}

void VulkanSceneManager::commit_turbid_energy_balance_state(TurbidProcessStateCommit& c) {
    // Moves the commit out of the caller's object first. `c` is then empty whether the commit
    // succeeds or throws, and the previous tables and buffers are let go when `local` ends.
    TurbidProcessStateCommit local = std::move(c);
    c = TurbidProcessStateCommit{};
    commit_turbid_physiology_state(local);
}

}  // namespace vexa::vulkan
