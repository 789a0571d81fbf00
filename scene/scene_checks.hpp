#pragma once
// Scene-input checks that every scene manager runs before it stores caller data.
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "scene/scene_records.hpp"
#include "scene/transport_records.hpp"

namespace vexa {

// A failed allocation that names what it was for: a std::bad_alloc, which Python sees as MemoryError with this text.
class AllocationFailed : public std::bad_alloc {
public:
    explicit AllocationFailed(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A value as the refusal texts print it: "nan", "inf", "-inf" or up to nine significant digits.
std::string value_text(double v);
// A value as the build's warnings print it: six significant digits.
std::string short_value_text(double v);

void check_instance_mesh_id(int32_t mesh_id, uint64_t mesh_count);
// The id of an instance that a call changes: std::out_of_range "<call> instance id <id> is outside [0, <count>)".
void check_instance_id(const char* call, int64_t instance_id, uint64_t instance_count);
void validate_mesh(const MeshRecord& mesh);
// Geometry that a ray-tracing library can build on: finite vertices and normals (std::invalid_argument).
// Every scene manager runs this after the checks above.
void require_finite_mesh(const MeshRecord& mesh);
// Inverse of the linear part of a 3 x 4 row-major transform, row-major 3 x 3, when that part is finite and
// invertible with the row sums of |inverse| at most kInstanceMaxInverseNorm; false otherwise.
bool well_conditioned_inverse(const float* transform12, double inverse[9]);
// The transform of instance `instance_id` keeps every instance-space ray inside the ray limits: finite, a
// well-conditioned linear part, a translation within kInstanceMaxTranslation (std::invalid_argument naming
// the instance).
void check_instance_transform(const float* transform12, int64_t instance_id);

// Fills out[546] (6 leaf angle types x 91 view zeniths) with the projection function G.
void compute_projection_g_table(float* out);
// The process-wide table, computed once on first use.
const float* projection_g_table();

struct OpticalTurbidMediaTable {
    std::vector<OpticalTurbidMedium> media;
    std::vector<int32_t> material_medium_ids;
};

OpticalTurbidMediaTable validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                      const std::vector<int32_t>& leaf_angle_types,
                                                      const std::vector<int32_t>& orientations,
                                                      const std::vector<float>& leaf_characteristic_lengths,
                                                      const std::vector<int32_t>& material_medium_ids,
                                                      uint64_t material_count);

// A finite direction d normalised into *out, or false when it is zero. Scaled by its largest component first, so
// that a direction whose squared length overflows or underflows a float (x 1e20, x 1e-30, denormals) is still a
// direction.
bool scaled_unit_direction(Vec3f d, Vec3f* out);

// A sun direction as every scene manager stores it (emitter, Hosek-Wilkie sky) and every run reads it: finite,
// non-zero, returned normalised (std::invalid_argument "<what> must be finite" / "<what> must be non-zero").
// Scaled by its largest component first, so that a direction whose squared length overflows or underflows a
// float is still a direction.
Vec3f checked_sun_direction(Vec3f d, const char* what = "emitter direction");

// A BRF observation direction of a run on lane `b`: finite, non-zero, returned normalised after the same scaling as
// checked_sun_direction, so that a direction scaled far past float squares is still the direction
// (std::invalid_argument "<label> BRF observation directions must be finite" /
// "... must be nonzero" / "... must point upward" when the normalised z is at most 0.001).
Vec3f checked_brf_direction(Vec3f v, NativeBackend b);

// The back end's name as run-argument texts begin with it: "Embree", "Vulkan", "OptiX".
const char* backend_label(NativeBackend b);
// A count of a run that must be at least 1 (samples, rays, depths, bands): std::invalid_argument
// "<label> <run> <name> must be positive", e.g. "Vulkan energy balance n_samples must be positive".
void check_positive_run_count(NativeBackend b, const char* run, const char* name, int64_t value);
// The share of sun photons of a photon run (forward, flux): a number in [0, 1] (std::invalid_argument "prob_sun is
// nan: the share of sun photons must be a number in [0, 1]"); a NaN one ran for ever on one lane.
void check_prob_sun(float prob_sun);
// The counts of an image run, one rule on every lane: spp and max_depth at least 1 (std::invalid_argument "samples
// per pixel must be positive", "maximum path depth must be positive": a depth of 0 gave a black image on two lanes),
// and with scattering orders asked for, max_output_order from 0 to 2147483645 ("max_output_order must be
// non-negative", "max_output_order exceeds native device indexing").
void check_image_run_counts(int32_t spp, int32_t max_depth, bool scattering_order, int32_t max_output_order);
// The host memory of an image run, checked before anything is allocated, one rule on every lane: an image whose
// accumulators need more than the machine's available memory is std::invalid_argument "the 100000 x 100000 sensor
// image with 1 bands needs 240.0 GB, more than this machine's available memory (31.2 GB): ..." (it was
// std::bad_alloc on one lane, a device-range refusal on another and a CUDA allocation failure on the third).
void check_image_memory(int64_t width, int64_t height, int64_t bands, bool event_aov, bool scattering_order,
                        int32_t max_output_order);
// The band type of a single-band energy-balance run: 0 shortwave or 1 longwave, else std::invalid_argument
// "<label> energy balance band_type must be 0 or 1".
void check_energy_balance_band_type(NativeBackend b, int32_t band_type);

// Irradiances and radiances that enter a run (sun, skies, emitted longwave): every value finite and not
// negative, else std::invalid_argument "<name> must be finite and non-negative". A NaN, infinite or negative
// source would otherwise come out as NaN, infinite or negative energy without a word.
void check_radiometry(const float* values, uint64_t count, const char* name);
inline void check_radiometry(float value, const char* name) { check_radiometry(&value, 1, name); }
// A scale a run divides by (a microwave frequency): finite and above 0, else std::invalid_argument
// "<name> must be finite and positive".
void check_finite_positive(float value, const char* name);

// The band count of a scene: 1 to kMaxSceneBands (std::invalid_argument "num_bands must be positive";
// std::runtime_error "num_bands=<n> exceeds GPU limit of 128. Use spectral batching to simulate more bands.").
constexpr int32_t kMaxSceneBands = 128;
void check_scene_band_count(int32_t n);
// An emitter record with type, normalised direction and spectral offset; the other words zero.
EmitterConfig make_emitter_config(int32_t type, Vec3f direction, int32_t spectral_offset);

// Emission-mode rules of the thermal and SIF-only switches.
int32_t emission_mode_after_sif_only(bool sif_only, bool thermal_mode);
int32_t emission_mode_after_thermal(bool thermal, int32_t current_mode, bool sif_only);

// What a transport reads through ids and spectral offsets, checked before it runs: every mesh material id names a
// material, and the spectral blocks of the materials in use (those of the meshes and of the optical Turbid media;
// every material when no meshes are given), of the sun and of every sky that is on lie inside the spectral buffer
// (check_spectral_span, std::out_of_range). With the buffer's values given, the materials in use must hold usable
// optics (check_material_optics), and the sun and sky blocks that the run reads usable radiometry: "emitter
// spectrum", "uniform sky spectrum" and "directional sky table" finite and non-negative (check_radiometry's text),
// the Hosek-Wilkie coefficients finite with a non-negative radiance scale (their shape terms may be negative).
struct SceneReferenceView {
    const std::vector<MeshRecord>* meshes = nullptr;
    const std::vector<MaterialRecord>* materials = nullptr;
    uint64_t spectral_size = 0;
    int32_t num_bands = 0;
    const EmitterConfig* emitter = nullptr;  // null: the sun's span is not checked
    const SkyConfig* sky = nullptr;          // null: the skies' spans are not checked
    const float* spectral = nullptr;         // the buffer's values; null: only the spans are checked
    NativeBackend backend = NativeBackend::embree;  // names the lane in the span texts
    const std::vector<OpticalTurbidMedium>* media = nullptr;
    bool reads_sun = true;  // the sun's and skies' values are checked only where the run reads them
    bool reads_sky = true;
};
void validate_scene_references(const SceneReferenceView& view);
// Per material of a table of `material_count`, whether a run reads it: the materials of the meshes and the leaf
// materials of the optical Turbid media (ids outside the table are left to the id checks). A row nothing reads (one
// added for later, one the scene no longer uses) cannot be removed, and no run refuses the scene for it.
std::vector<char> materials_in_use(const std::vector<MeshRecord>& meshes, const std::vector<OpticalTurbidMedium>* media,
                                   uint64_t material_count);

// Number of spectral blocks a material type reads.
int material_spectral_blocks(int32_t type);

// Values entering the spectral buffer at index `first` on: every one finite, else std::invalid_argument
// "spectral parameters must be finite: offset <i> holds nan" (with ", in the block of material <m>" when the
// materials and band count given place a material's block there). A NaN or infinite value would only show as
// a NaN band in the results.
void check_spectral_values(const float* values, uint64_t count, uint64_t first,
                           const std::vector<MaterialRecord>& materials, int32_t num_bands);

// The optics a material reads from a spectral buffer that holds its blocks: none negative, Lambertian
// reflectance (or thermal emissivity) at most 1, and for the two-sided type reflectance + transmittance at most 1
// on each side (std::invalid_argument naming material, band and values). RPV parameters only need to be finite
// (the model clamps its result); types without blocks read nothing.
void check_material_optics(const MaterialRecord& m, int64_t material_id, const float* spectral, int32_t num_bands);

// In thermal mode every band needs its own wavelength: std::invalid_argument
// "<label>: thermal mode requires one wavelength per band (set_thermal_mode gave <w>, the scene has <n> bands:
// the counts differ)".
void check_thermal_wavelength_count(NativeBackend b, bool thermal_mode, uint64_t wavelengths, int32_t num_bands);
// Thermal wavelengths are in nanometres; a value far outside the thermal infrared (below 200 nm or above 1e6 nm)
// is most likely given in micrometres or metres. Returns the warning text for the first such value, else empty.
std::string thermal_wavelength_unit_warning(const std::vector<float>& wavelengths_nm);

// Wavelengths given to set_thermal_mode: every one finite and above 0 (std::invalid_argument "set_thermal_mode
// wavelengths[<i>] is <w>: thermal wavelengths must be finite and positive, in nanometres (nm)"). A NaN or
// non-positive wavelength gives every band a Planck radiance of 0 without a word.
void check_thermal_wavelengths(const std::vector<float>& wavelengths_nm);

// The scalar parameters given to add_material: every one finite (std::invalid_argument "add_material
// scalar_params[<i>] is <v>: scalar parameters must be finite"), no use of any slot takes NaN or infinity; and slots
// 2 to 4, the material's temperatures, from 0 to kMaxTemperatureKelvin ("add_material scalar_params[<i>] is <v>:
// temperatures must be finite, from 0 to 1e9 kelvin (0 emits nothing)").
void check_material_scalar_params(const std::vector<float>& values);
// A spectral offset given to a setter (`call`, its argument `name`): at least 0, or -1 where that means none (a
// sky switched off, a material that reads its scalar parameters) (std::invalid_argument "<call> <name> is <o>:
// spectral offsets must be -1 (none) or at least 0" / "... must be at least 0"). Whether its blocks lie inside the
// spectral buffer depends on the buffer and the band count at the run (check_spectral_span).
void check_spectral_offset(const char* call, const char* name, int32_t offset, bool none_allowed);
// The `count` values a run reads from spectral offset `offset` lie inside a buffer of `size` values, else
// std::out_of_range "<label>: <what> is outside the spectral parameter buffer: <field> spectral offset <o> with <n>
// values lies outside the spectral buffer of <size> values"; reading no values is never outside (what: "material spectrum", "sun spectrum", "sky
// spectrum", "Hosek-Wilkie coefficients", "directional sky table"). One rule and text on every lane.
void check_spectral_span(NativeBackend b, const char* what, const std::string& field, int64_t offset, int64_t count,
                         uint64_t size);
// The temperatures every back end emits from: 0 (no emission) to 1e9 K. Up to there T^4 is a float whatever the
// order of the product e sigma T^4 / pi, and Planck's law is finite at every band; far beyond it the lanes gave
// infinity, NaN or a float-rounded value for the same scene.
constexpr float kMaxTemperatureKelvin = 1e9f;
// Slots 2 to 4 of every material (temperature, sunlit and shaded temperature) as a run that reads them as
// temperatures in kelvin sees them: finite, from 0 (no emission) to kMaxTemperatureKelvin (std::invalid_argument
// "<label> <run> reads material <m> scalar_params[<k>] as a temperature: <v> is not a temperature in kelvin (it
// must be finite, from 0 to 1e9)"). Planck's law and sigma T^4 give 0 for a negative one without a word.
void check_material_temperatures(NativeBackend b, const char* run, const std::vector<MaterialRecord>& materials);
// Temperatures given to a setter (`call`, its argument `name`), by the same rule: std::invalid_argument
// "<call> <name>[<i>] is <v>: temperatures must be finite, from 0 to 1e9 kelvin (0 emits nothing)".
void check_temperatures(const std::vector<float>& values, const char* call, const char* name);
// Fractions (sunlit fractions, emissivities) given to a setter: each finite and in [0, 1], else
// std::invalid_argument "<call> <name>[<i>] is <v>: <what> must be finite and in [0, 1]".
void check_unit_fractions(const std::vector<float>& values, const char* call, const char* name, const char* what);
// The four arrays of set_instance_turbid_thermal_state: temperatures, then the sunlit fraction and the emissivity
// (check_temperatures, check_unit_fractions). An emissivity of -1 gave negative radiance, a fraction of 2 mixed the
// sides outside their range.
void check_instance_turbid_thermal_values(const std::vector<float>& t_sunlit, const std::vector<float>& t_shaded,
                                          const std::vector<float>& sunlit_fraction,
                                          const std::vector<float>& emissivity);
// set_repetitive: a count of at least 0 and tile sizes finite, 0 turning tiling off, else normal floats
// (std::invalid_argument "set_repetitive count is <n>: ..." / "set_repetitive scene_x_size is nan: tile sizes must be
// finite, and 0 (0 turns tiling off) or at least 1.17549435e-38 (the smallest normal float)"). A NaN size turned
// tiling off without a word, a 1e-40 one turned every image into sky.
void check_repetitive(int32_t num_repetitions, float scene_x_size, float scene_y_size);

// What set_sensor stores: every camera-to-world value, the footprint (ortho_w, ortho_h) and the field of view
// finite, the footprint and the field of view not negative (std::invalid_argument "set_sensor ortho_w is nan: sensor
// values must be finite, footprint and field of view not negative"; "set_sensor camera transform[3] is nan: ..."). A NaN
// camera gave a grey or black image without a word. The field of view is checked as given, in degrees.
void check_sensor_values(const SensorConfig& sensor, float fov_degrees);
// set_measurement_plane: a finite height (std::invalid_argument "set_measurement_plane height is nan: the
// measurement plane height must be finite"). A NaN or infinite plane sent every photon nowhere.
void check_measurement_plane(float height);
// Emitted values given to a setter (SIF spectra): each finite and not negative, else std::invalid_argument
// "<call> <name>[<i>] is <v>: <what> must be finite and non-negative".
void check_non_negative_values(const std::vector<float>& values, const char* call, const char* name, const char* what);

// The pulse directions of a LiDAR run (3 values per pulse, num_pulses pulses), normalised after scaling
// (scaled_unit_direction): the transports read them as unit vectors, and a zero one traced nothing
// (std::invalid_argument "pulse_directions[<p>] is (0, 0, 0): pulse directions must be finite and non-zero").
std::vector<float> unit_pulse_directions(const float* directions, int32_t num_pulses);

// The band count a photon run (forward, flux) is given must be the scene's: every spectral block is read with it, so
// a smaller one returns fewer bands and a larger one reads other blocks' values (std::invalid_argument "<label> <run>
// band count must match the built scene (the run's num_bands=<n> must match the scene's bands, set_num_bands(<m>))").
void check_run_band_count(NativeBackend b, const char* run, int32_t run_bands, int32_t scene_bands);

// An untiled photon run spreads its photons over the scene's bounding box [lo, hi] but gives them the power of the
// sensor footprint (ortho_w x ortho_h): a scene wider or deeper than the footprint scales every value by the
// footprint's share of the scene. Returns the warning text for that case (naming both sizes), else empty; tiled
// runs are never warned.
std::string untiled_footprint_warning(const RepetitiveConfig& rep, const SensorConfig& sensor, Vec3f lo, Vec3f hi,
                                      const char* run);

// A tiled run repeats the tile [0, X) x [0, Y) from the world origin, not the scene: a scene whose box [lo, hi]
// reaches outside it (beyond float round-off) is cut at the walls, and a tile smaller than the scene wraps paths
// inside it. Callers may mean it (a ground wider than the tile), so it is a warning: its text for that case, naming
// the scene's extent and the tile, else empty; untiled runs are never warned.
std::string scene_outside_tile_warning(const RepetitiveConfig& rep, Vec3f lo, Vec3f hi, const char* run);

// BRF and flux runs observe the area [0, X) x [0, Y) from the world origin: the tile, or untiled the sensor's
// footprint (ortho_w x ortho_h). A scene whose box [lo, hi] holds none of it is never observed: a BRF images empty
// ground, a flux run returns zeros. Returns the warning text for that case, naming the scene's extent and the area,
// else empty; an area the runs refuse (not finite, not positive) is left to their refusal.
std::string observation_area_miss_warning(const RepetitiveConfig& rep, const SensorConfig& sensor, Vec3f lo, Vec3f hi,
                                          const char* run);

// The text of a run that needs one normal per vertex, met with mesh `mesh` added without normals:
// "<what>: mesh <i> was added without normals (add_mesh normals of shape (0, 3)); give add_mesh one normal per
// vertex, as the mesh generators return them".
std::string missing_normals_text(const char* what, uint64_t mesh);

// The optics of the Turbid-leaf reverse transport, [n_media, n_bands] each: every value finite and in [0, 1], and
// reflectance + transmittance at most 1 on each face (std::invalid_argument naming the array, row, band and values).
void check_turbid_leaf_medium_optics(const float* reflectance, const float* back_reflectance,
                                     const float* transmittance, uint64_t n_media, int32_t n_bands);
// Ids a run reads into a table of `count` entries: each in [0, count), or -1 where `none_allowed` (the run reads
// -1 as none). std::invalid_argument "<name>[<i>] is <id>: <what> ids must be -1 (none) or in [0, <count>)" (or
// "... must be in [0, <count>)").
void check_table_ids(const char* name, const int32_t* ids, uint64_t n, uint64_t count, bool none_allowed,
                     const char* what);

// The text naming a mesh whose material id is outside the material table: "mesh <i> material_id <id> is outside
// [0, <count>)".
std::string mesh_material_id_text(uint64_t mesh, int32_t material_id, uint64_t material_count);

// A microwave frequency in Hz that every model can use: finite and positive (std::invalid_argument "<name> must be
// finite and positive"), with the fourth powers of its wavelength 2.998e8 / frequency and of its wavenumber inside
// float range (about 0.07 Hz to 2e17 Hz; "<name> must be finite and positive, with a representable wavelength
// 2.998e8 / <name> (<f> Hz gives <wavelength> m)").
void check_microwave_frequency(float frequency, const char* name);

// Values stored or read as they are, where every finite one has a meaning (field bounds, an emissivity the
// transport clamps to [0, 1]): each finite, else std::invalid_argument "<call> <name>[<i>] is <v>: <what> must be
// finite" (without "<call> " when call is null).
void check_finite_entries(const float* values, uint64_t count, const char* call, const char* name, const char* what);

// The arguments of the photon and BRF runs, checked in one order with one type each on every lane; photon counts
// are 64-bit, and Vulkan, whose device counts photons in 32 bits, keeps its own order, limit and texts.
// A flux run: nx, ny and the run's band count at least 1 (std::invalid_argument "flux grid dimensions and band count
// must be positive"; Vulkan: "Vulkan flux grid dimensions must be positive" for nx or ny, the band-count text for
// the bands) with their product inside signed 32-bit device indexing (std::overflow_error "flux grid element
// count exceeds signed device index range"); num_photons at least 1 ("<label> flux photon count must be positive"),
// on Vulkan at most 2^32 - 1 ("Vulkan flux currently supports at most 2^32-1 photons per run"); the band count the
// scene's (check_run_band_count); max_depth at least 1 and rr_depth at least 0 ("<label> flux path depths are
// invalid: max_depth must be at least 1 and rr_depth at least 0 (max_depth=<d>, rr_depth=<r>)"). A depth of 0
// returned zero maps on two lanes and was refused on the third.
void check_flux_run(NativeBackend b, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
                    int32_t scene_bands, int32_t max_depth, int32_t rr_depth);
// A radiation-field (forward) run: on Vulkan nx, ny at least 1 and two layer heights first ("Vulkan radiation-field
// grid is invalid"); at least two layer heights (std::invalid_argument "layer_heights must have at least
// 2 entries"), each finite ("layer_heights[<i>] is <v>: layer heights must be finite") and above the one before
// ("<label> radiation-field layer heights must be strictly increasing"); the grid as for flux with the layers ("forward
// grid ..."); num_photons at least 1 ("<label> radiation-field photon count must be positive"; Vulkan: from 1 to
// 2^32 - 1, "Vulkan radiation-field photon count must be in [1, 2^32-1]"); the band count the scene's; the path depths as for flux ("<label> radiation-field path depths are invalid: ..."); and
// num_brf_dirs observation directions (none when below 1) of 3 values each ("brf_directions must hold 3 *
// num_brf_dirs values (<n>), got <m>"), finite and non-zero (checked_brf_direction's texts; a direction pointing down
// observes nothing and is taken).
void check_radiation_field_run(NativeBackend b, int32_t nx, int32_t ny, const float* heights, uint64_t n_heights,
                               int64_t num_photons, int32_t num_bands, int32_t scene_bands, int32_t max_depth,
                               int32_t rr_depth, const float* brf_directions, uint64_t brf_values,
                               int32_t num_brf_dirs);
// The counts of a BRF run: at least one direction (std::invalid_argument "<label> BRF requires at least one
// observation direction"), num_photons and max_depth at least 1 ("<label> BRF photon count must be positive",
// "<label> BRF maximum path depth must be positive").
void check_brf_run(NativeBackend b, int64_t num_directions, int64_t num_photons, int32_t max_depth);

}  // namespace vexa
