#pragma once
// Device memory objects of the Vulkan back end: one buffer bound to its own dedicated allocation.
#include "vulkan/vulkan_context.hpp"

#include <cstdint>
#include <vector>

namespace vexa::vulkan {

class VulkanContext;

constexpr VkMemoryPropertyFlags kHostVisibleCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kDeviceHostCoherent = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kHostVisibleCoherent;

class Buffer {
public:
    Buffer() = default;
    Buffer(VulkanContext* context, uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
           VkMemoryPropertyFlags preferred = 0);
    ~Buffer() { destroy_buffer(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { *this = static_cast<Buffer&&>(other); }
    Buffer& operator=(Buffer&& other) noexcept;

    void destroy_buffer();
    uint64_t device_address() const;
    void download_buffer(void* destination, uint64_t bytes, uint64_t offset = 0) const;
    void upload_buffer(const void* source, uint64_t bytes, uint64_t offset = 0);

    VulkanContext* context = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
    uint32_t memory_flags = 0;
};

// Slot growth: returns the Buffer in the slot, replaced by one of at least `bytes` when it is smaller (256 bytes
// or the old size, doubled until it holds `bytes`).
Buffer* grow_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred = 0);
Buffer* grow_device_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes, VkBufferUsageFlags usage);
Buffer* grow_host_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes, VkBufferUsageFlags usage);
Buffer* grow_transfer_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes);
// Releases an owned Buffer pointer and nulls the slot.
void release_buffer(Buffer*& slot);

// n floats from n 64-bit fixed-point accumulators (32 fraction bits) at the start of the Buffer.
std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, uint64_t n);

}  // namespace vexa::vulkan
