#pragma once
// One registrar per family of Python names; the module definition calls them in a fixed order.
#include <pybind11/pybind11.h>

namespace vexa::py_api {

void register_vulkan_context(pybind11::module_& m);
void register_vulkan_scene_manager(pybind11::module_& m);
void register_vulkan_device_functions(pybind11::module_& m);
void register_embree_scene_manager(pybind11::module_& m);
void register_mesh_generators(pybind11::module_& m);
void register_cpu_backward(pybind11::module_& m);
void register_microwave_evaluators(pybind11::module_& m);
void register_process_chain_cpu(pybind11::module_& m);
void register_cpu_forward_functions(pybind11::module_& m);
void register_cpu_lidar_functions(pybind11::module_& m);

}  // namespace vexa::py_api

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "scene/scene_records.hpp"
#include "module/array_args.hpp"

namespace vexa::py_api {

// Shared by the scene-manager classes of every back end.
pybind11::dict sensor_config_dict(const SensorConfig& s);
SensorConfig build_sensor_config(int type, int width, int height, float ortho_w, float ortho_h, const StridedF32& cam,
                                 float fov_radians, int projection_type);
// The "vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids" dictionary.
pybind11::dict primitive_geometry_dict(const std::vector<PrimitiveGeometryRow>& rows);

// New one-dimensional array holding a copy of the values.
template <class T>
pybind11::array_t<T> array_1d(const std::vector<T>& v) {
    pybind11::array_t<T> a(static_cast<pybind11::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

}  // namespace vexa::py_api
