#pragma once
// The scene of the NVIDIA back end: the shared scene description, its device copies, one geometry acceleration
// structure per mesh and one instance structure, the per-primitive tables, and the view of it all that every
// launch receives.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nvidia/launch_records.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/turbid_field_resident.hpp"
#include "nvidia/turbid_resident.hpp"
#include "physics/joint_records.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_description_setters.hpp"
#include "scene/scene_frame.hpp"
#include "scene/scene_run_guard.hpp"
#include "turbid/domain_commit.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_state_table.hpp"
#include "turbid/turbid_tables.hpp"

namespace vexa::optix {

struct GpuMesh {
    CUdeviceptr vertices = 0;
    CUdeviceptr normals = 0;
    CUdeviceptr indices = 0;
    // The triangles traced when some are left out (scene/shared_medium_faces.hpp): only those, and the mesh's number
    // of each (prim_map), so that a hit decodes as the mesh's; traced_count of them (-1: all, no map).
    CUdeviceptr traced = 0;
    CUdeviceptr prim_map = 0;
    int32_t traced_count = -1;
    int32_t vertex_count = 0;
    int32_t triangle_count = 0;
    int32_t material_id = 0;
    OptixTraversableHandle gas_handle = 0;
    CUdeviceptr gas_buffer = 0;
    uint64_t gas_size = 0;
};

class SceneManager : public SceneDescriptionSetters<SceneManager> {
public:
    explicit SceneManager(OptiXContext* context);
    ~SceneManager();
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;

    // Scene description.
    // `exact`: the caller's values in double precision where given so (one per vertex, 12 per transform).
    int32_t add_mesh(std::vector<Vec3f> vertices, std::vector<Vec3f> normals, std::vector<Int3> indices,
                     int32_t material_id = 0, std::vector<std::array<double, 3>> exact = {});
    int32_t add_instance(int32_t mesh_id, double x = 0, double y = 0, double z = 0, double scale = 1);
    int32_t add_instance_xform(int32_t mesh_id, const float* transform, const double* exact = nullptr);
    int64_t add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t count,
                                const double* exact = nullptr);
    int32_t add_material(int32_t type, int32_t offset, const std::vector<float>& scalar_params = {});
    MaterialRecord& material(int32_t id);
    void upload_spectral_params(std::vector<float> values);
    void update_spectral_params(int32_t offset, const std::vector<float>& values);
    void set_num_bands(int32_t n);
    void set_sensor(const SensorConfig& config);
    void set_sensor_flag(bool terrain_following);
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    void set_populate_primitive_soa(bool enabled);
    void clear_for_reuse();
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density, const std::vector<int32_t>& leaf_angle_types,
                                  const std::vector<int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int32_t>& material_medium_ids);

    // Per-primitive attributes and tables.
    int32_t n_primitives() const;
    uint32_t total_triangles() const;
    std::vector<int32_t> instance_triangle_counts() const;
    std::vector<int32_t> get_primitive_mat_ids() const;
    const std::vector<int32_t>& get_instance_primitive_offsets() const { return instance_primitive_offsets; }
    const std::vector<float>& get_primitive_areas() const { return primitive_areas; }
    const std::vector<Vec3f>& get_primitive_normals() const { return primitive_normals; }
    const std::vector<float>& get_primitive_temperatures() const { return desc.primitive_temperatures; }
    const std::vector<float>& get_primitive_emissivities() const { return desc.primitive_emissivities; }
    void set_primitive_temperatures(std::vector<float> values);
    void set_primitive_emissivities(std::vector<float> values);
    void set_primitive_sif_spectra(std::vector<float> spectra, int32_t bands);
    void set_instance_sif_spectra(std::vector<float> spectra, int32_t bands);
    void set_instance_turbid_thermal_state(std::vector<float> t_sunlit, std::vector<float> t_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                        std::vector<float> joint, std::vector<float> direct_joint,
                                        std::vector<float> bounds_min, std::vector<float> bounds_max,
                                        std::vector<int32_t> grid_dims, int32_t n_sif_bands,
                                        int32_t spatial_cell_stride, int32_t theta_bins, int32_t phi_bins);
    void clear_primitive_temperatures();
    void clear_primitive_emissivities();
    void clear_primitive_sif_spectra();
    void clear_instance_sif_spectra();
    void clear_instance_turbid_thermal_state();
    void clear_instance_sif_source_fields();

    // Device side.
    void build();
    void build_reuse_gas();
    void refit_ias();
    void update_instance_transform(int32_t id, const float* transform, const double* exact = nullptr);
    void update_emitter_direction(Vec3f direction);
    void release_device_buffers();

    // Accessors.
    bool is_built() const { return built; }
    uint64_t geometry_build_revision_count() const { return geometry_build_revision; }
    bool has_gpu_meshes() const { return !gpu_meshes.empty(); }
    uint64_t num_instances() const { return desc.instances.size(); }
    uint64_t num_optical_turbid_media() const { return desc.optical_turbid_media.size(); }
    const std::vector<int32_t>& material_medium_ids() const { return desc.material_medium_ids; }
    const std::vector<OpticalTurbidMedium>& optical_turbid_media() const { return desc.optical_turbid_media; }
    int32_t num_emitters() const { return d_emitter ? 1 : 0; }
    bool thermal_mode() const { return desc.thermal_mode; }
    const std::vector<float>& band_wavelengths() const { return desc.band_wavelengths; }
    bool is_populate_primitive_soa() const { return populate_primitive_soa; }
    int32_t num_bands() const { return desc.num_bands; }
    const SceneDescription& description() const { return desc; }
    // The warning of the last build's merging of grids (grid_rounding_warning of the scene it built).
    const std::string& built_grid_warning() const { return merged.warning; }
    const std::string& built_crown_warning() const { return crowns_kept.warning; }
    const SceneRunGuard& run_guard() const { return guard; }
    // The frame the scene is traced in (scene/scene_frame.hpp), as of the last build or refit: the launches' points
    // enter it and their answers leave it.
    const SceneFrame& frame() const { return placement.frame; }

    LaunchSceneView launch_scene_view() const;
    // Adds the walks that the launches since the last call ended where they could not go on to the run guard's
    // count (the device counter is read back, never reset).
    void collect_stopped_walks() const;
    std::vector<GeometryHitData> hitgroup_records() const;

    JointThermoPhysiologyResult joint_result;
    // nvidia/joint_solver.cpp: the generations and counters of committed joint solves and the device element
    // values of the last one (owned).
    struct JointGeneration {
        uint64_t joint_generation = 0, mesh_generation = 0, turbid_generation = 0, iteration_dispatches = 0,
                 scalar_downloads = 0, element_downloads = 0;
        CUdeviceptr values = 0;
        JointGeneration() = default;
        JointGeneration(const JointGeneration&) = delete;
        JointGeneration& operator=(const JointGeneration&) = delete;
        ~JointGeneration();
    } joint_generation;
    void commit_joint_generation(JointThermoPhysiologyResult&& result, CUdeviceptr values,
                                 uint64_t iteration_dispatches, uint64_t scalar_downloads);
    OptiXContext* context;
    bool built = false;
    std::vector<std::vector<char>> shared_faces;  // by mesh: faces not traced, as of the last build
    uint64_t geometry_build_revision = 0;
    std::vector<GpuMesh> gpu_meshes;
    BuiltGeometry built_geometry;  // what gpu_meshes and the IAS hold
    // The instances traced in world space (scene/world_space.hpp) as every back end traces them: each a copy of its
    // mesh placed by its transform, a structure of its own handed to OptiX under the identity (its hit points then
    // come from the placed corners); moved by refitting that structure.
    std::vector<GpuMesh> world_copies;
    std::vector<int32_t> world_copy_of;  // by instance: its copy in world_copies, -1 when traced in object space
    // Cells of one medium traced merged (scene/merged_instances.hpp), as of the last build or refit: one structure
    // per pattern over its mesh's buffers (it owns only its traced triangles and structure), which the instances of
    // that pattern reference; the packed form the walks read, its lattices in the traced frame.
    MergedInstances merged;
    std::vector<GpuMesh> pattern_meshes;
    CUdeviceptr d_merged_ints = 0, d_merged_floats = 0;
    int32_t merged_instance_count = 0;  // instances the packed form covers (0: none merged)
    OptixTraversableHandle ias_handle = 0;
    // Whether any triangles may coincide (scene/coincident_surfaces.hpp), as of the last build or refit.
    bool weighs_ties = false;
    // What the coincident-surface and crown finders found at the build, for refits to look again only where
    // instances moved.
    CoincidenceKept coincidence_kept;
    CrownsKept crowns_kept;
    float tie_reach_size = 0.0f;  // the largest placed triangle's size (scene/tie_reach.hpp)
    CUdeviceptr d_ias_output = 0;
    uint64_t ias_output_size = 0;
    CUdeviceptr d_instance_records = 0;
    CUdeviceptr d_ias_update = 0;
    uint64_t ias_update_size = 0;
    CUdeviceptr d_materials = 0;
    uint64_t device_material_count = 0;
    CUdeviceptr d_spectral_params = 0;
    uint64_t spectral_param_count = 0;
    CUdeviceptr d_optical_turbid_media = 0;
    CUdeviceptr d_material_medium_ids = 0;
    CUdeviceptr d_instance_crowns = 0;  // by instance (scene/medium_crowns.hpp)
    int32_t instance_crown_count = 0;
    CUdeviceptr d_emitter = 0;
    CUdeviceptr d_stopped_walks = 0;            // uint64 counts of walks ended where they could not go on, by cause
    mutable StoppedWalks stopped_walks_seen;    // their values at the last collect_stopped_walks
    float max_height = 0, min_height = 0, min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // the user's box
    Vec3f traced_lo{}, traced_hi{};  // the same box in the traced frame
    // The frame, the meshes' centres (fixed by the build: their structures hold their vertices re-centred) and the
    // instances' traced transforms.
    TracedPlacement placement;
    CUdeviceptr d_thermal_wavelengths = 0;
    turbid::TurbidDomainRegistry turbid_domains;
    turbid::TurbidStateTable turbid_states;
    turbid::TurbidFieldTable turbid_fields;
    // Resident Turbid tables (nvidia/turbid_commit.cpp): device copies of the committed domains and states.
    ResidentStateTable resident_states;
    ResidentDomainTable resident_domains;
    turbid::TurbidDomainResidencyCounters domain_counters;
    turbid::TurbidStateResidencyCounters state_counters;
    std::string armed_commit_failure;  // stage at which the next commit fails; empty when disarmed
    void inject_commit_failure(const std::string& stage);
    void commit_turbid_domains(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids);
    turbid::TurbidDomainResidencySnapshot snapshot_turbid_domain_residency() const;
    ResidentDomainView resident_domain_buffers(uint64_t domain_id) const;
    void commit_turbid_state(turbid::TurbidStateTable& staged);
    turbid::TurbidStateResidencySnapshot snapshot_turbid_state_residency() const;
    // nvidia/turbid_state_reduction.cpp: device reduction per owner group and per-sample readback.
    std::vector<turbid::TurbidAggregationGroup> aggregate_resident_turbid_state(const turbid::TurbidStateToken& token,
                                                                                const std::vector<uint8_t>& codes);
    turbid::TurbidStateSampleValues download_turbid_state_values(const turbid::TurbidStateToken& token,
                                                                 const std::vector<uint64_t>& indices,
                                                                 const std::vector<uint8_t>& codes) const;
    // nvidia/turbid_processes.cpp: install a process run's device state (buffers made by the run).
    void commit_turbid_radiation_state(turbid::TurbidStateTable& staged, const turbid::TurbidStateToken& token,
                                       CUdeviceptr values, CUdeviceptr convergence, CUdeviceptr direct_spectra,
                                       CUdeviceptr diffuse_spectra, int32_t band_count);
    void commit_turbid_physiology_state(turbid::TurbidStateTable& staged, const turbid::TurbidStateToken& token,
                                        CUdeviceptr values, CUdeviceptr convergence);
    // nvidia/turbid_field_commit.cpp: resident fields, their commit, device lookups and readbacks.
    turbid::TurbidFieldResidencyCounters field_counters;
    ResidentFieldTable resident_fields;
    // Passive observation sources of thermal and SIF launches (nvidia/observation_sources.cpp): the merge of
    // several kept fields, reused while the fingerprint of their ids, revisions and the emission mode holds. A cache
    // of the launch view, so a const scene may refresh it.
    mutable ResidentFieldBuffers observation_cache;
    mutable uint64_t observation_fingerprint = 0;
    void merge_passive_observation_sources(LaunchSceneView& view) const;
    void release_observation_cache() const noexcept;
    void commit_turbid_field(turbid::TurbidFieldTable& staged);
    TurbidFieldLookupValue lookup_resident_turbid_field(const turbid::TurbidFieldToken& token, const float position[3],
                                                        const float normal[3], uint8_t kind,
                                                        const std::optional<turbid::TurbidFieldOwnerSelector>& selector);
    // The lookup after the token proof, for callers that prove the token once for many points (the tables cannot
    // change in between).
    TurbidFieldLookupValue lookup_resident_turbid_field_checked(
        const turbid::TurbidField& field, const float position[3], const float normal[3], uint8_t kind,
        const std::optional<turbid::TurbidFieldOwnerSelector>& selector);
    double download_turbid_field_source(const turbid::TurbidFieldToken& token) const;
    // Every cell's orientation bins as rows of weight, mean of each quantity, mean square and variance of the first.
    std::vector<float> download_turbid_field_bin_table(const turbid::TurbidFieldToken& token) const;
    TurbidFieldSpectralSources download_turbid_field_spectral_diagnostic(const turbid::TurbidFieldToken& token) const;
    turbid::TurbidFieldResidencySnapshot snapshot_turbid_field_residency() const;
    // Drops (and counts) the resident fields whose field the host table no longer holds.
    void drop_pruned_resident_fields() noexcept;
    // Frees every resident buffer without counting (the scene manager's end).
    void release_turbid_residency() noexcept;
    std::vector<Vec3f> primitive_normals;
    std::vector<float> primitive_areas;
    std::vector<int32_t> instance_primitive_offsets;
    CUdeviceptr d_primitive_temperatures = 0;
    uint64_t primitive_temperature_count = 0;
    CUdeviceptr d_instance_primitive_offsets = 0;
    CUdeviceptr d_primitive_emissivities = 0;
    uint64_t primitive_emissivity_count = 0;
    CUdeviceptr d_instance_turbid[4] = {0, 0, 0, 0};  // sunlit T, shaded T, sunlit fraction, emissivity
    CUdeviceptr d_primitive_sif_spectra = 0;
    uint64_t primitive_sif_count = 0;
    CUdeviceptr d_instance_sif_spectra = 0;
    CUdeviceptr d_sif_fields[6] = {0, 0, 0, 0, 0, 0};  // spatial, orientation, joint, direct joint, bounds min, max
    CUdeviceptr d_sif_grid_dims = 0;
    CUdeviceptr d_traced_sif_bounds[2] = {0, 0};  // the SIF fields' bounds min and max in the traced frame
    bool frame_tiled = false;  // the frame's scene was tiled
    bool populate_primitive_soa = false;
    bool primitive_soa_dirty = true;
    CUdeviceptr d_instance_mesh_ids = 0, d_instance_transforms = 0, d_mesh_vertex_ptrs = 0, d_mesh_index_ptrs = 0,
                d_mesh_tri_counts = 0, d_mesh_material_ids = 0;
    int32_t instance_table_count = 0;
    int32_t max_mesh_triangles = 0;

private:
    friend class SceneDescriptionSetters<SceneManager>;
    SceneDescription& editable_description() {
        require_idle();
        return desc;
    }
    // The device copies of the built scene follow every change of the description they hold (the emitter here;
    // materials and media in their setters), so that a setter called after a build is applied at the next run.
    // A tiled scene's frame moves only in height (its tile is the user's), so tiling turned on or off after a build
    // places the scene again, as a refit does.
    void description_changed() {
        if (has_device_records()) upload_emitter();
        if (built && d_ias_update && tiling_active(desc.repetitive) != frame_tiled) refit_ias();
    }
    void upload_emitter();
    void upload_materials();
    void upload_media();
    // Whether build or build_reuse_gas made the device copies of materials, emitter and media (until
    // clear_for_reuse or release_device_buffers drops them).
    bool has_device_records() const { return d_emitter != 0; }
    void build_gas(int32_t mesh_index);
    void build_gas(GpuMesh& g, bool refit);
    void build_world_copies();
    void build_patterns();
    void release_patterns();
    void upload_merged_media();
    void place_world_copy(size_t instance);
    void upload_traced_sif_bounds();
    OptixInstance instance_record(size_t instance) const;
    void build_ias();
    void upload_instance_tables();
    void upload_materials_emitter_media();
    void upload_instance_crowns();
    void update_primitive_tables();
    // The box of every placed instance, which primary rays enter by: after every build and refit.
    void compute_scene_bounds();
    void mark_geometry_changed();
    // A mesh or instance added: runs are refused until the next build when the scene was built.
    void mark_geometry_added();
    void require_idle() const { guard.require_idle("SceneManager"); }

    SceneDescription desc;
    SceneRunGuard guard;
};

}  // namespace vexa::optix
