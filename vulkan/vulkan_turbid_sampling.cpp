/*
 * Generates Turbid sampling candidates with a Vulkan compute shader and hands them to the shared
 * acceptance code. A run reads a SPIR-V file, checks its interface, makes layouts and a pipeline,
 * then gives accept_turbid_candidates a callback that fills a chunk of candidates for one owner.
 * Each chunk is cut into slices and pieces, and each piece is one submission followed by a
 * readback into the caller's array. The pipeline struct must have its context set before creation,
 * and its layouts are released on success and on failure alike. Errors are thrown as exceptions;
 * no other backend is tried.
 */
#include "vulkan/vulkan_turbid_sampling.hpp"

#include <algorithm>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

namespace {

// This one count sizes the descriptor set layout, the pool, the buffer array and the interface
// check, so the shader's bindings and all of these must change together.
constexpr uint32_t kSamplingBindings = 5;

[[noreturn]] void raise_invalid_shader(const std::string& path) {
    throw std::runtime_error("Vulkan Turbid sampling shader is invalid: " + path + ". No fallback was performed.");
}

// The descriptor pool and set of one dispatch; the pool goes on every exit.
struct SamplingDescriptors {
    // The destructor needs the device, so it has to be set before the pool is created. Destroying
    // the pool also frees the set, which is why the set has no cleanup of its own.
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    ~SamplingDescriptors() {
        if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

// The caller's program must declare the interface the pipeline layout gives it: a GLCompute entry "main",
// storage buffers in set 0 at bindings 0 to 4 and a push block within 64 bytes. A mismatched program (another
// of the system's shaders, say) is undefined behaviour in the driver and crashed lavapipe, so it is refused here.
bool turbid_sampling_interface_matches(const std::vector<uint32_t>& w) {
    // SPIR-V opcodes, limited to the instructions this check reads; others are stepped over by
    // their word count.
    enum : uint32_t { kEntryPoint = 15, kTypeInt = 21, kTypeFloat = 22, kTypeVector = 23, kTypeStruct = 30,
                      kTypePointer = 32, kVariable = 59, kDecorate = 71, kMemberDecorate = 72 };
    // The defaults are values no accepted resource can have: a variable without a set or binding
    // decoration keeps ~0u and is refused below.
    struct Id { uint32_t set = ~0u, binding = ~0u; bool buffer_block = false; };
    std::unordered_map<uint32_t, Id> ids;
    std::unordered_map<uint32_t, uint32_t> scalar_bytes, vector_bytes;  // type id -> size
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> pointers;  // id -> (storage class, pointee)
    std::unordered_map<uint32_t, std::vector<uint32_t>> struct_members, member_offsets;
    // Variables are only collected during the walk and judged after it, when the types and
    // decorations they refer to have all been gathered.
    std::vector<std::pair<uint32_t, uint32_t>> variables;  // (pointer type, id)
    bool main_entry = false;
    // The SPIR-V header takes five words, so the first instruction is at word 5.
    for (size_t i = 5; i < w.size();) {
        // The first word of an instruction holds its length in the high half and its opcode in the
        // low half: 0x0004003B is four words of opcode 59, a variable.
        const uint32_t count = w[i] >> 16, op = w[i] & 0xFFFFu;
        // A zero length would keep the loop on the same word for ever, and a length past the end
        // would make the operand reads below leave the vector.
        if (count == 0 || i + count > w.size()) return false;
        const uint32_t* a = &w[i];
        // Execution model 5 is GLCompute. The name starts at the fourth word, and strnlen stops at
        // the end of the instruction even if the terminating zero is absent.
        if (op == kEntryPoint && count >= 4 && a[1] == 5 &&
            std::string(reinterpret_cast<const char*>(a + 3), strnlen(reinterpret_cast<const char*>(a + 3), (count - 3) * 4)) == "main")
            main_entry = true;
        else if ((op == kTypeInt || op == kTypeFloat) && count >= 3)
            scalar_bytes[a[1]] = a[2] / 8;
        else if (op == kTypeVector && count >= 4 && scalar_bytes.count(a[2]))
            vector_bytes[a[1]] = scalar_bytes[a[2]] * a[3];
        else if (op == kTypeStruct)
            struct_members[a[1]].assign(a + 2, a + count);
        else if (op == kTypePointer && count >= 4)
            pointers[a[1]] = {a[2], a[3]};
        else if (op == kVariable && count >= 4)
            variables.push_back({a[1], a[2]});
        else if (op == kDecorate && count >= 3) {
            // Decoration 34 is DescriptorSet, 33 is Binding and 3 is BufferBlock. The first two
            // carry a value, hence the fourth word they require.
            if (a[2] == 34 && count >= 4) ids[a[1]].set = a[3];
            if (a[2] == 33 && count >= 4) ids[a[1]].binding = a[3];
            if (a[2] == 3) ids[a[1]].buffer_block = true;
        } else if (op == kMemberDecorate && count >= 5 && a[3] == 35) {
            // Decoration 35 is a member's byte Offset. Member decorations come before the struct
            // type in a module, so offsets are kept by struct id and matched with the members
            // later.
            std::vector<uint32_t>& o = member_offsets[a[1]];
            if (o.size() <= a[2]) o.resize(a[2] + 1, 0);
            o[a[2]] = a[4];
        }
        i += count;
    }
    if (!main_entry) return false;
    for (const auto& [type, id] : variables) {
        const auto p = pointers.find(type);
        if (p == pointers.end()) return false;
        const uint32_t storage = p->second.first, pointee = p->second.second;
        if (storage == 9) {  // push constants
            const std::vector<uint32_t>& members = struct_members[pointee];
            const std::vector<uint32_t>& offsets = member_offsets[pointee];
            for (size_t m = 0; m < members.size(); ++m) {
                // Only scalars and vectors get a size. A nested struct, array or matrix in the
                // push block counts as 0 bytes and is refused.
                const uint32_t bytes = scalar_bytes.count(members[m]) ? scalar_bytes[members[m]]
                                       : vector_bytes.count(members[m]) ? vector_bytes[members[m]] : 0;
                // The end of each member must lie within the push range. With a 64-byte range, a
                // four-float vector at offset 48 ends at 64 and passes, while at 52 it ends at 68
                // and fails. The 64-bit sum keeps a huge offset from wrapping to a small one.
                if (bytes == 0 || m >= offsets.size() || uint64_t(offsets[m]) + bytes > sizeof(TurbidSamplingPush))
                    return false;
            }
        } else if (storage == 0 || storage == 2 || storage == 12) {  // descriptors
            // The reference stays valid although ids[pointee] may insert below, because
            // unordered_map keeps its elements in place on a rehash.
            const Id& d = ids[id];
            if (d.set != 0 || d.binding >= kSamplingBindings) return false;
            // Class 12 is StorageBuffer. Class 2, Uniform, passes only with a BufferBlock struct,
            // the older SPIR-V spelling of a storage buffer; plain uniform buffers and class 0,
            // which holds images and samplers, do not fit the layout.
            if (storage != 12 && !(storage == 2 && ids[pointee].buffer_block)) return false;
        }
    }
    return true;
}

}  // namespace

// Positive Vulkan status codes count as failures too, since only VK_SUCCESS passes. The number
// goes into the message as a signed value, for example "failed (-1)".
void check_turbid_sampling_result(VkResult code, const char* label) {
    if (code != VK_SUCCESS)
        throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + label + " failed (" +
                                 std::to_string(static_cast<int32_t>(code)) + ")");
}

std::vector<uint32_t> read_turbid_sampling_spirv(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        throw std::runtime_error("Vulkan Turbid sampling shader is missing: " + path + ". No fallback was performed.");
    // The file was opened at its end, so the position is its size. A failed tellg gives -1, which
    // the next test refuses.
    const std::streamoff size = f.tellg();
    // Twenty bytes are the five header words; a size that is not a multiple of four cannot be a
    // whole number of SPIR-V words.
    if (size < 20 || size % 4 != 0) raise_invalid_shader(path);
    std::vector<uint32_t> words(static_cast<size_t>(size / 4), 0u);
    f.seekg(0);
    // The order matters: the words are parsed only after the full read succeeded and the first one
    // proved to be the SPIR-V magic number in host byte order.
    if (!f.read(reinterpret_cast<char*>(words.data()), size) || words[0] != 0x07230203u ||
        !turbid_sampling_interface_matches(words))
        raise_invalid_shader(path);
    return words;
}

void release_turbid_sampling_pipeline(TurbidSamplingPipeline& p) {
    if (!p.context) return;
    // The family is a local copy of the handles, so releasing it cannot clear those in p; they are
    // reset by hand below to leave no stale handles behind.
    ComputePipelineFamily family{p.set_layout, p.pipeline_layout, p.pipeline};
    release_compute_family(*p.context, family);  // the pipeline stays with the context
    p.pipeline = VK_NULL_HANDLE;
    p.pipeline_layout = VK_NULL_HANDLE;
    p.set_layout = VK_NULL_HANDLE;
}

// The program is checked before any pipeline exists; the pipeline is the context's, made on the program's first
// use (a quarter of a second of lavapipe's time on every domain build and extension otherwise).
void create_turbid_sampling_pipeline(TurbidSamplingPipeline& p, const std::string& path) {
    const std::vector<uint32_t> words = read_turbid_sampling_spirv(path);
    ComputeFamilySpec spec;
    spec.label = "turbid_sampling";
    spec.bindings = kSamplingBindings;
    spec.push_bytes = sizeof(TurbidSamplingPush);
    const ComputePipelineFamily family = make_compute_family(*p.context, spec, words);
    // The handles are stored only once the whole family exists, so an exception above leaves p
    // unchanged.
    p.set_layout = family.set_layout;
    p.pipeline_layout = family.pipeline_layout;
    p.pipeline = family.pipeline;
}

// Fills candidates[0] to candidates[count - 1] with the owner's candidates numbered from first;
// the caller's array must hold count entries. Buffers and descriptors are made once per call and
// reused by every piece, with only the push constants changing between submissions.
void dispatch_turbid_sampling_chunk(const TurbidSamplingPipeline& p, const turbid::TurbidSamplingOwner& owner,
                                    uint32_t first, turbid::TurbidSamplingCandidate* candidates, uint32_t count) {
    // An empty chunk would lead to a piece of 0 and zero-sized buffers, which Vulkan does not
    // allow.
    if (count == 0) return;
    VulkanContext& ctx = *p.context;
    const VkPhysicalDeviceLimits& limits = ctx.limits();
    // The corners, then the owner's containment record that the shader reads after them.
    const uint64_t corner_bytes = static_cast<uint64_t>(owner.world_corners.size()) * 4;
    // The corners are required and must fit one binding; the record after them is optional and is
    // cut off when both together are too large.
    check_storage_buffer_range(corner_bytes, limits, "Turbid sampling boundary corners");
    std::vector<uint32_t> words = turbid::turbid_owner_device_words(owner);
    if (static_cast<uint64_t>(words.size()) * 4 > limits.maxStorageBufferRange)
        words.resize(owner.world_corners.size());  // no room for the record: the shader runs the full test
    const uint64_t word_bytes = static_cast<uint64_t>(words.size()) * 4;
    // The chunk goes as the CPU lane's bounded slices, one dispatch each with Ctrl-C checked between them; a slice
    // larger than one storage-buffer binding holds goes in pieces. Either gives the same candidates.
    const uint32_t piece_limit = static_cast<uint32_t>(std::min<uint64_t>(limits.maxStorageBufferRange / 16, 1u << 30));
    // A position or normal takes 16 bytes, so those buffers set the limit: a range of 134217728
    // bytes allows 8388608 candidates per piece. The lower bound of 1 keeps the piece loop
    // advancing.
    const uint32_t piece = std::min({count, turbid::turbid_candidate_slice(owner), std::max(piece_limit, 1u)});
    TurbidSamplingPush push{};
    push.triangle_count = static_cast<uint32_t>(owner.triangle_count());
    push.stream_key = owner.stream_key;
    push.leaf_angle_distribution = owner.component.leaf_angle_distribution;
    push.closed_orientation = owner.component.closed_orientation;
    for (int a = 0; a < 3; ++a) {
        push.bounds_min[a] = owner.component.bounds_min[a];
        push.bounds_max[a] = owner.component.bounds_max[a];
    }
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // The array order is the binding order: owner words, positions, normals, candidate indices,
    // statuses. The first buffer has at least 16 bytes, so an owner without corners still has
    // something to bind.
    Buffer buffers[kSamplingBindings] = {
        Buffer(&ctx, std::max<uint64_t>(word_bytes, 16), usage, kHostVisibleCoherent),
        Buffer(&ctx, uint64_t(piece) * 16, usage, kHostVisibleCoherent),
        Buffer(&ctx, uint64_t(piece) * 16, usage, kHostVisibleCoherent),
        Buffer(&ctx, uint64_t(piece) * 4, usage, kHostVisibleCoherent),
        Buffer(&ctx, uint64_t(piece) * 4, usage, kHostVisibleCoherent)};
    if (word_bytes) buffers[0].upload_buffer(words.data(), word_bytes);
    SamplingDescriptors d;
    d.device = ctx.vulkan_device();
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSamplingBindings};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &size;
    check_turbid_sampling_result(vkCreateDescriptorPool(d.device, &pci, nullptr, &d.pool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = d.pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &p.set_layout;
    check_turbid_sampling_result(vkAllocateDescriptorSets(d.device, &dai, &d.set), "vkAllocateDescriptorSets");
    VkDescriptorBufferInfo infos[kSamplingBindings];
    VkWriteDescriptorSet writes[kSamplingBindings];
    for (uint32_t i = 0; i < kSamplingBindings; ++i) {
        // The whole buffer is bound, which is why the sizes above had to respect
        // maxStorageBufferRange.
        infos[i] = {buffers[i].buffer, 0, VK_WHOLE_SIZE};
        writes[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = d.set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(d.device, kSamplingBindings, writes, 0, nullptr);
    std::vector<float> positions(size_t(piece) * 4), normals(size_t(piece) * 4);
    std::vector<uint32_t> indices(piece), statuses(piece);
    turbid::for_each_turbid_candidate_slice(owner, count, [&](uint32_t offset, uint32_t slice) {
        // Offsets are relative to the chunk. For a slice at 1000 of 500 candidates and a piece of
        // 200, n runs 200, 200, 100; with first at 5000 the shader starts at 6000, 6200 and 6400.
        for (uint32_t done = offset; done < offset + slice;) {
            const uint32_t n = std::min(offset + slice - done, piece);
            push.first_candidate = first + done;
            push.candidate_count = n;
            // Rounds up to workgroups of 128 candidates: 128 gives 1 group, 129 gives 2.
            const uint64_t groups = (static_cast<uint64_t>(n) + 127) >> 7;
            ctx.submit_immediate([&](VkCommandBuffer cmd) {
                record_dispatch_1d(cmd, ctx, p.pipeline, p.pipeline_layout, d.set, &push, sizeof(push), groups);
                // Host-coherent memory alone does not order the accesses; the barrier makes the
                // shader's writes available to the host reads that follow the submission.
                record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
            });
            // Only n entries are copied, because a shorter last piece leaves the previous piece's
            // results in the tail of the buffers.
            buffers[1].download_buffer(positions.data(), uint64_t(n) * 16);
            buffers[2].download_buffer(normals.data(), uint64_t(n) * 16);
            buffers[3].download_buffer(indices.data(), uint64_t(n) * 4);
            buffers[4].download_buffer(statuses.data(), uint64_t(n) * 4);
            for (uint32_t j = 0; j < n; ++j) {
                turbid::TurbidSamplingCandidate& c = candidates[done + j];
                for (int a = 0; a < 3; ++a) {
                    // Positions and normals have a stride of four floats, of which the fourth is
                    // not used here.
                    c.position[a] = positions[size_t(j) * 4 + a];
                    c.normal[a] = normals[size_t(j) * 4 + a];
                }
                c.candidate_index = indices[j];
                c.status = statuses[j];
            }
            done += n;
        }
    });
}

void run_turbid_sampling_vulkan(turbid::TurbidSampleSet& result, VulkanContext& context, const std::string& path,
                                const turbid::TurbidSamplingRequest& request) {
    TurbidSamplingPipeline pipeline;
    pipeline.context = &context;
    // This may stay outside the try block: if it throws, the pipeline struct has not received any
    // handles to release.
    create_turbid_sampling_pipeline(pipeline, path);
    const LaneDescriptor lane{static_cast<uint8_t>(NativeBackend::vulkan),
                              static_cast<uint8_t>(NativeWorkflow::unassigned), "vulkan.slang.turbid_sampling", true};
    // The layouts belong to this run, so they are released before the same exception goes on to
    // the caller.
    try {
        turbid::accept_turbid_candidates(
            result, request, lane,
            [&pipeline](const turbid::TurbidSamplingOwner& owner, uint32_t first,
                        turbid::TurbidSamplingCandidate* candidates, uint32_t count) {
                dispatch_turbid_sampling_chunk(pipeline, owner, first, candidates, count);
            });
    } catch (...) {
        release_turbid_sampling_pipeline(pipeline);
        throw;
    }
    release_turbid_sampling_pipeline(pipeline);
}

}  // namespace vexa::vulkan
