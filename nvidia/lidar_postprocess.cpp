/*
 * Chains three kernels on one stream without waiting in between: the active ranges of the first
 * launch go to the other two, and the convolved waveform of the second goes to the third, so the
 * kernels rely on the stream's ordering. Each step passes its parameter block and item count to
 * one launch helper, and the first error ends the chain.
 */
#include "nvidia/lidar_postprocess.hpp"

#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/lidar_records.hpp"

namespace vexa::optix {

namespace {

constexpr unsigned kLidarBlock = 256;

// The grid is computed in 64 bits: a count near the 32-bit limit must not wrap.
template <class Params>
cudaError_t launch(const void* handle, const Params& params, uint64_t n, cudaStream_t stream) {
    uint32_t count = static_cast<uint32_t>(n);
    // Both entries are addresses, so the values behind them must live until cudaLaunchKernel
    // returns.
    void* args[2] = {const_cast<Params*>(&params), &count};
    // Rounds up to whole blocks: 1000 items give (1000 + 255) / 256 = 4 blocks, which is 1024
    // threads, so the kernel is also given the count.
    const unsigned grid = static_cast<unsigned>((n + kLidarBlock - 1) / kLidarBlock);
    api().cudaLaunchKernel(handle, grid, kLidarBlock, args, 0, stream);
    return api().cudaGetLastError();
}

}  // namespace

cudaError_t run_lidar_postprocess(const float* raw, float* convolved, const float* kernel, int32_t* active_ranges,
                                  const float* origins, const float* directions, float* points, int32_t* counts,
                                  int32_t n_pulses, int32_t n_bins, int32_t n_wavelengths, int32_t half_width,
                                  float range_start, float bin_width, float threshold, int32_t max_returns,
                                  cudaStream_t stream) {
    begin_kernel_group();
    const FindActiveRangesParams ranges{raw, active_ranges, n_pulses, n_bins, n_wavelengths};
    if (const cudaError_t e = launch(find_active_ranges_handle(), ranges, static_cast<uint64_t>(n_pulses), stream)) return e;
    // Widened before multiplying: 70000 pulses of 40000 bins make 2800000000 samples, which
    // overflows int32_t but still fits the 32-bit count.
    const uint64_t total = static_cast<uint64_t>(n_pulses) * static_cast<uint64_t>(n_bins);
    const ConvolveActiveWaveformParams conv{raw, convolved, kernel, active_ranges, total,
                                            n_bins, n_wavelengths, half_width};
    if (const cudaError_t e = launch(convolve_active_waveform_handle(), conv, total, stream))
        return e;
    const ExtractPeakSlotsParams peaks{convolved, active_ranges, origins,     directions, points,
                                       counts,    n_pulses,      n_bins,      n_wavelengths, half_width,
                                       range_start, bin_width,   threshold,   max_returns};
    return launch(extract_peak_slots_handle(), peaks, static_cast<uint64_t>(n_pulses), stream);
}

}  // namespace vexa::optix
