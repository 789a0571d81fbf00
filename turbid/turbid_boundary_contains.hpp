#pragma once
// Inside test of a closed Turbid boundary, shared by every sampler (host, CUDA and the GLSL twin): the solid
// angle the boundary subtends at the point is 4 pi times the orientation inside and about 0 outside; points
// on the surface count as inside.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"

namespace vexa::turbid {

// Signed solid angle of triangle (c0, c1, c2) seen from p (Van Oosterom and Strackee), single precision.
VEXA_HD inline float triangle_solid_angle(Vec3f c0, Vec3f c1, Vec3f c2, Vec3f p) {
    const Vec3f a = c0 - p, b = c1 - p, c = c2 - p;
    const float det = dot(a, cross(b, c));
    const float la = length(a), lb = length(b), lc = length(c);
    const float denom = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2.0f * atan2f(det, denom);
}

// `corners` holds 12 floats per triangle: three corners of (x, y, z, 0).
VEXA_HD inline bool turbid_boundary_contains(const float* corners, uint64_t triangle_count, int closed_orientation,
                                             Vec3f p) {
    float sum = 0.0f;
    for (uint64_t t = 0; t < triangle_count; ++t) {
        const float* q = corners + 12 * t;
        const Vec3f c0{q[0], q[1], q[2]}, c1{q[4], q[5], q[6]}, c2{q[8], q[9], q[10]};
        const Vec3f e1 = c1 - c0, e2 = c2 - c0, d = p - c0;
        const Vec3f n = cross(e1, e2);
        const float area2 = dot(n, n);
        const float h = dot(n, d);
        if (area2 > 1e-20f && h * h <= area2 * 1e-12f) {
            const float ee = dot(e2, e2), ff = dot(e1, e1), gg = dot(e1, e2);
            const float hh = ee * ff - gg * gg;
            const float r = dot(d, e1), c = dot(d, e2);
            if (hh > 1e-20f) {
                const float beta = (r * ee - c * gg) / hh;
                const float gamma = (c * ff - r * gg) / hh;
                if (beta >= -1e-6f && gamma >= -1e-6f && beta + gamma <= 1.000001f) return true;
            }
        }
        sum += triangle_solid_angle(c0, c1, c2, p);
    }
    return static_cast<float>(closed_orientation) * sum > 6.0f;
}

}  // namespace vexa::turbid
