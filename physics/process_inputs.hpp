/*
 * Describes each process request as a plain record of counts, settings and borrowed array views,
 * and declares the size functions and validators that take those records by const reference. A
 * caller fills a record and has it validated before a back end asks for the device sizes.
 * Assigning an array to a record copies only its pointer and count, so the caller's storage has to
 * outlive every use of the record. A default-built record has zero counts and no arrays.
 */
#pragma once
// Input records of the process chain (views onto the caller's arrays) and their validators.
// The validators only read; each reports the first violation as std::invalid_argument.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace vexa {

// Non-owning view of one array; "present" when data is not null.
template <class T>
struct ArrayView {
    const T* data = nullptr;
    // Number of elements, not bytes. Nothing here ties it to data, so whoever fills the view must
    // keep the two in step.
    uint64_t count = 0;
    // Looks at the pointer alone: a non-null view with count 0 is still present.
    bool present() const { return data != nullptr; }
    // No bounds or null check. The index is unsigned, so an int32_t of -1 passed here becomes 2^64
    // - 1 and reads far outside the array; check signs before indexing.
    const T& operator[](uint64_t i) const { return data[i]; }
};

using FloatView = ArrayView<float>;
using Int32View = ArrayView<int32_t>;
using FlagView = ArrayView<uint8_t>;

struct PhysiologySolveInputs {
    int32_t n_elements = 0;
    int32_t n_bands = 0;
    FloatView apar;
    FloatView temperature, co2, relative_humidity, vpd, pressure, wind;
    FloatView vcmax25, jmax25, rd25;
    FloatView ball_berry_slope, ball_berry_intercept;
    FloatView quantum_yield;
    // When this is false, the temperature, net_radiation, sensible_heat and latent_heat vectors of
    // PhysiologySolveResult stay empty.
    bool dynamic_energy_balance = false;
    bool solve_leaf_temperature = true;
    bool read_back_outputs = true;
    FloatView absorbed_shortwave, absorbed_longwave;
    FloatView air_temperature, vapor_pressure;
    FloatView emissivity, sidedness, leaf_width, stomata_sides;
    int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

struct StaticPhotosynthesisInputs {
    int32_t n_elements = 0, n_bands = 0, n_materials = 0;
    FloatView absorbed_top, absorbed_bottom, absorbed_direct;
    FloatView wavelengths;
    FloatView sunlit_fraction;
    Int32View material_ids;
    FlagView material_active, material_fluorescent;
    FloatView element_temperature, element_temperature_shaded;
    FloatView vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    // One value for the whole request, unlike PhysiologySolveInputs, where co2 and
    // relative_humidity are arrays.
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

struct DynamicPhotosynthesisInputs {
    int32_t n_elements = 0;
    FlagView active, fluorescent;
    FloatView apar, absorbed_shortwave, initial_temperature, emissivity, sidedness, leaf_width, stomata_sides;
    FloatView vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    bool conditional = false;
    FloatView sunlit_fraction, apar_sunlit, apar_shaded, shortwave_sunlit, shortwave_shaded;
    float co2 = 0.0f, relative_humidity = 0.0f, air_temperature = 0.0f, vapor_pressure = 0.0f;
    // The only float setting here with a non-zero default; the others read as 0 until the caller
    // assigns them.
    float pressure = 101.325f;
    float wind = 0.0f, sky_lw_radiance = 0.0f;
    int32_t n_samples = 0, max_iterations = 0;
    float convergence_tolerance = 0.0f, damping = 0.0f;
    // A separate limit and tolerance from max_iterations and convergence_tolerance above; setting
    // one pair leaves the other at zero.
    int32_t physiology_max_iterations = 0;
    float physiology_tolerance = 0.0f;
};

struct EnergyBalanceProcessInputs {
    int32_t n_elements = 0;
    FlagView active;
    FloatView initial_temperature, emissivity, sidedness, sensible_derivative, latent_coefficient, ground_heat,
        sw_albedo;
    bool precomputed_shortwave = false;
    FloatView absorbed_shortwave_top, absorbed_shortwave_bottom;
    float air_temperature = 0.0f, vapor_pressure = 0.0f, sky_lw_radiance = 0.0f, sw_direct = 0.0f,
          sw_diffuse_radiance = 0.0f;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f;
    // Makes the default sun direction (0, 0, 1), a unit vector, where three zeros would have no
    // direction.
    float sun_dir_z = 1.0f;
    int32_t n_samples = 0, max_iterations = 0;
    float convergence_tolerance = 0.0f, damping = 0.0f;
    int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;
};

// The absorbed spectra of the result are sized by n_selected_bands, not n_bands: 1000 elements
// with 3 selected bands give 3000 values per side.
struct SifFinalizationInputs {
    int32_t n_elements = 0, n_bands = 0, n_selected_bands = 0, n_materials = 0;
    FloatView absorbed_top, absorbed_bottom;
    Int32View material_ids;
    FloatView material_phi_f;
    Int32View selected_band_indices;
    FloatView element_phi_f;
};

struct SifAssemblyInputs {
    int32_t n_instances = 0, n_samples = 0, n_bands = 0;
    int32_t cell_stride = 0;
    int32_t theta_bins = 0, phi_bins = 0;
    FloatView positions, normals;
    Int32View instance_ids;
    Int32View grid_dims;
    FloatView source_band_major;
    FloatView direct_source_band_major;
    FloatView bounds_min, bounds_max;
};

// Product of sizes; throws "<name> size overflows size_t" when it would exceed 64 bits.
uint64_t checked_shape_product(std::initializer_list<uint64_t> dims, const std::string& name);
// Throws "<name> contains a non-finite value" at the first NaN or infinity.
void require_finite(const float* values, uint64_t count, const std::string& name);

// Sizes are 64-bit because 100000 elements x 50000 bands is already 5e9, beyond 32 bits. Two
// non-negative int32_t counts always fit in 64 bits, but three may not.
uint64_t physiology_request_dims(const PhysiologySolveInputs& inputs);
uint64_t photosynthesis_spectrum_dims(const StaticPhotosynthesisInputs& inputs);
uint64_t sif_process_spectrum_dims(const SifFinalizationInputs& inputs);
uint64_t sif_selected_spectrum_dims(const SifFinalizationInputs& inputs);
uint64_t sif_orientation_dims(const SifAssemblyInputs& inputs);
uint64_t sif_joint_field_dims(const SifAssemblyInputs& inputs);

// The GPU back ends' checks of a validated request before their device work, in their order: a static
// photosynthesis request's spectrum size; a SIF finalisation request's spectrum and selected-spectrum sizes.
uint64_t static_photosynthesis_device_spectrum(const StaticPhotosynthesisInputs& inputs);
struct SifFinalizationSizes {
    uint64_t spectrum = 0, selected = 0;
};
SifFinalizationSizes sif_finalization_device_sizes(const SifFinalizationInputs& inputs);

// The validators return nothing, so coming back without an exception is the only sign of
// acceptance. They take the record as const and repair nothing, so a record changed afterwards
// needs validating again.
void validate_physiology_solve_inputs(const PhysiologySolveInputs& inputs);
void validate_static_photosynthesis_inputs(const StaticPhotosynthesisInputs& inputs);
void validate_dynamic_photosynthesis_inputs(const DynamicPhotosynthesisInputs& inputs);
void validate_energy_balance_process_inputs(const EnergyBalanceProcessInputs& inputs);
void validate_sif_finalization_inputs(const SifFinalizationInputs& inputs);
void validate_sif_assembly_inputs(const SifAssemblyInputs& inputs);

}  // namespace vexa
