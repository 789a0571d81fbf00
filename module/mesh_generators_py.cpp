/*
 * Gives Python the generators for ground plane, sphere and cylinder meshes. Each binding lets its
 * generator fill flat vectors of positions, normals and triangle indices, which are then copied
 * into a dictionary of three-column arrays. Nothing is kept between calls, so the returned arrays
 * belong to the caller alone.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>

#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "scene/mesh_generators.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

// Copies a flat vector into an array with three columns: 12 values become 4 rows. The length must
// be a multiple of 3, because the row count rounds down while the copy takes every value. An empty
// vector gives shape (0, 3) without a copy.
template <class T>
py::array_t<T> rows3(const std::vector<T>& v) {
    py::array_t<T> a({static_cast<py::ssize_t>(v.size() / 3), py::ssize_t{3}});
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

py::dict mesh_dict(const std::vector<float>& p, const std::vector<float>& n, const std::vector<int32_t>& t) {
    py::dict d;
    d["vertices"] = rows3(p);
    d["normals"] = rows3(n);
    d["indices"] = rows3(t);
    return d;
}

}  // namespace

void register_mesh_generators(py::module_& m) {
    m.def(
        "make_ground_plane",
        [](float half_w, float half_h, int /*material_id*/, float max_tri_edge) {
            std::vector<float> p, n;
            std::vector<int32_t> t;
            generate_ground_plane(half_w, half_h, p, n, t, max_tri_edge);
            return mesh_dict(p, n, t);
        },
        py::arg("half_w") = 50.0f, py::arg("half_h") = 50.0f, py::arg("material_id") = 0,
        py::arg("max_tri_edge") = 100.0f);
    m.def(
        "make_sphere",
        [](float radius, const VEXA_NAMED(StridedF32, "make_sphere center")& center, int subdivisions) {
            if (center.ndim() != 1)
                throw py::value_error("array has incorrect number of dimensions: " + std::to_string(center.ndim()) +
                                      "; expected 1");
            // The unchecked accessor below tests no index, so c(2) would read past a shorter
            // array. Elements after the third are ignored.
            if (center.shape(0) < 3) throw py::value_error("center must have at least three elements");
            auto c = center.unchecked<1>();
            std::vector<float> p, n;
            std::vector<int32_t> t;
            generate_sphere(radius, c(0), c(1), c(2), subdivisions, p, n, t);
            return mesh_dict(p, n, t);
        },
        py::arg("radius"), py::arg("center"), py::arg("subdivisions") = 2);
    m.def(
        "make_cylinder",
        [](float radius, float height, int segments) {
            std::vector<float> p, n;
            std::vector<int32_t> t;
            generate_cylinder(radius, height, segments, p, n, t);
            return mesh_dict(p, n, t);
        },
        py::arg("radius"), py::arg("height"), py::arg("segments") = 8);
}

}  // namespace vexa::py_api
