#include "vulkan/vulkan_turbid_rrt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "scene/scene_checks.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_scene_rows.hpp"

namespace vexa::vulkan {

namespace {

constexpr uint32_t kMaxGroupsX = 65535;
constexpr uint64_t kSkyTableValues = 16 * 32;

TurbidLeafRrtWorkspace& workspace_of(VulkanSceneManager& s) {
    if (!s.turbid_leaf_rrt) s.turbid_leaf_rrt = new TurbidLeafRrtWorkspace();
    return *s.turbid_leaf_rrt;
}


template <class T>
std::vector<T> or_one(const std::vector<T>& v, T fallback) {
    return v.empty() ? std::vector<T>{fallback} : v;
}

std::vector<float> sample_rows(const std::vector<float>& xyz, size_t n) {
    std::vector<float> rows(4 * n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) rows[4 * i + static_cast<size_t>(c)] = xyz[3 * i + static_cast<size_t>(c)];
    return rows;
}

}  // namespace

TurbidLeafRrtGrid turbid_leaf_rrt_grid(uint64_t items) {
    const uint64_t groups = (items + 63) / 64;
    const uint32_t x = static_cast<uint32_t>(std::min<uint64_t>(groups, kMaxGroupsX));
    const uint64_t y = x ? (groups + x - 1) / x : 0;
    if (y > kMaxGroupsX) throw std::length_error("Vulkan turbid leaf RRT: too many samples x bands x rays for one dispatch");
    return TurbidLeafRrtGrid{groups, x, static_cast<uint32_t>(y)};
}

void release_turbid_leaf_rrt(VulkanSceneManager& scene) {
    TurbidLeafRrtWorkspace* w = scene.turbid_leaf_rrt;
    if (!w) return;
    if (scene.context && scene.context->device) destroy_compute_family(scene.context->device, w->family);
    for (Buffer*& b : w->slots) release_buffer(b);
    delete w;
    scene.turbid_leaf_rrt = nullptr;
}

TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& r) {
    // Checks, in order.
    if (!is_built() || !tlas) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    const int32_t B = r.n_bands;
    if (B < 1 || B > kTurbidLeafRrtMaxBands) throw std::invalid_argument("Vulkan turbid leaf RRT supports 1 to 32 bands");
    check_positive_run_count(NativeBackend::vulkan, "turbid leaf RRT", "rays_per_sample", r.rays_per_sample);
    check_positive_run_count(NativeBackend::vulkan, "turbid leaf RRT", "max_depth", r.max_depth);
    const uint64_t n = r.medium_ids.size();
    if (r.positions.size() != 3 * n || r.normals.size() != 3 * n || r.instance_ids.size() != n)
        throw std::invalid_argument("Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    TurbidLeafRrtResult result;
    if (n == 0) return result;
    if (r.active_medium_offsets.size() != n + 1)
        throw std::invalid_argument("Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    if (r.active_medium_ids.size() != r.active_instance_ids.size())
        throw std::invalid_argument("Vulkan turbid leaf RRT active medium/instance id arrays must match");
    const uint64_t nb = static_cast<uint64_t>(B);
    const uint64_t M = r.medium_reflectance.size() / nb;
    if (r.medium_reflectance.size() != M * nb || r.medium_back_reflectance.size() != M * nb ||
        r.medium_transmittance.size() != M * nb)
        throw std::invalid_argument("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    if (r.sun_irradiance.size() != nb || r.sky_diffuse_radiance.size() != nb)
        throw std::invalid_argument("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    const uint64_t I = static_cast<uint64_t>(num_instances());
    if (!r.instance_lw_radiance.empty() && r.instance_lw_radiance.size() != I)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    if (!r.instance_emissivity.empty() && r.instance_emissivity.size() != I)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    if (!r.sky_directional_table.empty() && r.sky_directional_table.size() != nb * kSkyTableValues)
        throw std::invalid_argument("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const Vec3f sun_dir = checked_sun_direction(Vec3f{r.sun_x, r.sun_y, r.sun_z}, "Vulkan turbid leaf RRT sun direction");
    // The program forms 32-bit item and result indices; the active lists are read within their offsets.
    const uint64_t items = n * nb * static_cast<uint64_t>(r.rays_per_sample);
    if (items > std::numeric_limits<uint32_t>::max() || n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Vulkan turbid leaf RRT: samples x bands x rays exceed native device indexing");

    // Packing.
    const SceneDescription& d = description();
    PackedSceneRows rows = pack_scene_rows(d, ScenePackingTexts{});
    for (size_t i = 0; i < rows.instances.size(); ++i) rows.instances[i].zero[0] = rows.instance_offsets[i];
    // A scene without a spectral buffer gives its materials' scalar optics (as on the CPU).
    if (d.spectral_params.empty())
        for (PhotonSceneMaterialRow& m : rows.materials) m.offset = -1;
    const int32_t P = std::max(n_primitives(), 0);
    std::vector<float> temps = d.primitive_temperatures, emiss = d.primitive_emissivities;
    temps.resize(static_cast<size_t>(std::max(1, P)), 0.0f);
    emiss.resize(static_cast<size_t>(std::max(1, P)), 0.98f);
    // Absent instance emissivities are the default 0.98 of every instance, which the program cannot tell from
    // a one-instance list otherwise.
    const std::vector<float> inst_emiss =
        r.instance_emissivity.empty() ? std::vector<float>(std::max<uint64_t>(I, 1), 0.98f) : r.instance_emissivity;
    std::vector<OpticalTurbidMedium> media = d.optical_turbid_media;
    if (media.empty()) {
        media.resize(1);
        std::memset(static_cast<void*>(media.data()), 0, sizeof(OpticalTurbidMedium));
    }

    // Workspace: slot k bound at binding slot_binding[k]; exact ranges, the program reads array lengths.
    const VkPhysicalDeviceLimits& limits = context->limits();
    TurbidLeafRrtWorkspace& ws = workspace_of(*this);
    VkDescriptorBufferInfo info[kTurbidLeafRrtBindings]{};
    const uint32_t slot_binding[31] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 28, 29, 30, 31, 23, 24, 25, 26, 27};
    auto put = [&](int k, const void* data, uint64_t bytes) {
        check_storage_buffer_range(bytes, limits, "turbid leaf RRT buffer");
        Buffer* b = grow_device_buffer(ws.slots[static_cast<size_t>(k)], context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        b->upload_buffer(data, bytes, 0);
        info[slot_binding[k]] = VkDescriptorBufferInfo{b->buffer, 0, bytes};
    };
    const std::vector<float> vrows = or_one(rows.vertices, 0.0f), nrows = or_one(rows.normals, 0.0f);
    const std::vector<int32_t> trows = or_one(rows.triangles, 0);
    const std::vector<PhotonSceneMeshRow> mrows = or_one(rows.meshes, PhotonSceneMeshRow{});
    const std::vector<PhotonSceneInstanceRow> irows = or_one(rows.instances, PhotonSceneInstanceRow{});
    const std::vector<PhotonSceneMaterialRow> matrows = or_one(rows.materials, PhotonSceneMaterialRow{});
    const std::vector<float> spectral = or_one(d.spectral_params, 0.0f);
    const std::vector<int32_t> mmids = or_one(d.material_medium_ids, -1);
    put(0, vrows.data(), vrows.size() * 4);
    put(1, nrows.data(), nrows.size() * 4);
    put(2, trows.data(), trows.size() * 4);
    put(3, mrows.data(), mrows.size() * sizeof(PhotonSceneMeshRow));
    put(4, irows.data(), irows.size() * sizeof(PhotonSceneInstanceRow));
    put(5, matrows.data(), matrows.size() * sizeof(PhotonSceneMaterialRow));
    put(6, spectral.data(), spectral.size() * 4);
    put(7, media.data(), media.size() * sizeof(OpticalTurbidMedium));
    put(8, mmids.data(), mmids.size() * 4);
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
    const std::vector<float> refl = or_one(r.medium_reflectance, 0.0f), back = or_one(r.medium_back_reflectance, 0.0f),
                             trans = or_one(r.medium_transmittance, 0.0f);
    put(16, refl.data(), refl.size() * 4);
    put(17, back.data(), back.size() * 4);
    put(18, trans.data(), trans.size() * 4);
    put(19, r.sun_irradiance.data(), nb * 4);
    put(20, r.sky_diffuse_radiance.data(), nb * 4);
    const std::vector<float> table = or_one(r.sky_directional_table, 0.0f);
    put(21, table.data(), table.size() * 4);
    const std::vector<float> lw = or_one(r.instance_lw_radiance, 0.0f);
    put(22, lw.data(), lw.size() * 4);
    put(23, inst_emiss.data(), inst_emiss.size() * 4);
    put(24, temps.data(), temps.size() * 4);
    put(25, emiss.data(), emiss.size() * 4);
    const std::vector<float> zeros(nb * n, 0.0f);
    for (int k = 26; k < 30; ++k) put(k, zeros.data(), nb * n * 4);
    put(30, zeros.data(), n * 4);

    // Pipeline, descriptor set.
    if (!ws.family.pipeline) {
        ComputeFamilySpec spec;
        spec.label = "turbid leaf rrt";
        spec.acceleration_structure = true;
        spec.bindings = kTurbidLeafRrtBindings;
        spec.push_bytes = sizeof(TurbidLeafRrtPushConstants);
        create_compute_family(*context, ws.family, spec, shader_path_beside(shader_path, "turbid_leaf_rrt.spv"));
    }
    const RunDescriptorSet run_set(*context, ws.family.set_layout, kTurbidLeafRrtBindings, &tlas->handle, info,
                                   "vkCreateDescriptorPool(turbid leaf rrt)", "vkAllocateDescriptorSets(turbid leaf rrt)");
    const VkDescriptorSet set = run_set.set;

    TurbidLeafRrtPushConstants pc{};
    pc.samples = static_cast<int32_t>(n);
    pc.bands = B;
    pc.rays_per_sample = r.rays_per_sample;
    pc.max_depth = r.max_depth;
    pc.media_rows = static_cast<int32_t>(std::min<uint64_t>(M, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    pc.materials = static_cast<int32_t>(d.materials.size());
    pc.sky_table_values = static_cast<int32_t>(r.sky_directional_table.size());
    pc.has_sky_table = r.sky_directional_table.empty() ? 0 : 1;
    pc.sun_direction[0] = sun_dir.x;
    pc.sun_direction[1] = sun_dir.y;
    pc.sun_direction[2] = sun_dir.z;
    pc.thermal_mode = r.thermal_mode ? 1u : 0u;
    pc.seed = 0;
    const VkPipeline pipeline = ws.family.pipeline;
    const VkPipelineLayout layout = ws.family.pipeline_layout;
    const uint32_t per_dispatch = std::max<uint32_t>(
        1, kTurbidLeafRrtGroupsPerDispatch / static_cast<uint32_t>(std::min(r.max_depth, kTurbidLeafRrtMaxPathEvents)));
    submit_group_slices(*context, (items + 63) / 64, per_dispatch,
                        [&](VkCommandBuffer cmd, uint64_t first, uint32_t count) {
        const TurbidLeafRrtGrid grid = turbid_leaf_rrt_grid(64ull * count);
        pc.groups_x = static_cast<int32_t>(grid.x);
        pc.first_item = static_cast<uint32_t>(64 * first);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pc), &pc);
        vkCmdDispatch(cmd, grid.x, grid.y, 1);
        // The next range adds into the same sums; the host reads them after the last.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
    });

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

}  // namespace vexa::vulkan
