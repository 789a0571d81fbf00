// Module functions of the CPU back end: backward radiance image and BRF.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "cpu/backward_driver.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "physics/constants.hpp"
#include "scene/incident_irradiance.hpp"
#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "scene/scene_checks.hpp"
#include "module/result_helpers.hpp"
#include "module/scene_manager_bindings.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

// Puts the caller's sensor back on every exit of the BRF run.
struct SensorRestore {
    // A reference, so the scene must outlive this guard; simulate_brf_cpu creates it inside the
    // lambda, whose frame ends before the hold and the run scopes do.
    EmbreeSceneManager& scene;
    SensorConfig saved;
    // Runs on normal exit and when a direction check, a render or the progress callback throws,
    // while the enclosing run scope is still open.
    ~SensorRestore() { scene.set_sensor_within_run(saved); }
};

// Progress and outputs are Python objects, so both are converted while the interpreter lock is
// held; the lambda uses only the converted values.
py::dict simulate_cpu(const EmbreeSceneManager& scene, int32_t spp, int32_t max_depth, const py::object& progress,
                      const py::object& outputs, int32_t max_output_order) {
    ProgressCallback cb = make_progress_callback(progress);
    const OpticalOutputs out = parse_optical_outputs(outputs, max_output_order);
    // Locals are destroyed in reverse order, so this hold is released after both run scopes have
    // closed.
    const ObjectHold hold({&scene});
    const SceneRunScope run(scene.run_guard());
    const CallRunScope call(scene.run_guard());
    OpticalBackwardResult r =
        without_gil({&scene}, [&] { return embree::optical_backward_cpu(scene, spp, max_depth, 3, 0, cb, out); });
    r.lane.stopped_walks = run.stopped_walks();
    return optical_backward_result_to_dict(r);
}

// Renders one image per direction with a moved sensor and reduces each to one value per band,
// giving an array of shape (n, bands).
py::dict simulate_brf_cpu(EmbreeSceneManager& scene, const VEXA_NAMED(ContigF32, "directions")& directions,
                          int64_t num_photons,
                          int32_t max_depth, const py::object& progress) {
    // Six floats make two directions; seven are refused, and so is an (N, 3) array, because the
    // rank must be 1.
    if (directions.ndim() != 1 || directions.size() % 3 != 0)
        throw py::value_error("directions must be a flat float3 array");
    const int64_t n = directions.size() / 3;
    check_brf_run(NativeBackend::embree, n, num_photons, max_depth);
    const int32_t spp = brf_samples_per_pixel(num_photons, n);
    // The run moves the sensor between its directions: no other run may be reading the scene.
    const ObjectHold hold({&scene});
    // From inside another run's callback the nested-run refusal names the cause, not the busy scene.
    const CallRunScope call(scene.run_guard());
    // Has to come before this function opens its own SceneRunScope on the same guard.
    scene.run_guard().require_idle("EmbreeSceneManager");
    const SceneRunScope run(scene.run_guard());
    const auto [lo, hi] = scene.aabb();
    warn_user(observation_area_miss_warning(scene.repetitive_config(), scene.sensor_config(), lo, hi, "BRF run"));
    const int32_t B = scene.num_bands();
    // A private copy: the loop reads it with the interpreter lock released, when Python code could
    // write to the caller's array.
    const std::vector<float> dirs = flat_values(directions);
    const ProgressCallback cb = make_progress_callback(progress);
    // Row k starts at k * B, so with 3 bands direction 1 fills elements 3 to 5. The clamp keeps a
    // negative band count from becoming a huge size_t.
    std::vector<float> values(static_cast<size_t>(n) * static_cast<size_t>(std::max(B, 0)));
    without_gil({&scene}, [&] {
        // A copy, not a reference, because the loop replaces the scene's sensor and every
        // direction is derived from the starting one.
        const SensorConfig start_sensor = scene.sensor_config();
        SensorRestore restore{scene, start_sensor};
        const RepetitiveConfig& rep = scene.repetitive_config();
        // Each axis falls back on its own: scene_x_size 10 with scene_y_size 0 gives W = 10 and H
        // = ortho_height.
        const float W = rep.scene_x_size > 0.0f ? rep.scene_x_size : start_sensor.ortho_width;
        const float H = rep.scene_y_size > 0.0f ? rep.scene_y_size : start_sensor.ortho_height;
        const float z_plane = scene.measurement_plane();
        // Element 11 is the z translation of a row-major matrix with four columns (row 2, column
        // 3).
        const float cam_z = start_sensor.camera_to_world[11];
        const float D = brf_camera_distance(scene.max_height(), scene.min_height(), cam_z, z_plane);
        const auto clock_start = std::chrono::steady_clock::now();
        const std::vector<double> irradiance = embree::horizontal_incident_irradiance(scene);
        const float* d = dirs.data();
        for (int64_t k = 0; k < n; ++k) {
            // Checked one at a time, so a throw at k = 2 comes after two renders; their values are
            // lost and the sensor is restored.
            const Vec3f v = checked_brf_direction(Vec3f{d[3 * k], d[3 * k + 1], d[3 * k + 2]}, NativeBackend::embree);
            scene.set_sensor_within_run(brf_observation_sensor(start_sensor, v, W, H, D, z_plane));
            // The salt grows with k, so a direction's random stream depends on its place in the
            // list. The empty callback leaves progress reporting to this loop.
            const OpticalBackwardResult r =
                embree::optical_backward_cpu(scene, spp, max_depth, 3, 0, ProgressCallback{}, OpticalOutputs{},
                                             nullptr, kRngSaltBrf + static_cast<uint64_t>(k));
            // A footprint without area reflects nothing.
            if (B > 0) brf_from_image(r.radiance, B, irradiance, W * H > 0.0f, values.data() + k * B);
            if (cb) {
                const int64_t done = brf_progress_done(spp, k, n, num_photons);
                // Dividing nanoseconds keeps the fraction: 2,500,000 ns gives 2.5 ms, where a cast
                // to whole milliseconds would give 2.
                const float ms = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now() - clock_start)
                                                        .count()) /
                                 1000000.0f;
                cb(done, num_photons, ms);
            }
        }
    });
    const py::array_t<float> brf = make_float32_array({n, std::max<int64_t>(B, 0)}, values);
    // The run scope spans the whole loop, so one lane describes all directions together.
    LaneDescriptor lane =
        make_lane(NativeBackend::embree, NativeWorkflow::optical_brf, "embree.cpu.optical_brf", run.stopped_walks());
    py::dict result;
    result["brf"] = brf;
    put_lane(result, lane);
    return result;
}

}  // namespace

void register_cpu_backward(py::module_& m) {
    m.def("simulate_cpu", &simulate_cpu, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
          py::arg("max_output_order") = 0);
    m.def("simulate_brf_cpu", &simulate_brf_cpu, py::arg("scene"), py::arg("directions"), py::arg("num_photons"),
          py::arg("max_depth") = 16, py::arg("progress") = py::none());
}

}  // namespace vexa::py_api
