// LiDAR post-processing: per pulse, the range of bins that received energy, the raw waveform convolved with the
// emitted pulse around that range only, and the local maxima of the convolved waveform as fixed return slots.
#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/lidar_records.hpp"

namespace vexa::optix {

namespace {

VEXA_DEVICE uint64_t waveform_index(int32_t p, int32_t b, int32_t n_bins, int32_t n_wavelengths) {
    return (static_cast<uint64_t>(p) * static_cast<uint64_t>(n_bins) + static_cast<uint64_t>(b)) *
           static_cast<uint64_t>(n_wavelengths);
}

VEXA_DEVICE void find_active_ranges_item(const FindActiveRangesParams& q, uint32_t p) {
    if (static_cast<int64_t>(p) >= q.n_pulses) return;
    const int32_t pulse = static_cast<int32_t>(p);
    int32_t first = q.n_bins, last = -1;
    if (q.n_wavelengths >= 1) {
        for (int32_t b = 0; b < q.n_bins; ++b) {
            const float* v = q.raw + waveform_index(pulse, b, q.n_bins, q.n_wavelengths);
            bool active = false;
            for (int32_t w = 0; w < q.n_wavelengths; ++w) active = active || v[w] > 0.0f;
            if (!active) continue;
            last = b;
            if (first > b) first = b;
        }
    }
    q.ranges[2 * static_cast<uint64_t>(pulse)] = first;
    q.ranges[2 * static_cast<uint64_t>(pulse) + 1] = last;
}

VEXA_DEVICE void convolve_active_waveform_item(const ConvolveActiveWaveformParams& q, uint32_t k) {
    if (k >= q.total || q.n_bins < 1) return;
    const int32_t p = static_cast<int32_t>(k / static_cast<uint32_t>(q.n_bins));
    const int32_t b = static_cast<int32_t>(k % static_cast<uint32_t>(q.n_bins));
    const int32_t first = q.ranges[2 * static_cast<uint64_t>(p)], last = q.ranges[2 * static_cast<uint64_t>(p) + 1];
    const int32_t hw = q.half_width;
    if (last < first || q.n_wavelengths < 1) return;
    const int64_t lo = static_cast<int64_t>(first) - hw, hi = static_cast<int64_t>(last) + hw;
    if (b < (lo > 0 ? lo : 0) || b > (hi < q.n_bins - 1 ? hi : q.n_bins - 1)) return;
    float* out = q.convolved + waveform_index(p, b, q.n_bins, q.n_wavelengths);
    if (hw < 0) {
        for (int32_t w = 0; w < q.n_wavelengths; ++w) out[w] = 0.0f;
        return;
    }
    // Taps in increasing offset, as the host smoothing sums them.
    const int32_t j0 = -hw > -b ? -hw : -b;
    const int32_t j1 = hw < q.n_bins - 1 - b ? hw : q.n_bins - 1 - b;
    for (int32_t w = 0; w < q.n_wavelengths; ++w) {
        float acc = 0.0f;
        for (int32_t j = j0; j <= j1; ++j)
            acc += q.raw[waveform_index(p, b + j, q.n_bins, q.n_wavelengths) + w] * q.kernel[j + hw];
        out[w] = acc;
    }
}

VEXA_DEVICE float summed_bin(const ExtractPeakSlotsParams& q, int32_t p, int32_t b) {
    const float* v = q.convolved + waveform_index(p, b, q.n_bins, q.n_wavelengths);
    float s = 0.0f;
    for (int32_t w = 0; w < q.n_wavelengths; ++w) s += v[w];
    return s;
}

VEXA_DEVICE void extract_peak_slots_item(const ExtractPeakSlotsParams& q, uint32_t i) {
    if (static_cast<int64_t>(i) >= q.n_pulses) return;
    const int32_t p = static_cast<int32_t>(i);
    const int32_t first = q.ranges[2 * static_cast<uint64_t>(p)], last = q.ranges[2 * static_cast<uint64_t>(p) + 1];
    if (last < first || q.max_returns < 1 || q.n_wavelengths < 1) {
        q.counts[p] = 0;
        return;
    }
    const int64_t lo0 = static_cast<int64_t>(first) - q.half_width, hi0 = static_cast<int64_t>(last) + q.half_width;
    const int32_t lo = static_cast<int32_t>(lo0 > 1 ? lo0 : 1);
    const int32_t hi = static_cast<int32_t>(hi0 < q.n_bins - 2 ? hi0 : q.n_bins - 2);
    // Peaks are strict maxima above the threshold: a flat top gives none, and the end bins never count.
    int32_t count = 0;
    for (int32_t b = lo; b <= hi && count < q.max_returns; ++b) {
        const float s = summed_bin(q, p, b);
        if (s > summed_bin(q, p, b + 1) && s > summed_bin(q, p, b - 1) && s > q.threshold) ++count;
    }
    q.counts[p] = count;
    const float* o = q.origins + 3 * static_cast<uint64_t>(p);
    const float* d = q.directions + 3 * static_cast<uint64_t>(p);
    int32_t k = 0;
    for (int32_t b = lo; b <= hi && k < count; ++b) {
        const float s = summed_bin(q, p, b);
        if (!(s > summed_bin(q, p, b + 1) && s > summed_bin(q, p, b - 1) && s > q.threshold)) continue;
        const float r = q.range_start + (static_cast<float>(b) + 0.5f) * q.bin_width;
        float* slot = q.points + 8 * (static_cast<uint64_t>(p) * static_cast<uint64_t>(q.max_returns) + k);
        slot[0] = o[0] + d[0] * r;
        slot[1] = o[1] + d[1] * r;
        slot[2] = o[2] + d[2] * r;
        slot[3] = s;
        slot[4] = static_cast<float>(k + 1);
        slot[5] = static_cast<float>(count);
        slot[6] = r;
        slot[7] = static_cast<float>(p);
        ++k;
    }
}

}  // namespace

VEXA_KERNEL(find_active_ranges, FindActiveRangesParams, find_active_ranges_item)
VEXA_KERNEL(convolve_active_waveform, ConvolveActiveWaveformParams, convolve_active_waveform_item)
VEXA_KERNEL(extract_peak_slots, ExtractPeakSlotsParams, extract_peak_slots_item)

}  // namespace vexa::optix
