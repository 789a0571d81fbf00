// Python class EmbreeSceneManager: scene set-up, per-primitive attributes and inspection.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>

#include "cpu/embree_scene_manager.hpp"
#include "module/array_args.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "module/registrars.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

std::array<float, 12> xform12(const StridedF32& a) {
    if (a.ndim() != 1 || a.shape(0) != 12) throw py::value_error("xform must have shape (12,)");
    auto r = a.unchecked<1>();
    std::array<float, 12> t{};
    for (int i = 0; i < 12; ++i) t[static_cast<size_t>(i)] = r(i);
    return t;
}

template <class T>
py::array_t<T> array_1d(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

std::vector<float> one_d_values(const ContigF32& a, const char* message) {
    if (a.ndim() != 1) throw py::value_error(message);
    return flat_values(a);
}

struct QueryScope {
    const EmbreeSceneManager& s;
    explicit QueryScope(const EmbreeSceneManager& sm) : s(sm) { s.begin_query(); }
    ~QueryScope() { s.end_query(); }
};

py::dict primitive_geometry_dict(const std::vector<PrimitiveGeometryRow>& rows) {
    const auto n = static_cast<py::ssize_t>(rows.size());
    py::array_t<float> vertices({n, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> normals({n, py::ssize_t{3}});
    py::array_t<float> areas(n);
    py::array_t<int32_t> mats(n), insts(n), prims(n);
    float* v = vertices.mutable_data();
    float* nn = normals.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const PrimitiveGeometryRow& r = rows[static_cast<size_t>(i)];
        const float vals[9] = {r.a.x, r.a.y, r.a.z, r.b.x, r.b.y, r.b.z, r.c.x, r.c.y, r.c.z};
        std::memcpy(v + 9 * i, vals, sizeof(vals));
        nn[3 * i] = r.normal.x;
        nn[3 * i + 1] = r.normal.y;
        nn[3 * i + 2] = r.normal.z;
        areas.mutable_data()[i] = r.area;
        mats.mutable_data()[i] = r.material_id;
        insts.mutable_data()[i] = r.instance_id;
        prims.mutable_data()[i] = r.primitive_id;
    }
    py::dict d;
    d["vertices"] = vertices;
    d["normals"] = normals;
    d["areas"] = areas;
    d["material_ids"] = mats;
    d["instance_ids"] = insts;
    d["primitive_ids"] = prims;
    return d;
}

}  // namespace

py::dict sensor_config_dict(const SensorConfig& s) {
    py::array_t<float> cam(16);
    std::memcpy(cam.mutable_data(), s.camera_to_world, sizeof(s.camera_to_world));
    py::dict d;
    d["type"] = s.type;
    d["width"] = s.width;
    d["height"] = s.height;
    d["ortho_width"] = s.ortho_width;
    d["ortho_height"] = s.ortho_height;
    d["fov"] = s.fov;
    d["projection_type"] = s.projection_type;
    d["camera_to_world"] = cam;
    return d;
}

SensorConfig build_sensor_config(int type, int width, int height, float ortho_w, float ortho_h, const StridedF32& cam,
                                 float fov_radians, int projection_type) {
    require_ndim(cam, 1);
    SensorConfig s{};
    s.type = type;
    s.width = width;
    s.height = height;
    auto r = cam.unchecked<1>();
    for (py::ssize_t k = 0; k < 16 && k < r.shape(0); ++k) s.camera_to_world[k] = r(k);
    s.fov = fov_radians;
    s.ortho_width = ortho_w;
    s.ortho_height = ortho_h;
    s.projection_type = projection_type;
    return s;
}

void register_embree_scene_manager(py::module_& m) {
    py::class_<EmbreeSceneManager> c(m, "EmbreeSceneManager");
    c.def(py::init<>());
    c.def(
        "add_mesh",
        [](EmbreeSceneManager& s, const StridedF32& vertices, const StridedF32& normals, const StridedI32& indices,
           int material_id) {
            for (const py::array* a : {static_cast<const py::array*>(&vertices), static_cast<const py::array*>(&normals),
                                       static_cast<const py::array*>(&indices)})
                if (a->ndim() != 2 || a->shape(1) != 3)
                    throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
            return s.add_mesh(rows_of_three<Vec3f>(vertices), rows_of_three<Vec3f>(normals),
                              rows_of_three<Int3>(indices), material_id);
        },
        py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0);
    c.def("add_instance", &EmbreeSceneManager::add_instance, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
          py::arg("z") = 0, py::arg("scale") = 1.0f);
    c.def(
        "add_instance_xform",
        [](EmbreeSceneManager& s, int mesh_id, const StridedF32& xform) {
            const auto t = xform12(xform);
            return s.add_instance_xform(mesh_id, t.data());
        },
        py::arg("mesh_id"), py::arg("xform"));
    c.def(
        "add_instances_xform",
        [](EmbreeSceneManager& s, int mesh_id, const ContigF32& xforms) {
            if (xforms.ndim() != 2 || xforms.shape(1) != 12)
                throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
            return s.add_instances_xform(mesh_id, xforms.data(), xforms.shape(0));
        },
        py::arg("mesh_id"), py::arg("xforms"),
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST "
        "added instance.");
    c.def(
        "update_instance_transform",
        [](EmbreeSceneManager& s, int id, const StridedF32& xform) {
            const auto t = xform12(xform);
            s.update_instance_transform(id, t.data());
        },
        py::arg("id"), py::arg("xform"));
    c.def("refit_ias", &EmbreeSceneManager::refit_ias);
    c.def("refit_instances", &EmbreeSceneManager::refit_ias);
    c.def("set_num_bands", &EmbreeSceneManager::set_num_bands);
    c.def(
        "add_material",
        [](EmbreeSceneManager& s, int type, int offset, const py::list& scalar_params) {
            const int32_t id = s.add_material(type, offset);
            // A failed conversion keeps the row with the parameters converted so far.
            for (size_t i = 0; i < 8 && i < scalar_params.size(); ++i)
                s.material(id).scalar_params[i] = scalar_params[i].cast<float>();
            return id;
        },
        py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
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
    c.def(
        "set_sensor",
        [](EmbreeSceneManager& s, int type, int width, int height, float ortho_w, float ortho_h,
           const StridedF32& cam_xform, float fov, int projection_type, bool terrain_following) {
            const SensorConfig cfg = build_sensor_config(type, width, height, ortho_w, ortho_h, cam_xform,
                                                         fov * 3.1415927f / 180.0f, projection_type);
            s.set_sensor(cfg);
            s.set_terrain_following(terrain_following);
        },
        py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
        py::arg("cam_xform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
        py::arg("terrain_following") = false);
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
    c.def("get_primitive_normals", [](const EmbreeSceneManager& s) {
        const auto rows = s.primitive_geometry();
        py::array_t<float> a({static_cast<py::ssize_t>(rows.size()), py::ssize_t{3}});
        float* p = a.mutable_data();
        for (size_t i = 0; i < rows.size(); ++i) {
            p[3 * i] = rows[i].normal.x;
            p[3 * i + 1] = rows[i].normal.y;
            p[3 * i + 2] = rows[i].normal.z;
        }
        return a;
    });
    c.def("primitive_geometry", [](const EmbreeSceneManager& s) { return primitive_geometry_dict(s.primitive_geometry()); });
    c.def("instance_triangle_counts", &EmbreeSceneManager::instance_triangle_counts);
    c.def("get_instance_primitive_offsets", &EmbreeSceneManager::get_instance_primitive_offsets);
    c.def(
        "set_primitive_emissivities",
        [](EmbreeSceneManager& s, const ContigF32& e) { s.set_primitive_emissivities(one_d_values(e, "emissivities must be 1D")); },
        py::arg("emissivities"));
    c.def("get_primitive_emissivities",
          [](const EmbreeSceneManager& s) { return array_1d(s.get_primitive_emissivities()); });
    c.def(
        "set_primitive_temperatures",
        [](EmbreeSceneManager& s, const ContigF32& t) { s.set_primitive_temperatures(one_d_values(t, "temperatures must be 1D")); },
        py::arg("temperatures"));
    c.def("clear_primitive_temperatures", &EmbreeSceneManager::clear_primitive_temperatures);
    c.def("get_primitive_temperatures",
          [](const EmbreeSceneManager& s) { return array_1d(s.get_primitive_temperatures()); });
    c.def(
        "set_primitive_sif_spectra",
        [](EmbreeSceneManager& s, const ContigF32& spectra, int n) { s.set_primitive_sif_spectra(flat_values(spectra), n); },
        py::arg("spectra"), py::arg("n_sif_bands"));
    c.def("clear_primitive_sif_spectra", &EmbreeSceneManager::clear_primitive_sif_spectra);
    c.def(
        "set_instance_turbid_thermal_state",
        [](EmbreeSceneManager& s, const ContigF32& a, const ContigF32& b, const ContigF32& f, const ContigF32& e) {
            s.set_instance_turbid_thermal_state(flat_values(a), flat_values(b), flat_values(f), flat_values(e));
        },
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"), py::arg("emissivity"));
    c.def("clear_instance_turbid_thermal_state", &EmbreeSceneManager::clear_instance_turbid_thermal_state);
    c.def(
        "set_instance_sif_spectra",
        [](EmbreeSceneManager& s, const ContigF32& spectra, int n) { s.set_instance_sif_spectra(flat_values(spectra), n); },
        py::arg("spectra"), py::arg("n_sif_bands"));
    c.def("clear_instance_sif_spectra", &EmbreeSceneManager::clear_instance_sif_spectra);
    c.def(
        "set_instance_sif_source_fields",
        [](EmbreeSceneManager& s, const ContigF32& spatial, const ContigF32& orientation, const ContigF32& joint,
           const ContigF32& direct_joint, const ContigF32& bmin, const ContigF32& bmax, const ContigI32& grid_dims,
           int n_sif_bands, int stride, int theta_bins, int phi_bins) {
            s.set_instance_sif_source_fields(flat_values(spatial), flat_values(orientation), flat_values(joint),
                                             flat_values(direct_joint), flat_values(bmin), flat_values(bmax),
                                             flat_values(grid_dims), n_sif_bands, stride, theta_bins, phi_bins);
        },
        py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
        py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
        py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
        py::arg("orientation_phi_bins"));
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
            if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 3 || directions.shape(1) != 3 ||
                origins.shape(0) != directions.shape(0))
                throw py::value_error("origins and directions must have matching shape (N, 3)");
            const py::ssize_t n = origins.shape(0);
            std::vector<embree::ClosestHitRay> rays(static_cast<size_t>(n));
            const float* o = origins.data();
            const float* d = directions.data();
            for (py::ssize_t i = 0; i < n; ++i) {
                rays[i].origin = {o[3 * i], o[3 * i + 1], o[3 * i + 2]};
                rays[i].direction = {d[3 * i], d[3 * i + 1], d[3 * i + 2]};
                rays[i].t_min = t_min;
                rays[i].t_max = t_max;
            }
            std::vector<embree::SurfaceHit> hits(static_cast<size_t>(n));
            {
                QueryScope scope(s);
                py::gil_scoped_release nogil;
                s.trace_closest(rays.data(), hits.data(), n);
            }
            py::array_t<float> t(n), normal({n, py::ssize_t{3}}), gnormal({n, py::ssize_t{3}});
            py::array_t<int32_t> inst(n), prim(n), gprim(n), mat(n);
            py::array_t<bool> hit(n), back(n);
            for (py::ssize_t i = 0; i < n; ++i) {
                const embree::SurfaceHit& h = hits[static_cast<size_t>(i)];
                t.mutable_data()[i] = h.t;
                inst.mutable_data()[i] = h.instance_id;
                prim.mutable_data()[i] = h.primitive_id;
                gprim.mutable_data()[i] = h.global_primitive_id;
                hit.mutable_data()[i] = h.hit != 0;
                back.mutable_data()[i] = h.is_back_face != 0;
                float* nn = normal.mutable_data() + 3 * i;
                nn[0] = h.normal.x;
                nn[1] = h.normal.y;
                nn[2] = h.normal.z;
                float* gn = gnormal.mutable_data() + 3 * i;
                gn[0] = h.geometric_normal.x;
                gn[1] = h.geometric_normal.y;
                gn[2] = h.geometric_normal.z;
                mat.mutable_data()[i] = h.material_id;
            }
            py::dict r;
            r["t"] = t;
            r["instance_id"] = inst;
            r["primitive_id"] = prim;
            r["global_primitive_id"] = gprim;
            r["hit"] = hit;
            r["is_back_face"] = back;
            r["normal"] = normal;
            r["geometric_normal"] = gnormal;
            r["material_id"] = mat;
            return r;
        },
        py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
}

}  // namespace vexa::py_api
