// Simulator.simulate_lidar: LiDAR waveforms and point clouds on the NVIDIA back end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "module/array_args.hpp"
#include "module/lidar_args.hpp"
#include "module/native_run.hpp"
#include "module/optix_lidar_py.hpp"
#include "module/result_helpers.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"

namespace py = pybind11;
using vexa::optix::SceneManager;
using vexa::optix::Simulator;

namespace vexa::py_api {

// Hands def_simulate_lidar the lambda that does the run; only the scene argument is named here.
void def_simulator_lidar(py::class_<Simulator>& c) {
    def_simulate_lidar(
        c, "simulate_lidar",
        [](Simulator& sim, const SceneManager& scene, const VEXA_NAMED(ContigF32, "pulse_origins")& pulse_origins,
           const VEXA_NAMED(ContigF32, "pulse_directions")& pulse_directions,
           int32_t num_pulses, float beam_half_angle_rad, int32_t beam_samples_per_dim, float pulse_energy,
           float sensor_area, float range_resolution, float min_range, float max_range, int32_t num_wavelengths,
           float pulse_fwhm_ns, float peak_threshold, int32_t max_returns_per_pulse, bool direct_mode) {
            // Origins and directions come as flat one-dimensional arrays. Both are copied into the
            // request below, so the native run reads no Python memory while the lock is released.
            require_ndim(pulse_origins, 1);
            require_ndim(pulse_directions, 1);
            optix::LidarRequest rq;
            rq.pulse_origins = flat_values(pulse_origins);
            rq.pulse_directions = flat_values(pulse_directions);
            rq.num_pulses = num_pulses;
            rq.settings = lidar_settings(beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area,
                                         range_resolution, min_range, max_range, num_wavelengths, pulse_fwhm_ns,
                                         peak_threshold, max_returns_per_pulse, direct_mode);
            LidarResult r;
            LaneDescriptor lane = lidar_lane(NativeBackend::optix, direct_mode, "optix.cuda");
            {
                // Held before the run scope opens and, by reverse destruction, given back after it
                // closes. The nested without_gil takes the same objects again, raising their depth
                // from 1 to 2 and back, so they stay held for the steps after it.
                const ObjectHold hold({&scene, &sim});
                const SceneRunScope run(scene.run_guard());
                without_gil({&scene, &sim}, [&] { sim.simulate_lidar(r, scene, rq); });
                // Collected with the interpreter lock back and the run scope still open, since the
                // next line reads the count from that scope.
                scene.collect_stopped_walks();
                lane.stopped_walks = run.stopped_walks();
            }
            // Built after the hold has ended, from the local result and the lane record alone.
            return lidar_result_dict(r, num_pulses, num_wavelengths, lane);
        },
        py::arg("scene"));
}

}  // namespace vexa::py_api
