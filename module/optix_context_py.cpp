// Python class OptiXContext and the NVIDIA device listing.
#include <pybind11/pybind11.h>

#include <string>

#include "module/registrars.hpp"
#include "nvidia/optix_context.hpp"

namespace py = pybind11;

namespace vexa::py_api {

// Without an argument the Python constructor opens device 0. The three methods need a live context
// object.
void register_optix_context(py::module_& m) {
    py::class_<optix::OptiXContext>(m, "OptiXContext")
        .def(py::init<int32_t>(), py::arg("device_id") = 0)
        .def("device_name", &optix::OptiXContext::device_name)
        .def("total_vram_mb", &optix::OptiXContext::total_vram_mb)
        .def("free_vram_mb", &optix::OptiXContext::free_vram_mb);
}

void register_optix_device_functions(py::module_& m) {
    m.def(
        "device_info",
        [](int32_t device_id) {
            // A context made for this one query; it is destroyed on return, after its values have
            // been copied into the dict.
            const optix::OptiXContext ctx(device_id);
            py::dict d;
            d["name"] = ctx.device_name();
            d["total_vram_mb"] = ctx.total_vram_mb();
            d["free_vram_mb"] = ctx.free_vram_mb();
            // Joined as text, so major 8 and minor 6 give "8.6", and a minor of 10 stays distinct
            // from 1.
            d["compute_capability"] = std::to_string(ctx.compute_capability_major()) + "." +
                                      std::to_string(ctx.compute_capability_minor());
            return d;
        },
        py::arg("device_id") = 0);
}

}  // namespace vexa::py_api
