// Twin of physics/microwave_dielectric.hpp (single precision there and here): soil and wood permittivities,
// Fresnel reflectivity, effective soil temperature, rough-soil emission and backscatter. A soil parameter
// vector is float[12], a complex number a vec2 (complex_hd.glsl).
#ifndef VEXA_MICROWAVE_DIELECTRIC_GLSL
#define VEXA_MICROWAVE_DIELECTRIC_GLSL
#include "complex_hd.glsl"

const float kSpeedOfLight = 2.998e8;
const float kPiF = 3.14159265358979;
const float kVacuumPermittivity = 8.854e-12;

const int kSoilSand = 0;
const int kSoilClay = 1;
const int kSoilMoisture = 2;
const int kSoilRoughnessH = 3;
const int kSoilRoughnessNv = 4;
const int kSoilRoughnessNh = 5;
const int kSoilRoughnessQ = 6;
const int kSoilSurfaceTemperature = 7;
const int kSoilDeepTemperature = 8;
const int kSoilDielectricModel = 9;
const int kSoilRmsHeight = 10;
const int kSoilParameterCount = 12;

const int kTrunkRadius = 0;
const int kTrunkLength = 1;
const int kTrunkMoisture = 2;
const int kTrunkTemperature = 3;
const int kTrunkAxisX = 4;
const int kTrunkAxisY = 5;
const int kTrunkAxisZ = 6;

struct FresnelPair {
    float r_h;
    float r_v;
};

struct SoilBackscatter {
    float hh;
    float hv;
    float vh;
    float vv;
};

// powf of the C library where GLSL leaves pow undefined (x <= 0).
float pow_c(float x, float y) {
    if (x > 0.0) return pow(x, y);
    if (x == 0.0) return y > 0.0 ? 0.0 : (y == 0.0 ? 1.0 : uintBitsToFloat(0x7f800000u));
    if (y == 0.0) return 1.0;
    if (y == floor(y)) {
        const float m = pow(-x, y);
        return mod(y, 2.0) == 0.0 ? m : -m;
    }
    return uintBitsToFloat(0x7fc00000u);
}

// eps as passed (callers hand the conjugate of the model permittivity).
FresnelPair fresnel_reflectivity(float c, vec2 eps) {
    const vec2 z = vec2(eps.x - (1.0 - c * c), eps.y);
    const float mag = sqrt(z.x * z.x + z.y * z.y);
    const float g = sqrt(max(0.0, (mag + z.x) * 0.5));
    float h = sqrt(max(0.0, (mag - z.x) * 0.5));
    if (eps.y < 0.0) h = -h;
    const vec2 s = vec2(g, h);
    const vec2 ec = eps * c;
    const vec2 rv = cdiv(ec - s, ec + s);
    const vec2 cc = vec2(c, 0.0);
    const vec2 rh = cdiv(cc - s, cc + s);
    FresnelPair r;
    r.r_h = cabs2(rh);
    r.r_v = cabs2(rv);
    return r;
}

void refractive_index(float er, float ei, out float n, out float k) {
    const float mag = sqrt(er * er + ei * ei);
    n = sqrt((mag + er) * 0.5);
    k = sqrt(max(0.0, (mag - er) * 0.5));
}

vec2 soil_permittivity_mironov(float frequency, float clay, float moisture) {
    const float w = 2.0 * kPiF * frequency;
    const float C = clay;
    const float eps0b = 79.8 - 85.4 * C + 32.7 * C * C;
    const float tau_b = 1.062e-11 + 3.45e-12 * C;
    const float sigma_b = 0.3112 + 0.467 * C;
    const float xb = w * tau_b;
    const float eb_r = 4.9 + (eps0b - 4.9) / (1.0 + xb * xb);
    const float eb_i = (eps0b - 4.9) * xb / (1.0 + xb * xb) + sigma_b / (w * kVacuumPermittivity);
    const float xu = w * 8.837e-12;
    const float eu_r = 4.9 + 95.1 / (1.0 + xu * xu);
    const float eu_i = 95.1 * xu / (1.0 + xu * xu);
    float nb, kb, nu, ku;
    refractive_index(eb_r, eb_i, nb, kb);
    refractive_index(eu_r, eu_i, nu, ku);
    const float nd = 1.634 - 0.539 * C + 0.2748 * C * C;
    const float kd = 0.03952 - 0.04038 * C;
    const float mt = 0.02863 + 0.30673 * C;
    float n, k;
    if (moisture <= mt) {
        n = nd + (nb - 1.0) * moisture;
        k = kd + kb * moisture;
    } else {
        n = nd + (nb - 1.0) * mt + (nu - 1.0) * (moisture - mt);
        k = kd + kb * mt + ku * (moisture - mt);
    }
    return vec2(n * n - k * k, 2.0 * n * k);
}

vec2 soil_permittivity_dobson(float frequency, float sand, float clay, float moisture, float temperature,
                              float bulk_density) {
    const float rho_s = 2.66, alpha = 0.65, eps_s = 4.692144, inv_alpha = 1.5384616;
    const float t = temperature - 273.15;
    const float eps_w0 = (87.134 - 0.1949 * t - 0.01276 * t * t + 2.491e-4 * t * t * t) *
                         (1.0 + 1.613e-5 * 0.65 * t - 0.0023764 + 1.35622495e-5 - 1.16221294e-7);
    const float l = (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t * t - 5.096e-16 * t * t * t) *
                    (1.0 + 2.282e-5 * 0.65 * t - 4.9646996e-4 - 3.2785997e-6 + 3.034606e-9) * frequency;
    const float d = eps_w0 - 4.9;
    // A conductivity cannot be negative: the linear fit goes below zero for sandy, light soils.
    const float sigma = max(0.0, -1.645 + 1.939 * bulk_density - 2.256 * sand + 1.594 * clay);
    const float efw_r = 4.9 + d / (1.0 + l * l);
    const float beta_r = 1.275 - 0.519 * sand - 0.152 * clay;
    const float beta_i = 1.338 - 0.603 * sand - 0.166 * clay;
    const float er = pow_c(1.0 + (bulk_density / rho_s) * (pow_c(eps_s, alpha) - 1.0) +
                               pow_c(moisture, beta_r) * (pow_c(efw_r, alpha) - 1.0) - moisture,
                           inv_alpha);
    if (moisture == 0.0) return vec2(er, 0.0);
    const float efw_i = d * l / (1.0 + l * l) +
                        sigma * (rho_s - bulk_density) / (2.0 * kPiF * frequency * kVacuumPermittivity * rho_s * moisture);
    const float ei = pow_c(pow_c(moisture, beta_i) * pow_c(efw_i, alpha), inv_alpha);
    return vec2(er, ei);
}

const float kHallikainenFrequencies[9] = float[9](1.4, 4.0, 6.0, 8.0, 10.0, 12.0, 14.0, 16.0, 18.0);
// Rows a0, a1, a2, b0, b1, b2, c0, c1, c2: the real part (rows 0 to 8), then the imaginary part (9 to 17).
const float kHallikainenRows[162] = float[162](
    2.862, -0.012, 0.001, 3.803, 0.462, -0.341, 119.006, -0.5, 0.633,
    2.927, -0.012, -0.001, 5.505, 0.371, 0.062, 114.826, -0.389, -0.547,
    1.993, 0.002, 0.015, 38.086, -0.176, -0.633, 10.72, 1.256, 1.522,
    1.997, 0.002, 0.018, 25.579, -0.17, -0.412, 39.793, 0.723, 0.941,
    2.502, -0.003, -0.003, 10.101, 0.221, -0.004, 77.482, -0.061, -0.135,
    2.2, -0.001, 0.012, 26.473, 0.013, -0.523, 34.333, 0.284, 1.062,
    2.301, 0.001, 0.009, 17.918, 0.084, -0.282, 50.149, 0.012, 0.387,
    2.237, 0.002, 0.009, 15.505, 0.076, -0.217, 48.26, 0.168, 0.289,
    1.912, 0.007, 0.021, 29.123, -0.19, -0.545, 6.96, 0.822, 1.195,
    0.356, -0.003, -0.008, 5.507, 0.044, -0.002, 17.753, -0.313, 0.206,
    0.004, 0.001, 0.002, 0.951, 0.005, -0.01, 16.759, 0.192, 0.29,
    -0.123, 0.002, 0.003, 7.502, -0.058, -0.116, 2.942, 0.452, 0.543,
    -0.201, 0.003, 0.003, 11.266, -0.085, -0.155, 0.194, 0.584, 0.581,
    -0.07, 0.0, 0.001, 6.62, 0.015, -0.081, 21.578, 0.293, 0.332,
    -0.142, 0.001, 0.003, 11.868, -0.059, -0.225, 7.817, 0.57, 0.801,
    -0.096, 0.001, 0.002, 8.583, -0.005, -0.153, 28.707, 0.297, 0.357,
    -0.027, -0.001, 0.003, 6.179, 0.074, -0.086, 34.126, 0.143, 0.206,
    -0.071, 0.0, 0.003, 6.938, 0.029, -0.128, 29.945, 0.275, 0.377);

float hallikainen_part(int part, float ghz, float S, float C, float m) {
    float r[9];
    const int base = part == 0 ? 0 : 81;
    if (ghz >= 18.0) {
        for (int j = 0; j < 9; ++j) r[j] = kHallikainenRows[base + 72 + j];
    } else {
        int lo = 0;
        if (!(ghz <= 1.4)) {
            while (lo + 1 < 8 && !(ghz <= kHallikainenFrequencies[lo + 1])) ++lo;
        }
        const float f0 = kHallikainenFrequencies[lo], f1 = kHallikainenFrequencies[lo + 1];
        const float w = (ghz - f0) / (f1 - f0);
        for (int j = 0; j < 9; ++j) {
            const float p = kHallikainenRows[base + 9 * lo + j], q = kHallikainenRows[base + 9 * (lo + 1) + j];
            r[j] = p + (q - p) * w;
        }
    }
    return (r[0] + r[1] * S + r[2] * C) + (r[3] + r[4] * S + r[5] * C) * m + (r[6] + r[7] * S + r[8] * C) * m * m;
}

vec2 soil_permittivity_hallikainen(float frequency, float sand, float clay, float moisture) {
    const float ghz = frequency / 1e9;
    const float S = sand * 100.0, C = clay * 100.0;
    return vec2(hallikainen_part(0, ghz, S, C, moisture), max(0.0, hallikainen_part(1, ghz, S, C, moisture)));
}

vec2 wood_permittivity(float frequency, float moisture, float temperature, float density_factor) {
    const float t = temperature - 273.15;
    const float vb = min(density_factor * moisture, 0.12);
    const float vf = max(density_factor * moisture - 0.12, 0.0);
    const float eps_w0 = 88.045 - 0.4147 * t + 6.295e-4 * t * t + 1.075e-5 * t * t * t;
    const float w = 2.0 * kPiF * frequency;
    const float c = w * (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t * t - 5.096e-16 * t * t * t);
    const float a = w * 4e-11;
    const float er = 1.5 + (52.8 / (1.0 + a * a) + 4.9 - 1.5) * vb + ((eps_w0 - 4.9) / (1.0 + c * c) + 4.9 - 1.0) * vf;
    const float ei = 52.8 * a / (1.0 + a * a) * vb + (eps_w0 - 4.9) * c / (1.0 + c * c) * vf;
    return vec2(er, ei);
}

float effective_soil_temperature(float surface, float deep, float moisture, float w0, float b) {
    return deep + (surface - deep) * min(pow_c(min(moisture / max(w0, 1e-6), 10.0), b), 1.0);
}

// Dielectric model code, truncated towards zero; NaN or outside the int range is -1 (Dobson).
int soil_dielectric_model(float p[kSoilParameterCount]) {
    const float code = p[kSoilDielectricModel];
    if (!(code > -2147483648.0 && code < 2147483648.0)) return -1;
    return int(code);
}

float soil_effective_temperature(float p[kSoilParameterCount]) {
    return effective_soil_temperature(p[kSoilSurfaceTemperature], p[kSoilDeepTemperature], p[kSoilMoisture], 0.3, 0.3);
}

// Permittivity of the soil model the vector names: Mironov (0), Hallikainen (2, where allowed), else Dobson
// at `dobson_temperature`.
vec2 soil_model_permittivity(float p[kSoilParameterCount], float frequency, float dobson_temperature,
                             bool allow_hallikainen) {
    const int model = soil_dielectric_model(p);
    if (model == 0) return soil_permittivity_mironov(frequency, p[kSoilClay], p[kSoilMoisture]);
    if (model == 2 && allow_hallikainen)
        return soil_permittivity_hallikainen(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture]);
    return soil_permittivity_dobson(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture], dobson_temperature, 1.28);
}

SoilBackscatter oh_soil_backscatter(float p[kSoilParameterCount], float frequency, float u) {
    const float c = max(abs(u), 0.001);
    const float theta = acos(c);
    const float t_eff = soil_effective_temperature(p);
    const vec2 eps = soil_model_permittivity(p, frequency, t_eff, true);
    const FresnelPair r = fresnel_reflectivity(c, cconj(eps));
    const FresnelPair r0 = fresnel_reflectivity(1.0, cconj(eps));
    const float g0 = max(0.001, (r0.r_h + r0.r_v) * 0.5);
    const float ks = min(max(2.0 * kPiF * frequency / kSpeedOfLight * p[kSoilRmsHeight], 0.1), 6.0);
    const float e = exp(-ks);
    const float m = min(max(1.0 - pow_c(2.0 * theta / kPiF, 1.0 / (3.0 * g0)) * e, 0.05), 0.99);
    const float pp = m * m;
    const float q = min(max(0.23 * sqrt(g0) * (1.0 - e), 0.0), 0.5);
    const float g = 0.7 * (1.0 - exp(-0.65 * pow_c(ks, 1.8)));
    const float c4 = c * c * c * c;
    const float vv = max(0.0, g * c4 / sqrt(pp) * (r.r_v + r.r_h));
    SoilBackscatter b;
    b.hh = pp * vv;
    b.hv = q * vv;
    b.vh = q * vv;
    b.vv = vv;
    return b;
}

// Passive rough-soil row: H and V brightness temperatures, then H and V rough reflectivities.
vec4 soil_emission_row(float p[kSoilParameterCount], float frequency, float u) {
    const float c = max(abs(u), 0.001);
    const float t_eff = soil_effective_temperature(p);
    const vec2 eps = soil_dielectric_model(p) == 0
                         ? soil_permittivity_mironov(frequency, p[kSoilClay], p[kSoilMoisture])
                         : soil_permittivity_dobson(frequency, p[kSoilSand], p[kSoilClay], p[kSoilMoisture], t_eff, 1.28);
    const FresnelPair r = fresnel_reflectivity(c, cconj(eps));
    const float c2 = max(c, 0.01);
    const float h = p[kSoilRoughnessH], nv = p[kSoilRoughnessNv], nh = p[kSoilRoughnessNh], Q = p[kSoilRoughnessQ];
    const float rh = min(max(exp(-h * pow_c(c2, nh)) * ((1.0 - Q) * r.r_h + Q * r.r_v), 0.0), 1.0);
    const float rv = min(max(exp(-h * pow_c(c2, nv)) * ((1.0 - Q) * r.r_v + Q * r.r_h), 0.0), 1.0);
    return vec4((1.0 - rh) * t_eff, (1.0 - rv) * t_eff, rh, rv);
}

// Smooth-surface soil reflectivity (R_H, R_V); Dobson here uses the surface temperature.
FresnelPair soil_smooth_reflectivity(float p[kSoilParameterCount], float frequency, float u, bool allow_hallikainen) {
    const float c = max(abs(u), 0.001);
    const vec2 eps = soil_model_permittivity(p, frequency, p[kSoilSurfaceTemperature], allow_hallikainen);
    return fresnel_reflectivity(c, cconj(eps));
}

// Trunk wood emission row: H and V brightness temperatures, then H and V reflectivities.
vec4 trunk_emission_row(vec2 wood_eps, float temperature, float u) {
    const FresnelPair r = fresnel_reflectivity(max(abs(u), 0.001), cconj(wood_eps));
    return vec4((1.0 - r.r_h) * temperature, (1.0 - r.r_v) * temperature, r.r_h, r.r_v);
}

#endif
