/*
 * Runs a photon simulation on the GPU and turns its integer tallies into float result arrays. The
 * two entry points check their arguments, describe the run in one settings struct and hand it to a
 * shared routine that packs and uploads the scene, binds it, submits photon batches and downloads
 * the sums. Where the shader did not tally incident and escaped energy itself, the host then
 * computes them from the source spectra, and this has to happen before the tallies are moved into
 * the result. Pipelines are kept on the scene manager between runs, while the buffers belong to a
 * single run. The batch plan sizes each submission from the measured speed of the one before.
 */
#include "vulkan/vulkan_forward.hpp"
#include "vulkan/vulkan_preparing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "physics/fixed_point.hpp"
#include "scene/photon_budget.hpp"
#include "scene/scene_checks.hpp"
#include "scene/transport_records.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_row_chunks.hpp"
#include "vulkan/vulkan_scene_rows.hpp"

namespace vexa::vulkan {

namespace {

// The run kind is sent to the shader as run_kind, and on the host it selects the error texts and
// decides whether the four flux regions get any space.
constexpr int kRunFlux = 0;
constexpr int kRunRadiation = 1;

// Tally regions of the one accumulator buffer, in this order; the radiation field leaves the first four
// empty (their bindings get a zero word).
enum Region : int {
    kDown = 0,
    kUp,
    kDownDirect,
    kDownDiffuse,
    kGrid,
    kElements,
    kTerrain,
    kEscaped,
    kIncident,
    kGridDirect,
    kGridDiffuse,
    // Not a region but their number: it sizes the per-region arrays, so a new region goes before
    // it and needs an entry in kRegionBinding too.
    kRegions
};
// Indexed by Region, so its order must follow the enum: kGrid is index 4 and goes to binding 12,
// kEscaped is index 7 and goes to binding 20. The numbers skipped here, 11 and 15 to 19, carry the
// parameters and scene buffers.
constexpr uint32_t kRegionBinding[kRegions] = {7, 8, 9, 10, 12, 13, 14, 20, 21, 22, 23};

// Smallest multiple of a that is not below x, for a above zero; a need not be a power of two. With
// a = 64, 100 gives 163 / 64 * 64 = 128, and 128 stays 128.
uint64_t round_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }


// What differs between the flux and the radiation-field run.
struct ForwardRun {
    int kind = kRunFlux;
    int32_t nx = 1, ny = 1, layers = 1, bands = 1;
    // Layer boundaries in the traced frame, one more than there are layers.
    std::vector<float> layer_heights;
    int64_t num_photons = 0;
    float prob_sun = 1.0f;
    int32_t max_bounces = 0, max_depth = 16, rr_depth = 3;
    int32_t terrain_instance = 0;
    bool per_element = true;
    bool decompose = false;
    // Size of the photon area in x and y. It must be positive, since their product over the photon
    // count becomes the area each photon stands for.
    float ex = 0.0f, ey = 0.0f;
    const char* pool_label = "";
    const char* set_label = "";
    PhotonBatchPlan plan;
};

// Tallies after conversion to float. A region that got no space in this run comes back as an empty
// vector, and device_incident tells close_budget whether the shader already filled the incident
// and escaped regions.
struct ForwardTallies {
    std::vector<float> region[kRegions];
    bool device_incident = false;
};

// The sun block and every sky block the program reads lie inside the spectral buffer.
void check_source_spectra(const SceneDescription& d, int32_t B) {
    SceneReferenceView v;
    v.backend = NativeBackend::vulkan;
    v.spectral_size = d.spectral_params.size();
    v.num_bands = B;
    v.sky = &d.sky;
    validate_scene_references(v);
}

// Shared body of both runs. It validates and packs the scene, lays out the tally buffer, uploads
// the inputs, makes sure the pipelines exist, then submits batches until num_photons are done and
// converts the sums. The caller must already have checked that the scene is built and that the
// run's sizes are valid; a failure on the way leaves by exception, and the locals release the
// run's buffers.
ForwardTallies run_forward_photons(VulkanSceneManager& s, const ForwardRun& run, const ProgressCallback& progress) {
    const SceneDescription& d = s.description();
    VulkanContext* ctx = s.context;
    const VkPhysicalDeviceLimits& limits = ctx->limits();
    const int32_t B = run.bands;
    check_source_spectra(d, B);
    const char* missing_normals = run.kind == kRunFlux ? "Vulkan flux requires one normal per vertex"
                                                       : "Vulkan radiation field requires one normal per vertex";
    const char* material_type =
        run.kind == kRunFlux ? "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials"
                             : "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials";
    const PackedSceneRows rows =
        pack_scene_rows(d, s.world_placements, ScenePackingTexts{missing_normals, material_type}, s.merged_packed);
    check_material_spectra(d, B);
    // Bands become the y work-group count of each dispatch, hence the comparison with element 1 of
    // the limit.
    if (static_cast<uint64_t>(B) > limits.maxComputeWorkGroupCount[1])
        throw std::length_error("Vulkan: band count exceeds the device's work-group count limit");

    const uint64_t M = d.optical_turbid_media.size();
    // An element is a placed primitive or a turbid medium, so absorption in both shares one tally
    // region.
    const uint64_t E = static_cast<uint64_t>(rows.primitives) + M;
    // Widened before multiplying, because the product can pass 32 bits: 2000 x 2000 cells, 100
    // layers and 10 bands make 4,000,000,000 values.
    const uint64_t C = static_cast<uint64_t>(run.nx) * static_cast<uint64_t>(run.ny) *
                       static_cast<uint64_t>(run.layers) * static_cast<uint64_t>(B);
    const uint64_t nb = static_cast<uint64_t>(B);
    // Counts values, not bytes. Zero means that the region takes no space and its binding gets the
    // zero word instead.
    uint64_t region_values[kRegions] = {};
    if (run.kind == kRunFlux) region_values[kDown] = region_values[kUp] = region_values[kDownDirect] =
        region_values[kDownDiffuse] = C;
    region_values[kGrid] = region_values[kGridDirect] = region_values[kGridDiffuse] = C;
    // Per placed primitive only for a run that returns it: a forest's tally would outgrow its result.
    region_values[kElements] = run.per_element ? std::max<uint64_t>(E, 1) * nb : 0;
    region_values[kTerrain] = region_values[kEscaped] = region_values[kIncident] = nb;
    // Each region is bound at its own offset, which Vulkan requires to be a multiple of this
    // limit. The minimum of 4 keeps offsets on whole 32-bit words, as the readback divides them by
    // 4.
    const uint64_t A = std::max<uint64_t>(4, limits.minStorageBufferOffsetAlignment);
    uint64_t offsets[kRegions] = {};
    uint64_t total = 0;
    // Packs the regions one after another, padding only in front of each. With C = 10 and an
    // alignment of 64, a flux run puts kDown at 0 (80 bytes), kUp at 128 and kDownDirect at 256.
    for (int r = 0; r < kRegions; ++r) {
        // A value takes 8 bytes, two 32-bit words. The range limit applies to what one descriptor
        // covers, so each region is checked by itself.
        check_storage_buffer_range(8 * region_values[r], limits, "forward photon tally");
        total = round_up(total, A);
        offsets[r] = total;
        total += 8 * region_values[r];
    }

    // Per-run buffers, released on every exit.
    std::vector<std::unique_ptr<Buffer>> owned;
    // Creates a host-visible storage buffer and fills it if data is given; with null the contents
    // stay unwritten until a later upload. The returned pointer is borrowed from `owned`, and it
    // stays valid as that vector grows because the vector holds pointers, not the buffers
    // themselves.
    auto make = [&](const void* data, uint64_t bytes) -> Buffer* {
        check_storage_buffer_range(bytes, limits, "forward photon scene buffer");
        owned.push_back(std::make_unique<Buffer>(ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent));
        Buffer* b = owned.back().get();
        if (data) b->upload_buffer(data, bytes, 0);
        return b;
    };
    // For tables that may be empty. Vulkan allows no zero-sized buffer, yet the binding still
    // needs one, so an empty table becomes `fallback` zero bytes.
    auto make_or_zero = [&](const void* data, uint64_t bytes, uint64_t fallback) -> Buffer* {
        if (bytes > 0) return make(data, bytes);
        const std::vector<uint8_t> zeros(fallback, 0);
        return make(zeros.data(), fallback);
    };
    // Declared at function level because the descriptors refer to these chunks until the last
    // batch has finished. The first three tables hold four 4-byte components per row, so 400
    // packed values are 100 rows of 16 bytes.
    RowChunks normals, triangles, vertices, instances;
    upload_row_chunks(normals, ctx, rows.normals.data(), rows.normals.size() / 4, 16);
    upload_row_chunks(triangles, ctx, rows.triangles.data(), rows.triangles.size() / 4, 16);
    upload_row_chunks(vertices, ctx, rows.vertices.data(), rows.vertices.size() / 4, 16);
    Buffer* meshes = make_or_zero(rows.meshes.data(), rows.meshes.size() * sizeof(PhotonSceneMeshRow), 16);
    upload_row_chunks(instances, ctx, rows.instances.data(), rows.instances.size(), sizeof(PhotonSceneInstanceRow));
    Buffer* materials = make(rows.materials.data(), rows.materials.size() * sizeof(PhotonSceneMaterialRow));
    Buffer* spectral = make(d.spectral_params.data(), d.spectral_params.size() * 4);
    const uint32_t zero_word = 0;
    Buffer* zero = make(&zero_word, 4);
    // Left unwritten here; the batch loop fills it before each submission.
    Buffer* params = make(nullptr, sizeof(ForwardFluxParams));
    // The shader adds to the tallies, so they have to start at zero. The host copy is as large as
    // the whole tally buffer and is freed right after the upload.
    std::vector<uint32_t> zeros(total / 4, 0u);
    Buffer* acc = make(zeros.data(), total);
    std::vector<uint32_t>().swap(zeros);
    Buffer* layers = make(run.layer_heights.data(), run.layer_heights.size() * 4);
    Buffer* inst_offsets = make_or_zero(rows.instance_offsets.data(), rows.instance_offsets.size() * 4, 4);
    const std::vector<OpticalTurbidMedium> media = bound_media_rows(d);
    Buffer* media_buffer = make(media.data(), media.size() * sizeof(OpticalTurbidMedium));
    const std::vector<int32_t> mmids = bound_material_medium_ids(d);
    Buffer* mmid_buffer = make(mmids.data(), mmids.size() * 4);
    const uint32_t zero_words[2] = {0, 0};
    Buffer* stopped_walks = make(zero_words, sizeof(zero_words));  // by cause

    // Pipelines and descriptor set.
    const auto start = std::chrono::steady_clock::now();
    ForwardFluxState* st = s.forward_flux;
    // Either pipeline missing triggers creation, which fills in just the missing ones.
    const bool make_pipelines = !st || !st->pipelines[0] || !st->pipelines[1];
    prepare_with_reports(progress, run.num_photons, start, [&] {
        if (make_pipelines) create_forward_flux_pipelines(s);
    });
    // Read again because the first creation allocates the state; the pointer taken above may still
    // be null.
    st = s.forward_flux;
    const bool turbid = M > 0;
    // The index equals the specialisation value the pipeline was built with: 1 for a scene with
    // turbid media, 0 otherwise.
    const VkPipeline pipeline = st->pipelines[turbid ? 1 : 0];
    const VkPipelineLayout layout = st->pipeline_layout;
    // The index is the binding number. Entry 0 stays empty, as the acceleration structure is
    // handed over separately when the set is made.
    VkDescriptorBufferInfo info[kForwardFluxBindings]{};
    auto whole = [](const Buffer* b) { return VkDescriptorBufferInfo{b->buffer, 0, b->size}; };
    info[1] = normals.info();
    info[2] = triangles.info();
    info[3] = whole(meshes);
    info[4] = instances.info();
    info[5] = whole(materials);
    info[6] = whole(spectral);
    info[11] = whole(params);
    info[15] = whole(layers);
    info[16] = whole(inst_offsets);
    info[17] = vertices.info();
    info[18] = whole(media_buffer);
    info[19] = whole(mmid_buffer);
    info[24] = whole(stopped_walks);
    // Binds each region as its own slice of the accumulator. Regions without values still need a
    // descriptor and share the one-word zero buffer.
    for (int r = 0; r < kRegions; ++r)
        info[kRegionBinding[r]] = region_values[r] > 0 ? VkDescriptorBufferInfo{acc->buffer, offsets[r], 8 * region_values[r]}
                                                       : whole(zero);
    // One set serves the whole run: between batches only the contents of the parameter buffer
    // change, not the bindings.
    const RunDescriptorSet run_set(*ctx, st->set_layout, kForwardFluxBindings, &s.tlas->handle, info,
                                   run.pool_label, run.set_label);
    const VkDescriptorSet set = run_set.set;

    // Parameter block.
    const bool tiled = d.repetitive.scene_x_size > 0.0f && d.repetitive.scene_y_size > 0.0f;
    // Zero-initialised, so the reserved fields and the unused fourth components go to the shader
    // as zeros.
    ForwardFluxParams p{};
    p.bands = B;
    p.nx = run.nx;
    p.ny = run.ny;
    p.max_depth = run.max_depth;
    p.rr_depth = run.rr_depth;
    p.max_bounces = std::max(0, run.max_bounces);
    p.ex = run.ex;
    p.ey = run.ey;
    p.plane = to_traced_z(s.frame(), d.measurement_plane_height);
    // Divides by the photons of the whole run, not of the batch, so sums from different batches
    // add up without reweighting. A 10 x 20 area with 1,000,000 photons gives 0.0002 per photon.
    p.area_per_photon = run.ex * run.ey / static_cast<float>(run.num_photons);
    for (int i = 0; i < 3; ++i) {
        p.emitter_direction[i] = d.emitter.direction[i];
        p.hw_sun_direction[i] = d.sky.hw_sun_direction[i];
        // traced_bounds holds the minimum corner in elements 0 to 2 and the maximum corner in 3 to
        // 5.
        p.scene_min[i] = s.traced_bounds[i];
        p.scene_max[i] = s.traced_bounds[3 + i];
    }
    const Vec3f corner = to_traced(s.frame(), 0.0, 0.0, 0.0);
    p.grid_corner[0] = corner.x;
    p.grid_corner[1] = corner.y;
    p.ex_again = run.ex;
    p.ey_again = run.ey;
    p.max_height = s.traced_bounds[5];
    // Photons wrap at the tile walls only when the tile has a size.
    p.num_repetitions = tiled ? static_cast<float>(d.repetitive.num_repetitions) : 0.0f;
    p.emitter_offset = d.emitter.spectral_offset;
    p.uniform_offset = d.sky.uniform_offset;
    p.hw_offset = d.sky.hw_offset;
    p.decompose = run.decompose ? 1u : 0u;
    p.prob_sun = run.prob_sun;
    // With turbid media, or with an hw or directional sky block present (offset not negative), the
    // host does not sum the sources itself. The shader is told through the parameter block, and
    // close_budget then leaves its incident and escaped tallies alone.
    const bool device_incident = turbid || d.sky.hw_offset >= 0 || d.sky.directional_offset >= 0;
    p.device_incident = device_incident ? 1.0f : 0.0f;
    p.run_kind = run.kind;
    p.layer_count = run.layers;
    p.terrain_instance = run.terrain_instance;
    p.per_element = run.per_element ? 1 : 0;
    p.primitive_count = rows.primitives;
    // Shifted by one so that 0 can mean no directional block: offset 12 is sent as 13, offset 0 as
    // 1 and a negative offset as 0.
    p.directional_offset_plus1 = d.sky.directional_offset >= 0 ? d.sky.directional_offset + 1 : 0;
    p.n_media = static_cast<int32_t>(M);
    p.n_material_media = static_cast<int32_t>(d.material_medium_ids.size());

    // Batches add into the same tallies.
    auto batch_start = std::chrono::steady_clock::now();
    int64_t done = 0;
    int64_t n = run.plan.first_batch(run.num_photons);
    // Each pass uploads the parameters, submits one batch, checks for an interrupt, reports
    // progress and sizes the next batch. The plan caps a batch at the photons left, so `done` ends
    // exactly at num_photons.
    while (done < run.num_photons) {
        p.batch_photons = static_cast<int32_t>(n);
        // Index of the batch's first photon within the whole run, so that batches continue the
        // numbering instead of repeating the same photons.
        p.first_photon = static_cast<uint32_t>(done);
        // Overwrites the block in place, which relies on the previous submission having finished.
        params->upload_buffer(&p, sizeof(p), 0);
        // A work group handles 64 photons, rounded up: 512 photons need 8 groups and 100 need 2,
        // while batch_photons carries the exact count. The default cap of 2^21 photons gives 32768
        // groups, below the 65535 that Vulkan guarantees per dimension.
        const uint32_t gx = static_cast<uint32_t>((n + 63) / 64);
        const uint32_t gy = static_cast<uint32_t>(B);
        ctx->submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
            vkCmdDispatch(cmd, gx, gy, 1);
            // The next batch reads and adds to the same tallies, and the host reads them after the
            // last one. Without this barrier the shader's writes need not be visible to either.
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                                  VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_HOST_READ_BIT);
        });
        done += n;
        // Taken before the interrupt check and the progress callback, and batch_start is reset
        // after them, so a slow callback does not make the device look slow to the plan.
        const auto now = std::chrono::steady_clock::now();
        const double batch_seconds = std::chrono::duration<double>(now - batch_start).count();
        // Ctrl-C ends a long run between batches.
        poll_interrupt();
        if (progress) {
            const float ms =
                static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()) /
                1000000.0f;
            progress(done, run.num_photons, ms);
        }
        n = run.plan.next(n, batch_seconds, run.num_photons - done);
        batch_start = std::chrono::steady_clock::now();
    }

    // One download of all tallies.
    std::vector<uint32_t> words(total / 4);
    // The tallies stay integers on the device until here; converting them once at the end avoids
    // float rounding between batches.
    acc->download_buffer(words.data(), total, 0);
    uint32_t stopped[2] = {0, 0};
    stopped_walks->download_buffer(stopped, sizeof(stopped), 0);
    // Hands the two stopped-walk counters, one per cause, to the scene's run guard.
    s.run_guard().count_stopped_walks(StoppedWalks{stopped[0], stopped[1]});
    ForwardTallies t;
    t.device_incident = device_incident;
    // Converts each region's word pairs to floats. Offsets are in bytes, so dividing by 4 gives
    // the region's first word, and value i occupies words 2i and 2i + 1 from there.
    for (int r = 0; r < kRegions; ++r) {
        const uint64_t n = region_values[r];
        std::vector<float>& out = t.region[r];
        out.resize(n);
        const uint32_t* w = words.data() + offsets[r] / 4;
        for (uint64_t i = 0; i < n; ++i) {
            // A saturated tally (see fixed_point.glsl) has lost energy: no result rather than a wrong one.
            if (w[2 * i] == 0xffffffffu && w[2 * i + 1] == 0xffffffffu)
                throw std::overflow_error("Vulkan photon tally exceeds the 64-bit fixed-point range (2^32 per value)");
            out[i] = static_cast<float>(fixed_point_value(w[2 * i], w[2 * i + 1]));
        }
    }
    return t;
}

// Closed-form incident and escaped energy for scenes whose sources the host can sum itself.
void close_budget(const SceneDescription& d, const ForwardRun& run, ForwardTallies& t,
                  const std::vector<float>& terrain) {
    // The shader's own tallies stand; the host sums below would overwrite them.
    if (t.device_incident) return;
    const std::vector<double> inc = forward_source_incident(d.spectral_params.data(), run.bands, d.emitter, d.sky,
                                                            run.ex, run.ey, run.prob_sun);
    // Must precede the next statement, which derives the escaped energy from this region. The grid
    // tally is read there too, so it must not have been moved out yet.
    t.region[kIncident].assign(inc.begin(), inc.end());
    t.region[kEscaped] = forward_escaped(t.region[kIncident], terrain, t.region[kGrid], run.bands);
}

// The extent of the photon area: the repetitive tile when it is set, else the sensor's orthographic size.
void scene_extent(const SceneDescription& d, float& ex, float& ey) {
    // Each axis falls back on its own: a tile size set only in x still takes y from the sensor.
    ex = d.repetitive.scene_x_size > 0.0f ? d.repetitive.scene_x_size : d.sensor.ortho_width;
    ey = d.repetitive.scene_y_size > 0.0f ? d.repetitive.scene_y_size : d.sensor.ortho_height;
}

// The sign test comes first, since a negative offset would turn into a huge number in the unsigned
// sum. With 12 stored values, offset 8 and count 4 end exactly at 12 and pass; offset 9 fails.
bool spectral_block_inside(const SceneDescription& d, int64_t offset, int64_t count) {
    return offset >= 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) <= d.spectral_params.size();
}

}  // namespace

// Smallest of the photons left, the starting size and the cap, and never negative: with the
// defaults a run of 100 photons is one batch of 100, a larger one starts with 512.
int64_t PhotonBatchPlan::first_batch(int64_t remaining) const {
    return std::max<int64_t>(0, std::min({remaining, first, most}));
}

// Proposes twice the last batch, then lowers that if the measured rate says it would exceed the
// target time. With the defaults, 512 photons in 0.01 s allow 12800 by rate, so the doubling to
// 1024 holds; 4096 photons in 1 s allow only 1024, which replaces 8192.
int64_t PhotonBatchPlan::next(int64_t last, double last_seconds, int64_t remaining) const {
    constexpr int64_t kGroup = 64;
    // Never less than one work group, even if the plan's `least` is smaller.
    const int64_t floor = std::max(kGroup, least);
    int64_t n = std::max(floor, 2 * last);
    // A batch that took long sets the next by its rate (a clock that read nothing leaves the doubling).
    if (last_seconds > 0.0 && std::isfinite(last_seconds)) {
        const double by_rate = static_cast<double>(last) * seconds / last_seconds;
        // The rate can only shrink the proposal. Rounding down to whole groups turns 1000 into
        // 960, and the floor then applies again.
        if (by_rate < static_cast<double>(n)) n = std::max(floor, static_cast<int64_t>(by_rate) / kGroup * kGroup);
    }
    // The photons left are applied last, so the final batch may be below the floor and need not be
    // a multiple of 64.
    return std::max<int64_t>(0, std::min({remaining, n, most}));
}

// Computes a layout by the same padding rule as run_forward_photons, without touching a device.
// For 10 cells, 3 element values, 2 bands and an alignment of 64 the result is 0, 128, 192, 256,
// 320, 384, 512 and a total of 592.
std::array<uint64_t, 8> forward_accumulator_regions(uint64_t cells, uint64_t element_values, uint64_t bands,
                                                    uint64_t alignment) {
    const uint64_t A = std::max<uint64_t>(4, alignment);
    const uint64_t sizes[7] = {8 * cells, 8 * element_values, 8 * bands, 8 * bands, 8 * bands, 8 * cells, 8 * cells};
    std::array<uint64_t, 8> out{};
    uint64_t at = 0;
    for (int i = 0; i < 7; ++i) {
        at = round_up(at, A);
        out[static_cast<size_t>(i)] = at;
        at += sizes[i];
    }
    // The end is not padded, so the total need not be a multiple of the alignment.
    out[7] = at;
    return out;
}

// Can be called repeatedly: the state is allocated once and existing pipelines are skipped, so a
// call after a failed one builds only what is still missing. Both pipelines share one set layout
// and one pipeline layout.
void create_forward_flux_pipelines(VulkanSceneManager& s) {
    if (!s.forward_flux) s.forward_flux = new ForwardFluxState();
    ForwardFluxState& st = *s.forward_flux;
    const std::string path = shader_path_beside(s.shader_path, "forward_flux.spv");
    for (int32_t kind = 0; kind < 2; ++kind) {
        if (st.pipelines[static_cast<size_t>(kind)]) continue;
        // Maps constant 0 to the four bytes of `kind`. The specialisation data points at the loop
        // variable, so the pipeline has to be created within the same iteration.
        const VkSpecializationMapEntry entry{0, 0, sizeof(int32_t)};
        VkSpecializationInfo si{};
        si.mapEntryCount = 1;
        si.pMapEntries = &entry;
        si.dataSize = sizeof(int32_t);
        si.pData = &kind;
        ComputeFamilySpec spec;
        spec.label = "flux";
        spec.acceleration_structure = true;
        spec.bindings = kForwardFluxBindings;
        spec.specialization = &si;
        st.pipelines[static_cast<size_t>(kind)] =
            create_family_pipeline(*s.context, st.set_layout, st.pipeline_layout, spec, path);
    }
}

// Destroys the pipelines and the two shared layouts, then the state itself. No submitted work may
// still be using them. Without a device only the host state is freed, and the cleared pointer
// makes a second call do nothing and lets a later run create everything anew.
void release_forward_flux(VulkanSceneManager& s) {
    ForwardFluxState* st = s.forward_flux;
    if (!st) return;
    if (s.context && s.context->device) {
        VkDevice dev = s.context->device;
        for (VkPipeline p : st->pipelines) release_compute_pipeline(*s.context, p);
        if (st->pipeline_layout) vkDestroyPipelineLayout(dev, st->pipeline_layout, nullptr);
        if (st->set_layout) vkDestroyDescriptorSetLayout(dev, st->set_layout, nullptr);
    }
    delete st;
    s.forward_flux = nullptr;
}

// Validates the request, runs one layer over the full scene height and moves the tallies into the
// result. The scene must be placed and built first; bad arguments throw before any device buffer
// is made.
OpticalFluxResult simulate_flux_vulkan(VulkanSceneManager& s, int32_t nx, int32_t ny, int64_t num_photons,
                                       int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                                       int32_t rr_depth, bool decompose, const ProgressCallback& progress,
                                       const PhotonBatchPlan& plan) {
    const SceneDescription& d = s.description();
    s.run_guard().require_placed();
    if (!s.is_built() || !s.tlas) throw std::runtime_error("Vulkan: build the scene before simulating flux");
    check_flux_run(NativeBackend::vulkan, nx, ny, num_photons, num_bands, d.num_bands, max_depth, rr_depth);
    // Photon indices are passed to the shader as 32-bit unsigned integers, which sets this bound.
    if (num_photons > 4294967295LL)
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    if (d.materials.empty() || d.spectral_params.empty())
        throw std::runtime_error("Vulkan flux requires optical scene data");
    if (!spectral_block_inside(d, d.emitter.spectral_offset, num_bands))
        throw std::out_of_range("Vulkan flux sun spectrum is invalid");
    ForwardRun run;
    scene_extent(d, run.ex, run.ey);
    // The limit is the smallest normalised float, so zero, negative and subnormal sizes fail, and
    // isfinite rejects NaN and infinity.
    auto extent_ok = [](float v) { return std::isfinite(v) && v >= 1.17549435e-38f; };
    if (!extent_ok(run.ex) || !extent_ok(run.ey))
        throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");
    run.kind = kRunFlux;
    run.nx = nx;
    run.ny = ny;
    run.layers = 1;
    run.bands = num_bands;
    // One layer that encloses the scene with a margin of 1 on both sides: bounds from 0 to 12 in z
    // give -1 and 13.
    run.layer_heights = {s.traced_bounds[2] - 1.0f, s.traced_bounds[5] + 1.0f};
    run.num_photons = num_photons;
    run.prob_sun = prob_sun;
    run.max_bounces = max_bounces;
    run.max_depth = max_depth;
    run.rr_depth = rr_depth;
    run.terrain_instance = 0;
    // Absorption per triangle and medium is a flux result where the scene holds Turbid media, as on the CPU.
    run.per_element = !d.optical_turbid_media.empty();
    run.decompose = decompose;
    run.pool_label = "vkCreateDescriptorPool(flux)";
    run.set_label = "vkAllocateDescriptorSets(flux)";
    run.plan = plan;
    ForwardTallies t = run_forward_photons(s, run, progress);
    // Has to come before the moves below, because it reads the grid and terrain tallies and may
    // rewrite the incident and escaped ones.
    close_budget(d, run, t, t.region[kTerrain]);

    OpticalFluxResult r;
    r.downwelling = std::move(t.region[kDown]);
    r.upwelling = std::move(t.region[kUp]);
    // The direct and diffuse maps are downloaded in either case, but returned only on request;
    // otherwise these result vectors stay empty.
    if (decompose) {
        r.downwelling_direct = std::move(t.region[kDownDirect]);
        r.downwelling_diffuse = std::move(t.region[kDownDiffuse]);
    }
    r.nx = nx;
    r.ny = ny;
    r.n_bands = num_bands;
    r.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::optical_flux, "vulkan.ray_query.optical_flux");
    r.grid = std::move(t.region[kGrid]);
    if (run.per_element) r.leaf = std::move(t.region[kElements]);
    r.terrain = std::move(t.region[kTerrain]);
    r.escaped = std::move(t.region[kEscaped]);
    r.incident = std::move(t.region[kIncident]);
    r.grid_direct = std::move(t.region[kGridDirect]);
    r.grid_diffuse = std::move(t.region[kGridDiffuse]);
    return r;
}

// Like the flux run, but with the caller's layers, an optional terrain instance and optional
// values per element. It leaves the four flux maps out and has no bounce setting of its own.
OpticalForwardResult simulate_forward_radiation_vulkan(VulkanSceneManager& s, int32_t nx, int32_t ny,
                                                       const std::vector<float>& layer_heights, int64_t num_photons,
                                                       int32_t num_bands, bool per_leaf, float prob_sun,
                                                       int32_t max_depth, int32_t rr_depth,
                                                       int32_t terrain_instance_id, bool decompose,
                                                       const ProgressCallback& progress,
                                                       const PhotonBatchPlan& plan) {
    const SceneDescription& d = s.description();
    s.run_guard().require_placed();
    if (!s.is_built() || !s.tlas) throw std::runtime_error("Vulkan: build the scene before simulating a radiation field");
    // The program indexes cells with 32-bit integers: the grid check holds them inside that.
    check_radiation_field_run(NativeBackend::vulkan, nx, ny, layer_heights.data(), layer_heights.size(), num_photons,
                              num_bands, d.num_bands, max_depth, rr_depth, nullptr, 0, 0);
    // Only the upper end is checked: a negative id is accepted and means that no terrain values
    // are returned.
    if (terrain_instance_id >= static_cast<int32_t>(d.instances.size()))
        throw std::out_of_range("Vulkan terrain instance id is invalid");
    ForwardRun run;
    scene_extent(d, run.ex, run.ey);
    // Written as negated comparisons so that NaN fails as well.
    if (!(run.ex > 0.0f) || !(run.ey > 0.0f) || !std::isfinite(run.ex) || !std::isfinite(run.ey))
        throw std::runtime_error("Vulkan radiation-field scene extent is unknown");
    // Heights are boundaries, so {0, 5, 10} makes 2 layers. The subtraction is unsigned, so the
    // list must not be empty by this point.
    const uint64_t L = layer_heights.size() - 1;
    if (d.materials.empty() || d.spectral_params.empty())
        throw std::runtime_error("Vulkan radiation field requires optical scene data");
    if (!spectral_block_inside(d, d.emitter.spectral_offset, num_bands))
        throw std::out_of_range("Vulkan radiation-field sun spectrum is invalid");
    run.kind = kRunRadiation;
    run.nx = nx;
    run.ny = ny;
    run.layers = static_cast<int32_t>(L);
    run.bands = num_bands;
    // Heights the user gives are absolute: the same places in the traced frame.
    run.layer_heights.clear();
    for (const float h : layer_heights) run.layer_heights.push_back(to_traced_z(s.frame(), h));
    run.num_photons = num_photons;
    run.prob_sun = prob_sun;
    run.max_bounces = 0;
    run.max_depth = max_depth;
    run.rr_depth = rr_depth;
    run.terrain_instance = terrain_instance_id;
    run.per_element = per_leaf;
    run.decompose = decompose;  // handed to the program; the grid's direct and diffuse parts are always tallied
    run.pool_label = "vkCreateDescriptorPool(radiation)";
    run.set_label = "vkAllocateDescriptorSets(radiation)";
    run.plan = plan;
    ForwardTallies t = run_forward_photons(s, run, progress);
    std::vector<float> terrain;
    // Copied, not moved, and left empty without a terrain instance. The same vector goes into the
    // escaped-energy sum and into the result, so the two agree on whether terrain counts.
    if (terrain_instance_id >= 0) terrain = t.region[kTerrain];
    close_budget(d, run, t, terrain);

    OpticalForwardResult r;
    r.grid = std::move(t.region[kGrid]);
    // The tally reserves at least one element even when the scene has none; this count keeps that
    // placeholder out of the result.
    const uint64_t E = static_cast<uint64_t>(d.optical_turbid_media.size()) + static_cast<uint64_t>(s.n_primitives());
    if (per_leaf && E > 0) r.leaf = std::move(t.region[kElements]);
    r.terrain = std::move(terrain);
    r.escaped = std::move(t.region[kEscaped]);
    r.incident = std::move(t.region[kIncident]);
    r.grid_direct = std::move(t.region[kGridDirect]);
    r.grid_diffuse = std::move(t.region[kGridDiffuse]);
    r.nx = nx;
    r.ny = ny;
    r.nz = static_cast<int32_t>(L);
    r.n_bands = num_bands;
    r.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::optical_forward, "vulkan.ray_query.optical_forward");
    return r;
}

}  // namespace vexa::vulkan

namespace vexa::vulkan {

// Passes no batch plan, so the default one applies: a first batch of 512 photons, later ones aimed
// at about 0.25 seconds.
OpticalFluxResult VulkanSceneManager::simulate_flux(int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
                                                    float prob_sun, int32_t max_bounces, int32_t max_depth,
                                                    int32_t rr_depth, bool decompose, const ProgressCallback& progress) {
    return simulate_flux_vulkan(*this, nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                                decompose, progress);
}

// Uses the default batch plan too, so callers of this method cannot change how the run is split.
OpticalForwardResult VulkanSceneManager::simulate_forward_radiation(
    int32_t nx, int32_t ny, const std::vector<float>& layer_heights, int64_t num_photons, int32_t num_bands,
    bool per_leaf, float prob_sun, int32_t max_depth, int32_t rr_depth, int32_t terrain_instance_id, bool decompose,
    const ProgressCallback& progress) {
    return simulate_forward_radiation_vulkan(*this, nx, ny, layer_heights, num_photons, num_bands, per_leaf, prob_sun,
                                             max_depth, rr_depth, terrain_instance_id, decompose, progress);
}

}  // namespace vexa::vulkan
