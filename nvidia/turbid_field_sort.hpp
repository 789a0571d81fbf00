#pragma once
// The device sort of the Turbid field builders: (key, sample index) pairs by key, equal keys kept in sample order.
#include <cstdint>

namespace vexa::optix {

void sort_turbid_field_keys(uint32_t* keys, uint32_t* values, uint32_t n);

}  // namespace vexa::optix
