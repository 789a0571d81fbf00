// Twin of physics/ray_limits.hpp: which rays are traced; the others report a miss.
#ifndef VEXA_RAY_LIMITS_GLSL
#define VEXA_RAY_LIMITS_GLSL

const float kRayMaxCoordinate = 1e10;
const float kRayMaxDirection = 1e11;

bool ray_component_within(float v, float limit) { return v >= -limit && v <= limit; }  // NaN fails

bool ray_query_valid(vec3 o, vec3 d, float t_min, float t_max) {
    return ray_component_within(o.x, kRayMaxCoordinate) && ray_component_within(o.y, kRayMaxCoordinate) &&
           ray_component_within(o.z, kRayMaxCoordinate) && ray_component_within(d.x, kRayMaxDirection) &&
           ray_component_within(d.y, kRayMaxDirection) && ray_component_within(d.z, kRayMaxDirection) &&
           (d.x != 0.0 || d.y != 0.0 || d.z != 0.0) && t_min >= 0.0 && t_min <= 3.4028235e38 && t_max >= t_min;
}

#endif
