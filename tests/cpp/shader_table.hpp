/*
 * Carries rows of words through one compute dispatch and back. The rows and extra blocks are
 * copied into host-visible buffers, a pipeline is built for the program, and one submission runs
 * it and makes its writes readable by the host. Pipeline, buffers and descriptor set last for a
 * single call, so calls share nothing but the context.
 */
#pragma once
// Runs a table entry point of the shader-model tests: program `spv` (bindings 0 inputs, 1 outputs, then one
// storage buffer per extra block) with push constants (fn, row count), 64 invocations per work group, one
// row of 16 words in and out per case.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::test {

using TableRow = std::array<uint32_t, 16>;

// The bits of a float table word and back.
inline uint32_t bits(float x) {
    uint32_t u;
    // Copying the bytes avoids an aliasing cast and keeps the sign of zero: 1.0f gives 0x3f800000,
    // -0.0f gives 0x80000000.
    std::memcpy(&u, &x, 4);
    return u;
}
inline float flt(uint32_t u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}

inline std::vector<TableRow> run_table_program(vulkan::VulkanContext& ctx, const std::string& spv, uint32_t fn,
                                               const std::vector<TableRow>& rows,
                                               const std::vector<std::pair<const void*, uint64_t>>& extra) {
    namespace vk = vexa::vulkan;
    const uint64_t bytes = rows.size() * sizeof(TableRow);
    std::vector<vk::Buffer> buffers;
    // Reserved in full so that adding a buffer never relocates the earlier ones.
    buffers.reserve(2 + extra.size());
    buffers.emplace_back(&ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent);
    buffers.emplace_back(&ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent);
    buffers[0].upload_buffer(rows.data(), bytes);
    for (const auto& [data, size] : extra) {
        buffers.emplace_back(&ctx, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent);
        buffers.back().upload_buffer(data, size);
    }
    const uint32_t n_bindings = static_cast<uint32_t>(buffers.size());
    vk::ComputePipelineFamily family;
    vk::ComputeFamilySpec spec;
    spec.label = "shader table";
    spec.bindings = n_bindings;
    spec.push_bytes = 8;
    vk::create_compute_family(ctx, family, spec, spv);
    std::vector<VkDescriptorBufferInfo> infos;
    // Descriptors follow creation order, so `extra[i]` lands at position 2 + i.
    for (const vk::Buffer& b : buffers) infos.push_back({b.buffer, 0, b.size});
    std::vector<TableRow> result(rows.size());
    {
        // The inner block ends the set's life before the family that supplied its layout is
        // released.
        const vk::RunDescriptorSet set(ctx, family.set_layout, n_bindings, nullptr, infos.data(), "pool", "set");
        const uint32_t push[2] = {fn, static_cast<uint32_t>(rows.size())};
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            // Groups round up: 65 rows give 2 groups, 128 invocations, so the pushed row count
            // marks where real rows end.
            vk::record_dispatch_1d(cmd, ctx, family.pipeline, family.pipeline_layout, set.set, push, 8,
                                   (rows.size() + 63) / 64);
            // Coherent memory needs no flush, but shader writes still need this dependency before
            // the host reads them.
            vk::record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        });
        buffers[1].download_buffer(result.data(), bytes);
    }
    vk::release_compute_family(ctx, family);
    return result;
}

}  // namespace vexa::test
