// Module function simulate_lidar_cpu: LiDAR waveforms and point clouds on the CPU back end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>

#include "cpu/lidar_transport.hpp"
#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

void register_cpu_lidar_functions(py::module_& m) {
    m.def(
        "simulate_lidar_cpu",
        [](const EmbreeSceneManager& scene, const ContigF32& pulse_origins, const ContigF32& pulse_directions,
           int32_t num_pulses, float beam_half_angle_rad, int32_t beam_samples_per_dim, float pulse_energy,
           float sensor_area, float range_resolution, float min_range, float max_range, int32_t num_wavelengths,
           float pulse_fwhm_ns, float peak_threshold, int32_t max_returns_per_pulse, bool direct_mode) {
            require_ndim(pulse_origins, 1);
            require_ndim(pulse_directions, 1);
            const embree::FloatSpan origins{pulse_origins.data(), static_cast<size_t>(pulse_origins.size())};
            const embree::FloatSpan directions{pulse_directions.data(), static_cast<size_t>(pulse_directions.size())};
            embree::LidarSettings s;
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
            LidarResult result;
            const SceneRunScope run(scene.run_guard());
            embree::lidar_cpu(result, scene, origins, directions, num_pulses, s, 0, ProgressCallback{});

            py::array_t<float> waveform({static_cast<py::ssize_t>(num_pulses), static_cast<py::ssize_t>(result.n_bins),
                                         static_cast<py::ssize_t>(num_wavelengths)});
            float* w = waveform.mutable_data();
            const size_t n = static_cast<size_t>(waveform.size());
            std::fill(w, w + n, 0.0f);
            if (!result.waveform.empty())
                std::memcpy(w, result.waveform.data(), std::min(n, result.waveform.size()) * sizeof(float));
            py::dict d;
            d["waveform"] = waveform;
            d["points"] = make_float32_array({result.n_returns, 8}, result.points);
            d["num_bins"] = result.n_bins;
            d["num_returns"] = result.n_returns;
            const LaneDescriptor lane =
                direct_mode ? make_lane(NativeBackend::embree, NativeWorkflow::lidar_point_cloud,
                                        "embree.cpu.lidar_point_cloud")
                            : make_lane(NativeBackend::embree, NativeWorkflow::lidar_waveform,
                                        "embree.cpu.lidar_waveform");
            d["_execution"] = make_lane_record(lane);
            return d;
        },
        py::arg("scene"), py::arg("pulse_origins"), py::arg("pulse_directions"), py::arg("num_pulses"),
        py::arg("beam_half_angle_rad") = 0.0005f, py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0f,
        py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f,
        py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0f,
        py::arg("peak_threshold") = 1e-8f, py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace vexa::py_api
