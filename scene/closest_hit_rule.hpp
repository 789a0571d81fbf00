#pragma once
// Coincident opaque surfaces: of hits at the same distance, the lower instance index wins, then the lower
// primitive index, whatever order traversal meets them in. The CPU's intersection filter, the NVIDIA any-hit
// programs and the Vulkan query (shaders/common/closest_hit_rule.glsl) weigh ties with this one comparison.
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa {

// Whether a candidate (instance, primitive) at the distance of the held hit (held_instance, held_primitive)
// loses the tie to it.
VEXA_HD inline bool loses_tie(uint32_t instance, uint32_t primitive, uint32_t held_instance, uint32_t held_primitive) {
    return instance > held_instance || (instance == held_instance && primitive > held_primitive);
}

}  // namespace vexa
