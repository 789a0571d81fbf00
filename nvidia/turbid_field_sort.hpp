#pragma once
// The device sort of the Turbid field builders: (key, sample index) pairs by key, equal keys kept in sample order.
#include <cstdint>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

void sort_turbid_field_keys(uint32_t* keys, uint32_t* values, uint32_t n);

// The sort on a device: per 8-bit digit an upsweep, a spine scan and a downsweep into the other buffer, launched
// through `a` (the process's provider; a test records the launches), its scratch arrays from the process's
// provider.
void launch_turbid_field_sort_passes(const Api& a, uint32_t* keys, uint32_t* values, uint32_t n);

// The launch shape of the device sort's passes for n pairs: blocks of the upsweep and downsweep (each takes an
// equal run of whole tiles) and the spine's counter count (one per digit and block).
struct FieldSortShape {
    uint32_t blocks;
    uint32_t spine;
};
FieldSortShape field_sort_shape(uint32_t n);

}  // namespace vexa::optix
