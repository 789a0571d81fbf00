// The self-intersection rule of rays leaving a surface (scene/ray_geometry.hpp), statement for statement.
#ifndef VEXA_RAY_GEOMETRY_GLSL
#define VEXA_RAY_GEOMETRY_GLSL

// Wächter and Keller, "A Fast and Robust Method for Avoiding Self-Intersection".
vec3 offset_ray_origin(vec3 p, vec3 n, vec3 dir) {
    const float kOrigin = 1.0 / 32.0;
    const float kFloatScale = 1.0 / 65536.0;
    const float kIntScale = 256.0;
    if (dot(n, dir) < 0.0) n = -n;
    const ivec3 of_i = ivec3(kIntScale * n);
    vec3 out_p;
    for (int k = 0; k < 3; ++k) {
        const int bits = floatBitsToInt(p[k]) + (p[k] < 0.0 ? -of_i[k] : of_i[k]);
        out_p[k] = abs(p[k]) < kOrigin ? p[k] + kFloatScale * n[k] : intBitsToFloat(bits);
    }
    return out_p;
}

// The self-intersection rule of a ray leaving a hit at p found at distance t (scene/ray_geometry.hpp): the offset
// above, pushed further along the normal when the rounding of the hit ray's travel is larger.
const float kHitTravelRounding = 1.0 / 2097152.0;

vec3 offset_ray_origin(vec3 p, vec3 n, vec3 dir, float t) {
    if (dot(n, dir) < 0.0) n = -n;
    const vec3 o = offset_ray_origin(p, n, dir);
    const float travel = kHitTravelRounding * t;
    const float off = dot(o - p, n);
    return travel > off ? o + n * (travel - off) : o;
}

#endif
