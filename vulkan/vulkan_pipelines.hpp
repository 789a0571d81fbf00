#pragma once
// Host side of the compute programs: SPIR-V loading, shader paths beside the trace shader, and the
// generic creation of one pipeline family (set layout, pipeline layout, pipeline).
#include "vulkan/vulkan_context.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::vulkan {

class VulkanContext;

std::vector<uint32_t> load_spirv(const std::string& path);

// The file `file_name` in the directory of `trace_shader_path`.
std::string shader_path_beside(const std::string& trace_shader_path, const std::string& file_name);

struct ComputePipelineFamily {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

struct ComputeFamilySpec {
    const char* label = "";              // family label used in error texts
    bool acceleration_structure = false;  // binding 0 is the acceleration structure
    uint32_t bindings = 0;                // total number of bindings
    uint32_t push_bytes = 0;              // 0: no push-constant range
    const char* entry = "main";
    const VkSpecializationInfo* specialization = nullptr;  // constants of the pipeline, or none
    const uint32_t* descriptor_counts = nullptr;            // descriptors of each binding, or one each
    VkPipelineCreateFlags flags = 0;
};

// Creates the set layout and pipeline layout when missing, and takes the pipeline of the SPIR-V at `path` from the
// context, which makes it on the program's first use and keeps it (release it with release_compute_pipeline).
// Each Vulkan call is checked with the label "<call>(<family label>)". Lavapipe takes seconds to make a large
// program's pipeline: it is made on a thread of its own while the caller waits with Ctrl-C answered (poll_interrupt
// throws); a pipeline whose caller was interrupted is still kept by the context for the next caller.
void create_compute_family(VulkanContext& context, ComputePipelineFamily& family, const ComputeFamilySpec& spec,
                           const std::string& path);
// The same for a program the caller has read (and checked) itself.
void create_compute_family(VulkanContext& context, ComputePipelineFamily& family, const ComputeFamilySpec& spec,
                           const std::vector<uint32_t>& words);
// A pipeline in the making on a thread of its own (shared_pipeline in vulkan_pipelines.cpp).
inline constexpr int kPipelineNoticeMs = 10000;
struct PendingComputePipeline {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::string label;  // the program's, for the notice of a slow first make
};
// Waits until `p` is done, calling poll_interrupt about every kInterruptPollMs: an exception from it leaves at once
// and leaves `p` to its thread, as does the flag of this thread's PipelineWaitCancel once set (std::runtime_error
// kPipelineWaitCancelledText). Rethrows the thread's error, else returns its pipeline. A wait longer than
// kPipelineNoticeMs writes one line to stderr naming the program (a driver compiling it with a cold shader cache
// takes minutes on lavapipe, and said nothing).
VkPipeline wait_for_pipeline(PendingComputePipeline& p);

// A thread that makes pipelines for a caller that may leave (interrupted): while it lives, this thread's pipeline
// waits end once `flag` is set.
class PipelineWaitCancel {
public:
    explicit PipelineWaitCancel(const std::atomic<bool>& flag);
    ~PipelineWaitCancel();
    PipelineWaitCancel(const PipelineWaitCancel&) = delete;
    PipelineWaitCancel& operator=(const PipelineWaitCancel&) = delete;

private:
    const std::atomic<bool>* previous_;
};
inline constexpr const char* kPipelineWaitCancelledText = "the run waiting for this pipeline has ended";

// A family of its own layouts and the context's pipeline of the checked program `words`; nothing is left when it
// fails.
ComputePipelineFamily make_compute_family(VulkanContext& context, const ComputeFamilySpec& spec,
                                          const std::vector<uint32_t>& words);

// Destroys all three handles (a family whose pipeline was made elsewhere than the context).
void destroy_compute_family(VkDevice device, ComputePipelineFamily& family);
// Destroys a pipeline unless the context keeps it; release_compute_family also destroys the family's layouts.
void release_compute_pipeline(VulkanContext& context, VkPipeline pipeline);
void release_compute_family(VulkanContext& context, ComputePipelineFamily& family);

// One more pipeline of a family whose layouts the caller keeps (several pipelines share them): creates the
// layouts in place when missing (they stay also when the pipeline fails) and returns the new pipeline.
VkPipeline create_family_pipeline(VulkanContext& context, VkDescriptorSetLayout& set_layout,
                                  VkPipelineLayout& pipeline_layout, const ComputeFamilySpec& spec,
                                  const std::string& path);

// Binds a pipeline and set, pushes the block and dispatches `groups` one-dimensional work groups spread
// over (x, y) within the device's work-group count limits; the program reads gl_NumWorkGroups.x.
void record_dispatch_1d(VkCommandBuffer cmd, const VulkanContext& context, VkPipeline pipeline,
                        VkPipelineLayout layout, VkDescriptorSet set, const void* push, uint32_t push_bytes,
                        uint64_t groups);

// Rows [first_row, first_row + rows) of `grid` (a whole dispatch's split_dispatch_groups): the program sees the
// work-group ids of the whole dispatch and gl_NumWorkGroups.x of its row width. A first row above 0 needs a
// pipeline created with VK_PIPELINE_CREATE_DISPATCH_BASE_BIT.
void record_dispatch_rows(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                          const void* push, uint32_t push_bytes, const DispatchGrid& grid, uint32_t first_row,
                          uint32_t rows);

// A long run as `slices` submissions, slice k recorded by record(cmd, k), with a check for Ctrl-C between two
// of them (poll_interrupt throws): one dispatch no longer runs on for minutes after SIGINT.
void submit_slices(VulkanContext& context, uint64_t slices,
                   const std::function<void(VkCommandBuffer, uint64_t)>& record);

// `groups` one-dimensional work groups as submit_slices of at most `per_slice` groups (and at most the device's
// x limit): record(cmd, first_group, count) records one dispatch of `count` groups from `first_group`.
void submit_group_slices(VulkanContext& context, uint64_t groups, uint32_t per_slice,
                         const std::function<void(VkCommandBuffer, uint64_t, uint32_t)>& record);

// The descriptor set of one run: a pool holding one set of `layout`, binding 0 the acceleration structure
// when `tlas` is given, every other binding b the storage buffer buffers[b]; all written in one update. The
// pool goes with the holder, on every exit of the run.
class RunDescriptorSet {
public:
    RunDescriptorSet(VulkanContext& context, VkDescriptorSetLayout layout, uint32_t bindings,
                     const VkAccelerationStructureKHR* tlas, const VkDescriptorBufferInfo* buffers,
                     const char* pool_label, const char* set_label);
    ~RunDescriptorSet();
    RunDescriptorSet(const RunDescriptorSet&) = delete;
    RunDescriptorSet& operator=(const RunDescriptorSet&) = delete;

    VkDescriptorSet set = VK_NULL_HANDLE;

private:
    VkDevice device_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// Single global memory barrier.
void record_memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                           VkAccessFlags src_access, VkAccessFlags dst_access);

}  // namespace vexa::vulkan
