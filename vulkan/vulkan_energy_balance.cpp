/*
 * Runs energy-balance transport as a Vulkan compute program over the primitives of a built scene.
 * One function does the tracing work: it checks and packs the inputs, uploads them into buffers
 * kept with the scene, cuts the job into dispatches by primitive and sample range, and downloads
 * the results or hands over the buffers. The single-band and multi-band entry points both end in
 * it, the latter once per block of bands. Buffers and pipeline live in a workspace made on first
 * use and reused by later runs until release_energy_balance frees it.
 */
#include "vulkan/vulkan_energy_balance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "scene/scene_checks.hpp"
#include "scene/closest_hit_rule.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

namespace {

// Sixteen floats with no padding, so a vector of rows can be uploaded as raw bytes. The fourth
// lane of each vector carries data too, so it can't be dropped or reused as filler.
struct EnergyBalancePrimitiveRow {
    float a[4], b[4], c[4], n[4];
};
static_assert(sizeof(EnergyBalancePrimitiveRow) == 64, "EnergyBalancePrimitiveRow is 64 bytes");

// Vulkan guarantees at least this many work groups along x on every device, so a dispatch capped
// by it needs no look at the device's own limit.
constexpr uint32_t kMaxGroupsX = 65535;
// Values of one band. Bands follow each other in the table, so band 2 starts at 2 * 512 = 1024.
constexpr uint64_t kSkyTableValues = 16 * 32;
// Samples are counted in whole groups of this size, both when a dispatch's cost is estimated and
// when a primitive's samples are cut into ranges.
constexpr uint32_t kGroupSize = 64;
// The lanes' running sums of the primitives of one dispatch whose samples span several: top[32], bot[32],
// sunlit per lane.
constexpr uint64_t kPartialSumBytes = 4ull * kEnergyBalanceSplitPrimitives * kGroupSize * (2 * kEnergyBalanceMaxBands + 1);
// Separate bits of slice_flags, because a range in the middle of a primitive's samples needs both
// (value 3).
constexpr uint32_t kResumeSums = 1, kKeepSums = 2;

// Positions in the workspace's slots, which differ from the shader's binding numbers: kTop is slot
// 11 but goes to binding 8. A new entry needs its own binding at the place where it is filled.
enum Slot : int {
    kPrimitives = 0,
    kOffsets,
    kTemperatures,
    kEmissivities,
    kAlbedos,
    kSun,
    kSky,
    kSkyTable,
    kReflectance,
    kBackReflectance,
    kTransmittance,
    kTop,
    kBot,
    kSunlit,
    kPartial,
};

// The scene holds the workspace by raw pointer, so it lives across runs until
// release_energy_balance deletes it.
EnergyBalanceWorkspace& workspace_of(VulkanSceneManager& s) {
    if (!s.energy_balance) s.energy_balance = new EnergyBalanceWorkspace();
    return *s.energy_balance;
}


void put3(float* out, Vec3f v, float w) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
    out[3] = w;
}

}  // namespace

// Does nothing for a scene that never ran an energy balance. The pointer is cleared at the end, so
// a second call is harmless and a later run starts with a new workspace.
void release_energy_balance(VulkanSceneManager& scene) {
    EnergyBalanceWorkspace* w = scene.energy_balance;
    if (!w) return;
    // Pipeline and layouts are children of the device and can be destroyed only while it exists;
    // the buffers and the workspace itself are released either way.
    if (scene.context && scene.context->device) release_compute_family(*scene.context, w->family);
    for (Buffer*& b : w->slots) release_buffer(b);
    delete w;
    scene.energy_balance = nullptr;
}

// Fills and returns the caller's result. If resident is given, the caller instead receives
// pointers to device buffers: the top and bottom ones still belong to the workspace, so the next
// run on this scene overwrites them and release_energy_balance frees them. Optional inputs are
// passed as empty vectors or null pointers and get their defaults below.
EnergyBalanceFaces& VulkanSceneManager::run_energy_balance_rrt(
    EnergyBalanceFaces& result, int32_t band_type, int32_t n_samples, int32_t B, int32_t max_depth,
    const std::vector<float>& sun, const std::vector<float>& sky, const std::vector<float>& sky_table, float sun_x,
    float sun_y, float sun_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance, std::vector<float>* sunlit_fraction,
    EnergyBalanceResidentBuffers* resident, bool upload_thermal, Buffer* resident_temperatures,
    Buffer* resident_emissivities) {
    // Checks, in order.
    run_guard().require_placed();
    if (!is_built() || !tlas) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    check_energy_balance_band_type(NativeBackend::vulkan, band_type);
    if (band_type == 1) check_material_temperatures(NativeBackend::vulkan, "longwave energy balance", desc_.materials);
    check_positive_run_count(NativeBackend::vulkan, "energy balance", "n_samples", n_samples);
    check_positive_run_count(NativeBackend::vulkan, "energy balance", "max_depth", max_depth);
    // kPartialSumBytes is computed for kEnergyBalanceMaxBands bands, so more bands in one run
    // would not fit the running sums. Callers with more must split them, as
    // run_energy_balance_multiband_gpu does.
    if (B < 1 || B > kEnergyBalanceMaxBands)
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    const uint64_t nb = static_cast<uint64_t>(B);
    if (sun.size() != nb || sky.size() != nb)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    if (!sky_table.empty() && sky_table.size() != nb * kSkyTableValues)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    // Cleared before the early return, so a reused result never shows an earlier run's values.
    result.top.clear();
    result.bot.clear();
    const int32_t P = n_primitives();
    // A scene without primitives is no error: the outputs come back empty, and *resident is left
    // as it was.
    if (P <= 0) {
        if (sunlit_fraction) sunlit_fraction->clear();
        return result;
    }
    // Per-band arrays are laid out band after band: primitive p of band b is at b * P + p. With 3
    // bands and 1000 primitives there are 3000 values, and band 2 starts at 2000.
    const uint64_t per_band = nb * static_cast<uint64_t>(P);
    if (!sw_albedos.empty() && sw_albedos.size() != per_band)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    const Vec3f sun_dir = checked_sun_direction(Vec3f{sun_x, sun_y, sun_z}, "Vulkan energy balance sun direction");

    // Packing.
    const std::vector<PrimitiveGeometryRow> table = build_traced_primitive_table();
    std::vector<EnergyBalancePrimitiveRow> rows(table.size());
    float reach = 0.0f;  // the largest size of a triangle (tie_window)
    for (size_t i = 0; i < table.size(); ++i) {
        put3(rows[i].a, table[i].a, table[i].placement_error.x);  // the placement error rides in w
        put3(rows[i].b, table[i].b, table[i].placement_error.y);
        put3(rows[i].c, table[i].c, table[i].placement_error.z);
        put3(rows[i].n, table[i].normal, 0.0f);
        reach = fmaxf(reach, placed_triangle_size(table[i].a, table[i].b, table[i].c, Translation{0.0f, 0.0f, 0.0f}));
    }
    // Needs a loop of its own, since the maximum is known only after the last triangle has been
    // measured.
    for (EnergyBalancePrimitiveRow& r : rows) r.n[3] = reach;  // the scene's largest size rides in the normal's w
    std::vector<int32_t> offsets = traced_instance_primitive_offsets();
    // Keeps at least one offset in the buffer, so the rectangle words never start at index 0.
    if (offsets.empty()) offsets.push_back(0);
    // Then the rectangle table (shaders/common/hit_instance.glsl) and, last, where it starts.
    const size_t rectangles_at = offsets.size();
    // One buffer carries three parts. With 3 offsets and 8 rectangle words, the words fill indices
    // 3 to 10 and the value 3 is stored at index 11, where a reader finds it as the last element.
    offsets.insert(offsets.end(), world_placements.rectangle_words.begin(), world_placements.rectangle_words.end());
    // Tested before the final push_back, so that even with the extra element the count still fits
    // an int32_t, as does the start index stored there.
    if (offsets.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    offsets.push_back(static_cast<int32_t>(rectangles_at));
    const SceneDescription& d = description();
    // A scene without its own values gets 0 for each temperature and, below, 0.97 for each
    // emissivity; a list of any other length than P is refused.
    const std::vector<float> temps =
        d.primitive_temperatures.empty() ? std::vector<float>(static_cast<size_t>(P), 0.0f) : d.primitive_temperatures;
    if (temps.size() != static_cast<size_t>(P))
        throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
    const std::vector<float> emiss = d.primitive_emissivities.empty()
                                         ? std::vector<float>(static_cast<size_t>(P), 0.97f)
                                         : d.primitive_emissivities;
    if (emiss.size() != static_cast<size_t>(P))
        throw std::runtime_error("Vulkan primitive emissivities have an invalid length");
    const std::vector<float> albedos = sw_albedos.empty() ? std::vector<float>(per_band, 0.0f) : sw_albedos;
    const std::vector<float>& refl = sw_reflectance.empty() ? albedos : sw_reflectance;
    // Defaults chain: back reflectance falls back to front reflectance, that to the albedos, those
    // to zero, while transmittance goes straight to zero. With only an albedo of 0.3 given, both
    // faces reflect 0.3 and nothing is transmitted.
    const std::vector<float>& back = sw_back_reflectance.empty() ? refl : sw_back_reflectance;
    const std::vector<float> zeros(per_band, 0.0f);
    const std::vector<float>& trans = sw_transmittance.empty() ? zeros : sw_transmittance;
    if (refl.size() != per_band || back.size() != per_band || trans.size() != per_band)
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    const uint64_t thermal_bytes = 4ull * static_cast<uint64_t>(P);
    // Caller-owned buffers are bound for exactly P floats, so a smaller one would give a
    // descriptor range past its end. A larger one is accepted.
    if (resident_temperatures && resident_temperatures->size < thermal_bytes)
        throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
    if (resident_emissivities && resident_emissivities->size < thermal_bytes)
        throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");

    // Workspace.
    const VkPhysicalDeviceLimits& limits = context->limits();
    EnergyBalanceWorkspace& ws = workspace_of(*this);
    auto& slot = ws.slots;
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkDescriptorBufferInfo info[kEnergyBalanceBindings]{};
    // The limit is checked before the slot is touched, so a run too large for the device throws
    // with the old buffer still in place.
    auto grow = [&](int k, uint64_t bytes) {
        check_storage_buffer_range(bytes, limits, "energy-balance buffer");
        return grow_device_buffer(slot[static_cast<size_t>(k)], context, bytes, storage);
    };
    // Binds the exact byte count rather than the buffer's size, because a slot grown for an
    // earlier, larger run may be longer than this run's data. The handle is read after the growth,
    // which may have changed it.
    auto put = [&](int k, uint32_t binding, const void* data, uint64_t bytes) {
        Buffer* b = grow(k, bytes);
        b->upload_buffer(data, bytes, 0);
        info[binding] = VkDescriptorBufferInfo{b->buffer, 0, bytes};
    };
    put(kPrimitives, 1, rows.data(), rows.size() * sizeof(EnergyBalancePrimitiveRow));
    put(kOffsets, 2, offsets.data(), offsets.size() * 4);
    Buffer* temperature_buffer = resident_temperatures;
    Buffer* emissivity_buffer = resident_emissivities;
    // Host values are uploaded only if upload_thermal is set and the caller passes neither thermal
    // buffer. Otherwise a workspace slot is bound with whatever it already holds.
    const bool own_thermal = !resident_temperatures && !resident_emissivities;
    if (!temperature_buffer) {
        temperature_buffer = grow(kTemperatures, thermal_bytes);
        if (upload_thermal && own_thermal) temperature_buffer->upload_buffer(temps.data(), thermal_bytes, 0);
    }
    if (!emissivity_buffer) {
        emissivity_buffer = grow(kEmissivities, thermal_bytes);
        if (upload_thermal && own_thermal) emissivity_buffer->upload_buffer(emiss.data(), thermal_bytes, 0);
    }
    info[3] = VkDescriptorBufferInfo{temperature_buffer->buffer, 0, thermal_bytes};
    info[4] = VkDescriptorBufferInfo{emissivity_buffer->buffer, 0, thermal_bytes};
    put(kAlbedos, 5, albedos.data(), per_band * 4);
    put(kSun, 6, sun.data(), nb * 4);
    put(kSky, 7, sky.data(), nb * 4);
    // The binding needs a buffer even without a directional sky, so one zero float stands in, and
    // has_sky_table tells the shader which case it has.
    const float no_table = 0.0f;
    put(kSkyTable, 10, sky_table.empty() ? &no_table : sky_table.data(),
        sky_table.empty() ? 4 : sky_table.size() * 4);
    put(kReflectance, 11, refl.data(), per_band * 4);
    put(kBackReflectance, 12, back.data(), per_band * 4);
    put(kTransmittance, 13, trans.data(), per_band * 4);
    // The result buffers are reused between runs, so they are set to zero before each one.
    put(kTop, 8, zeros.data(), per_band * 4);
    put(kBot, 9, zeros.data(), per_band * 4);
    // One value per primitive, not per band. The zeros vector holds B * P floats, which is enough
    // since B is at least 1.
    put(kSunlit, 14, zeros.data(), thermal_bytes);
    // Not cleared: a primitive's first sample range runs without kResumeSums, so sums left by an
    // earlier block or run are not taken up.
    Buffer* partial = grow(kPartial, kPartialSumBytes);
    info[15] = VkDescriptorBufferInfo{partial->buffer, 0, kPartialSumBytes};

    // Pipeline, descriptor set.
    if (!ws.family.pipeline) {
        ComputeFamilySpec spec;
        spec.label = "energy balance";
        spec.acceleration_structure = true;
        spec.bindings = kEnergyBalanceBindings;
        spec.push_bytes = sizeof(EnergyBalancePushConstants);
        create_compute_family(*context, ws.family, spec, shader_path_beside(shader_path, "energy_balance.spv"));
    }
    // Kept as a named local so that the set lives until the function returns, past the submissions
    // that use it.
    const RunDescriptorSet run_set(*context, ws.family.set_layout, kEnergyBalanceBindings, &tlas->handle, info,
                                   "vkCreateDescriptorPool(energy balance)", "vkAllocateDescriptorSets(energy balance)");
    const VkDescriptorSet set = run_set.set;

    // One work group per primitive; dispatches of about kEnergyBalanceSamplesPerDispatch samples (over the
    // path depth): whole primitives while enough of them fit, else blocks of kEnergyBalanceSplitPrimitives
    // primitives (work for every core) with their samples in ranges of a multiple of 64.
    const uint64_t samples = static_cast<uint64_t>(n_samples);
    // Rounds up to whole groups: 100 samples count as 128.
    const uint64_t padded = (samples + kGroupSize - 1) / kGroupSize * kGroupSize;
    const bool paths = band_type == 0 && max_depth > 1;
    // Each bounce costs about as much as another sample, so the budget is divided by the depth,
    // capped at the longest path. Band type 1 and runs of depth 1 keep the whole budget.
    const uint64_t budget = kEnergyBalanceSamplesPerDispatch /
                            static_cast<uint64_t>(paths ? std::min(max_depth, kEnergyBalanceMaxPathDepth) : 1);
    // Were the budget 1,000,000, 100 samples (128 padded) would allow 7812 primitives per
    // dispatch. The lower bound of 1 covers a sample count above the budget.
    uint64_t per_dispatch = std::clamp<uint64_t>(budget / padded, 1, kMaxGroupsX);
    uint64_t sample_step = samples;
    if (per_dispatch < std::min<uint64_t>(P, kEnergyBalanceSplitPrimitives)) {
        per_dispatch = std::min<uint64_t>(P, kEnergyBalanceSplitPrimitives);
        // Rounded down to whole groups but never below one, so the step can't become 0. Were the
        // budget 1,000,000 and the block 256 primitives, 1,000,000 / 256 = 3906 becomes 3904, and
        // 10,000 samples run as 0-3904, 3904-7808 and 7808-10,000.
        sample_step = std::max<uint64_t>(kGroupSize, budget / per_dispatch / kGroupSize * kGroupSize);
    }
    const uint64_t ranges = (samples + sample_step - 1) / sample_step;
    const uint64_t primitive_slices = (static_cast<uint64_t>(P) + per_dispatch - 1) / per_dispatch;
    EnergyBalancePushConstants pc{};
    pc.primitives = P;
    pc.n_samples = n_samples;
    pc.bands = B;
    pc.band_type = band_type;
    pc.two_sided = two_sided ? 1u : 0u;
    pc.num_repetitions = std::max(0, d.repetitive.num_repetitions);
    pc.seed_word = kEnergyBalanceSeedWord;
    pc.sun_direction[0] = sun_dir.x;
    pc.sun_direction[1] = sun_dir.y;
    pc.sun_direction[2] = sun_dir.z;
    pc.scene_x_size = d.repetitive.scene_x_size;
    pc.scene_y_size = d.repetitive.scene_y_size;
    pc.has_sun = std::any_of(sun.begin(), sun.end(), [](float v) { return v > 0.0f; }) ? 1.0f : 0.0f;
    pc.has_sky_table = sky_table.empty() ? 0.0f : 1.0f;
    pc.max_depth = static_cast<float>(max_depth);
    const VkPipeline pipeline = ws.family.pipeline;
    const VkPipelineLayout layout = ws.family.pipeline_layout;
    // The lambda records one dispatch for each k. The slices must run in ascending order, because
    // a later range continues the sums that the one before it left in the shared buffer.
    submit_slices(*context, primitive_slices * ranges, [&](VkCommandBuffer cmd, uint64_t k) {
        // The range varies fastest, so a block finishes all its samples before the next block
        // takes over the sums buffer. With 3 ranges and blocks of 256, k = 4 is primitive 256
        // onwards, range 1.
        const uint64_t first = k / ranges * per_dispatch, range = k % ranges;
        const uint64_t begin = range * sample_step, end = std::min(samples, begin + sample_step);
        pc.first_primitive = static_cast<int32_t>(first);
        pc.sample_begin = static_cast<int32_t>(begin);
        pc.sample_end = static_cast<int32_t>(end);
        // Three ranges get the flags 2, 3 and 1: keep, resume and keep, resume. A lone range gets
        // 0 and doesn't depend on the sums buffer's earlier contents.
        pc.slice_flags = (begin > 0 ? kResumeSums : 0u) | (end < samples ? kKeepSums : 0u);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        // The last block may be short: 600 primitives in blocks of 256 end with 88 groups.
        const uint32_t groups = static_cast<uint32_t>(std::min<uint64_t>(per_dispatch, P - first));
        pc.groups_x = static_cast<int32_t>(groups);
        // Vulkan copies the values while recording, so one pc can be changed and pushed again for
        // the next slice.
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pc), &pc);
        vkCmdDispatch(cmd, groups, 1, 1);
        // The next dispatch reads the running sums, a resident run's next pass the results, the host the rest.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
    });

    // Results.
    if (resident) {
        *resident = EnergyBalanceResidentBuffers{slot[kTop], slot[kBot], temperature_buffer, emissivity_buffer};
        // Nothing is downloaded here: result stays empty and sunlit_fraction is not written.
        return result;
    }
    result.top.resize(per_band);
    slot[kTop]->download_buffer(result.top.data(), per_band * 4, 0);
    // For a one-sided run bot stays empty rather than zero-filled, so callers must not index it.
    if (two_sided) {
        result.bot.resize(per_band);
        slot[kBot]->download_buffer(result.bot.data(), per_band * 4, 0);
    }
    if (sunlit_fraction) {
        sunlit_fraction->resize(static_cast<size_t>(P));
        slot[kSunlit]->download_buffer(sunlit_fraction->data(), thermal_bytes, 0);
    }
    return result;
}

// A run of one band at depth 1. Only sw_albedos is passed on, so both faces reflect by it and
// transmittance is zero.
EnergyBalanceFaces VulkanSceneManager::run_energy_balance_gpu(int32_t band_type, int32_t n_samples,
                                                              float sun_irradiance, float sky_diffuse_radiance,
                                                              float sky_lw_radiance, float sun_x, float sun_y,
                                                              float sun_z, bool two_sided,
                                                              const std::vector<float>& sw_albedos) {
    // All three inputs are checked, although band_type picks just one of the two sky values.
    check_radiometry(sun_irradiance, "sun_irradiance");
    check_radiometry(sky_diffuse_radiance, "sky_diffuse_radiance");
    check_radiometry(sky_lw_radiance, "sky_lw_radiance");
    EnergyBalanceFaces result;
    const std::vector<float> none;
    // The same sun value is passed for either band type; only the sky switches, to the longwave
    // radiance for type 1.
    run_energy_balance_rrt(result, band_type, n_samples, 1, 1, {sun_irradiance},
                           {band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance}, none, sun_x, sun_y, sun_z,
                           two_sided, sw_albedos, none, none, none, nullptr, nullptr, true, nullptr, nullptr);
    return result;
}

// The scene's own sky as the energy-balance program reads skies: a directional table, else a uniform radiance per
// band (the first sky that is on, as the other back ends' walks take it); none gives no sky. The program has no
// Hosek-Wilkie model, so that sky must come with the run.
void VulkanSceneManager::scene_sky_for_energy_balance(int32_t n_bands, std::vector<float>& sky,
                                                      std::vector<float>& table) const {
    const SkyConfig& k = desc_.sky;
    SceneReferenceView v;
    v.backend = NativeBackend::vulkan;
    v.spectral_size = desc_.spectral_params.size();
    v.spectral = desc_.spectral_params.data();
    v.num_bands = n_bands;
    v.sky = &k;
    // Must come before the offsets below are turned into pointers; the view carries the length of
    // spectral_params for that purpose.
    validate_scene_references(v);
    const float* buffer = desc_.spectral_params.data();
    // A negative offset means that kind of sky is off, and the first one set wins in the order
    // tested. With 2 bands a directional sky copies 1024 floats and leaves sky untouched; if all
    // are off, both vectors stay as they were.
    const size_t nb = static_cast<size_t>(n_bands);
    if (k.directional_offset >= 0)
        table.assign(buffer + k.directional_offset, buffer + k.directional_offset + nb * kSkyTableValues);
    else if (k.hw_offset >= 0)
        throw std::invalid_argument("Vulkan energy balance reads no Hosek-Wilkie sky: give sky_diffuse_radiance or "
                                    "sky_directional_table");
    else if (k.uniform_offset >= 0)
        sky.assign(buffer + k.uniform_offset, buffer + k.uniform_offset + nb);
}

// First fills in a missing sun or sky, then checks the sizes and values, then runs the bands in
// one go or in blocks. Always shortwave (band type 0), and the results always come back to the
// host.
EnergyBalanceRadiationResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    int32_t n_bands, int32_t n_samples, int32_t max_depth, const std::vector<float>& sun,
    const std::vector<float>& sky, const std::vector<float>& sky_table, float sun_x, float sun_y, float sun_z,
    bool two_sided, const std::vector<float>& sw_albedos, const std::vector<float>& sw_reflectance,
    const std::vector<float>& sw_back_reflectance, const std::vector<float>& sw_transmittance) {
    check_positive_run_count(NativeBackend::vulkan, "energy balance", "n_bands", n_bands);
    check_positive_run_count(NativeBackend::vulkan, "energy balance", "n_samples", n_samples);
    check_positive_run_count(NativeBackend::vulkan, "energy balance", "max_depth", max_depth);
    const uint64_t nb = static_cast<uint64_t>(n_bands);
    if ((!sun.empty() && sun.size() != nb) || (!sky.empty() && sky.size() != nb))
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    if (sun.empty() || sky.empty()) {
        // An empty sun is no sun, an empty sky the scene's own, as on the other back ends.
        std::vector<float> given_sun = sun.empty() ? std::vector<float>(nb, 0.0f) : sun, given_sky = sky,
                           given_table = sky_table;
        // The scene's sky is used only if the caller gave neither form of sky. A table given alone
        // therefore suppresses it, and the uniform sky becomes zeros of the right length on the
        // next line.
        if (sky.empty() && sky_table.empty()) scene_sky_for_energy_balance(n_bands, given_sky, given_table);
        if (given_sky.empty()) given_sky.assign(nb, 0.0f);
        // Calls itself just once more: n_bands is at least 1, so both vectors now hold values and
        // this branch is skipped.
        return run_energy_balance_multiband_gpu(n_bands, n_samples, max_depth, given_sun, given_sky, given_table,
                                                sun_x, sun_y, sun_z, two_sided, sw_albedos, sw_reflectance,
                                                sw_back_reflectance, sw_transmittance);
    }
    if (!sky_table.empty() && sky_table.size() != nb * kSkyTableValues)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    check_radiometry(sun.data(), sun.size(), "sun_irradiance");
    check_radiometry(sky.data(), sky.size(), "sky_diffuse_radiance");
    check_radiometry(sky_table.data(), sky_table.size(), "sky_directional_table");
    const uint64_t P = static_cast<uint64_t>(std::max(n_primitives(), 0));
    const uint64_t per_band = nb * P;
    if (!sw_albedos.empty() && sw_albedos.size() != per_band)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    // Split optics are all or nothing here: giving one of the three makes the other two required,
    // so the per-array defaults of run_energy_balance_rrt apply only when all are absent.
    const bool any_split = !sw_reflectance.empty() || !sw_back_reflectance.empty() || !sw_transmittance.empty();
    if (any_split && (sw_reflectance.size() != per_band || sw_back_reflectance.size() != per_band ||
                      sw_transmittance.size() != per_band))
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");

    EnergyBalanceRadiationResult out;
    // The bands fit one run, so its vectors are moved out without a copy.
    if (n_bands <= kEnergyBalanceMaxBands) {
        EnergyBalanceFaces faces;
        run_energy_balance_rrt(faces, 0, n_samples, n_bands, max_depth, sun, sky, sky_table, sun_x, sun_y, sun_z,
                               two_sided, sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance,
                               &out.sunlit_fraction, nullptr, true, nullptr, nullptr);
        out.top = std::move(faces.top);
        out.bot = std::move(faces.bot);
        return out;
    }
    out.top.assign(per_band, 0.0f);
    if (two_sided) out.bot.assign(per_band, 0.0f);
    // An empty input stays empty, so each block's run still applies its own defaults instead of
    // reading past the end.
    auto slice = [](const std::vector<float>& v, uint64_t from, uint64_t count) {
        return v.empty() ? std::vector<float>{}
                         : std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                              v.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    // With a limit of 32, 70 bands run as blocks of 32, 32 and 6.
    for (uint64_t o = 0; o < nb; o += kEnergyBalanceMaxBands) {
        const uint64_t c = std::min<uint64_t>(kEnergyBalanceMaxBands, nb - o);
        EnergyBalanceFaces faces;
        std::vector<float> sunlit;
        // Offsets scale with each array's values per band: for o = 32 and 1000 primitives, the sky
        // table is cut from 32 * 512 = 16384 and the optics from 32000.
        run_energy_balance_rrt(faces, 0, n_samples, static_cast<int32_t>(c), max_depth, slice(sun, o, c),
                               slice(sky, o, c), slice(sky_table, o * kSkyTableValues, c * kSkyTableValues), sun_x,
                               sun_y, sun_z, two_sided, slice(sw_albedos, o * P, c * P),
                               slice(sw_reflectance, o * P, c * P), slice(sw_back_reflectance, o * P, c * P),
                               slice(sw_transmittance, o * P, c * P), &sunlit, nullptr, true, nullptr, nullptr);
        // The sunlit fraction has no band dimension, so the first block's is kept and those of
        // later blocks are dropped.
        if (o == 0) out.sunlit_fraction = std::move(sunlit);
        // Each block's faces are already in band order, so one copy to o * P puts them in place.
        std::copy(faces.top.begin(), faces.top.end(), out.top.begin() + static_cast<std::ptrdiff_t>(o * P));
        if (two_sided)
            std::copy(faces.bot.begin(), faces.bot.end(), out.bot.begin() + static_cast<std::ptrdiff_t>(o * P));
    }
    return out;
}

}  // namespace vexa::vulkan
