// Module start-up: the init export, multi-phase slots and the one-time module definition.
#include <pybind11/pybind11.h>

#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/version_check.hpp"
#include "scene/transport_records.hpp"

namespace py = pybind11;

extern "C" {
// The C linkage around it keeps the symbol name unmangled, so it can be looked up by exactly this
// name.
PYBIND11_EXPORT int NvOptimusEnablementCuda = 1;
}

namespace vexa::py_api {

void init_vexa_gpu_module(py::module_& m) {
    install_interrupt_poll();
    // Registration order is part of the module's contract; later families are added in place.
    register_turbid_domain_api(m);
    register_turbid_state_api(m);
    register_turbid_field_api(m);
    register_turbid_process_api(m);
    // This call also adds the OptiX and Vulkan joint executors, ahead of the calls that register
    // those scene managers. pybind11 looks up argument types when a function is called, so the
    // order does not stop them from working.
    register_joint_thermo_physiology(m);
    m.attr("__doc__") = "VEXA - multi-backend 3D Radiative Transfer Model";
    m.attr("__version__") = "3.0.0rc1";
    register_microwave_evaluators(m);

    m.attr("HAS_VULKAN") = true;
    register_vulkan_context(m);
    register_vulkan_scene_manager(m);
    register_process_chain_vulkan(m);
    register_turbid_sampling_debug_vulkan(m);
    register_vulkan_device_functions(m);

    m.attr("HAS_OPTIX") = true;
    register_optix_context(m);
    register_optix_scene_manager(m);
    register_simulator(m);
    register_simulator_microwave(m);
    register_process_chain_optix(m);
    register_turbid_sampling_debug_optix(m);
    register_optix_device_functions(m);

    register_mesh_generators(m);

    m.attr("HAS_EMBREE") = true;
    register_embree_scene_manager(m);
    register_cpu_backward(m);
    register_cpu_forward_functions(m);
    register_cpu_energy_balance_functions(m);
    register_turbid_leaf_rrt_cpu(m);
    register_process_chain_cpu(m);
    register_cpu_lidar_functions(m);
    register_turbid_sampling_debug_embree(m);
    register_request_forms(m);
}

}  // namespace vexa::py_api

// Declared ahead because the init function below needs its address for the slot table.
static int exec_vexa_gpu_module(PyObject* pm);

extern "C" PYBIND11_EXPORT PyObject* PyInit_vexa_gpu();
extern "C" PYBIND11_EXPORT PyObject* PyInit_vexa_gpu() {
    // Tested before any pybind11 call, so an unsuitable interpreter gets an ImportError with the
    // reason.
    if (auto refusal = vexa::python_version_refusal(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, refusal->c_str());
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        // Both the slots and the definition are static because Python keeps using them after this
        // function returns. With multi-phase start-up only the definition is returned here, and
        // the bindings are added later by the exec slot.
        static py::detail::slots_array slots =
            py::detail::init_slots(&exec_vexa_gpu_module, py::multiple_interpreters::not_supported());
        static PyModuleDef def{PyModuleDef_HEAD_INIT, "vexa_gpu", nullptr, 0, nullptr, slots.data(),
                               nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

static int exec_vexa_gpu_module(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        // If a module of this name was already completed, registration is skipped, since pybind11
        // refuses to register the same C++ type twice.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            vexa::py_api::init_vexa_gpu_module(m);
            // Cached only after every registrar has succeeded, so a start-up that throws is not
            // taken for a finished module.
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}
