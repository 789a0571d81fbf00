// Conversions shared by the scene-manager classes of every back end.
#include "module/scene_manager_bindings.hpp"

#include <string>

namespace py = pybind11;

namespace vexa::py_api {

// Entry i of every array describes rows[i], so the columns can be indexed together. No rows give
// arrays of length 0.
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
        // Corners are laid out a, b, c with x, y, z inside each, matching the (n, 3, 3) shape:
        // triangle 2 starts at float 18 and its corner b at 21.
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

// The field of view comes out in radians, as stored, while build_sensor_config takes degrees;
// convert it before passing it back.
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
                                 float fov_degrees, int projection_type) {
    // Rank comes first, since shape(0) of a (4, 4) array is 4 and would be reported below as a
    // length.
    require_ndim(cam, 1);
    // A shorter array would leave matrix entries zero and a longer one lose entries without a word.
    if (cam.shape(0) != 16)
        throw py::value_error("camera transform must have 16 values (a flattened 4 x 4 matrix), got " +
                              std::to_string(cam.shape(0)));
    SensorConfig s{};
    s.type = type;
    s.width = width;
    s.height = height;
    // The accessor follows the array's strides, so a sliced view reads correctly where a memcpy
    // would not. It does no bounds checks and relies on the length test above.
    auto r = cam.unchecked<1>();
    for (py::ssize_t k = 0; k < 16; ++k) s.camera_to_world[k] = r(k);
    // Degrees to radians: 60 becomes about 1.0472.
    s.fov = fov_degrees * 3.1415927f / 180.0f;
    s.ortho_width = ortho_w;
    s.ortho_height = ortho_h;
    s.projection_type = projection_type;
    // Runs last, on the filled record, so refused values never reach the caller.
    check_sensor_values(s, fov_degrees);
    return s;
}

}  // namespace vexa::py_api
