/*
 * Creates, maps, moves and frees Vulkan buffers that each own one memory allocation, and regrows
 * the owning pointer slots that hold them. The constructor creates the handle, picks a memory
 * type, allocates and binds; memory_flags records the property set that was asked for, and the
 * copy routines read it to decide whether mapping is allowed and whether a flush or invalidate is
 * needed. Growth replaces a slot's Buffer instead of resizing it, so contents, handle and device
 * address are lost, and the GPU must have finished with the old one. The context has to outlive
 * its buffers, which are destroyed through its device.
 */
#include "vulkan/vulkan_buffer.hpp"

#include <cstring>
#include <stdexcept>

#include "physics/fixed_point.hpp"
#include "vulkan/vulkan_context.hpp"

namespace vexa::vulkan {

Buffer::Buffer(VulkanContext* ctx, uint64_t bytes, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
               VkMemoryPropertyFlags preferred)
    : context(ctx), size(bytes), memory_flags(required) {
    if (bytes == 0) {
        context = nullptr;
        throw std::invalid_argument("Vulkan buffer size must be non-zero");
    }
    VkDevice dev = context->device;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = bytes;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    try {
        vk_check(vkCreateBuffer(dev, &bci, nullptr, &buffer), "vkCreateBuffer");
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(dev, buffer, &req);
        VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // Memory behind a buffer whose address will be queried must itself be allocated with the
        // device-address flag; the usage bit alone is not enough.
        if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) mai.pNext = &flags;
        // req.size can exceed the requested bytes, but `size` keeps the request, so the range
        // checks below never admit the padding.
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = context->find_memory_type(req.memoryTypeBits, required);
        if (preferred != 0) {
            try {
                // The preferred flags replace the required ones instead of adding to them, so they
                // must repeat whatever the caller relies on; kDeviceHostCoherent does this by
                // containing kHostVisibleCoherent.
                mai.memoryTypeIndex = context->find_memory_type(req.memoryTypeBits, preferred);
                memory_flags = preferred;
            } catch (const std::runtime_error&) {
                // the required type stays
            }
        }
        vk_check(vkAllocateMemory(dev, &mai, nullptr, &memory), "vkAllocateMemory");
        vk_check(vkBindBufferMemory(dev, buffer, memory, 0), "vkBindBufferMemory");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so handles made so
        // far are released here.
        destroy_buffer();
        throw;
    }
}

// Clearing the source's context turns its later destroy_buffer into a no-op, which leaves one
// owner for the handles. The move constructor also comes through here, with a null context and so
// nothing to destroy first.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    destroy_buffer();
    context = other.context;
    buffer = other.buffer;
    memory = other.memory;
    size = other.size;
    memory_flags = other.memory_flags;
    other.context = nullptr;
    other.buffer = VK_NULL_HANDLE;
    other.memory = VK_NULL_HANDLE;
    other.size = 0;
    other.memory_flags = 0;
    return *this;
}

// A null context marks an empty Buffer, so repeated calls return at once. No pending GPU work may
// still use the buffer.
void Buffer::destroy_buffer() {
    if (!context) return;
    if (buffer) vkDestroyBuffer(context->device, buffer, nullptr);
    if (memory) vkFreeMemory(context->device, memory, nullptr);
    context = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    size = 0;
}

uint64_t Buffer::device_address() const {
    VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ai.buffer = buffer;
    return vkGetBufferDeviceAddress(context->device, &ai);
}

void Buffer::download_buffer(void* destination, uint64_t bytes, uint64_t offset) const {
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    // Subtracting after the offset test avoids a sum that could wrap: with size 1024 and offset
    // 1000, 32 bytes fail because only 24 remain. A null pointer is refused even for zero bytes.
    if (!destination || offset > size || bytes > size - offset)
        throw std::out_of_range("Vulkan: buffer download is outside allocation");
    if (bytes == 0) return;  // Vulkan cannot map an empty range
    void* mapped = nullptr;
    vk_check(vkMapMemory(context->device, memory, offset, bytes, 0, &mapped), "vkMapMemory(download)");
    // Without coherent memory, device writes become visible to the host only after an invalidate,
    // which needs the mapping and must precede the memcpy.
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        r.memory = memory;
        r.offset = offset;
        r.size = bytes;
        const VkResult res = vkInvalidateMappedMemoryRanges(context->device, 1, &r);
        // Unmapped before vk_check throws, since memory left mapped could not be mapped again.
        if (res != VK_SUCCESS) vkUnmapMemory(context->device, memory);
        vk_check(res, "vkInvalidateMappedMemoryRanges");
    }
    std::memcpy(destination, mapped, bytes);
    vkUnmapMemory(context->device, memory);
}

void Buffer::upload_buffer(const void* source, uint64_t bytes, uint64_t offset) {
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    if (!source || offset > size || bytes > size - offset)
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    if (bytes == 0) return;
    void* mapped = nullptr;
    vk_check(vkMapMemory(context->device, memory, offset, bytes, 0, &mapped), "vkMapMemory(upload)");
    std::memcpy(mapped, source, bytes);
    // The mirror of the download: the flush follows the memcpy and needs the mapping, and its
    // result is checked only after the unmap.
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        r.memory = memory;
        r.offset = offset;
        r.size = bytes;
        const VkResult res = vkFlushMappedMemoryRanges(context->device, 1, &r);
        vkUnmapMemory(context->device, memory);
        vk_check(res, "vkFlushMappedMemoryRanges");
        return;
    }
    vkUnmapMemory(context->device, memory);
}

// A slot that is large enough is returned without comparing usage or memory flags, so a slot
// should be grown with the same ones each time. From a 256-byte slot, a request for 1000 bytes
// gives 256, 512, then 1024.
Buffer* grow_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
    if (slot && slot->size >= bytes) return slot;
    uint64_t capacity = slot ? slot->size : 256;
    if (capacity == 0) capacity = 256;
    while (capacity < bytes) capacity *= 2;
    Buffer* fresh = new Buffer();
    try {
        *fresh = Buffer(context, capacity, usage, required, preferred);
    } catch (...) {
        delete fresh;
        throw;
    }
    // The old Buffer goes only after the new one exists, so a failed allocation leaves the slot as
    // it was; both allocations are briefly alive together.
    release_buffer(slot);
    slot = fresh;
    return slot;
}

// Takes device-local memory that the host can map where such a type exists, and plain host memory
// otherwise; upload_buffer works with both.
Buffer* grow_device_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes, VkBufferUsageFlags usage) {
    return grow_buffer(slot, context, bytes, usage, kHostVisibleCoherent, kDeviceHostCoherent);
}

Buffer* grow_host_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes, VkBufferUsageFlags usage) {
    return grow_buffer(slot, context, bytes, usage, kHostVisibleCoherent, 0);
}

Buffer* grow_transfer_buffer(Buffer*& slot, VulkanContext* context, uint64_t bytes) {
    return grow_buffer(slot, context, bytes,
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                kHostVisibleCoherent, kDeviceHostCoherent);
}

void release_buffer(Buffer*& slot) {
    if (!slot) return;
    slot->destroy_buffer();
    delete slot;
    slot = nullptr;
}

std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, uint64_t n) {
    std::vector<uint32_t> words(2 * n);
    std::vector<float> out(n);
    // data() of an empty vector may be null, which download_buffer would refuse.
    if (n == 0) return out;
    buffer.download_buffer(words.data(), 8 * n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        // Each accumulator spans two 32-bit words, so entry 3 is read from words 6 and 7.
        out[i] = static_cast<float>(fixed_point_value(words[2 * i], words[2 * i + 1]));
    }
    return out;
}

}  // namespace vexa::vulkan
