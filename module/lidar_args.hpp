#pragma once
// What every back end's simulate_lidar shares: its keyword arguments and their defaults, the twelve scalar ones
// as the settings record, and the lane of the result.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "scene/lidar_model.hpp"
#include "scene/transport_records.hpp"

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

// The point-cloud lane (executor "<executor_prefix>.lidar_point_cloud") or the waveform lane.
inline LaneDescriptor lidar_lane(NativeBackend backend, bool direct_mode, const std::string& executor_prefix) {
    return direct_mode ? make_lane(backend, NativeWorkflow::lidar_point_cloud, executor_prefix + ".lidar_point_cloud")
                       : make_lane(backend, NativeWorkflow::lidar_waveform, executor_prefix + ".lidar_waveform");
}

// Defines `name` on `target` (a module or class): `lead` (the scene argument, where it is one), then the pulses and
// the LiDAR settings with their defaults.
template <class Target, class F, class... Lead>
void def_simulate_lidar(Target& target, const char* name, F&& f, const Lead&... lead) {
    namespace py = pybind11;
    target.def(name, std::forward<F>(f), lead..., py::arg("pulse_origins"), py::arg("pulse_directions"),
               py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 0.0005f, py::arg("beam_samples_per_dim") = 10,
               py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f,
               py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1,
               py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = 1e-8f,
               py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace vexa::py_api
