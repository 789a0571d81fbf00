#pragma once
// Host side of the LiDAR post-processing kernels: the three launches over device arrays the caller owns.
#include <cstdint>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

// Queues find_active_ranges, convolve_active_waveform and extract_peak_slots (256-thread blocks) on `stream`;
// returns the first launch error (the later kernels are then not launched), else the last cudaGetLastError.
// Does not synchronise. Waveforms are [pulse][bin][wavelength], `points` holds n_pulses x max_returns slots of
// 8 floats and `counts` one word per pulse; n_pulses x n_bins must fit the 32-bit grid.
cudaError_t run_lidar_postprocess(const float* raw, float* convolved, const float* kernel, int32_t* active_ranges,
                                  const float* origins, const float* directions, float* points, int32_t* counts,
                                  int32_t n_pulses, int32_t n_bins, int32_t n_wavelengths, int32_t half_width,
                                  float range_start, float bin_width, float threshold, int32_t max_returns,
                                  cudaStream_t stream);

}  // namespace vexa::optix
