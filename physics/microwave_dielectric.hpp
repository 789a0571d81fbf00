/*
 * Turns soil or wood properties into a complex permittivity, that into Fresnel power
 * reflectivities, and those into brightness temperatures or backscatter. The soil functions read
 * one flat float vector indexed by SoilParameter, whose model code picks the permittivity formula.
 * The permittivity models return a loss part that is positive for lossy material, and callers
 * conjugate it just before the Fresnel step. Frequencies are in hertz, temperatures in kelvin, and
 * directions come in as a cosine whose sign is dropped.
 */
#pragma once
// Microwave dielectric models of wet soil and trunk wood, smooth-surface Fresnel reflectivity,
// effective soil temperature and rough-soil backscatter. Single precision throughout.
#include <cmath>

#include "physics/complex_hd.hpp"
#include "physics/hd.hpp"

namespace vexa::microwave {

constexpr float kSpeedOfLight = 2.998e8f;
constexpr float kPiF = 3.14159265358979f;
constexpr float kVacuumPermittivity = 8.854e-12f;

// Indices of the soil parameter vector.
enum SoilParameter : int {
    // Sand and clay are fractions of 1; the Hallikainen model converts them to percent itself.
    kSoilSand = 0,
    kSoilClay = 1,
    kSoilMoisture = 2,
    kSoilRoughnessH = 3,
    kSoilRoughnessNv = 4,
    kSoilRoughnessNh = 5,
    kSoilRoughnessQ = 6,
    kSoilSurfaceTemperature = 7,
    kSoilDeepTemperature = 8,
    // Code 0 selects Mironov, 2 selects Hallikainen in the functions that support it, and other
    // codes fall back to Dobson.
    kSoilDielectricModel = 9,
    // In metres, since it is multiplied by the wavenumber 2 pi f / c.
    kSoilRmsHeight = 10,
};
constexpr int kSoilParameterCount = 12;

enum TrunkParameter : int {
    kTrunkRadius = 0,
    kTrunkLength = 1,
    kTrunkMoisture = 2,
    kTrunkTemperature = 3,
    kTrunkAxisX = 4,
    kTrunkAxisY = 5,
    kTrunkAxisZ = 6,
};
constexpr int kTrunkParameterCount = 7;

// Power reflectivities, the squared magnitudes of the complex amplitude ratios.
struct FresnelPair {
    float r_h = 0.0f, r_v = 0.0f;
};

// Linear values, not decibels. The return in oh_soil_backscatter fills the fields by position, so
// their order must stay.
struct SoilBackscatter {
    float hh = 0.0f, hv = 0.0f, vh = 0.0f, vv = 0.0f;
};

// eps as passed (callers hand the conjugate of the model permittivity).
VEXA_HD inline FresnelPair fresnel_reflectivity(float c, Complexf eps) {
    // Here c is the cosine of the incidence angle, so z is eps minus the squared sine, and s = g +
    // i h is its square root. For c = 1 and eps = 4, s is 2 and both amplitude ratios have
    // magnitude 1/3, so both reflectivities are 0.111.
    const Complexf z{eps.re - (1.0f - c * c), eps.im};
    const float mag = sqrtf(z.re * z.re + z.im * z.im);
    // Rounding can leave the sum or the difference slightly below zero, which would make the root
    // NaN.
    const float g = sqrtf(fmaxf(0.0f, (mag + z.re) * 0.5f));
    float h = sqrtf(fmaxf(0.0f, (mag - z.re) * 0.5f));
    // h comes out of the root non-negative; it must take the sign of eps.im, or s squared would
    // give the conjugate of z. The conjugated permittivities passed in this code reach this case.
    if (eps.im < 0.0f) h = -h;
    const Complexf s{g, h};
    const Complexf ec = eps * c;
    const Complexf rv = (ec - s) / (ec + s);
    const Complexf cc{c, 0.0f};
    const Complexf rh = (cc - s) / (cc + s);
    return FresnelPair{abs2(rh), abs2(rv)};
}

// Refractive index n + i k of a permittivity eps' + i eps''.
VEXA_HD inline void refractive_index(float er, float ei, float& n, float& k) {
    // Solves n² - k² = er and 2 n k = ei for ei of at least 0: er = 3 and ei = 4 have magnitude 5
    // and give n = 2, k = 1. The sign of ei is lost, so k is never negative.
    const float mag = sqrtf(er * er + ei * ei);
    n = sqrtf((mag + er) * 0.5f);
    k = sqrtf(fmaxf(0.0f, (mag - er) * 0.5f));
}

// Refractive mixing model: n and k grow linearly with moisture, with one slope for bound water and
// another for free water. Clay is the only texture input and temperature does not enter. The
// frequency must be above zero because the conductivity term divides by w.
VEXA_HD inline Complexf soil_permittivity_mironov(float frequency, float clay, float moisture) {
    const float w = 2.0f * kPiF * frequency;
    const float C = clay;
    const float eps0b = 79.8f - 85.4f * C + 32.7f * C * C;
    const float tau_b = 1.062e-11f + 3.45e-12f * C;
    const float sigma_b = 0.3112f + 0.467f * C;
    const float xb = w * tau_b;
    const float eb_r = 4.9f + (eps0b - 4.9f) / (1.0f + xb * xb);
    const float eb_i = (eps0b - 4.9f) * xb / (1.0f + xb * xb) + sigma_b / (w * kVacuumPermittivity);
    const float xu = w * 8.837e-12f;
    const float eu_r = 4.9f + 95.1f / (1.0f + xu * xu);
    const float eu_i = 95.1f * xu / (1.0f + xu * xu);
    float nb, kb, nu, ku;
    refractive_index(eb_r, eb_i, nb, kb);
    refractive_index(eu_r, eu_i, nu, ku);
    const float nd = 1.634f - 0.539f * C + 0.2748f * C * C;
    const float kd = 0.03952f - 0.04038f * C;
    // The largest bound water content, rising with clay: for clay 0.2 it is about 0.09, so at
    // moisture 0.25 about 0.09 counts as bound and 0.16 as free.
    const float mt = 0.02863f + 0.30673f * C;
    float n, k;
    // The two branches give the same n and k at moisture = mt, so the permittivity has no jump
    // there.
    if (moisture <= mt) {
        n = nd + (nb - 1.0f) * moisture;
        k = kd + kb * moisture;
    } else {
        n = nd + (nb - 1.0f) * mt + (nu - 1.0f) * (moisture - mt);
        k = kd + kb * mt + ku * (moisture - mt);
    }
    // The square of n + i k, which undoes refractive_index.
    return Complexf{n * n - k * k, 2.0f * n * k};
}

VEXA_HD inline Complexf soil_permittivity_dobson(float frequency, float sand, float clay, float moisture,
                                                 float temperature, float bulk_density) {
    // inv_alpha is 1 / alpha written out, so the two must be changed together.
    const float rho_s = 2.66f, alpha = 0.65f, eps_s = 4.692144f, inv_alpha = 1.5384616f;
    const float t = temperature - 273.15f;
    const float eps_w0 = (87.134f - 0.1949f * t - 0.01276f * t * t + 2.491e-4f * t * t * t) *
                         (1.0f + 1.613e-5f * 0.65f * t - 0.0023764f + 1.35622495e-5f - 1.16221294e-7f);
    const float l = (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t) *
                    (1.0f + 2.282e-5f * 0.65f * t - 4.9646996e-4f - 3.2785997e-6f + 3.034606e-9f) * frequency;
    const float d = eps_w0 - 4.9f;
    // A conductivity cannot be negative: the linear fit goes below zero for sandy, light soils.
    const float sigma = fmaxf(0.0f, -1.645f + 1.939f * bulk_density - 2.256f * sand + 1.594f * clay);
    const float efw_r = 4.9f + d / (1.0f + l * l);
    const float beta_r = 1.275f - 0.519f * sand - 0.152f * clay;
    const float beta_i = 1.338f - 0.603f * sand - 0.166f * clay;
    // Mixes soil, water and air on values raised to alpha and undoes the power at the end. At zero
    // moisture only the dry part remains: a bulk density of 1.28 gives about 2.54.
    const float er = powf(1.0f + (bulk_density / rho_s) * (powf(eps_s, alpha) - 1.0f) +
                              powf(moisture, beta_r) * (powf(efw_r, alpha) - 1.0f) - moisture,
                          inv_alpha);
    // Dry soil: the conductivity term grows as 1/m but m^beta'' shrinks faster, so the loss tends to 0.
    if (moisture == 0.0f) return Complexf{er, 0.0f};
    // Divides by moisture, so it has to stay after the early return for dry soil.
    const float efw_i = d * l / (1.0f + l * l) +
                        sigma * (rho_s - bulk_density) / (2.0f * kPiF * frequency * kVacuumPermittivity * rho_s * moisture);
    const float ei = powf(powf(moisture, beta_i) * powf(efw_i, alpha), inv_alpha);
    return Complexf{er, ei};
}

namespace detail {

// Coefficients of a quadratic in moisture; each of its three terms is itself linear in sand and
// clay percent.
struct HallikainenRow {
    float a0, a1, a2, b0, b1, b2, c0, c1, c2;
};

constexpr int kHallikainenRows = 9;
// The values must stay strictly increasing and in step with the table rows: the search relies on
// the order, and the interpolation divides by the difference of neighbours.
VEXA_HD inline float hallikainen_frequency(int i) {
    const float f[kHallikainenRows] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    return f[i];
}
// Part 0 selects the real table, any other value the imaginary one; i must lie between 0 and 8.
VEXA_HD inline HallikainenRow hallikainen_row(int part, int i) {
    const HallikainenRow real_rows[kHallikainenRows] = {
        {2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.5f, 0.633f},
        {2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f},
        {1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.72f, 1.256f, 1.522f},
        {1.997f, 0.002f, 0.018f, 25.579f, -0.17f, -0.412f, 39.793f, 0.723f, 0.941f},
        {2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f},
        {2.2f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f},
        {2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f},
        {2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.26f, 0.168f, 0.289f},
        {1.912f, 0.007f, 0.021f, 29.123f, -0.19f, -0.545f, 6.96f, 0.822f, 1.195f},
    };
    const HallikainenRow imag_rows[kHallikainenRows] = {
        {0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f},
        {0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.01f, 16.759f, 0.192f, 0.29f},
        {-0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f},
        {-0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f},
        {-0.07f, 0.0f, 0.001f, 6.62f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f},
        {-0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.57f, 0.801f},
        {-0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f},
        {-0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f},
        {-0.071f, 0.0f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f},
    };
    return part == 0 ? real_rows[i] : imag_rows[i];
}

VEXA_HD inline float lerp(float a, float b, float w) { return a + (b - a) * w; }

VEXA_HD inline float hallikainen_part(int part, float ghz, float S, float C, float m) {
    int lo = 0;
    float w = 0.0f;
    HallikainenRow r;
    // From 18 GHz upwards the last row is used unchanged, as there is no following row to
    // interpolate towards.
    if (ghz >= 18.0f) {
        r = hallikainen_row(part, kHallikainenRows - 1);
    } else {
        if (ghz <= 1.4f) {
            lo = 0;
        } else {
            // Advances to the interval whose upper frequency is not below ghz: 5 GHz stops at lo =
            // 1, between 4 and 6, with w = 0.5. The bound on lo keeps lo + 1 inside the table.
            lo = 0;
            while (lo + 1 < kHallikainenRows - 1 && !(ghz <= hallikainen_frequency(lo + 1))) ++lo;
        }
        const float f0 = hallikainen_frequency(lo), f1 = hallikainen_frequency(lo + 1);
        // Not clamped: below 1.4 GHz w turns negative and the coefficients extend the first
        // interval linearly, so 1 GHz gives about -0.154.
        w = (ghz - f0) / (f1 - f0);
        const HallikainenRow p = hallikainen_row(part, lo), q = hallikainen_row(part, lo + 1);
        r = HallikainenRow{lerp(p.a0, q.a0, w), lerp(p.a1, q.a1, w), lerp(p.a2, q.a2, w),
                           lerp(p.b0, q.b0, w), lerp(p.b1, q.b1, w), lerp(p.b2, q.b2, w),
                           lerp(p.c0, q.c0, w), lerp(p.c1, q.c1, w), lerp(p.c2, q.c2, w)};
    }
    return (r.a0 + r.a1 * S + r.a2 * C) + (r.b0 + r.b1 * S + r.b2 * C) * m + (r.c0 + r.c1 * S + r.c2 * C) * m * m;
}

}  // namespace detail

VEXA_HD inline Complexf soil_permittivity_hallikainen(float frequency, float sand, float clay, float moisture) {
    const float ghz = frequency / 1e9f;
    const float S = sand * 100.0f, C = clay * 100.0f;
    const float er = detail::hallikainen_part(0, ghz, S, C, moisture);
    // The fit can dip below zero for dry soil, for example to -0.123 at 6 GHz with no sand, clay
    // or moisture, and a negative loss is cut to 0.
    const float ei = fmaxf(0.0f, detail::hallikainen_part(1, ghz, S, C, moisture));
    return Complexf{er, ei};
}

VEXA_HD inline Complexf wood_permittivity(float frequency, float moisture, float temperature, float density_factor) {
    // Water volume fraction = density factor x gravimetric moisture; bound water saturates at 0.12.
    const float t = temperature - 273.15f;
    // A water volume of 0.3 splits into 0.12 bound and 0.18 free; below 0.12 the free part is 0.
    const float vb = fminf(density_factor * moisture, 0.12f);
    const float vf = fmaxf(density_factor * moisture - 0.12f, 0.0f);
    const float eps_w0 = 88.045f - 0.4147f * t + 6.295e-4f * t * t + 1.075e-5f * t * t * t;
    const float w = 2.0f * kPiF * frequency;
    const float c = w * (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t);
    const float a = w * 4e-11f;
    // With no water both fractions vanish, leaving a permittivity of 1.5 and no loss.
    const float er = 1.5f + (52.8f / (1.0f + a * a) + 4.9f - 1.5f) * vb +
                     ((eps_w0 - 4.9f) / (1.0f + c * c) + 4.9f - 1.0f) * vf;
    const float ei = 52.8f * a / (1.0f + a * a) * vb + (eps_w0 - 4.9f) * c / (1.0f + c * c) * vf;
    return Complexf{er, ei};
}

VEXA_HD inline float effective_soil_temperature(float surface, float deep, float moisture, float w0, float b) {
    // Moves from the deep towards the surface temperature as the soil gets wetter, with the weight
    // capped at 1. The floor on w0 avoids division by zero.
    return deep + (surface - deep) * fminf(powf(fminf(moisture / fmaxf(w0, 1e-6f), 10.0f), b), 1.0f);
}

// Dielectric model code of the soil vector, truncated towards zero; a code that is NaN or outside the int range
// (which no conversion to int can hold) is -1, one of the "other" codes that select Dobson.
VEXA_HD inline int soil_dielectric_model(const float* p) {
    const float code = p[kSoilDielectricModel];
    // Both comparisons are false for NaN, so the negated test catches it. The limit is 2^31
    // because float holds it exactly, while 2147483647 would round up to it.
    if (!(code > -2147483648.0f && code < 2147483648.0f)) return -1;
    return static_cast<int>(code);
}

// With the fixed 0.3 for both w0 and b, moisture 0.15 gives a weight of 0.5^0.3 = 0.81, so surface
// 300 and deep 290 yield about 298.1. From moisture 0.3 upwards the surface temperature applies.
VEXA_HD inline float soil_effective_temperature(const float* p) {
    return effective_soil_temperature(p[kSoilSurfaceTemperature], p[kSoilDeepTemperature], p[kSoilMoisture], 0.3f,
                                      0.3f);
}

// Computes vv first and derives the other channels from it by ratio: pp for hh, and q for both
// cross-polarised channels.
VEXA_HD inline SoilBackscatter oh_soil_backscatter(const float* p, float frequency, float u) {
    // Either sign of u is accepted, and the floor keeps the cosine away from zero at grazing
    // angles.
    const float c = fmaxf(fabsf(u), 0.001f);
    const float theta = acosf(c);
    const float t_eff = soil_effective_temperature(p);
    Complexf eps;
    const int model = soil_dielectric_model(p);
    if (model == 0)
        eps = soil_permittivity_mironov(frequency, p[kSoilClay], p[kSoilMoisture]);
    else if (model == 2)
        eps = soil_permittivity_hallikainen(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture]);
    else
        eps = soil_permittivity_dobson(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture], t_eff, 1.28f);
    const FresnelPair r = fresnel_reflectivity(c, conj(eps));
    const FresnelPair r0 = fresnel_reflectivity(1.0f, conj(eps));
    // Reflectivity at normal incidence, floored because its inverse forms the exponent of the
    // ratio below.
    const float g0 = fmaxf(0.001f, (r0.r_h + r0.r_v) * 0.5f);
    // Roughness height times wavenumber, held between 0.1 and 6: at 1.4 GHz a height of 0.01 m
    // gives about 0.29.
    const float ks = fminf(fmaxf(2.0f * kPiF * frequency / kSpeedOfLight * p[kSoilRmsHeight], 0.1f), 6.0f);
    const float e = expf(-ks);
    // m is the square root of hh / vv. Its lower limit keeps the later division by sqrtf(pp) away
    // from zero, and its upper limit holds hh to about 0.98 of vv.
    const float m = fminf(fmaxf(1.0f - powf(2.0f * theta / kPiF, 1.0f / (3.0f * g0)) * e, 0.05f), 0.99f);
    const float pp = m * m;
    const float q = fminf(fmaxf(0.23f * sqrtf(g0) * (1.0f - e), 0.0f), 0.5f);
    const float g = 0.7f * (1.0f - expf(-0.65f * powf(ks, 1.8f)));
    const float c4 = c * c * c * c;
    const float vv = fmaxf(0.0f, g * c4 / sqrtf(pp) * (r.r_v + r.r_h));
    return SoilBackscatter{pp * vv, q * vv, q * vv, vv};
}

// Passive rough-soil row: H and V brightness temperatures, then H and V rough reflectivities.
VEXA_HD inline void soil_emission_row(const float* p, float frequency, float u, float* row) {
    const float c = fmaxf(fabsf(u), 0.001f);
    const float t_eff = soil_effective_temperature(p);
    // Only code 0 is singled out here; each other code, 2 included, takes the Dobson model.
    const Complexf eps =
        soil_dielectric_model(p) == 0
            ? soil_permittivity_mironov(frequency, p[kSoilClay], p[kSoilMoisture])
            : soil_permittivity_dobson(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture], t_eff, 1.28f);
    const FresnelPair r = fresnel_reflectivity(c, conj(eps));
    // A higher floor than for the Fresnel step, since a negative exponent nh or nv would make the
    // powers below very large near grazing.
    const float c2 = fmaxf(c, 0.01f);
    const float h = p[kSoilRoughnessH], nv = p[kSoilRoughnessNv], nh = p[kSoilRoughnessNh], Q = p[kSoilRoughnessQ];
    // Q mixes the two polarisations and the exponential lowers the result for roughness. With h =
    // 0.1, Q = 0, cosine 1 and a smooth value of 0.3 this gives about 0.271, so a soil at 290 K
    // shows about 211 K.
    const float rh = fminf(fmaxf(expf(-h * powf(c2, nh)) * ((1.0f - Q) * r.r_h + Q * r.r_v), 0.0f), 1.0f);
    const float rv = fminf(fmaxf(expf(-h * powf(c2, nv)) * ((1.0f - Q) * r.r_v + Q * r.r_h), 0.0f), 1.0f);
    // Emissivity is taken as one minus reflectivity. The row must have room for four floats.
    row[0] = (1.0f - rh) * t_eff;
    row[1] = (1.0f - rv) * t_eff;
    row[2] = rh;
    row[3] = rv;
}

// Smooth-surface soil reflectivity (R_H, R_V); Dobson here uses the surface temperature.
VEXA_HD inline FresnelPair soil_smooth_reflectivity(const float* p, float frequency, float u, bool allow_hallikainen) {
    const float c = fmaxf(fabsf(u), 0.001f);
    // With allow_hallikainen false, code 2 falls through to Dobson, the same choice
    // soil_emission_row makes.
    const int model = soil_dielectric_model(p);
    Complexf eps;
    if (model == 0)
        eps = soil_permittivity_mironov(frequency, p[kSoilClay], p[kSoilMoisture]);
    else if (model == 2 && allow_hallikainen)
        eps = soil_permittivity_hallikainen(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture]);
    else
        eps = soil_permittivity_dobson(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture],
                                       p[kSoilSurfaceTemperature], 1.28f);
    return fresnel_reflectivity(c, conj(eps));
}

// Trunk wood emission row: H and V brightness temperatures, then H and V reflectivities.
VEXA_HD inline void trunk_emission_row(Complexf wood_eps, float temperature, float u, float* row) {
    // Expects the permittivity as wood_permittivity returns it, since the conjugate is taken here;
    // no roughness correction is applied.
    const FresnelPair r = fresnel_reflectivity(fmaxf(fabsf(u), 0.001f), conj(wood_eps));
    row[0] = (1.0f - r.r_h) * temperature;
    row[1] = (1.0f - r.r_v) * temperature;
    row[2] = r.r_h;
    row[3] = r.r_v;
}

}  // namespace vexa::microwave
