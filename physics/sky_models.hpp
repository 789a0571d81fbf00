#pragma once
// Parametric skies: the tabulated directional sky and the Hosek-Wilkie coefficient sky.
#include <cmath>
#include <cstdint>

#include "physics/constants.hpp"
#include "physics/hd.hpp"
#include "physics/vec3.hpp"

namespace vexa {

// Table of 16 zenith rows (6 degree steps, row 15 = horizon) x 32 azimuth columns (11.25 degrees,
// azimuth atan2(x, -y)) per band, bilinear in zenith and azimuth; zero below the horizon.
VEXA_HD inline double directional_sky_radiance(const float* table, int32_t offset, Vec3f d, int32_t band) {
    if (offset < 0 || !(d.z > 0.0f)) return 0.0;
    const float zc = acosf(fminf(fmaxf(d.z, 0.0f), 1.0f)) * (2.0f / kPi) * 15.0f;
    int g = static_cast<int>(floorf(zc));
    g = g < 0 ? 0 : (g > 14 ? 14 : g);
    float phi = atan2f(d.x, -d.y);
    if (phi < 0.0f) phi += 2.0f * kPi;
    const float a = phi * (32.0f / (2.0f * kPi));
    const float fl = floorf(a);
    int c = static_cast<int>(fl) % 32;
    if (c < 0) c += 32;
    const int c1 = (c + 1) % 32;
    const float fa = a - fl;
    const float* t = table + offset + 512 * band;
    const float low = t[32 * g + c] + (t[32 * g + c1] - t[32 * g + c]) * fa;
    const float high = t[32 * (g + 1) + c] + (t[32 * (g + 1) + c1] - t[32 * (g + 1) + c]) * fa;
    const float v = low + (high - low) * (zc - static_cast<float>(g));
    const double r = static_cast<double>(v);
    return r > 0.0 ? r : 0.0;
}

// Hosek-Wilkie style sky: 10 coefficients per band (p0..p8 shape, p9 radiance scale), normalised so
// that the zenith radiance is p9. Directions below the horizon are not zeroed.
VEXA_HD inline float hosek_wilkie_sky_radiance(const float* buffer, int32_t hw_offset, Vec3f sun, Vec3f v,
                                               int32_t band) {
    const float* p = buffer + hw_offset + 10 * band;
    if (!(p[9] > 0.0f)) return 0.0f;
    const float cg = fminf(1.0f, fmaxf(-1.0f, dot(sun, v)));
    const float gamma = acosf(cg);
    const float ct = fmaxf(0.001f, v.z);
    const float f = (p[2] * expf(p[3] * gamma) + 1.0f + p[4] * cg * cg + p[5] * expf(p[6] * gamma * gamma) +
                     p[7] * sqrtf(ct) + p[8]) *
                    (p[0] * expf(p[1] / ct) + 1.0f);
    const float gz = acosf(fminf(1.0f, fmaxf(0.0f, sun.z)));
    const float cz = cosf(gz);
    const float n = (p[2] * expf(p[3] * gz) + 1.0f + p[4] * cz * cz + p[5] * expf(p[6] * gz * gz) + p[7] + p[8]) *
                    (p[0] * expf(p[1]) + 1.0f);
    return fmaxf(0.0f, f * p[9] / fmaxf(0.001f, n));
}

}  // namespace vexa
