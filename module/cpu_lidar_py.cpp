// Module function simulate_lidar_cpu: LiDAR waveforms and point clouds on the CPU back end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cpu/lidar_transport.hpp"
#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/lidar_args.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

// Binds the LiDAR run by handing a lambda to def_simulate_lidar, with only the scene argument
// named here. The lambda flattens the pulse arrays, packs the scalar options into one settings
// object, runs without the interpreter lock and returns a dictionary together with a lane
// descriptor.
void register_cpu_lidar_functions(py::module_& m) {
    def_simulate_lidar(
        m, "simulate_lidar_cpu",
        [](const EmbreeSceneManager& scene, const VEXA_NAMED(ContigF32, "pulse_origins")& pulse_origins,
           const VEXA_NAMED(ContigF32, "pulse_directions")& pulse_directions,
           int32_t num_pulses, float beam_half_angle_rad, int32_t beam_samples_per_dim, float pulse_energy,
           float sensor_area, float range_resolution, float min_range, float max_range, int32_t num_wavelengths,
           float pulse_fwhm_ns, float peak_threshold, int32_t max_returns_per_pulse, bool direct_mode) {
            require_ndim(pulse_origins, 1);
            require_ndim(pulse_directions, 1);
            // These copies own the data behind both spans, so they must stay in scope until the
            // run ends.
            const std::vector<float> o = flat_values(pulse_origins), d = flat_values(pulse_directions);
            const embree::FloatSpan origins{o.data(), o.size()};
            const embree::FloatSpan directions{d.data(), d.size()};
            const LidarSettings s =
                lidar_settings(beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area, range_resolution,
                               min_range, max_range, num_wavelengths, pulse_fwhm_ns, peak_threshold,
                               max_returns_per_pulse, direct_mode);
            LidarResult result;
            const ObjectHold hold({&scene});
            const SceneRunScope run(scene.run_guard());
            const CallRunScope call(scene.run_guard());
            // No progress argument exists here, so an empty callback is passed.
            without_gil({&scene},
                        [&] { embree::lidar_cpu(result, scene, origins, directions, num_pulses, s, 0, ProgressCallback{}); });

            // The lane is built separately from the result and depends on direct_mode. The
            // stopped-walk count is added while the run scope is still alive, before the
            // dictionary is made.
            LaneDescriptor lane = lidar_lane(NativeBackend::embree, direct_mode, "embree.cpu");
            lane.stopped_walks = run.stopped_walks();
            return lidar_result_dict(result, num_pulses, num_wavelengths, lane);
        },
        py::arg("scene"));
}

}  // namespace vexa::py_api
