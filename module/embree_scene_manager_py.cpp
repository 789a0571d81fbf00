// Python class EmbreeSceneManager: scene set-up, per-primitive attributes and inspection.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>

#include "cpu/embree_scene_manager.hpp"
#include "module/array_args.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/scene_manager_bindings.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {


// Exposes the CPU scene to Python as a class, mixing direct member bindings with shared def_
// helpers that take the class object and, where needed, the member function to bind. Small lambdas
// step in where a native value must become a tuple, array or dictionary, or an array must become a
// native vector. The ray query is the one method here that takes a run scope and releases the
// interpreter lock itself.
void register_embree_scene_manager(py::module_& m) {
    py::class_<EmbreeSceneManager> c(m, "EmbreeSceneManager");
    c.def(py::init<>());
    def_geometry_methods(c);
    def_add_material(c);
    // The array must have one axis; it is flattened to a vector before the scene gets it, so the
    // scene method deals with no NumPy type.
    c.def("upload_spectral_params", [](EmbreeSceneManager& s,
                                       const VEXA_NAMED(ContigF32, "upload_spectral_params parameters")& values) {
        require_ndim(values, 1);
        s.upload_spectral_params(flat_values(values));
    });
    // The helper receives member pointers for the calls it cannot name by itself, here the
    // geometry revision and the terrain setting.
    def_media_emitter_sensor_skies(c, &EmbreeSceneManager::geometry_build_revision,
                                   &EmbreeSceneManager::set_terrain_following);
    def_thermal_mode(c, &EmbreeSceneManager::band_wavelengths);
    c.def("set_repetitive", &EmbreeSceneManager::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
          py::arg("scene_y_size"));
    def_build(c);
    c.def("is_built", &EmbreeSceneManager::is_built);
    c.def("has_gpu_meshes", &EmbreeSceneManager::has_gpu_meshes);
    // A second Python name for the same member, so has_meshes and has_gpu_meshes give the same
    // answer.
    c.def("has_meshes", &EmbreeSceneManager::has_gpu_meshes);
    c.def("clear_for_reuse", &EmbreeSceneManager::clear_for_reuse);
    def_build(c, "build_reuse_gas", &EmbreeSceneManager::build_reuse_gas);
    // Also bound to build_reuse_gas: both Python names run the same build, and a change to that
    // member affects both.
    def_build(c, "build_reuse_geometry", &EmbreeSceneManager::build_reuse_gas);
    c.def("total_triangles", &EmbreeSceneManager::total_triangles);
    c.def("num_instances", &EmbreeSceneManager::num_instances);
    c.def("max_height", &EmbreeSceneManager::max_height);
    c.def("min_height", &EmbreeSceneManager::min_height);
    // Gives the two corners as nested tuples, ((x, y, z), (x, y, z)) with lo first, so Python
    // needs no vector type.
    c.def("aabb", [](const EmbreeSceneManager& s) {
        const auto [lo, hi] = s.aabb();
        return py::make_tuple(py::make_tuple(lo.x, lo.y, lo.z), py::make_tuple(hi.x, hi.y, hi.z));
    });
    c.def("set_measurement_plane", &EmbreeSceneManager::set_measurement_plane, py::arg("height"));
    c.def("n_primitives", &EmbreeSceneManager::n_primitives);
    def_primitive_table_methods(c, &EmbreeSceneManager::primitive_geometry);
    c.def("instance_triangle_counts", &EmbreeSceneManager::instance_triangle_counts);
    c.def("get_instance_primitive_offsets", &EmbreeSceneManager::get_instance_primitive_offsets);
    def_primitive_values_setter(c, "set_primitive_emissivities", &EmbreeSceneManager::set_primitive_emissivities,
                                "emissivities", "emissivities must be 1D");
    c.def("get_primitive_emissivities",
          [](const EmbreeSceneManager& s) { return array_1d(s.get_primitive_emissivities()); });
    def_primitive_values_setter(c, "set_primitive_temperatures", &EmbreeSceneManager::set_primitive_temperatures,
                                "temperatures", "temperatures must be 1D");
    c.def("clear_primitive_temperatures", &EmbreeSceneManager::clear_primitive_temperatures);
    c.def("get_primitive_temperatures",
          [](const EmbreeSceneManager& s) { return array_1d(s.get_primitive_temperatures()); });
    def_sif_and_turbid_state_methods(c);
    def_repetitive_config(c);
    c.def("sensor_config", [](const EmbreeSceneManager& s) { return sensor_config_dict(s.sensor_config()); });
    c.def(
        "trace_closest",
        [](const EmbreeSceneManager& s, const VEXA_NAMED(ContigF32, "trace_closest origins")& origins,
           const VEXA_NAMED(ContigF32, "trace_closest directions")& directions, float t_min,
           float t_max) {
            // Must come first: the ray count below is taken from origins alone, and the raw
            // pointers carry no length of their own.
            check_closest_hit_arguments(origins, directions, t_min, t_max);
            const size_t n = static_cast<size_t>(origins.shape(0));
            // Created while the interpreter lock is held, because allocating NumPy arrays needs
            // it. The released section then only fills them.
            ClosestHitArrays out(static_cast<py::ssize_t>(n));
            {
                // The inner block ends the run scope and then the hold before the dictionary is
                // built.
                const ObjectHold hold({&s});
                SceneRunScope scope(s.run_guard());
                // The rays are copied and the result arrays filled with the lock released too: on millions of
                // rays they take a fifth of the call.
                without_gil({&s}, [&] {
                    // Raw pointers are enough here, since origins and directions are parameters of
                    // the call and keep their buffers alive throughout.
                    const std::vector<ClosestHitRay> rays =
                        closest_hit_rays(origins.data(), directions.data(), n, t_min, t_max);
                    // Sized like rays because trace_closest gets a single count for both buffers:
                    // 1000 rays need 1000 hit slots.
                    std::vector<embree::SurfaceHit> hits(n);
                    s.trace_closest(rays.data(), hits.data(), static_cast<int64_t>(n));
                    out.fill(hits);
                });
            }
            // Back under the interpreter lock, as making a dictionary is a Python operation.
            return out.dict();
        },
        py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
}

}  // namespace vexa::py_api
