/*
 * Brings up Vulkan for compute work with ray queries: it probes and ranks the physical devices,
 * opens one of them with a single compute queue, and runs one-off command buffers on it.
 * enumerate_devices and the VulkanContext constructor share the same probe and ordering, and
 * compatible devices sort first, so a constructor index matches the position in the listing. The
 * constructor builds instance, device, extension entry points, command pool and fence in that
 * order, and release() tears down whatever exists. submit_immediate reuses one command buffer and
 * one fence under a mutex, and relies on the fence being signalled between calls.
 */
#include "vulkan/vulkan_context.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace vexa::vulkan {

namespace {

constexpr uint32_t kVulkan12 = VK_MAKE_API_VERSION(0, 1, 2, 0);  // 0x402000
constexpr uint32_t kAppVersion = 12290;                            // 0x3002
constexpr uint64_t kNoTimeout = ~uint64_t{0};

// A lower rank sorts earlier in device_order.
int device_type_rank(uint32_t type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

// Extension functions are fetched from the device itself, and the lookup yields null when the
// extension was not enabled at device creation. Such a gap therefore surfaces here instead of at
// the first call.
template <class F>
F load_device_entry(VkDevice device, const char* name) {
    auto f = reinterpret_cast<F>(vkGetDeviceProcAddr(device, name));
    if (!f) throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
    return f;
}

}  // namespace

// Everything but VK_SUCCESS throws, including positive status codes such as VK_INCOMPLETE and
// VK_TIMEOUT that Vulkan does not class as errors.
void vk_check(VkResult result, const char* label) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan: ") + label + " failed (" + std::to_string(static_cast<int>(result)) +
                             ")");
}

// The caller owns the returned instance and must destroy it.
VkInstance create_vulkan_instance() {
    uint32_t version = VK_MAKE_API_VERSION(0, 1, 0, 0);
    vk_check(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    // Encoded versions compare as plain integers because major, minor and patch occupy descending
    // bit ranges: 1.1.300 is 0x40112C, which lies below 0x402000.
    if (version < kVulkan12) throw std::runtime_error("Vulkan 1.2 or newer is required for the VEXA Ray Query backend");
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "VEXAPRO";
    app.applicationVersion = kAppVersion;
    app.pEngineName = "VEXAPRO";
    app.engineVersion = kAppVersion;
    // Declaring 1.2 lets core functions of that version be called by their plain names, as
    // Buffer::device_address does with vkGetBufferDeviceAddress.
    app.apiVersion = kVulkan12;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    vk_check(vkCreateInstance(&ci, nullptr, &instance), "vkCreateInstance");
    return instance;
}

std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    uint32_t count = 0;
    vk_check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    if (count == 0) throw std::runtime_error("Vulkan: no physical devices were found");
    std::vector<VkPhysicalDevice> devices(count);
    vk_check(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    // The second call writes back how many handles it filled, so a shrunken list loses its null
    // tail here. A list that grew between the calls returns VK_INCOMPLETE, and vk_check throws.
    devices.resize(count);
    return devices;
}

// Gathers identity, memory, queue and feature data without rejecting the device: a shortcoming
// ends up in unavailable_reason, so listings can still show it. physical_index keeps the position
// in the driver's enumeration, which sorting would otherwise lose.
VulkanDeviceInfo probe_vulkan_device(VkPhysicalDevice device, uint32_t physical_index) {
    VulkanDeviceInfo info;
    info.physical_index = physical_index;
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(device, &props);
    info.name = std::string(props.deviceName, strnlen(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
    info.vendor_id = props.vendorID;
    info.device_id = props.deviceID;
    info.device_type = static_cast<uint32_t>(props.deviceType);
    info.api_version = props.apiVersion;

    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(device, &mem);
    // Sums all device-local heaps, so heaps of 8 GiB and 256 MiB count as 8.25 GiB. device_order
    // uses the total to separate devices of equal type.
    for (uint32_t i = 0; i < mem.memoryHeapCount; ++i)
        if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) info.device_local_bytes += mem.memoryHeaps[i].size;

    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nfam);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &nfam, fams.data());
    for (uint32_t i = 0; i < nfam; ++i)
        if (fams[i].queueCount > 0 && (fams[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) info.has_compute_queue = true;

    uint32_t next = 0;
    vk_check(vkEnumerateDeviceExtensionProperties(device, nullptr, &next, nullptr),
             "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> exts(next);
    vk_check(vkEnumerateDeviceExtensionProperties(device, nullptr, &next, exts.data()),
             "vkEnumerateDeviceExtensionProperties");
    exts.resize(next);
    std::unordered_set<std::string> names;
    for (const auto& e : exts) names.insert(std::string(e.extensionName, strnlen(e.extensionName, VK_MAX_EXTENSION_NAME_SIZE)));

    VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceAccelerationStructureFeaturesKHR as{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The driver walks this pNext chain and fills in each structure it knows. The structures start
    // zeroed, so one that the driver skips reads as unsupported.
    f2.pNext = &bda;
    bda.pNext = &as;
    as.pNext = &rq;
    vkGetPhysicalDeviceFeatures2(device, &f2);

    // An advertised extension does not prove that its feature is supported, so both are tested.
    // Deferred host operations has no feature bit here, but the acceleration structure extension
    // depends on it and the constructor enables it too.
    info.has_acceleration_structure = names.count(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
                                      names.count(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) &&
                                      as.accelerationStructure == VK_TRUE;
    info.has_ray_query = names.count(VK_KHR_RAY_QUERY_EXTENSION_NAME) && rq.rayQuery == VK_TRUE;
    info.has_buffer_device_address = bda.bufferDeviceAddress == VK_TRUE;

    // Only the first unmet requirement is reported, so a device lacking both a compute queue and
    // ray query says "no compute queue".
    if (info.api_version < kVulkan12) info.unavailable_reason = "requires Vulkan 1.2";
    else if (!info.has_compute_queue) info.unavailable_reason = "no compute queue";
    else if (!info.has_acceleration_structure) info.unavailable_reason = "acceleration structures unavailable";
    else if (!info.has_ray_query) info.unavailable_reason = "ray query unavailable";
    else if (!info.has_buffer_device_address) info.unavailable_reason = "buffer device address unavailable";
    // Derived from the reason, so a further requirement needs just another branch above.
    info.compatible = info.unavailable_reason.empty();
    return info;
}

// Sorts the best device first; each criterion counts only when the earlier ones tie. A compatible
// integrated GPU thus precedes an incompatible discrete one, and a discrete GPU precedes an
// integrated one that reports more memory. The final comparison of physical_index makes the order
// definite even for identical cards.
bool device_order(const VulkanDeviceInfo& a, const VulkanDeviceInfo& b) {
    if (a.compatible != b.compatible) return a.compatible;
    const int ra = device_type_rank(a.device_type), rb = device_type_rank(b.device_type);
    if (ra != rb) return ra < rb;
    if (a.device_local_bytes != b.device_local_bytes) return a.device_local_bytes > b.device_local_bytes;
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.name != b.name) return a.name < b.name;  // byte-wise; a prefix comes first
    return a.physical_index < b.physical_index;
}

// Returns the first compute family without graphics, or else the first that has both. With
// families graphics+compute, transfer, compute, the loop remembers 0, skips 1 and returns 2.
uint32_t select_compute_queue_family(VkPhysicalDevice device) {
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &n, nullptr);
    std::vector<VkQueueFamilyProperties> fams(n);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &n, fams.data());
    // Signed and wider than the index, so -1 can mean "none found" without clashing with a real
    // family.
    int64_t combined = -1;
    for (uint32_t i = 0; i < n; ++i) {
        if (fams[i].queueCount == 0 || !(fams[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
        if (!(fams[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) return i;
        if (combined < 0) combined = i;
    }
    if (combined < 0) throw std::runtime_error("Vulkan: selected device has no compute queue");
    return static_cast<uint32_t>(combined);
}

// Works on a temporary instance that is destroyed on both paths. The physical device handles die
// with it, so only the plain descriptions are returned, incompatible devices included.
std::vector<VulkanDeviceInfo> VulkanContext::enumerate_devices() {
    VkInstance instance = create_vulkan_instance();
    try {
        const auto devices = enumerate_physical_devices(instance);
        std::vector<VulkanDeviceInfo> out;
        for (uint32_t i = 0; i < devices.size(); ++i) out.push_back(probe_vulkan_device(devices[i], i));
        std::stable_sort(out.begin(), out.end(), device_order);
        vkDestroyInstance(instance, nullptr);
        return out;
    } catch (...) {
        vkDestroyInstance(instance, nullptr);
        throw;
    }
}

// `index` counts compatible devices in device_order, not in driver order. If the driver lists a
// compatible CPU device, an incompatible discrete GPU and a compatible integrated GPU, index 0
// opens the integrated GPU, 1 the CPU device, and 2 throws as outside [0, 2).
VulkanContext::VulkanContext(int32_t index) : device_index(index) {
    if (index < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    instance = create_vulkan_instance();
    try {
        const auto devices = enumerate_physical_devices(instance);
        std::vector<std::pair<VulkanDeviceInfo, VkPhysicalDevice>> compatible;
        for (uint32_t i = 0; i < devices.size(); ++i) {
            VulkanDeviceInfo d = probe_vulkan_device(devices[i], i);
            if (d.compatible) compatible.emplace_back(std::move(d), devices[i]);
        }
        std::stable_sort(compatible.begin(), compatible.end(),
                         [](const auto& a, const auto& b) { return device_order(a.first, b.first); });
        if (compatible.empty()) throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
        if (static_cast<size_t>(index) >= compatible.size())
            throw std::out_of_range("Vulkan compatible device index " + std::to_string(index) + " is outside [0, " +
                                    std::to_string(compatible.size()) + ")");
        info = compatible[static_cast<size_t>(index)].first;
        physical_device = compatible[static_cast<size_t>(index)].second;

        VkPhysicalDeviceAccelerationStructurePropertiesKHR as_props{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p2.pNext = &as_props;
        vkGetPhysicalDeviceProperties2(physical_device, &p2);
        limits_ = p2.properties.limits;
        // The floor of 1 keeps the alignment usable as a divisor even if the device reports 0.
        scratch_alignment_ = std::max<VkDeviceSize>(1, as_props.minAccelerationStructureScratchOffsetAlignment);

        queue_family_index = select_compute_queue_family(physical_device);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qci.queueFamilyIndex = queue_family_index;
        qci.queueCount = 1;
        qci.pQueuePriorities = &priority;
        const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                    VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
        // Probing only showed that these features exist; they must also be switched on at device
        // creation. The chain bda, as, rq hangs on dci.pNext, and the structures have to stay
        // alive until vkCreateDevice returns.
        VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
        rq.rayQuery = VK_TRUE;
        VkPhysicalDeviceAccelerationStructureFeaturesKHR as{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
        as.accelerationStructure = VK_TRUE;
        as.pNext = &rq;
        VkPhysicalDeviceBufferDeviceAddressFeatures bda{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
        bda.bufferDeviceAddress = VK_TRUE;
        bda.pNext = &as;
        // Where offered: 64-bit floats (the Turbid field programs place points in their octree cells with the
        // host's double-precision arithmetic) and arrays of storage buffers indexed per work group (the windows
        // of a large field's bins).
        VkPhysicalDeviceFeatures offered{};
        vkGetPhysicalDeviceFeatures(physical_device, &offered);
        VkPhysicalDeviceFeatures enabled{};
        // Only offered bits are copied, because vkCreateDevice fails when asked for a feature the
        // device lacks.
        enabled.shaderFloat64 = offered.shaderFloat64;
        enabled.shaderStorageBufferArrayDynamicIndexing = offered.shaderStorageBufferArrayDynamicIndexing;
        // Both features are needed for the flag. A device without them still opens, with the flag
        // false.
        has_turbid_field_features =
            offered.shaderFloat64 == VK_TRUE && offered.shaderStorageBufferArrayDynamicIndexing == VK_TRUE;
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        dci.pNext = &bda;
        // Vulkan accepts core features through this pointer only while the pNext chain holds no
        // VkPhysicalDeviceFeatures2.
        dci.pEnabledFeatures = &enabled;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        dci.enabledExtensionCount = 3;
        dci.ppEnabledExtensionNames = extensions;
        vk_check(vkCreateDevice(physical_device, &dci, nullptr, &device), "vkCreateDevice");
        vkGetDeviceQueue(device, queue_family_index, 0, &queue);

        // Loading has to follow vkCreateDevice, since the pointers belong to this device and its
        // enabled extensions.
        vkCreateAccelerationStructureKHR =
            load_device_entry<PFN_vkCreateAccelerationStructureKHR>(device, "vkCreateAccelerationStructureKHR");
        vkDestroyAccelerationStructureKHR =
            load_device_entry<PFN_vkDestroyAccelerationStructureKHR>(device, "vkDestroyAccelerationStructureKHR");
        vkGetAccelerationStructureBuildSizesKHR = load_device_entry<PFN_vkGetAccelerationStructureBuildSizesKHR>(
            device, "vkGetAccelerationStructureBuildSizesKHR");
        vkCmdBuildAccelerationStructuresKHR =
            load_device_entry<PFN_vkCmdBuildAccelerationStructuresKHR>(device, "vkCmdBuildAccelerationStructuresKHR");
        vkGetAccelerationStructureDeviceAddressKHR = load_device_entry<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
            device, "vkGetAccelerationStructureDeviceAddressKHR");

        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // The reset flag is what permits submit_immediate to reset its command buffer individually
        // instead of resetting the whole pool.
        pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pci.queueFamilyIndex = queue_family_index;
        vk_check(vkCreateCommandPool(device, &pci, nullptr, &command_pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = command_pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        vk_check(vkAllocateCommandBuffers(device, &cai, &command_buffer), "vkAllocateCommandBuffers(immediate)");
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // Starts signalled because submit_immediate waits on the fence before its first
        // submission; with no timeout, an unsignalled fence would block that wait forever.
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        vk_check(vkCreateFence(device, &fci, nullptr, &fence), "vkCreateFence(immediate)");
    } catch (...) {
        // A throwing constructor never reaches the destructor, so the partly built context is
        // released here.
        release();
        throw;
    }
}

// Copes with any stage of construction: null handles are skipped, and everything is reset so that
// a second call finds nothing to do. Objects made from the device go before it, and the instance
// goes last. The caller must see to it that the device is idle.
void VulkanContext::release() {
    if (device) {
        if (fence) vkDestroyFence(device, fence, nullptr);
        for (SharedComputePipeline& p : shared_pipelines) {
            vkDestroyPipeline(device, p.pipeline, nullptr);
            vkDestroyPipelineLayout(device, p.pipeline_layout, nullptr);
            vkDestroyDescriptorSetLayout(device, p.set_layout, nullptr);
        }
        if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    fence = VK_NULL_HANDLE;
    shared_pipelines.clear();
    command_pool = VK_NULL_HANDLE;
    // Destroying the pool already freed the command buffer, so only the handle is cleared.
    command_buffer = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    if (instance) vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
}

VulkanContext::~VulkanContext() {
    {
        // A pipeline whose caller was interrupted may still be in the making on its own thread.
        std::unique_lock<std::mutex> lock(shared_pipelines_mutex);
        // The predicate is tested under the mutex, so the wait passes straight through when the
        // count is zero and ignores spurious wake-ups.
        pipeline_makers_done.wait(lock, [this] { return pipeline_makers == 0; });
    }
    // Queued work may still use the objects that release() destroys. The idle wait comes after the
    // makers are done, as their threads may still be using the device.
    if (device) vkDeviceWaitIdle(device);
    release();
}

void VulkanContext::replace_fence_signalled() {
    // No pending submission will signal the reset fence, so put a signalled one in its place.
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fresh = VK_NULL_HANDLE;
    // The result is tested without vk_check because this runs inside submit_immediate's catch
    // block, and a second exception would hide the first. The old fence is destroyed only once its
    // successor exists.
    if (vkCreateFence(device, &fci, nullptr, &fresh) == VK_SUCCESS) {
        vkDestroyFence(device, fence, nullptr);
        fence = fresh;
    }
}

// Records through the callback, submits, and blocks until the GPU has finished, so the caller may
// then read results or free the buffers involved. The mutex is held throughout because command
// buffer and fence are shared; a recorder that calls submit_immediate again would deadlock.
void VulkanContext::submit_immediate(const CommandRecorder& recorder) {
    const std::lock_guard<std::mutex> lock(immediate_mutex);
    vk_check(vkWaitForFences(device, 1, &fence, VK_TRUE, kNoTimeout), "vkWaitForFences(immediate)");
    // A fence must be unsignalled when submitted. From here until vkQueueSubmit succeeds nothing
    // would signal it, so a throw in between, from the recorder for instance, goes through the
    // catch block to keep the next call from waiting forever.
    vk_check(vkResetFences(device, 1, &fence), "vkResetFences(immediate)");
    try {
        vk_check(vkResetCommandBuffer(command_buffer, 0), "vkResetCommandBuffer(immediate)");
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk_check(vkBeginCommandBuffer(command_buffer, &bi), "vkBeginCommandBuffer");
        recorder(command_buffer);
        vk_check(vkEndCommandBuffer(command_buffer), "vkEndCommandBuffer");
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &command_buffer;
        vk_check(vkQueueSubmit(queue, 1, &si, fence), "vkQueueSubmit");
    } catch (...) {
        replace_fence_signalled();
        throw;
    }
    // Stays outside the try block: the submission is now pending and owns the fence, which must
    // not be replaced while the GPU can still signal it.
    vk_check(vkWaitForFences(device, 1, &fence, VK_TRUE, kNoTimeout), "vkWaitForFences(immediate completion)");
}

// Bit i of allowed_bits admits memory type i, and the lowest admitted type with all wanted flags
// wins; extra flags do no harm. With allowed_bits 0b1010, type 1 merely device-local and type 3
// host visible, a request for host-visible memory returns 3.
uint32_t VulkanContext::find_memory_type(uint32_t allowed_bits, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &mem);
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i)
        if ((allowed_bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    throw std::runtime_error("Vulkan: no compatible memory type");
}

// Spreads a linear group count over x and y when it exceeds the limit for x. With 200000 groups
// and a limit of 65535, x is 65535 and y rounds up to 4, since three rows hold only 196605. The
// grid then has 262140 groups, so x times y can exceed the request.
DispatchGrid split_dispatch_groups(uint64_t groups, const VkPhysicalDeviceLimits& limits) {
    DispatchGrid g;
    // An x of 0 makes the dispatch empty and also keeps the division below from dividing by zero.
    if (groups == 0) {
        g.x = 0;
        return g;
    }
    const uint64_t max_x = std::max<uint32_t>(1, limits.maxComputeWorkGroupCount[0]);
    g.x = static_cast<uint32_t>(std::min<uint64_t>(groups, max_x));
    const uint64_t y = (groups + g.x - 1) / g.x;
    // Compared in 64 bits before the cast, so an oversized count throws instead of being
    // truncated.
    if (y > limits.maxComputeWorkGroupCount[1])
        throw std::length_error("Vulkan: dispatch of " + std::to_string(groups) +
                                " work groups exceeds maxComputeWorkGroupCount (" +
                                std::to_string(limits.maxComputeWorkGroupCount[0]) + " x " +
                                std::to_string(limits.maxComputeWorkGroupCount[1]) + ")");
    g.y = static_cast<uint32_t>(y);
    return g;
}

// Vulkan limits how much of a buffer one storage descriptor can cover, independently of how large
// the buffer itself may be. A size equal to the limit passes; `what` only names the data in the
// message.
void check_storage_buffer_range(uint64_t bytes, const VkPhysicalDeviceLimits& limits, const char* what) {
    if (bytes > limits.maxStorageBufferRange)
        throw std::length_error(std::string("Vulkan: ") + what + " of " + std::to_string(bytes) +
                                " bytes exceeds the device's maxStorageBufferRange of " +
                                std::to_string(limits.maxStorageBufferRange) + " bytes");
}

}  // namespace vexa::vulkan
