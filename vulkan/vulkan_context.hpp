#pragma once
// Vulkan device layer: instance, device selection, one queue, one immediate command buffer and one fence.
#include <vulkan/vulkan.h>

// Vulkan structs are value-initialised from their sType alone (VkX x{VK_STRUCTURE_TYPE_X}).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexa::vulkan {

// Records commands into the immediate command buffer; never submits or waits itself.
using CommandRecorder = std::function<void(VkCommandBuffer)>;

struct VulkanDeviceInfo {
    uint32_t physical_index = 0;
    std::string name;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t device_type = 0;
    uint32_t api_version = 0;
    uint64_t device_local_bytes = 0;
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;
};

// Throws std::runtime_error "Vulkan: <label> failed (<result>)" for every result other than VK_SUCCESS.
void vk_check(VkResult result, const char* label);

VkInstance create_vulkan_instance();
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance);
VulkanDeviceInfo probe_vulkan_device(VkPhysicalDevice device, uint32_t physical_index);
// True when a comes before b in the selection order.
bool device_order(const VulkanDeviceInfo& a, const VulkanDeviceInfo& b);
uint32_t select_compute_queue_family(VkPhysicalDevice device);

// A compute pipeline the context keeps for its whole life, with layouts of its own (every scene's layouts of the
// same program are defined identically, so compatible): `key` is the program, its entry point, constants and
// interface (vulkan_pipelines.cpp).
struct SharedComputePipeline {
    std::string key;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

struct PendingComputePipeline;

class VulkanContext {
public:
    explicit VulkanContext(int32_t device_index = 0);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    static std::vector<VulkanDeviceInfo> enumerate_devices();

    const std::string& device_name() const { return info.name; }
    int32_t get_device_index() const { return device_index; }
    uint32_t physical_device_index() const { return info.physical_index; }
    uint64_t total_vram_mb() const { return info.device_local_bytes >> 20; }
    uint32_t api_version() const { return info.api_version; }
    uint32_t get_queue_family_index() const { return queue_family_index; }
    VkDevice vulkan_device() const { return device; }

    // Runs the recorder into the immediate command buffer, submits it and waits for completion. Runs of two
    // scene managers on one context may go on in two threads at once: each submission has the buffer, its fence
    // and the queue to itself.
    void submit_immediate(const CommandRecorder& recorder);
    uint32_t find_memory_type(uint32_t allowed_bits, VkMemoryPropertyFlags wanted) const;

    // Limits the host checks against before binding or dispatching.
    const VkPhysicalDeviceLimits& limits() const { return limits_; }
    VkDeviceSize scratch_alignment() const { return scratch_alignment_; }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint32_t queue_family_index = 0;
    int32_t device_index = 0;
    VulkanDeviceInfo info;
    bool has_turbid_field_features = false;  // 64-bit floats and storage-buffer array indexing, enabled
    // Lavapipe takes seconds to make a large program's pipeline, also when its machine code is in the shader cache:
    // each program's is made once per context, not once per scene.
    std::vector<SharedComputePipeline> shared_pipelines;
    std::mutex shared_pipelines_mutex;
    // Pipelines being made on threads of their own (vulkan_pipelines.cpp), by program key; the context outlives
    // their threads (its destructor waits for pipeline_makers to reach 0).
    std::unordered_map<std::string, std::shared_ptr<PendingComputePipeline>> pending_pipelines;
    int pipeline_makers = 0;
    std::condition_variable pipeline_makers_done;
    std::atomic<uint64_t> pipelines_made{0};  // every compute pipeline made on this device, shared or not
    std::mutex immediate_mutex;  // the immediate command buffer, its fence and the queue
    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;

private:
    void release();
    void replace_fence_signalled();

    VkPhysicalDeviceLimits limits_{};
    VkDeviceSize scratch_alignment_ = 1;
};

// Groups of a one-dimensional dispatch spread over x and y so that neither exceeds the device limit:
// x = min(groups, limit x), y = ceil(groups / x). Throws when y exceeds the y limit.
struct DispatchGrid {
    uint32_t x = 0;
    uint32_t y = 1;
};
DispatchGrid split_dispatch_groups(uint64_t groups, const VkPhysicalDeviceLimits& limits);

// Refuses a buffer range bound whole to a storage-buffer descriptor above maxStorageBufferRange.
void check_storage_buffer_range(uint64_t bytes, const VkPhysicalDeviceLimits& limits, const char* what);

}  // namespace vexa::vulkan
