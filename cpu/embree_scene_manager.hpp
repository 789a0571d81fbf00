#pragma once
// The CPU back end's scene manager: scene records, Embree scenes and the ray queries that every CPU
// transport is built on.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu/embree_api.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/ray_geometry.hpp"
#include "physics/joint_records.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_description_setters.hpp"
#include "scene/scene_frame.hpp"
#include "scene/scene_records.hpp"
#include "scene/turbid_optics.hpp"
#include "scene/scene_run_guard.hpp"
#include "scene/surface_hit.hpp"
#include "scene/traced_faces.hpp"
#include "turbid/domain_commit.hpp"
#include "turbid/turbid_tables.hpp"

namespace vexa::embree {

// Benchmark aid: with query timing on, every Embree ray query adds its time stamp counter ticks to the
// calling thread's count (query_ticks()). Off by default.
void set_query_timing(bool on);
uint64_t query_ticks();
uint64_t tick_count();
// With query timing on, the queries also by kind (one-ray closest hit and occlusion, camera and other closest-hit
// packets, occlusion packets, one-ray occlusion in the tiles after the first): calls, rays sent and ticks, summed
// over the threads that have ended.
enum QueryKind : int {
    kQueryHit1,
    kQueryOccluded1,
    kQueryHitCoherent,
    kQueryHitPacket,
    kQueryOccludedPacket,
    kQueryOccludedNextTiles,
    kQueryKinds
};
struct QueryKindCounts {
    uint64_t calls[kQueryKinds] = {}, rays[kQueryKinds] = {}, ticks[kQueryKinds] = {};
};
QueryKindCounts query_kind_counts();

// The set of Turbid media around a path point lives with the Turbid optics (shared with the device programs).
using vexa::ActiveMediaSet;
using vexa::append_active_medium;
using vexa::find_active_medium;
using vexa::kMaxActiveMedia;
using vexa::remove_active_medium_slot;
using vexa::toggle_active_medium;

using vexa::ClosestHitRay;
using vexa::kClosestHitTMax;
using vexa::kClosestHitTMin;
using vexa::kShadowTMax;
using vexa::SurfaceHit;

// What decoding a hit on one instance reads, in one cache line: the cofactors of its transform, its material and
// first primitive, and its mesh's vertex normals triangle by triangle (corners a, b, c: 9 floats a triangle),
// shared by the mesh's instances; shading_triangles is 0 and triangle_normals null when the mesh has none.
// triangle_normals_at: where they start in the scene's triangle_normals(), for packet gathers with 32-bit
// indices (0 when the mesh has none or the array is beyond 32-bit indices).
struct alignas(64) InstanceDecodeRow {
    NormalCofactors normal_cofactors;
    int32_t material_id;
    int32_t primitive_offset;
    uint32_t shading_triangles;
    const float* triangle_normals;
    uint32_t triangle_normals_at;
};
static_assert(sizeof(InstanceDecodeRow) == 64, "InstanceDecodeRow is one cache line");

// What placing a hit point on one instance reads, in one cache line: its object-to-world transform (3 x 4, row
// major) and its mesh's triangle corners, nine floats a triangle (one fetch per hit, not an index and then three
// scattered vertices). An instance traced in world space reads its copy's corners, as traced, under the identity:
// its points then carry no rounding of the mesh's own coordinates (a mesh modelled far from where it is placed).
struct alignas(64) InstancePointRow {
    float transform[12];
    const float* triangle_corners;
    int32_t translation_only;  // the transform's linear part is the identity
};
static_assert(sizeof(InstancePointRow) == 64, "InstancePointRow is one cache line");

// The point of triangle prim of the row's mesh at barycentrics (u, v), in world space, with its error bound.
inline SurfacePoint instance_surface_point(const InstancePointRow& row, unsigned prim, float u, float v) {
    const float* c = row.triangle_corners + 9 * size_t{prim};
    const Vec3f a{c[0], c[1], c[2]}, b{c[3], c[4], c[5]}, cc{c[6], c[7], c[8]};
    if (row.translation_only)
        return surface_point(a, b, cc, u, v, Translation{row.transform[3], row.transform[7], row.transform[11]});
    return surface_point(a, b, cc, u, v, row.transform);
}

// The size of triangle prim of the row's mesh as placed (placed_triangle_size), for the tie window of a hit on it.
inline float instance_triangle_size(const InstancePointRow& row, unsigned prim) {
    const float* c = row.triangle_corners + 9 * size_t{prim};
    const Vec3f a{c[0], c[1], c[2]}, b{c[3], c[4], c[5]}, cc{c[6], c[7], c[8]};
    if (row.translation_only)
        return placed_triangle_size(a, b, cc, Translation{row.transform[3], row.transform[7], row.transform[11]});
    return placed_triangle_size(a, b, cc, row.transform);
}

// Whether the 3 x 4 row-major transform m moves by translation alone.
inline bool translation_only(const float* m) {
    return m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[4] == 0.0f && m[5] == 1.0f && m[6] == 0.0f &&
           m[8] == 0.0f && m[9] == 0.0f && m[10] == 1.0f;
}

// The vertex normals a, b, c of a triangle interpolated at barycentrics (u, v).
inline Vec3f interpolate_normal(Vec3f a, Vec3f b, Vec3f c, float u, float v) {
    return a * (1.0f - u - v) + b * u + c * v;
}

class EmbreeSceneManager : public SceneDescriptionSetters<EmbreeSceneManager> {
public:
    EmbreeSceneManager();
    // A device of Embree's configuration `embree_config` ("max_isa=avx2": the tests run Embree's AVX2 paths on
    // any processor).
    explicit EmbreeSceneManager(const char* embree_config);
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // Geometry.
    // `exact`: the caller's values in double precision where given so (one per vertex, 12 per transform).
    int32_t add_mesh(std::vector<Vec3f> vertices, std::vector<Vec3f> normals, std::vector<Int3> indices,
                     int32_t material_id = 0, std::vector<std::array<double, 3>> exact = {});
    int32_t add_instance(int32_t mesh_id, double x = 0, double y = 0, double z = 0, double scale = 1);
    int32_t add_instance_xform(int32_t mesh_id, const float* transform, const double* exact = nullptr);
    int32_t add_instances_xform(int32_t mesh_id, const float* transforms, int64_t n, const double* exact = nullptr);
    void update_instance_transform(int32_t id, const float* transform, const double* exact = nullptr);
    void build();
    void refit_ias();
    void build_reuse_gas();
    void clear_for_reuse();

    bool is_built() const { return is_built_; }
    bool has_gpu_meshes() const { return !desc_.meshes.empty(); }
    uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    int32_t num_instances() const { return static_cast<int32_t>(desc_.instances.size()); }
    int64_t total_triangles() const;
    int64_t n_primitives() const;
    // The world box of all instances in the user's coordinates: ((min x, min y, min z), (max x, max y, max z)).
    float max_height() const { return user_bounds_.second.z; }
    float min_height() const { return user_bounds_.first.z; }
    std::pair<Vec3f, Vec3f> aabb() const { return user_bounds_; }
    float measurement_plane() const { return desc_.measurement_plane_height; }
    // The frame the scene is traced in (scene/scene_frame.hpp), as of the last build or refit; the transports'
    // points enter it and their answers leave it.
    const SceneFrame& frame() const { return placement_.frame; }
    // Corners of the world box of all instances, and its top, in the traced frame.
    Vec3f bounds_lo() const { return Vec3f{bounds_[2], bounds_[4], bounds_[1]}; }
    Vec3f bounds_hi() const { return Vec3f{bounds_[3], bounds_[5], bounds_[0]}; }
    float traced_max_height() const { return bounds_[0]; }
    float traced_measurement_plane() const { return to_traced_z(frame(), desc_.measurement_plane_height); }
    // The user's ground, z = 0, in the traced frame: where terrain following meets the ground.
    float traced_ground_z() const { return to_traced_z(frame(), 0.0); }
    std::vector<int64_t> instance_triangle_counts() const;
    std::vector<int64_t> get_instance_primitive_offsets() const;
    std::vector<PrimitiveGeometryRow> primitive_geometry() const;
    // The same rows in the traced frame (the points the transports sample on the primitives).
    std::vector<PrimitiveGeometryRow> traced_primitive_geometry() const;
    std::vector<float> get_primitive_areas() const;
    std::vector<int32_t> get_primitive_mat_ids() const;

    // Materials, spectra, sun, sky, sensor, tiling.
    int32_t add_material(int32_t type, int32_t offset, const std::vector<float>& scalar_params = {});
    MaterialRecord& material(int32_t id) { assert_mutable(); return desc_.materials.at(static_cast<size_t>(id)); }
    void upload_spectral_params(std::vector<float> values) {
        assert_mutable();
        set_description_spectral_params(desc_, std::move(values));
    }
    void set_num_bands(int32_t n);
    int32_t num_bands() const { return desc_.num_bands; }
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density, const std::vector<int32_t>& leaf_angle_types,
                                  const std::vector<int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int32_t>& material_medium_ids);
    int32_t num_optical_turbid_media() const { return static_cast<int32_t>(desc_.optical_turbid_media.size()); }
    const std::vector<int32_t>& material_medium_ids() const { return desc_.material_medium_ids; }
    const OpticalTurbidMedium& optical_turbid_medium(int32_t i) const;
    void update_emitter_direction(Vec3f direction);
    void set_sensor(const SensorConfig& config) { assert_mutable(); desc_.sensor = config; }
    void set_terrain_following(bool on) { assert_mutable(); desc_.terrain_following = on; }
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    bool thermal_mode() const { return desc_.thermal_mode; }
    const std::vector<float>& band_wavelengths() const { return desc_.band_wavelengths; }

    // Per-primitive and per-instance tables.
    void set_primitive_temperatures(std::vector<float> t);
    void set_primitive_emissivities(std::vector<float> e);
    void set_primitive_sif_spectra(std::vector<float> s, int32_t n_sif_bands);
    void set_instance_turbid_thermal_state(std::vector<float> t_sunlit, std::vector<float> t_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void set_instance_sif_spectra(std::vector<float> s, int32_t n_sif_bands);
    void set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                        std::vector<float> joint, std::vector<float> direct_joint,
                                        std::vector<float> bounds_min, std::vector<float> bounds_max,
                                        std::vector<int32_t> grid_dims, int32_t n_sif_bands,
                                        int32_t spatial_cell_stride, int32_t theta_bins, int32_t phi_bins);
    void clear_primitive_temperatures() { assert_mutable(); desc_.primitive_temperatures.clear(); }
    void clear_primitive_emissivities() { assert_mutable(); desc_.primitive_emissivities.clear(); }
    void clear_primitive_sif_spectra() { assert_mutable(); desc_.primitive_sif_spectra.clear(); desc_.n_sif_bands = 0; }
    void clear_instance_turbid_thermal_state();
    void clear_instance_sif_spectra() { assert_mutable(); desc_.instance_sif_spectra.clear(); desc_.n_sif_bands = 0; }
    void clear_instance_sif_source_fields();
    const std::vector<float>& get_primitive_temperatures() const { return desc_.primitive_temperatures; }
    const std::vector<float>& get_primitive_emissivities() const { return desc_.primitive_emissivities; }

    // Ray queries (read-only; called from many worker threads during a transport).
    // `window`: where a single ray's candidates within its tie window are kept, or null.
    SurfaceHit trace_closest_hit(Vec3f origin, Vec3f direction, float t_min, float t_max,
                                 const FacesAtPoint* skip = nullptr, WindowCandidates* window = nullptr) const;
    // The closest hit of a walk through media, skipping the faces it has crossed at its point. In a scene whose
    // triangles may coincide the query also gathers the other faces at its hit's point into `faces.ahead`, and
    // the walk's next call takes the next of them without a query (scene/closest_hit_rule.hpp).
    SurfaceHit trace_closest_skipping(Vec3f origin, Vec3f direction, FacesAtPoint& faces) const;
    bool occluded(Vec3f origin, Vec3f direction, float t_max) const;
    bool occluded_periodic(Vec3f origin, Vec3f direction, float t_max) const;
    std::pair<float, int> tile_wall_distance(Vec3f origin, Vec3f direction) const;
    // Above the scene's top heading up, or below its bottom heading down: no tile has anything left to hit, so a
    // walk through the periodic tiles can stop there.
    bool beyond_height_range(Vec3f p, Vec3f d) const { return vexa::beyond_height_range(bounds_[1], bounds_[0], p, d); }
    // The same queries for W = 4, 8 or 16 rays at once, as one masked packet; lanes whose `active` is
    // false are left untouched. Each answer is the one the single-ray query gives for that ray. `coherent`:
    // the rays start close together in similar directions (camera rays of one pixel).
    template <int W>
    void trace_closest_hits(const bool* active, const Vec3f* origins, const Vec3f* directions, float t_min,
                            float t_max, SurfaceHit* out, bool coherent = false) const;
    // The Embree answer of such a packet before decoding (geomID invalid where a lane is inactive, its ray
    // invalid or missed), for loops that decode the lanes side by side.
    template <int W>
    void intersect_packet_raw(const bool* active, const Vec3f* origins, const Vec3f* directions, float t_min,
                              float t_max, typename Packet<W>::RayHit& rh, bool coherent = false) const;
    // The packet queries of packets the caller filled (valid[k]: -1 for a lane to trace, 0 otherwise), for loops
    // that fill the lanes side by side. The occlusion answers out[0 .. m - 1]: valid and occluded, or, in a tiled
    // scene, occluded beyond the tile (the sun ray of occluded_periodic, for a t_max of `t_max`).
    template <int W>
    void intersect_filled_packet(const int* valid, typename Packet<W>::RayHit& rh, bool coherent) const;
    template <int W>
    void occluded_periodic_filled_packet(const int* valid, typename Packet<W>::Ray& r, int m, float t_max,
                                         bool* out) const;
    template <int W>
    void occluded_packet(const bool* active, const Vec3f* origins, const Vec3f* directions, float t_max,
                         bool* out) const;
    template <int W>
    void occluded_periodic_packet(const bool* active, const Vec3f* origins, const Vec3f* directions, float t_max,
                                  bool* out) const;
    // `occluded` for n rays, sent as packets of `width` rays (1, 4, 8 or 16) in order; out[i] is set where
    // active[i]. For shadow rays that share a direction and start close together.
    void occluded_rays(int32_t width, const bool* active, const Vec3f* origins, const Vec3f* directions, int64_t n,
                       float t_max, bool* out) const;
    // Widest packet the processor traces natively: 16, 8, 4, or 1 without packets.
    int32_t native_packet_width() const { return native_packet_width_; }
    // The packet width a run asks for: 1, 4, 8 or 16, or 0 for the native width; anything else is refused.
    int32_t resolve_packet_width(int32_t requested) const;
    ActiveMediaSet find_enclosing_turbid_media(Vec3f origin, Vec3f direction) const;
    // Batch query of the Python method, origins and hit points in the user's coordinates; safe to run without the
    // interpreter lock.
    void trace_closest(const ClosestHitRay* rays, SurfaceHit* out, int64_t n) const;

    // Record access for the transports.
    const SceneDescription& description() const { return desc_; }
    // The warning of the last build's merging of grids (grid_rounding_warning of the scene it built).
    const std::string& built_grid_warning() const { return merged_.warning; }
    const std::string& built_crown_warning() const { return crowns_kept_.warning; }
    const std::vector<MeshRecord>& meshes() const { return desc_.meshes; }
    const std::vector<InstanceRecord>& instances() const { return desc_.instances; }
    const std::vector<MaterialRecord>& materials() const { return desc_.materials; }
    const std::vector<float>& spectral_params() const { return desc_.spectral_params; }
    const std::vector<OpticalTurbidMedium>& optical_turbid_media() const { return desc_.optical_turbid_media; }
    // The crown of each instance, as of the last build, refit or change of the media.
    CrownTable crown_table() const { return CrownTable{crowns_.data(), static_cast<int32_t>(crowns_.size())}; }
    // The merged cells of the built scene (scene/merged_media.hpp), lattices in the traced frame: the walks' hits
    // name a merged cell by its group's key.
    MergedMediaView merged() const { return merged_packed_.view(); }
    // The decode rows of the built scene's instances (index: Embree instance id).
    const std::vector<InstanceDecodeRow>& instance_decode_rows() const { return decode_rows_; }
    const std::vector<InstancePointRow>& instance_point_rows() const { return point_rows_; }
    // Whether some triangles may coincide: hits then weigh ties, and their error bounds reach across their planes
    // as far as a surface tied with them may lie (tied_point_error).
    bool weighs_ties() const { return gathers_faces_; }
    // The tie depth of a hit at distance t along d on triangle prim of instance inst, unit geometric normal ng.
    float hit_tie_depth(unsigned inst, unsigned prim, float t, Vec3f d, Vec3f ng) const;
    const std::vector<float>& triangle_normals() const { return triangle_normals_; }
    const EmitterConfig& emitter() const { return desc_.emitter; }
    const SensorConfig& sensor_config() const { return desc_.sensor; }
    bool terrain_following() const { return desc_.terrain_following; }
    const SkyConfig& sky_config() const { return desc_.sky; }
    const RepetitiveConfig& repetitive_config() const { return desc_.repetitive; }
    int32_t emission_mode() const { return desc_.emission_mode; }
    bool sif_only_mode() const { return desc_.sif_only; }
    int32_t n_sif_bands() const { return desc_.n_sif_bands; }
    const std::vector<float>& primitive_sif_spectra() const { return desc_.primitive_sif_spectra; }
    const std::vector<float>& instance_sif_spectra() const { return desc_.instance_sif_spectra; }
    const std::array<std::vector<float>, 4>& instance_turbid_thermal_state() const {
        return desc_.instance_turbid_thermal;
    }
    // Instance SIF source fields: spatial, orientation, joint, direct joint, bounds min, bounds max.
    const std::array<std::vector<float>, 6>& instance_sif_source_fields() const { return desc_.sif_fields; }
    // Their bounds min and max in the traced frame.
    const std::array<std::vector<float>, 2>& traced_sif_bounds() const { return traced_sif_bounds_; }
    const std::vector<int32_t>& instance_sif_grid_dims() const { return desc_.sif_grid_dims; }
    int32_t sif_spatial_cell_stride() const { return desc_.spatial_cell_stride; }
    int32_t sif_theta_bins() const { return desc_.orientation_theta_bins; }
    int32_t sif_phi_bins() const { return desc_.orientation_phi_bins; }

    // Checks that ids and spectral offsets read by a transport are inside their tables (image runs: every source's
    // span, validate_description_references).
    void validate_references(bool reads_sun, bool reads_sky, bool image_run = false) const;

    // Every run and batch query holds this guard while it reads the scene; the scene is read-only meanwhile.
    const SceneRunGuard& run_guard() const { return guard_; }
    // The sensor of a run that changes it between its own passes (the BRF directions), past the guard.
    void set_sensor_within_run(const SensorConfig& config) { desc_.sensor = config; }

    JointThermoPhysiologyResult joint_result;
    turbid::TurbidDomainRegistry turbid_registry;
    turbid::TurbidStateTable turbid_states;
    turbid::TurbidFieldTable turbid_fields;
    // Which revision of each committed domain is resident, under which generation (host memory only).
    turbid::TurbidDomainResidencyTable turbid_domain_residency;
    turbid::TurbidDomainResidencyCounters turbid_domain_counters;
    // Commit stage at which the test hook makes the next Turbid commit fail; empty when disarmed.
    std::string turbid_commit_failure_stage;

    // Swaps the staged registry (which receives the replaced content) and the pruned derived tables in,
    // all or nothing.
    void commit_turbid_domains(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids);
    void inject_commit_failure(const std::string& stage);
    turbid::TurbidDomainResidencySnapshot snapshot_turbid_domain_residency() const;

    // State and field tables of the CPU lane: commits install a staged copy whole after its checks and
    // fault stages; the snapshots re-validate every live entry.
    turbid::TurbidStateResidencyCounters turbid_state_counters;
    turbid::TurbidFieldResidencyCounters turbid_field_counters;
    void commit_turbid_state(turbid::TurbidStateTable& staged);
    // The same commit in two parts: its checks, fault stage and pruned field table (what takes time, done by a
    // caller that holds the scene with the interpreter lock released), then the swap, with the lock held again so
    // that a reader that holds only the lock never meets the tables half swapped.
    struct TurbidStateCommit {
        turbid::TurbidStateTable states;
        turbid::TurbidFieldTable fields;
        uint64_t changed = 0;
    };
    TurbidStateCommit prepare_turbid_state_commit(turbid::TurbidStateTable&& staged);
    void apply_turbid_state_commit(TurbidStateCommit& commit) noexcept;
    turbid::TurbidStateResidencySnapshot snapshot_turbid_state_residency() const;
    void commit_turbid_field(turbid::TurbidFieldTable& staged);
    turbid::TurbidFieldResidencySnapshot snapshot_turbid_field_residency() const;

    // Every change of the scene, including of the public tables above, first calls this: it raises
    // std::runtime_error while a run holds the scene.
    void assert_mutable() const;

private:
    // A mesh or instance added (its id): runs are refused until the next build when the scene was built.
    int32_t marked_added(int32_t id) {
        if (is_built_) guard_.set_added_since_build(true);
        return id;
    }
    friend class SceneDescriptionSetters<EmbreeSceneManager>;
    SceneDescription& editable_description() {
        assert_mutable();
        return desc_;
    }
    // Runs read the description itself; a tiled scene's frame moves only in height (its tile is the user's), so
    // tiling turned on or off after a build places the scene again, as a refit does.
    void description_changed() {
        if (is_built_ && top_ && tiling_active(desc_.repetitive) != frame_tiled_) refit_ias();
    }
    void decode_hit(Vec3f direction, float t_max, float t, unsigned geom_id, unsigned inst_id,
                    unsigned prim_id, float u, float v, Vec3f ng_object, SurfaceHit& out) const;
    bool occluded_beyond_tile(Vec3f origin, Vec3f direction, float t_max) const;
    void build_embree_scenes();
    Geometry attach_mesh(Scene s, size_t mesh, const float* xyz, bool ties, const TracedFaces& faces);
    bool merged_cells_changed();
    void trace_closest_raw(Vec3f origin, Vec3f direction, float t_min, float t_max, const FacesAtPoint* skip,
                           WindowCandidates* window, SurfaceHit& out) const;
    std::vector<float> traced_copy(size_t instance) const;
    void update_tie_filters();
    void place_normals(size_t instance, int64_t from, int64_t to);
    void place_corners(size_t instance, const std::vector<float>& placed, int64_t to);
    void place_instance(size_t instance);
    void place_sif_bounds();
    void compute_scene_bounds();
    void release_embree_scenes();

    Device device_ = nullptr;
    Scene top_ = nullptr;
    int32_t native_packet_width_ = 1;

    SceneDescription desc_;
    SceneRunGuard guard_;

    bool is_built_ = false;
    BuiltGeometry built_geometry_;  // what top_ holds
    uint64_t geometry_build_revision_ = 0;
    float bounds_[6] = {0, 0, 0, 0, 0, 0};  // traced: max z, min z, min x, max x, min y, max y
    std::pair<Vec3f, Vec3f> user_bounds_{};
    // The frame, the meshes' centres (fixed by the build: the meshes' scenes hold their vertices re-centred) and
    // the instances' traced transforms.
    TracedPlacement placement_;
    bool frame_tiled_ = false;  // the frame's scene was tiled
    std::array<std::vector<float>, 2> traced_sif_bounds_;  // the SIF fields' bounds min and max, traced

    std::vector<InstanceDecodeRow> decode_rows_;
    std::vector<InstancePointRow> point_rows_;
    float tie_reach_size_ = 0.0f;  // the largest placed triangle's size (tie_window)
    // The placed meshes' triangles, corners a, b, c (object space), then those of each instance traced in world
    // space as its copy holds them (placed).
    std::vector<float> triangle_corners_;
    std::vector<float> triangle_normals_;  // the rows' vertex normals: 9 floats per triangle of each mesh with normals
    std::vector<Scene> mesh_scenes_;  // null for a mesh traced only in world space
    std::vector<char> world_space_;   // by mesh: its instances are triangle geometries of the top scene, placed
    // Which geometries weigh the tie rule on their candidates: by instance (those traced in world space) and by
    // mesh (the shared geometry of the others); stale after a transform changes, until the next refit.
    std::vector<char> instance_ties_;
    CoincidenceKept coincidence_kept_;  // what the coincident-surface finder found, for refits
    std::vector<int32_t> crowns_;  // by instance (scene/medium_crowns.hpp)
    CrownsKept crowns_kept_;       // what the crown finder found, for refits
    std::vector<std::vector<char>> shared_faces_;  // by mesh: faces not traced (scene/shared_medium_faces.hpp)
    MergedInstances merged_;                        // instances traced as merged cells, by pattern
    MergedMediaPacked merged_packed_;               // their view, lattices in the traced frame
    std::vector<Scene> pattern_scenes_;             // by pattern: its mesh's scene with the pattern's faces left out
    // The triangles each structure holds (faces left out are not in it): by mesh, as its own faces leave out, and
    // by pattern; and by instance, the mesh's numbers of those its structure holds (null: all of them).
    std::vector<TracedFaces> mesh_faces_, pattern_faces_;
    std::vector<const uint32_t*> prim_maps_;
    bool gathers_faces_ = false;  // some triangles may coincide: walks gather the faces at their hits' points
    std::vector<char> mesh_ties_;
    bool ties_stale_ = false;
    std::vector<int64_t> mesh_normals_at_;  // by mesh: where its vertex normals start in triangle_normals_ (-1: none)
    std::vector<int64_t> mesh_corners_at_;  // by mesh: where its corners start in triangle_corners_ (-1: none)
    std::vector<int64_t> instance_prim_offsets_;  // per instance in the built scene, for hit lookup
};

}  // namespace vexa::embree
