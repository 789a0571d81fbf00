#pragma once
// Simulator.simulate_lidar, defined on the Simulator class in its registration order.
#include <pybind11/pybind11.h>

#include "nvidia/simulator.hpp"

namespace vexa::py_api {

void def_simulator_lidar(pybind11::class_<optix::Simulator>& c);

}  // namespace vexa::py_api
