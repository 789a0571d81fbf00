// Module functions simulate_forward_cpu and simulate_flux_cpu: forward photon runs on the CPU back end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>
#include <vector>

#include "cpu/flux_transport.hpp"
#include "cpu/forward_transport.hpp"
#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/scene_manager_bindings.hpp"
#include "module/result_helpers.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

// Binds two photon runs that share a frame: check and convert the arguments, hold the scene and
// open the run scopes, warn about the observation area, run without the interpreter lock, then
// turn the native result into a Python dictionary. The scopes must be open before the run and
// still alive afterwards, because the count of stopped walks is read from one of them. The first
// run also takes layer heights and optional view directions, while the second takes bounce and
// depth limits and a decompose switch.
void register_cpu_forward_functions(py::module_& m) {
    m.def(
        "simulate_forward_cpu",
        [](const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
           const VEXA_NAMED(ContigF32, "layer_heights")& layer_heights,
           int64_t num_photons, int32_t num_bands, bool per_leaf,
           const VEXA_NAMED(ContigF32, "brf_directions")& brf_directions,
           int32_t num_brf_dirs, float prob_sun, int32_t max_depth, int32_t terrain_instance_id,
           const py::object& progress) {
            check_prob_sun(prob_sun);
            require_ndim(layer_heights, 1);
            embree::FloatSpan dirs;
            // Declared outside the branch because dirs points into it and is read during the run.
            std::vector<float> dir_values;
            // Directions count only when both the number and the array say so. With num_brf_dirs =
            // 0 a filled array is ignored, its dimension check included, and dirs stays empty.
            if (num_brf_dirs >= 1 && brf_directions.size() > 0) {
                require_ndim(brf_directions, 1);
                dir_values = flat_values(brf_directions);
                dirs.data = dir_values.data();
                dirs.size = dir_values.size();
            }
            // Made while the interpreter lock is held, since it starts from a Python object; the
            // run gets the native callback.
            const ProgressCallback callback = make_progress_callback(progress);
            const std::vector<float> heights = flat_values(layer_heights);
            OpticalForwardResult result;
            const ObjectHold hold({&scene});
            const SceneRunScope run(scene.run_guard());
            const CallRunScope call(scene.run_guard());
            const auto [lo, hi] = scene.aabb();
            // Comes before the lock is released and before photons are traced. The last argument
            // depends on whether directions were really taken, so it tests dirs.size and not
            // num_brf_dirs.
            warn_observation_area(scene.description(), lo, hi, "forward run",
                                  forward_observes_area(scene.description(), dirs.size > 0));
            without_gil({&scene}, [&] {
                embree::optical_forward_cpu(result, scene, nx, ny, heights, num_photons, num_bands, per_leaf,
                                            prob_sun, dirs, num_brf_dirs, max_depth, 3, 0, callback,
                                            terrain_instance_id);
            });
            // Read after the run has ended but before result is moved from on the next line.
            result.lane.stopped_walks = run.stopped_walks();
            // The dictionary builder takes over the result, so nothing may read it after this
            // call.
            return forward_result_dict(std::move(result), num_bands, per_leaf);
        },
        py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1, py::arg("layer_heights"),
        py::arg("num_photons") = 10000000, py::arg("num_bands") = 1, py::arg("per_leaf") = false,
        py::arg("brf_directions") = py::array_t<float>(0), py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f,
        py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1, py::arg("progress") = py::none());

    m.def(
        "simulate_flux_cpu",
        [](const EmbreeSceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
           float prob_sun, int32_t max_bounces, int32_t max_depth, int32_t rr_depth, bool decompose,
           const py::object& progress) {
            check_prob_sun(prob_sun);
            const ProgressCallback callback = make_progress_callback(progress);
            OpticalFluxResult result;
            const ObjectHold hold({&scene});
            const SceneRunScope run(scene.run_guard());
            const CallRunScope call(scene.run_guard());
            const auto [lo, hi] = scene.aabb();
            // Passes a fixed true where the forward run asks forward_observes_area, so this call
            // does not depend on the scene or the arguments.
            warn_observation_area(scene.description(), lo, hi, "flux run", true);
            without_gil({&scene}, [&] {
                embree::optical_flux_cpu(result, scene, nx, ny, num_photons, num_bands, prob_sun, max_bounces,
                                         max_depth, rr_depth, 0, callback, decompose);
            });
            // Must be set before the dictionary is built, so that the result passed on already
            // carries the count.
            result.lane.stopped_walks = run.stopped_walks();
            return flux_result_dict(result, num_bands, decompose);
        },
        py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"),
        py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
        py::arg("decompose") = false, py::arg("progress") = py::none());
}

}  // namespace vexa::py_api
