#pragma once
// Guards for counts and offset tables before they reach native loops or device code. Messages are the
// quantity's name followed by a fixed tail.
#include <cstdint>
#include <string>

namespace vexa::turbid {

// Largest count that device code may index with a signed 32-bit index.
constexpr uint64_t kNativeIndexLimit = 2147483647ull;

// Returns count + 1; refuses a count that would wrap.
uint64_t check_size_overflow(uint64_t count, const std::string& name);

// Refuses a count above kNativeIndexLimit.
void check_native_index(uint64_t count, const std::string& name);

// Checks that `offsets` (present entries, expected owners + 1) cut a buffer of `referenced_length` into
// non-decreasing ranges that start at 0 and end at the buffer's end.
void check_buffer_offsets(const uint64_t* offsets, uint64_t present, uint64_t expected, uint64_t referenced_length,
                          const std::string& name);

}  // namespace vexa::turbid
