/*
 * Keeps a scene description on the host and the Vulkan structures traced for it: a bottom-level
 * structure per mesh and per merged-cell pattern, copies placed in world space, and one top-level
 * structure over the instances. Geometry edits change the description and clear `built`; build()
 * then makes everything afresh, refit_ias() remakes what follows the instances' placement, and
 * build_reuse_geometry() takes up the structures already held. Placement comes first in a build or
 * refit, because copies, top-level rows and bounds read it. trace_closest() moves rays into the
 * traced frame, runs one compute dispatch and decodes the hits with the same host tables.
 */
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_backward.hpp"
#include "vulkan/vulkan_forward.hpp"
#include "vulkan/vulkan_energy_balance.hpp"
#include "vulkan/vulkan_lidar.hpp"
#include "vulkan/vulkan_microwave.hpp"
#include "vulkan/vulkan_processes.hpp"
#include "vulkan/vulkan_turbid_processes.hpp"
#include "vulkan/vulkan_turbid_rrt.hpp"
#include "vulkan/vulkan_turbid_state.hpp"
#include "vulkan/vulkan_instance_order.hpp"
#include "vulkan/vulkan_merged_rectangles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "scene/mesh_orientation.hpp"
#include "scene/scene_checks.hpp"
#include "scene/closest_hit_rule.hpp"
#include "scene/tie_reach.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/shared_medium_faces.hpp"
#include "scene/world_space.hpp"

namespace vexa::vulkan {

namespace {

// Vertices, indices and instance rows reach a structure build by device address, so these buffers
// need the address bit besides the build-input bit.
constexpr VkBufferUsageFlags kGeometryUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                              VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                              VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
constexpr VkBufferUsageFlags kStructureUsage =
    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
constexpr VkBufferUsageFlags kScratchUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
// The instance custom index that carries the instance's position is 24 bits wide.
constexpr uint64_t kMaxInstances = (1u << 24) - 1;
// Structures placed in one buffer start at multiples of 256 bytes.
constexpr VkDeviceSize kStructureOffsetAlignment = 256;
// The cells one structure of world-space copies holds at most (a geometry each): within every device's bound.
constexpr size_t kMaxGeometriesPerCopyStructure = 4096;
// Set (to anything), builds trace every merged group cell by cell: tests hold the rectangles' hits to the cells'.
bool rectangles_enabled_now() { return std::getenv("VEXA_VULKAN_GRID_CELL_BY_CELL") == nullptr; }

// Integer rounding to the next multiple of `a`, which must not be zero and need not be a power of
// two: 300 at 256 gives 555 / 256 = 2, so 512.
VkDeviceSize round_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// Whether the transform's linear part turns space inside out (negative determinant).
bool mirrors(const std::array<float, 12>& m) {
    // Elements 3, 7 and 11 of the row-major 3x4 matrix are the translation and play no part. The
    // products are taken in double, so that less rounding can disturb the sign of a small
    // determinant; a determinant of exactly zero counts as not mirrored.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g) < 0.0;
}

// Two host-visible storage buffers of `a` and `b` bytes, in place of those `slot_a` and `slot_b` hold (released);
// when either cannot be made, both slots are left as they were.
void replace_storage_pair(VulkanContext* ctx, Buffer*& slot_a, uint64_t a, Buffer*& slot_b, uint64_t b) {
    // The old pair stays until both new buffers exist, so replacing a pair needs memory for the
    // two pairs together for a moment.
    Buffer* fresh_a = new Buffer();
    Buffer* fresh_b = new Buffer();
    try {
        *fresh_a = Buffer(ctx, a, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
        *fresh_b = Buffer(ctx, b, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    } catch (...) {
        release_buffer(fresh_a);
        release_buffer(fresh_b);
        throw;
    }
    release_buffer(slot_a);
    release_buffer(slot_b);
    slot_a = fresh_a;
    slot_b = fresh_b;
}

}  // namespace

// The slot takes `fresh` before the old structure is destroyed, so it does not name a dying
// object. The handle goes before its storage, because the structure lives in that buffer. A
// structure that create_structure() abandoned halfway has a null handle or null storage, and a
// null slot is accepted too.
void release_acceleration_structure(AccelerationStructure*& slot, AccelerationStructure* fresh) {
    AccelerationStructure* old = slot;
    slot = fresh;
    if (!old) return;
    if (old->handle && old->context && old->context->vkDestroyAccelerationStructureKHR)
        old->context->vkDestroyAccelerationStructureKHR(old->context->device, old->handle, nullptr);
    release_buffer(old->storage);
    delete old;
}

// Gives the transpose of the inverse, the matrix that carries normals, and not the plain inverse;
// the translation column is zero. For a scale of 2 along x the inverse is 0.5 there, so a normal
// (1, 1, 0) becomes (0.5, 1, 0) and stays perpendicular to the stretched surface. trace_closest()
// normalises the outcome.
std::array<float, 12> invert_instance_transform(const std::array<float, 12>& m) {
    // The scene's transform rule (checked when a transform is stored) makes this inverse exist.
    double inv[9];
    if (!well_conditioned_inverse(m.data(), inv))
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    // Transpose of the inverse.
    return {static_cast<float>(inv[0]), static_cast<float>(inv[3]), static_cast<float>(inv[6]), 0.0f,
            static_cast<float>(inv[1]), static_cast<float>(inv[4]), static_cast<float>(inv[7]), 0.0f,
            static_cast<float>(inv[2]), static_cast<float>(inv[5]), static_cast<float>(inv[8]), 0.0f};
}

// Makes no device object: the trace pipeline comes with the first build(). The context is kept by
// address and is used again in the destructor, so it must outlive the manager.
VulkanSceneManager::VulkanSceneManager(VulkanContext& ctx, std::string path)
    : context(&ctx), shader_path(std::move(path)) {}

VulkanSceneManager::~VulkanSceneManager() {
    if (context && context->device) {
        // Work still in flight may use the pipelines, buffers and structures released below, so
        // the device is brought to rest first.
        vkDeviceWaitIdle(context->device);
        // Destroying the pool frees trace.set along with it; the set needs no release of its own.
        if (trace.pool) vkDestroyDescriptorPool(context->device, trace.pool, nullptr);
        trace.pool = VK_NULL_HANDLE;
        release_compute_family(*context, trace.family);
    }
    // These releases take the manager itself, so they run in the destructor's body, while its
    // members still exist.
    release_optical_backward(*this);
    release_forward_flux(*this);
    release_lidar(*this);
    release_energy_balance(*this);
    release_microwave(*this);
    release_turbid_leaf_rrt(*this);
    release_turbid_processes(*this);
    release_turbid_state_pipeline(*this);
    release_process_pipelines(*this);
    release_acceleration_structures();
    release_buffer(trace_hits);
    release_buffer(trace_rays);
    release_buffer(trace_tie_meshes);
    trace_tie_rows = RowChunks{};
}

// ---- geometry ----

int32_t VulkanSceneManager::add_mesh(std::vector<Vec3f> vertices, std::vector<Vec3f> normals,
                                     std::vector<Int3> indices, int32_t material_id,
                                     std::vector<std::array<double, 3>> exact) {
    assert_mutable();
    const int32_t id = add_mesh_record(
        desc_, MeshRecord{std::move(vertices), std::move(normals), std::move(indices), material_id}, std::move(exact));
    // Adds an empty device record for build_blas() to fill. Until then its null `blas` makes
    // refit_ias() refuse the scene.
    mesh_objects.emplace_back();
    built = false;
    // The mark matters only beside a structure already built, which does not hold the new mesh;
    // build() and refit_ias() take it back. The instance adders below follow the same rule.
    if (tlas) guard_.set_added_since_build(true);
    return id;
}

int32_t VulkanSceneManager::add_instance(int32_t mesh_id, double x, double y, double z, double scale) {
    assert_mutable();
    const int32_t id = add_scaled_instance_record(desc_, mesh_id, x, y, z, scale);
    built = false;
    if (tlas) guard_.set_added_since_build(true);
    return id;
}

int32_t VulkanSceneManager::add_instance_xform(int32_t mesh_id, const float* transform, const double* exact) {
    assert_mutable();
    const int32_t id = add_instance_record(desc_, mesh_id, transform, exact);
    built = false;
    if (tlas) guard_.set_added_since_build(true);
    return id;
}

int32_t VulkanSceneManager::add_instances_xform(int32_t mesh_id, const float* transforms, int64_t n,
                                                const double* exact) {
    assert_mutable();
    // An empty batch changes nothing: `built` stays as it is, and the present instance count is
    // returned in place of a first id.
    if (n <= 0) return num_instances();
    const int32_t first = add_instance_records(desc_, mesh_id, transforms, n, exact);
    built = false;
    if (tlas) guard_.set_added_since_build(true);
    return first;
}

void VulkanSceneManager::update_instance_transform(int32_t instance_id, const float* transform, const double* exact) {
    assert_mutable();
    // The id is checked before anything is written, so a refused id leaves the description and
    // `built` alone.
    check_instance_id("update_instance_transform", instance_id, desc_.instances.size());
    set_instance_record_transform(desc_, instance_id, transform, exact);
    // The top-level structure still holds the old placement after this. Several moves can
    // therefore be made in a row and paid for with one refit_ias().
    built = false;
    // Runs are refused until the refit with the refit's name, not as a scene never built.
    if (tlas) guard_.set_moves_pending(true);
}

// ---- materials, spectra, emitter, skies, modes ----

int32_t VulkanSceneManager::add_material(int32_t type, int32_t spectral_offset,
                                         const std::vector<float>& scalar_params) {
    // Materials do not clear `built`: the structures hold geometry alone, and trace_closest()
    // reads a hit's material id from the host's mesh record.
    assert_mutable();
    return add_material_record(desc_, type, spectral_offset, scalar_params);
}

MaterialRecord& VulkanSceneManager::material(int32_t id) {
    assert_mutable();
    // at() throws for an id past the end, and for a negative one too, because the cast turns it
    // into a very large index.
    return desc_.materials.at(static_cast<size_t>(id));
}

// Despite the name, just the host's description changes here; no device buffer is written.
void VulkanSceneManager::upload_spectral_params(std::vector<float> values) {
    assert_mutable();
    set_description_spectral_params(desc_, std::move(values));
}

void VulkanSceneManager::update_spectral_params(int32_t offset, const std::vector<float>& values) {
    assert_mutable();
    std::vector<float>& buffer = desc_.spectral_params;
    // Span and values are both checked before the copy, so a refused update does not leave the
    // buffer half written.
    check_spectral_span(NativeBackend::vulkan, "spectral update", "update_spectral_params", offset,
                        static_cast<int64_t>(values.size()), buffer.size());
    check_description_spectral_update(desc_, offset, values);
    std::copy(values.begin(), values.end(), buffer.begin() + offset);
}

void VulkanSceneManager::set_num_bands(int32_t n) {
    assert_mutable();
    // The band count is also a stride: material_band_value() finds a two-sided material's
    // back-face values this many entries after the front ones. Changing it moves where those are
    // read, so the spectral buffer has to be laid out for the same count.
    desc_.num_bands = n;
}

void VulkanSceneManager::update_emitter_direction(Vec3f direction) {
    assert_mutable();
    set_description_emitter_direction(desc_, direction);
}

void VulkanSceneManager::set_sensor(const SensorConfig& config, bool terrain_following) {
    assert_mutable();
    // The sensor is stored as given, without a check here, and touches no structure, so no rebuild
    // follows.
    desc_.sensor = config;
    desc_.terrain_following = terrain_following;
}

void VulkanSceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    assert_mutable();
    set_description_thermal_mode(desc_, enabled, std::move(wavelengths));
}

// ---- per-primitive and per-instance attributes ----

void VulkanSceneManager::set_primitive_emissivities(std::vector<float> values) {
    assert_mutable();
    set_description_primitive_emissivities(desc_, std::move(values), NativeBackend::vulkan);
}

void VulkanSceneManager::set_primitive_temperatures(std::vector<float> values) {
    assert_mutable();
    set_description_primitive_temperatures(desc_, std::move(values), NativeBackend::vulkan);
}

void VulkanSceneManager::clear_primitive_temperatures() {
    assert_mutable();
    desc_.primitive_temperatures.clear();
}

void VulkanSceneManager::set_primitive_sif_spectra(std::vector<float> spectra, int32_t bands) {
    assert_mutable();
    set_description_primitive_sif_spectra(desc_, std::move(spectra), bands, NativeBackend::vulkan);
}

void VulkanSceneManager::clear_primitive_sif_spectra() {
    assert_mutable();
    desc_.primitive_sif_spectra.clear();
    desc_.n_sif_bands = 0;
}

void VulkanSceneManager::set_instance_turbid_thermal_state(std::vector<float> t_sunlit, std::vector<float> t_shaded,
                                                           std::vector<float> fraction,
                                                           std::vector<float> emissivity_values) {
    assert_mutable();
    set_description_instance_turbid_thermal_state(desc_, std::move(t_sunlit), std::move(t_shaded), std::move(fraction),
                                                  std::move(emissivity_values), NativeBackend::vulkan);
}

void VulkanSceneManager::clear_instance_turbid_thermal_state() {
    assert_mutable();
    clear_description_instance_turbid_thermal_state(desc_);
}

void VulkanSceneManager::set_instance_sif_spectra(std::vector<float> spectra, int32_t bands) {
    assert_mutable();
    set_description_instance_sif_spectra(desc_, std::move(spectra), bands, NativeBackend::vulkan);
}

void VulkanSceneManager::clear_instance_sif_spectra() {
    assert_mutable();
    desc_.instance_sif_spectra.clear();
    desc_.n_sif_bands = 0;
}

void VulkanSceneManager::set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                                        std::vector<float> joint, std::vector<float> direct_joint,
                                                        std::vector<float> bmin, std::vector<float> bmax,
                                                        std::vector<int32_t> dims, int32_t bands, int32_t stride,
                                                        int32_t theta_bins, int32_t phi_bins) {
    assert_mutable();
    // The brace list fills the record by position. Several neighbouring fields share a type, so
    // swapping two arguments would still compile and would feed one table in place of another.
    set_description_instance_sif_source_fields(
        desc_,
        InstanceSifSourceFields{std::move(spatial), std::move(orientation), std::move(joint), std::move(direct_joint),
                                std::move(bmin), std::move(bmax), std::move(dims), bands, stride, theta_bins,
                                phi_bins},
        NativeBackend::vulkan);
}

void VulkanSceneManager::clear_instance_sif_source_fields() {
    assert_mutable();
    clear_description_instance_sif_source_fields(desc_);
}

void VulkanSceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                  const std::vector<int32_t>& angle_types,
                                                  const std::vector<int32_t>& orientations,
                                                  const std::vector<float>& lengths,
                                                  const std::vector<int32_t>& medium_ids) {
    assert_mutable();
    // The new media go into the description first, because the comparison below derives the shared
    // faces and the merging from it. If either differs from what was built, a whole build() runs
    // within this call; a scene not built just keeps the new media for its next build.
    set_description_optical_turbid_media(desc_, leaf_area_density, angle_types, orientations, lengths, medium_ids);
    // Which faces are left out of the traced structures, and which instances merge, follow which meshes are media.
    if (built && (shared_medium_faces(desc_) != shared_faces || merged_instances(desc_) != merged)) build();
    // New media can leave the traced structures as they are and still change which crowns belong
    // together, so the crowns are found again even without a rebuild. Before a first build there
    // is no top-level structure, and build_tlas() finds them.
    if (tlas) crowns = medium_crowns_kept(desc_, crowns_kept, &merged);
}

// ---- queries ----

int32_t VulkanSceneManager::n_primitives() const {
    // Counts a mesh's triangles once for each instance of it. The sum is kept in 64 bits and
    // tested after each step, so it throws before it could be cut: 1000 instances of a mesh with 3
    // million triangles make 3 billion, past the 2147483647 an int32 holds.
    int64_t total = 0;
    for (const auto& inst : desc_.instances) {
        total += static_cast<int64_t>(desc_.meshes[static_cast<size_t>(inst.mesh_id)].indices.size());
        if (total > std::numeric_limits<int32_t>::max())
            throw std::overflow_error("Vulkan primitive count exceeds int range");
    }
    return static_cast<int32_t>(total);
}

std::vector<int32_t> VulkanSceneManager::instance_triangle_counts() const {
    const std::vector<int64_t> counts = scene_instance_triangle_counts(desc_);
    return std::vector<int32_t>(counts.begin(), counts.end());
}

std::vector<int32_t> VulkanSceneManager::get_instance_primitive_offsets() const {
    n_primitives();  // refuses a sum that does not fit the int32 offsets
    const std::vector<int64_t> offsets = scene_instance_primitive_offsets(desc_);
    return std::vector<int32_t>(offsets.begin(), offsets.end());
}

// Gives an instance's first global primitive id, or, where its structure numbers just some of its
// mesh's triangles, a negative link to a list appended after the offsets. With offsets {0, 12} and
// instance 1 keeping triangles 3 and 5, the result is {0, -3, 15, 17}: -1 - (-3) = 2 is where the
// list starts, and traced primitive 1 there reads 17.
std::vector<int32_t> VulkanSceneManager::traced_instance_primitive_offsets() const {
    std::vector<int32_t> out = get_instance_primitive_offsets();
    // Taken before the loop, which appends to the same vector: the appended ids must not be
    // visited as offsets.
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) {
        const std::vector<int32_t>* kept = world_placements.traced_triangles_of(i);
        if (!kept) continue;
        if (out.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1))
            throw std::overflow_error("Vulkan primitive count exceeds int range");
        const int32_t first = out[i];
        // The extra -1 keeps the link negative whatever the position, so it cannot be mistaken for
        // an ordinary offset, which is zero or more.
        out[i] = -1 - static_cast<int32_t>(out.size());
        for (const int32_t t : *kept) out.push_back(first + t);
    }
    return out;
}

uint32_t VulkanSceneManager::total_triangles() const {
    uint32_t total = 0;
    // Counts a mesh once however many instances it has, unlike n_primitives().
    for (const auto& m : desc_.meshes) total += static_cast<uint32_t>(m.indices.size());
    return total;
}

void VulkanSceneManager::clear_for_reuse() {
    assert_mutable();
    // The device structures stay allocated here; the next build() releases them before it makes
    // its own.
    clear_description_for_reuse(desc_);
    // What the finders kept was of the meshes cleared.
    coincidence_kept = CoincidenceKept{};
    crowns_kept = CrownsKept{};
    built = false;
}

// ---- acceleration structures ----

void VulkanSceneManager::release_acceleration_structures() {
    // The top-level structure goes first, since it refers to the others by device address.
    release_acceleration_structure(tlas);
    release_buffer(instance_buffer);
    release_world_space_copies();
    // The records are emptied but stay in the list, so that build_blas() can fill them again by
    // mesh index.
    for (auto& m : mesh_objects) {
        release_acceleration_structure(m.blas);
        release_buffer(m.index_buffer);
        release_buffer(m.vertex_buffer);
    }
    for (auto& m : pattern_objects) {
        release_acceleration_structure(m.blas);
        // A pattern traces its mesh's vertex buffer, released with the mesh above; the index
        // buffer is the part it owns.
        release_buffer(m.index_buffer);
    }
    pattern_objects.clear();
}

// Asks for the sizes, makes the storage and the handle, and builds into them in one submission.
// `build_info` must already name its type, flags and geometry; its destination and scratch address
// are filled in here, so the caller's copy is changed. The caller owns what is returned.
AccelerationStructure* VulkanSceneManager::create_structure(VkAccelerationStructureBuildGeometryInfoKHR& build_info,
                                                            const VkAccelerationStructureBuildRangeInfoKHR& range,
                                                            uint32_t primitive_count, const char* label) {
    VulkanContext& ctx = *context;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    ctx.vkGetAccelerationStructureBuildSizesKHR(ctx.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                &build_info, &primitive_count, &sizes);
    // Starts with no storage and no handle, so that the catch block can release it at whatever
    // point a step failed.
    AccelerationStructure* as = new AccelerationStructure{&ctx, nullptr, VK_NULL_HANDLE, 0};
    try {
        // At least one byte is asked for, because Vulkan does not allow a buffer of size zero.
        as->storage = new Buffer();
        *as->storage = Buffer(&ctx, std::max<VkDeviceSize>(sizes.accelerationStructureSize, 1), kStructureUsage,
                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        VkAccelerationStructureCreateInfoKHR ci{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
        ci.buffer = as->storage->buffer;
        ci.offset = 0;
        ci.size = sizes.accelerationStructureSize;
        ci.type = build_info.type;
        vk_check(ctx.vkCreateAccelerationStructureKHR(ctx.device, &ci, nullptr, &as->handle), label);

        // Scratch is over-allocated by the alignment so that an aligned address lies inside it.
        const VkDeviceSize align = ctx.scratch_alignment();
        Buffer scratch(&ctx, sizes.buildScratchSize + align, kScratchUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        const uint64_t base = scratch.device_address();
        build_info.dstAccelerationStructure = as->handle;
        // With a base of 1000 and an alignment of 256 the address becomes 1024; the 24 bytes
        // skipped come out of the extra 256.
        build_info.scratchData.deviceAddress = (base + align - 1) / align * align;
        const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
        const bool top = build_info.type == VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
        // The scratch buffer dies at the end of this block, so the build must have finished by the
        // time this call returns.
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            if (top)  // the bottom-level builds of earlier submissions are read here
                record_memory_barrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                                      VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                                      VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                                      VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
            ctx.vkCmdBuildAccelerationStructuresKHR(cmd, 1, &build_info, &ranges);
        });
        VkAccelerationStructureDeviceAddressInfoKHR ai{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
        ai.accelerationStructure = as->handle;
        // Top-level rows name a bottom-level structure by this address, not by its handle.
        as->address = ctx.vkGetAccelerationStructureDeviceAddressKHR(ctx.device, &ai);
    } catch (...) {
        AccelerationStructure* doomed = as;
        release_acceleration_structure(doomed);
        throw;
    }
    return as;
}

// Needs shared_faces and recentred_vertices of the present scene, so build() finds them first. It
// must also run before build_pattern_blas(), which borrows the vertex buffer made here. A mesh
// without an entry in shared_faces is traced whole.
void VulkanSceneManager::build_blas(size_t mesh_index) {
    // Faces between cells of one medium are not traced (scene/shared_medium_faces.hpp).
    build_traced_blas(mesh_objects[mesh_index], mesh_index,
                      mesh_index < shared_faces.size() ? &shared_faces[mesh_index] : nullptr, nullptr);
}

// A pattern's structure holds its mesh's vertices as the mesh's own does (its instances are placed alike), and only
// the faces it keeps: left in as points, the faces between cells slow every ray through the grid several times
// over. The programs read a hit's primitive back to its mesh's triangle (pattern_triangles).
void VulkanSceneManager::build_pattern_blas(size_t pattern) {
    const MergedInstances::Pattern& p = merged.patterns[pattern];
    const size_t mesh = static_cast<size_t>(p.mesh);
    std::vector<int32_t> kept;
    const size_t nt = desc_.meshes[mesh].indices.size();
    // A triangle past the end of `flags` counts as kept. With 12 triangles and flags on 0 and 1,
    // the list is 2 to 11, so the structure's primitive 0 is the mesh's triangle 2.
    for (size_t t = 0; t < nt; ++t)
        if (t >= p.flags.size() || !p.flags[t]) kept.push_back(static_cast<int32_t>(t));
    // A cell with every face left out keeps one as a point: a structure of no triangles is not built alike
    // everywhere, and a point is never met.
    if (kept.empty() && nt > 0) kept.push_back(0);
    if (pattern_triangles.size() != merged.patterns.size()) pattern_triangles.resize(merged.patterns.size());
    // The order of this list is the numbering of the structure's primitives. It also goes into
    // world_placements, through which trace_closest() and upload_trace_tie_sizes() get back to the
    // mesh's triangles, so the list and the structure must be made together.
    pattern_triangles[pattern] = kept;
    build_traced_blas(pattern_objects[pattern], mesh, &p.flags, mesh_objects[mesh].vertex_buffer,
                      &pattern_triangles[pattern]);
}

// Builds one structure over a mesh's triangles for build_blas() and build_pattern_blas(). A null
// `vertices` makes `obj` create and own a vertex buffer, otherwise the one given is borrowed; a
// null `kept` means that the whole mesh is numbered. `flags` marks the triangles that must not be
// hit.
void VulkanSceneManager::build_traced_blas(MeshDeviceObjects& obj, size_t mesh_index, const std::vector<char>* flags,
                                           Buffer* vertices, const std::vector<int32_t>* kept) {
    const MeshRecord& mesh = desc_.meshes[mesh_index];
    // Indices reach the builder unchecked on the device; validate_mesh has bounded them by the vertex count.
    validate_mesh(mesh);
    if (mesh.indices.size() > std::numeric_limits<uint32_t>::max())
        throw std::length_error("Vulkan: mesh triangle count exceeds the 32-bit primitive count");
    // With `kept`, the structure is as long as that list; without it, it has one primitive per
    // mesh triangle, flagged ones included.
    const uint64_t nv = mesh.vertices.size(), nt = kept ? kept->size() : mesh.indices.size();
    // The rows go up as the mesh holds them (three non-negative int32 a triangle read as uint32), copied only where
    // faces are left out: as points, or past `kept` (those a merged cell keeps, in order; one left out stays a point).
    static_assert(sizeof(Int3) == 3 * sizeof(uint32_t), "Int3 is three indices");
    const bool leaves_out = flags && std::find(flags->begin(), flags->end(), char{1}) != flags->end();
    std::vector<Int3> copy;
    if (kept) {
        copy.resize(nt);
        for (size_t t = 0; t < nt; ++t) {
            const size_t k = static_cast<size_t>((*kept)[t]);
            const Int3 tri = mesh.indices[k];
            // Three equal corners make a triangle without area, which rays do not meet but which
            // still holds its primitive number. From build_pattern_blas() this happens just for a
            // cell with every face flagged, whose list is triangle 0 alone.
            copy[t] = flags && k < flags->size() && (*flags)[k] ? Int3{tri.x, tri.x, tri.x} : tri;
        }
    } else if (leaves_out) {
        // Must give one row per mesh triangle: `nt` rows are uploaded below, and a hit's primitive
        // number is used as the mesh's triangle number.
        copy = traced_triangles(mesh, *flags);
    }
    const std::vector<Int3>& traced = kept || leaves_out ? copy : mesh.indices;
    if (!vertices) {
        release_buffer(obj.vertex_buffer);
        obj.vertex_buffer = new Buffer();
        *obj.vertex_buffer = Buffer(context, nv * 12, kGeometryUsage, kHostVisibleCoherent);
        // An empty recentred list means that the mesh is traced with its vertices as they are. The
        // choice must agree with the placement, whose transforms were made for these same
        // vertices.
        obj.vertex_buffer->upload_buffer((*recentred_vertices)[mesh_index].empty()
                                             ? mesh.vertices.data()
                                             : (*recentred_vertices)[mesh_index].data(),
                                         nv * 12, 0);
        vertices = obj.vertex_buffer;
    }
    release_buffer(obj.index_buffer);
    obj.index_buffer = new Buffer();
    *obj.index_buffer = Buffer(context, nt * 12, kGeometryUsage, kHostVisibleCoherent);
    obj.index_buffer->upload_buffer(traced.data(), nt * 12, 0);

    VkAccelerationStructureGeometryKHR geom{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geom.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque triangles let the traversal accept a hit without asking a shader, unless the ray's
    // own flags say otherwise.
    geom.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& tri = geom.geometry.triangles;
    tri.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    tri.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    tri.vertexData.deviceAddress = vertices->device_address();
    tri.vertexStride = 12;
    // The highest vertex index and not the count: 8 vertices give 7.
    tri.maxVertex = static_cast<uint32_t>(nv - 1);
    tri.indexType = VK_INDEX_TYPE_UINT32;
    tri.indexData.deviceAddress = obj.index_buffer->device_address();
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    bi.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = 1;
    bi.pGeometries = &geom;
    VkAccelerationStructureBuildRangeInfoKHR range{static_cast<uint32_t>(nt), 0, 0, 0};
    // The old structure goes before the new one is made, so a failure leaves `blas` null, and a
    // refit is then refused.
    release_acceleration_structure(obj.blas);
    obj.blas = create_structure(bi, range, static_cast<uint32_t>(nt), "vkCreateAccelerationStructureKHR(BLAS)");
}

// By instance, its row in the top-level structure (vulkan/vulkan_instance_order.hpp): instances ordered by the
// centres of their meshes' boxes as placed.
std::vector<uint32_t> VulkanSceneManager::tlas_rows_of_instances() const {
    // A mesh without vertices keeps the origin as its centre, so that its instances still get a
    // place in the order.
    std::vector<Vec3f> mesh_centres(desc_.meshes.size(), Vec3f{0.0f, 0.0f, 0.0f});
    for (size_t m = 0; m < desc_.meshes.size(); ++m) {
        // The vertices are read as they are traced, recentred where that applies, because the
        // placement's transforms expect them so. This needs the current world_placements, which is
        // why build_world_space_copies() runs before build_tlas().
        const std::vector<Vec3f>& v = world_placements.mesh_vertices(desc_.meshes[m], m);
        if (v.empty()) continue;
        Vec3f lo = v[0], hi = v[0];
        for (const Vec3f& x : v) {
            lo = Vec3f{std::min(lo.x, x.x), std::min(lo.y, x.y), std::min(lo.z, x.z)};
            hi = Vec3f{std::max(hi.x, x.x), std::max(hi.y, x.y), std::max(hi.z, x.z)};
        }
        mesh_centres[m] = (lo + hi) * 0.5f;
    }
    std::vector<Vec3f> centres(desc_.instances.size());
    for (size_t i = 0; i < centres.size(); ++i)
        centres[i] = transform_point(placement.transforms.at(i),
                                     mesh_centres.at(static_cast<size_t>(desc_.instances[i].mesh_id)));
    // order[k] is the instance that belongs at row k, and the loop below turns this round. An
    // order of {2, 0, 1} gives the rows {1, 2, 0}: instance 0 lies in row 1, instance 1 in row 2
    // and instance 2 in row 0.
    std::vector<uint32_t> order = coherent_instance_order(centres);
    std::vector<uint32_t> row_of(order.size());
    for (size_t k = 0; k < order.size(); ++k) row_of[order[k]] = static_cast<uint32_t>(k);
    return row_of;
}

// Writes one row per instance at its place in the coherent order, drops the rows of copies whose
// structure another row already brings in, and builds over the rest. The placement, the merging,
// the mesh and pattern structures and the world-space copies must be up to date before it runs. It
// also refreshes `crowns` and `weighs_ties`, which later steps read.
void VulkanSceneManager::build_tlas() {
    if (desc_.instances.size() > kMaxInstances)
        throw std::length_error("Vulkan: instance count exceeds the 24-bit instance index (at most 16777215)");
    std::vector<VkAccelerationStructureInstanceKHR> rows(desc_.instances.size());
    // The queries run no hit shaders, so the record offset carries whether any triangles may coincide: only then
    // does a closest-hit query weigh ties over the tie window (shaders/common/closest_hit_rule.glsl).
    const std::vector<char> coincident = coincident_instances_kept(desc_, coincidence_kept, &shared_faces, &merged);
    // Crowns moved apart are two; moved together, one.
    crowns = medium_crowns_kept(desc_, crowns_kept, &merged);
    weighs_ties = std::find(coincident.begin(), coincident.end(), char{1}) != coincident.end();
    const std::vector<uint32_t> row_of = tlas_rows_of_instances();
    std::vector<char> listed(rows.size(), 1);  // a cell of a shared structure after its first has no row
    for (size_t i = 0; i < desc_.instances.size(); ++i) {
        const InstanceRecord& inst = desc_.instances[i];
        // Mesh ids are checked when desc_.instances are added; the structure must exist before it is referenced.
        const size_t mesh = static_cast<size_t>(inst.mesh_id);
        // Also catches a scene whose mesh was added after the structures were built, before its
        // null structure could be followed below.
        if (mesh >= mesh_objects.size() || !instance_objects(i, mesh).blas)
            throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
        VkAccelerationStructureInstanceKHR& r = rows[row_of[i]];
        // Rows are ordered by position in space, so a row's number says nothing about its
        // instance; the custom index carries that instead.
        r.instanceCustomIndex = static_cast<uint32_t>(i);
        r.mask = 0xFF;
        // Bit 0 of the record offset is the same in each row, since ties are weighed for the scene
        // as a whole. Bit 1, set further down, marks a group traced as rectangles, so a row of
        // such a group in a scene with ties carries 3.
        r.instanceShaderBindingTableRecordOffset = weighs_ties ? 1u : 0u;
        r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
        // A copy's vertices are already placed, so its row gets the identity; its own transform
        // here would place them twice.
        const int32_t copy = world_placements.copy(i);
        if (copy >= 0) {
            static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
            std::memcpy(r.transform.matrix, kIdentity, sizeof(kIdentity));
            const size_t c = static_cast<size_t>(copy);
            // Two steps lead from the copy to its structure and on to the address, because several
            // copies can share one structure. The geometries of a shared structure are consecutive
            // instances, so geometry q belongs to the first one's number plus q.
            r.accelerationStructureReference =
                world_structures.addresses.at(static_cast<size_t>(world_structures.structure_of.at(c)));
            // The copy that opened the structure keeps its row. Without this a structure shared by
            // 100 cells would stand in the scene 100 times, with its triangles met as often.
            listed[row_of[i]] = world_structures.leads.at(c);
            // A group traced as rectangles: its row names its block of the table; its hits name their cells.
            const int32_t header = world_structures.rectangle_header.at(c);
            if (header >= 0) {
                r.instanceCustomIndex = static_cast<uint32_t>(header);
                r.instanceShaderBindingTableRecordOffset |= 2u;
            }
        } else {
            // The placement's transform is used here rather than the description's, so that the
            // row lies in the same frame as the copies and the rays.
            std::memcpy(r.transform.matrix, placement.transforms.at(i).data(), sizeof(float) * 12);
            r.accelerationStructureReference = instance_objects(i, mesh).blas->address;
            // Facing is decided in object space; a hit's side is its placed triangle's (as on the other back ends
            // and for the copies placed in world space), which a mirroring transform turns over.
            if (mirrors(inst.transform)) r.flags |= VK_GEOMETRY_INSTANCE_TRIANGLE_FLIP_FACING_BIT_KHR;
        }
    }
    // Moves the listed rows to the front in place, keeping their order; `kept` does not pass `k`,
    // so no row is overwritten before it is read. Marks of {1, 0, 0, 1} leave rows 0 and 3.
    size_t kept = 0;
    for (size_t k = 0; k < rows.size(); ++k)
        if (listed[k]) rows[kept++] = rows[k];
    rows.resize(kept);
    release_buffer(instance_buffer);
    instance_buffer = new Buffer();
    *instance_buffer = Buffer(context, rows.size() * sizeof(VkAccelerationStructureInstanceKHR), kGeometryUsage,
                              kHostVisibleCoherent);
    instance_buffer->upload_buffer(rows.data(), rows.size() * sizeof(VkAccelerationStructureInstanceKHR), 0);

    VkAccelerationStructureGeometryKHR geom{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geom.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geom.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    // The buffer holds the rows themselves, one after another, and not pointers to them.
    geom.geometry.instances.arrayOfPointers = VK_FALSE;
    geom.geometry.instances.data.deviceAddress = instance_buffer->device_address();
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    bi.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR |
               VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR;
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = 1;
    bi.pGeometries = &geom;
    // Counts the rows left after the dropping above, which can be fewer than the instances.
    const uint32_t n = static_cast<uint32_t>(rows.size());
    VkAccelerationStructureBuildRangeInfoKHR range{n, 0, 0, 0};
    release_acceleration_structure(tlas);
    tlas = create_structure(bi, range, n, "vkCreateAccelerationStructureKHR(TLAS)");
}

// Handles go before the storage buffer they share. One may still be null where an earlier build
// failed between two creations. Resetting world_placements makes the instances stop counting as
// copies, so that nothing looks up an address just cleared.
void VulkanSceneManager::release_world_space_copies() {
    WorldSpaceStructures& w = world_structures;
    if (context && context->vkDestroyAccelerationStructureKHR)
        for (VkAccelerationStructureKHR h : w.handles)
            if (h) context->vkDestroyAccelerationStructureKHR(context->device, h, nullptr);
    w.handles.clear();
    w.addresses.clear();
    w.rectangle_header.clear();
    release_buffer(w.rectangle_vertices);
    release_buffer(w.rectangle_indices);
    release_buffer(w.storage);
    release_buffer(w.vertices);
    world_placements = WorldSpacePlacements{};
}

// Instances of the meshes scene_world_space_meshes chooses, and the cells of merged groups traced as rectangles,
// are traced in world space: each gets a bottom-level
// structure of its mesh's vertices placed by its transform (transform_point, as the primitive rows place them, so
// corners that instances share come out the same floats), its mesh's triangles in their order. All of them are
// built in one submission, over one vertex buffer, one storage buffer and one scratch buffer.
void VulkanSceneManager::build_world_space_copies() {
    // Released first, so that world_placements is empty while the new copies are made. The new
    // placements are gathered in a local and stored at the end, and a failure in between leaves no
    // placement that names unfinished structures.
    release_world_space_copies();
    const std::vector<char> world = scene_world_space_meshes(desc_);
    WorldSpacePlacements placements;
    placements.frame = placement.frame;
    placements.recentred = recentred_vertices;
    placements.copy_of.assign(desc_.instances.size(), -1);
    placements.pattern_of = merged.pattern;
    placements.pattern_triangles = pattern_triangles;
    // The cells of merged groups placed as copies are (place_traced_vertices): a group whose cells are whole boxes
    // is traced as its outer faces merged into rectangles, one geometry, however many cells it has; its cells are
    // then copies too (their rows name their placed corners), past the budget of copies of whole meshes.
    std::vector<std::vector<Vec3f>> placed_cells(desc_.instances.size());
    for (const MergedInstances::Group& g : merged.groups)
        for (const int32_t i : g.slots) {
            // A slot below zero holds no instance.
            if (i < 0) continue;
            const size_t nvc = desc_.meshes[static_cast<size_t>(desc_.instances[static_cast<size_t>(i)].mesh_id)]
                                   .vertices.size();
            std::vector<float> xyz(3 * nvc);
            place_traced_vertices(placement, desc_, i, xyz.data());
            std::vector<Vec3f>& v = placed_cells[static_cast<size_t>(i)];
            v.resize(nvc);
            for (size_t j = 0; j < nvc; ++j) v[j] = Vec3f{xyz[3 * j], xyz[3 * j + 1], xyz[3 * j + 2]};
        }
    // Without rectangles `of_group` is empty, so rectangles_of() below answers -1 for any
    // instance, and the merged groups are then traced cell by cell.
    const MergedRectangles rects = rectangles_enabled_now()
                                       ? merged_rectangles(desc_, merged, pattern_triangles, placed_cells)
                                       : MergedRectangles{};
    // Gives the entry in rects.groups for the group of instance `i`, or -1 if the instance is in
    // no group or its group is not traced as rectangles.
    const auto rectangles_of = [&](size_t i) {
        const int32_t g = i < merged.group.size() ? merged.group[i] : -1;
        return g >= 0 && static_cast<size_t>(g) < rects.of_group.size() ? rects.of_group[static_cast<size_t>(g)] : -1;
    };
    placements.rectangle_words = rects.words;
    uint64_t nv = 0;
    for (size_t i = 0; i < desc_.instances.size(); ++i) {
        const InstanceRecord& r = desc_.instances[i];
        // An instance becomes a copy for either of two reasons: its mesh was chosen for world
        // space, or its group is traced as rectangles. The others are left at -1 and traced
        // through their mesh's or pattern's structure.
        if (!world[static_cast<size_t>(r.mesh_id)] && rectangles_of(i) < 0) continue;
        placements.copy_of[i] = static_cast<int32_t>(placements.transforms.size());
        placements.transforms.push_back(r.transform);
        // Counted in vertices, not in floats or bytes. Two copies of a mesh with 8 vertices start
        // at 0 and 8, so the second begins at float 24 and at byte 96.
        placements.first_vertex.push_back(nv);
        nv += desc_.meshes[static_cast<size_t>(r.mesh_id)].vertices.size();
    }
    const size_t n = placements.transforms.size();
    // The placements are stored even without copies, because they also carry the frame, the
    // recentred vertices and the patterns' triangle lists that later steps read.
    if (n == 0) {
        world_placements = std::move(placements);
        return;
    }
    VulkanContext& ctx = *context;
    WorldSpaceStructures& w = world_structures;
    std::vector<float>& xyz = placements.vertices;
    xyz.resize(3 * nv);
    // `i` runs over the instances and `k` over the copies, which were numbered in this same order
    // above; `k` moves on just where an instance is a copy.
    for (size_t i = 0, k = 0; i < desc_.instances.size(); ++i) {
        if (placements.copy_of[i] < 0) continue;
        float* out = xyz.data() + 3 * placements.first_vertex[k];
        // Cells placed earlier for the rectangle search are taken over as they are. The rectangles
        // were found from these floats, so a hit and the corners it is decoded with agree.
        if (placed_cells[i].empty())
            place_traced_vertices(placement, desc_, static_cast<int32_t>(i), out);
        else
            for (const Vec3f& x : placed_cells[i]) *out++ = x.x, *out++ = x.y, *out++ = x.z;
        ++k;
    }
    placed_cells.clear();
    w.vertices = new Buffer();
    *w.vertices = Buffer(&ctx, nv * 12, kGeometryUsage, kHostVisibleCoherent);
    w.vertices->upload_buffer(xyz.data(), nv * 12, 0);
    const uint64_t vertex_base = w.vertices->device_address();

    // Starts of a group's part in the two joined arrays, in vertices and in indices. If group 0
    // has 24 vertices and 36 indices, group 1 starts at vertex 24 (byte 288) and index 36 (byte
    // 144). The indices are not shifted when joined, because a geometry's vertex address already
    // points at its own group.
    std::vector<uint64_t> rect_vertex_at(rects.groups.size()), rect_index_at(rects.groups.size());
    if (!rects.groups.empty()) {
        std::vector<float> rv;
        std::vector<uint32_t> ri;
        for (size_t r = 0; r < rects.groups.size(); ++r) {
            rect_vertex_at[r] = rv.size() / 3;
            rect_index_at[r] = ri.size();
            rv.insert(rv.end(), rects.groups[r].vertices.begin(), rects.groups[r].vertices.end());
            ri.insert(ri.end(), rects.groups[r].indices.begin(), rects.groups[r].indices.end());
        }
        w.rectangle_vertices = new Buffer();
        *w.rectangle_vertices = Buffer(&ctx, rv.size() * 4, kGeometryUsage, kHostVisibleCoherent);
        w.rectangle_vertices->upload_buffer(rv.data(), rv.size() * 4, 0);
        w.rectangle_indices = new Buffer();
        *w.rectangle_indices = Buffer(&ctx, ri.size() * 4, kGeometryUsage, kHostVisibleCoherent);
        w.rectangle_indices->upload_buffer(ri.data(), ri.size() * 4, 0);
    }

    // The structures: a run of consecutive instances, cells of one merged group, shares one (within a bound on its
    // geometries); a group traced as rectangles has one of them alone; every other copy has its own.
    std::vector<int32_t> instance_of(n);
    // These three run by copy: the structure it is traced in, whether it brings that structure's
    // row into the top level, and the start of its group's rectangle block, or -1.
    w.structure_of.assign(n, -1);
    w.leads.assign(n, 0);
    w.rectangle_header.assign(n, -1);
    // One bottom-level structure to be built. Either `rectangles` names an entry and `copies`
    // stays empty, or it is -1 and `copies` holds at least one copy.
    struct Plan {
        int32_t rectangles = -1;     // its entry in rects.groups, or -1: a geometry per copy
        std::vector<size_t> copies;  // of a plan without rectangles
    };
    std::vector<Plan> plans;
    // By merged group, its rectangle structure. The cells of a group need not follow one another
    // among the instances, so the later ones find the structure here.
    std::vector<int32_t> group_plan(merged.groups.size(), -1);
    for (size_t i = 0, k = 0; i < desc_.instances.size(); ++i) {
        if (placements.copy_of[i] < 0) continue;
        instance_of[k] = static_cast<int32_t>(i);
        const int32_t g = i < merged.group.size() ? merged.group[i] : -1;
        const int32_t r = rectangles_of(i);
        if (r >= 0) {
            int32_t& u = group_plan[static_cast<size_t>(g)];
            // The first cell met opens the structure and leads it; the cells after it add no
            // geometry and just point to it.
            if (u < 0) {
                u = static_cast<int32_t>(plans.size());
                plans.push_back(Plan{r, {}});
                w.leads[k] = 1;
            }
            w.structure_of[k] = u;
            w.rectangle_header[k] = rects.groups[static_cast<size_t>(r)].header;
            ++k;
            continue;
        }
        // A copy joins the last structure when it directly follows the previous copy's instance,
        // belongs to the same group, and that structure is neither made of rectangles nor full.
        // The test of `k` comes first because the others read entry k - 1. A run of 5000 cells
        // therefore makes structures of 4096 and 904 geometries.
        const bool joins = k > 0 && g >= 0 && instance_of[k - 1] == static_cast<int32_t>(i) - 1 &&
                           merged.group[i - 1] == g && w.structure_of[k - 1] == static_cast<int32_t>(plans.size()) - 1 &&
                           plans.back().rectangles < 0 && plans.back().copies.size() < kMaxGeometriesPerCopyStructure;
        if (!joins) {
            plans.push_back(Plan{});
            w.leads[k] = 1;
        }
        plans.back().copies.push_back(k);
        w.structure_of[k] = static_cast<int32_t>(plans.size() - 1);
        ++k;
    }
    const size_t ns = plans.size();
    // The geometries, a structure's in a run: first_geometry by structure.
    std::vector<size_t> first_geometry;
    size_t n_geometries = 0;
    for (const Plan& u : plans) {
        first_geometry.push_back(n_geometries);
        n_geometries += u.rectangles >= 0 ? 1 : u.copies.size();
    }
    // The closing entry lets a structure's count be read as the difference to the next start.
    // Structures of 3 copies, one set of rectangles and 1 copy give {0, 3, 4, 5}.
    first_geometry.push_back(n_geometries);
    // Sized once and not grown afterwards: the build infos below keep pointers into this array.
    std::vector<VkAccelerationStructureGeometryKHR> geoms(n_geometries,
                                                          {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR});
    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos(
        ns, {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR});
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> ranges(n_geometries);
    std::vector<uint32_t> counts(n_geometries);
    // Sizes and offsets by structure, the offsets into the one storage buffer and the one scratch
    // buffer that all the structures here share.
    std::vector<VkDeviceSize> sizes(ns), storage_at(ns), scratch_at(ns);
    VkDeviceSize storage_bytes = 0, scratch_bytes = 0;
    const VkDeviceSize align = ctx.scratch_alignment();
    const std::vector<uint64_t>& first_vertex = placements.first_vertex;
    const auto triangles = [](VkAccelerationStructureGeometryKHR& geom, uint64_t vertex_address, uint64_t nverts,
                              uint64_t index_address) {
        geom.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
        geom.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
        auto& tri = geom.geometry.triangles;
        tri.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
        tri.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
        tri.vertexData.deviceAddress = vertex_address;
        tri.vertexStride = 12;
        tri.maxVertex = static_cast<uint32_t>(nverts - 1);
        tri.indexType = VK_INDEX_TYPE_UINT32;
        tri.indexData.deviceAddress = index_address;
    };
    for (size_t u = 0; u < ns; ++u) {
        const Plan& plan = plans[u];
        if (plan.rectangles >= 0) {
            const size_t r = static_cast<size_t>(plan.rectangles);
            const size_t at = first_geometry[u];
            counts[at] = static_cast<uint32_t>(rects.groups[r].indices.size() / 3);
            // The starts counted above become byte addresses here, at 12 bytes a vertex and 4
            // bytes an index.
            triangles(geoms[at], w.rectangle_vertices->device_address() + 12 * rect_vertex_at[r],
                      rects.groups[r].vertices.size() / 3, w.rectangle_indices->device_address() + 4 * rect_index_at[r]);
            ranges[at] = VkAccelerationStructureBuildRangeInfoKHR{counts[at], 0, 0, 0};
            continue;
        }
        for (size_t q = 0; q < plan.copies.size(); ++q) {
            const size_t k = plan.copies[q], at = first_geometry[u] + q;
            const size_t i = static_cast<size_t>(instance_of[k]);
            const size_t m = static_cast<size_t>(desc_.instances[i].mesh_id);
            const MeshRecord& mesh = desc_.meshes[m];
            // Count and index buffer must describe the same triangles: a pattern's kept faces for
            // a merged cell, the mesh's own otherwise. The local `placements` is asked because
            // world_placements is not filled yet.
            const std::vector<int32_t>* kept = placements.traced_triangles_of(i);
            counts[at] = static_cast<uint32_t>(kept ? kept->size() : mesh.indices.size());  // build_blas bounded it
            triangles(geoms[at], vertex_base + 12 * first_vertex[k], mesh.vertices.size(),
                      instance_objects(i, m).index_buffer->device_address());
            ranges[at] = VkAccelerationStructureBuildRangeInfoKHR{counts[at], 0, 0, 0};
        }
    }
    for (size_t u = 0; u < ns; ++u) {
        const size_t k = first_geometry[u];
        VkAccelerationStructureBuildGeometryInfoKHR& bi = infos[u];
        bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        bi.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
        bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        bi.geometryCount = static_cast<uint32_t>(first_geometry[u + 1] - k);
        bi.pGeometries = &geoms[k];
        VkAccelerationStructureBuildSizesInfoKHR sz{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
        // Takes one triangle count per geometry, so the pointer is to the first count of this
        // structure's run.
        ctx.vkGetAccelerationStructureBuildSizesKHR(ctx.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi,
                                                    &counts[k], &sz);
        sizes[u] = sz.accelerationStructureSize;
        // Offsets are the running total of rounded sizes: structures of 300 and 700 bytes lie at 0
        // and 512, and the buffer takes 512 + 768 = 1280 bytes.
        storage_at[u] = storage_bytes;
        storage_bytes += round_up(std::max<VkDeviceSize>(sz.accelerationStructureSize, 1), kStructureOffsetAlignment);
        // Regions must not overlap, because one command builds the structures together and the
        // device may work on them at the same time.
        scratch_at[u] = scratch_bytes;
        scratch_bytes += round_up(std::max<VkDeviceSize>(sz.buildScratchSize, 1), align);
    }
    w.storage = new Buffer();
    *w.storage = Buffer(&ctx, storage_bytes, kStructureUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Set to null before the first creation, so that after a failure release_world_space_copies()
    // destroys just the handles that were made.
    w.handles.assign(ns, VK_NULL_HANDLE);
    for (size_t u = 0; u < ns; ++u) {
        VkAccelerationStructureCreateInfoKHR ci{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
        ci.buffer = w.storage->buffer;
        ci.offset = storage_at[u];
        ci.size = sizes[u];
        ci.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        vk_check(ctx.vkCreateAccelerationStructureKHR(ctx.device, &ci, nullptr, &w.handles[u]),
                 "vkCreateAccelerationStructureKHR(BLAS)");
    }
    // Scratch is over-allocated by the alignment so that an aligned address lies inside it.
    Buffer scratch(&ctx, scratch_bytes + align, kScratchUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // With the base aligned and each offset a multiple of the alignment, their sums are aligned as
    // well.
    const uint64_t scratch_base = (scratch.device_address() + align - 1) / align * align;
    std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> range_of(ns);
    for (size_t u = 0; u < ns; ++u) {
        infos[u].dstAccelerationStructure = w.handles[u];
        infos[u].scratchData.deviceAddress = scratch_base + scratch_at[u];
        range_of[u] = &ranges[first_geometry[u]];
    }
    // No barrier is needed between these builds, since none reads another's outcome. The top-level
    // build, which does read them, records its own in create_structure().
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        ctx.vkCmdBuildAccelerationStructuresKHR(cmd, static_cast<uint32_t>(ns), infos.data(), range_of.data());
    });
    w.addresses.resize(ns);
    for (size_t u = 0; u < ns; ++u) {
        VkAccelerationStructureDeviceAddressInfoKHR ai{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
        ai.accelerationStructure = w.handles[u];
        w.addresses[u] = ctx.vkGetAccelerationStructureDeviceAddressKHR(ctx.device, &ai);
    }
    // Comes last, when the structures and their addresses exist.
    world_placements = std::move(placements);
}

// The order of the steps matters: placement, shared faces and merging are found first, since the
// mesh structures follow them; then come the patterns, which borrow the meshes' vertices; then the
// copies, which use both index buffers; then the top level, which refers to them all. `built` is
// set near the end, once nothing that makes structures can still fail.
void VulkanSceneManager::build() {
    assert_mutable();
    if (desc_.meshes.empty()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    orient_medium_boundaries(desc_);
    // Cleared first: a build that fails after releasing the structures must leave a scene that refuses to trace.
    built = false;
    release_acceleration_structures();
    // A build looks at the whole scene: refits look again where instances moved since.
    coincidence_kept = CoincidenceKept{};
    crowns_kept = CrownsKept{};
    // A scene with meshes and no instances gets one instance per mesh, untransformed. They are
    // added to the description itself, so they are counted and numbered like any others from then
    // on.
    if (desc_.instances.empty())
        for (size_t i = 0; i < desc_.meshes.size(); ++i)
            desc_.instances.push_back(InstanceRecord{static_cast<int32_t>(i), scale_translate_transform(1.0f, 0, 0, 0)});
    // No centres are passed: the meshes are uploaded again in this build, so they may be recentred
    // anew.
    place_in_frame(nullptr);
    shared_faces = shared_medium_faces(desc_);
    merged = merged_instances(desc_);
    // Adjusts the placement to the merged groups, so it must precede the steps that read
    // transforms from it.
    place_merged_cells(placement, merged, desc_);
    for (size_t i = 0; i < desc_.meshes.size(); ++i) build_blas(i);
    pattern_objects.resize(merged.patterns.size());
    // Emptied for the new patterns, so that no list from an earlier merging is left behind.
    pattern_triangles.assign(merged.patterns.size(), {});
    for (size_t p = 0; p < merged.patterns.size(); ++p) build_pattern_blas(p);
    merged_packed = pack_merged_media(merged, placement.frame);
    build_world_space_copies();
    build_tlas();
    built_geometry = built_geometry_of(desc_);
    guard_.set_added_since_build(false);
    // Must follow build_world_space_copies(), which replaces the record that one of its values is
    // stored in.
    compute_scene_bounds();
    if (!trace.family.pipeline) create_trace_pipeline();
    // Marks the tables uploaded by upload_trace_tie_sizes() as out of date.
    ++build_revision;
    built = true;
    guard_.set_moves_pending(false);
}

void VulkanSceneManager::place_in_frame(const std::vector<std::array<double, 3>>* centres) {
    // Computed into a local because `centres` may point into the present placement, as it does
    // from refit_ias(); writing there directly would overwrite the input while it is read. Given
    // centres keep the recentred vertices equal to those in the mesh structures, while the
    // transforms follow the instances.
    TracedPlacement fresh = traced_placement(desc_, centres);
    // Remembered so that build_reuse_geometry() can tell whether tiling has been switched since.
    placed_tiled = tiling_active(desc_.repetitive);
    auto vertices = std::make_shared<const std::vector<std::vector<Vec3f>>>(recentred_mesh_vertices(desc_, fresh));
    placement = std::move(fresh);
    recentred_vertices = std::move(vertices);
}

// Takes up the structures already held, provided the description still has the geometry they were
// made from. The revision does not move, so the tie tables on the device stay in use.
void VulkanSceneManager::build_reuse_geometry() {
    assert_mutable();
    if (!tlas) throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    check_reuse_of_build(desc_, built_geometry);
    // Placement depends on whether tiling is active, so after a switch the old structures no
    // longer fit and a full build replaces them.
    if (tiling_active(desc_.repetitive) != placed_tiled) {
        build();
        return;
    }
    // The media may have been set anew since the build, so the crowns are found again although the
    // geometry is the same.
    crowns = medium_crowns_kept(desc_, crowns_kept, &merged);
    built = true;
}

// Keeps the mesh and pattern structures and remakes what depends on where instances stand:
// placement, copies, top level and bounds. If the moves change how cells merge, the pattern
// structures no longer fit, and it falls back to build().
void VulkanSceneManager::refit_ias() {
    assert_mutable();
    // Every mesh needs its bottom-level structure: a mesh added after the last build has none.
    bool ready = !desc_.meshes.empty();
    // A single mesh without a structure is enough to refuse, before anything is released.
    for (const auto& m : mesh_objects) ready = ready && m.blas != nullptr;
    if (!ready) throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    // Moved cells may join, leave or change their lattice: the merging is built again when its structures change;
    // cells moved together keep theirs, and their lattices follow them.
    MergedInstances now = merged_instances(desc_);
    if (!traces_alike(now, merged)) {
        build();
        return;
    }
    // Taken over even though the structures stay, because the groups' positions may have moved
    // with their cells.
    merged = std::move(now);
    // Cleared until the last step, so a refit that fails partway leaves a scene that
    // trace_closest() refuses.
    built = false;
    release_acceleration_structure(tlas);
    release_buffer(instance_buffer);
    // The frame follows the instances as they are now; the meshes keep the centres their structures were built on.
    place_in_frame(&placement.mesh_centres);
    place_merged_cells(placement, merged, desc_);
    merged_packed = pack_merged_media(merged, placement.frame);
    // The instances traced in world space are placed again, as they are now (and chosen again: instances may
    // have been added since the last build).
    build_world_space_copies();
    build_tlas();
    built_geometry = built_geometry_of(desc_);
    guard_.set_added_since_build(false);
    compute_scene_bounds();
    ++build_revision;
    built = true;
    guard_.set_moves_pending(false);
}

// Fills two boxes, each as the low corner in entries 0 to 2 and the high corner in 3 to 5:
// traced_bounds in the frame of the structures, from the placement, and scene_bounds from the
// description alone. A scene without instances gets zeros.
void VulkanSceneManager::compute_scene_bounds() {
    if (desc_.instances.empty()) {
        std::fill(scene_bounds, scene_bounds + 6, 0.0f);
        std::fill(traced_bounds, traced_bounds + 6, 0.0f);
        return;
    }
    const std::pair<Vec3f, Vec3f> traced = traced_box_bounds(placement, desc_);
    traced_bounds[0] = traced.first.x, traced_bounds[1] = traced.first.y, traced_bounds[2] = traced.first.z;
    traced_bounds[3] = traced.second.x, traced_bounds[4] = traced.second.y, traced_bounds[5] = traced.second.z;
    // Stored with the copies' record, which build_world_space_copies() replaces whole, so it has
    // to be set after that. upload_trace_tie_sizes() later sends it to the device.
    world_placements.tie_reach_size = tie_reach_size(placement, desc_, scene_world_space_meshes(desc_));
    const auto [low, high] = scene_instance_box_bounds(desc_);
    const float lo[3] = {low.x, low.y, low.z}, hi[3] = {high.x, high.y, high.z};
    for (int k = 0; k < 3; ++k) {
        scene_bounds[k] = lo[k];
        scene_bounds[3 + k] = hi[k];
    }
}

void VulkanSceneManager::create_trace_pipeline() {
    VkDevice dev = context->device;
    ComputePipelineFamily& f = trace.family;
    ComputeFamilySpec spec;
    spec.label = "trace";
    spec.acceleration_structure = true;
    // One acceleration structure and four storage buffers. The pool sizes below and the writes in
    // trace_closest() must match this number; the 4 push bytes hold the ray count.
    spec.bindings = 5;
    spec.push_bytes = 4;
    create_compute_family(*context, f, spec, shader_path);
    if (!trace.pool) {
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}};
        VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pci.maxSets = 1;
        pci.poolSizeCount = 2;
        pci.pPoolSizes = sizes;
        vk_check(vkCreateDescriptorPool(dev, &pci, nullptr, &trace.pool), "vkCreateDescriptorPool");
    }
    // One set is allocated and then rewritten by each trace_closest() that reaches the device.
    if (!trace.set) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = trace.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &f.set_layout;
        vk_check(vkAllocateDescriptorSets(dev, &ai, &trace.set), "vkAllocateDescriptorSets");
    }
}

// ---- primitive table and closest-hit queries ----

std::vector<PrimitiveGeometryRow> VulkanSceneManager::build_primitive_table() const {
    // Called for its check alone: it throws when the scene's primitives do not fit an int32.
    n_primitives();
    return build_primitive_geometry(desc_.meshes, desc_.instances);
}

std::vector<float> VulkanSceneManager::get_primitive_areas() const {
    n_primitives();
    return scene_primitive_areas(desc_.meshes, desc_.instances);
}

std::vector<int32_t> VulkanSceneManager::get_primitive_mat_ids() const {
    n_primitives();
    return scene_primitive_material_ids(desc_.meshes, desc_.instances);
}

void VulkanSceneManager::upload_trace_tie_sizes() {
    // The tables follow the last build or refit, so between two of them they go up once, however
    // many batches of rays are traced.
    if (trace_tie_meshes && trace_ties_revision == build_revision) return;
    // By instance, its mesh's first vertex row and first triangle row in one table of rows (vertices, then
    // triangles); then the scene's largest size. The program sizes a hit from its triangle's corners, as the photon
    // transports do: the tables follow the meshes and the instances, not the placed triangles.
    std::vector<int32_t> meshes(2, 0);
    // Without ties the tables are two zero words and one zero row, so that the bindings still have
    // a buffer behind them.
    std::vector<float> rows(4, 0.0f);
    if (weighs_ties) {
        const auto index = [](uint64_t v) {
            if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                throw std::length_error("trace_closest tie rows exceed native device indexing");
            return static_cast<int32_t>(v);
        };
        std::vector<float> vertices;
        std::vector<int32_t> triangles;
        std::vector<std::array<uint64_t, 2>> first(desc_.meshes.size());
        for (size_t m = 0; m < desc_.meshes.size(); ++m) {
            const MeshRecord& mesh = desc_.meshes[m];
            // The starts are noted before the mesh adds its own rows. Vertices and triangles both
            // take four words a row, hence the division.
            first[m] = {vertices.size() / 4, triangles.size() / 4};
            for (const Vec3f& x : world_placements.mesh_vertices(mesh, m))
                vertices.insert(vertices.end(), {x.x, x.y, x.z, 1.0f});
            const uint64_t nv = world_placements.mesh_vertices(mesh, m).size();
            for (const Int3& t : mesh.indices) {
                // The program reads the corners at these rows.
                if (t.x < 0 || t.y < 0 || t.z < 0 || static_cast<uint64_t>(t.x) >= nv ||
                    static_cast<uint64_t>(t.y) >= nv || static_cast<uint64_t>(t.z) >= nv)
                    throw std::out_of_range("Vulkan: triangle vertex index is outside its mesh");
                triangles.insert(triangles.end(), {t.x, t.y, t.z, 0});
            }
        }
        // A merged cell's structure holds its pattern's kept faces alone: its rows are those faces, in order.
        std::vector<uint64_t> pattern_first(world_placements.pattern_triangles.size());
        // Follows the numbering of the pattern's structure, so a hit's primitive number can be
        // used as a row offset directly.
        for (size_t p = 0; p < pattern_first.size(); ++p) {
            pattern_first[p] = triangles.size() / 4;
            const MeshRecord& mesh = desc_.meshes.at(static_cast<size_t>(merged.patterns.at(p).mesh));
            for (const int32_t t : world_placements.pattern_triangles[p]) {
                const Int3 tri = mesh.indices.at(static_cast<size_t>(t));
                triangles.insert(triangles.end(), {tri.x, tri.y, tri.z, 0});
            }
        }
        std::vector<std::array<uint64_t, 2>> by_instance(desc_.instances.size());
        for (size_t i = 0; i < desc_.instances.size(); ++i) {
            const size_t m = static_cast<size_t>(desc_.instances[i].mesh_id);
            by_instance[i] = first.at(m);
            const int32_t pattern = i < world_placements.pattern_of.size() ? world_placements.pattern_of[i] : -1;
            // Just the triangle start changes: the kept faces still index their mesh's vertices.
            if (pattern >= 0) by_instance[i][1] = pattern_first.at(static_cast<size_t>(pattern));
            // An instance traced in world space is sized from its own placed vertices, under the identity.
            const int32_t copy = world_placements.copy(i);
            if (copy < 0) continue;
            // Triangle corners are counted from the instance's first vertex row, so the placed
            // vertices can stand in for the mesh's without new triangle rows.
            by_instance[i][0] = vertices.size() / 4;
            for (size_t j = 0; j < desc_.meshes[m].vertices.size(); ++j) {
                const Vec3f w = world_placements.copy_vertex(copy, j);
                vertices.insert(vertices.end(), {w.x, w.y, w.z, 1.0f});
            }
        }
        // Counted once the copies' vertices are in, because the triangle rows start right after
        // the last vertex row.
        const uint64_t nv = vertices.size() / 4;
        meshes.clear();
        // Triangle starts are moved past the vertices. If two meshes have 8 vertices and 12
        // triangles each, the second starts at vertex row 8 and triangle row 12; with 16 vertex
        // rows in the table its pair is (8, 28).
        for (const std::array<uint64_t, 2>& f : by_instance) meshes.insert(meshes.end(), {index(f[0]), index(nv + f[1])});
        float reach = world_placements.tie_reach_size;
        int32_t reach_bits;
        // The table is of integers, so the float goes in by its bits and not by its value.
        std::memcpy(&reach_bits, &reach, 4);
        meshes.insert(meshes.end(), {reach_bits, 0});
        rows = std::move(vertices);
        const size_t at = rows.size();
        rows.resize(at + triangles.size());
        // The triangles' integers are copied bit for bit into the float rows; a conversion would
        // round indices above 2^24.
        if (!triangles.empty()) std::memcpy(rows.data() + at, triangles.data(), 4 * triangles.size());
        // Called for its check: the number of rows must fit an int32 as well.
        index(rows.size() / 4);
        if (rows.empty()) rows.assign(4, 0.0f);
    }
    // Then the rectangle table (shaders/common/hit_instance.glsl): the last row of `meshes` names its first row.
    const std::vector<int32_t>& rect = world_placements.rectangle_words;
    if (!rect.empty()) {
        const size_t at = rows.size();
        if (at >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) - rect.size())
            throw std::length_error("trace_closest tie rows exceed native device indexing");
        // Rounded up to whole rows of four words: 10 words take 12. The existing rows are a
        // multiple of four, so the table starts on a row.
        rows.resize(at + (rect.size() + 3) / 4 * 4, 0.0f);
        std::memcpy(rows.data() + at, rect.data(), 4 * rect.size());
        // The second word of the closing pair, which stays 0 when there are no rectangles.
        meshes.back() = static_cast<int32_t>(at / 4);
    }
    check_storage_buffer_range(meshes.size() * 4, context->limits(), "trace_closest tie window meshes");
    // Stale until both are filled: a failed upload leaves them to be made again.
    trace_ties_revision = ~uint64_t{0};
    Buffer* fresh = new Buffer();
    try {
        *fresh = Buffer(context, meshes.size() * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    } catch (...) {
        release_buffer(fresh);
        throw;
    }
    release_buffer(trace_tie_meshes);
    trace_tie_meshes = fresh;
    trace_tie_meshes->upload_buffer(meshes.data(), meshes.size() * 4, 0);
    upload_row_chunks(trace_tie_rows, context, rows.data(), rows.size() / 4, 16);
    trace_ties_revision = build_revision;
}

// Gives one result per ray, in the order of the rays. It fills the ray buffer, refreshes the tie
// tables, points the descriptor set at the current objects, runs one dispatch and waits for it,
// and then decodes the hit rows on the host.
std::vector<SurfaceHit> VulkanSceneManager::trace_closest(const std::vector<ClosestHitRay>& rays) {
    if (!built || !tlas || !trace.family.pipeline || !trace.set)
        throw std::runtime_error("Vulkan: build the scene before tracing rays");
    if (rays.empty()) return {};
    const uint64_t n = rays.size();
    const VkPhysicalDeviceLimits& limits = context->limits();
    const uint64_t max_rays = limits.maxStorageBufferRange / sizeof(TraceRayRow);
    // Called just when the rays are known to be too many, so that the shared check raises its
    // usual error.
    if (n > max_rays) check_storage_buffer_range(n * sizeof(TraceRayRow), limits, "trace_closest ray buffer");
    if (n > std::numeric_limits<uint32_t>::max())
        throw std::length_error("Vulkan: trace_closest takes at most 4294967295 rays per call");
    std::vector<TraceRayRow> rows(n);
    for (uint64_t i = 0; i < n; ++i) {
        const ClosestHitRay& r = rays[i];
        // The origin moves into the traced frame while the direction and the range go as given, so
        // a returned `t` also holds along the user's ray.
        const Vec3f o = to_traced(frame(), r.origin);
        rows[i] = TraceRayRow{{o.x, o.y, o.z}, r.t_min,
                              {r.direction.x, r.direction.y, r.direction.z}, r.t_max};
    }
    if (n > trace_capacity) {
        // Doubling from at least 64 keeps repeated calls with slowly growing batches from
        // allocating each time: 100 rays take a capacity of 128. After the cap below, the buffer
        // still holds `n`, which was checked against the same bound.
        uint64_t capacity = std::max<uint64_t>(trace_capacity, 64);
        while (capacity < n) capacity *= 2;
        // Buffers are bound whole, so their capacity stays within the storage-buffer range.
        capacity = std::min(capacity, max_rays);
        replace_storage_pair(context, trace_rays, capacity * 32, trace_hits, capacity * 32);
        trace_capacity = capacity;
    }
    check_storage_buffer_range(trace_rays->size, limits, "trace_closest ray buffer");
    check_storage_buffer_range(trace_hits->size, limits, "trace_closest hit buffer");
    trace_rays->upload_buffer(rows.data(), n * sizeof(TraceRayRow), 0);
    // Must come before the descriptors are written, because it may replace the buffers they name.
    upload_trace_tie_sizes();

    // A structure is not described by a buffer or image record; its handle reaches the write for
    // binding 0 through pNext.
    VkWriteDescriptorSetAccelerationStructureKHR as_write{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    as_write.accelerationStructureCount = 1;
    as_write.pAccelerationStructures = &tlas->handle;
    VkDescriptorBufferInfo ray_info{trace_rays->buffer, 0, trace_rays->size};
    VkDescriptorBufferInfo hit_info{trace_hits->buffer, 0, trace_hits->size};
    VkDescriptorBufferInfo offset_info{trace_tie_meshes->buffer, 0, trace_tie_meshes->size};
    VkDescriptorBufferInfo size_info = trace_tie_rows.info();
    VkWriteDescriptorSet writes[5]{};
    for (uint32_t i = 0; i < 5; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = trace.set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    writes[0].pNext = &as_write;
    writes[1].pBufferInfo = &ray_info;
    writes[2].pBufferInfo = &hit_info;
    writes[3].pBufferInfo = &offset_info;
    writes[4].pBufferInfo = &size_info;
    // Written again for each batch: a refit changes the top-level handle, and growth changes the
    // buffers. The set must not be in use at this point, so the previous submission has to be
    // over.
    vkUpdateDescriptorSets(context->device, 5, writes, 0, nullptr);

    const uint32_t count = static_cast<uint32_t>(n);
    // One group per 64 rays, rounded up: 65 rays take 2 groups. The push constant carries the true
    // number of rays beside it.
    const uint64_t groups = (n + 63) / 64;
    split_dispatch_groups(groups, limits);  // refuses before anything is recorded
    const VulkanContext& ctx = *context;
    const TracePipeline& tp = trace;
    context->submit_immediate([&](VkCommandBuffer cmd) {
        // The structures were built in earlier submissions; this makes their writes visible to the
        // traversal.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                              VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
        record_dispatch_1d(cmd, ctx, tp.family.pipeline, tp.family.pipeline_layout, tp.set, &count, 4, groups);
        // Without this the host could read hit rows that the shader's writes have not reached yet.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<TraceHitRow> hits(n);
    // Just the rows of this batch are read; the buffer may be larger and hold rows of an earlier
    // one.
    trace_hits->download_buffer(hits.data(), n * sizeof(TraceHitRow), 0);

    const std::vector<int32_t> offsets = get_instance_primitive_offsets();
    std::vector<std::array<float, 12>> inverses(desc_.instances.size());
    // Inverses are worked out when the first hit on an instance needs one and are then used again,
    // so instances that no ray meets cost nothing.
    std::vector<uint8_t> have_inverse(desc_.instances.size(), 0);
    std::vector<SurfaceHit> out(n);
    for (uint64_t i = 0; i < n; ++i) {
        const TraceHitRow& h = hits[i];
        const ClosestHitRay& ray = rays[i];
        SurfaceHit& r = out[i];
        r.hit = h.hit != 0 ? 1 : 0;
        r.t = h.t;
        r.instance_id = h.instance;
        r.primitive_id = h.primitive;
        r.is_back_face = h.front_face == 0 ? 1 : 0;
        // A miss keeps the raw ids and `t` of its row, and its other fields stay at their
        // defaults.
        if (!r.hit) continue;
        // A merged cell's structure numbers its kept faces alone: the hit names its mesh's triangle.
        if (h.instance >= 0) r.primitive_id = world_placements.traced_triangle(static_cast<size_t>(h.instance), h.primitive);
        // Placed where the traced ray met the surface, handed back in the user's coordinates.
        r.position = to_user_f(frame(), to_traced(frame(), ray.origin) + ray.direction * r.t);
        // Identifiers come from the device: checked before they index host tables.
        if (h.instance < 0 || static_cast<size_t>(h.instance) >= desc_.instances.size()) continue;
        const size_t inst = static_cast<size_t>(h.instance);
        const InstanceRecord& ir = desc_.instances[inst];
        const MeshRecord& mesh = desc_.meshes[static_cast<size_t>(ir.mesh_id)];
        // Uses the mesh's triangle number found above and not the traced one. With an offset of 12
        // and a cell keeping triangles 3 and 5, traced primitive 1 is triangle 5 and gets the
        // global id 17.
        r.global_primitive_id = offsets[inst] + r.primitive_id;
        r.material_id = mesh.material_id;
        if (r.primitive_id < 0 || static_cast<size_t>(r.primitive_id) >= mesh.indices.size()) continue;
        const Int3 tri = mesh.indices[static_cast<size_t>(r.primitive_id)];
        // Decoded as the structures hold the triangle (an instance traced in world space as it was placed).
        const std::array<float, 12>& xf = placement.transforms.at(inst);
        const std::array<Vec3f, 3> corners =
            world_placements.corners(inst, mesh, static_cast<size_t>(ir.mesh_id), xf, tri);
        const Vec3f A = corners[0], B = corners[1], C = corners[2];
        Vec3f ng = normalize(cross(B - A, C - A));
        // The normal is turned to face against the ray, so it does not tell which side was hit;
        // is_back_face does.
        if (dot(ng, ray.direction) > 0.0f) ng = -ng;
        r.geometric_normal = ng;
        // Normals stay in object space even for an instance traced as a world-space copy, so they
        // need the instance's transform in either case.
        if (!mesh.normals.empty()) {
            if (!have_inverse[inst]) {
                inverses[inst] = invert_instance_transform(xf);
                have_inverse[inst] = 1;
            }
            const float u = h.u, v = h.v;
            // `u` and `v` weigh the second and third corner, and the first takes the rest: u = v =
            // 0.25 gives weights of 0.5, 0.25 and 0.25.
            const Vec3f n_obj = mesh.normals[static_cast<size_t>(tri.x)] * (1.0f - u - v) +
                                mesh.normals[static_cast<size_t>(tri.y)] * u +
                                mesh.normals[static_cast<size_t>(tri.z)] * v;
            Vec3f ns = normalize(transform_vector(inverses[inst], n_obj));
            // Turned separately from the geometric normal, since an interpolated normal near a
            // silhouette can lie on the other side of the ray.
            if (dot(ns, ray.direction) > 0.0f) ns = -ns;
            r.normal = ns;
        } else {
            r.normal = r.geometric_normal;
        }
    }
    return out;
}

float VulkanSceneManager::lidar_material_value(int32_t material_id, int32_t band, bool back_face) const {
    return material_band_value(material_id, band, back_face, "Vulkan LiDAR material spectrum is invalid");
}

float VulkanSceneManager::material_band_value(int32_t material_id, int32_t band, bool back_face,
                                              const char* outside_buffer) const {
    // An unknown material counts as 0 and is no error, unlike a band or an index out of range,
    // which throw.
    if (material_id < 0 || static_cast<size_t>(material_id) >= desc_.materials.size()) return 0.0f;
    if (band < 0 || band >= desc_.num_bands) throw std::out_of_range("Vulkan LiDAR band is invalid");
    const MaterialRecord& m = desc_.materials[static_cast<size_t>(material_id)];
    // A material's values lie one per band from its offset, and a two-sided one has its back face
    // after them. With 10 bands, offset 40 and band 3, the front is entry 43 and the back 53. The
    // sum is taken in 64 bits so that a large offset cannot wrap round into the buffer.
    int64_t index = static_cast<int64_t>(band) + m.offset;
    if (m.type == kMaterialTwoSided && back_face) index += desc_.num_bands;
    if (index < 0 || static_cast<uint64_t>(index) >= desc_.spectral_params.size())
        throw std::out_of_range(outside_buffer);
    return desc_.spectral_params[static_cast<size_t>(index)];
}

}  // namespace vexa::vulkan
