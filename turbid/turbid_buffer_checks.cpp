/*
 * Each guard throws std::invalid_argument at the first broken rule, with the caller's name leading
 * the message, and modifies none of its inputs.
 */
#include "turbid/turbid_buffer_checks.hpp"

#include <stdexcept>

namespace vexa::turbid {

uint64_t check_size_overflow(uint64_t count, const std::string& name) {
    // UINT64_MAX is the one count whose successor wraps to 0.
    if (count == UINT64_MAX) throw std::invalid_argument(name + " size overflows size_t");
    return count + 1u;
}

void check_native_index(uint64_t count, const std::string& name) {
    if (count > kNativeIndexLimit) throw std::invalid_argument(name + " exceeds native device indexing");
}

void check_buffer_offsets(const uint64_t* offsets, uint64_t present, uint64_t expected, uint64_t referenced_length,
                          const std::string& name) {
    if (present != expected) throw std::invalid_argument(name + " buffer length mismatch");
    // Must precede the end test, where expected - 1 would wrap for zero.
    if (expected == 0) return;
    if (offsets == nullptr) throw std::invalid_argument(name + " buffer length mismatch");
    if (offsets[0] != 0 || offsets[expected - 1] != referenced_length)
        throw std::invalid_argument(name + " offsets must span the referenced buffer");
    // Offsets {0, 5, 3, 8} over length 8 pass the end test but fail at i = 2; equal neighbours
    // pass as an empty range.
    for (uint64_t i = 1; i < expected; ++i) {
        if (offsets[i] < offsets[i - 1] || offsets[i] > referenced_length)
            throw std::invalid_argument(name + " offsets are non-monotonic or out of range");
    }
}

}  // namespace vexa::turbid
