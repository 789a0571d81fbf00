#pragma once
// Reverse transports of VulkanSceneManager: energy-balance radiation, microwave wavefront and Turbid-leaf
// reverse ray tracing.
#include <pybind11/pybind11.h>

#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::py_api {

void def_vulkan_reverse_transports(pybind11::class_<vulkan::VulkanSceneManager>& c);

}  // namespace vexa::py_api
