// Resident TurbidFields on the Vulkan lane: the field commit assembles each new or changed field's octree on the
// device from the resident samples and state (turbid_field_assemble.spv), computes the spectral sources of an
// observation field (turbid_observation_source.spv), and installs the buffers all or nothing behind numbered
// fault stages; lookups run turbid_field_lookup.spv over the resident buffers. The three programs are pinned and
// their pipelines are built for each call.
#include "vulkan/vulkan_turbid_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "physics/process_inputs.hpp"
#include "scene/transport_records.hpp"
#include "turbid/resident_tables.hpp"
#include "turbid/turbid_parallel_scan.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_artifacts.hpp"

namespace vexa::vulkan {

namespace {

// Invocations per work group: groups_for divides by it, so it has to equal the local size compiled
// into the programs. A mismatch would leave the end of a range without an invocation or start far
// too many.
constexpr uint32_t kGroup = 128;
constexpr uint32_t kRadixBlock = 1024;  // samples per radix-sort block, as the program has it
// Sample capacity of a bound domain is this times kSampleWindows, 4,194,304 samples.
// FieldDescriptors::samples refuses a larger pool, so raising the limit means changing the
// programs' descriptor arrays as well.
constexpr uint64_t kSampleWindow = uint64_t(1) << 20;  // samples per bound window (96 MiB)
constexpr uint32_t kSampleWindows = 4;
// At 1024 bytes a cell, one window is exactly 2^27 bytes, the storage-buffer range that Vulkan
// guarantees on any device. Eight windows give 1,048,576 cells, which is also the upper bound that
// plan_turbid_field_cell_capacity puts on a field.
constexpr uint64_t kBinWindowCells = uint64_t(1) << 17;  // cells per bound window of bins (128 MiB)
constexpr uint32_t kBinWindows = 8;
constexpr uint32_t kRowGroups = 4096;  // work groups of one submission of a field program (2^19 invocations)
// Must stay a power of two: the host loops test for the moment to poll with the mask (kHostCells -
// 1), not with a division.
constexpr uint64_t kHostCells = uint64_t(1) << 16;  // cells of a host pass between two checks for Ctrl-C
constexpr uint64_t kLookupChunk = uint64_t(1) << 20;  // queries per dispatch (32 MiB of queries)
constexpr const char* kAssembleFile = "turbid_field_assemble.spv";
constexpr const char* kSourceFile = "turbid_observation_source.spv";
constexpr const char* kLookupFile = "turbid_field_lookup.spv";

void check_field_call(VkResult code, const char* step) {
    if (code != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid field: ") + step + " failed");
}

// The pipeline of a field program (the context's, made once): one storage-buffer binding per entry of `counts`
// (with that many descriptors), one push range; the artifact is checked against its pinned digest first.
VkDescriptorSet create_turbid_field_pipeline(VulkanContext& ctx, const std::string& path,
                                             const std::vector<uint32_t>& counts, uint32_t push_bytes,
                                             const char* artifact, const char* file, ComputePipelineBundle& bundle) {
    // The bundle gets its device before anything here can throw. Its destructor does nothing
    // without a device, so from now on whatever has been stored in the bundle is released when a
    // later step fails.
    bundle.context = &ctx;
    bundle.device = ctx.vulkan_device();
    if (!ctx.has_turbid_field_features)
        throw std::runtime_error(
            "Vulkan Turbid field: the device offers no 64-bit floats or storage-buffer array indexing. No fallback "
            "was performed.");
    uint32_t descriptors = 0;
    for (uint32_t c : counts) descriptors += c;
    const char* digest = pinned_turbid_artifact_digest(file);
    const std::vector<uint32_t> words = verify_resident_turbid_artifact(path, artifact, digest ? digest : "");
    ComputeFamilySpec spec;
    spec.label = artifact;
    spec.bindings = static_cast<uint32_t>(counts.size());
    spec.push_bytes = push_bytes;
    spec.descriptor_counts = counts.data();
    // Vulkan demands this flag on a pipeline that is dispatched with a non-zero base group, which
    // is how a later row continues the invocation numbering of the rows before it.
    spec.flags = VK_PIPELINE_CREATE_DISPATCH_BASE_BIT;  // dispatched a row of work groups at a time
    const ComputePipelineFamily family = make_compute_family(ctx, spec, words);
    bundle.set_layout = family.set_layout;
    bundle.pipeline_layout = family.pipeline_layout;
    bundle.pipeline = family.pipeline;
    // The pool holds one set and counts array elements, not bindings. The assembly program, for
    // example, has 11 bindings but 27 descriptors: 4 sample windows, 7 state arrays, 8 bin windows
    // and 8 single buffers.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, descriptors};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &size;
    check_field_call(vkCreateDescriptorPool(bundle.device, &pci, nullptr, &bundle.pool), "descriptor pool");
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = bundle.pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &bundle.set_layout;
    check_field_call(vkAllocateDescriptorSets(bundle.device, &dai, &set), "descriptor set");
    // The set belongs to the bundle's pool and goes away with it, so the caller never frees it but
    // must keep the bundle alive while dispatching.
    return set;
}

// Descriptors of one set, binding by binding; every range is checked against maxStorageBufferRange first.
struct FieldDescriptors {
    const VulkanContext& ctx;
    // The position in this list is the binding number, so the order in which a caller adds buffers
    // has to follow the program's layout. Callers fill the list, build the pipeline from counts(),
    // then call write() on the resulting set; layout and writes thus come from the same list.
    std::vector<std::vector<VkDescriptorBufferInfo>> bindings;

    void whole(const Buffer& b, const char* what) {
        // VK_WHOLE_SIZE hides the real length, so the buffer's own size is what gets compared with
        // the device limit.
        check_storage_buffer_range(b.size, ctx.limits(), what);
        bindings.push_back({{b.buffer, 0, VK_WHOLE_SIZE}});
    }
    // A small view of a Buffer the program does not read.
    void unused(const Buffer& b) { bindings.push_back({{b.buffer, 0, std::min<uint64_t>(b.size, 256)}}); }
    // The domain's samples as four windows of 2^20 samples (96 bytes each).
    void samples(const Buffer& b, uint64_t sample_count) {
        if (sample_count > kSampleWindow * kSampleWindows)
            throw std::length_error("Vulkan Turbid field: the domain's sample pool exceeds the bound sample windows");
        std::vector<VkDescriptorBufferInfo> w;
        const uint64_t bytes = kSampleWindow * sizeof(turbid::TurbidLeafAreaSample);
        for (uint32_t k = 0; k < kSampleWindows; ++k) {
            // Every element of the descriptor array gets a valid view, so windows past the end of
            // the buffer start again at 0. With 1,500,000 samples (144,000,000 bytes), window 0 is
            // full, window 1 starts at 100,663,296 and holds 43,336,704 bytes, and windows 2 and 3
            // repeat window 0.
            const uint64_t offset = k * bytes < b.size ? k * bytes : 0;
            w.push_back({b.buffer, offset, std::min(bytes, b.size - offset)});
        }
        // Checking window 0 is enough: it starts at 0 and takes the smaller of a full window and
        // the buffer, so no other window can be longer.
        check_storage_buffer_range(w[0].range, ctx.limits(), "Turbid field sample window");
        bindings.push_back(std::move(w));
    }
    // The bins as eight windows of 2^17 cells.
    void bins(const Buffer& b) {
        std::vector<VkDescriptorBufferInfo> w;
        // A cell's bins take 1024 bytes: 32 bins of 8 floats. Windows past the end repeat the
        // first one, as for the samples, and window 0 is again the longest.
        const uint64_t bytes = kBinWindowCells * 1024;
        for (uint32_t k = 0; k < kBinWindows; ++k) {
            const uint64_t offset = k * bytes < b.size ? k * bytes : 0;
            w.push_back({b.buffer, offset, std::min(bytes, b.size - offset)});
        }
        check_storage_buffer_range(w[0].range, ctx.limits(), "Turbid field bin window");
        bindings.push_back(std::move(w));
    }
    // Arrays of a state's values (30 arrays of n floats), each from its offset rounded down to 256 bytes.
    void state_arrays(const Buffer& b, uint64_t n, const std::vector<uint32_t>& arrays) {
        std::vector<VkDescriptorBufferInfo> w;
        for (uint32_t a : arrays) {
            // 64 floats are 256 bytes, the largest offset alignment a Vulkan device may require.
            // With n = 100, array 3 starts at float 300, so the view starts at float 256 (byte
            // 1024), and the program has to skip the remaining 44 floats itself.
            const uint64_t offset = (uint64_t(a) * n / 64) * 256;
            if (offset >= b.size) throw std::logic_error("Vulkan Turbid field: state array outside its buffer");
            // The extra 64 floats make up for the rounding down, which moves the start by at most
            // 63 floats. The check above comes first because b.size - offset is unsigned and would
            // wrap for an offset past the end.
            const uint64_t range = std::min(b.size - offset, (n + 64) * 4);
            check_storage_buffer_range(range, ctx.limits(), "Turbid field state array");
            w.push_back({b.buffer, offset, range});
        }
        bindings.push_back(std::move(w));
    }
    void write(VkDescriptorSet set) const {
        // The write records point into `bindings`, so that list must not change until
        // vkUpdateDescriptorSets has returned.
        std::vector<VkWriteDescriptorSet> writes(bindings.size());
        for (uint32_t i = 0; i < bindings.size(); ++i) {
            writes[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = static_cast<uint32_t>(bindings[i].size());
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = bindings[i].data();
        }
        vkUpdateDescriptorSets(ctx.vulkan_device(), static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    }
    std::vector<uint32_t> counts() const {
        std::vector<uint32_t> c;
        for (const auto& b : bindings) c.push_back(static_cast<uint32_t>(b.size()));
        return c;
    }
};

// Makes the shader's writes visible to the next dispatch and to host reads. Coherent memory alone
// does not do the latter: without the host stage here, a download after the last dispatch could
// miss the results.
void record_turbid_field_barrier(VkCommandBuffer cmd) {
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
}

// Rounds up and never returns 0. 300 invocations give 3 groups, so 384 actually run, and 0 still
// gives one group; the programs are therefore handed their real counts in the push constants to
// bound the index.
uint64_t groups_for(uint64_t invocations) { return std::max<uint64_t>(1, (invocations + kGroup - 1) / kGroup); }

// One dispatch of a field program as rows of at most kRowGroups work groups, a row per submission with a check
// for Ctrl-C (poll_interrupt throws) before it: a large field's programs run for seconds on a CPU device, and an
// interrupted commit installs nothing. The programs' invocations are independent within a dispatch; the barrier
// after each row orders it before the next submission.
void submit_field_dispatch(VulkanContext& ctx, const ComputePipelineBundle& bundle, VkDescriptorSet set,
                           const void* push, uint32_t push_bytes, uint64_t invocations) {
    // A local copy, so that the lower limit on the X axis applies to this split and not to other
    // users of the context's limits.
    VkPhysicalDeviceLimits limits = ctx.limits();
    limits.maxComputeWorkGroupCount[0] = std::min(limits.maxComputeWorkGroupCount[0], kRowGroups);
    const DispatchGrid grid = split_dispatch_groups(groups_for(invocations), limits);
    for (uint32_t row = 0; row < grid.y; ++row) {
        poll_interrupt();
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            // The push constants are the same for all rows of a dispatch; the row number reaches
            // the recorder alone. A program must therefore take its position from the global
            // invocation index.
            record_dispatch_rows(cmd, bundle.pipeline, bundle.pipeline_layout, set, push, push_bytes, grid, row, 1);
            record_turbid_field_barrier(cmd);
        });
    }
}

// Buffer for the length of one call. Host-visible coherent memory lets the host fill and read it
// without flushing or invalidating mapped ranges.
Buffer scratch(VulkanContext& ctx, uint64_t bytes) {
    return Buffer(&ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
}

// Push constants of the assembly program, twelve 32-bit words whose order is shared with the
// shader. `pass` selects the step, and the last four words change meaning from pass to pass:
// during the radix sort, range_begin carries a scan stride and range_count a buffer choice.
struct AssemblePush {
    uint32_t pass, sample_count, owner_count, cell_capacity, source_field, direct_field, diffuse_field,
        max_leaf_samples, pass_arg0, pass_arg1, range_begin, range_count;
};
static_assert(sizeof(AssemblePush) == 48);

// Written by the device and read once after the last pass. A status of 0 means success, 1 means
// that the depth limit kept a leaf above its sample cap, and other values are reported as too few
// cells for the topology.
struct AssemblyStatus {
    int32_t status;
    uint32_t classify, scan, fill, cells_used;
};
static_assert(sizeof(AssemblyStatus) == 20);

// One 24-byte row of the cell table as the device writes it. The two path words form the 64-bit
// octant path, and `parent` is a slot of the device table, negative for a root, not an index into
// the compact host list.
struct DeviceCell {
    uint32_t path_low, path_high;
    int32_t parent;
    uint32_t owner, depth, sample_count;
};
static_assert(sizeof(DeviceCell) == 24);

// Radix passes of the sort, four bits each: eight for the octant path, then the owner's, and one more to make
// them even.
uint32_t radix_passes(uint32_t owners) {
    uint32_t bits = 0;
    for (uint32_t v = owners - 1; owners > 1 && v; v >>= 1) ++bits;
    const uint32_t passes = 8 + (bits + 3) / 4;
    return passes + (passes & 1);
}

std::string beside(const VulkanSceneManager& s, const char* file) { return shader_path_beside(s.shader_path, file); }

// Number of device buffers an entry holds, the unit in which free_count is kept. The spectral and
// instance buffers are optional, so the count differs between fields.
uint64_t set_handles(const ResidentTurbidFieldEntry& e) {
    return (e.cell_table ? 1 : 0) + (e.owner_bounds ? 1 : 0) + (e.bins ? 1 : 0) + (e.spectral_front ? 1 : 0) +
           (e.spectral_back ? 1 : 0) + (e.instance_owners ? 1 : 0);
}

// Compares handles, not contents: an entry assembled again with identical data still counts as
// replaced. A buffer added to the entry has to be added here and in set_handles, or the count of
// freed buffers drifts.
bool same_buffers(const ResidentTurbidFieldEntry& a, const ResidentTurbidFieldEntry& b) {
    return a.cell_table == b.cell_table && a.owner_bounds == b.owner_bounds && a.bins == b.bins &&
           a.spectral_front == b.spectral_front && a.spectral_back == b.spectral_back &&
           a.instance_owners == b.instance_owners;
}

// Returns a reference into the resident table, good until the next commit or prune changes that
// table. Spectral buffers are not demanded here because an ordinary field has none.
const ResidentTurbidFieldEntry& resident_entry(const VulkanSceneManager& s, uint64_t field_id) {
    const auto it = s.resident_fields.find(field_id);
    if (it == s.resident_fields.end() || !it->second.cell_table || !it->second.bins || !it->second.owner_bounds)
        throw std::runtime_error("Resident Vulkan TurbidField has no device buffers. No fallback was performed.");
    return it->second;
}

}  // namespace

ComputePipelineBundle::~ComputePipelineBundle() {
    // No device means that the bundle was never filled. Past this point, handles that are still
    // null are skipped, so a half-built bundle can be destroyed. The pipeline itself is handed
    // back to the context, which shares it between calls.
    if (!device) return;
    if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    if (pipeline) release_compute_pipeline(*context, pipeline);
    if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

// Runs the eight passes over the inputs, checks the device's status, then rebuilds the tree's
// links on the host. The device tables stay in the caller's buffers with their slots unchanged;
// the returned topology is a compact copy for the host. Any inconsistency throws, and the caller
// then discards the buffers.
TurbidFieldDeviceTopology run_turbid_field_assemble(VulkanContext& ctx, const std::string& path,
                                                    const TurbidFieldAssembleInputs& in) {
    const uint32_t n = in.sample_count, owners = in.owner_count, capacity = in.cell_capacity;
    const std::vector<uint64_t>& off = in.owner_sample_offsets;
    // The offsets must hold one entry more than there are owners and run from 0 to n, because
    // owner o's samples are the range from off[o] to off[o + 1].
    if (owners == 0 || n == 0 || off.size() != uint64_t(owners) + 1 || off.front() != 0 || off.back() != n)
        throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
    // Passes 0 and 7 dispatch 32 invocations per cell, and that product has to fit 32 bits:
    // 134,217,727 * 32 is 4,294,967,264, while one cell more would give exactly 2^32.
    if (capacity > 134217727u) throw std::overflow_error("Vulkan Turbid field reduction dispatch product overflow");
    // The radix histograms (16 counts per block of samples) share the scan buffers.
    const uint64_t blocks = (uint64_t(n) + kRadixBlock - 1) / kRadixBlock;
    // Usually n decides, but not for small domains: 10 samples are one block and need 16 histogram
    // words. With 3000 samples there are 3 blocks and 48 histogram words, so n sets the size.
    const uint64_t scan_words = std::max<uint64_t>({n, 16 * blocks, 1});
    Buffer scan_a = scratch(ctx, 4 * scan_words), scan_b = scratch(ctx, 4 * scan_words);
    // Four 32-bit words per owner. The host later reads the first three: first slot, reserved
    // slots and used slots.
    if (in.owner_ranges->size != uint64_t(16) * owners)
        throw std::invalid_argument("Vulkan Turbid field owner-range buffer has the wrong size");
    Buffer status = scratch(ctx, sizeof(AssemblyStatus));
    const AssemblyStatus zero{};
    // New buffer memory has undefined contents, so the status is cleared before the first
    // dispatch; otherwise a leftover value could be read as a failure or spoil the invocation
    // counts.
    status.upload_buffer(&zero, sizeof(zero));
    TurbidFieldDeviceTopology topo;
    // Twelve bytes per sample. It is returned with the topology and not kept as a local scratch
    // buffer because the observation source program binds the same records afterwards.
    topo.sorted_samples = std::make_unique<Buffer>(&ctx, uint64_t(12) * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                   kHostVisibleCoherent);
    FieldDescriptors d{ctx, {}};
    d.samples(*in.samples, n);
    const uint8_t* ch = in.channels;
    // A channel selects one array in the block starting at 1 and its partner in the block starting
    // at 15. Channels {2, 0, 1} bind arrays 0, 3, 1, 2, 17, 15 and 16, in that order.
    d.state_arrays(*in.values, n,
                   {0u, 1u + ch[0], 1u + ch[1], 1u + ch[2], 15u + ch[0], 15u + ch[1], 15u + ch[2]});
    d.whole(*in.owner_offsets, "Turbid field owner offsets");
    d.whole(*in.cells, "Turbid field cell table");
    d.whole(*in.owner_bounds, "Turbid field owner bounds");
    d.bins(*in.bins);
    d.whole(scan_a, "Turbid field scan buffer");
    d.whole(scan_b, "Turbid field scan buffer");
    d.whole(*in.owner_ranges, "Turbid field owner ranges");
    d.whole(status, "Turbid field status");
    d.whole(*topo.sorted_samples, "Turbid field sample records");
    ComputePipelineBundle bundle;
    const VkDescriptorSet set =
        create_turbid_field_pipeline(ctx, path, d.counts(), sizeof(AssemblePush), "turbid_field_assemble", kAssembleFile, bundle);
    d.write(set);
    // The lambdas below capture this by reference, so a dispatch sends whatever the fields hold at
    // that moment. Fields not reset between passes keep their last value.
    AssemblePush push{0, n, owners, capacity, ch[0], ch[1], ch[2], in.max_leaf_samples, 0, 0, 0, 0};
    // Each dispatch goes as submissions of bounded work with a check for Ctrl-C between them.
    auto dispatch = [&](uint64_t invocations) {
        submit_field_dispatch(ctx, bundle, set, &push, sizeof(push), invocations);
    };
    // Scans by stride doubling over `size` words, ping-ponging between A and B; returns where the sums are.
    auto scan = [&](uint64_t size, uint32_t& arg_direction, uint32_t& arg_stride) {
        uint32_t which = 0;
        for (uint64_t s = 1; s < size; s <<= 1) {
            arg_direction = which;
            arg_stride = static_cast<uint32_t>(s);
            dispatch(size);
            which ^= 1;
        }
        return which;
    };
    push.pass = 0;
    // 32 invocations per cell over the full planned capacity, not over the cells in use, whose
    // number is unknown until the later passes have run.
    dispatch(uint64_t(capacity) * 32);
    push.pass = 1;
    dispatch(n);
    // The stable sort by (owner, octant path): least significant byte first.
    push.pass = 2;
    for (uint32_t r = 0; r < radix_passes(owners); ++r) {
        // Each digit takes three steps that must stay in this order: one dispatch with an
        // invocation per block, a scan of the 16 counts per block, then a second dispatch per
        // block that is told where the sums ended up.
        push.pass_arg0 = r;
        push.pass_arg1 = 0;
        dispatch(blocks);
        push.pass_arg1 = 1;
        const uint32_t sums = scan(16 * blocks, push.range_count, push.range_begin);
        push.pass_arg1 = 2;
        // During the scan this field held the direction of the last round. It is set again to name
        // the buffer with the finished sums, which is the opposite side of that last direction.
        push.range_count = sums;
        dispatch(blocks);
    }
    push.pass = 3;
    dispatch(n);
    push.pass = 4;
    // Here the scan covers one word per sample and uses pass_arg0 and pass_arg1. Afterwards
    // pass_arg0 holds the last direction, so it is overwritten with the location of the sums
    // before pass 5.
    const uint32_t sums = scan(n, push.pass_arg0, push.pass_arg1);
    push.pass = 5;
    push.pass_arg0 = sums;
    dispatch(owners);
    push.pass = 6;
    dispatch(n);
    push.pass = 7;
    // The same invocations run twice, with the flag at 0 and then at 1. The barrier recorded after
    // each row makes the bins written by the first run visible to the second.
    for (uint32_t above_leaves : {0u, 1u}) {
        push.pass_arg1 = above_leaves;
        dispatch(uint64_t(capacity) * 32);
    }
    AssemblyStatus st{};
    status.download_buffer(&st, sizeof(st));
    // The status is judged before any table is downloaded, so a field that does not fit is
    // reported as such and not as a malformed cell.
    if (st.status == 1) throw std::invalid_argument("Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    if (st.status != 0) throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology");
    if (st.cells_used > capacity)
        throw std::runtime_error("Vulkan Turbid field device count exceeded its shared capacity");
    std::vector<uint32_t> ranges(uint64_t(4) * owners);
    in.owner_ranges->download_buffer(ranges.data(), uint64_t(16) * owners);
    for (uint32_t o = 0; o < owners; ++o) {
        const uint32_t first = ranges[4 * o], reserved = ranges[4 * o + 1], used = ranges[4 * o + 2];
        // The comparisons are ordered to avoid unsigned wrap-around: capacity - first is evaluated
        // once first is known not to exceed capacity. With capacity 1000 and first 900, a
        // reservation of 100 passes and 101 throws.
        if (used > reserved || first > capacity || reserved > capacity - first)
            throw std::runtime_error("Vulkan Turbid field produced an invalid owner cell range");
    }
    poll_interrupt();
    std::vector<DeviceCell> cells(capacity);
    in.cells->download_buffer(cells.data(), uint64_t(24) * capacity);
    // 256 floats per cell, so a full field of 2^20 cells needs 1 GiB of host memory here. The copy
    // goes in steps of 64 MiB to keep the wait for an interrupt short.
    std::vector<float> bins(uint64_t(256) * capacity);
    for (uint64_t first = 0; first < capacity; first += kHostCells) {
        poll_interrupt();
        const uint64_t count = std::min<uint64_t>(kHostCells, capacity - first);
        in.bins->download_buffer(bins.data() + 256 * first, 1024 * count, 1024 * first);
    }
    std::vector<float> bounds(uint64_t(8) * owners);
    in.owner_bounds->download_buffer(bounds.data(), uint64_t(32) * owners);

    // The host copy of the topology: headers of the used cells, owner by owner, bins left empty.
    topo.owner_cell_offsets.assign(1, 0);
    // Maps device slots to compact host indices, -1 for a slot not in use. Owners reserve more
    // than they may use, so slots can have gaps: if owner 0 uses 5 slots from 0 and owner 1 uses 3
    // from 20, the host offsets become 0, 5, 8 and slot 21 maps to index 6.
    std::vector<int64_t> remap(capacity, -1);
    uint64_t total = 0;
    for (uint32_t o = 0; o < owners; ++o) total += ranges[4 * o + 2];
    topo.cells.reserve(total);
    // The host passes below go over up to a million cells: Ctrl-C is checked every kHostCells of them.
    poll_interrupt();
    for (uint32_t o = 0; o < owners; ++o) {
        const uint32_t first = ranges[4 * o];
        topo.owner_first_cells.push_back(first);
        for (uint32_t j = 0; j < ranges[4 * o + 2]; ++j) {
            if ((topo.cells.size() & (kHostCells - 1)) == kHostCells - 1) poll_interrupt();
            const uint32_t slot = first + j;
            const DeviceCell& c = cells[slot];
            // A slot inside an owner's used range has to carry that owner's index and a plausible
            // depth; anything else means that the table and the ranges disagree, and the links
            // built below would be wrong.
            if (c.owner != o || c.sample_count == 0xFFFFFFFFu || c.depth > turbid::kTurbidFieldMaxDepth)
                throw std::runtime_error("Vulkan Turbid field produced invalid cell metadata");
            turbid::TurbidFieldCell h{};
            h.morton_code = (uint64_t(c.path_high) << 32) | c.path_low;
            h.cell_key = turbid::turbid_field_cell_key(h.morton_code, c.depth);
            // Still a device slot at this point. It is translated in the next loop, when `remap`
            // is complete, so the order of parents and children in the table does not matter.
            h.parent_index = c.parent < 0 ? turbid::kTurbidFieldNoParent : static_cast<uint32_t>(c.parent);
            h.owner_index = o;
            h.depth = c.depth;
            h.sample_count = c.sample_count;
            // Provisional: each cell counts as a leaf until a child in the next loop names it as
            // its parent.
            h.leaf = 1;
            remap[slot] = static_cast<int64_t>(topo.cells.size());
            topo.cells.push_back(h);
        }
        topo.owner_cell_offsets.push_back(topo.cells.size());
    }
    for (uint64_t h = 0; h < topo.cells.size(); ++h) {
        if ((h & (kHostCells - 1)) == kHostCells - 1) poll_interrupt();
        turbid::TurbidFieldCell& c = topo.cells[h];
        if (c.parent_index == turbid::kTurbidFieldNoParent) continue;
        if (c.parent_index >= capacity || remap[c.parent_index] < 0)
            throw std::runtime_error("Vulkan Turbid field produced an invalid parent index");
        c.parent_index = static_cast<uint32_t>(remap[c.parent_index]);
        // The child registers itself with its parent: the lowest three bits of its path are its
        // octant there. This loop must finish before leaf flags are used, since a parent may be
        // cleared by a child far behind it.
        turbid::TurbidFieldCell& p = topo.cells[c.parent_index];
        p.leaf = 0;
        p.children[c.morton_code & 7u] = static_cast<uint32_t>(h);
    }
    // Leaf bins that fall back to a populated ancestor bin; the probe is the first one.
    auto slot_of = [&](uint64_t h) {
        const uint32_t o = topo.cells[h].owner_index;
        return uint64_t(topo.owner_first_cells[o]) + (h - topo.owner_cell_offsets[o]);
    };
    // A bin is eight floats and the first is its weight; a bin with no positive weight counts as
    // empty.
    auto weight = [&](uint64_t h, uint32_t k) { return bins[slot_of(h) * 256 + k * 8]; };
    for (uint64_t h = 0; h < topo.cells.size(); ++h) {
        if ((h & (kHostCells - 1)) == kHostCells - 1) poll_interrupt();
        const turbid::TurbidFieldCell& c = topo.cells[h];
        if (!c.leaf) continue;
        topo.max_leaf_samples = std::max(topo.max_leaf_samples, c.sample_count);
        for (uint32_t k = 0; k < turbid::kTurbidFieldBins; ++k) {
            if (weight(h, k) > 0.0f) continue;
            // Climbs towards the root until a cell has weight in the same bin. If even the root
            // has none, the bin is not counted, because there is no ancestor to fall back to.
            uint32_t a = c.parent_index;
            while (a != turbid::kTurbidFieldNoParent && !(weight(a, k) > 0.0f)) a = topo.cells[a].parent_index;
            if (a == turbid::kTurbidFieldNoParent) continue;
            // The count goes on over all such bins, but the probe below is computed for the first
            // one alone.
            if (++topo.ancestor_fallback_count != 1) continue;
            const uint32_t depth = c.depth;
            uint32_t bx[3] = {0, 0, 0};
            // Splits the path into box coordinates, coarsest octant first, with bit 0 of a digit
            // for x, bit 1 for y and bit 2 for z. At depth 2, path 43 has digits 5 and 3, which
            // gives box (3, 1, 2) out of 4 along each axis.
            for (uint32_t m = 1; m <= depth; ++m) {
                const uint32_t digit = static_cast<uint32_t>((c.morton_code >> (3 * (depth - m))) & 7u);
                for (int ax = 0; ax < 3; ++ax) bx[ax] = (bx[ax] << 1) | ((digit >> ax) & 1u);
            }
            const float* b = &bounds[uint64_t(8) * c.owner_index];
            // The centre of that box inside the owner's bounds, where the minimum is at floats 0
            // to 2 and the maximum at 4 to 6. Box 3 at depth 2 lies at 3.5 / 4 = 0.875 of the
            // extent.
            for (int ax = 0; ax < 3; ++ax)
                topo.fallback_probe_position[ax] =
                    b[ax] + ((static_cast<float>(bx[ax]) + 0.5f) / std::ldexp(1.0f, static_cast<int>(depth))) *
                                (b[4 + ax] - b[ax]);
            // The bin's central direction: four rings of 22.5 degrees from the axis, eight sectors
            // of 45 degrees around it. Bin 10 is ring 1, sector 2, hence theta 33.75 and phi 112.5
            // degrees. The result is a unit vector with positive z, in the frame the bins are
            // defined in.
            const float theta = (static_cast<float>(k >> 3) + 0.5f) * 1.5707964f * 0.25f;
            const float phi = (static_cast<float>(k & 7u) + 0.5f) * 6.2831855f * 0.125f;
            topo.fallback_probe_normal[0] = std::cos(phi) * std::sin(theta);
            topo.fallback_probe_normal[1] = std::sin(phi) * std::sin(theta);
            topo.fallback_probe_normal[2] = std::cos(theta);
        }
    }
    topo.cell_capacity = capacity;
    topo.device_classify_invocation_count = st.classify;
    topo.device_scan_invocation_count = st.scan;
    topo.device_fill_invocation_count = st.fill;
    return topo;
}

// Fills the front and back source buffers from an assembled field. It needs the cell table, bins
// and sorted samples that run_turbid_field_assemble has just written, so it must follow that call
// for the same field. Mode 1 takes an emissivity, the other mode a pair of matrices.
void run_turbid_observation_source(VulkanContext& ctx, const std::string& path, const TurbidObservationInputs& in) {
    if (in.source_mode == 0 || in.wavelengths.empty() || in.sample_count == 0 || in.cell_count == 0)
        throw std::invalid_argument("invalid Vulkan Turbid observation source");
    const uint64_t bands = in.wavelengths.size(), excitation = in.excitation_wavelengths.size();
    std::vector<float> a, b;
    if (in.source_mode == 1) {
        if (in.emissivity.size() != 1 && in.emissivity.size() != bands)
            throw std::invalid_argument("invalid Vulkan thermal emissivity");
        // One emissivity is spread over all bands so that the program can index by band in both
        // cases. The other coefficient buffer gets a single zero, since a Vulkan buffer cannot
        // have size 0.
        a = in.emissivity.size() == 1 ? std::vector<float>(bands, in.emissivity[0]) : in.emissivity;
        b = {0.0f};
    } else {
        // Both matrices hold one value per pair of output band and excitation wavelength: 3 bands
        // and 2 wavelengths make 6 values each.
        if (excitation == 0 || in.front_matrix.size() != bands * excitation || in.back_matrix.size() != in.front_matrix.size())
            throw std::invalid_argument("invalid Vulkan SIF source matrices");
        a = in.front_matrix;
        b = in.back_matrix;
    }
    // One invocation per cell, band and bin, and the total must fit 32 bits. A field of 2^20 cells
    // passes with 127 bands and is refused with 128, where the product reaches 2^32.
    const uint64_t g = uint64_t(in.cell_count) * bands * 32;
    if (g > 4294967295ull) throw std::overflow_error("Vulkan Turbid observation source dispatch overflow");
    Buffer wl = scratch(ctx, 4 * bands), ab = scratch(ctx, 4 * a.size()), bb = scratch(ctx, 4 * b.size());
    wl.upload_buffer(in.wavelengths.data(), 4 * bands);
    ab.upload_buffer(a.data(), 4 * a.size());
    bb.upload_buffer(b.data(), 4 * b.size());
    FieldDescriptors d{ctx, {}};
    d.samples(*in.samples, in.sample_count);
    d.state_arrays(*in.values, in.sample_count, {0u, 1u + turbid::kTurbidTemperature, 15u + turbid::kTurbidTemperature,
                                                 1u + turbid::kTurbidPhiF, 15u + turbid::kTurbidPhiF});
    // The bindings exist in both modes because the layout is fixed, but only mode 2 reads the
    // radiation. Otherwise a small view is enough, and the full range need not fit the device
    // limit.
    if (in.source_mode == 2) {
        d.whole(*in.direct_spectrum, "Turbid field direct radiation spectrum");
        d.whole(*in.diffuse_spectrum, "Turbid field diffuse radiation spectrum");
    } else {
        d.unused(*in.direct_spectrum);
        d.unused(*in.diffuse_spectrum);
    }
    d.whole(*in.owner_offsets, "Turbid field owner offsets");
    d.whole(*in.cells, "Turbid field cell table");
    d.whole(*in.owner_bounds, "Turbid field owner bounds");
    d.bins(*in.bins);
    d.whole(wl, "Turbid field wavelengths");
    d.whole(ab, "Turbid field source coefficients");
    d.whole(bb, "Turbid field source coefficients");
    d.whole(*in.front, "Turbid field front sources");
    d.whole(*in.back, "Turbid field back sources");
    d.whole(*in.sorted_samples, "Turbid field sample records");
    ComputePipelineBundle bundle;
    const VkDescriptorSet set = create_turbid_field_pipeline(ctx, path, d.counts(), 32, "turbid_observation_source",
                                                             kSourceFile, bundle);
    d.write(set);
    // Word 0 selects the step and word 6 the level. The array's 32 bytes must agree with the push
    // size given to the pipeline above.
    uint32_t push[8] = {0, in.source_mode, in.sample_count, in.cell_count, static_cast<uint32_t>(bands),
                        static_cast<uint32_t>(excitation), 0, 0};
    submit_field_dispatch(ctx, bundle, set, push, sizeof(push), g);
    push[0] = 1;
    // Levels go from the deepest to the root's, each over all g invocations. The barrier after
    // each submission lets a level read what the deeper ones wrote, so the order cannot be
    // reversed.
    for (int level = 9; level >= 0; --level) {
        push[6] = static_cast<uint32_t>(level);
        submit_field_dispatch(ctx, bundle, set, push, sizeof(push), g);
    }
}

// Answers the queries in order, one result and one `found` flag per query. A query without a match
// does not throw here; its flag stays 0 and the caller decides.
std::vector<turbid::TurbidFieldLookupResult> run_turbid_field_lookup(VulkanContext& ctx, const std::string& path,
                                                                     const ResidentTurbidFieldEntry& entry,
                                                                     const std::vector<TurbidFieldQuery>& queries,
                                                                     uint8_t channel, std::vector<uint8_t>& found) {
    std::vector<turbid::TurbidFieldLookupResult> out(queries.size());
    found.assign(queries.size(), 0);
    // Returning early also avoids creating buffers of size 0.
    if (queries.empty()) return out;
    // The buffers are sized for the largest chunk and reused. 2,500,000 queries run as two chunks
    // of 1,048,576 and one of 402,848.
    const uint64_t chunk = std::min<uint64_t>(queries.size(), kLookupChunk);
    Buffer query_buffer = scratch(ctx, sizeof(TurbidFieldQuery) * chunk);
    Buffer results = scratch(ctx, 16 * chunk);
    FieldDescriptors d{ctx, {}};
    d.whole(*entry.cell_table, "Turbid field cell table");
    d.whole(*entry.owner_bounds, "Turbid field owner bounds");
    d.bins(*entry.bins);
    d.whole(results, "Turbid field lookup results");
    d.whole(query_buffer, "Turbid field lookup queries");
    ComputePipelineBundle bundle;
    const VkDescriptorSet set =
        create_turbid_field_pipeline(ctx, path, d.counts(), 16, "turbid_field_lookup", kLookupFile, bundle);
    d.write(set);
    std::vector<uint32_t> words(4 * chunk);
    for (uint64_t first = 0; first < queries.size(); first += chunk) {
        const uint64_t count = std::min<uint64_t>(chunk, queries.size() - first);
        query_buffer.upload_buffer(queries.data() + first, sizeof(TurbidFieldQuery) * count);
        // The chunk's real count goes along because the last work group usually reaches past it,
        // into entries left from an earlier chunk or never written.
        const uint32_t push[4] = {static_cast<uint32_t>(count), entry.owner_count, entry.cell_count, channel};
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            record_dispatch_1d(cmd, ctx, bundle.pipeline, bundle.pipeline_layout, set, push, sizeof(push),
                               groups_for(count));
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                  VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        });
        results.download_buffer(words.data(), 16 * count);
        for (uint64_t i = 0; i < count; ++i) {
            turbid::TurbidFieldLookupResult& r = out[first + i];
            // The first word of a result is a float stored as raw bits, so it is copied bytewise
            // and not converted from an integer.
            std::memcpy(&r.value, &words[4 * i], 4);
            r.matched_depth = words[4 * i + 1];
            r.fallback_depth = words[4 * i + 2];
            found[first + i] = words[4 * i + 3] != 0;
        }
    }
    return out;
}

// Number of cells to allocate: the smallest of what the budget pays for, what the samples can need
// and what the bin windows hold. With a budget of 10,485,760 bytes, 104 fixed bytes and 1048 per
// cell, 10,005 cells are affordable; 2 owners with 500 samples need at most 5002, so 5002 is
// planned.
uint64_t plan_turbid_field_cell_capacity(uint64_t budget, uint64_t fixed, uint64_t per_cell, uint64_t owners,
                                         uint64_t samples) {
    // budget < fixed is tested first because the difference is unsigned and would wrap. At least
    // one cell per owner must be affordable, as every owner has a root.
    if (budget < fixed || (budget - fixed) / per_cell < owners)
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    if (samples > (std::numeric_limits<uint64_t>::max() - owners) / 10)
        throw std::overflow_error("Vulkan Turbid field capacity planning overflow");
    // The plan never exceeds what the bins' bound windows hold: a larger budget plans no more cells, and only
    // a field that needs more cells than that fails, in the assembly ("cannot hold adaptive topology").
    return std::min({(budget - fixed) / per_cell, owners + 10 * samples, kBinWindowCells * kBinWindows});
}

// Eight floats per owner, with a zero after each triple so that minimum and maximum both start on
// a 16-byte boundary. The 32-byte rows match the size of the owner_bounds buffer and the offsets 0
// and 4 used when the probe is computed.
std::vector<float> pad_int3_pairs(const turbid::TurbidField& field) {
    std::vector<float> rows;
    rows.reserve(field.owner_bounds.size() * 8);
    for (const turbid::TurbidFieldBounds& b : field.owner_bounds)
        rows.insert(rows.end(), {b.min[0], b.min[1], b.min[2], 0.0f, b.max[0], b.max[1], b.max[2], 0.0f});
    return rows;
}

// Moves the assembled topology into the staged field. Both checks come before the first change, so
// a refusal leaves field and topology as they were. `topo` loses its cells and owner offsets here,
// so the caller must have taken its cell count beforehand.
void install_turbid_field_device_topology(turbid::TurbidFieldTable& staged, uint64_t field_id,
                                          TurbidFieldDeviceTopology& topo, uint64_t resident_bytes,
                                          uint64_t minimum_resident_bytes) {
    turbid::TurbidField& f = turbid::find_turbid_field(staged, field_id);
    if (!f.device_topology) throw std::logic_error("device topology cannot replace an authoritative host field");
    if (f.memory_budget < resident_bytes)
        throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
    f.cells = std::move(topo.cells);
    f.owner_cell_offsets = std::move(topo.owner_cell_offsets);
    f.resident_bytes = resident_bytes;
    f.minimum_resident_bytes = minimum_resident_bytes;
    f.max_leaf_samples = topo.max_leaf_samples;
    f.ancestor_fallback_count = topo.ancestor_fallback_count;
    std::copy(topo.fallback_probe_position, topo.fallback_probe_position + 3, f.fallback_probe_position);
    std::copy(topo.fallback_probe_normal, topo.fallback_probe_normal + 3, f.fallback_probe_normal);
    // Marks the topology as delivered: a second install on the same field throws unless the commit
    // raises the flag again.
    f.device_topology = 0;
    f.device_key_generation_count = f.device_sort_count = f.device_split_count = 1;
    f.device_classify_invocation_count = topo.device_classify_invocation_count;
    f.device_scan_invocation_count = topo.device_scan_invocation_count;
    f.device_fill_invocation_count = topo.device_fill_invocation_count;
    f.topology_source = "vulkan.slang.device";
}

void drop_pruned_resident_fields(VulkanSceneManager& s) {
    for (auto it = s.resident_fields.begin(); it != s.resident_fields.end();) {
        if (s.turbid_fields.fields.count(it->first)) {
            ++it;
            continue;
        }
        // Counted before the erase, which destroys the entry. Iteration goes on from the iterator
        // that erase returns.
        s.field_counters.free_count += set_handles(it->second);
        it = s.resident_fields.erase(it);
    }
}

// Everything is built in local tables, and the live ones are exchanged at the very end, so an
// exception before that leaves the resident fields as they were. Domains and states must be
// resident already. On success `staged` holds the previous field table.
void VulkanSceneManager::commit_turbid_field(turbid::TurbidFieldTable& staged) {
    assert_mutable();
    FreeOnFailure guard{field_counters.free_count};
    const std::vector<uint64_t> ids = turbid::sorted_turbid_field_ids(staged);
    ResidentTurbidFieldTable fresh;
    auto steps = resident_commit_steps([this](const std::string& stage) { inject_commit_failure(stage); }, context,
                                       field_counters, guard.created, "field_");
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (uint64_t id : ids) {
        // The token lookup validates the field against the current registry and states before any
        // buffer is made for it. The reference points into `staged` and so sees the changes that
        // the install makes further down.
        const turbid::TurbidField& f = turbid::lookup_turbid_field_token(
            staged, turbid::turbid_field_token(turbid::find_turbid_field(staged, id)), turbid_registry, turbid_states);
        std::vector<float> identity = turbid::turbid_field_spectral_identity(f);
        const auto live = resident_fields.find(id);
        if (live != resident_fields.end() && live->second.field_revision == f.field_revision) {
            // Same revision and same spectral parameters: the field is left out of `fresh`, and
            // its live buffers are carried over when the final table is put together.
            if (live->second.spectral_identity == identity) continue;
            // A source builder gave the reused field new spectral parameters: it is assembled again, its
            // topology (the same: same state, channels and budget) installed anew.
            turbid::find_turbid_field(staged, id).device_topology = 1;
        }
        const auto dom = resident_domains.find(f.domain_id);
        const auto st = resident_states.find(f.state_token.state_id);
        if (dom == resident_domains.end() || st == resident_states.end() || !dom->second.samples ||
            !dom->second.owner_offsets || !st->second.values)
            throw std::runtime_error("TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
        const std::vector<float> rows = pad_int3_pairs(f);
        const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(turbid_registry, f.domain_id);
        const uint64_t samples = record.pool.samples.size(), owners = f.owners.size(), budget = f.memory_budget;
        const bool observation = f.spectral_kind != turbid::kTurbidSpectralNone;
        const uint64_t bands = observation ? f.wavelengths.size() : 0;
        // Per cell, 24 bytes of cell table and 1024 bytes of bins. An observation field adds 256
        // bytes per band: 32 bins of one float, for the front and for the back.
        uint64_t per_cell = 1048;
        if (observation) {
            if (bands > (kMax - 1049) / 256) throw std::overflow_error("Vulkan Turbid observation field capacity overflow");
            per_cell += 256 * bands;
        }
        const uint64_t instances = static_cast<uint64_t>(std::max(0, num_instances()));
        // Bytes that do not depend on the cell count: one owner index per scene instance and one
        // row of bounds per owner.
        const uint64_t fixed = 4 * instances + 32 * owners;
        const uint64_t capacity = plan_turbid_field_cell_capacity(budget, fixed, per_cell, owners, samples);
        // The cell table is bound whole: it must fit the device's range, refused before anything is made.
        check_storage_buffer_range(24 * capacity, context->limits(), "Turbid field cell table");
        if (observation)
            check_storage_buffer_range(128 * capacity * bands, context->limits(), "Turbid field spectral sources");
        // The state has 30 arrays of one value per sample, so this keeps an index into them within
        // 32 bits: at most 143,165,576 samples. It also covers the narrowing casts below.
        if (samples > UINT32_MAX / 30 || owners > UINT32_MAX)
            throw std::length_error("Vulkan Turbid field: the domain's sample pool does not fit the device assembly");
        ResidentTurbidFieldEntry e;
        e.cell_table = steps.create(24 * capacity);
        e.owner_bounds = steps.create(32 * owners);
        e.bins = steps.create(1024 * capacity);
        // Needed during assembly alone, so it is made outside `steps` and does not enter the
        // counts of resident buffers or the field's byte total.
        Buffer owner_ranges = scratch(*context, 16 * owners);
        steps.upload(*e.owner_bounds, rows.data(), 32 * owners);
        const std::vector<uint8_t> zeros(16 * owners, 0);
        steps.upload(owner_ranges, zeros.data(), zeros.size());
        inject_commit_failure("field_assembly");
        TurbidFieldAssembleInputs in;
        in.samples = dom->second.samples.get();
        in.values = st->second.values.get();
        in.owner_offsets = dom->second.owner_offsets.get();
        in.cells = e.cell_table.get();
        in.owner_bounds = e.owner_bounds.get();
        in.bins = e.bins.get();
        in.owner_ranges = &owner_ranges;
        in.owner_sample_offsets = record.pool.owner_offsets;
        in.sample_count = static_cast<uint32_t>(samples);
        in.owner_count = static_cast<uint32_t>(owners);
        in.cell_capacity = static_cast<uint32_t>(capacity);
        in.max_leaf_samples = record.pool.settings.max_samples_per_leaf_cell;
        std::copy(f.channels, f.channels + 3, in.channels);
        TurbidFieldDeviceTopology topo = run_turbid_field_assemble(*context, beside(*this, kAssembleFile), in);
        const uint64_t cell_count = topo.cells.size();
        if (observation) {
            // Sized by the planned capacity and not by the cells in use, in line with the cell
            // table and the bins, whose slots these values follow.
            const uint64_t n = checked_shape_product({capacity, 32, bands}, "Vulkan Turbid observation field");
            e.spectral_front = steps.create(4 * n);
            e.spectral_back = steps.create(4 * n);
            const ResidentTurbidStateEntry& se = st->second;
            if (f.spectral_kind == turbid::kTurbidSpectralSif && (!se.direct_spectrum || !se.diffuse_spectrum))
                throw std::runtime_error("Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
            // The source pass reads sample x excitation values of each spectrum: another band count would read
            // other samples' bands and past the buffers.
            if (f.spectral_kind == turbid::kTurbidSpectralSif &&
                static_cast<uint64_t>(se.band_count) != f.excitation_wavelengths.size())
                throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
            TurbidObservationInputs o;
            o.samples = in.samples;
            o.values = in.values;
            // A thermal field may have no radiation spectra, but the descriptor still needs a
            // buffer, so the state's values take the place. The program does not read them in that
            // mode.
            o.direct_spectrum = se.direct_spectrum ? se.direct_spectrum.get() : se.values.get();
            o.diffuse_spectrum = se.diffuse_spectrum ? se.diffuse_spectrum.get() : se.values.get();
            o.owner_offsets = in.owner_offsets;
            o.cells = e.cell_table.get();
            o.owner_bounds = e.owner_bounds.get();
            o.bins = e.bins.get();
            o.sorted_samples = topo.sorted_samples.get();
            o.front = e.spectral_front.get();
            o.back = e.spectral_back.get();
            o.sample_count = in.sample_count;
            o.cell_count = static_cast<uint32_t>(cell_count);
            // The numeric value of the spectral kind is passed on as the program's mode, so
            // renumbering that enumeration would change which source is computed.
            o.source_mode = static_cast<uint8_t>(f.spectral_kind);
            o.wavelengths = f.wavelengths;
            o.emissivity = f.emissivity;
            o.excitation_wavelengths = f.excitation_wavelengths;
            o.front_matrix = f.sif_front_matrix;
            o.back_matrix = f.sif_back_matrix;
            run_turbid_observation_source(*context, beside(*this, kSourceFile), o);
            e.band_count = static_cast<uint32_t>(bands);
        }
        // Released once the source pass is done, before the instance buffer is made: at 12 bytes
        // per sample it is sizeable and not part of the resident field.
        topo.sorted_samples.reset();
        // Which field owner each scene instance belongs to (a later owner wins).
        std::vector<int32_t> instance_owners(instances, -1);
        const turbid::TurbidSceneRelations& rel = turbid_registry.relations;
        for (uint64_t j = 0; j < owners; ++j) {
            const turbid::TurbidSceneOwner* owner = nullptr;
            // Two steps lead from a field owner to its instances: instance and component ids find
            // the scene relation, and that relation's owner id finds the parts. An owner id of 0
            // counts as no relation.
            for (const turbid::TurbidSceneOwner& r : rel.owners)
                if (r.instance_id == f.owners[j].instance_id && r.component_id == f.owners[j].component_id) {
                    owner = &r;
                    break;
                }
            if (owner == nullptr || owner->owner_id == 0)
                throw std::runtime_error("Turbid field owner has no authoritative scene relation. No fallback was performed.");
            // Parts without a backend instance, or with one outside the current scene, are passed
            // over without an error; instances that no part names keep -1.
            for (const turbid::TurbidScenePart& p : rel.parts)
                if (p.owner_id == owner->owner_id && p.backend_instance_id >= 0 &&
                    static_cast<uint64_t>(p.backend_instance_id) < instances)
                    instance_owners[p.backend_instance_id] = static_cast<int32_t>(j);
        }
        // A scene without instances gets no buffer, as a size of 0 is not allowed. The handle
        // stays null and set_handles does not count it.
        if (!instance_owners.empty()) {
            e.instance_owners = steps.create(4 * instances);
            steps.upload(*e.instance_owners, instance_owners.data(), 4 * instances);
        }
        e.owner_first_cells = topo.owner_first_cells;
        // The first total is what the buffers occupy at planned capacity, the second what the
        // cells in use would need. With 5002 planned cells of 1048 bytes and 104 fixed bytes, the
        // first is 5,242,200, which the planning already kept within the budget.
        install_turbid_field_device_topology(staged, id, topo, fixed + capacity * per_cell, fixed + cell_count * per_cell);
        e.owner_count = static_cast<uint32_t>(owners);
        e.instance_count = static_cast<uint32_t>(instances);
        e.cell_count = static_cast<uint32_t>(cell_count);
        e.field_revision = f.field_revision;
        e.domain_id = f.domain_id;
        e.state_id = f.state_token.state_id;
        // Stored so that the next commit can notice new spectral parameters under an unchanged
        // revision.
        e.spectral_identity = std::move(identity);
        field_counters.device_assembly_count += 1;
        if (!fresh.emplace(id, std::move(e)).second) throw std::invalid_argument("duplicate TurbidField in atomic commit");
    }
    // The last point where Ctrl-C stops the commit: it installs nothing.
    poll_interrupt();
    // Counts the generations handed out in this commit. It is added to the shared counter after
    // the swap, so a failed commit does not move the counter.
    uint64_t j = 0;
    ResidentTurbidFieldTable table = turbid::assemble_resident_table(
        ids, fresh, resident_fields, field_counters.generation_count, j, "TurbidField buffer table lost an unchanged field",
        "duplicate TurbidField in atomic commit");
    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) inject_commit_failure(stage);
    // Nothing below can fail.
    std::swap(resident_fields, table);
    std::swap(turbid_fields, staged);
    guard.installed = true;
    field_counters.generation_count += j;
    field_counters.commit_count += 1;
    field_counters.free_count += turbid::release_replaced_entries(table, resident_fields, same_buffers, set_handles);
}

turbid::TurbidFieldResidencySnapshot VulkanSceneManager::snapshot_turbid_field_residency() const {
    turbid::TurbidFieldResidencySnapshot snap;
    snap.counters = field_counters;
    for (const auto& [id, e] : resident_fields) {
        const turbid::TurbidField& f = turbid::lookup_turbid_field_by_id(turbid_fields, id, turbid_registry, turbid_states);
        snap.fields.push_back({id, f.domain_id, f.field_revision, e.buffer_generation_id});
    }
    // Sorted by field id so that two snapshots can be compared entry by entry, whatever order the
    // table iterates in.
    std::sort(snap.fields.begin(), snap.fields.end(),
              [](const turbid::TurbidFieldResidencyEntry& x, const turbid::TurbidFieldResidencyEntry& y) {
                  return x.field_id < y.field_id;
              });
    return snap;
}

// Both arrays hold three floats per point, and `selectors`, when given, one entry per point.
// Owners are chosen on the host and the values fetched on the device, yet errors are reported as
// if the points were handled one after another.
std::vector<turbid::TurbidFieldLookupResult> VulkanSceneManager::lookup_turbid_field(
    const turbid::TurbidFieldToken& token, const float* positions, const float* directions, uint64_t count,
    uint8_t channel, const std::vector<turbid::TurbidFieldOwnerSelector>* selectors) {
    const turbid::TurbidField& f = turbid::lookup_turbid_field_token(turbid_fields, token, turbid_registry, turbid_states);
    // Owners first, on the host, side by side; the first point refused here (in order) stops the lookups at it.
    std::vector<TurbidFieldQuery> queries(count);
    // Writes to its own query slot and nothing else, which is what allows points to be processed
    // in parallel.
    const auto select = [&](uint64_t i) {
        std::optional<turbid::TurbidFieldOwnerSelector> sel;
        if (selectors) sel = (*selectors)[i];
        TurbidFieldQuery& q = queries[i];
        q.owner_index = turbid::select_turbid_field_owner(f, turbid_registry, positions + 3 * i, sel);
        std::copy(positions + 3 * i, positions + 3 * i + 3, q.position);
        std::copy(directions + 3 * i, directions + 3 * i + 3, q.direction);
        q.reserved = 0;
    };
    const uint64_t refused = turbid::first_failing_index(count, select);
    // Points before the refused one still go to the device, since one of them may fail there and
    // must then be reported first. If point 7 of 10 is refused here and point 4 finds no ancestor,
    // the error raised is that of point 4.
    queries.resize(refused);
    const ResidentTurbidFieldEntry& e = resident_entry(*this, token.field_id);
    std::vector<uint8_t> found;
    std::vector<turbid::TurbidFieldLookupResult> out =
        run_turbid_field_lookup(*context, beside(*this, kLookupFile), e, queries, channel, found);
    // Equals found.size() when all points have a value. The counter takes the points ahead of the
    // first miss, so in the example above it rises by 4.
    const uint64_t first_missing = static_cast<uint64_t>(std::find(found.begin(), found.end(), 0) - found.begin());
    field_counters.device_lookup_count += first_missing;
    if (first_missing < found.size())
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    if (refused < count) select(refused);  // raises that point's refusal
    return out;
}

// Sums, over the first cell of each owner, the product of the first two floats of its bins, the
// first being the weight. The terms are added in double to limit rounding. It reads the device
// buffers and so shows what was really stored.
double VulkanSceneManager::turbid_field_source_diagnostic(const turbid::TurbidFieldToken& token) const {
    const turbid::TurbidField& f = turbid::lookup_turbid_field_token(turbid_fields, token, turbid_registry, turbid_states);
    const ResidentTurbidFieldEntry& e = resident_entry(*this, token.field_id);
    double sum = 0.0;
    float bins[256];
    for (uint64_t i = 0; i < f.owners.size(); ++i) {
        // Uses the device slot kept at commit time, because the host's cell list is compact and
        // its indices do not match the bins. One cell is 1024 bytes, exactly the size of the local
        // array.
        e.bins->download_buffer(bins, sizeof(bins), uint64_t(e.owner_first_cells.at(i)) * 1024);
        for (uint32_t k = 0; k < turbid::kTurbidFieldBins; ++k)
            sum += static_cast<double>(bins[8 * k]) * static_cast<double>(bins[8 * k + 1]);
    }
    return sum;
}

VulkanSceneManager::TurbidFieldSpectralSources VulkanSceneManager::read_turbid_field_spectral_sources(
    const turbid::TurbidFieldToken& token) const {
    // Called for its checks alone: it throws for a token that no longer matches, and the result is
    // not needed.
    turbid::lookup_turbid_field_token(turbid_fields, token, turbid_registry, turbid_states);
    const auto it = resident_fields.find(token.field_id);
    if (it == resident_fields.end() || !it->second.spectral_front || !it->second.spectral_back || it->second.band_count == 0)
        throw std::runtime_error("Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.");
    const ResidentTurbidFieldEntry& e = it->second;
    // Values per side: cells times 32 bins times bands. 100 cells with 3 bands give 9600 floats in
    // each of the two vectors.
    const uint64_t n = checked_shape_product({e.cell_count, 32, e.band_count}, "Vulkan Turbid spectral diagnostic");
    TurbidFieldSpectralSources out;
    out.front.resize(n);
    out.back.resize(n);
    e.spectral_front->download_buffer(out.front.data(), 4 * n);
    e.spectral_back->download_buffer(out.back.data(), 4 * n);
    return out;
}

}  // namespace vexa::vulkan
