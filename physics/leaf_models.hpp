#pragma once
// Per-leaf physiology: temperature responses, Farquhar photosynthesis with Ball-Berry stomata and a
// fluorescence yield, the leaf energy balance, the coupled stomata/energy-balance solve and the
// sunlit/shaded photosynthesis of one element. Single precision, no allocation, no state.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa::physiology {

// fmaxf/fminf with their NaN rule (a NaN argument yields the other one), inlined: without fast-math the
// compiler calls the library functions, which dominates the per-leaf cost.
VEXA_HD inline float leaf_max(float a, float b) { return a != a ? b : (b != b ? a : (a > b ? a : b)); }
VEXA_HD inline float leaf_min(float a, float b) { return a != a ? b : (b != b ? a : (a < b ? a : b)); }

constexpr float kGasConstant = 8.314f;
constexpr float kReferenceTemperature = 298.15f;
constexpr float kGasConstantTimesReference = 2478.819f;
constexpr float kFreezingPoint = 273.15f;
constexpr float kSigma = 5.6703744e-8f;
constexpr float kRhoCp = 1.225f * 1005.0f;
constexpr float kPsychrometric = 66.0f;

struct LeafPhotosynthesisInput {
    float apar = 0.0f;
    float temperature = 0.0f;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;
    float quantum_yield = 0.0f;
    int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

struct LeafPhotosynthesisOutput {
    float an = 0.0f, gs = 0.0f, ci = 0.0f, phi_f = 0.0f;
    bool converged = false;
};

struct LeafEnergyBalanceInput {
    float temperature = 0.0f;
    float absorbed_shortwave = 0.0f;
    float absorbed_longwave = 0.0f;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float sensible_coefficient = 0.0f;
    float latent_coefficient = 0.0f;
    float ground_heat = 0.0f;
    int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

struct LeafEnergyBalanceOutput {
    float temperature = 0.0f, net_radiation = 0.0f, sensible_heat = 0.0f, latent_heat = 0.0f,
          emitted_longwave = 0.0f;
    bool converged = false;
};

struct LeafMicroclimate {
    float absorbed_shortwave = 0.0f;
    float absorbed_longwave = 0.0f;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float pressure = 0.0f;  // kPa
    float wind = 0.0f;
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float leaf_width = 0.0f;
    float stomata_sides = 0.0f;
};

struct CoupledLeafState {
    float an = 0.0f, gs = 0.0f, ci = 0.0f, phi_f = 0.0f;
    int32_t converged = 0;
    float temperature = 0.0f, net_radiation = 0.0f, sensible_heat = 0.0f, latent_heat = 0.0f;
};

struct TwoLeafPhotosynthesisOutput {
    float temperature = 0.0f, an = 0.0f, gs = 0.0f, phi_f = 0.0f, apar = 0.0f, temperature_sunlit = 0.0f,
          temperature_shaded = 0.0f, sunlit_fraction = 0.0f, apar_sunlit = 0.0f, apar_shaded = 0.0f,
          an_sunlit = 0.0f, an_shaded = 0.0f;
    uint8_t active = 0, converged = 0;
};

VEXA_HD inline float peaked_arrhenius(float k25, float ha, float hd, float s, float t) {
    return k25 * expf((t - kReferenceTemperature) * ha / (t * kGasConstantTimesReference)) *
           (1.0f + expf((s * kReferenceTemperature - hd) / kGasConstantTimesReference)) /
           (1.0f + expf((s * t - hd) / (t * kGasConstant)));
}

// Plain Arrhenius factor relative to 25 degC.
VEXA_HD inline float arrhenius_factor(float e, float t) {
    return expf((t - kReferenceTemperature) * e / (t * kGasConstantTimesReference));
}

// Tetens saturation vapour pressure, Pa.
VEXA_HD inline float saturation_vapor_pressure(float t) {
    const float tc = t - kFreezingPoint;
    return 610.78f * expf(17.27f * tc / (tc + 237.3f));
}

VEXA_HD inline float saturation_slope_factor(float t) {
    const float d = t - kFreezingPoint + 237.3f;
    return 17.27f * 237.3f / (d * d);
}

// Light-limited electron transport: the smaller root of 0.7 J^2 - (I + Jmax) J + I Jmax = 0, written as
// 2 I Jmax / (I + Jmax + sqrt(...)) on I and Jmax divided by the larger of the two. The textbook difference
// cancels to 0 once Jmax outgrows I by ~1e7 and squares past the float range near 1e19; this form tends to I.
VEXA_HD inline float electron_transport_rate(float I, float jmax) {
    if (!(jmax <= 3.4028235e38f)) return I;  // overflowed temperature response: no Jmax limit left
    const float m = leaf_max(I, jmax);
    if (!(m > 0.0f)) return 0.0f;
    const float a = I / m, b = jmax / m, s = a + b;
    return 2.0f * I * b / (s + sqrtf(leaf_max(0.0f, s * s - 2.8f * a * b)));
}

// Light absorbed in the shade: a total less its sunlit part (PAR of an element, a face's shortwave of a Turbid
// sample). For leaves that absorb nothing but the beam the two sums are equal up to their rounding, which each
// lane's summation order leaves different (and the fluorescence yield's dark branch turns on it): below the
// rounding bound of the n summed terms, n + 2 float epsilons of the two, the shade is dark.
template <class T>
VEXA_HD inline T shaded_part(T total, T sunlit, int32_t n_terms) {
    const T r = total - sunlit;
    const T bound = static_cast<T>(n_terms + 2) * static_cast<T>(1.1920929e-7f) * (total + sunlit);
    return r > bound ? r : static_cast<T>(0);
}

VEXA_HD inline LeafPhotosynthesisOutput solve_leaf_photosynthesis(const LeafPhotosynthesisInput& p) {
    const float T = p.temperature;
    const float ca = p.co2;
    const float vcmax = peaked_arrhenius(p.vcmax25, 65330.0f, 150000.0f, 490.0f, T);
    const float jmax = peaked_arrhenius(p.jmax25, 43540.0f, 150000.0f, 490.0f, T);
    const float rd = p.rd25 * arrhenius_factor(46390.0f, T);
    const float gamma_star = 42.7f * arrhenius_factor(37830.0f, T);
    const float ko = 278.4f * arrhenius_factor(36380.0f, T);
    const float kc = 404.9f * arrhenius_factor(79430.0f, T);
    const float K = kc * (1.0f + 209.0f / ko);
    const float g0 = p.ball_berry_intercept;

    LeafPhotosynthesisOutput out;
    float ci = 0.7f * ca;
    float gs = g0;
    float an = -rd;
    bool converged = false;
    if (p.max_iterations > 0) {
        const float I = 0.3f * p.apar;
        const float J = electron_transport_rate(I, jmax);
        for (int32_t it = 0; it < p.max_iterations; ++it) {
            const float wc = vcmax * (ci - gamma_star) / (ci + K + 1e-12f);
            const float wj = 0.25f * J * (ci - gamma_star) / (ci + 2.0f * gamma_star + 1e-12f);
            an = leaf_min(wc, wj) - rd;
            const float a_plus = leaf_max(0.0f, an);
            gs = leaf_max(g0, a_plus * p.ball_berry_slope * p.relative_humidity / (ca + 1e-12f) + g0);
            const float ci_next = leaf_min(ca, leaf_max(10.0f, ca - 1.6f * a_plus / (gs + 1e-12f)));
            const bool done = p.tolerance > fabsf(ci_next - ci);
            ci = ci_next;
            if (done) {
                converged = true;
                break;
            }
        }
    }
    float phi_f = 0.0f;
    if (p.quantum_yield > 0.0f) {
        const float w = 0.425f * p.apar;
        float y;
        if (w < 1e-6f) {
            y = 0.01f;
        } else {
            const float x = leaf_min(4.0f * leaf_max(an, 0.0f) / w, 0.8f);
            const float jref = p.jmax25 / 0.8f;
            const float e = leaf_max(0.0f, w - jref);
            y = 0.05f / (2.0f * e / (jref + e + 1e-12f) + (4.0f * x / 0.8f + 1.0f));
        }
        phi_f = p.quantum_yield / 0.03f * y;
    }
    out.an = an;
    out.gs = gs;
    out.ci = ci;
    out.phi_f = phi_f;
    out.converged = converged;
    return out;
}

VEXA_HD inline LeafEnergyBalanceOutput solve_leaf_energy_balance(const LeafEnergyBalanceInput& in) {
    float T = in.temperature;
    bool converged = false;
    const float es_coeff = in.emissivity * in.sidedness * kSigma;
    for (int32_t it = 0; it < in.max_iterations; ++it) {
        const float es = saturation_vapor_pressure(T);
        const float F = in.absorbed_shortwave + in.absorbed_longwave - es_coeff * T * T * T * T -
                        in.sensible_coefficient * (T - in.air_temperature) -
                        in.latent_coefficient * (es - in.vapor_pressure) - in.ground_heat;
        const float dF = -(4.0f * in.sidedness * in.emissivity * kSigma * T * T * T) - in.sensible_coefficient -
                         es * saturation_slope_factor(T) * in.latent_coefficient;
        const float h = fabsf(dF) > 1e-12f ? F / dF : 0.0f;
        const float Tn = leaf_min(leaf_max(T - leaf_min(leaf_max(h, -20.0f), 20.0f), 200.0f), 350.0f);
        const bool done = in.tolerance > fabsf(Tn - T);
        T = Tn;
        if (done) {
            converged = true;
            break;
        }
    }
    LeafEnergyBalanceOutput out;
    out.temperature = T;
    out.emitted_longwave = es_coeff * T * T * T * T;
    out.net_radiation = in.absorbed_shortwave + in.absorbed_longwave - out.emitted_longwave;
    out.sensible_heat = (T - in.air_temperature) * in.sensible_coefficient;
    out.latent_heat = (saturation_vapor_pressure(T) - in.vapor_pressure) * in.latent_coefficient;
    out.converged = converged;
    return out;
}

struct LeafConductances {
    float sensible = 0.0f, latent = 0.0f;
};

// Sensible and latent heat conductances (W m-2 K-1 and W m-2 Pa-1) at leaf temperature t and conductance gs.
VEXA_HD inline LeafConductances leaf_heat_conductances(const LeafMicroclimate& m, float t, float gs) {
    const float rb = 200.0f * sqrtf(m.leaf_width / leaf_max(m.wind, 0.1f));
    const float rs = (m.pressure * 1000.0f / (kGasConstant * t)) / leaf_max(gs, 1e-12f);
    LeafConductances g;
    g.sensible = m.sidedness * kRhoCp / rb;
    g.latent = m.stomata_sides * kRhoCp / kPsychrometric / (rb + rs);
    return g;
}

VEXA_HD inline CoupledLeafState evaluate_coupled_leaf(const LeafPhotosynthesisInput& p, const LeafMicroclimate& m) {
    const LeafPhotosynthesisOutput ph = solve_leaf_photosynthesis(p);
    const float T = p.temperature;
    const LeafConductances g = leaf_heat_conductances(m, T, ph.gs);
    CoupledLeafState s;
    s.an = ph.an;
    s.gs = ph.gs;
    s.ci = ph.ci;
    s.phi_f = ph.phi_f;
    s.converged = ph.converged ? 1 : 0;
    s.temperature = T;
    s.net_radiation = m.absorbed_shortwave + m.absorbed_longwave - m.emissivity * m.sidedness * kSigma * T * T * T * T;
    s.sensible_heat = (T - m.air_temperature) * g.sensible;
    s.latent_heat = (saturation_vapor_pressure(T) - m.vapor_pressure) * g.latent;
    return s;
}

VEXA_HD inline CoupledLeafState solve_coupled_leaf(LeafPhotosynthesisInput& p, const LeafMicroclimate& m) {
    float T = p.temperature;
    bool outer_converged = false;
    for (int32_t it = 0; it < p.max_iterations; ++it) {
        p.temperature = T;
        const LeafPhotosynthesisOutput ph = solve_leaf_photosynthesis(p);
        const LeafConductances g = leaf_heat_conductances(m, T, ph.gs);
        const float es = saturation_vapor_pressure(T);
        const float F = m.absorbed_shortwave + m.absorbed_longwave - m.emissivity * m.sidedness * kSigma * T * T * T * T -
                        g.sensible * (T - m.air_temperature) - g.latent * (es - m.vapor_pressure);
        const float dF = -(4.0f * m.sidedness * m.emissivity * kSigma * T * T * T) - g.sensible -
                         es * saturation_slope_factor(T) * g.latent;
        const float h = fabsf(dF) > 1e-12f ? F / dF : 0.0f;
        const float Tn = leaf_min(leaf_max(T - leaf_min(leaf_max(h, -10.0f), 10.0f), 200.0f), 350.0f);
        const bool done = p.tolerance > fabsf(Tn - T);
        T = Tn;
        if (done) {
            outer_converged = true;
            break;
        }
    }
    p.temperature = T;
    CoupledLeafState s = evaluate_coupled_leaf(p, m);
    s.converged = (outer_converged && s.converged) ? 1 : 0;
    return s;
}

// One element of the physiology solver, read from per-element arrays (apar element-major over n_bands)
// whatever holds them: a request record of device pointers or one of host views, with the same member names.
// Without the energy balance: the Ci iteration at the given temperature, no fluxes; with it, the coupled solve
// (or its evaluation at the given temperature).
template <class Arrays>
VEXA_HD inline CoupledLeafState solve_physiology_element(const Arrays& a, int64_t i, bool energy_balance,
                                                         bool solve_leaf_temperature) {
    float apar = 0.0f;
    for (int64_t k = 0; k < a.n_bands; ++k) apar += a.apar[i * a.n_bands + k];
    LeafPhotosynthesisInput L;
    L.apar = apar;
    L.temperature = a.temperature[i];
    L.co2 = a.co2[i];
    L.relative_humidity = a.relative_humidity[i];
    L.vcmax25 = a.vcmax25[i];
    L.jmax25 = a.jmax25[i];
    L.rd25 = a.rd25[i];
    L.ball_berry_slope = a.ball_berry_slope[i];
    L.ball_berry_intercept = a.ball_berry_intercept[i];
    L.quantum_yield = a.quantum_yield[i];
    L.max_iterations = a.max_iterations;
    L.tolerance = a.tolerance;
    if (!energy_balance) {
        const LeafPhotosynthesisOutput P = solve_leaf_photosynthesis(L);
        CoupledLeafState s;
        s.an = P.an;
        s.gs = P.gs;
        s.ci = P.ci;
        s.phi_f = P.phi_f;
        s.converged = P.converged ? 1 : 0;
        s.temperature = L.temperature;
        return s;
    }
    LeafMicroclimate M;
    M.absorbed_shortwave = a.absorbed_shortwave[i];
    M.absorbed_longwave = a.absorbed_longwave[i];
    M.air_temperature = a.air_temperature[i];
    M.vapor_pressure = a.vapor_pressure[i];
    M.pressure = a.pressure[i];
    M.wind = a.wind[i];
    M.emissivity = a.emissivity[i];
    M.sidedness = a.sidedness[i];
    M.leaf_width = a.leaf_width[i];
    M.stomata_sides = a.stomata_sides[i];
    return solve_leaf_temperature ? solve_coupled_leaf(L, M) : evaluate_coupled_leaf(L, M);
}

// One element of the energy-balance step with prescribed exchange coefficients, read from per-element arrays
// and the run's scalars (emissivity, sidedness, sensible_derivative, latent_coefficient, ground_heat,
// air_temperature, vapor_pressure) whatever holds them.
template <class Arrays>
VEXA_HD inline LeafEnergyBalanceOutput solve_fixed_energy_element(const Arrays& a, int64_t i, float temperature,
                                                                  float absorbed_shortwave, float absorbed_longwave,
                                                                  int32_t max_iterations, float tolerance) {
    LeafEnergyBalanceInput e;
    e.temperature = temperature;
    e.absorbed_shortwave = absorbed_shortwave;
    e.absorbed_longwave = absorbed_longwave;
    e.air_temperature = a.air_temperature;
    e.vapor_pressure = a.vapor_pressure;
    e.emissivity = a.emissivity[i];
    e.sidedness = a.sidedness[i];
    e.sensible_coefficient = a.sensible_derivative[i];
    e.latent_coefficient = a.latent_coefficient[i];
    e.ground_heat = a.ground_heat[i];
    e.max_iterations = max_iterations;
    e.tolerance = tolerance;
    return solve_leaf_energy_balance(e);
}

// Photon flux per unit energy (umol J-1) of a band at wavelength_nm.
VEXA_HD inline float par_photon_factor(float wavelength_nm) { return wavelength_nm * 1e-9f / 0.11962656f * 1000000.0f; }

VEXA_HD inline TwoLeafPhotosynthesisOutput solve_two_leaf_photosynthesis(
    int32_t n_bands, const float* absorbed_top, const float* absorbed_bottom, const float* absorbed_direct,
    const float* wavelengths, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool active,
    bool fluorescent, float vcmax25, float jmax25, float rd25, float ball_berry_slope, float ball_berry_intercept,
    float quantum_yield, float co2, float relative_humidity, int32_t max_iterations, float tolerance) {
    const float fs = sunlit_fraction;
    TwoLeafPhotosynthesisOutput o;
    o.temperature = (1.0f - fs) * temperature_shaded + fs * temperature_sunlit;
    o.temperature_sunlit = temperature_sunlit;
    o.temperature_shaded = temperature_shaded;
    o.sunlit_fraction = fs;
    o.active = active ? 1 : 0;
    o.converged = 0;
    if (!active) return o;
    float apar = 0.0f, direct = 0.0f;
    int32_t n_par = 0;
    for (int32_t k = 0; k < n_bands; ++k) {
        const float wl = wavelengths[k];
        if (wl >= 400.0f && wl <= 700.0f) {
            const float c = par_photon_factor(wl);
            apar += (absorbed_top[k] + absorbed_bottom[k]) * c;
            direct += c * absorbed_direct[k];
            ++n_par;
        }
    }
    const float apar_shaded = shaded_part(apar, fs * direct, n_par);
    const float apar_sunlit = apar_shaded + direct;
    LeafPhotosynthesisInput L;
    L.co2 = co2;
    L.relative_humidity = relative_humidity;
    L.vcmax25 = vcmax25;
    L.jmax25 = jmax25;
    L.rd25 = rd25;
    L.ball_berry_slope = ball_berry_slope;
    L.ball_berry_intercept = ball_berry_intercept;
    L.quantum_yield = fluorescent ? quantum_yield : 0.0f;
    L.max_iterations = max_iterations;
    L.tolerance = tolerance;
    L.apar = apar_sunlit;
    L.temperature = temperature_sunlit;
    const LeafPhotosynthesisOutput sun = solve_leaf_photosynthesis(L);
    L.apar = apar_shaded;
    L.temperature = temperature_shaded;
    const LeafPhotosynthesisOutput shade = solve_leaf_photosynthesis(L);
    o.apar = apar;
    o.apar_sunlit = apar_sunlit;
    o.apar_shaded = apar_shaded;
    o.an_sunlit = sun.an;
    o.an_shaded = shade.an;
    o.an = (1.0f - fs) * shade.an + fs * sun.an;
    o.gs = (1.0f - fs) * shade.gs + fs * sun.gs;
    o.phi_f = fluorescent ? (1.0f - fs) * shade.phi_f + fs * sun.phi_f : 0.0f;
    o.converged = (sun.converged && shade.converged) ? 1 : 0;
    return o;
}

}  // namespace vexa::physiology
