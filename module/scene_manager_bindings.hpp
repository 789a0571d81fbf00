#pragma once
// Methods whose Python surface is the same on the scene managers of several back ends, as templates over
// the native scene-manager class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <stdexcept>
#include <vector>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "scene/merged_instances.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_records.hpp"

namespace vexa::py_api {

// A UserWarning with `text` (nothing when empty); a warning turned into an error propagates.
inline void warn_user(const std::string& text) {
    if (!text.empty() && PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw pybind11::error_already_set();
}

// The forward and flux runs of every back end warn when the built scene (bounds lo, hi) does not fit the area they
// observe: untiled, wider or deeper than the sensor footprint that its power is normalised to
// (untiled_footprint_warning); tiled, reaching outside its tile (scene_outside_tile_warning). Runs that read the
// area alone (`observes_area`: flux, and BRF tallies) warn instead when it holds none of the scene
// (observation_area_miss_warning), tiled or not.
inline void warn_observation_area(const SceneDescription& d, Vec3f lo, Vec3f hi, const char* run,
                                  bool observes_area = false) {
    const std::string miss = observes_area ? observation_area_miss_warning(d.repetitive, d.sensor, lo, hi, run) : "";
    warn_user(untiled_footprint_warning(d.repetitive, d.sensor, lo, hi, run));
    warn_user(miss.empty() ? scene_outside_tile_warning(d.repetitive, lo, hi, run) : miss);
}

// Whether a forward run's tallies read the observation area alone: its BRF and albedo tallies count every photon
// wherever it meets the scene, and untiled photons enter over the scene's own bounds, so only a tiled run with
// BRF directions can see nothing of a scene outside its tile.
inline bool forward_observes_area(const SceneDescription& d, bool brf_directions) {
    return brf_directions && tiling_active(d.repetitive);
}

// Shared by the scene-manager classes of every back end.
pybind11::dict sensor_config_dict(const SensorConfig& s);
// The camera array must hold exactly 16 values (ValueError otherwise) and the values pass check_sensor_values;
// the field of view is given in degrees and stored in radians.
SensorConfig build_sensor_config(int type, int width, int height, float ortho_w, float ortho_h, const StridedF32& cam,
                                 float fov_degrees, int projection_type);
// The "vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids" dictionary.
pybind11::dict primitive_geometry_dict(const std::vector<PrimitiveGeometryRow>& rows);

// Rows of an (N, 3) array of given coordinates: the float rows, and the double rows when given in double.
inline std::vector<std::array<double, 3>> exact_rows(const GivenCoordinates& g) {
    std::vector<std::array<double, 3>> out;
    if (!g.has_exact) return out;
    out.resize(static_cast<size_t>(g.exact.shape(0)));
    std::memcpy(out.data(), g.exact.data(), out.size() * sizeof(out[0]));
    return out;
}

template <class SM>
void def_add_mesh(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    c.def(
        "add_mesh",
        [](SM& s, const py::object& given_vertices, const VEXA_NAMED(StridedF32, "add_mesh normals")& normals,
           const py::object& given_indices,
           int material_id) {
            const GivenCoordinates vertices = given_coordinates(given_vertices, "add_mesh", "vertices");
            const StridedI32 indices = int32_values(given_indices, "add_mesh", "indices");
            const std::pair<const char*, const py::array*> arrays[] = {
                {"vertices", &vertices.floats}, {"normals", &normals}, {"indices", &indices}};
            for (const auto& [name, a] : arrays)
                if (a->ndim() != 2 || a->shape(1) != 3)
                    throw py::value_error("vertices, normals, and indices must have shape (N, 3): " + std::string(name) +
                                          " has shape " + shape_text(*a) + ", expected (N, 3)");
            const float* v = vertices.floats.data();
            std::vector<Vec3f> rows(static_cast<size_t>(vertices.floats.shape(0)));
            for (size_t i = 0; i < rows.size(); ++i) rows[i] = Vec3f{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
            return s.add_mesh(std::move(rows), rows_of_three<Vec3f>(normals), rows_of_three<Int3>(indices),
                              material_id, exact_rows(vertices));
        },
        py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0);
}


// The transform of every class: a 3 x 4 row-major matrix, as (3, 4) or flattened to (12,) (both read in C order,
// alike); other shapes: ValueError "<call> transform must have shape (12,) or (3, 4), a 3 x 4 row-major matrix, got
// shape (4, 4)".
inline GivenCoordinates xform12(const pybind11::object& given, const char* call) {
    GivenCoordinates g = given_coordinates(given, call, "transform");
    const bool flat = g.floats.ndim() == 1 && g.floats.shape(0) == 12;
    const bool matrix = g.floats.ndim() == 2 && g.floats.shape(0) == 3 && g.floats.shape(1) == 4;
    if (!flat && !matrix)
        throw pybind11::value_error(std::string(call) + " transform must have shape (12,) or (3, 4), a 3 x 4 row-major "
                                    "matrix, got shape " + shape_text(g.floats));
    return g;
}

// The (N, 12) transforms of add_instances_xform on every class: ValueError "add_instances_xform transforms must have
// shape (N, 12), got shape (12,)".
inline GivenCoordinates xforms_n12(const pybind11::object& given) {
    GivenCoordinates g = given_coordinates(given, "add_instances_xform", "transforms");
    if (g.floats.ndim() != 2 || g.floats.shape(1) != 12)
        throw pybind11::value_error("add_instances_xform transforms must have shape (N, 12), got shape " +
                                    shape_text(g.floats));
    return g;
}

// add_instance of every class: Python floats are doubles, kept as the instance's double copy. Vulkan's x, y and z
// have no defaults.
template <class SM>
void def_add_instance(pybind11::class_<SM>& c, bool xyz_defaults) {
    namespace py = pybind11;
    auto body = [](SM& s, int32_t mesh_id, double x, double y, double z, double scale) {
        return s.add_instance(mesh_id, x, y, z, scale);
    };
    if (xyz_defaults)
        c.def("add_instance", body, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0, py::arg("z") = 0,
              py::arg("scale") = 1.0);
    else
        c.def("add_instance", body, py::arg("mesh_id"), py::arg("x"), py::arg("y"), py::arg("z"),
              py::arg("scale") = 1.0);
}

// add_instance_xform, add_instances_xform and update_instance_transform of the NVIDIA and CPU classes.
template <class SM>
void def_instance_xform_methods(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    c.def(
        "add_instance_xform",
        [](SM& s, int mesh_id, const py::object& xform) {
            const GivenCoordinates t = xform12(xform, "add_instance_xform");
            return s.add_instance_xform(mesh_id, t.floats.data(), t.exact_data());
        },
        py::arg("mesh_id"), py::arg("xform"));
    c.def(
        "add_instances_xform",
        [](SM& s, int mesh_id, const py::object& xforms) {
            const GivenCoordinates t = xforms_n12(xforms);
            return s.add_instances_xform(mesh_id, t.floats.data(), t.floats.shape(0), t.exact_data());
        },
        py::arg("mesh_id"), py::arg("xforms"),
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST "
        "added instance.");
    c.def(
        "update_instance_transform",
        [](SM& s, int id, const py::object& xform) {
            const GivenCoordinates t = xform12(xform, "update_instance_transform");
            s.update_instance_transform(id, t.floats.data(), t.exact_data());
        },
        py::arg("id"), py::arg("xform"));
}

// set_sensor of the NVIDIA and CPU classes: the record, then the terrain-following flag through `set_flag`.
template <class SM>
void def_set_sensor(pybind11::class_<SM>& c, void (SM::*set_flag)(bool)) {
    namespace py = pybind11;
    c.def(
        "set_sensor",
        [set_flag](SM& s, int type, int width, int height, float ortho_w, float ortho_h,
                   const VEXA_NAMED(StridedF32, "set_sensor cam_xform")& cam_xform, float fov, int projection_type, bool terrain_following) {
            const SensorConfig cfg = build_sensor_config(type, width, height, ortho_w, ortho_h, cam_xform,
                                                         fov, projection_type);
            s.set_sensor(cfg);
            (s.*set_flag)(terrain_following);
        },
        py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
        py::arg("cam_xform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
        py::arg("terrain_following") = false);
}

template <class SM>
void def_add_material(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    c.def(
        "add_material",
        [](SM& s, int type, int offset, const py::object& scalar_params) {
            // Every parameter is converted and checked before the row is appended: a refused call adds no row.
            const std::vector<float> values = number_sequence(scalar_params, "add_material", "scalar_params", 8);
            check_material_scalar_params(values);
            return s.add_material(type, offset, values);
        },
        py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
}

// set_primitive_temperatures / set_primitive_emissivities: a one-dimensional array of one value per primitive
// (ValueError `not_1d` for other ranks). The NVIDIA class carries docstrings.
template <class SM>
void def_primitive_values_setter(pybind11::class_<SM>& c, const char* name, void (SM::*setter)(std::vector<float>),
                                 const char* arg, const char* not_1d, const char* doc = nullptr) {
    auto body = [setter, name, arg, not_1d](SM& s, const pybind11::object& given) {
        const ContigF32 values = real_f32(given, name, arg);
        if (values.ndim() != 1) throw pybind11::value_error(not_1d);
        (s.*setter)(flat_values(values));
    };
    if (doc) c.def(name, body, pybind11::arg(arg), doc);
    else c.def(name, body, pybind11::arg(arg));
}

// set_primitive_sif_spectra / set_instance_sif_spectra: any shape, flattened band-major.
template <class SM>
void def_sif_spectra_setter(pybind11::class_<SM>& c, const char* name, void (SM::*setter)(std::vector<float>, int32_t),
                            const char* doc = nullptr) {
    auto body = [setter, name](SM& s, const pybind11::object& spectra, int n) {
        (s.*setter)(flat_values(real_f32(spectra, name, "spectra")), n);
    };
    if (doc) c.def(name, body, pybind11::arg("spectra"), pybind11::arg("n_sif_bands"), doc);
    else c.def(name, body, pybind11::arg("spectra"), pybind11::arg("n_sif_bands"));
}

template <class SM>
void def_instance_turbid_thermal_state(pybind11::class_<SM>& c, const char* doc = nullptr) {
    namespace py = pybind11;
    auto body = [](SM& s, const py::object& a, const py::object& b, const py::object& f, const py::object& e) {
        const char* call = "set_instance_turbid_thermal_state";
        s.set_instance_turbid_thermal_state(
            flat_values(real_f32(a, call, "temperature_sunlit")), flat_values(real_f32(b, call, "temperature_shaded")),
            flat_values(real_f32(f, call, "sunlit_fraction")), flat_values(real_f32(e, call, "emissivity")));
    };
    if (doc)
        c.def("set_instance_turbid_thermal_state", body, py::arg("temperature_sunlit"), py::arg("temperature_shaded"),
              py::arg("sunlit_fraction"), py::arg("emissivity"), doc);
    else
        c.def("set_instance_turbid_thermal_state", body, py::arg("temperature_sunlit"), py::arg("temperature_shaded"),
              py::arg("sunlit_fraction"), py::arg("emissivity"));
}

template <class SM>
void def_instance_sif_source_fields(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    c.def(
        "set_instance_sif_source_fields",
        [](SM& s, const VEXA_NAMED(ContigF32, "set_instance_sif_source_fields spatial_spectra")& spatial,
           const VEXA_NAMED(ContigF32, "set_instance_sif_source_fields orientation_spectra")& orientation,
           const VEXA_NAMED(ContigF32, "set_instance_sif_source_fields joint_spectra")& joint,
           const VEXA_NAMED(ContigF32, "set_instance_sif_source_fields direct_joint_spectra")& direct_joint,
           const VEXA_NAMED(ContigF32, "set_instance_sif_source_fields bounds_min")& bmin,
           const VEXA_NAMED(ContigF32, "set_instance_sif_source_fields bounds_max")& bmax,
           const VEXA_NAMED(ContigI32, "set_instance_sif_source_fields grid_dims")& grid_dims,
           int n_sif_bands, int stride, int theta_bins, int phi_bins) {
            s.set_instance_sif_source_fields(flat_values(spatial), flat_values(orientation), flat_values(joint),
                                             flat_values(direct_joint), flat_values(bmin), flat_values(bmax),
                                             flat_values(grid_dims), n_sif_bands, stride, theta_bins, phi_bins);
        },
        py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
        py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
        py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
        py::arg("orientation_phi_bins"));
}

// set_num_bands of every class: one band-count rule on every back end, checked before the scene is asked.
template <class SM>
void def_set_num_bands(pybind11::class_<SM>& c) {
    c.def("set_num_bands", [](SM& s, int32_t n) {
        check_scene_band_count(n);
        s.set_num_bands(n);
    });
}

// A build method of every class (build, build_reuse_*, refit_ias): another thread's run on the scene is waited for,
// and the build runs without the interpreter lock (build_without_gil).
template <class SM>
void def_build(pybind11::class_<SM>& c, const char* name, void (SM::*build)()) {
    c.def(name, [build](SM& s) { build_without_gil(s, [&] { (s.*build)(); }); });
}

// build of every class; then the one warning of float input too coarse for the scene's own triangles, the one of a
// grid whose rounded input cannot say which of its cells touch, and the one of instances of a medium it cannot say
// touch.
template <class SM>
void def_build(pybind11::class_<SM>& c) {
    c.def("build", [](SM& s) {
        build_without_gil(s, [&] { s.build(); });
        warn_user(coarse_input_warning(s.description()));
        warn_user(s.built_grid_warning());
        warn_user(s.built_crown_warning());
    });
}

// add_mesh, add_instance, the transform methods, refit_ias (also as refit_instances) and set_num_bands of the
// NVIDIA and CPU classes.
template <class SM>
void def_geometry_methods(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    def_add_mesh(c);
    def_add_instance(c, true);
    def_instance_xform_methods(c);
    def_build(c, "refit_ias", &SM::refit_ias);
    def_build(c, "refit_instances", &SM::refit_ias);
    def_set_num_bands(c);
}

// set_sky, set_directional_sky and set_hw_sky of every class.
template <class SM>
void def_sky_setters(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    c.def("set_sky", &SM::set_sky, py::arg("spectral_offset"));
    c.def("set_directional_sky", &SM::set_directional_sky, py::arg("spectral_offset"));
    c.def("set_hw_sky", &SM::set_hw_sky, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
          py::arg("sun_z"));
}

// The optical Turbid media, the build revision (`revision`), the emitter, the sensor (terrain-following flag through
// `set_flag`) and the skies of the NVIDIA and CPU classes.
template <class SM, class Revision>
void def_media_emitter_sensor_skies(pybind11::class_<SM>& c, Revision revision, void (SM::*set_flag)(bool)) {
    def_set_optical_turbid_media(c);
    c.def("num_optical_turbid_media", &SM::num_optical_turbid_media);
    c.def("material_medium_ids", &SM::material_medium_ids);
    def_optical_turbid_media_queries(c);
    c.def("geometry_build_revision", revision);
    c.def("set_emitter", [](SM& s, int type, const VEXA_NAMED(StridedF32, "set_emitter direction")& direction,
                            int spectral_offset) {
        s.set_emitter(type, vec3_from_1d(direction, "direction"), spectral_offset);
    });
    c.def("update_emitter_direction", [](SM& s, const VEXA_NAMED(StridedF32, "update_emitter_direction direction")& direction) {
        s.update_emitter_direction(vec3_from_1d(direction, "direction"));
    });
    def_set_sensor(c, set_flag);
    def_sky_setters(c);
}

// set_thermal_mode, thermal_mode and band_wavelengths (read through `wavelengths`) of every class.
template <class SM, class Wavelengths>
void def_thermal_mode(pybind11::class_<SM>& c, Wavelengths wavelengths) {
    namespace py = pybind11;
    c.def(
        "set_thermal_mode",
        [](SM& s, bool enabled, const py::object& wavelengths) {
            std::vector<float> nm = number_sequence(wavelengths, "set_thermal_mode", "wavelengths");
            check_thermal_wavelengths(nm);
            // A unit slip (micrometres, metres) leaves every thermal band dark: say so, and still store the values.
            warn_user(thermal_wavelength_unit_warning(nm));
            s.set_thermal_mode(enabled, std::move(nm));
        },
        py::arg("enabled"), py::arg("wavelengths"));
    c.def("thermal_mode", &SM::thermal_mode);
    c.def("band_wavelengths", wavelengths);
}

// The (n, 3) normal column of a primitive table.
inline pybind11::array_t<float> primitive_normals_array(const std::vector<PrimitiveGeometryRow>& rows) {
    pybind11::array_t<float> a({static_cast<pybind11::ssize_t>(rows.size()), pybind11::ssize_t{3}});
    float* p = a.mutable_data();
    for (size_t i = 0; i < rows.size(); ++i) {
        p[3 * i] = rows[i].normal.x;
        p[3 * i + 1] = rows[i].normal.y;
        p[3 * i + 2] = rows[i].normal.z;
    }
    return a;
}

// The primitive table of the Vulkan and CPU classes, built on demand by `table`: the per-primitive
// switch (always on), material ids, areas, normals and the whole table.
template <class SM>
void def_primitive_table_methods(pybind11::class_<SM>& c, std::vector<PrimitiveGeometryRow> (SM::*table)() const) {
    c.def("is_populate_primitive_soa", [](const SM&) { return true; });
    c.def("set_populate_primitive_soa", [](SM&, bool) {});
    c.def("get_primitive_mat_ids", [](const SM& s) { return array_1d(s.get_primitive_mat_ids()); });
    c.def("get_primitive_areas", [](const SM& s) { return array_1d(s.get_primitive_areas()); });
    c.def("get_primitive_normals", [table](const SM& s) { return primitive_normals_array((s.*table)()); });
    c.def("primitive_geometry", [table](const SM& s) { return primitive_geometry_dict((s.*table)()); });
}

// The SIF spectra, Turbid thermal state and SIF source fields with their clears, and the SIF-only switch, of the
// Vulkan and CPU classes.
template <class SM>
void def_sif_and_turbid_state_methods(pybind11::class_<SM>& c) {
    namespace py = pybind11;
    def_sif_spectra_setter(c, "set_primitive_sif_spectra", &SM::set_primitive_sif_spectra);
    c.def("clear_primitive_sif_spectra", &SM::clear_primitive_sif_spectra);
    def_instance_turbid_thermal_state(c);
    c.def("clear_instance_turbid_thermal_state", &SM::clear_instance_turbid_thermal_state);
    def_sif_spectra_setter(c, "set_instance_sif_spectra", &SM::set_instance_sif_spectra);
    c.def("clear_instance_sif_spectra", &SM::clear_instance_sif_spectra);
    def_instance_sif_source_fields(c);
    c.def("clear_instance_sif_source_fields", &SM::clear_instance_sif_source_fields);
    c.def("set_sif_only_mode", &SM::set_sif_only_mode, py::arg("enabled"));
}

// repetitive_config of the Vulkan and CPU classes: (repetitions, x size, y size).
template <class SM>
void def_repetitive_config(pybind11::class_<SM>& c) {
    c.def("repetitive_config", [](const SM& s) {
        const RepetitiveConfig& r = s.repetitive_config();
        return pybind11::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
    });
}

// The arguments of a trace_closest call checked, with the interpreter lock held: (N, 3) origins and directions and
// bounds that are numbers.
inline void check_closest_hit_arguments(const ContigF32& origins, const ContigF32& directions, float t_min,
                                        float t_max) {
    if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 3 || directions.shape(1) != 3 ||
        origins.shape(0) != directions.shape(0))
        throw pybind11::value_error("origins and directions must have matching shape (N, 3)");
    // A NaN bound answered every ray with a NaN distance.
    for (const auto& [name, v] : {std::pair<const char*, float>{"t_min", t_min}, {"t_max", t_max}})
        if (std::isnan(v))
            throw pybind11::value_error(std::string("trace_closest ") + name +
                                        " is nan: t_min and t_max must be numbers (t_max may be inf)");
}

// Rays of a checked trace_closest call; reads only the arrays' memory, so it runs with the lock released (the
// arrays are held by the call).
inline std::vector<ClosestHitRay> closest_hit_rays(const float* o, const float* d, size_t n, float t_min,
                                                   float t_max) {
    std::vector<ClosestHitRay> rays(n);
    for (size_t i = 0; i < n; ++i) {
        rays[i].origin = {o[3 * i], o[3 * i + 1], o[3 * i + 2]};
        rays[i].direction = {d[3 * i], d[3 * i + 1], d[3 * i + 2]};
        rays[i].t_min = t_min;
        rays[i].t_max = t_max;
    }
    return rays;
}

// The result arrays of a trace_closest call: made with the lock held, filled from the hit records without it
// (plain memory writes), then turned into the dictionary with the lock again, keys in their fixed order.
struct ClosestHitArrays {
    pybind11::array_t<float> t, normal, gnormal;
    pybind11::array_t<int32_t> inst, prim, gprim, mat;
    pybind11::array_t<bool> hit, back;
    float *tp, *np, *gp;
    int32_t *ip, *pp, *gpp, *mp;
    bool *hp, *bp;

    explicit ClosestHitArrays(pybind11::ssize_t n)
        : t(n), normal({n, pybind11::ssize_t{3}}), gnormal({n, pybind11::ssize_t{3}}), inst(n), prim(n), gprim(n),
          mat(n), hit(n), back(n), tp(t.mutable_data()), np(normal.mutable_data()), gp(gnormal.mutable_data()),
          ip(inst.mutable_data()), pp(prim.mutable_data()), gpp(gprim.mutable_data()), mp(mat.mutable_data()),
          hp(hit.mutable_data()), bp(back.mutable_data()) {}

    template <class Hit>
    void fill(const std::vector<Hit>& hits) {
        for (size_t i = 0; i < hits.size(); ++i) {
            const Hit& h = hits[i];
            tp[i] = h.t;
            ip[i] = h.instance_id;
            pp[i] = h.primitive_id;
            gpp[i] = h.global_primitive_id;
            hp[i] = h.hit != 0;
            bp[i] = h.is_back_face != 0;
            const float nn[3] = {h.normal.x, h.normal.y, h.normal.z};
            const float gn[3] = {h.geometric_normal.x, h.geometric_normal.y, h.geometric_normal.z};
            std::memcpy(np + 3 * i, nn, sizeof(nn));
            std::memcpy(gp + 3 * i, gn, sizeof(gn));
            mp[i] = h.material_id;
        }
    }

    pybind11::dict dict() const {
        pybind11::dict r;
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
    }
};

}  // namespace vexa::py_api
