/*
 * Holds one scene as a host-side description and mirrors it in CUDA buffers and OptiX acceleration
 * structures that launches read. Setters store into the description through shared checks, and
 * either refresh their device table at once or leave it to the next build. A build fixes the
 * traced frame, builds a structure per mesh, per pattern of merged cells and per world-space copy,
 * then the instance structure over them, then bounds and tables. Moving an instance changes its
 * record or copy in place and leaves the scene pending until a refit. launch_scene_view turns the
 * state into the block of addresses and counts that programs read, with address 0 meaning absent.
 */
#include "nvidia/scene_manager.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <cstring>
#include <stdexcept>
#include <string>

#include "physics/cpu_threads.hpp"
#include "scene/mesh_orientation.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/shared_medium_faces.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_entry.hpp"
#include "scene/tie_reach.hpp"
#include "scene/traced_faces.hpp"
#include "scene/world_space.hpp"

namespace vexa::optix {

namespace {

// Allocates `bytes` and copies the host data into them, each step through cuda_check.
CUdeviceptr upload(const void* host, size_t bytes, const char* alloc_label, const char* copy_label) {
    const Api& a = api();
    void* p = nullptr;
    cuda_check(a.cudaMalloc(&p, bytes), alloc_label);
    // The copy's result is tested by hand so that the new block can be freed before cuda_check
    // reports the error; no caller holds the pointer yet, so nothing else could free it.
    if (const cudaError_t e = a.cudaMemcpy(p, host, bytes, cudaMemcpyHostToDevice)) {
        a.cudaFree(p);
        cuda_check(e, copy_label);
    }
    return reinterpret_cast<CUdeviceptr>(p);
}

// The byte count is elements times element size, so 10 triangles of three 32-bit indices ask for
// 120 bytes. Callers whose table may be empty, such as upload_spectral_params, test for that first
// and leave their pointer at 0, which the launch view passes on as absent.
template <class T>
CUdeviceptr upload_vector(const std::vector<T>& v, const char* alloc_label, const char* copy_label) {
    return upload(v.data(), v.size() * sizeof(T), alloc_label, copy_label);
}

// Takes the pointer by reference and zeroes it, so releasing the same member twice is harmless and
// a later test for 0 tells whether a buffer exists. The result of cudaFree is ignored, which lets
// the destructor and the cleanup paths use it.
void release(CUdeviceptr& p) {
    if (p) api().cudaFree(reinterpret_cast<void*>(p));
    p = 0;
}

}  // namespace

SceneManager::SceneManager(OptiXContext* ctx) : context(ctx) { desc.num_bands = 0; }

SceneManager::~SceneManager() {
    release_device_buffers();
    release_turbid_residency();
}

// With built cleared, refit_ias refuses to run until a build or a reuse sets it again. The dirty
// flag makes update_primitive_tables compute the areas and normals anew instead of keeping the
// last ones.
void SceneManager::mark_geometry_changed() {
    built = false;
    primitive_soa_dirty = true;
}

// built has to be read before mark_geometry_changed clears it. A second addition before the next
// build finds built false and skips the guard, whose flag is still set from the first; build()
// takes the flag back.
void SceneManager::mark_geometry_added() {
    if (built) guard.set_added_since_build(true);
    mark_geometry_changed();
}

// ---- description ----

int32_t SceneManager::add_mesh(std::vector<Vec3f> vertices, std::vector<Vec3f> normals, std::vector<Int3> indices,
                               int32_t material_id, std::vector<std::array<double, 3>> exact) {
    // The idle check stands before anything is stored, here and in the other setters, so a call it
    // refuses leaves the description and the device tables as they were.
    require_idle();
    MeshRecord m;
    m.vertices = std::move(vertices);
    m.normals = std::move(normals);
    m.indices = std::move(indices);
    m.material_id = material_id;
    const int32_t id = add_mesh_record(desc, std::move(m), std::move(exact));
    mark_geometry_added();
    return id;
}

int32_t SceneManager::add_instance(int32_t mesh_id, double x, double y, double z, double scale) {
    require_idle();
    const int32_t id = add_scaled_instance_record(desc, mesh_id, x, y, z, scale);
    mark_geometry_added();
    return id;
}

int32_t SceneManager::add_instance_xform(int32_t mesh_id, const float* transform, const double* exact) {
    require_idle();
    const int32_t id = add_instance_record(desc, mesh_id, transform, exact);
    mark_geometry_added();
    return id;
}

int64_t SceneManager::add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t count,
                                          const double* exact) {
    // Adding nothing returns the present instance count, which is the index the next instance
    // would take. It does so before the idle check and without marking the geometry changed, so a
    // built scene stays built.
    if (count == 0) return static_cast<int64_t>(desc.instances.size());
    require_idle();
    const int32_t id = add_instance_records(desc, mesh_id, transforms, static_cast<int64_t>(count), exact);
    mark_geometry_added();
    return id;
}

int32_t SceneManager::add_material(int32_t type, int32_t offset, const std::vector<float>& scalar_params) {
    require_idle();
    const int32_t id = add_material_record(desc, type, offset, scalar_params);
    // Once the device has records, the whole material table is sent again, because the buffer has
    // no spare room. Before that, the material waits in the description for the build.
    // upload_media must come second: it sizes the medium map by the device material count that
    // upload_materials has just set.
    if (has_device_records()) {
        upload_materials();
        upload_media();  // the medium of each device material
    }
    return id;
}

// The reference leads into the host vector only: a write through it reaches the device when
// upload_materials next runs, and the reference is lost when a material is added and the vector
// grows. at() throws for an id out of range, and a negative id becomes a huge size_t, so it throws
// as well.
MaterialRecord& SceneManager::material(int32_t id) {
    require_idle();
    return desc.materials.at(static_cast<size_t>(id));
}

void SceneManager::upload_spectral_params(std::vector<float> values) {
    require_idle();
    // Checked before the old table is released, so a refused set of values leaves both the host
    // and the device table in place.
    check_description_spectral_update(desc, 0, values);
    release(d_spectral_params);
    // Counted before the move on the next line, after which the argument no longer holds the
    // values.
    spectral_param_count = values.size();
    desc.spectral_params = std::move(values);
    if (!desc.spectral_params.empty())
        d_spectral_params = upload_vector(desc.spectral_params, "spectral alloc", "spectral upload");
}

// Overwrites a span of the existing table and can't make it longer: without a device table it
// throws, and the span is checked against the host table's size. Use upload_spectral_params to
// change the length.
void SceneManager::update_spectral_params(int32_t offset, const std::vector<float>& values) {
    require_idle();
    if (!d_spectral_params) throw std::runtime_error("Spectral params not uploaded yet");
    check_spectral_span(NativeBackend::optix, "spectral update", "update_spectral_params", offset,
                        static_cast<int64_t>(values.size()), desc.spectral_params.size());
    check_description_spectral_update(desc, offset, values);
    if (values.empty()) return;
    // The offset counts floats, since the address is cast to float* before the addition: offset 8
    // with 4 values writes bytes 32 to 47. The host copy is changed only after this succeeds, so a
    // failed copy leaves the description at the old values.
    cuda_check(api().cudaMemcpy(reinterpret_cast<float*>(d_spectral_params) + offset, values.data(),
                                values.size() * sizeof(float), cudaMemcpyHostToDevice),
               "spectral update");
    std::copy(values.begin(), values.end(), desc.spectral_params.begin() + offset);
}

void SceneManager::set_num_bands(int32_t n) {
    require_idle();
    set_description_num_bands(desc, n);
}

void SceneManager::set_sensor(const SensorConfig& config) {
    require_idle();
    desc.sensor = config;
}

void SceneManager::set_sensor_flag(bool terrain_following) {
    require_idle();
    desc.terrain_following = terrain_following;
}

void SceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    require_idle();
    set_description_thermal_mode(desc, enabled, std::move(wavelengths));
    // The old table is freed whether or not thermal mode stays on, and the pointer stays 0 when
    // the description ends up with no wavelengths. The launch view also withholds a table shorter
    // than the band count, so setting more bands later does not make programs read past its end.
    if (d_thermal_wavelengths) {
        cuda_check(api().cudaFree(reinterpret_cast<void*>(d_thermal_wavelengths)), "free thermal wavelengths");
        d_thermal_wavelengths = 0;
    }
    if (!desc.band_wavelengths.empty())
        d_thermal_wavelengths =
            upload_vector(desc.band_wavelengths, "allocate thermal wavelengths", "upload thermal wavelengths");
}

void SceneManager::set_populate_primitive_soa(bool enabled) {
    require_idle();
    // While the option is off, update_primitive_tables empties the areas, so turning it on must
    // force a fresh computation. Setting it on twice changes nothing. The tables themselves are
    // filled by the next build, refit or reuse, not here.
    if (enabled && !populate_primitive_soa) primitive_soa_dirty = true;
    populate_primitive_soa = enabled;
}

// Empties the description and the tables that follow it, but keeps the mesh buffers and
// acceleration structures. That is what lets build_reuse_gas take them up again once the same
// geometry has been described anew. Until then built is false.
void SceneManager::clear_for_reuse() {
    require_idle();
    auto free_labelled = [](CUdeviceptr& p, const char* label) {
        if (p) cuda_check(api().cudaFree(reinterpret_cast<void*>(p)), label);
        p = 0;
    };
    free_labelled(d_materials, "free reused materials");
    // The count has to fall with the table: the launch view hands it out as num_materials, the
    // limit programs test a material id against before they index the table.
    device_material_count = 0;
    free_labelled(d_emitter, "free reused emitter");
    free_labelled(d_spectral_params, "free reused spectra");
    free_labelled(d_thermal_wavelengths, "free reused thermal wavelengths");
    release(d_optical_turbid_media);
    release(d_material_medium_ids);
    release(d_instance_crowns);
    instance_crown_count = 0;
    clear_description_for_reuse(desc);
    // What the finders kept was of the meshes cleared.
    coincidence_kept = CoincidenceKept{};
    crowns_kept = CrownsKept{};
    built = false;
}

void SceneManager::set_optical_turbid_media(const std::vector<float>& lad, const std::vector<int32_t>& types,
                                            const std::vector<int32_t>& orientations,
                                            const std::vector<float>& lengths, const std::vector<int32_t>& ids) {
    require_idle();
    set_description_optical_turbid_media(desc, lad, types, orientations, lengths, ids);
    // Which faces are left out of the traced structures follows which meshes are media.
    if (built && (shared_medium_faces(desc) != shared_faces || merged_instances(desc) != merged)) build();
    // When the device already has records, the media, the material map and the instance crowns are
    // renewed at once. Otherwise they wait for the build, which uploads them with the materials.
    if (has_device_records()) upload_media();
}

// ---- per-primitive tables and attributes ----

int32_t SceneManager::n_primitives() const {
    // After a build with per-primitive tables, the last prefix sum is the total and the instances
    // need no walk. Without the tables the triangles are summed from the description, skipping
    // instances whose mesh id is out of range: two instances of a 100-triangle mesh and one of a
    // 50-triangle mesh give 250. Both ways stop at INT32_MAX.
    if (!instance_primitive_offsets.empty()) return instance_primitive_offsets.back();
    int64_t n = 0;
    for (const InstanceRecord& r : desc.instances)
        if (r.mesh_id >= 0 && static_cast<size_t>(r.mesh_id) < desc.meshes.size())
            n += static_cast<int64_t>(desc.meshes[static_cast<size_t>(r.mesh_id)].indices.size());
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

uint32_t SceneManager::total_triangles() const {
    uint64_t n = 0;
    // This sum follows the instances described now, not those of the last build, and it indexes
    // the meshes without a range test, so every instance must name an existing mesh.
    for (const InstanceRecord& r : desc.instances) n += desc.meshes[static_cast<size_t>(r.mesh_id)].indices.size();
    return static_cast<uint32_t>(n);
}

std::vector<int32_t> SceneManager::instance_triangle_counts() const {
    const std::vector<int64_t> counts = scene_instance_triangle_counts(desc);
    return std::vector<int32_t>(counts.begin(), counts.end());
}

std::vector<int32_t> SceneManager::get_primitive_mat_ids() const {
    // The ranges below come from the prefix sums, so the result is empty until a build, refit or
    // reuse has made the per-primitive tables.
    if (instance_primitive_offsets.empty()) return {};
    std::vector<int32_t> ids(static_cast<size_t>(instance_primitive_offsets.back()), 0);
    // The prefix sums describe the instances of the last build.
    const int64_t n = static_cast<int64_t>(
        std::min(instance_primitive_offsets.size() - 1, desc.instances.size()));
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static)
    // Each instance fills only its own range, so the threads write apart and need no lock. With
    // offsets {0, 100, 150} and mesh materials 3 and 5, entries 0 to 99 become 3 and entries 100
    // to 149 become 5.
    for (int64_t i = 0; i < n; ++i) {
        const int32_t mat = desc.meshes[static_cast<size_t>(desc.instances[static_cast<size_t>(i)].mesh_id)].material_id;
        std::fill(ids.begin() + instance_primitive_offsets[static_cast<size_t>(i)],
                  ids.begin() + instance_primitive_offsets[static_cast<size_t>(i) + 1], mat);
    }
    return ids;
}

namespace {

// Replaces a per-primitive device table of floats, reallocating when the size changes.
void replace_values(CUdeviceptr& d, uint64_t& count, const std::vector<float>& v, const char* alloc_label,
                    const char* copy_label) {
    // A table of the same size keeps its allocation and is overwritten in place, so its device
    // address stays the same. Any other size, zero included, frees it here, which is why the empty
    // case below only has to clear the count.
    if (d && count != v.size()) release(d);
    if (v.empty()) {
        count = 0;
        return;
    }
    if (!d) {
        void* p = nullptr;
        cuda_check(api().cudaMalloc(&p, v.size() * sizeof(float)), alloc_label);
        d = reinterpret_cast<CUdeviceptr>(p);
    }
    count = v.size();
    cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(d), v.data(), v.size() * sizeof(float), cudaMemcpyHostToDevice),
               copy_label);
}

}  // namespace

void SceneManager::set_primitive_temperatures(std::vector<float> values) {
    require_idle();
    set_description_primitive_temperatures(desc, std::move(values), NativeBackend::optix);
    // The count kept beside the buffer is compared with n_primitives() when a launch view is made.
    // A table of another length is accepted here but reaches the programs as absent.
    replace_values(d_primitive_temperatures, primitive_temperature_count, desc.primitive_temperatures,
                   "primitive temperatures alloc", "primitive temperatures upload");
}

void SceneManager::set_primitive_emissivities(std::vector<float> values) {
    require_idle();
    set_description_primitive_emissivities(desc, std::move(values), NativeBackend::optix);
    replace_values(d_primitive_emissivities, primitive_emissivity_count, desc.primitive_emissivities,
                   "primitive emissivities alloc", "primitive emissivities upload");
}

void SceneManager::set_primitive_sif_spectra(std::vector<float> spectra, int32_t bands) {
    require_idle();
    set_description_primitive_sif_spectra(desc, std::move(spectra), bands, NativeBackend::optix);
    const bool had = d_primitive_sif_spectra != 0;
    // The buffer and its count are dropped together before the upload, and the count is set again
    // only after it. If the upload throws, what remains is an absent table, not a count without a
    // buffer.
    release(d_primitive_sif_spectra);
    primitive_sif_count = 0;
    if (!desc.primitive_sif_spectra.empty()) {
        d_primitive_sif_spectra =
            upload_vector(desc.primitive_sif_spectra, had ? "primitive sif spectra realloc" : "primitive sif spectra alloc",
                          "primitive sif spectra upload");
        primitive_sif_count = desc.primitive_sif_spectra.size();
    }
}

void SceneManager::set_instance_sif_spectra(std::vector<float> spectra, int32_t bands) {
    require_idle();
    set_description_instance_sif_spectra(desc, std::move(spectra), bands, NativeBackend::optix);
    // No device count is kept for this table; the launch view checks the host vector's size
    // against bands times instances instead.
    release(d_instance_sif_spectra);
    if (!desc.instance_sif_spectra.empty())
        d_instance_sif_spectra =
            upload_vector(desc.instance_sif_spectra, "instance sif spectra alloc", "instance sif spectra upload");
}

void SceneManager::set_instance_turbid_thermal_state(std::vector<float> t_sunlit, std::vector<float> t_shaded,
                                                     std::vector<float> sunlit_fraction, std::vector<float> emissivity) {
    require_idle();
    set_description_instance_turbid_thermal_state(desc, std::move(t_sunlit), std::move(t_shaded),
                                                  std::move(sunlit_fraction), std::move(emissivity),
                                                  NativeBackend::optix);
    // All four buffers are dropped before any is uploaded. Their order is fixed: sunlit
    // temperature, shaded temperature, sunlit fraction, emissivity. launch_scene_view reads them
    // by these indices and hands them over only when all four exist with one value per instance.
    for (auto& p : d_instance_turbid) release(p);
    static const char* labels[4] = {"instance turbid sunlit temperature upload", "instance turbid shaded temperature upload",
                                    "instance turbid sunlit fraction upload", "instance turbid emissivity upload"};
    for (int i = 0; i < 4; ++i)
        if (!desc.instance_turbid_thermal[static_cast<size_t>(i)].empty())
            d_instance_turbid[i] = upload_vector(desc.instance_turbid_thermal[static_cast<size_t>(i)], labels[i], labels[i]);
}

void SceneManager::set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                                  std::vector<float> joint, std::vector<float> direct_joint,
                                                  std::vector<float> bounds_min, std::vector<float> bounds_max,
                                                  std::vector<int32_t> grid_dims, int32_t bands, int32_t stride,
                                                  int32_t theta_bins, int32_t phi_bins) {
    require_idle();
    // The shared rule checks everything before it stores; a refusal leaves the fields set before in place.
    set_description_instance_sif_source_fields(
        desc,
        InstanceSifSourceFields{std::move(spatial), std::move(orientation), std::move(joint), std::move(direct_joint),
                                std::move(bounds_min), std::move(bounds_max), std::move(grid_dims), bands, stride,
                                theta_bins, phi_bins},
        NativeBackend::optix);
    for (auto& p : d_sif_fields) release(p);
    release(d_sif_grid_dims);
    static const char* labels[6] = {"instance SIF spatial field upload", "instance SIF orientation field upload",
                                    "instance SIF joint field upload", "instance SIF direct joint field upload",
                                    "instance SIF bounds min upload", "instance SIF bounds max upload"};
    try {
        // The index order is part of the layout: 0 spatial, 1 orientation, 2 joint, 3 direct
        // joint, 4 lower bounds, 5 upper bounds. upload_traced_sif_bounds and launch_scene_view
        // rely on it. An empty field is skipped and its pointer stays 0.
        for (int i = 0; i < 6; ++i)
            if (!desc.sif_fields[static_cast<size_t>(i)].empty())
                d_sif_fields[i] = upload_vector(desc.sif_fields[static_cast<size_t>(i)], labels[i], labels[i]);
        if (!desc.sif_grid_dims.empty())
            d_sif_grid_dims = upload_vector(desc.sif_grid_dims, "instance SIF grid dimensions upload",
                                            "instance SIF grid dimensions upload");
        upload_traced_sif_bounds();
    } catch (...) {
        // A failed upload leaves no fields rather than host and device fields that differ.
        clear_instance_sif_source_fields();
        throw;
    }
}

// The SIF fields' bounds in the traced frame, where the launches look their collisions up (after every change of
// the fields or of the frame).
void SceneManager::upload_traced_sif_bounds() {
    for (int k = 0; k < 2; ++k) {
        // Released before the test for empty, so that clearing the fields also removes the bounds
        // derived from them.
        release(d_traced_sif_bounds[k]);
        const std::vector<float>& user = desc.sif_fields[static_cast<size_t>(4 + k)];
        if (user.empty()) continue;
        std::vector<float> traced(user.size());
        // Bounds are stored as x, y, z triples, so i % 3 picks the axis of the frame's origin.
        // With an origin of 1000 on x, a bound of 1002.5 becomes 2.5. The user's own values stay
        // in the description, ready to be shifted again when a refit moves the frame.
        for (size_t i = 0; i < user.size(); ++i) traced[i] = static_cast<float>(user[i] - placement.frame.origin[i % 3]);
        d_traced_sif_bounds[k] = upload_vector(traced, "instance SIF bounds upload", "instance SIF bounds upload");
    }
}

void SceneManager::clear_primitive_temperatures() {
    require_idle();
    desc.primitive_temperatures.clear();
    release(d_primitive_temperatures);
    primitive_temperature_count = 0;
}

void SceneManager::clear_primitive_emissivities() {
    require_idle();
    desc.primitive_emissivities.clear();
    release(d_primitive_emissivities);
    primitive_emissivity_count = 0;
}

void SceneManager::clear_primitive_sif_spectra() {
    require_idle();
    // The band count is shared: launch_scene_view uses it to size the primitive, instance and
    // field SIF tables alike. At zero bands, spectra still held for instances or fields no longer
    // match their expected size and are left out of the view.
    desc.n_sif_bands = 0;
    desc.primitive_sif_spectra.clear();
    release(d_primitive_sif_spectra);
    primitive_sif_count = 0;
}

void SceneManager::clear_instance_sif_spectra() {
    require_idle();
    desc.instance_sif_spectra.clear();
    release(d_instance_sif_spectra);
}

void SceneManager::clear_instance_turbid_thermal_state() {
    require_idle();
    clear_description_instance_turbid_thermal_state(desc);
    for (auto& p : d_instance_turbid) release(p);
}

void SceneManager::clear_instance_sif_source_fields() {
    require_idle();
    clear_description_instance_sif_source_fields(desc);
    for (auto& p : d_sif_fields) release(p);
    for (auto& p : d_traced_sif_bounds) release(p);
    release(d_sif_grid_dims);
}

// ---- device side ----

void SceneManager::build_gas(int32_t i) { build_gas(gpu_meshes[static_cast<size_t>(i)], false); }

// Builds g's structure, or with `refit` updates it in place for its vertices' new places (same handle); a world
// copy's is built to allow that.
void SceneManager::build_gas(GpuMesh& g, bool refit) {
    const Api& a = api();
    OptixBuildInput in;
    in.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    // The build input stores pointers to this array and to flags below, not their contents, so
    // both must live until optixAccelBuild has been called.
    const CUdeviceptr vb[1] = {g.vertices};
    // No geometry flag is set, so any-hit programs stay enabled. radiance_any_hit depends on this
    // to ignore faces the ray has already crossed and to weigh coincident ones.
    const unsigned flags[1] = {OPTIX_GEOMETRY_FLAG_NONE};
    in.triangleArray.vertexBuffers = vb;
    in.triangleArray.numVertices = static_cast<unsigned>(g.vertex_count);
    in.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    in.triangleArray.vertexStrideInBytes = 12;
    // When some faces are left out, the structure is built over the shorter index list. OptiX then
    // numbers primitives within that list, and prim_map leads back to the mesh's own numbers: with
    // triangles 0, 2 and 5 kept, primitive 1 is mesh triangle 2. A traced_count of -1 means that
    // all triangles are traced.
    in.triangleArray.indexBuffer = g.traced ? g.traced : g.indices;
    in.triangleArray.numIndexTriplets = static_cast<unsigned>(g.traced_count >= 0 ? g.traced_count : g.triangle_count);
    in.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    in.triangleArray.indexStrideInBytes = 12;
    in.triangleArray.flags = flags;
    in.triangleArray.numSbtRecords = 1;
    // Tells a scene mesh from the rest by address: anything outside the storage of gpu_meshes, so
    // a world copy or a pattern, is built to allow updates. OptiX wants an update to use the flags
    // of the original build, and this test gives the same answer on both calls.
    const bool copy = &g < gpu_meshes.data() || &g >= gpu_meshes.data() + gpu_meshes.size();
    OptixAccelBuildOptions opt;
    opt.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE | (copy ? OPTIX_BUILD_FLAG_ALLOW_UPDATE : 0);
    opt.operation = refit ? OPTIX_BUILD_OPERATION_UPDATE : OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes;
    optix_check(a.optixAccelComputeMemoryUsage(context->optix_context, &opt, &in, 1, &sizes), "gas mem");
    void* temp = nullptr;
    // An update has its own scratch size, so the same choice between the two sizes is made here
    // and in the build call below.
    cuda_check(a.cudaMalloc(&temp, refit ? sizes.tempUpdateSizeInBytes : sizes.tempSizeInBytes), "gas temp");
    if (!refit) {
        release(g.gas_buffer);
        void* out = nullptr;
        // The scratch buffer is freed by hand before the error is raised, since it belongs to no
        // member. The old structure is already gone by then, so its pointer stays 0.
        if (const cudaError_t e = a.cudaMalloc(&out, sizes.outputSizeInBytes)) {
            a.cudaFree(temp);
            cuda_check(e, "gas out");
        }
        g.gas_buffer = reinterpret_cast<CUdeviceptr>(out);
        g.gas_size = sizes.outputSizeInBytes;
    }
    const OptixResult r = a.optixAccelBuild(context->optix_context, context->stream, &opt, &in, 1,
                                            reinterpret_cast<CUdeviceptr>(temp),
                                            refit ? sizes.tempUpdateSizeInBytes : sizes.tempSizeInBytes, g.gas_buffer,
                                            g.gas_size, &g.gas_handle, nullptr, 0);
    // Scratch memory is released before the result is checked, so a refused build does not leak
    // it.
    a.cudaFree(temp);
    optix_check(r, "gas build");
}

namespace {
// g traces the triangles of m that `left_out` (flags by triangle, or null) keeps: only those, each with its mesh's
// number. A structure that keeps none holds the first triangle as a point (a structure of no triangles is no build
// input), which no ray meets.
void set_traced_faces(GpuMesh& g, const MeshRecord& m, const std::vector<char>* left_out) {
    // Cleared first, with the count at -1, so a mesh that now traces all its faces goes back to
    // its plain index buffer even if an earlier call had left some out.
    for (CUdeviceptr* p : {&g.traced, &g.prim_map}) release(*p);
    g.traced_count = -1;
    TracedFaces faces = traced_faces(m.indices.size(), left_out);
    if (faces.all) return;
    std::vector<Int3> tris = kept_triangles(m, faces);
    if (tris.empty() && !m.indices.empty()) {
        // All three corners are the mesh's first vertex, which gives a triangle of no area. Its
        // map entry 0 keeps the map as long as the index list.
        tris.push_back(Int3{m.indices[0].x, m.indices[0].x, m.indices[0].x});
        faces.kept.push_back(0);
    }
    // Reached only by a mesh without triangles. traced_count stays at -1, and build_gas uses the
    // mesh's own count, which is 0.
    if (tris.empty()) return;
    g.traced = upload_vector(tris, "mesh idx", "mesh idx");
    // The programs read the map as int32 (mesh triangle numbers are int32 throughout).
    g.prim_map = upload_vector(faces.kept, "mesh idx", "mesh idx");
    // Taken from the list as uploaded, so it counts the stand-alone point triangle too and always
    // agrees with the index buffer that build_gas reads.
    g.traced_count = static_cast<int32_t>(tris.size());
}
}  // namespace

// A copy per instance of the meshes traced in world space, placed and built.
void SceneManager::build_world_copies() {
    for (GpuMesh& g : world_copies)
        for (CUdeviceptr* p : {&g.vertices, &g.normals, &g.indices, &g.traced, &g.prim_map, &g.gas_buffer}) release(*p);
    world_copies.clear();
    // -1 marks an instance traced through its mesh's or its pattern's structure. The table has one
    // entry per instance of this build, so readers test the index against its size to cope with
    // instances added later.
    world_copy_of.assign(desc.instances.size(), -1);
    const std::vector<char> world = scene_world_space_meshes(desc);
    for (size_t i = 0; i < desc.instances.size(); ++i) {
        const InstanceRecord& r = desc.instances[i];
        if (!world[static_cast<size_t>(r.mesh_id)]) continue;
        const MeshRecord& m = desc.meshes[static_cast<size_t>(r.mesh_id)];
        // The index is taken before the copy is appended, so it names the new entry.
        // place_world_copy finds the copy again through this table, which therefore has to be
        // filled before the call at the end of the loop.
        world_copy_of[i] = static_cast<int32_t>(world_copies.size());
        GpuMesh& g = world_copies.emplace_back();
        g.vertex_count = static_cast<int32_t>(m.vertices.size());
        g.triangle_count = static_cast<int32_t>(m.indices.size());
        g.material_id = m.material_id;
        g.indices = upload_vector(m.indices, "mesh idx", "mesh idx");
        // A mesh added since the last build has no flags yet: all its faces are traced. A merged cell's pattern
        // leaves out its mesh's faces and those it shares with its neighbours.
        const size_t mesh = static_cast<size_t>(r.mesh_id);
        const int32_t pat = i < merged.pattern.size() ? merged.pattern[i] : -1;
        const std::vector<char>* left_out = pat >= 0 ? &merged.patterns[static_cast<size_t>(pat)].flags
                                            : mesh < shared_faces.size() ? &shared_faces[mesh]
                                                                         : nullptr;
        // The traced faces and the index buffer have to be in place before the copy is placed,
        // because place_world_copy builds the structure from them. The new copy's vertex pointer
        // is still 0, and that is how it knows to build and not refit.
        set_traced_faces(g, m, left_out);
        place_world_copy(i);
    }
}

void SceneManager::release_patterns() {
    // The mesh's buffers are borrowed.
    for (GpuMesh& g : pattern_meshes) {
        release(g.traced);
        release(g.prim_map);
        release(g.gas_buffer);
    }
    pattern_meshes.clear();
}

// One structure per pattern of merged cells, over its mesh's vertices with its own traced triangles (primitive
// numbers as the mesh's, so hits decode as the mesh's).
void SceneManager::build_patterns() {
    release_patterns();
    pattern_meshes.reserve(merged.patterns.size());
    for (const MergedInstances::Pattern& p : merged.patterns) {
        const GpuMesh& src = gpu_meshes[static_cast<size_t>(p.mesh)];
        GpuMesh& g = pattern_meshes.emplace_back();
        // These three addresses belong to the scene mesh. The patterns must therefore be built
        // after the mesh buffers of the same build, and be built again whenever those are
        // replaced.
        g.vertices = src.vertices;
        g.normals = src.normals;
        g.indices = src.indices;
        g.vertex_count = src.vertex_count;
        g.triangle_count = src.triangle_count;
        g.material_id = src.material_id;
        g.traced = 0;
        g.prim_map = 0;
        set_traced_faces(g, desc.meshes[static_cast<size_t>(p.mesh)], &p.flags);
        build_gas(g, false);
    }
}

// The packed merged cells in the traced frame (after every build and refit: the frame may move).
void SceneManager::upload_merged_media() {
    release(d_merged_ints);
    release(d_merged_floats);
    // Set to 0 before the early return, so a scene without merged cells gives the launch view
    // nothing to hand over.
    merged_instance_count = 0;
    if (!merged.any()) return;
    const MergedMediaPacked packed = pack_merged_media(merged, placement.frame);
    d_merged_ints = upload_vector(packed.ints, "merged media alloc", "merged media upload");
    if (!packed.floats.empty())
        d_merged_floats = upload_vector(packed.floats, "merged media alloc", "merged media upload");
    // The first packed integer is the number of instances covered. launch_scene_view compares it
    // with the scene's present count and drops the tables when they differ.
    merged_instance_count = packed.ints[0];
}

// Instance i's copy placed by its transform as it is now in the traced frame (place_traced_vertices, as on the other
// back ends), its structure built, or refitted once built.
void SceneManager::place_world_copy(size_t i) {
    const InstanceRecord& r = desc.instances[i];
    const MeshRecord& m = desc.meshes[static_cast<size_t>(r.mesh_id)];
    GpuMesh& g = world_copies[static_cast<size_t>(world_copy_of[i])];
    std::vector<Vec3f> v(m.vertices.size()), n(m.normals.size());
    if (!v.empty()) place_traced_vertices(placement, desc, static_cast<int32_t>(i), &v.data()->x);
    // Normals are turned by the cofactors of the transform, which keeps them perpendicular to the
    // surface under unequal scales. Scaling x by 2 takes the edge (1, -1, 0) to (2, -1, 0) and the
    // normal (1, 1, 0) to (1, 2, 0), whose dot product is still 0. The length is left as it comes
    // out, since hit decoding normalizes.
    const NormalCofactors c = normal_cofactors(r.transform);
    for (size_t k = 0; k < n.size(); ++k) n[k] = apply_normal_cofactors(c, m.normals[k]);
    // A copy that already has vertices has been built before. Its counts can't have changed since,
    // so the new positions fit the old buffers.
    const bool refit = g.vertices != 0;
    if (!refit) {
        g.vertices = upload_vector(v, "mesh verts", "mesh verts");
        if (!n.empty()) g.normals = upload_vector(n, "mesh norms", "mesh norms");
        build_gas(g, false);
        return;
    }
    // Overwriting in place keeps the buffer addresses, so the hit-group rows and instance tables
    // that hold them stay valid after a move.
    cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(g.vertices), v.data(), v.size() * sizeof(Vec3f),
                                cudaMemcpyHostToDevice), "mesh verts");
    if (!n.empty())
        cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(g.normals), n.data(), n.size() * sizeof(Vec3f),
                                    cudaMemcpyHostToDevice), "mesh norms");
    build_gas(g, true);
}

// Instance i's record: its transform and its mesh's structure, or its world copy's under the identity.
OptixInstance SceneManager::instance_record(size_t i) const {
    const InstanceRecord& r = desc.instances[i];
    // A world copy takes precedence over a pattern throughout this record: in the transform, the
    // hit-group offset and the structure handle. An index past the end of either table counts as
    // having neither.
    const int32_t copy = i < world_copy_of.size() ? world_copy_of[i] : -1;
    OptixInstance o;
    std::memset(&o, 0, sizeof(o));
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(o.transform, copy >= 0 ? kIdentity : placement.transforms[i].data(), sizeof(o.transform));
    // The id is the instance's index in the description. The hit programs use it to look up
    // primitive offsets and merged cells, so the order of records must follow the order of
    // instances.
    o.instanceId = static_cast<unsigned>(i);
    // Hit groups: two records per mesh, then two per world copy, then two per pattern.
    const int32_t pat = i < merged.pattern.size() ? merged.pattern[i] : -1;
    // The order of rows must match hitgroup_records. With 3 meshes and 2 world copies, mesh 1
    // starts at record 2, copy 0 at 2 x 3 = 6 and pattern 0 at 2 x (3 + 2) = 10.
    o.sbtOffset = 2u * static_cast<unsigned>(copy >= 0 ? gpu_meshes.size() + static_cast<size_t>(copy)
                                             : pat >= 0 ? gpu_meshes.size() + world_copies.size() + static_cast<size_t>(pat)
                                                        : static_cast<size_t>(r.mesh_id));
    o.visibilityMask = 255;
    o.flags = OPTIX_INSTANCE_FLAG_NONE;
    o.traversableHandle = copy >= 0 ? world_copies[static_cast<size_t>(copy)].gas_handle
                          : pat >= 0 ? pattern_meshes[static_cast<size_t>(pat)].gas_handle
                                     : gpu_meshes[static_cast<size_t>(r.mesh_id)].gas_handle;
    return o;
}

namespace {
// Whether any instance of the scene has triangles that may coincide with others: only then do closest-hit traces
// weigh ties over the tie window (the CPU's filter and the Vulkan query follow the same flag).
bool scene_weighs_ties(const SceneDescription& d, const std::vector<std::vector<char>>& left_out,
                       const MergedInstances& merged, CoincidenceKept& kept) {
    const std::vector<char> flags = coincident_instances_kept(d, kept, &left_out, &merged);
    return std::find(flags.begin(), flags.end(), char{1}) != flags.end();
}
}  // namespace

void SceneManager::build_ias() {
    const Api& a = api();
    // Needs the left-out faces and merged cells of the present scene, so build() computes those
    // first. The flag does not shape the structure; it reaches the launches through the view.
    weighs_ties = scene_weighs_ties(desc, shared_faces, merged, coincidence_kept);
    std::vector<OptixInstance> recs(desc.instances.size());
    // Each record copies the handle of a structure below it, so the meshes, patterns and world
    // copies must all be built before this loop.
    for (size_t i = 0; i < recs.size(); ++i) recs[i] = instance_record(i);
    release(d_instance_records);
    if (!recs.empty()) d_instance_records = upload_vector(recs, "ias inst", "ias inst");
    OptixBuildInput in;
    in.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    in.instanceArray.instances = d_instance_records;
    in.instanceArray.numInstances = static_cast<unsigned>(recs.size());
    OptixAccelBuildOptions opt;
    // refit_ias updates this structure in place, which OptiX allows only if the build asked for
    // it, and it has to repeat the same flags.
    opt.buildFlags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    opt.operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes;
    optix_check(a.optixAccelComputeMemoryUsage(context->optix_context, &opt, &in, 1, &sizes), "ias mem");
    void* temp = nullptr;
    cuda_check(a.cudaMalloc(&temp, sizes.tempSizeInBytes), "ias temp");
    // Frees the scratch buffer before a failed allocation is raised. The instance structure's own
    // buffers are members and are left for the next build or the destructor.
    auto fail_cuda = [&](cudaError_t e, const char* label) {
        if (e) {
            a.cudaFree(temp);
            cuda_check(e, label);
        }
    };
    release(d_ias_output);
    void* out = nullptr;
    fail_cuda(a.cudaMalloc(&out, sizes.outputSizeInBytes), "ias out");
    d_ias_output = reinterpret_cast<CUdeviceptr>(out);
    ias_output_size = sizes.outputSizeInBytes;
    // The update scratch buffer is allocated along with the structure and kept, so a refit needs
    // no allocation of its own. refit_ias takes its absence as a sign that there is no structure
    // to update.
    release(d_ias_update);
    void* upd = nullptr;
    fail_cuda(a.cudaMalloc(&upd, sizes.tempUpdateSizeInBytes), "ias update buf");
    d_ias_update = reinterpret_cast<CUdeviceptr>(upd);
    ias_update_size = sizes.tempUpdateSizeInBytes;
    const OptixResult r = a.optixAccelBuild(context->optix_context, context->stream, &opt, &in, 1,
                                            reinterpret_cast<CUdeviceptr>(temp), sizes.tempSizeInBytes, d_ias_output,
                                            ias_output_size, &ias_handle, nullptr, 0);
    a.cudaFree(temp);
    optix_check(r, "ias build");
}

void SceneManager::upload_instance_tables() {
    for (CUdeviceptr* p : {&d_instance_mesh_ids, &d_instance_transforms, &d_mesh_vertex_ptrs, &d_mesh_index_ptrs,
                           &d_mesh_tri_counts, &d_mesh_material_ids})
        release(*p);
    // The counts fall to 0 together with the buffers and are set again only after the last upload.
    // A scene without instances, or a failed upload, therefore leaves a count of 0.
    instance_table_count = 0;
    max_mesh_triangles = 0;
    if (desc.instances.empty() || gpu_meshes.empty()) return;
    std::vector<int32_t> mesh_ids, tri_counts, mats;
    std::vector<float> xf;
    std::vector<uint64_t> vptr, iptr;
    // An instance traced in world space reads its placed copy (a mesh row after the scene's meshes) under the
    // identity: the triangles the launches place are the ones traced.
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (size_t i = 0; i < desc.instances.size(); ++i) {
        const InstanceRecord& r = desc.instances[i];
        const int32_t copy = i < world_copy_of.size() ? world_copy_of[i] : -1;
        // Rows for world copies follow those of the scene's meshes: with 3 meshes, copy 1 is row
        // 4. The per-mesh tables below are filled in the same order, meshes first and then copies.
        mesh_ids.push_back(copy >= 0 ? static_cast<int32_t>(desc.meshes.size()) + copy : r.mesh_id);
        const float* t = copy >= 0 ? kIdentity : placement.transforms[i].data();
        // Twelve floats per instance, the three rows of a 3x4 transform, so instance i starts at
        // float 12 x i.
        xf.insert(xf.end(), t, t + 12);
    }
    int32_t most = 0;
    for (size_t m = 0; m < desc.meshes.size(); ++m) {
        tri_counts.push_back(static_cast<int32_t>(desc.meshes[m].indices.size()));
        mats.push_back(desc.meshes[m].material_id);
        vptr.push_back(gpu_meshes[m].vertices);
        iptr.push_back(gpu_meshes[m].indices);
        // Only the scene's meshes are compared. A world copy has as many triangles as the mesh it
        // was made from, so it can't raise the maximum.
        most = std::max(most, tri_counts.back());
    }
    for (const GpuMesh& g : world_copies) {
        tri_counts.push_back(g.triangle_count);
        mats.push_back(g.material_id);
        vptr.push_back(g.vertices);
        iptr.push_back(g.indices);
    }
    d_instance_mesh_ids = upload_vector(mesh_ids, "instance mesh ids alloc", "instance mesh ids upload");
    d_instance_transforms = upload_vector(xf, "instance transforms alloc", "instance transforms upload");
    d_mesh_vertex_ptrs = upload_vector(vptr, "mesh vertex ptrs alloc", "mesh vertex ptrs upload");
    d_mesh_index_ptrs = upload_vector(iptr, "mesh index ptrs alloc", "mesh index ptrs upload");
    d_mesh_tri_counts = upload_vector(tri_counts, "mesh tri counts alloc", "mesh tri counts upload");
    d_mesh_material_ids = upload_vector(mats, "mesh material ids alloc", "mesh material ids upload");
    instance_table_count = static_cast<int32_t>(desc.instances.size());
    max_mesh_triangles = most;
}

void SceneManager::upload_materials_emitter_media() {
    upload_materials();
    upload_emitter();
    // The two counters are allocated once and kept through later builds. The device only ever adds
    // to them, and collect_stopped_walks counts by difference, so the last seen values must start
    // at zero together with a new buffer.
    if (!d_stopped_walks) {
        const uint64_t zero[2] = {0, 0};
        d_stopped_walks = upload(zero, sizeof(zero), "stopped walks alloc", "stopped walks upload");
        stopped_walks_seen = {};
    }
    // Comes after upload_materials, whose device count sets the length of the material-to-medium
    // map.
    upload_media();
}

void SceneManager::upload_materials() {
    // With no materials described there is nothing to send, and the device table and its count are
    // left as they are.
    if (desc.materials.empty()) return;
    release(d_materials);
    d_materials = upload_vector(desc.materials, "mat", "mat");
    device_material_count = desc.materials.size();
}

void SceneManager::upload_emitter() {
    // The record has a fixed size, so an existing buffer is overwritten in place and its address
    // does not change.
    if (d_emitter)
        cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(d_emitter), &desc.emitter, sizeof(EmitterConfig),
                                    cudaMemcpyHostToDevice),
                   "emitter update");
    else
        d_emitter = upload(&desc.emitter, sizeof(EmitterConfig), "emit", "emit");
}

void SceneManager::upload_media() {
    release(d_optical_turbid_media);
    release(d_material_medium_ids);
    if (!desc.optical_turbid_media.empty())
        d_optical_turbid_media =
            upload_vector(desc.optical_turbid_media, "optical turbid medium alloc", "optical turbid medium upload");
    if (!desc.material_medium_ids.empty()) {
        // One entry per device material: materials added after the media were set have none (-1).
        std::vector<int32_t> ids = desc.material_medium_ids;
        // Programs index this map by any id below the device material count, so a shorter one
        // would be read past its end. A map of 3 entries with 5 device materials gains two entries
        // of -1.
        if (ids.size() < device_material_count) ids.resize(static_cast<size_t>(device_material_count), -1);
        d_material_medium_ids = upload_vector(ids, "material medium map alloc", "material medium map upload");
    }
    upload_instance_crowns();
}

void SceneManager::upload_instance_crowns() {
    release(d_instance_crowns);
    instance_crown_count = 0;
    // Crowns only matter to walks through media. Without media or instances the table stays absent
    // with a count of 0.
    if (desc.optical_turbid_media.empty() || desc.instances.empty()) return;
    const std::vector<int32_t> crowns = medium_crowns_kept(desc, crowns_kept, &merged);
    d_instance_crowns = upload_vector(crowns, "instance crowns alloc", "instance crowns upload");
    instance_crown_count = static_cast<int32_t>(crowns.size());
}

void SceneManager::update_primitive_tables() {
    const bool per_primitive = populate_primitive_soa || desc.thermal_mode || desc.sif_only;
    // When no mode needs per-primitive data, the device tables are freed and the host offsets
    // emptied. The empty offsets send n_primitives() back to counting from the description and
    // make get_primitive_mat_ids return nothing.
    if (!per_primitive) {
        release(d_instance_primitive_offsets);
        for (CUdeviceptr* p : {&d_instance_mesh_ids, &d_instance_transforms, &d_mesh_vertex_ptrs, &d_mesh_index_ptrs,
                               &d_mesh_tri_counts, &d_mesh_material_ids})
            release(*p);
        instance_table_count = 0;
        max_mesh_triangles = 0;
        instance_primitive_offsets.clear();
        primitive_areas.clear();
        return;
    }
    // The offsets are prefix sums with one more entry than there are instances: meshes of 100 and
    // 50 triangles give {0, 100, 150}. The last entry is the total, and the launch view tests for
    // exactly this length. Sums beyond INT32_MAX are held there.
    instance_primitive_offsets.clear();
    for (const int64_t offset : scene_instance_primitive_offsets(desc))
        instance_primitive_offsets.push_back(static_cast<int32_t>(std::min<int64_t>(offset, INT32_MAX)));
    if (populate_primitive_soa) {
        // Areas and normals are costly in a large scene, so they are computed again only after
        // geometry was added or an instance moved. The offsets and instance tables are renewed on
        // every call.
        if (primitive_soa_dirty) {
            const size_t n = static_cast<size_t>(instance_primitive_offsets.back());
            primitive_areas.assign(n, 0.0f);
            primitive_normals.assign(n, Vec3f{0.0f, 0.0f, 1.0f});
            const int64_t ni = static_cast<int64_t>(desc.instances.size());
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 8)
            // Instances differ in triangle count, hence the dynamic schedule. Each writes only
            // from its own offset on, so no two threads touch the same entry. The transform is the
            // user's, not the traced one.
            for (int64_t i = 0; i < ni; ++i) {
                const InstanceRecord& r = desc.instances[static_cast<size_t>(i)];
                const MeshRecord& m = desc.meshes[static_cast<size_t>(r.mesh_id)];
                for (size_t t = 0; t < m.indices.size(); ++t) {
                    const size_t p = static_cast<size_t>(instance_primitive_offsets[static_cast<size_t>(i)]) + t;
                    const Int3 tri = m.indices[t];
                    // The one row every lane reports: its area and normal hold for triangles of any size.
                    const PrimitiveGeometryRow row = primitive_geometry_row(
                        r.transform.data(), m.vertices[static_cast<size_t>(tri.x)],
                        m.vertices[static_cast<size_t>(tri.y)], m.vertices[static_cast<size_t>(tri.z)], m.material_id,
                        static_cast<int32_t>(i), static_cast<int32_t>(t));
                    primitive_areas[p] = row.area;
                    primitive_normals[p] = row.normal;
                }
            }
            primitive_soa_dirty = false;
        }
    } else {
        primitive_areas.clear();
    }
    release(d_instance_primitive_offsets);
    if (!instance_primitive_offsets.empty())
        d_instance_primitive_offsets =
            upload_vector(instance_primitive_offsets, "primitive int alloc", "primitive int upload");
    // These tables take the traced transforms, so the placement must already be up to date when
    // this runs, as it is in build() and refit_ias().
    upload_instance_tables();
}

void SceneManager::build() {
    require_idle();
    if (desc.meshes.empty() && desc.instances.empty()) throw std::runtime_error("Scene is empty, nothing to build");
    // Comes before everything that reads the meshes, since the finders, the uploads and the
    // structures below must all see the same orientation.
    orient_medium_boundaries(desc);
    const Api& a = api();
    // A build looks at the whole scene: refits look again where instances moved since.
    coincidence_kept = CoincidenceKept{};
    crowns_kept = CrownsKept{};
    // Meshes described without any instance are placed once each under the identity. These
    // instances are written into the description and stay there, so a later build finds them and
    // adds no more.
    if (desc.instances.empty()) {
        const auto identity = scale_translate_transform(1.0f, 0.0f, 0.0f, 0.0f);
        for (size_t i = 0; i < desc.meshes.size(); ++i) add_instance_record(desc, static_cast<int32_t>(i), identity.data());
        mark_geometry_changed();
    }
    // The frame, centres and instance transforms are decided first: the vertices uploaded below,
    // the world copies and the instance records must all be in the same frame.
    placement = traced_placement(desc);
    frame_tiled = tiling_active(desc.repetitive);
    gpu_meshes.resize(desc.meshes.size());
    // Left-out faces and merged cells are found before any structure is built, because the mesh,
    // pattern and world-copy structures are all made from them.
    shared_faces = shared_medium_faces(desc);
    merged = merged_instances(desc);
    place_merged_cells(placement, merged, desc);
    for (size_t i = 0; i < desc.meshes.size(); ++i) {
        const MeshRecord& m = desc.meshes[i];
        GpuMesh& g = gpu_meshes[i];
        release(g.vertices);
        release(g.normals);
        release(g.indices);
        release(g.traced);
        g.vertex_count = static_cast<int32_t>(m.vertices.size());
        g.triangle_count = static_cast<int32_t>(m.indices.size());
        g.material_id = m.material_id;
        const std::array<double, 3>& c = placement.mesh_centres[i];
        // A mesh whose centre is the origin uses its vertices as they are. For others
        // traced_mesh_vertices gives the vertices that go with the centre. The centres are then
        // fixed in the structures, which is why refit_ias passes them back to traced_placement.
        g.vertices = c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0
                         ? upload_vector(m.vertices, "mesh verts", "mesh verts")
                         : upload_vector(traced_mesh_vertices(desc, static_cast<int32_t>(i), c), "mesh verts", "mesh verts");
        g.indices = upload_vector(m.indices, "mesh idx", "mesh idx");
        set_traced_faces(g, m, &shared_faces[i]);
        if (!m.normals.empty()) g.normals = upload_vector(m.normals, "mesh norms", "mesh norms");
        build_gas(static_cast<int32_t>(i));
    }
    // The order of these calls matters. Patterns borrow the mesh buffers just uploaded, hit-group
    // offsets of patterns depend on the number of world copies, and the instance structure needs
    // the handles of all three kinds.
    build_patterns();
    build_world_copies();
    build_ias();
    upload_merged_media();
    // Records what the structures were built from, so that build_reuse_gas can check a newly given
    // description against it.
    built_geometry = built_geometry_of(desc);
    guard.set_added_since_build(false);
    compute_scene_bounds();
    upload_materials_emitter_media();
    update_primitive_tables();
    (void)a;
    built = true;
    guard.set_moves_pending(false);
    // Goes up on each build and refit, so anything derived from the placed geometry can tell that
    // it is out of date.
    ++geometry_build_revision;
}

void SceneManager::compute_scene_bounds() {
    // The SIF bounds are stored relative to the frame, and this method runs after each change of
    // frame, in build and refit alike.
    upload_traced_sif_bounds();
    std::tie(traced_lo, traced_hi) = traced_box_bounds(placement, desc);
    tie_reach_size = vexa::tie_reach_size(placement, desc, scene_world_space_meshes(desc));
    // Two boxes are kept: the one above, in the traced frame, goes to the launches, while this one
    // holds the described extents in the user's coordinates.
    const auto [lo, hi] = scene_instance_box_bounds(desc);
    min_x = lo.x;
    max_x = hi.x;
    min_y = lo.y;
    max_y = hi.y;
    min_height = lo.z;
    max_height = hi.z;
}

void SceneManager::build_reuse_gas() {
    require_idle();
    if (gpu_meshes.empty()) throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    // The structures are kept as they are, so the geometry described now has to match the one they
    // were built from. Only the materials, emitter, media and per-primitive tables are renewed
    // below.
    check_reuse_of_build(desc, built_geometry);
    // Media given again may merge the cells otherwise: built again.
    if (merged_instances(desc) != merged) {
        build();
        return;
    }
    upload_materials_emitter_media();
    update_primitive_tables();
    built = true;
}

void SceneManager::refit_ias() {
    require_idle();
    if (!built || !d_instance_records || !d_ias_update)
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    // The frame follows the moved instances (the meshes' structures keep their centres): moved, every instance is
    // placed again.
    // Cells moved out of their lattice (or into one) are merged otherwise: built again. Cells moved together keep
    // their structures; their lattices follow them.
    MergedInstances now = merged_instances(desc);
    // Decided before anything is changed: if the cells no longer share the structures built for
    // them, an update can't express it and a full build takes over.
    if (!traces_alike(now, merged)) {
        build();
        return;
    }
    merged = std::move(now);
    // The old mesh centres are passed in because the vertex buffers were made for them and are not
    // uploaded again. Only the frame and the instance transforms may change here.
    TracedPlacement moved = traced_placement(desc, &placement.mesh_centres);
    const bool reframed = moved.frame != placement.frame;
    // Cells whose lattice point moved are placed again (their lattice follows the cells); the others keep theirs.
    const std::vector<std::array<double, 3>> was = std::move(placement.lattice_translations);
    placement = std::move(moved);
    place_merged_cells(placement, merged, desc);
    auto lattice_placed = [&](size_t i) { return lattice_point_moved(was, placement.lattice_translations, i); };
    frame_tiled = tiling_active(desc.repetitive);
    bool replace = reframed;
    // Stops at the first cell that moved. If neither the frame nor any lattice point changed, the
    // records already written by update_instance_transform are current and the whole upload is
    // skipped.
    for (size_t i = 0; i < desc.instances.size() && !replace; ++i) replace = lattice_placed(i);
    if (replace) {
        std::vector<OptixInstance> recs(desc.instances.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            // Copies hold their vertices in the traced frame, so a new frame moves all of them,
            // while an unchanged frame moves only those whose lattice point changed. The others
            // were already placed when their instance was updated.
            if (i < world_copy_of.size() && world_copy_of[i] >= 0 && (reframed || lattice_placed(i)))
                place_world_copy(i);
            recs[i] = instance_record(i);
        }
        if (!recs.empty())
            cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(d_instance_records), recs.data(),
                                        recs.size() * sizeof(OptixInstance), cudaMemcpyHostToDevice),
                       "ias inst");
    }
    OptixBuildInput in;
    in.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    in.instanceArray.instances = d_instance_records;
    // An update must have as many instances as the build did. Adding one clears built, so the
    // check at the top throws before this point.
    in.instanceArray.numInstances = static_cast<unsigned>(desc.instances.size());
    OptixAccelBuildOptions opt;
    opt.buildFlags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    opt.operation = OPTIX_BUILD_OPERATION_UPDATE;
    optix_check(api().optixAccelBuild(context->optix_context, context->stream, &opt, &in, 1, d_ias_update,
                                      ias_update_size, d_ias_output, ias_output_size, &ias_handle, nullptr, 0),
                "ias refit");
    // Waits for the update and for the transform copies queued before it, so the structure is
    // complete when the scene stops being marked as pending.
    api().cudaStreamSynchronize(context->stream);
    // Everything a run reads of the instances' places follows them: the box primary rays enter by, the
    // per-instance transforms and the primitive normals and areas.
    compute_scene_bounds();
    update_primitive_tables();
    weighs_ties = scene_weighs_ties(desc, shared_faces, merged, coincidence_kept);
    // Crowns moved apart are two; moved together, one.
    upload_instance_crowns();
    upload_merged_media();
    guard.set_moves_pending(false);
    ++geometry_build_revision;
}

void SceneManager::update_instance_transform(int32_t id, const float* transform, const double* exact) {
    require_idle();
    check_instance_id("update_instance_transform", id, desc.instances.size());
    set_instance_record_transform(desc, id, transform, exact);
    // A moved cell is where it is put until the refit finds its lattice again.
    if (static_cast<size_t>(id) < placement.lattice_translations.size())
        placement.lattice_translations[static_cast<size_t>(id)] = {NAN, NAN, NAN};
    // Before the first build there is no placement, and the new transform only waits in the
    // description. Afterwards it is converted to the present frame at once; whether the frame
    // itself should move is left to the refit.
    if (static_cast<size_t>(id) < placement.transforms.size())
        placement.transforms[static_cast<size_t>(id)] = traced_instance_transform(placement, desc, id);
    primitive_soa_dirty = true;
    // The structures keep the old place until the refit: no run may begin on the two mixed.
    if (built) guard.set_moves_pending(true);
    const size_t i = static_cast<size_t>(id);
    // A world copy has its position in its vertices, so moving it means placing them again and
    // refitting its own structure. The instance structure still has the old box around it until
    // refit_ias runs.
    if (i < world_copy_of.size() && world_copy_of[i] >= 0) {
        place_world_copy(i);  // its record (the identity, the same structure) stays
        return;
    }
    // Each OptixInstance takes 80 bytes and starts with its 48-byte transform, so instance 3 is
    // written at byte 240 and the rest of its record is untouched. The copy is queued on the
    // stream that refit_ias uses, and so comes before the update that reads it.
    if (d_instance_records)
        cuda_check(api().cudaMemcpyAsync(reinterpret_cast<char*>(d_instance_records) + 80u * static_cast<size_t>(id),
                                         placement.transforms[i].data(), 48, cudaMemcpyHostToDevice, context->stream),
                   "update inst xform");
}

void SceneManager::update_emitter_direction(Vec3f direction) {
    require_idle();
    set_description_emitter_direction(desc, direction);
    description_changed();
}

// Frees the device side and also clears the host tables of media, temperatures, emissivities,
// thermal state and SIF, so host and device agree that there are none. Meshes, instances and
// materials stay in the description, and a later build can start from them.
void SceneManager::release_device_buffers() {
    for (GpuMesh& g : gpu_meshes) {
        release(g.vertices);
        release(g.normals);
        release(g.indices);
        release(g.traced);
        release(g.prim_map);
        release(g.gas_buffer);
    }
    release_patterns();
    merged = {};
    gpu_meshes.clear();
    for (GpuMesh& g : world_copies)
        for (CUdeviceptr* p : {&g.vertices, &g.normals, &g.indices, &g.traced, &g.prim_map, &g.gas_buffer}) release(*p);
    world_copies.clear();
    world_copy_of.clear();
    for (CUdeviceptr* p : {&d_ias_output, &d_ias_update, &d_instance_records, &d_materials, &d_spectral_params,
                           &d_emitter, &d_thermal_wavelengths, &d_optical_turbid_media, &d_material_medium_ids,
                           &d_instance_crowns,
                           &d_instance_primitive_offsets, &d_primitive_temperatures, &d_primitive_emissivities,
                           &d_primitive_sif_spectra, &d_instance_sif_spectra, &d_sif_grid_dims, &d_instance_mesh_ids,
                           &d_instance_transforms, &d_mesh_vertex_ptrs, &d_mesh_index_ptrs, &d_mesh_tri_counts,
                           &d_mesh_material_ids, &d_stopped_walks, &d_merged_ints, &d_merged_floats})
        release(*p);
    merged_instance_count = 0;
    // Has to follow the release of the counters: a new buffer starts at zero, and old seen values
    // would make the next difference wrong.
    stopped_walks_seen = {};
    instance_crown_count = 0;
    for (auto& p : d_instance_turbid) release(p);
    for (auto& p : d_sif_fields) release(p);
    for (auto& p : d_traced_sif_bounds) release(p);
    release_observation_cache();
    observation_fingerprint = 0;
    ias_handle = 0;
    device_material_count = 0;
    primitive_temperature_count = primitive_emissivity_count = primitive_sif_count = 0;
    desc.optical_turbid_media.clear();
    desc.material_medium_ids.clear();
    desc.primitive_temperatures.clear();
    desc.primitive_emissivities.clear();
    clear_description_instance_turbid_thermal_state(desc);
    desc.primitive_sif_spectra.clear();
    desc.instance_sif_spectra.clear();
    desc.n_sif_bands = 0;
    clear_description_instance_sif_source_fields(desc);
    instance_table_count = 0;
    max_mesh_triangles = 0;
    built = false;
    guard.set_moves_pending(false);
}

// ---- launch view ----

void SceneManager::collect_stopped_walks() const {
    // The device counters only grow, so each call counts what was added since the last one: with
    // {3, 1} seen before and {5, 1} now, {2, 0} goes to the guard. Without a buffer nothing has
    // been counted yet.
    if (!d_stopped_walks) return;
    uint64_t words[2] = {0, 0};
    cuda_check(api().cudaMemcpy(words, reinterpret_cast<const void*>(d_stopped_walks), sizeof(words),
                                cudaMemcpyDeviceToHost),
               "stopped walks download");
    const StoppedWalks now{words[0], words[1]};
    guard.count_stopped_walks(now - stopped_walks_seen);
    stopped_walks_seen = now;
}

LaunchSceneView SceneManager::launch_scene_view() const {
    LaunchSceneView v;
    // Zero is the value for absent everywhere in the view, so any table that fails a check below
    // can simply be left unset.
    std::memset(static_cast<void*>(&v), 0, sizeof(v));
    v.stopped_walks = d_stopped_walks;
    v.ias_handle = ias_handle;
    v.materials = d_materials;
    v.num_materials = static_cast<int32_t>(device_material_count);
    v.spectral_params = d_spectral_params;
    v.emitter = d_emitter;
    v.num_emitters = d_emitter ? 1 : 0;
    v.sensor = desc.sensor;
    v.num_bands = desc.num_bands;
    // In a repeated scene the horizontal bounds are those of one tile, from 0 to its size,
    // whatever the geometry's own extent. The heights come from the traced box in both cases.
    if (desc.repetitive.num_repetitions >= 1) {
        v.bounds_min[0] = 0.0f;
        v.bounds_min[1] = 0.0f;
        v.bounds_max[0] = desc.repetitive.scene_x_size;
        v.bounds_max[1] = desc.repetitive.scene_y_size;
    } else {
        v.bounds_min[0] = traced_lo.x;
        v.bounds_min[1] = traced_lo.y;
        v.bounds_max[0] = traced_hi.x;
        v.bounds_max[1] = traced_hi.y;
    }
    v.bounds_min[2] = traced_lo.z;
    v.bounds_max[2] = traced_hi.z;
    // Replaces the plain sensor copied above. It needs the bounds just filled in, so it can't move
    // ahead of them.
    v.sensor = near_scene_sensor(frame(), desc.sensor, Vec3f{v.bounds_min[0], v.bounds_min[1], v.bounds_min[2]},
                                 Vec3f{v.bounds_max[0], v.bounds_max[1], v.bounds_max[2]},
                                 desc.repetitive.num_repetitions >= 1, desc.terrain_following);
    v.sky_uniform_offset = desc.sky.uniform_offset;
    v.sky_hw_offset = desc.sky.hw_offset;
    v.sun_direction[0] = desc.sky.hw_sun_direction[0];
    v.sun_direction[1] = desc.sky.hw_sun_direction[1];
    v.sun_direction[2] = desc.sky.hw_sun_direction[2];
    v.sky_directional_offset = desc.sky.directional_offset;
    v.num_repetitions = desc.repetitive.num_repetitions;
    v.scene_x_size = desc.repetitive.scene_x_size;
    v.scene_y_size = desc.repetitive.scene_y_size;
    v.mesh_material_ids = d_mesh_material_ids;
    v.num_meshes = static_cast<int32_t>(gpu_meshes.size());
    v.emission_mode = static_cast<uint8_t>(desc.emission_mode);
    v.thermal_mode = desc.thermal_mode ? 1 : 0;
    // A table that does not cover what the programs index reaches them as absent, never as a short buffer.
    v.thermal_wavelengths =
        desc.band_wavelengths.size() >= static_cast<size_t>(std::max(desc.num_bands, 0)) ? d_thermal_wavelengths : 0;
    v.terrain_following = desc.terrain_following ? 1 : 0;
    // Programs work in the traced frame, so height 0 of the user's coordinates has to be
    // converted, as does the measurement plane below.
    v.ground_z = to_traced_z(frame(), 0.0);
    v.weighs_ties = weighs_ties ? 1 : 0;
    v.tie_reach_size = tie_reach_size;
    v.measurement_plane_height = to_traced_z(frame(), desc.measurement_plane_height);
    const int32_t np = n_primitives();
    v.n_primitives = np;
    // Tables per primitive are handed over only when their length matches exactly: with 250
    // primitives, a table of 200 temperatures becomes address 0. Programs can then index without
    // testing the length.
    v.primitive_temperatures = primitive_temperature_count == static_cast<uint64_t>(np) ? d_primitive_temperatures : 0;
    v.instance_primitive_offsets =
        instance_primitive_offsets.size() == desc.instances.size() + 1 ? d_instance_primitive_offsets : 0;
    v.primitive_emissivities = primitive_emissivity_count == static_cast<uint64_t>(np) ? d_primitive_emissivities : 0;
    const uint64_t ni = desc.instances.size();
    // All or nothing: one missing or wrongly sized table of the four leaves all four addresses at
    // 0, so programs never see a partial state.
    bool thermal_state = true;
    for (int k = 0; k < 4; ++k) thermal_state &= d_instance_turbid[k] && desc.instance_turbid_thermal[static_cast<size_t>(k)].size() == ni;
    if (thermal_state) {
        v.instance_turbid_temperature_sunlit = d_instance_turbid[0];
        v.instance_turbid_temperature_shaded = d_instance_turbid[1];
        v.instance_turbid_sunlit_fraction = d_instance_turbid[2];
        v.instance_turbid_emissivity = d_instance_turbid[3];
    }
    v.primitive_sif_spectra =
        primitive_sif_count == static_cast<uint64_t>(desc.n_sif_bands) * static_cast<uint64_t>(np) ? d_primitive_sif_spectra
                                                                                                    : 0;
    const uint64_t nsb = static_cast<uint64_t>(std::max(desc.n_sif_bands, 0));
    if (desc.instance_sif_spectra.size() == nsb * ni) v.instance_sif_spectra = d_instance_sif_spectra;
    const uint64_t c = static_cast<uint64_t>(desc.spatial_cell_stride),
                   o = static_cast<uint64_t>(desc.orientation_theta_bins) * static_cast<uint64_t>(desc.orientation_phi_bins);
    const auto& f = desc.sif_fields;
    // Sizes for 2 bands, 8 cells, 4 x 3 orientation bins and 6 instances: spatial 2 x 8 x 6 = 96,
    // orientation 12 x 2 x 6 = 144, joint 12 x 2 x 8 x 6 = 1152. The two joint fields may be
    // empty, but a direct joint field must be as long as the joint one.
    const bool fields = f[0].size() == nsb * c * ni && f[1].size() == o * nsb * ni &&
                        (f[2].empty() || f[2].size() == o * nsb * c * ni) && (f[3].empty() || f[3].size() == f[2].size()) &&
                        f[4].size() == 3 * ni && f[5].size() == 3 * ni && desc.sif_grid_dims.size() == 3 * ni;
    if (fields) {
        v.sif_spatial_spectra = d_sif_fields[0];
        v.sif_orientation_spectra = d_sif_fields[1];
        v.sif_joint_spectra = d_sif_fields[2];
        v.sif_direct_joint_spectra = d_sif_fields[3];
        // The bounds come from the tables shifted into the traced frame, not from the user's own
        // in d_sif_fields[4] and [5], because collisions are looked up in traced coordinates.
        v.sif_bounds_min = d_traced_sif_bounds[0];
        v.sif_bounds_max = d_traced_sif_bounds[1];
        v.sif_grid_dims = d_sif_grid_dims;
    }
    v.spatial_cell_stride = desc.spatial_cell_stride;
    v.orientation_theta_bins = desc.orientation_theta_bins;
    v.orientation_phi_bins = desc.orientation_phi_bins;
    v.n_sif_bands = desc.n_sif_bands;
    v.sif_only = desc.sif_only ? 1 : 0;
    v.instance_mesh_ids = d_instance_mesh_ids;
    v.instance_transforms = d_instance_transforms;
    v.mesh_tri_counts = d_mesh_tri_counts;
    // The per-instance tables count instances of the last build; newer instances are not in its structure.
    v.instance_table_count = instance_table_count == static_cast<int32_t>(ni) ? instance_table_count : 0;
    v.max_mesh_triangles = max_mesh_triangles;
    v.mesh_vertex_ptrs = d_mesh_vertex_ptrs;
    v.mesh_index_ptrs = d_mesh_index_ptrs;
    v.optical_turbid_media = d_optical_turbid_media;
    v.num_optical_turbid_media = static_cast<int32_t>(desc.optical_turbid_media.size());
    v.material_medium_ids = d_material_medium_ids;
    // Crowns of the last build's instances; newer instances are their own crowns.
    v.instance_crowns = instance_crown_count == static_cast<int32_t>(ni) ? d_instance_crowns : 0;
    v.num_instance_crowns = instance_crown_count == static_cast<int32_t>(ni) ? instance_crown_count : 0;
    // Merged cells of the last build's instances; with newer instances, none (every lookup the identity).
    if (merged_instance_count > 0 && merged_instance_count == static_cast<int32_t>(ni)) {
        v.merged_media_ints = d_merged_ints;
        v.merged_media_floats = d_merged_floats;
    }
    // Runs last because it is given the view itself, with all the fields above already filled in.
    if (v.emission_mode == 1 || v.emission_mode == 2) merge_passive_observation_sources(v);
    return v;
}

// Rows follow the numbering used by instance_record: meshes, world copies, patterns. That method
// doubles the row number, so each row stands for two consecutive hit-group records. A prim_map of
// 0 means that primitives already carry the mesh's numbers. Rows hold raw device addresses, so
// they must be fetched again after a build, while a refit keeps them valid.
std::vector<GeometryHitData> SceneManager::hitgroup_records() const {
    std::vector<GeometryHitData> rows;
    rows.reserve(gpu_meshes.size());
    for (const GpuMesh& g : gpu_meshes) rows.push_back(GeometryHitData{g.vertices, g.normals, g.prim_map, g.indices, g.material_id, 0});
    for (const GpuMesh& g : world_copies)
        rows.push_back(GeometryHitData{g.vertices, g.normals, g.prim_map, g.indices, g.material_id, 0});
    // Each pattern numbers its own triangles.
    for (const GpuMesh& g : pattern_meshes)
        rows.push_back(GeometryHitData{g.vertices, g.normals, g.prim_map, g.indices, g.material_id, 0});
    return rows;
}

}  // namespace vexa::optix
