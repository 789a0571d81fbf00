/*
 * Cuts a table of rows into host-visible buffers of bounded size and uploads beside them a small
 * word table through which a program finds the buffer and the row it wants. row_chunk_bytes() sets
 * the bound, row_chunk_shift() turns it into rows per chunk, and upload_row_chunks() copies the
 * rows before it uploads the table, because the table holds the chunks' device addresses.
 */
#include "vulkan/vulkan_row_chunks.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vexa::vulkan {

namespace {

constexpr uint64_t kDefaultChunkBytes = uint64_t{1} << 28;

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

uint64_t row_chunk_bytes() {
    const char* text = std::getenv("VEXA_VULKAN_ROW_CHUNK_BYTES");
    if (!text || !*text) return kDefaultChunkBytes;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || !power_of_two(v) || v < 16 || v > kDefaultChunkBytes)
        throw std::invalid_argument(std::string("VEXA_VULKAN_ROW_CHUNK_BYTES must be a power of two from 16 to ") +
                                    std::to_string(kDefaultChunkBytes));
    return v;
}

// Doubles the rows until one more doubling would pass the chunk: 16-byte rows in a 64-byte chunk
// reach 32, then 64 bytes, so the shift is 2 and a chunk holds 4 rows. Power-of-two sizes let the
// rows fill a chunk exactly.
uint32_t row_chunk_shift(uint64_t row_bytes, uint64_t chunk_bytes) {
    if (!power_of_two(row_bytes) || !power_of_two(chunk_bytes) || chunk_bytes < row_bytes)
        throw std::logic_error("Vulkan: row chunks need power-of-two rows no larger than a chunk");
    uint32_t shift = 0;
    while ((row_bytes << (shift + 1)) <= chunk_bytes) ++shift;
    return shift;
}

void upload_row_chunks(RowChunks& t, VulkanContext* context, const void* rows, uint64_t count, uint64_t row_bytes) {
    const uint32_t shift = row_chunk_shift(row_bytes, row_chunk_bytes());
    const std::vector<uint8_t> zero_row(count == 0 ? row_bytes : 0, 0);
    const uint8_t* bytes = count == 0 ? zero_row.data() : static_cast<const uint8_t*>(rows);
    const uint64_t n = std::max<uint64_t>(count, 1);
    const uint64_t per_chunk = uint64_t{1} << shift;
    // Rounded up: 10 rows at 4 a chunk take 3 chunks, the last holding 2.
    const uint64_t chunks = (n + per_chunk - 1) / per_chunk;
    std::vector<uint32_t> words(2 * (chunks + 2), 0u);
    words[0] = shift;
    words[1] = static_cast<uint32_t>(chunks);
    words[2] = static_cast<uint32_t>(count);
    words[3] = static_cast<uint32_t>(count >> 32);
    t.chunks.resize(chunks);  // the chunks beyond this table's are freed
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    for (uint64_t c = 0; c < chunks; ++c) {
        const uint64_t first = c * per_chunk, in_chunk = std::min(per_chunk, n - first);
        const uint64_t size = in_chunk * row_bytes;
        std::unique_ptr<Buffer>& b = t.chunks[c];
        // A buffer that is kept may be larger than its rows need; one too small is replaced, so
        // the address has to be read after this step.
        if (!b || b->size < size)
            b = std::make_unique<Buffer>(context, size, usage, kHostVisibleCoherent, kDeviceHostCoherent);
        b->upload_buffer(bytes + first * row_bytes, size, 0);
        const uint64_t address = b->device_address();
        words[2 * (c + 2)] = static_cast<uint32_t>(address);
        words[2 * (c + 2) + 1] = static_cast<uint32_t>(address >> 32);
    }
    t.table_bytes = 4 * words.size();
    if (!t.table || t.table->size < t.table_bytes)
        t.table = std::make_unique<Buffer>(context, t.table_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                           kHostVisibleCoherent, kDeviceHostCoherent);
    t.table->upload_buffer(words.data(), t.table_bytes, 0);
}

}  // namespace vexa::vulkan
