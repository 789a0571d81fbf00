#pragma once
// Coincident opaque surfaces: hits that are one point within their error bounds tie, whatever order traversal
// meets them in, and of tied hits the lower instance index wins, then the lower primitive index. A hit ties with
// the nearest hit of the ray when it lies no farther than that hit's tie window past it (tie_window). The CPU's
// intersection filter, the NVIDIA programs and the Vulkan query (shaders/common/closest_hit_rule.glsl) weigh ties
// with these two functions.
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/ray_geometry.hpp"

namespace vexa {

// Whether a candidate (instance, primitive) tied with the held hit (held_instance, held_primitive) loses to it.
VEXA_HD inline bool loses_tie(uint32_t instance, uint32_t primitive, uint32_t held_instance, uint32_t held_primitive) {
    return instance > held_instance || (instance == held_instance && primitive > held_primitive);
}

// The tie window counts each point's error bound this many times: two triangle tests of one plane from one ray
// round their distances apart by a few roundings of the coordinates involved (up to about 6 of the distance
// itself for a plane along an axis), which one bound alone (8 roundings of each) covers with too thin a margin.
constexpr float kTieErrors = 2.0f;

// How far past the nearest hit, at distance t along the ray o + s d, another hit still ties with it: the extent
// along the ray of the error bounds of the ray's origin and of the hit point (coordinate_error), kTieErrors times.
// Since |o| + |o + t d| >= t |d| in each coordinate, the window is at least kTieErrors x 8 roundings of t.
VEXA_HD inline float tie_window(Vec3f o, Vec3f d, float t) {
    const Vec3f e = coordinate_error(o) + coordinate_error(o + d * t);
    return kTieErrors * (fabsf(d.x) * e.x + fabsf(d.y) * e.y + fabsf(d.z) * e.z) / dot(d, d);
}

}  // namespace vexa
