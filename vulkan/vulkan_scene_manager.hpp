#pragma once
// The Vulkan back end's scene: host description, acceleration structures, the trace pipeline and the
// closest-hit queries.
#include <atomic>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/joint_records.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_description_setters.hpp"
#include "scene/scene_records.hpp"
#include "scene/scene_run_guard.hpp"
#include "scene/surface_hit.hpp"
#include "scene/transport_records.hpp"
#include "turbid/domain_commit.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_tables.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_row_chunks.hpp"
#include "vulkan/vulkan_scene_rows.hpp"
#include "vulkan/vulkan_turbid_resident.hpp"
#include "vulkan/vulkan_turbid_field.hpp"

namespace vexa::turbid {
struct TurbidMediaOpticsTable;
}

namespace vexa::vulkan {

struct AccelerationStructure {
    VulkanContext* context = nullptr;
    Buffer* storage = nullptr;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    uint64_t address = 0;
};

// Puts `fresh` into the slot and releases the old holder (structure, storage, holder); never throws.
void release_acceleration_structure(AccelerationStructure*& slot, AccelerationStructure* fresh = nullptr);

// Device objects of one mesh, null until its first build.
struct MeshDeviceObjects {
    Buffer* vertex_buffer = nullptr;
    Buffer* index_buffer = nullptr;
    AccelerationStructure* blas = nullptr;
};

// The bottom-level structures of the instances traced in world space (WorldSpacePlacements), in one storage buffer,
// over one buffer of their placed vertices (their meshes' index buffers give the triangles). One structure per
// instance, but the cells of a merged group (scene/merged_instances.hpp) whose instance ids run on are one
// structure, a geometry per cell in id order, listed once in the top level under the first cell's id: a hit names
// its cell by that id plus its geometry's index, and a ray crosses the grid as one volume, not 1,000 structures.
// A group whose cells are whole boxes is one structure of one geometry, its outer faces merged into rectangles, its
// row flagged in bit 1 of its record offset; its hits are decoded to their cells (shaders/common/hit_instance.glsl).
struct WorldSpaceStructures {
    Buffer* vertices = nullptr;
    Buffer* storage = nullptr;
    std::vector<VkAccelerationStructureKHR> handles;
    std::vector<uint64_t> addresses;  // by structure
    std::vector<int32_t> structure_of;  // by copy
    std::vector<char> leads;            // by copy: the first geometry of its structure (its top-level row)
    // By copy: where its group's block of the rectangle table starts when the group is traced as rectangles
    // (vulkan/vulkan_merged_rectangles.hpp), else -1; the lead's row carries it as its custom index.
    std::vector<int32_t> rectangle_header;
    Buffer* rectangle_vertices = nullptr;
    Buffer* rectangle_indices = nullptr;
};

// Transpose of the inverse of the linear part (carries object normals to world space); column 3 is 0.
std::array<float, 12> invert_instance_transform(const std::array<float, 12>& m);

using vexa::ClosestHitRay;
using vexa::SurfaceHit;

// Wire rows of the trace program (32 bytes each).
struct TraceRayRow {
    float origin[3];
    float t_min;
    float direction[3];
    float t_max;
};
struct TraceHitRow {
    float t;
    int32_t instance;
    int32_t primitive;
    uint32_t hit;
    float u;
    float v;
    uint32_t front_face;
    uint32_t reserved;
};
static_assert(sizeof(TraceRayRow) == 32 && sizeof(TraceHitRow) == 32, "trace rows are 32 bytes");

struct TracePipeline {
    ComputePipelineFamily family;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

struct OpticalBackwardState;  // vulkan/vulkan_backward.hpp
struct ForwardFluxState;      // vulkan/vulkan_forward.hpp
struct LidarState;            // vulkan/vulkan_lidar.hpp
struct LidarRequest;          // vulkan/vulkan_lidar.hpp
struct EnergyBalanceFaces;    // vulkan/vulkan_energy_balance.hpp
struct EnergyBalanceResidentBuffers;
struct EnergyBalanceWorkspace;
struct MicrowaveWavefrontRequest;  // vulkan/vulkan_microwave.hpp
struct MicrowaveWorkspace;
struct TurbidLeafRrtRequest;  // vulkan/vulkan_turbid_rrt.hpp
struct TurbidLeafRrtWorkspace;
struct TurbidLeafRrtResidentBuffers;
struct TurbidProcessWorkspace;  // vulkan/vulkan_turbid_processes.hpp
struct VulkanJointSolveBundle;
struct TurbidRadiationStateCommit;
struct TurbidProcessStateCommit;
struct VulkanProcessPipelines;  // vulkan/vulkan_processes.hpp

class VulkanSceneManager : public SceneDescriptionSetters<VulkanSceneManager> {
public:
    VulkanSceneManager(VulkanContext& context, std::string shader_path);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // Geometry.
    // `exact`: the caller's values in double precision where given so (one per vertex, 12 per transform).
    int32_t add_mesh(std::vector<Vec3f> vertices, std::vector<Vec3f> normals, std::vector<Int3> indices,
                     int32_t material_id, std::vector<std::array<double, 3>> exact = {});
    int32_t add_instance(int32_t mesh_id, double x, double y, double z, double scale);
    int32_t add_instance_xform(int32_t mesh_id, const float* transform, const double* exact = nullptr);
    int32_t add_instances_xform(int32_t mesh_id, const float* transforms, int64_t n, const double* exact = nullptr);
    void update_instance_transform(int32_t instance_id, const float* transform, const double* exact = nullptr);

    // Materials and spectra.
    int32_t add_material(int32_t type, int32_t spectral_offset, const std::vector<float>& scalar_params = {});
    MaterialRecord& material(int32_t id);
    void upload_spectral_params(std::vector<float> values);
    void update_spectral_params(int32_t offset, const std::vector<float>& values);
    void set_num_bands(int32_t n);
    int32_t num_bands() const { return desc_.num_bands; }

    // Emitter, sensor, skies, tiling, modes.
    void update_emitter_direction(Vec3f direction);
    void set_sensor(const SensorConfig& config, bool terrain_following);
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);

    // Per-primitive and per-instance attributes.
    void set_primitive_emissivities(std::vector<float> values);
    void set_primitive_temperatures(std::vector<float> values);
    void clear_primitive_temperatures();
    void set_primitive_sif_spectra(std::vector<float> spectra, int32_t bands);
    void clear_primitive_sif_spectra();
    void set_instance_turbid_thermal_state(std::vector<float> t_sunlit, std::vector<float> t_shaded,
                                           std::vector<float> fraction, std::vector<float> emissivity_values);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_spectra(std::vector<float> spectra, int32_t bands);
    void clear_instance_sif_spectra();
    void set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                        std::vector<float> joint, std::vector<float> direct_joint,
                                        std::vector<float> bmin, std::vector<float> bmax, std::vector<int32_t> dims,
                                        int32_t bands, int32_t stride, int32_t theta_bins, int32_t phi_bins);
    void clear_instance_sif_source_fields();

    // Optical Turbid media.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density, const std::vector<int32_t>& angle_types,
                                  const std::vector<int32_t>& orientations, const std::vector<float>& lengths,
                                  const std::vector<int32_t>& medium_ids);
    int32_t num_optical_turbid_media() const { return static_cast<int32_t>(desc_.optical_turbid_media.size()); }
    const std::vector<int32_t>& get_material_medium_ids() const { return desc_.material_medium_ids; }

    // Queries.
    const SceneDescription& description() const { return desc_; }
    // The warning of the last build's merging of grids (grid_rounding_warning of the scene it built).
    const std::string& built_grid_warning() const { return merged.warning; }
    const std::string& built_crown_warning() const { return crowns_kept.warning; }
    const SensorConfig& sensor_config() const { return desc_.sensor; }
    const RepetitiveConfig& repetitive_config() const { return desc_.repetitive; }
    const std::vector<float>& get_primitive_emissivities() const { return desc_.primitive_emissivities; }
    const std::vector<float>& get_primitive_temperatures() const { return desc_.primitive_temperatures; }
    int32_t n_primitives() const;
    std::vector<int32_t> instance_triangle_counts() const;
    std::vector<int32_t> get_instance_primitive_offsets() const;
    // The offsets as programs that number primitives scene-wide read them (traced_global_primitive,
    // shaders/common/hit_instance.glsl): a merged cell's is -(1 + the row after the instances' where the scene-wide
    // numbers of its structure's primitives start).
    std::vector<int32_t> traced_instance_primitive_offsets() const;
    uint32_t total_triangles() const;
    int32_t num_instances() const { return static_cast<int32_t>(desc_.instances.size()); }
    bool has_gpu_meshes() const { return !desc_.meshes.empty(); }
    bool is_built() const { return built; }
    uint64_t geometry_build_revision() const { return build_revision; }
    float max_height() const { return scene_bounds[5]; }
    float min_height() const { return scene_bounds[2]; }
    bool thermal_mode() const { return desc_.thermal_mode; }
    const std::vector<float>& get_band_wavelengths() const { return desc_.band_wavelengths; }
    void clear_for_reuse();

    // Every run and batch query holds this guard while it reads the scene; the scene is read-only meanwhile.
    const SceneRunGuard& run_guard() const { return guard_; }
    // Set while a device run (VulkanRunScope) owns the workspaces below (runs may start on several threads).
    mutable std::atomic<bool> device_run_active{false};

    // Acceleration structures.
    void build();
    void build_reuse_geometry();
    void refit_ias();
    void release_acceleration_structures();
    void compute_scene_bounds();
    void create_trace_pipeline();

    // Primitive table and closest-hit queries.
    std::vector<PrimitiveGeometryRow> build_primitive_table() const;
    // The same rows in the traced frame, as the structures hold the triangles (the runs' samples start on them).
    std::vector<PrimitiveGeometryRow> build_traced_primitive_table() const {
        n_primitives();
        return traced_primitive_rows(placement, desc_);
    }
    // The frame the scene is traced in, as of the last build or refit: user points enter through to_traced and
    // leave through to_user.
    const SceneFrame& frame() const { return world_placements.frame; }
    std::vector<float> get_primitive_areas() const;
    std::vector<int32_t> get_primitive_mat_ids() const;
    std::vector<SurfaceHit> trace_closest(const std::vector<ClosestHitRay>& rays);
    float lidar_material_value(int32_t material_id, int32_t band, bool back_face) const;
    // The spectral value of a material in a band, seen from the front or back; std::out_of_range with
    // `outside_buffer` when the value lies outside the spectral buffer.
    float material_band_value(int32_t material_id, int32_t band, bool back_face, const char* outside_buffer) const;

    // Backward radiance image and BRF (vulkan/vulkan_backward.cpp).
    OpticalBackwardResult simulate_backward(int32_t spp, int32_t max_depth, const OpticalOutputs& outputs);
    OpticalForwardResult simulate_brf(const std::vector<Vec3f>& directions, int64_t num_photons, int32_t max_depth,
                                      const ProgressCallback& progress);
    OpticalBackwardState* optical_backward = nullptr;  // optical pipelines and workspace, made on first use

    // Forward photon runs (vulkan/vulkan_forward.cpp) and LiDAR (vulkan/vulkan_lidar.cpp).
    OpticalFluxResult simulate_flux(int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands, float prob_sun,
                                    int32_t max_bounces, int32_t max_depth, int32_t rr_depth, bool decompose,
                                    const ProgressCallback& progress);
    OpticalForwardResult simulate_forward_radiation(int32_t nx, int32_t ny, const std::vector<float>& layer_heights,
                                                    int64_t num_photons, int32_t num_bands, bool per_leaf,
                                                    float prob_sun, int32_t max_depth, int32_t rr_depth,
                                                    int32_t terrain_instance_id, bool decompose,
                                                    const ProgressCallback& progress);
    LidarResult simulate_lidar(const LidarRequest& request);
    ForwardFluxState* forward_flux = nullptr;  // flux pipelines, made on first use
    LidarState* lidar = nullptr;               // LiDAR pipeline and workspace, made on first use

    // Energy-balance radiation (vulkan/vulkan_energy_balance.cpp): the core run for 1 to 32 bands and its
    // single-band and multiband entry points.
    EnergyBalanceFaces& run_energy_balance_rrt(EnergyBalanceFaces& result, int32_t band_type, int32_t n_samples,
                                               int32_t bands, int32_t max_depth, const std::vector<float>& sun,
                                               const std::vector<float>& sky, const std::vector<float>& sky_table,
                                               float sun_x, float sun_y, float sun_z, bool two_sided,
                                               const std::vector<float>& sw_albedos,
                                               const std::vector<float>& sw_reflectance,
                                               const std::vector<float>& sw_back_reflectance,
                                               const std::vector<float>& sw_transmittance,
                                               std::vector<float>* sunlit_fraction,
                                               EnergyBalanceResidentBuffers* resident, bool upload_thermal,
                                               Buffer* resident_temperatures, Buffer* resident_emissivities);
    EnergyBalanceFaces run_energy_balance_gpu(int32_t band_type, int32_t n_samples, float sun_irradiance,
                                              float sky_diffuse_radiance, float sky_lw_radiance, float sun_x,
                                              float sun_y, float sun_z, bool two_sided,
                                              const std::vector<float>& sw_albedos);
    EnergyBalanceRadiationResult run_energy_balance_multiband_gpu(
        int32_t n_bands, int32_t n_samples, int32_t max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_x, float sun_y, float sun_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);
    void scene_sky_for_energy_balance(int32_t n_bands, std::vector<float>& sky, std::vector<float>& table) const;
    EnergyBalanceWorkspace* energy_balance = nullptr;  // pipeline and workspace, made on first use

    // Microwave wavefront (vulkan/vulkan_microwave.cpp): four values per ray.
    std::vector<float> run_microwave_wavefront(const MicrowaveWavefrontRequest& request);
    MicrowaveWorkspace* microwave = nullptr;  // pipeline and workspace, made on the first run with rays

    // Turbid-leaf reverse transport (vulkan/vulkan_turbid_rrt.cpp).
    // The media enclosing each point (xyz rows), found along its direction row by the crossing rule: per point
    // its count and up to kMaxActiveMedia (medium, instance) pairs from point x kMaxActiveMedia.
    void find_enclosing_turbid_media(const std::vector<float>& positions, const std::vector<float>& directions,
                                     std::vector<int32_t>& counts, std::vector<int32_t>& media,
                                     std::vector<int32_t>& instances);
    TurbidLeafRrtResult run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& request);
    // The same with thermal inputs of resident Buffers: primitive temperatures and emissivities (both or neither),
    // per-instance radiance and emissivity (each replaces the request's array where given).
    TurbidLeafRrtResult run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& request, Buffer* primitive_temperatures,
                                                Buffer* primitive_emissivities, Buffer* instance_lw,
                                                Buffer* instance_emissivity);
    TurbidLeafRrtWorkspace* turbid_leaf_rrt = nullptr;  // pipeline and workspace, made on first use
    // The same transport over a resident domain's samples with every sample taking its owner's media (the table's
    // owner rows); results stay on the device. Thermal inputs: resident Buffers where given, else host arrays.
    TurbidLeafRrtResidentBuffers& run_resident_turbid_leaf_rrt(
        TurbidLeafRrtResidentBuffers& result, TurbidProcessWorkspace& workspace, const Buffer& samples,
        const Buffer& owner_offsets, const turbid::TurbidMediaOpticsTable& table, uint32_t n, uint32_t owners,
        const TurbidLeafRrtRequest& inputs, uint32_t seed, const std::vector<float>* host_instance_lw,
        const std::vector<float>* host_instance_emissivity, Buffer* resident_instance_lw,
        Buffer* resident_instance_emissivity, Buffer* resident_primitive_temperatures,
        Buffer* resident_primitive_emissivities);
    TurbidProcessWorkspace* turbid_processes = nullptr;  // resident Turbid process workspaces, made on first use

    // Process-chain programs (vulkan/vulkan_processes.cpp).
    VulkanProcessPipelines* processes = nullptr;  // pipelines, made on first use

    // Device objects of the scene.
    VulkanContext* context;
    std::string shader_path;
    std::vector<MeshDeviceObjects> mesh_objects;  // one per mesh
    AccelerationStructure* tlas = nullptr;
    Buffer* instance_buffer = nullptr;
    // The frame, mesh centres and instance transforms the structures were built with (scene/scene_frame.hpp).
    TracedPlacement placement;
    // By mesh: the vertices of the re-centred meshes as their structures hold them (empty for the others).
    std::shared_ptr<const std::vector<std::vector<Vec3f>>> recentred_vertices =
        std::make_shared<const std::vector<std::vector<Vec3f>>>();
    // Instances traced in world space, as the top-level structure holds them (made with it).
    WorldSpacePlacements world_placements;
    WorldSpaceStructures world_structures;
    // The crown of each instance (scene/medium_crowns.hpp), as of the last build, refit or change of the media.
    std::vector<int32_t> crowns;
    // What the coincident-surface and crown finders found at the build, for refits to look again only where
    // instances moved.
    CoincidenceKept coincidence_kept;
    CrownsKept crowns_kept;
    // By mesh: the faces not traced (scene/shared_medium_faces.hpp), as of the last build.
    std::vector<std::vector<char>> shared_faces;
    // The instances traced merged (scene/merged_instances.hpp) as of the last build, their patterns' structures
    // (index buffer and bottom-level structure; the vertices are their meshes'), and the packed form the
    // programs read (in the frame of the last build or refit).
    MergedInstances merged;
    std::vector<MeshDeviceObjects> pattern_objects;
    // By pattern: the triangles of its mesh its structure holds, in order (WorldSpacePlacements::pattern_triangles).
    std::vector<std::vector<int32_t>> pattern_triangles;
    MergedMediaPacked merged_packed;
    Buffer* trace_rays = nullptr;
    Buffer* trace_hits = nullptr;
    // What trace_closest's tie window reads, as of build revision trace_ties_revision (one zero row each in a scene
    // that weighs no ties): by instance, its mesh's first vertex and triangle rows, then the scene's largest size;
    // the meshes' vertex rows (an instance traced in world space: its own), then their triangle rows.
    Buffer* trace_tie_meshes = nullptr;
    RowChunks trace_tie_rows;
    uint64_t trace_ties_revision = ~uint64_t{0};
    bool weighs_ties = false;  // some triangles may coincide (set with the top-level structure)
    void upload_trace_tie_sizes();
    turbid::TurbidDomainRegistry turbid_registry;
    // Resident Turbid tables (vulkan/vulkan_turbid_commit.cpp): host tables, their device copies and counters.
    turbid::TurbidStateTable turbid_states;
    turbid::TurbidFieldTable turbid_fields;
    ResidentTurbidDomainTable resident_domains;
    ResidentTurbidStateTable resident_states;
    turbid::TurbidDomainResidencyCounters domain_counters;
    turbid::TurbidStateResidencyCounters state_counters;
    std::string armed_commit_failure;  // stage at which the next commit fails; empty when disarmed
    void inject_commit_failure(const std::string& stage);
    void commit_turbid_domains(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids);
    turbid::TurbidDomainResidencySnapshot snapshot_turbid_domain_residency() const;
    void commit_turbid_state(turbid::TurbidStateTable& staged);
    turbid::TurbidStateResidencySnapshot snapshot_turbid_state_residency() const;
    // Commits of staged resident process states (vulkan/vulkan_turbid_processes.cpp): the run made the buffers.
    void commit_turbid_radiation_state(TurbidRadiationStateCommit& staged);
    void commit_turbid_physiology_state(TurbidProcessStateCommit& staged);
    void commit_turbid_energy_balance_state(TurbidProcessStateCommit& staged);  // leaves `staged` empty
    // Device aggregation of resident states (vulkan/vulkan_turbid_state.cpp); the pipeline is made on first use.
    std::vector<turbid::TurbidAggregationGroup> aggregate_turbid_state(const turbid::TurbidStateToken& token,
                                                                       const std::vector<uint8_t>& field_codes);
    turbid::TurbidStateSampleValues read_turbid_state_buffers(const turbid::TurbidStateToken& token,
                                                              const std::vector<uint64_t>& positions,
                                                              const std::vector<uint8_t>& field_codes);
    turbid::TurbidFieldMoments run_turbid_state_reduction(const std::vector<float>& values,
                                                          const std::vector<float>& weights);
    ComputePipelineFamily turbid_state_pipeline;
    // Resident TurbidFields (vulkan/vulkan_turbid_field.cpp): assembled on the device at commit.
    ResidentTurbidFieldTable resident_fields;
    turbid::TurbidFieldResidencyCounters field_counters;
    void commit_turbid_field(turbid::TurbidFieldTable& staged);
    turbid::TurbidFieldResidencySnapshot snapshot_turbid_field_residency() const;
    // Point lookups of one field (one per point, the owner chosen by the selector or by the point); the first
    // refused point, in order, raises, and the points before it count as device lookups.
    std::vector<turbid::TurbidFieldLookupResult> lookup_turbid_field(
        const turbid::TurbidFieldToken& token, const float* positions, const float* directions, uint64_t count,
        uint8_t channel, const std::vector<turbid::TurbidFieldOwnerSelector>* selectors);
    double turbid_field_source_diagnostic(const turbid::TurbidFieldToken& token) const;
    struct TurbidFieldSpectralSources {
        std::vector<float> front, back;
    };
    TurbidFieldSpectralSources read_turbid_field_spectral_sources(const turbid::TurbidFieldToken& token) const;
    JointThermoPhysiologyResult joint_result;
    // Joint solve (vulkan/vulkan_joint_solve.cpp): the solve, the installation of a converged one, its device state
    // and counters.
    VulkanJointSolveBundle solve_joint_thermo_physiology(const JointThermoPhysiologyRequest& request);
    void swap_joint_turbid_state(VulkanJointSolveBundle& bundle);
    std::shared_ptr<Buffer> joint_state;
    JointResidencyCounters joint_counters;
    uint64_t trace_capacity = 0;
    float scene_bounds[6] = {0, 0, 0, 0, 0, 0};   // min x, y, z, max x, y, z, in the user's coordinates
    float traced_bounds[6] = {0, 0, 0, 0, 0, 0};  // the same box in the traced frame, as the runs see it
    TracePipeline trace;

    // Every change of the scene, including of the public members above, first calls this: it raises
    // std::runtime_error while a run holds the scene.
    void assert_mutable() const { guard_.require_idle("VulkanSceneManager"); }

private:
    friend class SceneDescriptionSetters<VulkanSceneManager>;
    SceneDescription& editable_description() {
        assert_mutable();
        return desc_;
    }
    // Runs read the description itself; only a tiling turned on or off moves the frame (a tiled scene keeps the
    // user's x and y), so the structures are placed again.
    void description_changed() {
        if (built && tiling_active(desc_.repetitive) != placed_tiled) build();
    }
    bool placed_tiled = false;  // whether the scene was tiled when it was last placed in its frame
    void build_blas(size_t mesh_index);
    void build_pattern_blas(size_t pattern);
    // The structures instance i (of mesh m) is traced with: its pattern's when merged, else its mesh's.
    const MeshDeviceObjects& instance_objects(size_t i, size_t m) const {
        const int32_t p = i < merged.pattern.size() ? merged.pattern[i] : -1;
        return p >= 0 ? pattern_objects.at(static_cast<size_t>(p)) : mesh_objects.at(m);
    }
    // Builds obj's bottom-level structure of `mesh` traced with the faces `flags` marks left out (none: null),
    // over obj's own vertex buffer or, given, another's; given `kept`, of those triangles alone.
    void build_traced_blas(MeshDeviceObjects& obj, size_t mesh_index, const std::vector<char>* flags,
                           Buffer* vertices, const std::vector<int32_t>* kept = nullptr);
    void build_tlas();
    std::vector<uint32_t> tlas_rows_of_instances() const;
    void build_world_space_copies();
    // Places the scene in its frame as it is now; `centres`: keep these mesh centres (a refit: the meshes'
    // structures were built with them).
    void place_in_frame(const std::vector<std::array<double, 3>>* centres);
    void release_world_space_copies();
    AccelerationStructure* create_structure(VkAccelerationStructureBuildGeometryInfoKHR& build_info,
                                            const VkAccelerationStructureBuildRangeInfoKHR& range,
                                            uint32_t primitive_count, const char* label);

    SceneDescription desc_;
    SceneRunGuard guard_;
    bool built = false;
    uint64_t build_revision = 0;
    BuiltGeometry built_geometry;  // what tlas holds
};

// One device run of a scene manager (beside its hold on the scene): the scene manager's device workspaces, which
// every run grows and overwrites, are its own until it ends. A second run started from inside the first (from its
// progress callback or a signal handler polled between dispatches) is refused: it would free or overwrite the
// buffers the first one's dispatches still read; so is one started meanwhile on another thread.
class VulkanRunScope {
public:
    explicit VulkanRunScope(const VulkanSceneManager& s) : flag_(s.device_run_active) {
        if (flag_.exchange(true))
            throw std::runtime_error(SceneRunGuard::kRunInProgressText);
    }
    ~VulkanRunScope() { flag_.store(false); }
    VulkanRunScope(const VulkanRunScope&) = delete;
    VulkanRunScope& operator=(const VulkanRunScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace vexa::vulkan
