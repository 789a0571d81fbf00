// Aggregation of resident TurbidStates on the device: the scene's cached "turbid_state" pipeline reduces a
// state's values per owner, so the per-sample arrays never travel to the host.
#include <stdexcept>
#include <string>

#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_artifacts.hpp"
#include "vulkan/vulkan_turbid_state.hpp"

namespace vexa::vulkan {

namespace {

// The bindings are, in order, state values, convergence words, owner offsets, field codes and the
// output rows.
constexpr uint32_t kStateBindings = 5;
constexpr const char* kStateArtifact = "turbid_state.spv";

// The push block as the shader receives it: four 32-bit words, the last sent as zero. Field order
// and size are a contract with the shader, so a change here needs the same change there.
struct TurbidStatePush {
    uint32_t sample_count;
    uint32_t group_count;
    uint32_t field_count;
    uint32_t reserved;
};
static_assert(sizeof(TurbidStatePush) == 16);

// One output row per owner and field, copied byte for byte from device memory. Eight 4-byte
// members leave no padding, and the assertion below guards that size. Leaf area, support,
// converged and p_sun belong to the owner, and the host takes them from its first field's row.
struct TurbidStateReductionRow {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint32_t support;
    uint32_t converged;
    float p_sun;
};
static_assert(sizeof(TurbidStateReductionRow) == 32);

void check_state_call(VkResult code, const char* step) {
    if (code != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid state: ") + step + " failed");
}

// The context's pipeline of the state program, with layouts of the scene's own; a first build that fails stores
// nothing: the layouts it made go with it.
void build_turbid_state_pipeline(VulkanContext& ctx, const std::string& path, ComputePipelineFamily& cache) {
    // The digest is looked up by artifact name, and a null result is replaced so that no null
    // pointer is passed on as a string.
    const char* digest = pinned_turbid_artifact_digest(kStateArtifact);
    const std::vector<uint32_t> words = verify_resident_turbid_artifact(path, "turbid_state", digest ? digest : "");
    ComputeFamilySpec spec;
    spec.label = "turbid_state";
    spec.bindings = kStateBindings;
    spec.push_bytes = sizeof(TurbidStatePush);
    cache = make_compute_family(ctx, spec, words);
}

// Owns the descriptor pool for one aggregation. Its destructor runs on exceptions as well, and
// destroying the pool frees the set allocated from it.
struct StateDescriptors {
    VkDevice device;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~StateDescriptors() {
        if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

// The program is looked for next to the scene's own shader, so the two files have to be deployed
// together.
std::string state_artifact_path(const VulkanSceneManager& s) {
    return shader_path_beside(s.shader_path, kStateArtifact);
}

}  // namespace

// Runs a complete aggregation, not just the pipeline setup: it checks the buffers, uploads the
// field codes, dispatches, reads the rows back and turns them into one group per owner. The groups
// carry no instance or component ids; a caller that needs them fills them in afterwards.
std::vector<turbid::TurbidAggregationGroup> create_turbid_state_pipeline(
    VulkanContext& ctx, const std::string& path, const Buffer& values, const Buffer& convergence,
    const Buffer& owner_offsets, uint32_t sample_count, uint32_t group_count, const std::vector<uint8_t>& field_codes,
    ComputePipelineFamily& cache) {
    // The codes are widened from bytes to 32-bit words, the element size of the buffer uploaded
    // below.
    const std::vector<uint32_t> codes(field_codes.begin(), field_codes.end());
    const uint32_t field_count = static_cast<uint32_t>(codes.size());
    // Every binding is the whole buffer: one beyond the device's range is refused, never bound.
    const VkPhysicalDeviceLimits& limits = ctx.limits();
    check_storage_buffer_range(values.size, limits, "Turbid state values");
    check_storage_buffer_range(convergence.size, limits, "Turbid state convergence words");
    check_storage_buffer_range(owner_offsets.size, limits, "Turbid state owner offsets");
    // A sample takes 30 floats, or 120 bytes, and one 4-byte convergence word; the offsets are 8
    // bytes each with one more entry than owners. For 1000 samples and 3 owners the minimum sizes
    // are 120000, 4000 and 32 bytes.
    if (values.size < uint64_t(120) * sample_count || convergence.size < uint64_t(4) * sample_count ||
        owner_offsets.size < uint64_t(8) * (uint64_t(group_count) + 1))
        throw std::logic_error("Vulkan Turbid state buffers are smaller than the state they hold");
    // Three owners with two fields give 6 rows, or 192 bytes. The product is taken in 64 bits so
    // that it cannot wrap before the range check.
    const uint64_t rows = uint64_t(group_count) * field_count;
    check_storage_buffer_range(rows * sizeof(TurbidStateReductionRow), limits, "Turbid state reduction rows");
    Buffer code_buffer(&ctx, uint64_t(4) * field_count, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent);
    Buffer row_buffer(&ctx, rows * sizeof(TurbidStateReductionRow), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                      kHostVisibleCoherent);
    code_buffer.upload_buffer(codes.data(), uint64_t(4) * field_count);
    // A null pipeline handle marks the cache as not built yet. Later calls with the same cache
    // skip reading and verifying the artifact.
    if (cache.pipeline == VK_NULL_HANDLE) build_turbid_state_pipeline(ctx, path, cache);

    StateDescriptors d{ctx.vulkan_device()};
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kStateBindings};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &size;
    check_state_call(vkCreateDescriptorPool(d.device, &pci, nullptr, &d.pool), "descriptor pool");
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = d.pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &cache.set_layout;
    check_state_call(vkAllocateDescriptorSets(d.device, &dai, &set), "descriptor set");
    // The position in this array is the binding number, so the order must match the shader's
    // declarations.
    const Buffer* bound[kStateBindings] = {&values, &convergence, &owner_offsets, &code_buffer, &row_buffer};
    VkDescriptorBufferInfo infos[kStateBindings];
    VkWriteDescriptorSet writes[kStateBindings];
    for (uint32_t i = 0; i < kStateBindings; ++i) {
        infos[i] = {bound[i]->buffer, 0, VK_WHOLE_SIZE};
        writes[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(d.device, kStateBindings, writes, 0, nullptr);
    const TurbidStatePush push{sample_count, group_count, field_count, 0};
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        // One workgroup covers 128 rows, rounded up: 6 rows need 1 group and 129 need 2.
        record_dispatch_1d(cmd, ctx, cache.pipeline, cache.pipeline_layout, set, &push, sizeof(push), (rows + 127) / 128);
        // Without this barrier the shader's writes would not be guaranteed visible to the download
        // below, even in coherent memory.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<TurbidStateReductionRow> out(rows);
    row_buffer.download_buffer(out.data(), rows * sizeof(TurbidStateReductionRow));
    std::vector<turbid::TurbidAggregationGroup> groups(group_count);
    for (uint32_t i = 0; i < group_count; ++i) {
        turbid::TurbidAggregationGroup& g = groups[i];
        for (uint32_t j = 0; j < field_count; ++j) {
            // Rows are grouped by owner, then by field: with two fields, owner 2 and field 1 are
            // at row 2 * 2 + 1 = 5.
            const TurbidStateReductionRow& r = out[uint64_t(i) * field_count + j];
            // The owner-wide values are needed once, so they come from the first field's row.
            if (j == 0) {
                g.leaf_area = r.leaf_area;
                g.support = r.support;
                g.converged = r.converged;
                g.p_sun = r.p_sun;
            }
            turbid::TurbidFieldMoments m;
            // The code comes from the request, as the rows do not hold it. Fields are appended in
            // request order, so fields[j] answers field_codes[j].
            m.field = field_codes[j];
            m.mean = r.mean;
            m.sunlit_mean = r.sunlit_mean;
            m.shaded_mean = r.shaded_mean;
            m.second_moment = r.second_moment;
            // Variance is the second moment minus the squared mean: a mean of 3 and a second
            // moment of 10 give 1. For nearly constant values rounding can make the difference
            // slightly negative, and the clamp turns that, or a NaN, into 0.
            const double var = m.second_moment - m.mean * m.mean;
            m.variance = var > 0.0 ? var : 0.0;
            g.fields.push_back(m);
        }
    }
    return groups;
}

// Resolves the token to the host's state and domain records, finds the device buffers kept under
// the same ids, and reduces them on the device. Both the state's buffers and the domain's owner
// table must be resident already; nothing is uploaded here as a substitute.
std::vector<turbid::TurbidAggregationGroup> VulkanSceneManager::aggregate_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<uint8_t>& field_codes) {
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(turbid_states, token, turbid_registry);
    const auto st = resident_states.find(state.token.state_id);
    if (st == resident_states.end() || !st->second.values || !st->second.flags)
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(turbid_registry, state.domain_id);
    const auto dom = resident_domains.find(state.domain_id);
    if (dom == resident_domains.end() || !dom->second.owner_offsets)
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    const turbid::TurbidSampleSet& pool = record.pool;
    // The shader indexes the state with 32-bit words and reads the low word of each owner offset.
    const uint64_t n = pool.samples.size();
    // With 30 arrays of n words, the last index is 30n - 1, so n may be at most 143165576 for
    // 32-bit indexing. The size test comes before back() and ensures the offset table is not
    // empty; its last entry must equal the sample count.
    if (n > UINT32_MAX / 30 || pool.owner_offsets.size() != pool.sample_owners.size() + 1 ||
        pool.owner_offsets.back() != n)
        throw std::length_error("Vulkan Turbid state: the domain's sample pool does not fit the device reduction");
    std::vector<turbid::TurbidAggregationGroup> groups = create_turbid_state_pipeline(
        *context, state_artifact_path(*this), *st->second.values, *st->second.flags, *dom->second.owner_offsets,
        static_cast<uint32_t>(n), static_cast<uint32_t>(pool.sample_owners.size()), field_codes,
        turbid_state_pipeline);
    for (size_t i = 0; i < groups.size(); ++i) {
        // The shader's rows have no ids. Group i and sample owner i describe the same owner,
        // because the offset table and the owner list share one order.
        groups[i].instance_id = pool.sample_owners[i].instance_id;
        groups[i].component_id = pool.sample_owners[i].component_id;
    }
    // Counted only after the reduction returned, so a call that throws leaves the counter alone.
    state_counters.device_reduction_count += 1;
    return groups;
}

// Reads chosen samples of a resident state without copying the whole buffer. Results follow the
// order of positions and field_codes, repeats included. Every value is its own 4-byte download, so
// the cost grows with positions times fields.
turbid::TurbidStateSampleValues VulkanSceneManager::read_turbid_state_buffers(const turbid::TurbidStateToken& token,
                                                                              const std::vector<uint64_t>& positions,
                                                                              const std::vector<uint8_t>& field_codes) {
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(turbid_states, token, turbid_registry);
    const auto st = resident_states.find(state.token.state_id);
    if (st == resident_states.end() || !st->second.values)
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffer. No fallback was performed.");
    const Buffer& values = *st->second.values;
    // The sample count is also the stride between arrays, so each position must be below n to stay
    // inside its own array.
    const uint64_t n = state.sample_ids.size();
    auto word = [&](uint64_t index) {
        float v = 0.0f;
        values.download_buffer(&v, 4, index * 4);
        return v;
    };
    turbid::TurbidStateSampleValues out;
    for (const uint64_t k : positions) out.p_sun.push_back(word(k));
    for (const uint8_t c : field_codes) {
        turbid::TurbidStateFieldSamples f;
        f.field = c;
        for (const uint64_t k : positions) {
            // Array 0 holds p_sun, the sunlit arrays start at 1 and the shaded ones at 15. With n
            // = 1000, code 2 and position 7 read words 3007 and 17007. Codes 0 to 13 keep the
            // ranges apart; code 14 would read its sunlit value from the shaded array of code 0.
            f.sunlit.push_back(word((c + 1u) * n + k));
            f.shaded.push_back(word((c + 15u) * n + k));
        }
        out.fields.push_back(std::move(f));
    }
    return out;
}

// Reduces plain values and weights through the same shader as a resident state, by packing them as
// a state with a single owner. The buffers are temporary, but the pipeline is the scene's cached
// one.
turbid::TurbidFieldMoments VulkanSceneManager::run_turbid_state_reduction(const std::vector<float>& values,
                                                                          const std::vector<float>& weights) {
    turbid::check_weighted_turbid_input(values, weights);
    const uint64_t n = values.size();
    // Refused before anything is packed or allocated: the values buffer is bound whole.
    check_storage_buffer_range(120 * n, context->limits(), "Turbid state values");
    const std::vector<float> packed = turbid::pack_weighted_reduction_state(values, weights);
    const std::vector<uint32_t> converged(n, 3u);
    // Two offsets describe one owner that covers samples 0 to n - 1, matching the group count of 1
    // passed below.
    const uint64_t offsets[2] = {0, n};
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Buffer value_buffer(context, 120 * n, usage, kHostVisibleCoherent);
    Buffer flag_buffer(context, 4 * n, usage, kHostVisibleCoherent);
    Buffer offset_buffer(context, 16, usage, kHostVisibleCoherent);
    value_buffer.upload_buffer(packed.data(), 120 * n);
    flag_buffer.upload_buffer(converged.data(), 4 * n);
    offset_buffer.upload_buffer(offsets, 16);
    const std::vector<turbid::TurbidAggregationGroup> groups = create_turbid_state_pipeline(
        *context, state_artifact_path(*this), value_buffer, flag_buffer, offset_buffer, static_cast<uint32_t>(n), 1,
        {6}, turbid_state_pipeline);
    turbid::TurbidFieldMoments m = groups.at(0).fields.at(0);
    // Field code 6 is only the slot used for this dispatch, so it is reset and does not reach the
    // caller as a real field.
    m.field = 0;
    return m;
}

void release_turbid_state_pipeline(VulkanSceneManager& s) {
    // A scene without a context or device is skipped. The call must come while the device still
    // exists, because the layouts are released through it.
    if (s.context && s.context->device) release_compute_family(*s.context, s.turbid_state_pipeline);
}

}  // namespace vexa::vulkan
