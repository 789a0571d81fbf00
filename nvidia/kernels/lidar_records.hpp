#pragma once
// Parameter blocks of the LiDAR post-processing kernels (nvidia/kernels/lidar_postprocess.cu), shared by the kernels
// and their host launcher. Waveforms are [pulse][bin][wavelength]; a return slot is 8 floats (x, y, z, intensity,
// return number, returns of the pulse, range, pulse index), max_returns slots per pulse.
#include <cstdint>

namespace vexa::optix {

// One thread per pulse: the first and last bin holding energy, (n_bins, -1) when none does.
struct FindActiveRangesParams {
    const float* raw;
    int32_t* ranges;
    int32_t n_pulses;
    int32_t n_bins;
    int32_t n_wavelengths;
};

// One thread per (pulse, bin): the bins within half_width of the pulse's active range convolved with the kernel.
struct ConvolveActiveWaveformParams {
    const float* raw;
    float* convolved;
    const float* kernel;
    const int32_t* ranges;
    uint64_t total;
    int32_t n_bins;
    int32_t n_wavelengths;
    int32_t half_width;
};

// One thread per pulse: the first max_returns local maxima of the convolved waveform above the threshold.
struct ExtractPeakSlotsParams {
    const float* convolved;
    const int32_t* ranges;
    const float* origins;
    const float* directions;
    float* points;
    int32_t* counts;
    int32_t n_pulses;
    int32_t n_bins;
    int32_t n_wavelengths;
    int32_t half_width;
    float range_start;
    float bin_width;
    float threshold;
    int32_t max_returns;
};

// Launch handles of the LiDAR post-processing kernels (host provider: the host-compiled work-item loops).
const void* find_active_ranges_handle();
const void* convolve_active_waveform_handle();
const void* extract_peak_slots_handle();

}  // namespace vexa::optix
