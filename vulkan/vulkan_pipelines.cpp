/*
 * Turns SPIR-V programs into compute pipelines, shares them through the context, and records and
 * submits their dispatches. A family owns its two layouts, while its pipeline comes from a list in
 * the context keyed by the bytes of the program and its interface. The first request for a key
 * starts a detached thread that builds the pipeline; that caller and later ones wait on one
 * pending record, polling for interrupts. The context's list and its map of pending records share
 * one mutex, and each pending record has its own. Release goes through the context, which tells
 * pipelines it keeps from those the family may destroy.
 */
#include "vulkan/vulkan_pipelines.hpp"

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "scene/transport_records.hpp"
#include "vulkan/vulkan_context.hpp"

namespace vexa::vulkan {

// Opening at the end makes tellg give the file's size, so the word vector is allocated once and
// filled by a single read after seeking back to the start.
std::vector<uint32_t> load_spirv(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        throw std::runtime_error("Vulkan shader not found: " + path +
                                 " (the compute shaders are read from the directory of the trace_shader path given to "
                                 "VulkanSceneManager)");
    const std::streamoff size = f.tellg();
    // SPIR-V is a stream of 32-bit words: 12 bytes load as 3 words, 10 bytes are refused. The test
    // for zero or less also catches tellg's -1 on failure.
    if (size <= 0 || size % 4 != 0) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    f.seekg(0);
    std::vector<uint32_t> words(static_cast<size_t>(size / 4), 0u);
    if (!f.read(reinterpret_cast<char*>(words.data()), size)) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    return words;
}

// With "shaders/trace.spv" and "a.spv" this gives "shaders/a.spv"; a trace path without a
// directory has an empty parent, and the result is the bare file name.
std::string shader_path_beside(const std::string& trace_shader_path, const std::string& file_name) {
    const std::filesystem::path parent = std::filesystem::path(trace_shader_path).parent_path();
    return (parent / file_name).string();
}

namespace {

std::string label_of(const char* call, const char* family) { return std::string(call) + "(" + family + ")"; }

}  // namespace

namespace {

// Fills in just the handles that are still null, so a family can bring layouts it already has. If
// the second call fails, the set layout stays in `family` for the caller to reuse or destroy.
void create_layouts(VkDevice dev, ComputePipelineFamily& family, const ComputeFamilySpec& spec) {
    if (!family.set_layout) {
        std::vector<VkDescriptorSetLayoutBinding> b(spec.bindings);
        for (uint32_t i = 0; i < spec.bindings; ++i) {
            b[i].binding = i;
            b[i].descriptorType = (spec.acceleration_structure && i == 0) ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR
                                                                         : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            // A given `descriptor_counts` is read at each binding index, so it must hold
            // `spec.bindings` entries.
            b[i].descriptorCount = spec.descriptor_counts ? spec.descriptor_counts[i] : 1;
            b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = spec.bindings;
        li.pBindings = b.data();
        vk_check(vkCreateDescriptorSetLayout(dev, &li, nullptr, &family.set_layout),
                 label_of("vkCreateDescriptorSetLayout", spec.label).c_str());
    }
    if (!family.pipeline_layout) {
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, spec.push_bytes};
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &family.set_layout;
        // Vulkan does not allow a push-constant range of size 0, so a program without a push block
        // gets no range at all.
        pli.pushConstantRangeCount = spec.push_bytes ? 1 : 0;
        pli.pPushConstantRanges = spec.push_bytes ? &range : nullptr;
        vk_check(vkCreatePipelineLayout(dev, &pli, nullptr, &family.pipeline_layout),
                 label_of("vkCreatePipelineLayout", spec.label).c_str());
    }
}

// `count` is in elements, not bytes. The raw object bytes go into the key, so two keys match only
// when these bytes are identical.
template <class T>
void append_bytes(std::string& key, const T* data, size_t count) {
    key.append(reinterpret_cast<const char*>(data), count * sizeof(T));
}

// Everything the pipeline depends on: the interface (which fixes the layouts), the entry point, the constants and
// the program's words.
std::string program_key(const std::vector<uint32_t>& words, const ComputeFamilySpec& spec) {
    std::string key;
    // The label is left out of the key: specs that differ in nothing else share one pipeline, and
    // messages about making it carry the label of whoever asked first.
    const uint32_t head[4] = {spec.acceleration_structure ? 1u : 0u, spec.bindings, spec.push_bytes, spec.flags};
    append_bytes(key, head, 4);
    if (spec.descriptor_counts) append_bytes(key, spec.descriptor_counts, spec.bindings);
    // The zero byte ends the entry name, so its characters cannot run into the numbers that follow
    // and make two different specs look alike.
    key.append(spec.entry).push_back('\0');
    const VkSpecializationInfo* si = spec.specialization;
    // The lengths go ahead of the map entries and constant data, which keeps the borders between
    // these variable parts unambiguous. The program's words come last and need no length.
    const uint64_t counts[2] = {si ? si->mapEntryCount : 0u, si ? si->dataSize : 0u};
    append_bytes(key, counts, 2);
    if (si) {
        append_bytes(key, si->pMapEntries, si->mapEntryCount);
        append_bytes(key, static_cast<const char*>(si->pData), si->dataSize);
    }
    append_bytes(key, words.data(), words.size());
    return key;
}

// What a pipeline's own thread reads: copies of the caller's spec and program, since the caller may be gone
// (interrupted) before the thread ends.
struct PipelineOrder {
    // Storage behind the pointers in `spec`. These members must stay unchanged once the
    // constructor has run, as a reallocation would leave `spec` pointing at freed memory.
    std::string label, entry;
    std::vector<uint32_t> counts;
    std::vector<VkSpecializationMapEntry> map;
    std::vector<char> constants;
    VkSpecializationInfo specialization{};
    ComputeFamilySpec spec;
    std::vector<uint32_t> words;

    // `spec` starts as a plain copy that still holds the caller's pointers; the body copies what
    // they point to, then redirects them to this object's members.
    PipelineOrder(const ComputeFamilySpec& s, const std::vector<uint32_t>& w)
        : label(s.label), entry(s.entry), spec(s), words(w) {
        if (s.descriptor_counts) counts.assign(s.descriptor_counts, s.descriptor_counts + s.bindings);
        if (const VkSpecializationInfo* si = s.specialization) {
            map.assign(si->pMapEntries, si->pMapEntries + si->mapEntryCount);
            const char* data = static_cast<const char*>(si->pData);
            constants.assign(data, data + si->dataSize);
            specialization = {si->mapEntryCount, map.data(), si->dataSize, constants.data()};
        }
        // Optional parts stay null when the caller gave none, so create_layouts and the pipeline
        // creation see the same choices as in the original spec.
        spec.label = label.c_str();
        spec.entry = entry.c_str();
        spec.descriptor_counts = s.descriptor_counts ? counts.data() : nullptr;
        spec.specialization = s.specialization ? &specialization : nullptr;
    }
    // A copied order would have a `spec` pointing into the strings and vectors of the first one,
    // so copying is disabled and the order is handed on by shared_ptr.
    PipelineOrder(const PipelineOrder&) = delete;
    PipelineOrder& operator=(const PipelineOrder&) = delete;
};

// The pipeline with layouts of its own; the context's list takes it.
SharedComputePipeline make_pipeline(VulkanContext& context, const PipelineOrder& order, std::string key) {
    const ComputeFamilySpec& spec = order.spec;
    VkDevice dev = context.device;
    ComputePipelineFamily own;
    VkShaderModule module = VK_NULL_HANDLE;
    try {
        create_layouts(dev, own, spec);
        VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        mi.codeSize = order.words.size() * 4;
        mi.pCode = order.words.data();
        vk_check(vkCreateShaderModule(dev, &mi, nullptr, &module), label_of("vkCreateShaderModule", spec.label).c_str());
        VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        ci.flags = spec.flags;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = spec.entry;
        ci.stage.pSpecializationInfo = spec.specialization;
        ci.layout = own.pipeline_layout;
        const VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &own.pipeline);
        // The module is needed only while the pipeline is created. Clearing the handle keeps the
        // catch block from destroying it a second time when the check below throws.
        vkDestroyShaderModule(dev, module, nullptr);
        module = VK_NULL_HANDLE;
        // Makes sure destroy_compute_family in the catch block is not given a handle from a failed
        // creation.
        if (r != VK_SUCCESS) own.pipeline = VK_NULL_HANDLE;
        vk_check(r, label_of("vkCreateComputePipelines", spec.label).c_str());
    } catch (...) {
        if (module) vkDestroyShaderModule(dev, module, nullptr);
        destroy_compute_family(dev, own);
        throw;
    }
    // Ownership of the three handles passes to the returned record; `own` has no destructor, so
    // nothing is destroyed here.
    return {std::move(key), own.set_layout, own.pipeline_layout, own.pipeline};
}

// The context's pipeline of the program `words`, made on its first use in the context (with layouts of its own),
// on a thread of its own; callers of one program at once wait for the same thread.
VkPipeline shared_pipeline(VulkanContext& context, const ComputeFamilySpec& spec, const std::vector<uint32_t>& words) {
    std::string key = program_key(words, spec);
    std::shared_ptr<PendingComputePipeline> pending;
    {
        // Held through lookup, thread start and registration. The maker takes the same mutex to
        // finish, so it cannot erase its pending entry or lower the maker count before both have
        // been set below.
        const std::lock_guard<std::mutex> lock(context.shared_pipelines_mutex);
        for (const SharedComputePipeline& p : context.shared_pipelines)
            if (p.key == key) return p.pipeline;
        const auto it = context.pending_pipelines.find(key);
        if (it != context.pending_pipelines.end()) {
            pending = it->second;
        } else {
            pending = std::make_shared<PendingComputePipeline>();
            pending->label = spec.label ? spec.label : "compute";
            auto order = std::make_shared<PipelineOrder>(spec, words);
            // `context` is captured by reference and must outlive the thread, which
            // `pipeline_makers` accounts for. The order, pending record and key are held by value,
            // so they survive a caller that leaves early.
            std::thread maker([&context, order, pending, key] {
                SharedComputePipeline made;
                std::exception_ptr error;
                try {
                    made = make_pipeline(context, *order, key);
                } catch (...) {
                    error = std::current_exception();
                }
                // The context keeps the pipeline before its callers have it (a caller may release it at once), and
                // is touched last, under its lock: its destructor waits for this.
                const std::lock_guard<std::mutex> lock(context.shared_pipelines_mutex);
                // A failed pipeline is not added to the list, yet its pending entry is erased all
                // the same: callers already waiting get the error, and a later call tries again.
                if (!error) {
                    ++context.pipelines_made;
                    context.shared_pipelines.push_back(made);
                }
                // Adding to the list and erasing the pending entry happen under one lock, so
                // another caller finds a successful program in one of the two places and does not
                // start a second thread.
                context.pending_pipelines.erase(key);
                {
                    // Lock order is the context's mutex first, then the record's.
                    // wait_for_pipeline holds only the record's mutex and drops it before polling,
                    // so the two cannot block each other.
                    const std::lock_guard<std::mutex> done(pending->mutex);
                    pending->pipeline = made.pipeline;
                    pending->error = error;
                    pending->done = true;
                }
                pending->finished.notify_all();
                --context.pipeline_makers;
                context.pipeline_makers_done.notify_all();
            });
            context.pending_pipelines.emplace(key, pending);
            ++context.pipeline_makers;
            maker.detach();
        }
    }
    // The wait happens after the context's lock is released; holding it here would stop the maker
    // from ever publishing its result.
    return wait_for_pipeline(*pending);
}

// Looks the handle up by value under the lock. The maker lists a pipeline before handing it out,
// so a caller releasing it right after the wait already finds it here.
bool is_shared(VulkanContext& context, VkPipeline pipeline) {
    const std::lock_guard<std::mutex> lock(context.shared_pipelines_mutex);
    for (const SharedComputePipeline& p : context.shared_pipelines)
        if (p.pipeline == pipeline) return true;
    return false;
}

}  // namespace

namespace {
// Null means that waits on this thread have no cancel flag. The pointer is per thread, so setting
// it affects no other thread's waits.
thread_local const std::atomic<bool>* pipeline_wait_cancel = nullptr;
}  // namespace

// Remembers the flag set before, so holders can nest and the inner one takes effect. The flag is
// borrowed and must outlive the holder.
PipelineWaitCancel::PipelineWaitCancel(const std::atomic<bool>& flag) : previous_(pipeline_wait_cancel) {
    pipeline_wait_cancel = &flag;
}

// Restores this thread's pointer, so the holder has to be destroyed on the thread that made it,
// with nested holders ending in reverse order.
PipelineWaitCancel::~PipelineWaitCancel() { pipeline_wait_cancel = previous_; }

// Alternates short timed waits with checks for cancellation and interrupts. Leaving by exception
// does not touch the record, so the maker and other waiters carry on.
VkPipeline wait_for_pipeline(PendingComputePipeline& p) {
    const auto start = std::chrono::steady_clock::now();
    bool noticed = false;
    std::unique_lock<std::mutex> lock(p.mutex);
    while (!p.done) {
        // Tested once per round, so the notice appears at the first round after the limit rather
        // than exactly on it. `noticed` is local: each waiting caller can print its own line.
        if (!noticed && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kPipelineNoticeMs)) {
            noticed = true;
            std::fprintf(stderr,
                         "vexa_gpu: the Vulkan driver is compiling the %s program for its first use; on lavapipe "
                         "with a cold shader cache (~/.cache/mesa_shader_cache*) that takes up to a few minutes, "
                         "once\n",
                         p.label.c_str());
            std::fflush(stderr);
        }
        // The predicate guards against spurious wakeups and returns true when the result is there,
        // even if that coincides with the timeout. The lock is held again on return.
        if (p.finished.wait_for(lock, std::chrono::milliseconds(kInterruptPollMs), [&] { return p.done; })) break;
        // Released while polling so that the maker can store its result meanwhile, and so that an
        // exception from below does not come from inside the lock.
        lock.unlock();
        // The pipeline's thread goes on without this caller when it leaves.
        if (pipeline_wait_cancel != nullptr && pipeline_wait_cancel->load())
            throw std::runtime_error(kPipelineWaitCancelledText);
        poll_interrupt();
        // If the maker finished during the poll, its notification was missed; the loop condition
        // reads `done` under the lock and ends the wait anyway.
        lock.lock();
    }
    // The error stays in the record, so several callers waiting for the same program each receive
    // it.
    if (p.error) std::rethrow_exception(p.error);
    return p.pipeline;
}

void create_compute_family(VulkanContext& context, ComputePipelineFamily& family, const ComputeFamilySpec& spec,
                           const std::string& path) {
    create_layouts(context.device, family, spec);  // kept also when the file cannot be read
    // The file is read on each call, even when the pipeline exists, because its words are part of
    // the key: a changed file therefore gives a new pipeline.
    family.pipeline = shared_pipeline(context, spec, load_spirv(path));
}

void create_compute_family(VulkanContext& context, ComputePipelineFamily& family, const ComputeFamilySpec& spec,
                           const std::vector<uint32_t>& words) {
    create_layouts(context.device, family, spec);
    family.pipeline = shared_pipeline(context, spec, words);
}

ComputePipelineFamily make_compute_family(VulkanContext& context, const ComputeFamilySpec& spec,
                                          const std::vector<uint32_t>& words) {
    ComputePipelineFamily family;
    try {
        create_compute_family(context, family, spec, words);
    } catch (...) {
        // The pipeline handle is still null when creation throws, so this destroys whichever
        // layouts had been made.
        release_compute_family(context, family);
        throw;
    }
    return family;
}

// Works on a temporary family seeded with the caller's layouts, so existing ones are reused. With
// null handles the first call creates them and later calls share them.
VkPipeline create_family_pipeline(VulkanContext& context, VkDescriptorSetLayout& set_layout,
                                  VkPipelineLayout& pipeline_layout, const ComputeFamilySpec& spec,
                                  const std::string& path) {
    ComputePipelineFamily family;
    family.set_layout = set_layout;
    family.pipeline_layout = pipeline_layout;
    try {
        create_compute_family(context, family, spec, path);
    } catch (...) {
        // Layouts may have been created before the failure; without copying them back the caller
        // would have no handle left to destroy them with.
        set_layout = family.set_layout;
        pipeline_layout = family.pipeline_layout;
        throw;
    }
    set_layout = family.set_layout;
    pipeline_layout = family.pipeline_layout;
    return family.pipeline;
}

// A pipeline on the context's list is left alone, since other families may be using the same
// handle. A null handle is ignored.
void release_compute_pipeline(VulkanContext& context, VkPipeline pipeline) {
    if (pipeline && !is_shared(context, pipeline)) vkDestroyPipeline(context.device, pipeline, nullptr);
}

void release_compute_family(VulkanContext& context, ComputePipelineFamily& family) {
    release_compute_pipeline(context, family.pipeline);
    // Cleared first because destroy_compute_family destroys any pipeline it finds without asking
    // the context, and would take a shared one away from its other users.
    family.pipeline = VK_NULL_HANDLE;
    destroy_compute_family(context.device, family);
}

// Null handles are skipped, so partly built families can be passed, and the reset at the end makes
// a second call harmless.
void destroy_compute_family(VkDevice device, ComputePipelineFamily& family) {
    if (family.pipeline) vkDestroyPipeline(device, family.pipeline, nullptr);
    if (family.pipeline_layout) vkDestroyPipelineLayout(device, family.pipeline_layout, nullptr);
    if (family.set_layout) vkDestroyDescriptorSetLayout(device, family.set_layout, nullptr);
    family = ComputePipelineFamily{};
}

// Records the whole grid as one dispatch: starting at row 0, it needs no dispatch-base flag on the
// pipeline.
void record_dispatch_1d(VkCommandBuffer cmd, const VulkanContext& context, VkPipeline pipeline,
                        VkPipelineLayout layout, VkDescriptorSet set, const void* push, uint32_t push_bytes,
                        uint64_t groups) {
    const DispatchGrid grid = split_dispatch_groups(groups, context.limits());
    record_dispatch_rows(cmd, pipeline, layout, set, push, push_bytes, grid, 0, grid.y);
}

void record_dispatch_rows(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                          const void* push, uint32_t push_bytes, const DispatchGrid& grid, uint32_t first_row,
                          uint32_t rows) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    if (push_bytes) vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    // A dispatch without groups still leaves the pipeline, set and push constants bound in the
    // command buffer.
    if (grid.x == 0 || rows == 0) return;
    // The plain dispatch serves pipelines made without the base flag. With `first_row` 3 and
    // `rows` 2 the other branch runs groups whose y ids are 3 and 4.
    if (first_row == 0)
        vkCmdDispatch(cmd, grid.x, rows, 1);
    else
        vkCmdDispatchBase(cmd, 0, first_row, 0, grid.x, rows, 1);
}

void submit_slices(VulkanContext& context, uint64_t slices,
                   const std::function<void(VkCommandBuffer, uint64_t)>& record) {
    for (uint64_t k = 0; k < slices; ++k) {
        // No check before the first slice. When the poll throws at slice k, slices 0 to k-1 have
        // been submitted and the rest are not recorded.
        if (k > 0) poll_interrupt();
        context.submit_immediate([&](VkCommandBuffer cmd) { record(cmd, k); });
    }
}

void submit_group_slices(VulkanContext& context, uint64_t groups, uint32_t per_slice,
                         const std::function<void(VkCommandBuffer, uint64_t, uint32_t)>& record) {
    // At least 1, so a `per_slice` of 0 cannot cause a division by zero below.
    const uint64_t step = std::max<uint64_t>(1, std::min(per_slice, context.limits().maxComputeWorkGroupCount[0]));
    // Rounds up: 10 groups with a step of 4 make 3 slices, starting at 0, 4 and 8 with 4, 4 and 2
    // groups. Zero groups make no slice and `record` is not called.
    submit_slices(context, (groups + step - 1) / step, [&](VkCommandBuffer cmd, uint64_t k) {
        const uint64_t first = k * step;
        record(cmd, first, static_cast<uint32_t>(std::min(step, groups - first)));
    });
}

RunDescriptorSet::RunDescriptorSet(VulkanContext& context, VkDescriptorSetLayout layout, uint32_t bindings,
                                   const VkAccelerationStructureKHR* tlas, const VkDescriptorBufferInfo* buffers,
                                   const char* pool_label, const char* set_label)
    : device_(context.device) {
    // With a `tlas` both entries are used and one binding fewer counts as a buffer. Without it the
    // pool takes the second entry alone, as the first asks for a descriptor the set does not have.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, tlas ? bindings - 1 : bindings}};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = tlas ? 2 : 1;
    pci.pPoolSizes = tlas ? sizes : sizes + 1;
    vk_check(vkCreateDescriptorPool(device_, &pci, nullptr, &pool_), pool_label);
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = pool_;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &layout;
    vk_check(vkAllocateDescriptorSets(device_, &dai, &set), set_label);
    // Linked into the write of binding 0 through pNext, so it has to stay alive until
    // vkUpdateDescriptorSets; without a `tlas` it is not linked.
    VkWriteDescriptorSetAccelerationStructureKHR as_write{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    as_write.accelerationStructureCount = 1;
    as_write.pAccelerationStructures = tlas;
    std::vector<VkWriteDescriptorSet> writes(bindings, VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
    for (uint32_t b = 0; b < bindings; ++b) {
        writes[b].dstSet = set;
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        if (b == 0 && tlas) {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            writes[b].pNext = &as_write;
        } else {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            // `buffers` is indexed by binding number, so with a `tlas` its entry 0 is unused but
            // must still take up its place.
            writes[b].pBufferInfo = &buffers[b];
        }
    }
    vkUpdateDescriptorSets(device_, bindings, writes.data(), 0, nullptr);
}

// Destroying the pool frees the set with it, so the holder must outlive the GPU work that uses the
// set.
RunDescriptorSet::~RunDescriptorSet() {
    if (pool_) vkDestroyDescriptorPool(device_, pool_, nullptr);
}

// Names no buffer, so it covers all memory for the given stages and accesses. Between two passes
// over the same buffers, the source is the earlier pass's writes and the destination the later
// one's accesses.
void record_memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                           VkAccessFlags src_access, VkAccessFlags dst_access) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src_access;
    mb.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

}  // namespace vexa::vulkan
