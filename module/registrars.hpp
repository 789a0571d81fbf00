#pragma once
// One registrar per family of Python names; the module definition calls them in a fixed order.
#include <pybind11/pybind11.h>

namespace vexa::py_api {

void register_vulkan_context(pybind11::module_& m);
void register_vulkan_scene_manager(pybind11::module_& m);
void register_vulkan_device_functions(pybind11::module_& m);
void register_process_chain_vulkan(pybind11::module_& m);
void register_optix_context(pybind11::module_& m);
void register_optix_scene_manager(pybind11::module_& m);
void register_simulator(pybind11::module_& m);
// Adds the microwave transports to the Simulator class.
void register_simulator_microwave(pybind11::module_& m);
void register_process_chain_optix(pybind11::module_& m);
void register_optix_device_functions(pybind11::module_& m);
void register_embree_scene_manager(pybind11::module_& m);
void register_mesh_generators(pybind11::module_& m);
void register_cpu_backward(pybind11::module_& m);
void register_microwave_evaluators(pybind11::module_& m);
void register_process_chain_cpu(pybind11::module_& m);
void register_cpu_forward_functions(pybind11::module_& m);
void register_cpu_energy_balance_functions(pybind11::module_& m);
void register_cpu_lidar_functions(pybind11::module_& m);
void register_turbid_leaf_rrt_cpu(pybind11::module_& m);
void register_turbid_sampling_debug_embree(pybind11::module_& m);
void register_turbid_sampling_debug_vulkan(pybind11::module_& m);
void register_turbid_sampling_debug_optix(pybind11::module_& m);
// Turbid domain group: sets TURBID_MAX_SAMPLE_BUDGET, then the exhaustion test and each back end's functions.
void register_turbid_domain_api(pybind11::module_& m);
void register_turbid_domain_embree(pybind11::module_& m);
void register_turbid_domain_vulkan(pybind11::module_& m);
void register_turbid_domain_optix(pybind11::module_& m);
// TurbidState and TurbidField groups (the CPU lane's functions; the device lanes add theirs).
void register_turbid_state_api(pybind11::module_& m);
void register_turbid_state_vulkan(pybind11::module_& m);
void register_turbid_state_optix(pybind11::module_& m);
void register_turbid_field_api(pybind11::module_& m);
void register_turbid_field_optix(pybind11::module_& m);
void register_turbid_field_vulkan(pybind11::module_& m);
// Turbid process group (the CPU lane's functions; the device lanes add theirs).
void register_turbid_process_api(pybind11::module_& m);
void register_turbid_process_optix(pybind11::module_& m);
void register_turbid_process_vulkan(pybind11::module_& m);
// Joint thermo-physiology executors (the CPU lane's; the device lanes add theirs).
void register_joint_thermo_physiology(pybind11::module_& m);
void register_joint_thermo_physiology_optix(pybind11::module_& m);
void register_joint_thermo_physiology_vulkan(pybind11::module_& m);
// Test hook: the key tables of the request dictionaries.
void register_request_forms(pybind11::module_& m);

}  // namespace vexa::py_api

