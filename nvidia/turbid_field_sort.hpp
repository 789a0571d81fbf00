#pragma once
// The device sort of the Turbid field builders: (key, sample index) pairs by key, equal keys kept in sample order.
#include <cstdint>

namespace vexa::optix {

void sort_turbid_field_keys(uint32_t* keys, uint32_t* values, uint32_t n);

// The launch shape of the device sort's passes for n pairs: blocks of the upsweep and downsweep (each takes an
// equal run of whole tiles) and the spine's counter count (one per digit and block).
struct FieldSortShape {
    uint32_t blocks;
    uint32_t spine;
};
FieldSortShape field_sort_shape(uint32_t n);

}  // namespace vexa::optix
