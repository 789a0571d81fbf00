#pragma once
// The thirteen scalar LiDAR arguments that every back end's simulate_lidar takes, as the shared settings record.
#include <cstdint>

#include "scene/lidar_model.hpp"

namespace vexa::py_api {

inline LidarSettings lidar_settings(float beam_half_angle_rad, int32_t beam_samples_per_dim, float pulse_energy,
                                    float sensor_area, float range_resolution, float min_range, float max_range,
                                    int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                                    int32_t max_returns_per_pulse, bool direct_mode) {
    LidarSettings s;
    s.beam_half_angle_rad = beam_half_angle_rad;
    s.beam_samples_per_dim = beam_samples_per_dim;
    s.pulse_energy = pulse_energy;
    s.sensor_area = sensor_area;
    s.range_resolution = range_resolution;
    s.min_range = min_range;
    s.max_range = max_range;
    s.num_wavelengths = num_wavelengths;
    s.pulse_fwhm_ns = pulse_fwhm_ns;
    s.peak_threshold = peak_threshold;
    s.max_returns_per_pulse = max_returns_per_pulse;
    s.direct_mode = direct_mode;
    return s;
}

}  // namespace vexa::py_api
