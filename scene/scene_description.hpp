#pragma once
// The description of one scene as every back end holds it: geometry records, materials, spectra, sun, sky,
// sensor, tiling, emission modes and the per-primitive and per-instance attributes. Scene managers keep one
// `SceneDescription` and change it only through the free functions below, which check the caller's data
// and store nothing when a check fails. Texts of the errors name the back end (`NativeBackend`).
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene/scene_run_guard.hpp"
#include "scene/scene_records.hpp"
#include "scene/transport_records.hpp"

namespace vexa {

// The transform of one instance as the caller gave it in double precision: its translation, and its linear part
// where that differs from the record's floats (most are exact in float: a unit scale, a rotation given in float32).
struct InstanceTransformD {
    std::array<double, 3> translation{};
    int32_t linear = -1;  // its linear part's index in instance_linear_parts_d; -1: the record's floats, widened
    bool given = false;   // false: given in float32, the record holds it all
};

struct SceneDescription {
    std::vector<MeshRecord> meshes;
    std::vector<InstanceRecord> instances;
    // Exact copies of what the caller gave in double precision (the float records hold the same values rounded
    // once): per mesh given so; per instance, by id, from the first instance given so on (empty before: a scene
    // given in float32 keeps none). Flat tables, not maps: add_instance in a loop stores one per instance. Read
    // through mesh_vertex_d, instance_transform_d and instance_given_in_double.
    std::unordered_map<int32_t, std::vector<std::array<double, 3>>> mesh_vertices_d;
    std::vector<InstanceTransformD> instance_transforms_d;
    std::vector<std::array<double, 9>> instance_linear_parts_d;
    std::vector<MaterialRecord> materials;
    std::vector<float> spectral_params;
    std::vector<OpticalTurbidMedium> optical_turbid_media;
    std::vector<int32_t> material_medium_ids;  // per material, -1 for none

    EmitterConfig emitter{};
    SensorConfig sensor{};
    bool terrain_following = false;
    int32_t num_bands = 1;
    SkyConfig sky{};
    RepetitiveConfig repetitive{};
    float measurement_plane_height = 0.0f;

    bool thermal_mode = false;
    int32_t emission_mode = kEmissionNone;
    bool sif_only = false;
    std::vector<float> band_wavelengths;

    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> primitive_sif_spectra;
    int32_t n_sif_bands = 0;
    // Instance Turbid thermal state: sunlit temperature, shaded temperature, sunlit fraction, emissivity.
    std::array<std::vector<float>, 4> instance_turbid_thermal;
    std::vector<float> instance_sif_spectra;
    // Instance SIF source fields: spatial, orientation, joint, direct joint, bounds min, bounds max.
    std::array<std::vector<float>, 6> sif_fields;
    std::vector<int32_t> sif_grid_dims;
    int32_t spatial_cell_stride = 0;
    int32_t orientation_theta_bins = 0;
    int32_t orientation_phi_bins = 0;
};

// ---- geometry ----

// A double rounded to the nearest float; beyond the float range, an infinity of its sign (which the checks refuse).
inline float rounded_float(double v) {
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()) && std::isfinite(v))
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// Checks the mesh (indices, finite values, count) and appends it; returns its id. `exact`, when not empty, holds
// the vertices as the caller gave them in double precision (one per vertex; the mesh's are the same rounded).
int32_t add_mesh_record(SceneDescription& d, MeshRecord mesh, std::vector<std::array<double, 3>> exact = {});
// Checks mesh id and transform and appends one instance; returns its id.
int32_t add_instance_record(SceneDescription& d, int32_t mesh_id, const float* transform12,
                            const double* exact12 = nullptr);
// Checks every transform first, then appends n instances of one mesh; returns the first id (the current count
// when n <= 0). `exact`, when given, holds the same 12 * n values in double precision.
int32_t add_instance_records(SceneDescription& d, int32_t mesh_id, const float* transforms, int64_t n,
                             const double* exact = nullptr);
// Checks the transform and replaces that of an instance whose id the caller has checked; its double copy is
// replaced by `exact12`, or dropped without one.
void set_instance_record_transform(SceneDescription& d, int32_t instance_id, const float* transform12,
                                   const double* exact12 = nullptr);
// The 3 x 4 transform of a uniform scale followed by a translation.
std::array<float, 12> scale_translate_transform(float scale, float x, float y, float z);
// add_instance of every back end: that transform from the caller's doubles, each rounded once, the doubles kept.
int32_t add_scaled_instance_record(SceneDescription& d, int32_t mesh_id, double x, double y, double z, double scale);

// A vertex of a mesh and the transform of an instance as the caller gave them: the double copy where one was
// given, else the stored float values widened. Ids and index are the caller's to check.
std::array<double, 3> mesh_vertex_d(const SceneDescription& d, int32_t mesh_id, int64_t vertex);
std::array<double, 12> instance_transform_d(const SceneDescription& d, int32_t instance_id);
// A mesh's vertices as mesh_vertex_d reads them, looked up once for the mesh rather than once a vertex (the
// finders and the placed copies read millions of corners). The index is the caller's to check.
struct GivenVertices {
    const std::array<double, 3>* d = nullptr;
    const Vec3f* f = nullptr;
    std::array<double, 3> operator[](int64_t v) const {
        if (d) return d[v];
        const Vec3f& x = f[v];
        return {x.x, x.y, x.z};
    }
};
GivenVertices given_vertices(const SceneDescription& d, int32_t mesh);
// Whether an instance's current transform was given in double precision.
bool instance_given_in_double(const SceneDescription& d, int32_t instance_id);

// Input given in float32 so far from the origin that its spacing (the float step at its coordinates) is near the
// size of what it describes: a triangle whose longest edge is under kHeldSteps steps of its vertices' coordinates,
// or an instance whose translation's step times kHeldSteps exceeds the smallest triangle of its placed mesh. Input
// given in double is held by its double copy. Returns the text of one warning naming the worst case, its spacing
// and the fix, or empty when the float input holds the scene's detail.
constexpr double kHeldSteps = 4.0;
std::string coarse_input_warning(const SceneDescription& d);

int64_t scene_primitive_count(const SceneDescription& d);
int64_t scene_mesh_triangle_count(const SceneDescription& d);
// Per instance, the triangle count of its mesh.
std::vector<int64_t> scene_instance_triangle_counts(const SceneDescription& d);
// Running sums of those counts from 0 (one more entry than instances): the first global primitive id of each
// instance, and the total last.
std::vector<int64_t> scene_instance_primitive_offsets(const SceneDescription& d);
// World box (min, max) of the placed, referenced vertices in the user's coordinates (placed_referenced_box of the
// double copies where given), rounded outwards to floats. All zero without such vertices.
std::pair<Vec3f, Vec3f> scene_instance_box_bounds(const SceneDescription& d);

// ---- materials, spectra, sun, sky, modes ----

int32_t add_material_record(SceneDescription& d, int32_t type, int32_t offset, const std::vector<float>& scalar_params);
// Replaces the spectral buffer once every value is finite (check_spectral_values, naming the offset and the
// material whose block holds it).
void set_description_spectral_params(SceneDescription& d, std::vector<float> values);
// The same rule for values an update writes from `offset` on; the caller checks the span.
void check_description_spectral_update(const SceneDescription& d, int64_t offset, const std::vector<float>& values);
void set_description_optical_turbid_media(SceneDescription& d, const std::vector<float>& leaf_area_density,
                                          const std::vector<int32_t>& leaf_angle_types,
                                          const std::vector<int32_t>& orientations,
                                          const std::vector<float>& leaf_characteristic_lengths,
                                          const std::vector<int32_t>& material_medium_ids);
// The sun and sky setters also check the radiometry of their spectral blocks that already lie inside the
// buffer with the current band count (check_source_blocks); the runs check every block they read.
void set_description_emitter(SceneDescription& d, int32_t type, Vec3f direction, int32_t spectral_offset);
void set_description_emitter_direction(SceneDescription& d, Vec3f direction);
void set_description_sky(SceneDescription& d, int32_t offset);
void set_description_directional_sky(SceneDescription& d, int32_t offset);
void set_description_hw_sky(SceneDescription& d, int32_t offset, Vec3f sun);
// Tiling by check_repetitive's rule.
void set_description_repetitive(SceneDescription& d, int32_t num_repetitions, float scene_x_size, float scene_y_size);
// Band count in [1, 128] (check_scene_band_count).
void set_description_num_bands(SceneDescription& d, int32_t n);
void set_description_thermal_mode(SceneDescription& d, bool enabled, std::vector<float> wavelengths);
void set_description_sif_only_mode(SceneDescription& d, bool enabled);
// Forgets materials, spectra, media, sun, sky, modes and wavelengths, and sets the band count to 0; the
// geometry stays.
void clear_description_for_reuse(SceneDescription& d);

// The meshes and instances a build's structures hold. A reuse of them (build_reuse_gas, build_reuse_geometry) over
// a scene with more raises std::runtime_error kReuseAfterAddText: its runs would miss the new geometry or read
// tables sized for the build.
struct BuiltGeometry {
    uint64_t meshes = 0, instances = 0;
};
inline BuiltGeometry built_geometry_of(const SceneDescription& d) { return {d.meshes.size(), d.instances.size()}; }
// The text that refuses a run on such a scene too.
constexpr const char* kReuseAfterAddText = SceneRunGuard::kAddedSinceBuildText;
void check_reuse_of_build(const SceneDescription& d, BuiltGeometry built);

// ---- per-primitive and per-instance attributes ----
// Counts first (the texts name the back end), then the values: temperatures from 0 to 1e9 K, emissivities and
// sunlit fractions in [0, 1] (check_temperatures, check_unit_fractions); a refused call stores nothing.

void set_description_primitive_temperatures(SceneDescription& d, std::vector<float> values, NativeBackend b);
void set_description_primitive_emissivities(SceneDescription& d, std::vector<float> values, NativeBackend b);
void set_description_primitive_sif_spectra(SceneDescription& d, std::vector<float> spectra, int32_t bands,
                                           NativeBackend b);
void set_description_instance_sif_spectra(SceneDescription& d, std::vector<float> spectra, int32_t bands,
                                          NativeBackend b);
void set_description_instance_turbid_thermal_state(SceneDescription& d, std::vector<float> t_sunlit,
                                                   std::vector<float> t_shaded, std::vector<float> sunlit_fraction,
                                                   std::vector<float> emissivity, NativeBackend b);
void clear_description_instance_turbid_thermal_state(SceneDescription& d);

struct InstanceSifSourceFields {
    std::vector<float> spatial, orientation, joint, direct_joint, bounds_min, bounds_max;
    std::vector<int32_t> grid_dims;
    int32_t n_sif_bands = 0;
    int32_t spatial_cell_stride = 0;
    int32_t theta_bins = 0;
    int32_t phi_bins = 0;
};
// One rule on every back end: positive dimensions, each array's length (the text names the array), each instance's
// grid within the stride, spectra finite and not negative, bounds finite; nothing is stored on a refusal. Only the
// Vulkan scene keeps the band count (the others take it from the SIF spectra).
void set_description_instance_sif_source_fields(SceneDescription& d, InstanceSifSourceFields f, NativeBackend b);
void clear_description_instance_sif_source_fields(SceneDescription& d);

// Checks that ids and spectral offsets read by a transport are inside their tables (validate_scene_references:
// the materials in use; reads_sun: the emitter's block; reads_sky: the sky that is on), that those sun and sky
// blocks hold usable radiometry and the materials in use usable optics. An image run (`image_run`) checks the spans
// of the sun and of every sky that is on whatever it reads, as every lane's image programs take them; `b` names the
// lane in the span texts.
void validate_description_references(const SceneDescription& d, NativeBackend b, bool reads_sun, bool reads_sky,
                                     bool image_run = false);
// What an image run reads besides the references: in thermal mode one wavelength per band and materials whose
// temperatures are temperatures.
void check_description_image_inputs(const SceneDescription& d, NativeBackend b);
// The optics of the materials in use (materials_in_use), where their blocks lie inside the buffer with the current
// band count (runs that pack their own rows, as Vulkan's, call this beside their span checks).
void check_description_material_optics(const SceneDescription& d);
// The radiometry of the given emitter's and sky's blocks (either may be null) that lie inside the description's
// buffer with its band count; blocks outside it, or no band count yet, are left to the runs' own span checks.
void check_source_blocks(const SceneDescription& d, const EmitterConfig* emitter, const SkyConfig* sky);

}  // namespace vexa
