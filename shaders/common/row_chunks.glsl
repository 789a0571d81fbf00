// Row tables held in chunks (vulkan/vulkan_row_chunks.hpp). A table's binding holds word pair 0 (the chunk shift,
// the chunk count), word pair 1 (the row count, low and high words), then each chunk's device address; row i lies in
// chunk i >> shift, at i & (2^shift - 1).
#ifndef VEXA_ROW_CHUNKS_GLSL
#define VEXA_ROW_CHUNKS_GLSL
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Vec4RowChunk { vec4 rows[]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer IVec4RowChunk { ivec4 rows[]; };

#define VEXA_CHUNKED_ROW(Chunk, table, i) \
    Chunk(table[2u + (uint(i) >> table[0].x)]).rows[uint(i) & ((1u << table[0].x) - 1u)]
// The rows a table holds (below 2^31: the host indexes them as int).
#define VEXA_CHUNKED_ROW_COUNT(table) int(table[1].x)

#endif
