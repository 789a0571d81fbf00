/*
 * Fixes the memory layout through which host code hands work to the process-chain kernels. The
 * host fills a request with counts, scalars and pointers to input arrays, places it in a parameter
 * block beside the output pointers, and launches with the address of that block. The launch copies
 * the block but not the arrays behind its pointers, so these must stay allocated until the kernel
 * has run. The records own nothing and free nothing. Host and device compilers both read these
 * definitions, and a change of field order or type alters the layout for both sides.
 */
#pragma once
// Records shared by the process-chain kernel sources and their host sides: the request records passed by value
// as a kernel's first parameter, the per-element output record of static photosynthesis, and the parameter
// blocks of the kernels (request first, then the output arrays). Layouts are pinned below.
#include <cstddef>
#include <cstdint>

namespace vexa::physiology {

// Twelve floats fill bytes 0 to 47, the two flags take 48 and 49, and the two named bytes close
// the record at 52, a multiple of the float alignment.
struct PhotosynthesisElementOutputs {
    float temperature, an, gs, phi_f, apar, temperature_sunlit, temperature_shaded, sunlit_fraction, apar_sunlit,
        apar_shaded, an_sunlit, an_shaded;
    uint8_t active, converged;
    // Naming the tail bytes makes them a member that can be given a value, where compiler padding
    // would hold unspecified contents when records are copied out as raw bytes.
    uint8_t zero[2];
};
// This size is also the stride of the output array: element i starts at byte 52 x i.
static_assert(sizeof(PhotosynthesisElementOutputs) == 52);
static_assert(offsetof(PhotosynthesisElementOutputs, apar) == 16);
static_assert(offsetof(PhotosynthesisElementOutputs, an_shaded) == 44);
static_assert(offsetof(PhotosynthesisElementOutputs, active) == 48);
static_assert(offsetof(PhotosynthesisElementOutputs, converged) == 49);

}  // namespace vexa::physiology

namespace vexa::optix {

// The 32-bit fields come in pairs so that each run of 8-byte pointers starts aligned without a
// hole. Two counts take bytes 0 to 7, ten pointers follow up to 88, the next pair ends at 96, ten
// more pointers reach 176, and the last pair closes the record at 184.
struct DevicePhysiologyRequest {
    int32_t n_elements, n_bands;
    const float* apar;
    const float* temperature;
    const float* co2;
    const float* relative_humidity;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    int32_t energy_balance, solve_leaf_temperature;
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* air_temperature;
    const float* vapor_pressure;
    const float* pressure;
    const float* wind;
    const float* emissivity;
    const float* sidedness;
    const float* leaf_width;
    const float* stomata_sides;
    int32_t max_iterations;
    float tolerance;
};
// The offsets checked are those where a run of pointers meets a pair of words, so a field added or
// dropped in between stops the build.
static_assert(sizeof(DevicePhysiologyRequest) == 184);
static_assert(offsetof(DevicePhysiologyRequest, quantum_yield) == 80);
static_assert(offsetof(DevicePhysiologyRequest, energy_balance) == 88);
static_assert(offsetof(DevicePhysiologyRequest, absorbed_shortwave) == 96);
static_assert(offsetof(DevicePhysiologyRequest, stomata_sides) == 168);
static_assert(offsetof(DevicePhysiologyRequest, max_iterations) == 176);

// Here co2 and relative_humidity are single values for the whole request, whereas
// DevicePhysiologyRequest takes them as arrays.
struct DevicePhotosynthesisProcessRequest {
    int32_t n_elements, n_bands;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const float* absorbed_direct;
    const float* wavelengths;
    const float* sunlit_fraction;
    const int32_t* material_ids;
    const uint8_t* material_active;
    const uint8_t* material_fluorescent;
    const float* temperature_sunlit;
    const float* temperature_shaded;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float co2, relative_humidity;
    int32_t max_iterations;
    float tolerance;
};
// Two counts and sixteen pointers end at 8 + 16 x 8 = 136, where the four trailing words begin.
static_assert(sizeof(DevicePhotosynthesisProcessRequest) == 152);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, material_active) == 56);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, quantum_yield) == 128);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, co2) == 136);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, tolerance) == 148);

struct DeviceFixedEnergyRequest {
    int32_t n_elements;
    // Spells out the four bytes needed to bring the first pointer to byte 8.
    int32_t padding;
    const uint8_t* active;
    const float* temperature;
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;
    const float* latent_coefficient;
    const float* ground_heat;
    float air_temperature, vapor_pressure;
    int32_t max_iterations;
    float tolerance;
};
static_assert(sizeof(DeviceFixedEnergyRequest) == 96);
static_assert(offsetof(DeviceFixedEnergyRequest, active) == 8);
static_assert(offsetof(DeviceFixedEnergyRequest, ground_heat) == 72);
static_assert(offsetof(DeviceFixedEnergyRequest, air_temperature) == 80);
static_assert(offsetof(DeviceFixedEnergyRequest, tolerance) == 92);

struct DeviceSifAssemblyRequest {
    int32_t n_instances, n_samples, n_bands, cell_stride, theta_bins, phi_bins, n_orientations;
    // Seven 32-bit fields end at byte 28, and this eighth word moves positions to 32.
    int32_t padding;
    const float* positions;
    const float* normals;
    const int32_t* instance_ids;
    const int32_t* grid_dims;
    const float* source_band_major;
    const float* direct_source_band_major;
    const float* bounds_min;
    const float* bounds_max;
};
static_assert(sizeof(DeviceSifAssemblyRequest) == 96);
static_assert(offsetof(DeviceSifAssemblyRequest, positions) == 32);
static_assert(offsetof(DeviceSifAssemblyRequest, source_band_major) == 64);
static_assert(offsetof(DeviceSifAssemblyRequest, bounds_max) == 88);

// Kernel parameter blocks.
struct PhysiologyKernelParams {
    DevicePhysiologyRequest request;
    float* an;
    float* gs;
    float* ci;
    float* phi_f;
    uint8_t* converged;
    // Separate from the request's temperature, which is a pointer to const and can only be read
    // through.
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
};

struct StaticPhotosynthesisKernelParams {
    DevicePhotosynthesisProcessRequest request;
    // One array of whole records, not one array per quantity as in the other blocks.
    physiology::PhotosynthesisElementOutputs* outputs;
};

struct FixedEnergyKernelParams {
    DeviceFixedEnergyRequest request;
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
    float* emitted_longwave;
    uint8_t* converged;
};

struct SifProcessKernelParams {
    // This block has no nested request and no layout check. With 8-byte pointers the compiler
    // leaves four bytes after these three counts and four more after has_element_phi_f.
    int32_t n_elements, n_bands, n_selected;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const int32_t* material_ids;
    const float* material_phi_f;
    const int32_t* selected_band_indices;
    const float* element_phi_f;
    int32_t has_element_phi_f;
    float* phi_f;
    float* selected_top;
    float* selected_bottom;
};

// The sums and counts of one SIF assembly; each finalisation reads and writes its part.
struct SifAssemblyKernelParams {
    DeviceSifAssemblyRequest request;
    float* spatial;
    float* orientation;
    float* joint;
    float* direct_joint;
    float* instance_sum;
    float* instance_direct_sum;
    // The counters cover the spatial, orientation, joint and instance sums; direct_joint and
    // instance_direct_sum have no counter array of their own.
    uint32_t* spatial_counts;
    uint32_t* orientation_counts;
    uint32_t* joint_counts;
    uint32_t* instance_counts;
};

// Launch handles of the process-chain kernels (host provider: the host-compiled work-item loops).
const void* solve_physiology_kernel_handle();
// VEXA_KERNEL defines these functions by pasting _handle onto the kernel name, so renaming a
// kernel means renaming its declaration too. The result is an untyped address: the compiler cannot
// check that a launch passes the parameter block its kernel expects.
const void* execute_photosynthesis_process_static_kernel_handle();
const void* solve_fixed_energy_kernel_handle();
const void* finalize_sif_process_kernel_handle();
const void* accumulate_sif_source_handle();
const void* finalize_sif_spatial_handle();
const void* finalize_sif_orientation_handle();
const void* finalize_sif_joint_handle();

}  // namespace vexa::optix
