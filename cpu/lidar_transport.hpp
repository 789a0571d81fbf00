#pragma once
// CPU LiDAR: finite beams sampled by a grid of rays with a Gaussian footprint fill per-pulse range
// histograms (surface and Turbid-leaf returns) that are blurred by the emitted pulse and searched for
// peaks; the direct mode returns one first-hit point per pulse instead.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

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

// Beam footprint: offsets (ox, oy) on the unit disc, j fastest, and weights summing to 1.
struct LidarBeamGrid {
    std::vector<float> offsets;  // 2 per sample
    std::vector<float> weights;
};
LidarBeamGrid build_lidar_beam_grid(int32_t samples_per_dim);

// Emitted pulse in range: taps for offsets -(h + 1) .. h + 1, normalised to sum 1.
struct LidarPulseKernel {
    int32_t half_width = 0;  // h + 1
    std::vector<float> taps;  // 2 (h + 1) + 1 values, offset m at index m + h + 1
};
LidarPulseKernel build_lidar_pulse_kernel(float pulse_fwhm_ns, float range_resolution);

// int((max_range - min_range) / range_resolution) + 1.
int32_t lidar_bin_count(float min_range, float max_range, float range_resolution);

struct LidarPulseTrace {
    bool hit = false;
    SurfaceHit surface;
    float distance = 0.0f;
    std::vector<float> bin_extinction;   // [num_bins], empty without Turbid media
    std::vector<float> bin_backscatter;  // [num_bins][num_wavelengths]
};

// One beam ray, filled into `trace` (its vectors are reused between rays).
void trace_lidar_pulse(const EmbreeSceneManager& scene, Vec3f origin, Vec3f direction, float min_range,
                       float max_range, float range_resolution, int32_t num_bins, int32_t num_wavelengths,
                       const std::vector<float>& spectral, int32_t num_bands, LidarPulseTrace& trace);

// Refuses settings that the run cannot honour (std::invalid_argument naming the field).
void check_lidar_arguments(const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
                           int32_t num_pulses, const LidarSettings& settings);

void lidar_cpu(LidarResult& result, const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
               int32_t num_pulses, const LidarSettings& settings, int32_t threads,
               const ProgressCallback& progress);

}  // namespace vexa::embree
