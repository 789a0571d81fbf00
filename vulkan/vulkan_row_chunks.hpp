#pragma once
// Scene row tables held in chunks: a table of any length lies in buffers of at most one chunk each, and the program
// is bound to a small table of the chunks' device addresses (shaders/common/row_chunks.glsl). A scene is then bounded
// by device memory, not by the largest range one storage-buffer descriptor may bind (128 MiB on lavapipe).
#include <cstdint>
#include <memory>
#include <vector>

#include "vulkan/vulkan_buffer.hpp"

namespace vexa::vulkan {

// The bound table holds word pair 0 (the chunk shift: log2 of the rows per chunk; the chunk count), word pair 1 (the
// row count as (low, high) words; 0 for a table uploaded without rows, which binds one zero row), then each chunk's
// device address as (low, high) words.
struct RowChunks {
    std::vector<std::unique_ptr<Buffer>> chunks;
    std::unique_ptr<Buffer> table;
    uint64_t table_bytes = 0;
    VkDescriptorBufferInfo info() const { return VkDescriptorBufferInfo{table->buffer, 0, table_bytes}; }
};

// Bytes one chunk holds at most: 256 MiB, or VEXA_VULKAN_ROW_CHUNK_BYTES (a power of two of at least 16) where
// set, so that a test can spread a small scene over many chunks.
uint64_t row_chunk_bytes();

// log2 of the rows of `row_bytes` (a power of two) in a chunk of `chunk_bytes`.
uint32_t row_chunk_shift(uint64_t row_bytes, uint64_t chunk_bytes);

// Uploads `count` rows of `row_bytes` each (one zero row when there are none, so that the table binds), reusing the
// chunk buffers already held where they are large enough.
void upload_row_chunks(RowChunks& t, VulkanContext* context, const void* rows, uint64_t count, uint64_t row_bytes);

}  // namespace vexa::vulkan
