#pragma once
// Which rays a ray-tracing library is asked to trace, and which instance transforms a scene may hold, so that
// no ray, in world or in instance space, leaves the range the libraries accept (Embree: components up to
// 1.844e18, a non-negative start). Rays outside these limits report a miss on every back end.
#include "physics/hd.hpp"
#include "physics/vec3.hpp"

namespace vexa {

constexpr float kRayMaxCoordinate = 1e10f;        // largest |origin component| of a traced ray
constexpr float kRayMaxDirection = 1e11f;         // largest |direction component|
constexpr double kInstanceMaxTranslation = 1e10;  // largest |translation component| of an instance
constexpr double kInstanceMaxInverseNorm = 1e6;   // largest row sum of |inverse of the linear part|
// With these, an instance-space origin stays below 1e6 x 2e10 = 2e16 and a direction below 1e17.

VEXA_HD inline bool ray_component_within(float v, float limit) { return v >= -limit && v <= limit; }  // NaN fails

// A closest-hit or occlusion query that may be traced: finite origin and direction within the limits, a
// non-zero direction, 0 <= t_min <= t_max (t_max may be +infinity).
VEXA_HD inline bool ray_query_valid(Vec3f o, Vec3f d, float t_min, float t_max) {
    return ray_component_within(o.x, kRayMaxCoordinate) && ray_component_within(o.y, kRayMaxCoordinate) &&
           ray_component_within(o.z, kRayMaxCoordinate) && ray_component_within(d.x, kRayMaxDirection) &&
           ray_component_within(d.y, kRayMaxDirection) && ray_component_within(d.z, kRayMaxDirection) &&
           (d.x != 0.0f || d.y != 0.0f || d.z != 0.0f) && t_min >= 0.0f && t_min <= 3.4028235e38f &&
           t_max >= t_min;
}

}  // namespace vexa
