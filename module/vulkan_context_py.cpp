// Python class VulkanContext and the Vulkan device listing.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/registrars.hpp"
#include "vulkan/vulkan_context.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanContext;

namespace vexa::py_api {

void register_vulkan_context(py::module_& m) {
    py::class_<VulkanContext> c(m, "VulkanContext");
    c.def(py::init<int32_t>(), py::arg("device") = 0);
    c.def("device_name", [](const VulkanContext& ctx) { return ctx.device_name(); });
    c.def("device_index", &VulkanContext::get_device_index);
    c.def("physical_device_index", &VulkanContext::physical_device_index);
    c.def("total_vram_mb", &VulkanContext::total_vram_mb);
    c.def("api_version", &VulkanContext::api_version);
    c.def("queue_family_index", &VulkanContext::get_queue_family_index);
}

// Lists incompatible devices too, with index -1 and their unavailable_reason, so a caller can see
// why a device is not offered.
void register_vulkan_device_functions(py::module_& m) {
    m.def("list_vulkan_devices", [] {
        py::list out;
        // Counts compatible devices alone, so it can fall behind physical_index as the loop goes
        // on.
        int32_t compatible_index = 0;
        for (const auto& d : VulkanContext::enumerate_devices()) {
            py::dict e;
            // The increment sits in the compatible branch, so a skipped device uses up no index:
            // three devices of which the second is incompatible get 0, -1 and 1.
            e["device_index"] = d.compatible ? compatible_index++ : -1;
            e["physical_index"] = d.physical_index;
            e["name"] = d.name;
            e["vendor_id"] = d.vendor_id;
            e["device_id"] = d.device_id;
            e["device_type"] = d.device_type;
            // In Vulkan's VkPhysicalDeviceType, 2 is a discrete GPU; integrated, virtual and CPU
            // devices have other values and give False.
            e["is_discrete"] = d.device_type == 2;
            e["api_version"] = d.api_version;
            // Shifting by 20 divides bytes by 1048576 and rounds down, so 8589934592 bytes become
            // 8192 and anything under one mebibyte becomes 0.
            e["device_local_memory_mb"] = d.device_local_bytes >> 20;
            e["has_compute_queue"] = d.has_compute_queue;
            e["has_acceleration_structure"] = d.has_acceleration_structure;
            e["has_ray_query"] = d.has_ray_query;
            e["has_buffer_device_address"] = d.has_buffer_device_address;
            e["compatible"] = d.compatible;
            e["unavailable_reason"] = d.unavailable_reason;
            out.append(e);
        }
        return out;
    });
    // How many compute pipelines the context has made: each program's should be made once per context.
    m.def("_debug_vulkan_pipelines_made", [](const VulkanContext& ctx) { return ctx.pipelines_made.load(); },
          py::arg("context"));
}

}  // namespace vexa::py_api
