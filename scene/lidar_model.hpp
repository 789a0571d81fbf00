#pragma once
// Back-end-neutral parts of the LiDAR runs: settings and their checks, the beam footprint, the emitted
// pulse in range, the bin count, and the host post-processing of waveforms (smoothing, peaks to points).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/lidar_events.hpp"
#include "scene/transport_records.hpp"

namespace vexa {

struct LidarSettings {
    float beam_half_angle_rad = 0.0005f;
    int32_t beam_samples_per_dim = 10;
    float pulse_energy = 1.0f;
    float sensor_area = 0.1f;
    float range_resolution = 0.15f;
    float min_range = 0.0f;
    float max_range = 100.0f;
    int32_t num_wavelengths = 1;
    float pulse_fwhm_ns = 4.0f;
    float peak_threshold = 1e-8f;
    int32_t max_returns_per_pulse = 5;
    bool direct_mode = false;
};

// The range window and radiometry of a run whose waveforms have num_bins bins, on a scene of num_bands bands.
inline LidarWindow lidar_window(const LidarSettings& s, int32_t num_bins, int32_t num_bands) {
    LidarWindow w;
    w.min_range = s.min_range;
    w.max_range = s.max_range;
    w.dr = s.range_resolution;
    w.num_bins = num_bins;
    w.num_wavelengths = s.num_wavelengths;
    w.num_bands = num_bands;
    w.pulse_energy = s.pulse_energy;
    w.sensor_area = s.sensor_area;
    return w;
}

// Beam footprint: offsets (ox, oy) on the unit disc, j fastest, and weights summing to 1.
struct LidarBeamGrid {
    std::vector<float> offsets;  // 2 per sample
    std::vector<float> weights;
};
LidarBeamGrid build_lidar_beam_grid(int32_t samples_per_dim);

// Emitted pulse in range: taps for offsets -(h + 1) .. h + 1, normalised to sum 1.
struct LidarPulseKernel {
    int32_t half_width = 0;   // h + 1
    std::vector<float> taps;  // 2 (h + 1) + 1 values, offset m at index m + h + 1
};
LidarPulseKernel build_lidar_pulse_kernel(float pulse_fwhm_ns, float range_resolution);

// Range standard deviation of the pulse in metres (two-way path).
float lidar_pulse_sigma(float pulse_fwhm_ns);

// int((max_range - min_range) / range_resolution) + 1.
int32_t lidar_bin_count(float min_range, float max_range, float range_resolution);

// The machine's physical memory and the memory a process can take now (Linux: MemAvailable, which counts the page
// cache the kernel gives back), in bytes; 0 when it cannot be told.
uint64_t physical_memory_bytes();
uint64_t available_memory_bytes();

// Refuses settings that a run on lane `b` cannot honour (std::invalid_argument naming the field), one rule and text
// on every lane: at least one pulse ("<label> LiDAR num_pulses must be positive"), pulse arrays of exactly
// 3 x num_pulses finite values (origins_size and directions_size floats are given), a beam half-angle from 0 to
// below pi/2, a pulse energy and sensor area finite and non-negative, a finite peak threshold, a pulse width whose
// range kernel float holds, the range window, wavelengths and sizes.
void check_lidar_settings(NativeBackend b, const float* origins, size_t origins_size, const float* directions,
                          size_t directions_size, int32_t num_pulses, const LidarSettings& settings,
                          int32_t num_bands);

// The waveform [pulses][bins][wavelengths] blurred along the bins by the pulse kernel.
std::vector<float> smooth_lidar_waveform(const std::vector<float>& waveform, int32_t num_pulses, int32_t num_bins,
                                         int32_t num_wavelengths, const LidarPulseKernel& kernel);

// Appends the peaks of each pulse's smoothed waveform as points (x, y, z, intensity, return number,
// number of returns, range, pulse index).
void append_lidar_peak_points(std::vector<float>& points, const std::vector<float>& smoothed, int32_t num_pulses,
                              int32_t num_bins, const LidarSettings& settings, const float* origins,
                              const float* directions);

}  // namespace vexa
