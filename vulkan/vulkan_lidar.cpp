/*
 * Simulates LiDAR pulses against the built scene in one compute program. Each pulse is split into
 * beam samples, and each sample is one work item. Settings, scene rows, pulses and zeroed outputs
 * are checked and uploaded, then the work items run in slices that add into shared output buffers.
 * Direct mode reads back a list of returns; the other mode reads raw waveforms, smooths them on
 * the host and picks their peaks as points. Buffers and pipeline stay in the scene's LidarState
 * between runs, until release_lidar() frees them.
 */
#include "vulkan/vulkan_lidar.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_scene_rows.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::vulkan {

namespace {


// One direct-mode return, read back from binding 13 as raw bytes. The pulse number is stored as a
// float like the rest, and it is the key the returns are sorted by.
struct ReturnRow {
    float x, y, z, intensity, pulse, range;
};
static_assert(sizeof(ReturnRow) == 24, "LiDAR return rows are 24 bytes");

}  // namespace

// Does nothing when no LiDAR run has made a state, and clears the pointer at the end, so it may be
// called twice. The pipeline is released only while the device still exists, because that call
// needs it.
void release_lidar(VulkanSceneManager& s) {
    LidarState* st = s.lidar;
    if (!st) return;
    if (s.context && s.context->device) release_compute_family(*s.context, st->family);
    for (Buffer*& b : st->slots) release_buffer(b);
    delete st;
    s.lidar = nullptr;
}

LidarResult VulkanSceneManager::simulate_lidar(const LidarRequest& request) {
    return simulate_lidar_vulkan(*this, request);
}

LidarResult simulate_lidar_vulkan(VulkanSceneManager& s, const LidarRequest& q) {
    const SceneDescription& d = s.description();
    const LidarSettings& st = q.settings;
    s.run_guard().require_placed();
    if (!s.is_built() || !s.tlas) throw std::runtime_error("Vulkan: build the scene before LiDAR simulation");
    // The settings checks of every back end (pulse count and arrays, finite values, beam grid, pulse width, range
    // window, wavelengths, sizes).
    check_lidar_settings(NativeBackend::vulkan, q.origins.data(), q.origins.size(), q.directions.data(),
                         q.directions.size(), q.num_pulses, st, d.num_bands);
    // The transport reads unit directions: a pulse given as (0, 0, -1e20) or (0, 0, -1e-30) is the nadir pulse.
    const std::vector<float> unit = unit_pulse_directions(q.directions.data(), q.num_pulses);
    // The materials' optics, as the CPU and NVIDIA LiDAR runs check them with their references.
    check_description_material_optics(d);

    // Direct mode sends a single ray down the middle of the beam with weight 1, so it has one work
    // item per pulse.
    const LidarBeamGrid beam = st.direct_mode ? LidarBeamGrid{{0.0f, 0.0f}, {1.0f}} : build_lidar_beam_grid(st.beam_samples_per_dim);
    const LidarPulseKernel kernel = build_lidar_pulse_kernel(st.pulse_fwhm_ns, st.range_resolution);
    const int32_t bins = lidar_bin_count(st.min_range, st.max_range, st.range_resolution);
    const uint64_t S = beam.weights.size();
    // The factors are widened before they are multiplied: 1 wavelength, 2,000 bins and 3,000,000
    // pulses make 6,000,000,000, which does not fit in 32 bits and has to reach the check below
    // unwrapped.
    const uint64_t W = static_cast<uint64_t>(st.num_wavelengths) * static_cast<uint64_t>(bins) *
                       static_cast<uint64_t>(q.num_pulses);
    const uint64_t T = static_cast<uint64_t>(q.num_pulses) * S;
    // Work items and waveform elements are indexed with 32-bit integers in the program.
    if (T > 0xffffffffull || W > 0xffffffffull)
        throw std::invalid_argument("Vulkan LiDAR pulses x beam samples or the waveform exceed native device indexing");

    // Empty arrays cannot be bound: the run needs geometry, materials and spectra.
    if (d.materials.empty() || d.spectral_params.empty())
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    PackedSceneRows rows = pack_scene_rows(d, s.world_placements, ScenePackingTexts{}, s.merged_packed);
    if (rows.vertices.empty() || rows.triangles.empty() || rows.meshes.empty() || rows.instances.empty() ||
        rows.materials.empty() || d.spectral_params.empty())
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    // Meshes without normals are shaded with their geometric normal (normal row -1) and read no normal row; when no
    // mesh has normals, one unread row keeps the buffer bindable.
    if (rows.normals.empty()) rows.normals.assign(4, 0.0f);

    // Four floats per pulse, the last left at zero, so pulse 2 starts at index 8 here but at 6 in
    // the packed request arrays.
    std::vector<float> origins(4 * static_cast<size_t>(q.num_pulses), 0.0f), directions(origins.size(), 0.0f);
    for (int32_t p = 0; p < q.num_pulses; ++p)
        for (int k = 0; k < 3; ++k) {
            directions[4 * static_cast<size_t>(p) + k] = unit[3 * static_cast<size_t>(p) + k];
        }
    // The pulses start at the user's points carried into the traced frame.
    for (int32_t p = 0; p < q.num_pulses; ++p) {
        const float* o = q.origins.data() + 3 * static_cast<size_t>(p);
        const Vec3f t = to_traced(s.frame(), Vec3f{o[0], o[1], o[2]});
        origins[4 * static_cast<size_t>(p)] = t.x;
        origins[4 * static_cast<size_t>(p) + 1] = t.y;
        origins[4 * static_cast<size_t>(p) + 2] = t.z;
    }
    std::vector<float> offsets(4 * S, 0.0f);
    // Pairs are widened to rows of four in the same way: sample 3 is read from 6 and 7 and written
    // to 12 and 13.
    for (uint64_t i = 0; i < S; ++i) {
        offsets[4 * i] = beam.offsets[2 * i];
        offsets[4 * i + 1] = beam.offsets[2 * i + 1];
    }
    const std::vector<OpticalTurbidMedium> media = bound_media_rows(d);
    const std::vector<int32_t> mmids = bound_material_medium_ids(d);

    VulkanContext* ctx = s.context;
    const VkPhysicalDeviceLimits& limits = ctx->limits();
    // Made on the first run and kept on the scene, so later runs reuse its buffers and pipeline.
    if (!s.lidar) s.lidar = new LidarState();
    LidarState& ls = *s.lidar;
    VkDescriptorBufferInfo info[kLidarBindings]{};
    // Uploads one array and records its descriptor. Binding 0 is the acceleration structure and
    // has no slot, so binding b uses slot b - 1; the downloads below count the same way. The
    // descriptor covers only the bytes of this run, as the slot may be larger from an earlier one.
    auto put = [&](uint32_t binding, const void* data, uint64_t bytes) {
        check_storage_buffer_range(bytes, limits, "LiDAR buffer");
        Buffer* b = grow_device_buffer(ls.slots[binding - 1], ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        b->upload_buffer(data, bytes, 0);
        info[binding] = VkDescriptorBufferInfo{b->buffer, 0, bytes};
    };
    upload_row_chunks(ls.scene_rows[0], ctx, rows.vertices.data(), rows.vertices.size() / 4, 16);
    upload_row_chunks(ls.scene_rows[1], ctx, rows.normals.data(), rows.normals.size() / 4, 16);
    upload_row_chunks(ls.scene_rows[2], ctx, rows.triangles.data(), rows.triangles.size() / 4, 16);
    // The first three row buffers are bindings 1 to 3, while the fourth, the instances, is binding
    // 5, after the mesh rows.
    for (uint32_t k = 0; k < 3; ++k) info[1 + k] = ls.scene_rows[k].info();
    put(4, rows.meshes.data(), rows.meshes.size() * sizeof(PhotonSceneMeshRow));
    upload_row_chunks(ls.scene_rows[3], ctx, rows.instances.data(), rows.instances.size(), sizeof(PhotonSceneInstanceRow));
    info[5] = ls.scene_rows[3].info();
    put(6, rows.materials.data(), rows.materials.size() * sizeof(PhotonSceneMaterialRow));
    put(7, d.spectral_params.data(), d.spectral_params.size() * 4);
    put(8, origins.data(), origins.size() * 4);
    put(9, directions.data(), directions.size() * 4);
    put(10, offsets.data(), offsets.size() * 4);
    put(11, beam.weights.data(), beam.weights.size() * 4);
    {
        // The program adds into the waveform, and a reused slot still holds the last run's sums,
        // so it must be zeroed each time.
        const std::vector<float> zeros(W, 0.0f);
        put(12, zeros.data(), 4 * W);
    }
    {
        const std::vector<ReturnRow> zeros(static_cast<size_t>(q.num_pulses), ReturnRow{});
        put(13, zeros.data(), zeros.size() * sizeof(ReturnRow));
    }
    const uint32_t counter = 0, stopped_walks[2] = {0, 0};  // the stopped walks by cause
    // The number of direct-mode returns, which also has to start at zero in each run.
    put(14, &counter, 4);
    put(15, media.data(), media.size() * sizeof(OpticalTurbidMedium));
    put(16, mmids.data(), mmids.size() * 4);
    put(17, stopped_walks, sizeof(stopped_walks));

    if (!ls.family.pipeline) {
        ComputeFamilySpec spec;
        spec.label = "lidar";
        spec.acceleration_structure = true;
        spec.bindings = kLidarBindings;
        spec.push_bytes = sizeof(LidarPush);
        create_compute_family(*ctx, ls.family, spec, shader_path_beside(s.shader_path, "lidar.spv"));
    }

    // Must live until the slices below have finished, since they use its set.
    const RunDescriptorSet run_set(*ctx, ls.family.set_layout, kLidarBindings, &s.tlas->handle, info,
                                   "vkCreateDescriptorPool(lidar)", "vkAllocateDescriptorSets(lidar)");
    const VkDescriptorSet set = run_set.set;

    // Groups hold 64 work items, rounded up: 130 items need 3 groups.
    const uint64_t G = (T + 63) / 64;
    LidarPush push{};
    push.num_pulses = q.num_pulses;
    push.samples = static_cast<int32_t>(S);
    push.bins = bins;
    push.num_wavelengths = st.num_wavelengths;
    push.bands = std::max(1, d.num_bands);
    push.materials = static_cast<int32_t>(d.materials.size());
    push.direct_mode = st.direct_mode ? 1u : 0u;
    push.beam_half_angle_rad = st.beam_half_angle_rad;
    push.pulse_energy = st.pulse_energy;
    push.sensor_area = st.sensor_area;
    push.range_resolution = st.range_resolution;
    push.min_range = st.min_range;
    push.max_range = st.max_range;
    push.n_media = static_cast<int32_t>(d.optical_turbid_media.size());
    // The bounds are stored as three minima followed by three maxima, in the traced frame like the
    // pulse origins.
    for (int k = 0; k < 3; ++k) {
        push.bounds_min[k] = s.traced_bounds[k];
        push.bounds_max[k] = s.traced_bounds[3 + k];
        push.frame_origin[k] = static_cast<float>(s.frame().origin[k]);
    }
    const ComputePipelineFamily family = ls.family;
    // Each slice continues where the last one ended: one that starts at group 1,000 has first_item
    // 64,000. That number fits 32 bits because T was checked above. The push constants are changed
    // before each recording, so a slice carries its own values.
    submit_group_slices(*ctx, G, kLidarGroupsPerDispatch, [&](VkCommandBuffer cmd, uint64_t first, uint32_t count) {
        push.groups_x = split_dispatch_groups(count, limits).x;
        push.first_item = static_cast<uint32_t>(64 * first);
        record_dispatch_1d(cmd, *ctx, family.pipeline, family.pipeline_layout, set, &push, sizeof(push), count);
        // The next range adds into the same waveforms and return rows; the host reads them after the last.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
    });

    uint32_t stopped[2] = {0, 0};
    // Slot 16 is binding 17, the stopped-walk counts.
    ls.slots[16]->download_buffer(stopped, sizeof(stopped), 0);
    s.run_guard().count_stopped_walks(StoppedWalks{stopped[0], stopped[1]});

    LidarResult r;
    r.n_bins = bins;
    if (st.direct_mode) {
        uint32_t count = 0;
        ls.slots[13]->download_buffer(&count, 4, 0);
        // The return buffer has one row per pulse, so the count is capped to keep the download
        // inside it.
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(q.num_pulses));
        std::vector<ReturnRow> returns(n);
        if (n > 0) ls.slots[12]->download_buffer(returns.data(), n * sizeof(ReturnRow), 0);
        // Rows arrive in completion order; points are listed by pulse.
        std::sort(returns.begin(), returns.end(), [](const ReturnRow& a, const ReturnRow& b) { return a.pulse < b.pulse; });
        // Points found in the traced frame are handed back in the user's coordinates.
        for (const ReturnRow& row : returns) {
            const Vec3f u = to_user_f(s.frame(), Vec3f{row.x, row.y, row.z});
            // A point is eight floats, which is what the division for n_returns relies on.
            r.points.insert(r.points.end(), {u.x, u.y, u.z, row.intensity, 1.0f, 1.0f, row.range, row.pulse});
        }
    } else {
        std::vector<float> raw(W);
        ls.slots[11]->download_buffer(raw.data(), 4 * W, 0);
        // The device sums unsmoothed energy per bin; the pulse's shape is applied here, before the
        // peaks are sought.
        r.waveform = smooth_lidar_waveform(raw, q.num_pulses, bins, st.num_wavelengths, kernel);
        // Takes the request's own origins and not the traced ones, so these points need no
        // conversion back to the user's coordinates.
        append_lidar_peak_points(r.points, r.waveform, q.num_pulses, bins, st, q.origins.data(), unit.data());
    }
    r.n_returns = static_cast<int32_t>(r.points.size() / 8);
    return r;
}

}  // namespace vexa::vulkan
