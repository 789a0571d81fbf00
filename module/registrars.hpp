#pragma once
// One registrar per family of Python names; the module definition calls them in a fixed order.
#include <pybind11/pybind11.h>

namespace vexa::py_api {

void register_embree_scene_manager(pybind11::module_& m);
void register_mesh_generators(pybind11::module_& m);
void register_cpu_backward(pybind11::module_& m);
void register_cpu_forward_functions(pybind11::module_& m);
void register_cpu_lidar_functions(pybind11::module_& m);

}  // namespace vexa::py_api

#include "scene/scene_records.hpp"
#include "module/array_args.hpp"

namespace vexa::py_api {

// Shared by the scene-manager classes of every back end.
pybind11::dict sensor_config_dict(const SensorConfig& s);
SensorConfig build_sensor_config(int type, int width, int height, float ortho_w, float ortho_h, const StridedF32& cam,
                                 float fov_radians, int projection_type);

}  // namespace vexa::py_api
