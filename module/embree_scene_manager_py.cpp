// Python class EmbreeSceneManager: scene set-up, per-primitive attributes and inspection.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>

#include "cpu/embree_scene_manager.hpp"
#include "module/array_args.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "module/registrars.hpp"
#include "module/scene_manager_bindings.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {


void register_embree_scene_manager(py::module_& m) {
    py::class_<EmbreeSceneManager> c(m, "EmbreeSceneManager");
    c.def(py::init<>());
    def_add_mesh(c);
    c.def("add_instance", &EmbreeSceneManager::add_instance, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
          py::arg("z") = 0, py::arg("scale") = 1.0f);
    def_instance_xform_methods(c);
    c.def("refit_ias", &EmbreeSceneManager::refit_ias);
    c.def("refit_instances", &EmbreeSceneManager::refit_ias);
    c.def("set_num_bands", &EmbreeSceneManager::set_num_bands);
    def_add_material(c);
    c.def("upload_spectral_params", [](EmbreeSceneManager& s, const ContigF32& values) {
        require_ndim(values, 1);
        s.upload_spectral_params(flat_values(values));
    });
    def_set_optical_turbid_media(c);
    c.def("num_optical_turbid_media", &EmbreeSceneManager::num_optical_turbid_media);
    c.def("material_medium_ids", &EmbreeSceneManager::material_medium_ids);
    def_optical_turbid_media_queries(c);
    c.def("geometry_build_revision", &EmbreeSceneManager::geometry_build_revision);
    c.def("set_emitter", [](EmbreeSceneManager& s, int type, const StridedF32& direction, int spectral_offset) {
        s.set_emitter(type, vec3_from_1d(direction, "direction"), spectral_offset);
    });
    c.def("update_emitter_direction", [](EmbreeSceneManager& s, const StridedF32& direction) {
        s.update_emitter_direction(vec3_from_1d(direction, "direction"));
    });
    def_set_sensor(c, &EmbreeSceneManager::set_terrain_following);
    c.def("set_sky", &EmbreeSceneManager::set_sky, py::arg("spectral_offset"));
    c.def("set_directional_sky", &EmbreeSceneManager::set_directional_sky, py::arg("spectral_offset"));
    c.def("set_hw_sky", &EmbreeSceneManager::set_hw_sky, py::arg("spectral_offset"), py::arg("sun_x"),
          py::arg("sun_y"), py::arg("sun_z"));
    c.def(
        "set_thermal_mode",
        [](EmbreeSceneManager& s, bool enabled, const py::list& wavelengths) {
            s.set_thermal_mode(enabled, float_list(wavelengths));
        },
        py::arg("enabled"), py::arg("wavelengths"));
    c.def("thermal_mode", &EmbreeSceneManager::thermal_mode);
    c.def("band_wavelengths", &EmbreeSceneManager::band_wavelengths);
    c.def("set_repetitive", &EmbreeSceneManager::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
          py::arg("scene_y_size"));
    c.def("build", &EmbreeSceneManager::build);
    c.def("is_built", &EmbreeSceneManager::is_built);
    c.def("has_gpu_meshes", &EmbreeSceneManager::has_gpu_meshes);
    c.def("has_meshes", &EmbreeSceneManager::has_gpu_meshes);
    c.def("clear_for_reuse", &EmbreeSceneManager::clear_for_reuse);
    c.def("build_reuse_gas", &EmbreeSceneManager::build_reuse_gas);
    c.def("build_reuse_geometry", &EmbreeSceneManager::build_reuse_gas);
    c.def("total_triangles", &EmbreeSceneManager::total_triangles);
    c.def("num_instances", &EmbreeSceneManager::num_instances);
    c.def("max_height", &EmbreeSceneManager::max_height);
    c.def("min_height", &EmbreeSceneManager::min_height);
    c.def("aabb", [](const EmbreeSceneManager& s) {
        const auto [lo, hi] = s.aabb();
        return py::make_tuple(py::make_tuple(lo.x, lo.y, lo.z), py::make_tuple(hi.x, hi.y, hi.z));
    });
    c.def("set_measurement_plane", &EmbreeSceneManager::set_measurement_plane, py::arg("height"));
    c.def("n_primitives", &EmbreeSceneManager::n_primitives);
    c.def("is_populate_primitive_soa", [](const EmbreeSceneManager&) { return true; });
    c.def("set_populate_primitive_soa", [](EmbreeSceneManager&, bool) {});
    c.def("get_primitive_mat_ids",
          [](const EmbreeSceneManager& s) { return array_1d(s.get_primitive_mat_ids()); });
    c.def("get_primitive_areas", [](const EmbreeSceneManager& s) { return array_1d(s.get_primitive_areas()); });
    c.def("get_primitive_normals",
          [](const EmbreeSceneManager& s) { return primitive_normals_array(s.primitive_geometry()); });
    c.def("primitive_geometry", [](const EmbreeSceneManager& s) { return primitive_geometry_dict(s.primitive_geometry()); });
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
    def_sif_spectra_setter(c, "set_primitive_sif_spectra", &EmbreeSceneManager::set_primitive_sif_spectra);
    c.def("clear_primitive_sif_spectra", &EmbreeSceneManager::clear_primitive_sif_spectra);
    def_instance_turbid_thermal_state(c);
    c.def("clear_instance_turbid_thermal_state", &EmbreeSceneManager::clear_instance_turbid_thermal_state);
    def_sif_spectra_setter(c, "set_instance_sif_spectra", &EmbreeSceneManager::set_instance_sif_spectra);
    c.def("clear_instance_sif_spectra", &EmbreeSceneManager::clear_instance_sif_spectra);
    def_instance_sif_source_fields(c);
    c.def("clear_instance_sif_source_fields", &EmbreeSceneManager::clear_instance_sif_source_fields);
    c.def("set_sif_only_mode", &EmbreeSceneManager::set_sif_only_mode, py::arg("enabled"));
    c.def("repetitive_config", [](const EmbreeSceneManager& s) {
        const RepetitiveConfig& r = s.repetitive_config();
        return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
    });
    c.def("sensor_config", [](const EmbreeSceneManager& s) { return sensor_config_dict(s.sensor_config()); });
    c.def(
        "trace_closest",
        [](const EmbreeSceneManager& s, const ContigF32& origins, const ContigF32& directions, float t_min,
           float t_max) {
            const std::vector<ClosestHitRay> rays = closest_hit_rays(origins, directions, t_min, t_max);
            std::vector<embree::SurfaceHit> hits(rays.size());
            {
                SceneRunScope scope(s.run_guard());
                py::gil_scoped_release nogil;
                s.trace_closest(rays.data(), hits.data(), static_cast<int64_t>(rays.size()));
            }
            return closest_hits_dict(hits);
        },
        py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
}

}  // namespace vexa::py_api
