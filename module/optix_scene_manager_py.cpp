// Python classes SceneManager and Simulator of the NVIDIA back end.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>

#include "module/array_args.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/scene_manager_bindings.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"

namespace py = pybind11;
using vexa::optix::OptiXContext;
using vexa::optix::SceneManager;
using vexa::optix::Simulator;

namespace vexa::py_api {

namespace {

std::array<float, 12> xform12(const StridedF32& a) {
    if (a.ndim() != 1 || a.shape(0) != 12) throw py::value_error("xform must have shape (12,)");
    auto r = a.unchecked<1>();
    std::array<float, 12> t{};
    for (int i = 0; i < 12; ++i) t[static_cast<size_t>(i)] = r(i);
    return t;
}

py::array_t<float> normals_array(const std::vector<Vec3f>& n) {
    py::array_t<float> a({static_cast<py::ssize_t>(n.size()), py::ssize_t{3}});
    float* p = a.mutable_data();
    for (size_t i = 0; i < n.size(); ++i) {
        p[3 * i] = n[i].x;
        p[3 * i + 1] = n[i].y;
        p[3 * i + 2] = n[i].z;
    }
    return a;
}

}  // namespace

void register_optix_scene_manager(py::module_& m) {
    py::class_<SceneManager> c(m, "SceneManager");
    c.def(py::init([](OptiXContext& ctx) { return new SceneManager(&ctx); }), py::keep_alive<1, 2>());
    def_add_mesh(c);
    c.def("add_instance", &SceneManager::add_instance, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
          py::arg("z") = 0, py::arg("scale") = 1.0f);
    c.def(
        "add_instance_xform",
        [](SceneManager& s, int mesh_id, const StridedF32& xform) {
            const auto t = xform12(xform);
            return s.add_instance_xform(mesh_id, t.data());
        },
        py::arg("mesh_id"), py::arg("xform"));
    c.def(
        "add_instances_xform",
        [](SceneManager& s, int mesh_id, const ContigF32& xforms) {
            if (xforms.ndim() != 2 || xforms.shape(1) != 12)
                throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
            return s.add_instances_xform(mesh_id, xforms.data(), static_cast<uint64_t>(xforms.shape(0)));
        },
        py::arg("mesh_id"), py::arg("xforms"),
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST "
        "added instance.");
    c.def(
        "update_instance_transform",
        [](SceneManager& s, int id, const StridedF32& xform) {
            const auto t = xform12(xform);
            s.update_instance_transform(id, t.data());
        },
        py::arg("id"), py::arg("xform"));
    c.def("refit_ias", &SceneManager::refit_ias);
    c.def("refit_instances", &SceneManager::refit_ias);
    c.def("set_num_bands", &SceneManager::set_num_bands);
    c.def("clear_for_reuse", &SceneManager::clear_for_reuse);
    c.def("build_reuse_gas", &SceneManager::build_reuse_gas);
    c.def("build_reuse_geometry", &SceneManager::build_reuse_gas);
    c.def("has_gpu_meshes", &SceneManager::has_gpu_meshes);
    c.def("has_meshes", &SceneManager::has_gpu_meshes);
    def_add_material(c);
    c.def("upload_spectral_params", [](SceneManager& s, const ContigF32& values) {
        require_ndim(values, 1);
        s.upload_spectral_params(flat_values(values));
    });
    c.def("update_spectral_params", [](SceneManager& s, int32_t offset, const ContigF32& values) {
        require_ndim(values, 1);
        s.update_spectral_params(offset, flat_values(values));
    });
    def_set_optical_turbid_media(c);
    c.def("num_optical_turbid_media", &SceneManager::num_optical_turbid_media);
    c.def("material_medium_ids", &SceneManager::material_medium_ids);
    def_optical_turbid_media_queries(c);
    c.def("geometry_build_revision", &SceneManager::geometry_build_revision_count);
    c.def("set_emitter", [](SceneManager& s, int type, const StridedF32& direction, int spectral_offset) {
        s.set_emitter(type, vec3_from_1d(direction, "direction"), spectral_offset);
    });
    c.def("update_emitter_direction", [](SceneManager& s, const StridedF32& direction) {
        s.update_emitter_direction(vec3_from_1d(direction, "direction"));
    });
    c.def(
        "set_sensor",
        [](SceneManager& s, int type, int width, int height, float ortho_w, float ortho_h, const StridedF32& cam_xform,
           float fov, int projection_type, bool terrain_following) {
            const SensorConfig cfg = build_sensor_config(type, width, height, ortho_w, ortho_h, cam_xform,
                                                         fov * 3.1415927f / 180.0f, projection_type);
            s.set_sensor(cfg);
            s.set_sensor_flag(terrain_following);
        },
        py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
        py::arg("cam_xform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
        py::arg("terrain_following") = false);
    c.def("set_sky", &SceneManager::set_sky, py::arg("spectral_offset"));
    c.def("set_directional_sky", &SceneManager::set_directional_sky, py::arg("spectral_offset"));
    c.def("set_hw_sky", &SceneManager::set_hw_sky, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
          py::arg("sun_z"));
    c.def("set_repetitive", &SceneManager::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
          py::arg("scene_y_size"));
    c.def("build", &SceneManager::build);
    c.def("is_built", &SceneManager::is_built);
    c.def("total_triangles", &SceneManager::total_triangles);
    c.def("num_instances", &SceneManager::num_instances);
    c.def("max_height", [](const SceneManager& s) { return s.max_height; });
    c.def("min_height", [](const SceneManager& s) { return s.min_height; });
    c.def("aabb", [](const SceneManager& s) {
        return py::make_tuple(py::make_tuple(s.min_x, s.min_y, s.min_height), py::make_tuple(s.max_x, s.max_y, s.max_height));
    });
    c.def("set_measurement_plane", &SceneManager::set_measurement_plane, py::arg("height"));
    c.def(
        "set_thermal_mode",
        [](SceneManager& s, bool enabled, const py::list& wavelengths) { s.set_thermal_mode(enabled, float_list(wavelengths)); },
        py::arg("enabled"), py::arg("wavelengths"));
    c.def("thermal_mode", &SceneManager::thermal_mode);
    c.def("band_wavelengths", &SceneManager::band_wavelengths);
    c.def("num_emitters", &SceneManager::num_emitters);
    c.def("set_populate_primitive_soa", &SceneManager::set_populate_primitive_soa, py::arg("enabled"));
    c.def("is_populate_primitive_soa", &SceneManager::is_populate_primitive_soa);
    c.def("n_primitives", &SceneManager::n_primitives);
    c.def("get_instance_primitive_offsets",
          [](const SceneManager& s) { return array_1d(s.get_instance_primitive_offsets()); });
    c.def("get_primitive_areas", [](const SceneManager& s) { return array_1d(s.get_primitive_areas()); });
    c.def("get_primitive_normals", [](const SceneManager& s) { return normals_array(s.get_primitive_normals()); });
    c.def("get_primitive_mat_ids", [](const SceneManager& s) { return array_1d(s.get_primitive_mat_ids()); });
    def_primitive_values_setter(c, "set_primitive_temperatures", &SceneManager::set_primitive_temperatures,
                                "temperatures", "temperatures must be 1D");
    c.def("clear_primitive_temperatures", &SceneManager::clear_primitive_temperatures);
    c.def("get_primitive_temperatures", [](const SceneManager& s) { return array_1d(s.get_primitive_temperatures()); });
    def_primitive_values_setter(c, "set_primitive_emissivities", &SceneManager::set_primitive_emissivities,
                                "emissivities", "emissivities must be 1D");
    c.def("clear_primitive_emissivities", &SceneManager::clear_primitive_emissivities);
    def_instance_turbid_thermal_state(c);
    c.def("clear_instance_turbid_thermal_state", &SceneManager::clear_instance_turbid_thermal_state);
    def_sif_spectra_setter(c, "set_primitive_sif_spectra", &SceneManager::set_primitive_sif_spectra);
    c.def("clear_primitive_sif_spectra", &SceneManager::clear_primitive_sif_spectra);
    def_sif_spectra_setter(c, "set_instance_sif_spectra", &SceneManager::set_instance_sif_spectra);
    c.def("clear_instance_sif_spectra", &SceneManager::clear_instance_sif_spectra);
    def_instance_sif_source_fields(c);
    c.def("clear_instance_sif_source_fields", &SceneManager::clear_instance_sif_source_fields);
    c.def("instance_triangle_counts", &SceneManager::instance_triangle_counts);
    c.def("set_sif_only_mode", &SceneManager::set_sif_only_mode, py::arg("enabled"),
          "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses optical "
          "reflectance (BSDF/NEE/sky).");
}

void register_simulator(py::module_& m) {
    py::class_<Simulator> c(m, "Simulator");
    c.def(py::init([](OptiXContext& ctx, std::string dir) { return new Simulator(&ctx, std::move(dir)); }),
          py::keep_alive<1, 2>());
    c.def("init", &Simulator::init);
    c.def(
        "simulate",
        [](Simulator& sim, const SceneManager& scene, int32_t spp, int32_t max_depth, const py::object& progress,
           const py::object& outputs, int32_t max_output_order) {
            ProgressCallback cb = make_progress_callback(progress);
            const OpticalOutputs out = parse_optical_outputs(outputs, max_output_order);
            const SceneRunScope run(scene.run_guard());
            OpticalBackwardResult r;
            sim.simulate(r, scene, spp, max_depth, cb, out);
            return optical_backward_result_to_dict(r);
        },
        py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16, py::arg("progress") = py::none(),
        py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0);
}

}  // namespace vexa::py_api
