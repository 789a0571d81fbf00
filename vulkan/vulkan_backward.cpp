/*
 * Renders a multi-band radiance image on the GPU by tracing backward from the sensor, and derives
 * BRF values by rendering one such image per view direction. A run checks scene and sensor, packs
 * rows and a parameter block, binds buffers, dispatches passes of samples over chunks of rows,
 * then copies the accumulated image back. Buffers, layouts and pipelines persist between runs in a
 * state object hanging off the scene, created on first use and freed by the release function.
 * Checks have to come before uploads, and the pipeline has to be fetched before its layouts are
 * used.
 */
#include "vulkan/vulkan_backward.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "physics/constants.hpp"
#include "scene/incident_irradiance.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_entry.hpp"
#include "scene/transport_records.hpp"
#include "turbid/turbid_field.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_scene_rows.hpp"
#include "vulkan/vulkan_turbid_field.hpp"
#include "vulkan/vulkan_preparing.hpp"
#include "vulkan/vulkan_turbid_resident.hpp"

namespace vexa::vulkan {

namespace {

// The backward program reads the scene rows of the photon transports (vulkan/vulkan_scene_rows.hpp).
struct OpticalBackwardParams {
    // The block is uploaded byte for byte, so member order and sizes are a contract with the
    // program. Members come in groups of 16 bytes, which puts the matrix at 48 and the two
    // directions at 112 and 128 without padding. A new member has to keep the offsets asserted
    // below, or both sides have to change together.
    int32_t width, height, bands, pass_spp;
    float ortho_width, ortho_height, fov, sensor_reserved;
    int32_t sensor_type, projection_type, terrain_following, directional_offset;
    float camera_to_world[16];
    float emitter_direction[4];
    float hw_sun_direction[4];
    float scene_x_size, scene_y_size, max_height, num_repetitions;
    int32_t emission_mode, thermal_wavelength_index, has_temperatures, reserved172;
    int32_t has_primitive_sif, primitive_count, bands_again;
    // Bit 1: all four per-instance turbid thermal arrays are present. Bit 2: per-instance SIF
    // spectra are present. Bit 4: resident observation fields are bound at 24 to 29. With a bit
    // clear, the matching bindings hold fallback contents that carry no scene data.
    uint32_t source_flags;
    int32_t emitter_offset, uniform_offset, max_depth, hw_offset;
    // Samples completed by earlier passes. With spp = 40 the passes carry done = 0, 16 and 32, and
    // pass_spp = 16, 16 and 8.
    uint32_t done;
    int32_t spp;
    // The chunk of image rows that one dispatch covers. Both are rewritten before each dispatch,
    // while most of the block stays the same for the whole run.
    uint32_t first_row, rows;
    int32_t rr_depth, n_media, n_material_media, reserved236;
    // Bit 1 asks for the standard error, bit 2 for the event decomposition, bit 4 for the
    // scattering orders. When a bit is clear, the accumulator is bound in place of that output's
    // buffer, so flags and bindings have to be set from the same options.
    uint32_t output_flags;
    int32_t max_output_order, n_order_planes;
    float min_height;  // the word after the order planes: the scene's bottom, for the periodic walks
    float min_x, max_x, min_y, max_y;  // the rest of the scene's box, where primary rays start
    // The traced frame's origin: resident observation fields are kept in the user's coordinates, so a collision is
    // looked up there.
    float frame_origin[3];
    float ground_z;  // the user's z = 0 in the traced frame, where terrain following meets the ground
};
// Pins the total size and the last member. Together with the offsets below, a member inserted in
// the middle fails to compile instead of shifting what the program reads.
static_assert(sizeof(OpticalBackwardParams) == 288 && offsetof(OpticalBackwardParams, ground_z) == 284,
              "OpticalBackwardParams is 288 bytes");
static_assert(offsetof(OpticalBackwardParams, camera_to_world) == 48 &&
                  offsetof(OpticalBackwardParams, emission_mode) == 160 &&
                  offsetof(OpticalBackwardParams, emitter_offset) == 192 && offsetof(OpticalBackwardParams, done) == 208 &&
                  offsetof(OpticalBackwardParams, rr_depth) == 224 && offsetof(OpticalBackwardParams, output_flags) == 240,
              "OpticalBackwardParams offsets");

constexpr uint64_t kMaxChunkItems = 4194304;
constexpr int32_t kPassSamples = 16;
constexpr int32_t kRouletteDepth = 3;

// Workspace slots.
enum Slot : int {
    kSlotMeshes = 3,  // bindings 4 to 7 in slots 3 to 6 (the vertex, normal and triangle rows are chunked)
    kSlotAccumulator = 7,
    kSlotStaging = 8,
    kSlotParams = 9,  // bindings 9 to 14 in slots 9 to 14
    kSlotTurbidState = 15,  // bindings 19 to 23 in slots 15 to 19
    // Slots 20 to 23 hold the buffers of the optional outputs, bound at 15 to 18. A run that does
    // not want an output releases its slot, so memory from an earlier, larger request is not kept.
    kSlotSeWorkspace = 20,
    kSlotSquaredDeviations = 21,
    kSlotEvents = 22,
    kSlotOrders = 23,
    kSlotStoppedWalks = 24,  // binding 30: walks that could not go on
};

// Indexed by the variant index, so the order has to match the table in optical_variant and the
// thresholds in optical_variant_index.
const char* const kVariantFiles[kOpticalVariants] = {"backward_optical_4.spv",  "backward_optical_8.spv",
                                                    "backward_optical_16.spv", "backward_optical_32.spv",
                                                    "backward_optical_64.spv", "backward_optical_128.spv"};

// The state is made on first use and lives on the heap, so the reference stays valid until
// release_optical_backward deletes it. After that release the pointer is null and the next call
// starts a fresh state.
OpticalBackwardState& state_of(VulkanSceneManager& s) {
    if (!s.optical_backward) s.optical_backward = new OpticalBackwardState();
    return *s.optical_backward;
}

// `v`, or one fallback element when it is empty (a bound buffer is never empty).
template <class T>
std::vector<T> or_one(const std::vector<T>& v, T fallback) {
    // Returns a copy in both cases. Callers keep it in a named variable so that its data pointer
    // is still valid during the upload.
    return v.empty() ? std::vector<T>{fallback} : v;
}

// Offsets and indices reach the program as signed 32-bit integers, so a count of 2,147,483,648 or
// more throws here instead of turning negative.
int32_t checked_int(uint64_t v, const char* what) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error(std::string(what) + " exceeds native device indexing");
    return static_cast<int32_t>(v);
}

// Checks the type and spectral range of material `id`, which the program reads.
void check_material(const SceneDescription& d, int32_t id, int32_t bands) {
    // The id indexes the table unchecked, so the caller has to have tested its range.
    const MaterialRecord& m = d.materials[static_cast<size_t>(id)];
    const int blocks = material_spectral_blocks(m.type);
    if (blocks == 0)
        throw std::runtime_error("Vulkan optical prototype supports diffuse, RPV, and diffuse-transmitting materials");
    // A material reads `blocks` runs of one value per band, starting at its offset. Two blocks
    // over 10 bands need 20 values inside the spectral buffer. The product is taken in 64 bits so
    // that it cannot wrap before the comparison.
    check_spectral_span(NativeBackend::vulkan, "material spectrum", "material " + std::to_string(id), m.offset,
                        static_cast<int64_t>(blocks) * bands, d.spectral_params.size());
}


// Bindings 24 to 29: the resident observation fields whose source kind is the scene's emission mode, as one
// set: the one field's own buffers, or several fields concatenated into buffers that live for the run.
struct ObservationBinding {
    // While false, `info` holds nothing usable: the run binds the buffer of binding 19 at 24 to 29
    // and leaves source flag 4 clear.
    bool bound = false;
    // In binding order: cell rows, owner bounds, cell bins, front spectrum, back spectrum,
    // instance-to-owner map. The size lambda, the single-field path and the merged path all rely
    // on this order.
    VkDescriptorBufferInfo info[6]{};
    // Filled only when several fields are merged; a single field is bound through the buffers its
    // resident entry owns. The binding object therefore has to outlive the dispatches that read
    // it.
    std::vector<std::unique_ptr<Buffer>> owned;
};

// Selects the fields whose kind equals the emission mode, then requires each to be resident,
// complete and of the same band count before anything is bound. Other emission modes, or no
// matching field, give an unbound result, which is not an error. A matching field that is not
// resident throws, so its emission is not dropped without notice.
ObservationBinding bind_resident_observation_fields(VulkanSceneManager& s, int32_t mode, int32_t bands) {
    ObservationBinding out;
    if (mode != kEmissionThermal && mode != kEmissionSifOnly) return out;
    struct Selected {
        const turbid::TurbidField* field;
        const ResidentTurbidFieldEntry* entry;
    };
    std::vector<Selected> selected;
    // Going through the ids in sorted order makes the concatenation order, and with it the cell
    // and owner offsets, the same from run to run.
    for (uint64_t id : turbid::sorted_turbid_field_ids(s.turbid_fields)) {
        const turbid::TurbidField& f = turbid::lookup_turbid_field_by_id(s.turbid_fields, id, s.turbid_registry, s.turbid_states);
        if (f.spectral_kind == static_cast<uint32_t>(mode)) selected.push_back({&f, nullptr});
    }
    for (Selected& x : selected) {
        const auto it = s.resident_fields.find(x.field->field_id);
        if (it == s.resident_fields.end() || !it->second.spectral_front || !it->second.spectral_back ||
            !it->second.instance_owners || !it->second.cell_table || !it->second.owner_bounds || !it->second.bins)
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        if (it->second.band_count != static_cast<uint32_t>(bands))
            throw std::runtime_error("Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        x.entry = &it->second;
    }
    if (selected.empty()) return out;
    const VkPhysicalDeviceLimits& limits = s.context->limits();
    const uint64_t B = static_cast<uint64_t>(bands);
    // Each buffer is bound over its rows only, so that the program's array lengths are the set's counts.
    auto sizes = [&](uint64_t cells, uint64_t owners, uint64_t instances, uint64_t* bytes) {
        // Bytes per element: 24 per cell row, 32 per owner, 1024 of bins per cell, 128 per band
        // and cell for each spectrum, 4 per instance. With 10 cells and 4 bands, each spectrum
        // takes 128 * 4 * 10 = 5120 bytes. These strides have to agree with the row types and with
        // the copies further down.
        bytes[0] = 24 * cells;
        bytes[1] = 32 * owners;
        bytes[2] = 1024 * cells;
        bytes[3] = bytes[4] = 128 * B * cells;
        bytes[5] = 4 * instances;
        const char* what[6] = {"observation cell rows", "observation owner rows", "observation cell data",
                               "observation spectrum", "observation spectrum", "observation instance owner map"};
        for (int k = 0; k < 6; ++k) check_storage_buffer_range(bytes[k], limits, what[k]);
    };
    uint64_t bytes[6];
    if (selected.size() == 1) {
        const ResidentTurbidFieldEntry& e = *selected[0].entry;
        sizes(e.cell_count, e.owner_count, e.instance_count, bytes);
        const Buffer* own[6] = {e.cell_table.get(), e.owner_bounds.get(), e.bins.get(),
                                e.spectral_front.get(), e.spectral_back.get(), e.instance_owners.get()};
        for (int k = 0; k < 6; ++k) {
            // A resident buffer may be larger than its contents but not smaller. A zero count is
            // refused too, since Vulkan does not allow a descriptor range of zero.
            if (bytes[k] == 0 || bytes[k] > own[k]->size)
                throw std::logic_error("Vulkan: resident observation field buffers are smaller than their counts");
            out.info[k] = VkDescriptorBufferInfo{own[k]->buffer, 0, bytes[k]};
        }
        out.bound = true;
        return out;
    }
    const uint64_t instances = static_cast<uint64_t>(std::max(0, s.num_instances()));
    std::vector<turbid::TurbidObservationCellRow> rows;
    std::vector<float> owner_rows;
    // -1 marks an instance that belongs to no field. One element is kept even without instances,
    // so that the buffer is not empty.
    std::vector<int32_t> map(std::max<uint64_t>(instances, 1), -1);
    std::vector<int32_t> entry_map(instances);
    uint64_t C = 0, O = 0;
    for (const Selected& x : selected) {
        const ResidentTurbidFieldEntry& e = *x.entry;
        std::vector<turbid::TurbidObservationCellRow> r = turbid::pack_turbid_observation_rows(*x.field);
        // The packed host cells supply the parent and owner indices, while bins and spectra come
        // from the resident buffers. The two have to describe the same cells, or every later
        // offset would point into the wrong data.
        if (r.size() != e.cell_count || x.field->owners.size() != e.owner_count)
            throw std::logic_error("Vulkan: resident observation field disagrees with its host cells");
        for (turbid::TurbidObservationCellRow& row : r) {
            // Indices are local to their field and are shifted by the cells and owners already
            // placed. If the first field has 10 cells and 2 owners, parent 3 of the second becomes
            // 13 and owner 0 becomes 2. A parent of -1 means no parent and is left alone.
            if (row.parent != -1) row.parent += static_cast<int32_t>(C);
            row.owner += static_cast<int32_t>(O);
        }
        rows.insert(rows.end(), r.begin(), r.end());
        const std::vector<float> b = pad_int3_pairs(*x.field);
        owner_rows.insert(owner_rows.end(), b.begin(), b.end());
        if (instances > 0) e.instance_owners->download_buffer(entry_map.data(), 4 * instances, 0);
        for (uint64_t j = 0; j < instances; ++j) {
            if (entry_map[j] < 0) continue;
            // The merged map has one owner per instance, so an instance claimed by a second field
            // is refused instead of overwriting the first claim.
            if (map[j] >= 0)
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            map[j] = entry_map[j] + static_cast<int32_t>(O);
        }
        C += e.cell_count;
        O += e.owner_count;
    }
    if (C > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        O > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Vulkan: resident observation fields exceed native device indexing");
    // Sizes come from the merged totals, and the map's count is at least one to match the padded
    // vector above.
    sizes(C, O, std::max<uint64_t>(instances, 1), bytes);
    for (int k = 0; k < 6; ++k) {
        out.owned.push_back(std::make_unique<Buffer>(s.context, bytes[k], kResidentTurbidUsage, kHostVisibleCoherent,
                                                     kDeviceHostCoherent));
        out.info[k] = VkDescriptorBufferInfo{out.owned.back()->buffer, 0, bytes[k]};
    }
    // Cell rows, owner bounds and the instance map were rewritten on the host, so they are
    // uploaded. Bins and spectra carry no indices that need shifting here and are copied between
    // buffers on the device.
    out.owned[0]->upload_buffer(rows.data(), bytes[0], 0);
    out.owned[1]->upload_buffer(owner_rows.data(), bytes[1], 0);
    out.owned[5]->upload_buffer(map.data(), bytes[5], 0);
    s.context->submit_immediate([&](VkCommandBuffer cmd) {
        uint64_t before = 0;
        for (const Selected& x : selected) {
            const ResidentTurbidFieldEntry& e = *x.entry;
            // Each field's data lands behind the cells of the fields before it, in the same order
            // as the rows were appended. After a first field of 10 cells, the second one's bins
            // start at byte 10240.
            const VkBufferCopy data{0, 1024 * before, 1024 * uint64_t(e.cell_count)};
            vkCmdCopyBuffer(cmd, e.bins->buffer, out.owned[2]->buffer, 1, &data);
            const VkBufferCopy spectrum{0, 128 * B * before, 128 * B * e.cell_count};
            vkCmdCopyBuffer(cmd, e.spectral_front->buffer, out.owned[3]->buffer, 1, &spectrum);
            vkCmdCopyBuffer(cmd, e.spectral_back->buffer, out.owned[4]->buffer, 1, &spectrum);
            before += e.cell_count;
        }
    });
    out.bound = true;
    return out;
}

}  // namespace

// Gives the band capacity of a variant and its work-group size in x and y. The groups shrink from
// 64 invocations to 32 and 16 for the two largest capacities. The sizes here have to equal those
// in the shader files, because the dispatch counts are computed from them.
OpticalVariant optical_variant(int index) {
    static const OpticalVariant v[kOpticalVariants] = {{4, 8, 8},  {8, 8, 8},  {16, 8, 8},
                                                        {32, 8, 8}, {64, 8, 4}, {128, 4, 4}};
    if (index < 0 || index >= kOpticalVariants) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    return v[index];
}

// Picks the smallest variant that holds the bands: 10 bands give index 2, the variant for 16.
// Anything above 64 gives the last index, so the limit of 128 has to be enforced by the caller, as
// simulate_backward_vulkan does.
int optical_variant_index(int32_t bands) {
    if (bands <= 4) return 0;
    if (bands <= 8) return 1;
    if (bands <= 16) return 2;
    if (bands <= 32) return 3;
    if (bands <= 64) return 4;
    return 5;
}

// Builds one pipeline and stores it in the plain or turbid table at `index`. The two kinds differ
// only in the entry point of the same shader file, and all variants go through the same set layout
// and pipeline layout in the state, so one descriptor set layout fits whichever is chosen.
void create_optical_pipeline(VulkanSceneManager& scene, int index, bool turbid) {
    if (index < 0 || index >= kOpticalVariants) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    OpticalBackwardState& st = state_of(scene);
    ComputeFamilySpec spec;
    spec.label = "optical";
    spec.acceleration_structure = true;
    spec.bindings = kOpticalBindings;
    spec.push_bytes = 0;
    spec.entry = turbid ? "backwardOpticalTurbid" : "backwardOptical";
    const std::string path = shader_path_beside(scene.shader_path, kVariantFiles[index]);
    (turbid ? st.turbid : st.plain)[static_cast<size_t>(index)] =
        create_family_pipeline(*scene.context, st.set_layout, st.pipeline_layout, spec, path);
}

// The variant of a run with `bands` over the scene's media: plain, or with the Turbid walk when the media are bound.
std::pair<int, bool> optical_pipeline_variant(const VulkanSceneManager& scene, int32_t bands) {
    const SceneDescription& d = scene.description();
    // Both lists are needed for the turbid entry point: media without the material-to-medium ids,
    // or ids without media, run the plain one.
    return {optical_variant_index(bands), !d.optical_turbid_media.empty() && !d.material_medium_ids.empty()};
}

VkPipeline optical_pipeline_of(VulkanSceneManager& scene, int32_t bands) {
    const auto [index, turbid] = optical_pipeline_variant(scene, bands);
    // This is a reference into the state's table, so the handle that create_optical_pipeline
    // stores there is the one returned below. Later runs with the same variant find it non-null
    // and skip the creation.
    VkPipeline& pipeline = (turbid ? state_of(scene).turbid : state_of(scene).plain)[static_cast<size_t>(index)];
    if (!pipeline) create_optical_pipeline(scene, index, turbid);
    return pipeline;
}

// Destroys pipelines before the layouts, then the workspace buffers, then the state itself.
// Clearing the pointer makes a second call a no-op. Vulkan requires that no submitted work still
// uses these objects.
void release_optical_backward(VulkanSceneManager& scene) {
    OpticalBackwardState* st = scene.optical_backward;
    if (!st) return;
    // Vulkan handles can be destroyed only through a live device. Without one they are skipped,
    // while the host-side state is still freed.
    if (scene.context && scene.context->device) {
        VkDevice dev = scene.context->device;
        for (VkPipeline p : st->plain) release_compute_pipeline(*scene.context, p);
        for (VkPipeline p : st->turbid) release_compute_pipeline(*scene.context, p);
        if (st->pipeline_layout) vkDestroyPipelineLayout(dev, st->pipeline_layout, nullptr);
        if (st->set_layout) vkDestroyDescriptorSetLayout(dev, st->set_layout, nullptr);
    }
    for (Buffer*& b : st->slots) release_buffer(b);
    delete st;
    scene.optical_backward = nullptr;
}

// Runs one image with the sensor given in `sc`, which need not be the scene's own. `run` names the
// caller in the message about missing normals. `dispatched`, when set, receives progress after
// each dispatch and also makes the row chunks smaller. Input is checked before buffers are
// touched, so a rejected request leaves the workspace of the previous run as it was.
OpticalBackwardResult simulate_backward_vulkan(VulkanSceneManager& s, int32_t spp, int32_t max_depth,
                                               const OpticalOutputs& outputs, const SensorConfig& sc, const char* run,
                                               const ImageDispatched& dispatched) {
    const SceneDescription& d = s.description();
    // 1. Checks, in order.
    s.run_guard().require_placed();
    if (!s.is_built() || !s.tlas) throw std::runtime_error("Vulkan: build the scene before simulating an image");
    if (sc.type != kSensorOrthographic && sc.type != kSensorPerspective && sc.type != kSensorPushbroom &&
        sc.type != kSensorFisheye)
        throw std::runtime_error("Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    if (sc.width <= 0 || sc.height <= 0) throw std::invalid_argument("Vulkan: sensor image dimensions must be positive");
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (sc.type == kSensorOrthographic && (!(sc.ortho_width > 0.0f) || !(sc.ortho_height > 0.0f)))
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    if (sc.type != kSensorOrthographic && !(sc.fov > 0.0f))
        throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    const int32_t B = d.num_bands;
    if (B <= 0) throw std::invalid_argument("Vulkan: number of bands must be positive");
    // The largest program variant holds 128 bands per path; more would be silently dropped.
    if (B > kOpticalMaxBands)
        throw std::invalid_argument("Vulkan: number of bands exceeds the largest backward program variant (128)");
    check_image_run_counts(spp, max_depth, outputs.scattering_order, outputs.max_output_order);
    if (d.materials.empty()) throw std::runtime_error("Vulkan: scene has no optical materials");
    if (d.spectral_params.empty()) throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
    check_description_image_inputs(d, NativeBackend::vulkan);
    if (!d.primitive_sif_spectra.empty() && d.n_sif_bands != B)
        throw std::invalid_argument("Vulkan: primitive SIF band count must match the simulation bands");
    const uint64_t spectral_size = d.spectral_params.size();
    // The spans of the sun and of every sky that is on, in the order and with the texts every lane's image run uses.
    SceneReferenceView sources;
    sources.backend = NativeBackend::vulkan;
    sources.spectral_size = spectral_size;
    sources.num_bands = B;
    sources.emitter = &d.emitter;
    sources.sky = &d.sky;
    validate_scene_references(sources);

    // Image sizes: every element index the program forms stays within its buffer and 32 bits.
    const VkPhysicalDeviceLimits& limits = s.context->limits();
    const uint64_t W = static_cast<uint64_t>(sc.width), H = static_cast<uint64_t>(sc.height);
    const uint64_t N = W * H * static_cast<uint64_t>(B);
    // Two planes more than the highest order asked for: a maximum order of 3 gives 5 planes. Zero
    // when the output is off.
    const uint64_t n_orders = outputs.scattering_order ? static_cast<uint64_t>(outputs.max_output_order) + 2 : 0;
    check_image_memory(sc.width, sc.height, B, outputs.event_aov, outputs.scattering_order, outputs.max_output_order);
    // N counts pixels times bands, and each value is a 4-byte float. The event decomposition holds
    // four floats per value, hence 16 * N.
    check_storage_buffer_range(4 * N, limits, "radiance image");
    if (outputs.event_aov) check_storage_buffer_range(16 * N, limits, "event decomposition");
    if (outputs.scattering_order) {
        // Dividing first avoids forming 4 * N * n_orders when it could wrap in 64 bits and look
        // small. In that case the largest possible size is handed to the check, so the request is
        // judged as over the limit. N is positive here because width, height and bands were
        // checked.
        if (n_orders > limits.maxStorageBufferRange / (4 * N))
            check_storage_buffer_range(std::numeric_limits<uint64_t>::max(), limits, "scattering orders");
        check_storage_buffer_range(4 * N * n_orders, limits, "scattering orders");
    }

    // 2. Meshes in scene order: each has normals and a material whose spectra the program reads.
    const std::string missing_normals = std::string(run) + " requires one normal per vertex";
    for (const MeshRecord& m : d.meshes) {
        if (m.normals.empty())
            throw std::runtime_error(
                missing_normals_text(missing_normals.c_str(), static_cast<uint64_t>(&m - d.meshes.data())));
        // This test has to come before check_material, which indexes the table without one of its
        // own.
        if (m.material_id < 0 || static_cast<size_t>(m.material_id) >= d.materials.size())
            throw std::out_of_range("Vulkan: mesh material id is outside the material table: " +
                                    mesh_material_id_text(static_cast<uint64_t>(&m - d.meshes.data()), m.material_id,
                                                          d.materials.size()));
        check_material(d, m.material_id, B);
    }
    // Leaves of a medium read the spectral blocks of their material when its type has any.
    for (const OpticalTurbidMedium& med : d.optical_turbid_media)
        if (med.material_id >= 0 && static_cast<size_t>(med.material_id) < d.materials.size()) {
            if (material_spectral_blocks(d.materials[static_cast<size_t>(med.material_id)].type) > 0)
                check_material(d, med.material_id, B);
        }

    // 3. Rows of meshes, instances and materials, and the instances' primitive offsets.
    const PackedSceneRows rows =
        pack_scene_rows(d, s.world_placements, ScenePackingTexts{missing_normals.c_str(), nullptr}, s.merged_packed,
                        s.crowns);

    // 4. Parameter block and spectral buffer.
    OpticalBackwardParams p{};
    p.width = sc.width;
    p.height = sc.height;
    p.bands = B;
    // A starting value only; each pass replaces it with its own sample count.
    p.pass_spp = spp;
    p.ortho_width = sc.ortho_width;
    p.ortho_height = sc.ortho_height;
    p.fov = sc.fov;
    // Copies the raw four bytes instead of converting them, so the bit pattern reaches the program
    // unchanged.
    std::memcpy(&p.sensor_reserved, &sc.reserved0[1], 4);
    p.sensor_type = sc.type;
    p.projection_type = sc.projection_type;
    p.terrain_following = d.terrain_following ? 1 : 0;
    p.directional_offset = d.sky.directional_offset;
    // The camera and the scene's box in the traced frame.
    const float* box = s.traced_bounds;
    const SensorConfig camera = near_scene_sensor(s.frame(), sc, Vec3f{box[0], box[1], box[2]},
                                                  Vec3f{box[3], box[4], box[5]}, tiling_active(d.repetitive),
                                                  d.terrain_following);
    std::memcpy(p.camera_to_world, camera.camera_to_world, sizeof(p.camera_to_world));
    for (int i = 0; i < 3; ++i) {
        p.emitter_direction[i] = d.emitter.direction[i];
        p.hw_sun_direction[i] = d.sky.hw_sun_direction[i];
    }
    p.scene_x_size = d.repetitive.scene_x_size;
    p.scene_y_size = d.repetitive.scene_y_size;
    p.max_height = box[5];
    p.min_height = box[2];
    p.min_x = box[0];
    p.min_y = box[1];
    p.max_x = box[3];
    p.max_y = box[4];
    for (int k = 0; k < 3; ++k) p.frame_origin[k] = static_cast<float>(s.frame().origin[k]);
    p.ground_z = to_traced_z(s.frame(), 0.0);
    p.num_repetitions = static_cast<float>(d.repetitive.num_repetitions);
    p.emission_mode = d.emission_mode;
    std::vector<float> spectral = d.spectral_params;
    // -1 says that no wavelengths were appended. In thermal mode they go behind the spectra, so
    // existing material and sky offsets stay valid: with 500 values in the buffer, the index is
    // 500 and band b's wavelength sits at 500 + b.
    p.thermal_wavelength_index = -1;
    if (d.thermal_mode) {
        p.thermal_wavelength_index = checked_int(spectral.size(), "spectral buffer");
        spectral.insert(spectral.end(), d.band_wavelengths.begin(), d.band_wavelengths.end());
    }
    // Called for its exception alone, now that the buffer may have grown by the wavelengths.
    checked_int(spectral.size(), "spectral buffer");
    p.has_temperatures = d.primitive_temperatures.empty() ? 0 : 1;
    p.has_primitive_sif = d.primitive_sif_spectra.empty() ? 0 : 1;
    p.primitive_count = rows.primitives;
    p.bands_again = B;
    const auto& ts = d.instance_turbid_thermal;
    // The four arrays count as one state. If one is missing, none is used: the bit stays clear and
    // all four bindings get a single zero.
    const bool turbid_state = !ts[0].empty() && !ts[1].empty() && !ts[2].empty() && !ts[3].empty();
    p.source_flags = (turbid_state ? 1u : 0u) | (d.instance_sif_spectra.empty() ? 0u : 2u);
    p.emitter_offset = d.emitter.spectral_offset;
    p.uniform_offset = d.sky.uniform_offset;
    p.max_depth = max_depth;
    p.hw_offset = d.sky.hw_offset;
    p.spp = spp;
    p.rr_depth = kRouletteDepth;
    p.n_media = static_cast<int32_t>(d.optical_turbid_media.size());
    p.n_material_media = static_cast<int32_t>(d.material_medium_ids.size());
    p.output_flags = (outputs.standard_error ? 1u : 0u) | (outputs.event_aov ? 2u : 0u) |
                     (outputs.scattering_order ? 4u : 0u);
    p.max_output_order = outputs.max_output_order;
    p.n_order_planes = static_cast<int32_t>(n_orders);

    // 5. Resident observation fields of the emission mode (bindings 24 to 29; else they get binding 19).
    const ObservationBinding observation = bind_resident_observation_fields(s, d.emission_mode, B);
    if (observation.bound) p.source_flags |= 4u;

    // 6. Workspace and uploads.
    VulkanContext* ctx = s.context;
    OpticalBackwardState& st = state_of(s);
    auto& slot = st.slots;
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkDescriptorBufferInfo info[kOpticalBindings]{};
    // Uploads one array into a slot and records its descriptor. Slot and binding are separate
    // numbers. The slot's buffer may be replaced when it has to grow, so a handle or pointer to it
    // should be taken after this call, not before.
    auto put = [&](int slot_index, uint32_t binding, const void* data, uint64_t bytes) {
        check_storage_buffer_range(bytes, limits, "backward scene buffer");
        Buffer* b = grow_device_buffer(slot[static_cast<size_t>(slot_index)], ctx, bytes, storage);
        b->upload_buffer(data, bytes, 0);
        // Bound over the bytes of this run, so that array lengths in the program are the contents'.
        info[binding] = VkDescriptorBufferInfo{b->buffer, 0, bytes};
    };
    upload_row_chunks(st.scene_rows[0], ctx, rows.vertices.data(), rows.vertices.size() / 4, 16);
    upload_row_chunks(st.scene_rows[1], ctx, rows.normals.data(), rows.normals.size() / 4, 16);
    upload_row_chunks(st.scene_rows[2], ctx, rows.triangles.data(), rows.triangles.size() / 4, 16);
    // Bindings 1 to 3 take vertices, normals and triangles, each in rows of four 4-byte words.
    // info[0] stays zeroed; the acceleration structure is passed to the descriptor set separately.
    for (uint32_t k = 0; k < 3; ++k) info[1 + k] = st.scene_rows[k].info();
    const std::vector<PhotonSceneMeshRow> mrows = or_one(rows.meshes, PhotonSceneMeshRow{});
    put(3, 4, mrows.data(), mrows.size() * sizeof(PhotonSceneMeshRow));
    upload_row_chunks(st.scene_rows[3], ctx, rows.instances.data(), rows.instances.size(), sizeof(PhotonSceneInstanceRow));
    info[5] = st.scene_rows[3].info();
    put(5, 6, rows.materials.data(), rows.materials.size() * sizeof(PhotonSceneMaterialRow));
    put(6, 7, spectral.data(), spectral.size() * 4);
    // Creates the parameter buffer and its descriptor. The contents are not final: first_row and
    // rows are still zero, and the block is uploaded again before each dispatch.
    put(kSlotParams, 9, &p, sizeof(p));
    const std::vector<int32_t> offs = or_one(rows.instance_offsets, 0);
    put(10, 10, offs.data(), offs.size() * 4);
    const std::vector<float> temps = or_one(d.primitive_temperatures, 0.0f);
    put(11, 11, temps.data(), temps.size() * 4);
    const std::vector<float> psif = or_one(d.primitive_sif_spectra, 0.0f);
    put(12, 12, psif.data(), psif.size() * 4);
    std::vector<OpticalTurbidMedium> media_rows = or_one(d.optical_turbid_media, OpticalTurbidMedium{});
    // Zeroes the placeholder medium as raw bytes, so that default member values of the type do not
    // reach the program. p.n_media is 0 in this case.
    if (d.optical_turbid_media.empty()) std::memset(static_cast<void*>(media_rows.data()), 0, sizeof(OpticalTurbidMedium));
    put(13, 13, media_rows.data(), media_rows.size() * sizeof(OpticalTurbidMedium));
    const std::vector<int32_t> mmids = or_one(d.material_medium_ids, -1);
    put(14, 14, mmids.data(), mmids.size() * 4);
    for (int i = 0; i < 4; ++i) {
        const std::vector<float> v = turbid_state ? ts[static_cast<size_t>(i)] : std::vector<float>{0.0f};
        put(kSlotTurbidState + i, 19 + static_cast<uint32_t>(i), v.data(), v.size() * 4);
    }
    const std::vector<float> isif = or_one(d.instance_sif_spectra, 0.0f);
    put(kSlotTurbidState + 4, 23, isif.data(), isif.size() * 4);

    // Device-local memory that the host does not map, so it needs both transfer usages:
    // destination for the clear and source for the copy to the staging buffer.
    Buffer* acc = grow_buffer(slot[kSlotAccumulator], ctx, 4 * N,
                              storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    Buffer* staging = grow_buffer(slot[kSlotStaging], ctx, 4 * N, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostVisibleCoherent);
    info[8] = VkDescriptorBufferInfo{acc->buffer, 0, 4 * N};
    // Workspace buffers are reused between runs and still hold the last run's sums, so the
    // statistics have to start from uploaded zeros. The vector is empty when the standard error is
    // not wanted.
    const std::vector<float> zeros_n(outputs.standard_error ? N : 0, 0.0f);
    if (outputs.standard_error) {
        put(kSlotSeWorkspace, 15, zeros_n.data(), 4 * N);
        put(kSlotSquaredDeviations, 16, zeros_n.data(), 4 * N);
    } else {
        release_buffer(slot[kSlotSeWorkspace]);
        release_buffer(slot[kSlotSquaredDeviations]);
        // Gives the unused bindings a valid buffer, so that one descriptor layout serves every
        // combination of outputs. The clear output flag tells the program that they are not real
        // outputs.
        info[15] = info[16] = info[8];
    }
    if (outputs.event_aov) {
        const std::vector<float> z(4 * N, 0.0f);
        put(kSlotEvents, 17, z.data(), 16 * N);
    } else {
        release_buffer(slot[kSlotEvents]);
        info[17] = info[8];
    }
    if (outputs.scattering_order) {
        const std::vector<float> z(N * n_orders, 0.0f);
        put(kSlotOrders, 18, z.data(), 4 * N * n_orders);
    } else {
        release_buffer(slot[kSlotOrders]);
        info[18] = info[8];
    }
    // Has to follow the loop that fills binding 19, whose descriptor is the fallback. That buffer
    // may hold real turbid state, so source flag 4 alone says whether 24 to 29 are observation
    // fields.
    for (uint32_t b = 24; b < 30; ++b) info[b] = observation.bound ? observation.info[b - 24] : info[19];
    const uint32_t no_stopped_walks[2] = {0, 0};  // by cause
    put(kSlotStoppedWalks, 30, no_stopped_walks, sizeof(no_stopped_walks));

    // 7. Accumulator clear.
    VkBuffer acc_buffer = acc->buffer;
    const uint64_t image_bytes = 4 * N;
    ctx->submit_immediate([&](VkCommandBuffer cmd) {
        // Samples are summed over several dispatches, so the image has to begin at zero. The
        // barrier makes the fill visible to the shader's reads and writes before the first
        // dispatch.
        vkCmdFillBuffer(cmd, acc_buffer, 0, image_bytes, 0u);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    });

    // 8. Variant and pipeline.
    const int index = optical_variant_index(B);
    const OpticalVariant variant = optical_variant(index);
    // Fetch this before reading the layouts: on a scene's first run, the state's layouts are
    // handed to pipeline creation here, and nothing else in this function sets them.
    const VkPipeline pipe = optical_pipeline_of(s, B);
    const VkPipelineLayout layout = st.pipeline_layout;

    // Work-group counts of a chunk stay within the device's limits.
    const uint64_t groups_x = (W + variant.wx - 1) / variant.wx;
    if (groups_x > limits.maxComputeWorkGroupCount[0])
        throw std::length_error("Vulkan: sensor width exceeds the device's work-group count limit");
    const uint64_t max_rows_per_dispatch = static_cast<uint64_t>(limits.maxComputeWorkGroupCount[1]) * variant.wy;

    // 9. Descriptor pool and set.
    const RunDescriptorSet run_set(*ctx, st.set_layout, kOpticalBindings, &s.tlas->handle, info,
                                   "vkCreateDescriptorPool(optical)", "vkAllocateDescriptorSets(optical)");
    const VkDescriptorSet set = run_set.set;

    // 10. Passes of at most 16 samples, row chunks of at most 4,194,304 work items.
    Buffer* params = slot[kSlotParams];
    // Bands are counted in groups of four, rounded up: 10 bands give 3. This enters the work
    // estimate of a row.
    const uint64_t G = std::max<uint64_t>(1, (static_cast<uint64_t>(B) + 3) / 4);
    for (int32_t done = 0; done < spp; done += kPassSamples) {
        const int32_t k = std::min(kPassSamples, spp - done);
        p.pass_spp = k;
        p.done = static_cast<uint32_t>(done);
        const uint64_t items_per_row = std::max<uint64_t>(1, W * static_cast<uint64_t>(k) * G);
        // A width of 1024 with 16 samples and 4 bands costs 16384 items per row, so 256 rows fit
        // in a chunk. When one row alone exceeds the budget the quotient is 0, and the outer
        // maximum keeps one row so that the loop still advances.
        uint64_t R = std::max<uint64_t>(1, std::min(kMaxChunkItems / items_per_row, H));
        // Applied after the work budget, because a small image row could otherwise ask for more
        // groups in y than the device accepts.
        R = std::min(R, max_rows_per_dispatch);
        // With a progress callback, each pass is cut into at least enough chunks for regular
        // reports, as far as the image has that many rows.
        if (dispatched) R = std::min(R, std::max<uint64_t>(1, (H + kReportedImageChunks - 1) / kReportedImageChunks));
        for (uint64_t row = 0; row < H; row += R) {
            const uint64_t n = std::min(R, H - row);
            p.first_row = static_cast<uint32_t>(row);
            p.rows = static_cast<uint32_t>(n);
            // The same buffer is rewritten for each dispatch, which counts on submit_immediate
            // having finished its commands when it returns. Batching several dispatches into one
            // submission would need separate parameter blocks.
            params->upload_buffer(&p, sizeof(p), 0);
            const uint32_t gx = static_cast<uint32_t>(groups_x);
            // Rounded up, so the last group may extend past the chunk: 10 rows with groups of 8
            // take 2 groups, 16 rows in all. p.rows carries the exact count.
            const uint32_t gy = static_cast<uint32_t>((n + variant.wy - 1) / variant.wy);
            ctx->submit_immediate([&](VkCommandBuffer cmd) {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
                vkCmdDispatch(cmd, gx, gy, 1);
            });
            // Ctrl-C ends a long image between dispatches.
            poll_interrupt();
            if (dispatched)
                dispatched(static_cast<uint64_t>(done) * H + static_cast<uint64_t>(k) * (row + n),
                           static_cast<uint64_t>(spp) * H);
        }
    }

    // 11. Readback.
    VkBuffer staging_buffer = staging->buffer;
    ctx->submit_immediate([&](VkCommandBuffer cmd) {
        // Makes the shader's writes visible both to the copy below and to host reads of the other
        // result buffers. The second barrier then makes the copied image visible to the host.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_ACCESS_HOST_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferCopy copy{0, 0, image_bytes};
        vkCmdCopyBuffer(cmd, acc_buffer, staging_buffer, 1, &copy);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    OpticalBackwardResult r;
    r.width = sc.width;
    r.height = sc.height;
    r.n_bands = B;
    r.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::optical_backward, "vulkan.ray_query.optical_backward");
    r.radiance.resize(N);
    staging->download_buffer(r.radiance.data(), image_bytes, 0);
    uint32_t stopped[2] = {0, 0};
    // Two counters, one per cause, zeroed at the start of this run. They are passed to the run
    // guard and do not change the image.
    slot[kSlotStoppedWalks]->download_buffer(stopped, sizeof(stopped), 0);
    s.run_guard().count_stopped_walks(StoppedWalks{stopped[0], stopped[1]});

    // 12, 13. Optional outputs.
    if (outputs.standard_error) {
        std::vector<float> m2(N);
        slot[kSlotSquaredDeviations]->download_buffer(m2.data(), 4 * N, 0);
        r.standard_error.assign(N, 0.0f);
        // The standard error of the mean is sqrt(m2 / ((spp - 1) * spp)). With 16 samples and m2 =
        // 60, that is sqrt(60 / 240) = 0.5. One sample has no spread to estimate and would divide
        // by zero, so the zeros assigned above remain. The inner maximum keeps a slightly negative
        // sum out of the root.
        if (spp > 1) {
            const double den = (static_cast<double>(spp) - 1.0) * static_cast<double>(spp);
            for (uint64_t i = 0; i < N; ++i)
                r.standard_error[i] = static_cast<float>(std::sqrt(std::max(0.0, static_cast<double>(m2[i])) / den));
        }
    }
    if (outputs.event_aov) {
        r.event_aov.resize(4 * N);
        slot[kSlotEvents]->download_buffer(r.event_aov.data(), 16 * N, 0);
    }
    if (outputs.scattering_order) {
        r.n_orders = static_cast<int32_t>(n_orders);
        r.scattering_order.resize(N * n_orders);
        slot[kSlotOrders]->download_buffer(r.scattering_order.data(), 4 * N * n_orders, 0);
    }
    return r;
}

// Renders with the scene's own sensor and leaves the run name and the progress callback at their
// defaults.
OpticalBackwardResult VulkanSceneManager::simulate_backward(int32_t spp, int32_t max_depth,
                                                           const OpticalOutputs& outputs) {
    return simulate_backward_vulkan(*this, spp, max_depth, outputs, description().sensor);
}

OpticalForwardResult VulkanSceneManager::simulate_brf(const std::vector<Vec3f>& directions, int64_t num_photons,
                                                      int32_t max_depth, const ProgressCallback& progress) {
    return simulate_brf_vulkan(*this, directions, num_photons, max_depth, progress);
}

// Renders one backward image per direction and reduces it to one BRF value per band. The photon
// budget is turned into samples per pixel shared by all directions. Directions are checked as the
// loop reaches them, so a bad one throws after the earlier images have been rendered, and no
// partial result is returned.
OpticalForwardResult simulate_brf_vulkan(VulkanSceneManager& s, const std::vector<Vec3f>& directions,
                                         int64_t num_photons, int32_t max_depth, const ProgressCallback& progress) {
    const SceneDescription& d = s.description();
    s.run_guard().require_placed();
    if (!s.is_built()) throw std::runtime_error("Vulkan: build the scene before simulating BRF");
    check_brf_run(NativeBackend::vulkan, static_cast<int64_t>(directions.size()), num_photons, max_depth);
    // Each axis falls back on its own to the sensor's orthographic extent when the repetitive
    // scene size is not positive, so the two axes can come from different sources.
    const float ex = d.repetitive.scene_x_size > 0.0f ? d.repetitive.scene_x_size : d.sensor.ortho_width;
    const float ey = d.repetitive.scene_y_size > 0.0f ? d.repetitive.scene_y_size : d.sensor.ortho_height;
    if (!(ex > 0.0f) || !(ey > 0.0f)) throw std::runtime_error("Vulkan BRF scene extent is unknown");
    // Each direction's image is rendered with its own observation sensor; the scene's sensor is never
    // replaced, so it reads back unchanged on every exit.
    const SensorConfig start = d.sensor;
    const int64_t n = static_cast<int64_t>(directions.size());
    const int32_t spp = brf_samples_per_pixel(num_photons, n);
    const int32_t B = d.num_bands;

    OpticalForwardResult result;
    result.nx = 1;
    result.ny = 1;
    result.nz = 0;
    result.n_bands = B;
    // The band count is not checked until the first image run, so a negative one is clamped here;
    // cast to size_t it would ask for a huge array.
    result.brf.assign(static_cast<size_t>(n) * static_cast<size_t>(std::max(B, 0)), 0.0f);
    result.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::optical_brf, "vulkan.ray_query.optical_brf");

    const float plane = d.measurement_plane_height;
    // Element 11 is row 2, column 3 of the row-major matrix, the height of the scene's own camera.
    const float cam_z = start.camera_to_world[11];
    const float D = brf_camera_distance(s.max_height(), s.min_height(), cam_z, plane);
    const auto clock_start = std::chrono::steady_clock::now();
    auto report = [&](int64_t done) {
        const float ms = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - clock_start)
                                                .count()) /
                         1000000.0f;
        progress(done, num_photons, ms);
    };
    // The images' pipeline first, the run reporting meanwhile that it is preparing.
    prepare_with_reports(progress, num_photons, clock_start, [&] { optical_pipeline_of(s, B); });
    std::vector<double> irradiance;
    int64_t reported = 0;
    for (int64_t k = 0; k < n; ++k) {
        const Vec3f v = checked_brf_direction(directions[static_cast<size_t>(k)], NativeBackend::vulkan);
        const SensorConfig sc = brf_observation_sensor(start, v, ex, ey, D, plane);
        // Within a direction, its share of the budget in proportion to the image's dispatches done; the direction's
        // own report below gives its end.
        const int64_t before = k > 0 ? brf_progress_done(spp, k - 1, n, num_photons) : 0;
        const int64_t after = brf_progress_done(spp, k, n, num_photons);
        ImageDispatched within;
        // Without a progress callback `within` stays empty, and the image run neither reports nor
        // shrinks its chunks.
        if (progress)
            within = [&](uint64_t done, uint64_t total) {
                // Interpolates between the budget done before and after this direction: from 1000
                // to 2000, half of the dispatches gives 1500. Working in double avoids overflow of
                // the product of two 64-bit counts.
                const int64_t at =
                    before + static_cast<int64_t>(static_cast<double>(after - before) * static_cast<double>(done) /
                                                  static_cast<double>(std::max<uint64_t>(total, 1)));
                // Reports only move forward, and the end value is held back for the report after
                // the image, so it is given once and only when the BRF values are stored.
                if (at > reported && at < after) report(reported = at);
            };
        const OpticalBackwardResult img =
            simulate_backward_vulkan(s, spp, max_depth, OpticalOutputs{}, sc, "Vulkan BRF", within);
        // The image run has checked the sun and sky blocks that the irradiance reads.
        if (irradiance.empty())
            irradiance = horizontal_incident_irradiance(d.spectral_params.data(), B, d.emission_mode, d.emitter, d.sky);
        // The extent was checked positive above.
        if (B > 0) brf_from_image(img.radiance, B, irradiance, true, result.brf.data() + static_cast<size_t>(k * B));
        if (progress) report(reported = after);
    }
    return result;
}

}  // namespace vexa::vulkan
