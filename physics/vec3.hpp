#pragma once
#include <cmath>

#include "physics/hd.hpp"

namespace vexa {

struct Vec3f {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct Int3 {
    int x = 0, y = 0, z = 0;
};

VEXA_HD inline Vec3f make_vec3(float x, float y, float z) { return Vec3f{x, y, z}; }
VEXA_HD inline Vec3f operator+(Vec3f a, Vec3f b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
VEXA_HD inline Vec3f operator-(Vec3f a, Vec3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
VEXA_HD inline Vec3f operator-(Vec3f a) { return {-a.x, -a.y, -a.z}; }
VEXA_HD inline Vec3f operator*(Vec3f a, float s) { return {a.x * s, a.y * s, a.z * s}; }
VEXA_HD inline Vec3f operator*(float s, Vec3f a) { return {a.x * s, a.y * s, a.z * s}; }
VEXA_HD inline Vec3f operator*(Vec3f a, Vec3f b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
VEXA_HD inline Vec3f operator/(Vec3f a, float s) { return {a.x / s, a.y / s, a.z / s}; }
VEXA_HD inline Vec3f& operator+=(Vec3f& a, Vec3f b) { a.x += b.x; a.y += b.y; a.z += b.z; return a; }
// The larger of two magnitudes (not NaN): a compare and select that stays inline, where fmaxf is a library call on
// x86-64 (for its NaN rule) in the code every hit, tie candidate and placed triangle runs.
VEXA_HD inline float larger_magnitude(float a, float b) { return a > b ? a : b; }
// The largest absolute value of a, b and c (not NaN).
VEXA_HD inline float largest_magnitude(float a, float b, float c) {
    return larger_magnitude(fabsf(a), larger_magnitude(fabsf(b), fabsf(c)));
}
VEXA_HD inline float dot(Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
VEXA_HD inline Vec3f cross(Vec3f a, Vec3f b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
VEXA_HD inline float length(Vec3f a) { return sqrtf(dot(a, a)); }
// x, y, z scaled to unit length, left as they are when all are zero. Scaled by the largest magnitude first, so that
// the squares neither underflow (components below about 1e-19, a normal of a tiny triangle or normals given small)
// nor overflow; selects by component, so loops over lanes vectorise.
VEXA_HD inline void normalize_components(float& x, float& y, float& z) {
    const float m = largest_magnitude(x, y, z);
    const bool some = m > 0.0f;
    const float sx = some ? x / m : x, sy = some ? y / m : y, sz = some ? z / m : z;
    const float l = sqrtf(sx * sx + sy * sy + sz * sz);
    x = some ? sx / l : x, y = some ? sy / l : y, z = some ? sz / l : z;
}
VEXA_HD inline Vec3f normalize(Vec3f a) {
    normalize_components(a.x, a.y, a.z);
    return a;
}
VEXA_HD inline float vec_component(Vec3f a, int i) { return i == 0 ? a.x : (i == 1 ? a.y : a.z); }

}  // namespace vexa
