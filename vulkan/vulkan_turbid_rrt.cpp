/*
 * Drives two compute programs over a built scene: the leaf transport, which sums light on both
 * faces of leaf samples, and a query that lists the media enclosing given points. A run checks its
 * input, packs the scene into Buffers, fills a binding table, makes the pipeline if it is missing,
 * builds a descriptor set, dispatches and reads back. The host run uploads its samples and
 * downloads the results, while the resident run has a device pass write the samples and leaves the
 * results on the device. The runs share one workspace hung on the scene and reuse its slots, so
 * each run writes its own inputs again before dispatching. Result Buffers must be zeroed before
 * the first dispatch, since a long leaf run adds to them over several.
 */
#include "vulkan/vulkan_turbid_rrt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "physics/named_checks.hpp"
#include "scene/scene_checks.hpp"
#include "scene/turbid_optics.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_scene_rows.hpp"
#include "vulkan/vulkan_turbid_processes.hpp"
#include "turbid/turbid_media_optics.hpp"

namespace vexa::vulkan {

namespace {

// Vulkan guarantees at least 65535 work groups per dimension on any device, so this limit needs no
// device query. It bounds both X and Y of the grid.
constexpr uint32_t kMaxGroupsX = 65535;
// Values per band of a directional sky table: 512, so a request with 3 bands must bring 1536
// values or none.
constexpr uint64_t kSkyTableValues = 16 * 32;

// Makes the workspace on first use. The scene holds it by raw pointer and release_turbid_leaf_rrt
// deletes it, so a reference from here must not be kept across a release.
TurbidLeafRrtWorkspace& workspace_of(VulkanSceneManager& s) {
    if (!s.turbid_leaf_rrt) s.turbid_leaf_rrt = new TurbidLeafRrtWorkspace();
    return *s.turbid_leaf_rrt;
}


// Vulkan allows neither a Buffer nor a descriptor range of zero bytes, so an empty list is
// replaced by one fallback entry. The result is a copy, and the caller's vector stays as it was.
template <class T>
std::vector<T> or_one(const std::vector<T>& v, T fallback) {
    return v.empty() ? std::vector<T>{fallback} : v;
}

// Widens packed triples to rows of four floats with a zero in the fourth place: {1,2,3,4,5,6} with
// n = 2 becomes {1,2,3,0,4,5,6,0}. The caller must have checked that xyz holds at least 3 * n
// values.
std::vector<float> sample_rows(const std::vector<float>& xyz, size_t n) {
    std::vector<float> rows(4 * n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) rows[4 * i + static_cast<size_t>(c)] = xyz[3 * i + static_cast<size_t>(c)];
    return rows;
}

}  // namespace

// Rounds items up to groups of 64 and folds them into two dimensions when one is too short. For
// 4,480,000 items there are 70000 groups, so x = 65535 and y = (70000 + 65534) / 65535 = 2. The
// grid then covers 131070 groups, more than were asked for, so x * y must not be taken as the
// group count. Zero items give a grid of zeros, without dividing by x.
TurbidLeafRrtGrid turbid_leaf_rrt_grid(uint64_t items) {
    const uint64_t groups = (items + 63) / 64;
    const uint32_t x = static_cast<uint32_t>(std::min<uint64_t>(groups, kMaxGroupsX));
    const uint64_t y = x ? (groups + x - 1) / x : 0;
    if (y > kMaxGroupsX) throw std::length_error("Vulkan turbid leaf RRT: too many samples x bands x rays for one dispatch");
    return TurbidLeafRrtGrid{groups, x, static_cast<uint32_t>(y)};
}

// Does nothing when no workspace was ever made. The pointer is cleared at the end, so a second
// call is harmless and a later run makes a fresh workspace through workspace_of.
void release_turbid_leaf_rrt(VulkanSceneManager& scene) {
    TurbidLeafRrtWorkspace* w = scene.turbid_leaf_rrt;
    if (!w) return;
    // The pipeline families are destroyed through the device, so they are released only while the
    // context still has one. The slot Buffers are released in either case.
    if (scene.context && scene.context->device) {
        release_compute_family(*scene.context, w->family);
        release_compute_family(*scene.context, w->enclosing);
    }
    for (Buffer*& b : w->slots) release_buffer(b);
    delete w;
    scene.turbid_leaf_rrt = nullptr;
}

namespace {

// Slot k of the leaf workspace is bound at binding kSlotBinding[k].
constexpr uint32_t kSlotBinding[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 28, 29, 30, 31, 23, 24, 25, 26, 27, 32};
constexpr int kStoppedWalksSlot = 31;  // the count of walks that could not go on

// Checks shared by both runs, each run calling them in its order.
void check_leaf_counts(const TurbidLeafRrtRequest& r) {
    const int32_t B = r.n_bands;
    if (B < 1 || B > kTurbidLeafRrtMaxBands) throw std::invalid_argument("Vulkan turbid leaf RRT supports 1 to 32 bands");
    check_positive_run_count(NativeBackend::vulkan, "turbid leaf RRT", "rays_per_sample", r.rays_per_sample);
    check_positive_run_count(NativeBackend::vulkan, "turbid leaf RRT", "max_depth", r.max_depth);
}

// Derives the number of media from the reflectance length and holds the other two tables to the
// same shape. With 3 bands, 7 values give M = 2, and 2 * 3 is not 7, so the division remainder is
// caught. Three empty tables pass with M = 0.
uint64_t check_leaf_optics(const TurbidLeafRrtRequest& r) {
    const uint64_t nb = static_cast<uint64_t>(r.n_bands);
    const uint64_t M = r.medium_reflectance.size() / nb;
    if (r.medium_reflectance.size() != M * nb || r.medium_back_reflectance.size() != M * nb ||
        r.medium_transmittance.size() != M * nb)
        throw std::invalid_argument("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    return M;
}

void check_leaf_sun_sky(const TurbidLeafRrtRequest& r) {
    const uint64_t nb = static_cast<uint64_t>(r.n_bands);
    if (r.sun_irradiance.size() != nb || r.sky_diffuse_radiance.size() != nb)
        throw std::invalid_argument("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
}

// An empty table is valid and means no directional sky: the push block then carries has_sky_table
// = 0 and a one-value placeholder is bound.
void check_leaf_sky_table(const TurbidLeafRrtRequest& r) {
    if (!r.sky_directional_table.empty() &&
        r.sky_directional_table.size() != static_cast<uint64_t>(r.n_bands) * kSkyTableValues)
        throw std::invalid_argument("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
}

// Per-instance and per-primitive thermal inputs given as resident Buffers (each may be null).
struct LeafThermalBuffers {
    Buffer* instance_lw = nullptr;
    Buffer* instance_emissivity = nullptr;
    Buffer* primitive_temperatures = nullptr;
    Buffer* primitive_emissivities = nullptr;
};

// Uploads `bytes` of `data` into leaf-workspace slot k and fills its binding.
void put_leaf_slot(VulkanSceneManager& s, TurbidLeafRrtWorkspace& ws, VkDescriptorBufferInfo* info, int k,
                   const void* data, uint64_t bytes) {
    check_storage_buffer_range(bytes, s.context->limits(), "turbid leaf RRT buffer");
    Buffer* b = grow_transfer_buffer(ws.slots[static_cast<size_t>(k)], s.context, bytes);
    b->upload_buffer(data, bytes, 0);
    // The range is this run's byte count rather than the Buffer's own size, since a slot is kept
    // between runs and may be larger than the present data.
    info[kSlotBinding[k]] = VkDescriptorBufferInfo{b->buffer, 0, bytes};
}

// Packs and uploads the scene rows (vertex, normal and triangle rows chunked) and media into leaf-workspace slots 3
// to 8 and fills their bindings.
void upload_leaf_scene_rows(VulkanSceneManager& s, TurbidLeafRrtWorkspace& ws, VkDescriptorBufferInfo* info) {
    const SceneDescription& d = s.description();
    PackedSceneRows rows = pack_scene_rows(d, s.world_placements, ScenePackingTexts{}, s.merged_packed);
    // The field called zero carries the instance's entry from instance_offsets into its row. It
    // has to be set before the instance rows are uploaded further down.
    for (size_t i = 0; i < rows.instances.size(); ++i) rows.instances[i].zero = rows.instance_offsets[i];
    // A scene without a spectral buffer gives its materials' scalar optics (as on the CPU).
    if (d.spectral_params.empty())
        for (PhotonSceneMaterialRow& m : rows.materials) m.offset = -1;
    // A copy, so that a placeholder row can be added without changing the scene description.
    std::vector<OpticalTurbidMedium> media = d.optical_turbid_media;
    if (media.empty()) {
        media.resize(1);
        // Clears the whole placeholder row, whatever defaults its members may have.
        std::memset(static_cast<void*>(media.data()), 0, sizeof(OpticalTurbidMedium));
    }
    auto put = [&](int k, const void* data, uint64_t bytes) { put_leaf_slot(s, ws, info, k, data, bytes); };
    const std::vector<PhotonSceneMeshRow> mrows = or_one(rows.meshes, PhotonSceneMeshRow{});
    const std::vector<PhotonSceneMaterialRow> matrows = or_one(rows.materials, PhotonSceneMaterialRow{});
    const std::vector<float> spectral = or_one(d.spectral_params, 0.0f);
    const std::vector<int32_t> mmids = or_one(d.material_medium_ids, -1);
    // Vertices, normals and triangles are flat arrays of four 4-byte values per row, hence the
    // division by 4 and the row size of 16 bytes.
    upload_row_chunks(ws.scene_rows[0], s.context, rows.vertices.data(), rows.vertices.size() / 4, 16);
    upload_row_chunks(ws.scene_rows[1], s.context, rows.normals.data(), rows.normals.size() / 4, 16);
    upload_row_chunks(ws.scene_rows[2], s.context, rows.triangles.data(), rows.triangles.size() / 4, 16);
    for (int k = 0; k < 3; ++k) info[kSlotBinding[k]] = ws.scene_rows[static_cast<size_t>(k)].info();
    put(3, mrows.data(), mrows.size() * sizeof(PhotonSceneMeshRow));
    upload_row_chunks(ws.scene_rows[3], s.context, rows.instances.data(), rows.instances.size(),
                      sizeof(PhotonSceneInstanceRow));
    // Instance rows are chunked too, so slot 4, like slots 0 to 2, takes its binding from
    // scene_rows and not from ws.slots.
    info[kSlotBinding[4]] = ws.scene_rows[3].info();
    put(5, matrows.data(), matrows.size() * sizeof(PhotonSceneMaterialRow));
    put(6, spectral.data(), spectral.size() * 4);
    put(7, media.data(), media.size() * sizeof(OpticalTurbidMedium));
    put(8, mmids.data(), mmids.size() * 4);
}

// Packs and uploads the scene rows, media, optics, sun, sky, table and thermal inputs into leaf-workspace slots
// 0 to 8 and 16 to 25 and fills their bindings; returns the push block with everything but the grid.
TurbidLeafRrtPushConstants upload_leaf_scene(VulkanSceneManager& s, TurbidLeafRrtWorkspace& ws,
                                             VkDescriptorBufferInfo* info, const TurbidLeafRrtRequest& r,
                                             const std::vector<float>& instance_lw,
                                             const std::vector<float>& instance_emissivity,
                                             const LeafThermalBuffers& given, uint64_t M, const Vec3f& sun_dir) {
    const SceneDescription& d = s.description();
    const uint64_t nb = static_cast<uint64_t>(r.n_bands);
    upload_leaf_scene_rows(s, ws, info);
    const int32_t P = std::max(s.n_primitives(), 0);
    auto put = [&](int k, const void* data, uint64_t bytes) { put_leaf_slot(s, ws, info, k, data, bytes); };
    const std::vector<float> refl = or_one(r.medium_reflectance, 0.0f), back = or_one(r.medium_back_reflectance, 0.0f),
                             trans = or_one(r.medium_transmittance, 0.0f);
    put(16, refl.data(), refl.size() * 4);
    put(17, back.data(), back.size() * 4);
    put(18, trans.data(), trans.size() * 4);
    put(19, r.sun_irradiance.data(), nb * 4);
    put(20, r.sky_diffuse_radiance.data(), nb * 4);
    const std::vector<float> table = or_one(r.sky_directional_table, 0.0f);
    put(21, table.data(), table.size() * 4);
    const std::vector<float> lw = or_one(instance_lw, 0.0f), ie = or_one(instance_emissivity, 0.0f);
    put(22, lw.data(), lw.size() * 4);
    put(23, ie.data(), ie.size() * 4);
    // Slots 24 and 25 are skipped only when both primitive Buffers are resident. With one of them,
    // both host tables are still uploaded, and the resident one then takes over its own binding
    // below.
    if (!(given.primitive_temperatures && given.primitive_emissivities)) {
        // The program reads past neither table's end (a primitive beyond it has no temperature) and reads
        // emissivities only where a temperature is given: without temperatures, one entry each, not a pair of
        // tables per placed primitive.
        const bool temperatures = !d.primitive_temperatures.empty() || given.primitive_temperatures;
        const size_t n = temperatures ? static_cast<size_t>(std::max(1, P)) : 1;
        std::vector<float> temps = d.primitive_temperatures, emiss = d.primitive_emissivities;
        // Brings both tables to exactly n entries: shorter ones are padded with temperature 0 and
        // emissivity 0.98, longer ones are cut.
        temps.resize(n, 0.0f);
        emiss.resize(n, 0.98f);
        put(24, temps.data(), temps.size() * 4);
        put(25, emiss.data(), emiss.size() * 4);
    }
    // A given resident Buffer replaces its own binding alone.
    auto bind = [&](uint32_t binding, Buffer* b) {
        if (b) info[binding] = VkDescriptorBufferInfo{b->buffer, 0, b->size};
    };
    // Written again for each run, because the Buffer outlives the run and dispatch_leaf reads the
    // totals from it after the last slice.
    const uint32_t zero[2] = {0, 0};  // the stopped walks by cause
    put(kStoppedWalksSlot, zero, sizeof(zero));
    bind(28, given.instance_lw);
    bind(29, given.instance_emissivity);
    bind(30, given.primitive_temperatures);
    bind(31, given.primitive_emissivities);

    TurbidLeafRrtPushConstants pc{};
    pc.bands = r.n_bands;
    pc.rays_per_sample = r.rays_per_sample;
    pc.max_depth = r.max_depth;
    // The row count is held at the largest int32, so that a huge table cannot turn into a negative
    // count.
    pc.media_rows = static_cast<int32_t>(std::min<uint64_t>(M, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    pc.materials = static_cast<int32_t>(d.materials.size());
    pc.sky_table_values = static_cast<int32_t>(r.sky_directional_table.size());
    pc.has_sky_table = r.sky_directional_table.empty() ? 0 : 1;
    pc.sun_direction[0] = sun_dir.x;
    pc.sun_direction[1] = sun_dir.y;
    pc.sun_direction[2] = sun_dir.z;
    pc.thermal_mode = r.thermal_mode ? 1u : 0u;
    const RepetitiveConfig& tiles = s.repetitive_config();
    pc.num_repetitions = tiles.num_repetitions;
    pc.tile_x = tiles.scene_x_size;
    pc.tile_y = tiles.scene_y_size;
    pc.min_z = s.traced_bounds[2];
    pc.max_z = s.traced_bounds[5];
    // Only three words are set; the fourth stays zero from the initialisation of pc. The samples
    // are uploaded in the user's coordinates, so the device needs this origin to move them into
    // the traced frame.
    for (int k = 0; k < 3; ++k) pc.frame_origin[k] = static_cast<float>(s.frame().origin[k]);
    return pc;
}

// Makes the pipeline on the first leaf run and keeps it for later ones. It must be called before a
// descriptor set is built, because that reads ws.family.set_layout.
TurbidLeafRrtWorkspace& leaf_family(VulkanSceneManager& s) {
    TurbidLeafRrtWorkspace& ws = workspace_of(s);
    if (!ws.family.pipeline) {
        ComputeFamilySpec spec;
        spec.label = "turbid leaf rrt";
        spec.acceleration_structure = true;
        spec.bindings = kTurbidLeafRrtBindings;
        spec.push_bytes = sizeof(TurbidLeafRrtPushConstants);
        create_compute_family(*s.context, ws.family, spec, shader_path_beside(s.shader_path, "turbid_leaf_rrt.spv"));
    }
    return ws;
}

// The leaf transport over n samples as bounded dispatches (Ctrl-C is polled between them); the barrier after each
// lets the next range and the caller's next pass see the sums.
void dispatch_leaf(VulkanSceneManager& s, const TurbidLeafRrtWorkspace& ws, VkDescriptorSet set,
                   TurbidLeafRrtPushConstants pc, uint64_t items) {
    const VkPipeline pipeline = ws.family.pipeline;
    const VkPipelineLayout layout = ws.family.pipeline_layout;
    // Deeper paths get fewer groups per dispatch, so that one dispatch stays short. A max_depth of
    // 8 gives 4096 / 8 = 512 groups, or 32768 items; depths of 1024 and more give 4 groups. The
    // callers have checked that max_depth is positive, so the divisor is never zero.
    const uint32_t per_dispatch = std::max<uint32_t>(
        1, kTurbidLeafRrtGroupsPerDispatch / static_cast<uint32_t>(std::min(pc.max_depth, kTurbidLeafRrtMaxPathEvents)));
    submit_group_slices(*s.context, (items + 63) / 64, per_dispatch,
                        [&](VkCommandBuffer cmd, uint64_t first, uint32_t count) {
        // A slice has at most 4096 groups, so its grid is a single row: x = count and y = 1.
        const TurbidLeafRrtGrid grid = turbid_leaf_rrt_grid(64ull * count);
        pc.groups_x = static_cast<int32_t>(grid.x);
        // Tells the program where the slice starts: with 512 groups per slice, the second one
        // starts at item 32768. The value fits 32 bits because both callers reject runs of more
        // than 2^32 - 1 items. Changing pc between slices is sound, since vkCmdPushConstants
        // records the values into the command buffer.
        pc.first_item = static_cast<uint32_t>(64 * first);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pc), &pc);
        vkCmdDispatch(cmd, grid.x, grid.y, 1);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
    });
    // Two counters, one for each cause, gathered over all slices and handed to the run guard once
    // per run.
    uint32_t stopped[2] = {0, 0};
    ws.slots[kStoppedWalksSlot]->download_buffer(stopped, sizeof(stopped), 0);
    s.run_guard().count_stopped_walks(StoppedWalks{stopped[0], stopped[1]});
}

}  // namespace

TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& r) {
    // With four null Buffers, the instance inputs come from the request and the primitive tables
    // from the scene description.
    return run_turbid_leaf_rrt_gpu(r, nullptr, nullptr, nullptr, nullptr);
}

// Runs the transport for samples held on the host and returns the results in host vectors. The
// checks come before any upload, so a rejected request leaves the workspace as it was.
TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& r,
                                                                Buffer* primitive_temperatures,
                                                                Buffer* primitive_emissivities, Buffer* instance_lw,
                                                                Buffer* instance_emissivity) {
    // Checks, in order.
    run_guard().require_placed();
    if (!is_built() || !tlas) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    check_leaf_counts(r);
    const int32_t B = r.n_bands;
    const uint64_t n = r.medium_ids.size();
    if (r.positions.size() != 3 * n || r.normals.size() != 3 * n || r.instance_ids.size() != n)
        throw std::invalid_argument("Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    TurbidLeafRrtResult result;
    // No samples is a valid request with an empty result. The return comes before the offset
    // check, so such a request need not bring the single offset that n + 1 would ask for.
    if (n == 0) return result;
    if (r.active_medium_offsets.size() != n + 1)
        throw std::invalid_argument("Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    if (r.active_medium_ids.size() != r.active_instance_ids.size())
        throw std::invalid_argument("Vulkan turbid leaf RRT active medium/instance id arrays must match");
    const uint64_t nb = static_cast<uint64_t>(B);
    const uint64_t M = check_leaf_optics(r);
    check_leaf_sun_sky(r);
    const uint64_t I = static_cast<uint64_t>(num_instances());
    if (!r.instance_lw_radiance.empty() && r.instance_lw_radiance.size() != I)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    if (!r.instance_emissivity.empty() && r.instance_emissivity.size() != I)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    check_leaf_sky_table(r);
    const Vec3f sun_dir = checked_sun_direction(Vec3f{r.sun_x, r.sun_y, r.sun_z}, "Vulkan turbid leaf RRT sun direction");
    // The program forms 32-bit item and result indices; the active lists are read within their offsets.
    const uint64_t items = n * nb * static_cast<uint64_t>(r.rays_per_sample);
    if (items > std::numeric_limits<uint32_t>::max() || n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Vulkan turbid leaf RRT: samples x bands x rays exceed native device indexing");

    // Absent instance emissivities are the default 0.98 of every instance, which the program cannot tell from
    // a one-instance list otherwise.
    const std::vector<float> inst_emiss =
        r.instance_emissivity.empty() ? std::vector<float>(std::max<uint64_t>(I, 1), 0.98f) : r.instance_emissivity;
    TurbidLeafRrtWorkspace& ws = workspace_of(*this);
    VkDescriptorBufferInfo info[kTurbidLeafRrtBindings]{};
    // The method takes the primitive Buffers first, but LeafThermalBuffers lists the instance ones
    // first. All four have the same type, so the compiler would not notice a swap.
    TurbidLeafRrtPushConstants pc =
        upload_leaf_scene(*this, ws, info, r, r.instance_lw_radiance, inst_emiss,
                          LeafThermalBuffers{instance_lw, instance_emissivity, primitive_temperatures,
                                             primitive_emissivities},
                          M, sun_dir);
    auto put = [&](int k, const void* data, uint64_t bytes) { put_leaf_slot(*this, ws, info, k, data, bytes); };
    const std::vector<float> pos = sample_rows(r.positions, n), nrm = sample_rows(r.normals, n);
    put(9, pos.data(), pos.size() * 4);
    put(10, nrm.data(), nrm.size() * 4);
    put(11, r.medium_ids.data(), n * 4);
    put(12, r.instance_ids.data(), n * 4);
    put(13, r.active_medium_offsets.data(), (n + 1) * 4);
    const std::vector<int32_t> amids = or_one(r.active_medium_ids, -1), aiids = or_one(r.active_instance_ids, -1);
    // One placeholder entry (-1, no medium) stands for an empty list.
    put(14, amids.data(), amids.size() * 4);
    put(15, aiids.data(), aiids.size() * 4);
    // One block of zeros serves all five results. The four irradiance slots take nb * n values
    // each, and the sunlit slot takes the first n, which are there because nb is at least 1. The
    // zeros matter since the slices add to what the Buffers hold.
    const std::vector<float> zeros(nb * n, 0.0f);
    for (int k = 26; k < 30; ++k) put(k, zeros.data(), nb * n * 4);
    put(30, zeros.data(), n * 4);

    leaf_family(*this);
    // Built only now because it needs the finished info table and the layout made by leaf_family.
    // It stays in scope until the function returns, so the set outlives the dispatches that use
    // it.
    const RunDescriptorSet run_set(*context, ws.family.set_layout, kTurbidLeafRrtBindings, &tlas->handle, info,
                                   "vkCreateDescriptorPool(turbid leaf rrt)", "vkAllocateDescriptorSets(turbid leaf rrt)");
    pc.samples = static_cast<int32_t>(n);
    // A fixed seed, so repeated runs of the same request start from the same one; the resident run
    // takes its seed from the caller.
    pc.seed = 0;
    dispatch_leaf(*this, ws, run_set.set, pc, items);

    result.top.resize(nb * n);
    result.bottom.resize(nb * n);
    result.direct_top.resize(nb * n);
    result.direct_bottom.resize(nb * n);
    result.sunlit_probability.resize(n);
    ws.slots[26]->download_buffer(result.top.data(), nb * n * 4, 0);
    ws.slots[27]->download_buffer(result.bottom.data(), nb * n * 4, 0);
    ws.slots[28]->download_buffer(result.direct_top.data(), nb * n * 4, 0);
    ws.slots[29]->download_buffer(result.direct_bottom.data(), nb * n * 4, 0);
    ws.slots[30]->download_buffer(result.sunlit_probability.data(), n * 4, 0);
    return result;
}

// Borrows the leaf workspace: slots 0 to 8 hold the scene as in a leaf run, while slots 9 to 13
// hold points, directions, counts, media and instances. A leaf run uses slots 11 to 13 for other
// inputs, which is why neither kind of run may rely on what an earlier one left there.
void VulkanSceneManager::find_enclosing_turbid_media(const std::vector<float>& positions,
                                                     const std::vector<float>& directions, std::vector<int32_t>& counts,
                                                     std::vector<int32_t>& media, std::vector<int32_t>& instances) {
    run_guard().require_placed();
    if (!is_built() || !tlas) throw std::runtime_error("Vulkan: build the scene before the enclosing-media query");
    const uint64_t n = positions.size() / 3, K = kMaxActiveMedia;
    if (directions.size() != 3 * n) throw std::invalid_argument("Vulkan enclosing-media query: arrays differ in shape");
    // Done before the early return, so that an empty query clears whatever the caller's vectors
    // held. Each point gets room for K pairs, with -1 marking an unused place.
    counts.assign(n, 0);
    media.assign(K * n, -1);
    instances.assign(K * n, -1);
    if (n == 0) return;
    // Keeps K * n, the length of each pair array, within a signed 32-bit index. Dividing the limit
    // avoids an overflow in the test itself.
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / K)
        throw std::length_error("Vulkan enclosing-media query: too many points");
    TurbidLeafRrtWorkspace& ws = workspace_of(*this);
    VkDescriptorBufferInfo info[kEnclosingMediaBindings]{};
    upload_leaf_scene_rows(*this, ws, info);
    const VkPhysicalDeviceLimits& limits = context->limits();
    auto put = [&](int k, const void* data, uint64_t bytes) {
        check_storage_buffer_range(bytes, limits, "enclosing-media query buffer");
        Buffer* b = grow_transfer_buffer(ws.slots[static_cast<size_t>(k)], context, bytes);
        if (data) b->upload_buffer(data, bytes, 0);
        // info has 15 entries here, and slot 13 fills the last one, binding 14. A higher slot
        // number would write past the array.
        info[kSlotBinding[k]] = VkDescriptorBufferInfo{b->buffer, 0, bytes};
    };
    std::vector<float> pos = sample_rows(positions, n);
    const std::vector<float> dir = sample_rows(directions, n);
    // The points enter the traced frame.
    for (uint64_t i = 0; i < n; ++i) {
        // This is done on the host because the query's push block holds just the point count and
        // the grid width. The leaf run instead sends the frame origin and moves its samples on the
        // device. The directions are passed on unchanged.
        const Vec3f p = to_traced(frame(), Vec3f{pos[4 * i], pos[4 * i + 1], pos[4 * i + 2]});
        pos[4 * i] = p.x, pos[4 * i + 1] = p.y, pos[4 * i + 2] = p.z;
    }
    put(9, pos.data(), pos.size() * 4);
    put(10, dir.data(), dir.size() * 4);
    // The outputs are uploaded with their starting values, 0 and -1, so places the program does
    // not write read back as those and not as data from an earlier run.
    put(11, counts.data(), n * 4);  // bindings 12 to 14: the count and the pairs
    put(12, media.data(), K * n * 4);
    put(13, instances.data(), K * n * 4);
    if (!ws.enclosing.pipeline) {
        ComputeFamilySpec spec;
        spec.label = "enclosing media";
        spec.acceleration_structure = true;
        spec.bindings = kEnclosingMediaBindings;
        // Two int32 values, which must agree with the push array below.
        spec.push_bytes = 8;
        create_compute_family(*context, ws.enclosing, spec, shader_path_beside(shader_path, "enclosing_media.spv"));
    }
    const RunDescriptorSet run_set(*context, ws.enclosing.set_layout, kEnclosingMediaBindings, &tlas->handle, info,
                                   "vkCreateDescriptorPool(enclosing media)",
                                   "vkAllocateDescriptorSets(enclosing media)");
    // One item per point: 1000 points give (1000 + 63) / 64 = 16 groups. The whole query goes out
    // as a single dispatch, without the slicing of the leaf transport.
    const TurbidLeafRrtGrid grid = turbid_leaf_rrt_grid(n);
    const int32_t push[2] = {static_cast<int32_t>(n), static_cast<int32_t>(grid.x)};
    context->submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ws.enclosing.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ws.enclosing.pipeline_layout, 0, 1, &run_set.set,
                                0, nullptr);
        vkCmdPushConstants(cmd, ws.enclosing.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), push);
        vkCmdDispatch(cmd, grid.x, grid.y, 1);
        // Makes the program's writes visible to the host, which the three downloads below depend
        // on.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    ws.slots[11]->download_buffer(counts.data(), n * 4, 0);
    ws.slots[12]->download_buffer(media.data(), K * n * 4, 0);
    ws.slots[13]->download_buffer(instances.data(), K * n * 4, 0);
}

// Runs the transport for samples already on the device. An unpack pass turns them into per-sample
// inputs in pw, the leaf program then sums into pw slots 7 to 11, and result receives pointers to
// those slots, with nothing copied back. The sample arrays and per-instance arrays inside r are
// not read here; the instance inputs come from the separate arguments.
TurbidLeafRrtResidentBuffers& VulkanSceneManager::run_resident_turbid_leaf_rrt(
    TurbidLeafRrtResidentBuffers& result, TurbidProcessWorkspace& pw, const Buffer& samples,
    const Buffer& owner_offsets, const turbid::TurbidMediaOpticsTable& table, uint32_t n, uint32_t O,
    const TurbidLeafRrtRequest& r, uint32_t seed, const std::vector<float>* host_instance_lw,
    const std::vector<float>* host_instance_emissivity, Buffer* resident_instance_lw,
    Buffer* resident_instance_emissivity, Buffer* resident_primitive_temperatures,
    Buffer* resident_primitive_emissivities) {
    // Checks, in order.
    run_guard().require_placed();
    if (!is_built() || !tlas) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    check_leaf_counts(r);
    // Unlike the host run, which returns an empty result, this one treats zero samples as an
    // error.
    if (n == 0 || O == 0) throw std::invalid_argument("Vulkan turbid leaf RRT requires samples and owners");
    check_leaf_sun_sky(r);
    const uint64_t M = check_leaf_optics(r);
    check_leaf_sky_table(r);
    const Vec3f sun_dir = checked_sun_direction(Vec3f{r.sun_x, r.sun_y, r.sun_z}, "Vulkan turbid leaf RRT sun direction");
    // The table is the caller's, built for these owners; one of another shape is never read past its end.
    if (table.owner_transport_medium_ids.size() != O || table.owner_transport_instance_ids.size() != O ||
        table.active_offsets.size() != static_cast<size_t>(O) + 1 ||
        table.active_medium_ids.size() != table.active_instance_ids.size() ||
        table.active_offsets.back() != table.active_medium_ids.size())
        throw std::invalid_argument("Vulkan turbid leaf RRT owner table does not match the domain's owners");
    const SceneDescription& d = description();
    const int32_t I = num_instances();
    // Follows each owner from instance to mesh to material to medium and compares the end with the
    // medium in the table. This catches a table built before the scene's materials or media
    // changed. The instance range is tested first because the next step indexes d.instances with
    // it.
    for (uint32_t o = 0; o < O; ++o) {
        const int32_t i = table.owner_transport_instance_ids[o];
        require_named_at({{"transport_instance_id", i >= 0 && i < I}}, o,
                         "Vulkan Turbid radiation owner instance is not resident");
        const int32_t mesh = d.instances[static_cast<size_t>(i)].mesh_id;
        // A mesh id out of range gives -1, which the test below reports as a mapping error for
        // owner o.
        const int32_t m = mesh >= 0 && static_cast<size_t>(mesh) < d.meshes.size()
                              ? d.meshes[static_cast<size_t>(mesh)].material_id : -1;
        if (m < 0 || static_cast<size_t>(m) >= d.material_medium_ids.size() ||
            d.material_medium_ids[static_cast<size_t>(m)] != table.owner_transport_medium_ids[o])
            require_named_at({{"transport_medium_id", false}}, o,
                             "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent");
    }
    const uint64_t nb = static_cast<uint64_t>(r.n_bands);
    const uint64_t items = uint64_t(n) * nb * static_cast<uint64_t>(r.rays_per_sample);
    if (items > std::numeric_limits<uint32_t>::max() || n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        table.expanded_count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Vulkan turbid leaf RRT: samples x bands x rays exceed native device indexing");

    // Per-instance thermal inputs: resident Buffers when both are given, else the host arrays.
    const uint64_t inst_bytes = 4 * std::max<uint64_t>(1, static_cast<uint64_t>(I));
    // Outside thermal mode these single zeros are what gets uploaded, and the instance arguments
    // are ignored.
    std::vector<float> lw{0.0f}, emiss{0.0f};
    LeafThermalBuffers given{nullptr, nullptr, resident_primitive_temperatures, resident_primitive_emissivities};
    if (r.thermal_mode) {
        if (resident_instance_lw && resident_instance_emissivity) {
            if (resident_instance_lw->size < inst_bytes || resident_instance_emissivity->size < inst_bytes)
                throw std::invalid_argument("Vulkan resident instance longwave buffers are too small");
            given.instance_lw = resident_instance_lw;
            given.instance_emissivity = resident_instance_emissivity;
        } else {
            // Reached also when just one of the two resident Buffers is given. Both host arrays
            // are then still required, and the one resident Buffer replaces its own binding after
            // the upload.
            if (!host_instance_lw || !host_instance_emissivity || host_instance_lw->size() != static_cast<size_t>(I) ||
                host_instance_emissivity->size() != static_cast<size_t>(I))
                throw std::invalid_argument(
                    "Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity");
            lw = *host_instance_lw;
            emiss = *host_instance_emissivity;
            given.instance_lw = resident_instance_lw;
            given.instance_emissivity = resident_instance_emissivity;
        }
    }

    TurbidLeafRrtWorkspace& ws = workspace_of(*this);
    VkDescriptorBufferInfo info[kTurbidLeafRrtBindings]{};
    TurbidLeafRrtPushConstants pc = upload_leaf_scene(*this, ws, info, r, lw, emiss, given, M, sun_dir);

    // Process workspace: per-sample inputs (written by the unpack pass), results, and the owner table.
    const VkPhysicalDeviceLimits& limits = context->limits();
    // Both counts are raised to 1, because a Buffer cannot be empty. E sizes the active lists
    // expanded per sample, and A sizes the lists as the owner table stores them.
    const uint64_t E = std::max<uint64_t>(1, table.expanded_count), A = std::max<size_t>(1, table.active_medium_ids.size());
    // Slots 0 to 6 are the per-sample inputs, 7 to 11 the results and 12 to 16 the owner table.
    // With n = 1000 and 3 bands, slot 0 has 16000 bytes, slot 4 has 4004 for its n + 1 offsets,
    // and slot 7 has 12000. The index ranges used further down depend on this order.
    const uint64_t sizes[17] = {16ull * n, 16ull * n, 4ull * n, 4ull * n, 4ull * n + 4, 4 * E, 4 * E,
                                4 * nb * n, 4 * nb * n, 4 * nb * n, 4 * nb * n, 4ull * n,
                                4ull * O, 4ull * O, 4ull * (O + 1), 4 * A, 4 * A};
    VkDescriptorBufferInfo slot_info[17];
    for (size_t k = 0; k < 17; ++k) {
        check_storage_buffer_range(sizes[k], limits, "turbid leaf RRT buffer");
        Buffer* b = grow_transfer_buffer(pw.slots[k], context, sizes[k]);
        slot_info[k] = VkDescriptorBufferInfo{b->buffer, 0, sizes[k]};
    }
    pw.slots[12]->upload_buffer(table.owner_transport_medium_ids.data(), 4ull * O);
    pw.slots[13]->upload_buffer(table.owner_transport_instance_ids.data(), 4ull * O);
    pw.slots[14]->upload_buffer(table.active_offsets.data(), 4ull * (O + 1));
    // Without active entries there is nothing to upload, and the two Buffers keep their minimum
    // size. The last offset is then 0, as the table check above demands.
    if (!table.active_medium_ids.empty()) {
        pw.slots[15]->upload_buffer(table.active_medium_ids.data(), 4 * table.active_medium_ids.size());
        pw.slots[16]->upload_buffer(table.active_instance_ids.data(), 4 * table.active_instance_ids.size());
    }
    // Bindings 10 to 16 are those the host run fills from workspace slots 9 to 15, and 23 to 27
    // those it fills from slots 26 to 30. Here the process workspace supplies them instead.
    for (uint32_t k = 0; k < 7; ++k) info[10 + k] = slot_info[k];
    for (uint32_t k = 0; k < 5; ++k) info[23 + k] = slot_info[7 + k];

    // Clears of the five results.
    context->submit_immediate([&](VkCommandBuffer cmd) {
        // Zeroes the results on the device, with no host copy. The barrier makes the fill finish
        // before a compute pass reads or adds to them.
        for (size_t k = 7; k < 12; ++k) vkCmdFillBuffer(cmd, pw.slots[k]->buffer, 0, sizes[k], 0);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    });

    leaf_family(*this);
    const RunDescriptorSet leaf_set(*context, ws.family.set_layout, kTurbidLeafRrtBindings, &tlas->handle, info,
                                    "vkCreateDescriptorPool(turbid leaf rrt resident)",
                                    "vkAllocateDescriptorSets(turbid leaf rrt resident)");
    {
        ComputePipelineFamily& unpack = turbid_assemble_family(*this);
        VkDescriptorBufferInfo u[kTurbidAssembleBindings];
        u[0] = VkDescriptorBufferInfo{samples.buffer, 0, samples.size};
        u[1] = VkDescriptorBufferInfo{owner_offsets.buffer, 0, owner_offsets.size};
        for (uint32_t k = 0; k < 5; ++k) u[2 + k] = slot_info[7 + k];
        // Gives these nine bindings a real Buffer, so that no entry of u is left uninitialised.
        // The other loops and the first two lines fill the remaining 19 of the 28.
        for (uint32_t k = 7; k < 16; ++k) u[k] = slot_info[7];
        for (uint32_t k = 0; k < 5; ++k) u[16 + k] = slot_info[12 + k];
        for (uint32_t k = 0; k < 7; ++k) u[21 + k] = slot_info[k];
        const RunDescriptorSet unpack_set(*context, unpack.set_layout, kTurbidAssembleBindings, nullptr, u,
                                          "vkCreateDescriptorPool(turbid radiation unpack)",
                                          "vkAllocateDescriptorSets(turbid radiation unpack)");
        const uint32_t push[5] = {n, O, static_cast<uint32_t>(nb), 0, 0};
        context->submit_immediate([&](VkCommandBuffer cmd) {
            // This pass counts groups of 128 samples, not 64 as in the leaf transport: 1000
            // samples give (1000 + 127) / 128 = 8 groups.
            record_dispatch_1d(cmd, *context, unpack.pipeline, unpack.pipeline_layout, unpack_set.set, push,
                               sizeof(push), (uint64_t(n) + 127) / 128);
            // The leaf program reads the inputs this pass has just written, so the barrier and the
            // order of the two submissions must both be kept.
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        });
    }
    pc.samples = static_cast<int32_t>(n);
    pc.seed = seed;
    dispatch_leaf(*this, ws, leaf_set.set, pc, items);
    // These pointers are borrowed: the Buffers still belong to pw, so the caller must not release
    // them.
    result.top = pw.slots[7];
    result.bottom = pw.slots[8];
    result.direct_top = pw.slots[9];
    result.direct_bottom = pw.slots[10];
    result.sunlit_probability = pw.slots[11];
    return result;
}

}  // namespace vexa::vulkan
