// Parametric skies of physics/sky_models.hpp. The C++ functions take the spectral buffer as their first
// argument; here the including shader names it by defining VEXA_SPECTRAL(i) before the include.
#ifndef VEXA_SKY_MODELS_GLSL
#define VEXA_SKY_MODELS_GLSL
#include "constants.glsl"

// 16 zenith rows x 32 azimuth columns per band, bilinear; zero below the horizon.
float directional_sky_radiance(int offset, vec3 d, int band) {
    if (offset < 0 || !(d.z > 0.0)) return 0.0;
    const float zc = acos(min(max(d.z, 0.0), 1.0)) * (2.0 / kPi) * 15.0;
    int g = int(floor(zc));
    g = g < 0 ? 0 : (g > 14 ? 14 : g);
    float phi = atan2_c(d.x, -d.y);
    if (phi < 0.0) phi += 2.0 * kPi;
    const float a = phi * (32.0 / (2.0 * kPi));
    const float fl = floor(a);
    int c = int(fl) % 32;
    if (c < 0) c += 32;
    const int c1 = (c + 1) % 32;
    const float fa = a - fl;
    const int t = offset + 512 * band;
    const float t00 = VEXA_SPECTRAL(t + 32 * g + c), t01 = VEXA_SPECTRAL(t + 32 * g + c1);
    const float t10 = VEXA_SPECTRAL(t + 32 * (g + 1) + c), t11 = VEXA_SPECTRAL(t + 32 * (g + 1) + c1);
    const float low = t00 + (t01 - t00) * fa;
    const float high = t10 + (t11 - t10) * fa;
    const float v = low + (high - low) * (zc - float(g));
    return v > 0.0 ? v : 0.0;
}

// Hosek-Wilkie style sky, 10 coefficients per band, normalised so that the zenith radiance is p9.
float hosek_wilkie_sky_radiance(int hw_offset, vec3 sun, vec3 v, int band) {
    const int o = hw_offset + 10 * band;
    float p[10];
    for (int i = 0; i < 10; ++i) p[i] = VEXA_SPECTRAL(o + i);
    if (!(p[9] > 0.0)) return 0.0;
    const float cg = min(1.0, max(-1.0, dot(sun, v)));
    const float gamma = acos(cg);
    const float ct = max(0.001, v.z);
    const float f = (p[2] * exp(p[3] * gamma) + 1.0 + p[4] * cg * cg + p[5] * exp(p[6] * gamma * gamma) +
                     p[7] * sqrt(ct) + p[8]) *
                    (p[0] * exp(p[1] / ct) + 1.0);
    const float gz = acos(min(1.0, max(0.0, sun.z)));
    const float cz = cos(gz);
    const float n = (p[2] * exp(p[3] * gz) + 1.0 + p[4] * cz * cz + p[5] * exp(p[6] * gz * gz) + p[7] + p[8]) *
                    (p[0] * exp(p[1]) + 1.0);
    return max(0.0, f * p[9] / max(0.001, n));
}

#endif
