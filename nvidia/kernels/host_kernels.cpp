// The kernel sources compiled by the host compiler: the host provider runs their work items as loops over the
// launch grid. Their table, with the fat binaries nvcc made of the same sources, is what the driver provider
// registers with the CUDA runtime.
#include "nvidia/kernels/joint_thermo_physiology.cu"
#include "nvidia/kernels/lidar_postprocess.cu"
#include "nvidia/kernels/physiology.cu"
#include "nvidia/kernels/sif_process.cu"
#include "nvidia/kernels/sif_source_assembly.cu"
#include "nvidia/kernels/turbid_energy_balance.cu"
#include "nvidia/kernels/turbid_physiology.cu"
#include "nvidia/kernels/turbid_state.cu"
#include "nvidia/kernels/turbid_field.cu"
#include "nvidia/layer/kernel_registration.hpp"

// Defined in the module when the build had nvcc (generated from each source's fat binary).
extern "C" {
// A weak declaration with no definition in the module links as a null address instead of failing
// the link, so the same source builds with or without the device code. In the latter case the fat
// binary column of the table below holds null. Hidden visibility keeps each reference inside this
// module, so a same-named array in another loaded library cannot satisfy it.
extern const unsigned char vexa_fatbin_sif_source_assembly[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_sif_process[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_physiology[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_lidar_postprocess[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_joint_thermo_physiology[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_turbid_state[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_turbid_physiology[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_turbid_energy_balance[] __attribute__((weak, visibility("hidden")));
extern const unsigned char vexa_fatbin_turbid_field[] __attribute__((weak, visibility("hidden")));
}

namespace vexa::optix::kernels {

// These wrappers hand out the same address that the matching record in kernel_source_records
// carries. That address is never a device pointer: it is the host-compiled function, which the
// host provider calls and the CUDA runtime knows as a key. A launch through a wrapper therefore
// reaches the kernel registered under that key.
const void* field_keys_kernel() { return field_keys_handle(); }
const void* reduce_field_bins_kernel() { return reduce_field_bins_handle(); }
const void* rollup_field_bins_kernel() { return rollup_field_bins_handle(); }
const void* reduce_observation_spectra_kernel() { return reduce_observation_spectra_handle(); }
const void* rollup_observation_spectra_kernel() { return rollup_observation_spectra_handle(); }
const void* lookup_field_kernel() { return lookup_field_handle(); }
const void* field_sort_upsweep_kernel() { return field_sort_upsweep_handle(); }
const void* field_sort_scan_bins_kernel() { return field_sort_scan_bins_handle(); }
const void* field_sort_downsweep_kernel() { return field_sort_downsweep_handle(); }
// Unlike the nine above, which belong to turbid_field, this kernel is listed under turbid_state in
// the table.
const void* reduce_turbid_state_kernel() { return reduce_turbid_state_handle(); }

}  // namespace vexa::optix::kernels

namespace vexa::optix {

// Takes the bare kernel name and builds both halves of a record from it, so address and string
// cannot drift apart. For field_keys it yields field_keys_handle() and "field_keys", the latter
// being the unmangled name VEXA_KERNEL gives the device entry. A misspelt name fails to compile
// because no such handle function exists.
#define VEXA_KERNEL_RECORD(name) KernelRecord{name##_handle(), #name}

// Builds the per-source kernel lists first, then a table whose rows point at them. All arrays are
// function-local statics: they are filled once, on the first call, since the handles come from
// function calls, and the returned pointers stay valid afterwards. Later calls return the same
// table.
const KernelSourceRecord* kernel_source_records() {
    using namespace kernels;
    static const KernelRecord sif_source_assembly[] = {
        VEXA_KERNEL_RECORD(accumulate_sif_source), VEXA_KERNEL_RECORD(finalize_sif_spatial),
        VEXA_KERNEL_RECORD(finalize_sif_orientation), VEXA_KERNEL_RECORD(finalize_sif_joint)};
    // The _kernel suffix is part of the name passed to VEXA_KERNEL here, so it must stay in the
    // registered string as well.
    static const KernelRecord sif_process[] = {VEXA_KERNEL_RECORD(finalize_sif_process_kernel)};
    static const KernelRecord physiology[] = {VEXA_KERNEL_RECORD(solve_physiology_kernel),
                                              VEXA_KERNEL_RECORD(execute_photosynthesis_process_static_kernel),
                                              VEXA_KERNEL_RECORD(solve_fixed_energy_kernel)};
    static const KernelRecord lidar_postprocess[] = {VEXA_KERNEL_RECORD(find_active_ranges),
                                                     VEXA_KERNEL_RECORD(convolve_active_waveform),
                                                     VEXA_KERNEL_RECORD(extract_peak_slots)};
    static const KernelRecord turbid_state[] = {
        VEXA_KERNEL_RECORD(reduce_turbid_state), VEXA_KERNEL_RECORD(reduce_turbid_radiation),
        VEXA_KERNEL_RECORD(assemble_turbid_radiation_samples), VEXA_KERNEL_RECORD(unpack_turbid_radiation_samples)};
    static const KernelRecord joint_thermo_physiology[] = {VEXA_KERNEL_RECORD(solve_elements),
                                                           VEXA_KERNEL_RECORD(publish_sources)};
    static const KernelRecord turbid_physiology[] = {VEXA_KERNEL_RECORD(assemble_turbid_static_physiology)};
    static const KernelRecord turbid_energy_balance[] = {
        VEXA_KERNEL_RECORD(seed_turbid_temperatures), VEXA_KERNEL_RECORD(combine_turbid_longwave),
        VEXA_KERNEL_RECORD(reduce_energy_source), VEXA_KERNEL_RECORD(reduce_energy_status),
        VEXA_KERNEL_RECORD(solve_energy_balance_samples)};
    static const KernelRecord turbid_field[] = {
        VEXA_KERNEL_RECORD(field_keys), VEXA_KERNEL_RECORD(reduce_field_bins), VEXA_KERNEL_RECORD(rollup_field_bins),
        VEXA_KERNEL_RECORD(reduce_observation_spectra), VEXA_KERNEL_RECORD(rollup_observation_spectra),
        VEXA_KERNEL_RECORD(lookup_field), VEXA_KERNEL_RECORD(field_sort_upsweep),
        VEXA_KERNEL_RECORD(field_sort_scan_bins), VEXA_KERNEL_RECORD(field_sort_downsweep)};
    // The last number in each row is the length of its kernel list, written by hand: turbid_field
    // has nine records and says 9. A kernel added to a list needs its count raised too, because a
    // smaller count leaves the last record out and a larger one reads past the array.
    static const KernelSourceRecord table[] = {
        {"sif_source_assembly", vexa_fatbin_sif_source_assembly, sif_source_assembly, 4},
        {"sif_process", vexa_fatbin_sif_process, sif_process, 1},
        {"physiology", vexa_fatbin_physiology, physiology, 3},
        {"turbid_state", vexa_fatbin_turbid_state, turbid_state, 4},
        {"turbid_field", vexa_fatbin_turbid_field, turbid_field, 9},
        {"lidar_postprocess", vexa_fatbin_lidar_postprocess, lidar_postprocess, 3},
        {"joint_thermo_physiology", vexa_fatbin_joint_thermo_physiology, joint_thermo_physiology, 2},
        {"turbid_physiology", vexa_fatbin_turbid_physiology, turbid_physiology, 1},
        {"turbid_energy_balance", vexa_fatbin_turbid_energy_balance, turbid_energy_balance, 5},
        {nullptr, nullptr, nullptr, 0},
    };
    // The caller gets a bare pointer without a length, so the closing row with a null name is what
    // marks the end and has to remain last.
    return table;
}

#undef VEXA_KERNEL_RECORD

}  // namespace vexa::optix
