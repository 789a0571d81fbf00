// Per-leaf physiology of physics/leaf_models.hpp: temperature responses, Farquhar photosynthesis with
// Ball-Berry stomata and a fluorescence yield, the leaf energy balance, the coupled stomata/energy-balance
// solve and the sunlit/shaded photosynthesis of one element. Single precision, statement for statement.
// solve_two_leaf_photosynthesis reads the element's spectra through the macros VEXA_LEAF_TOP(k),
// VEXA_LEAF_BOTTOM(k), VEXA_LEAF_DIRECT(k) and VEXA_LEAF_WAVELENGTH(k), defined by the including program
// when it uses that function.
#ifndef VEXA_LEAF_MODELS_GLSL
#define VEXA_LEAF_MODELS_GLSL

// fmaxf/fminf with their NaN rule: a NaN argument yields the other one.
float leaf_max(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : (a > b ? a : b)); }
float leaf_min(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : (a < b ? a : b)); }

const float kLeafGasConstant = 8.314;
const float kLeafReferenceTemperature = 298.15;
const float kLeafGasConstantTimesReference = 2478.819;
const float kLeafFreezingPoint = 273.15;
const float kLeafSigma = 5.6703744e-8;
const float kLeafRhoCp = 1.225 * 1005.0;
const float kLeafPsychrometric = 66.0;

struct LeafPhotosynthesisInput {
    float apar;
    float temperature;
    float co2;
    float relative_humidity;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    int max_iterations;
    float tolerance;
};

struct LeafPhotosynthesisOutput {
    float an, gs, ci, phi_f;
    bool converged;
};

struct LeafEnergyBalanceInput {
    float temperature;
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float emissivity;
    float sidedness;
    float sensible_coefficient;
    float latent_coefficient;
    float ground_heat;
    int max_iterations;
    float tolerance;
};

struct LeafEnergyBalanceOutput {
    float temperature, net_radiation, sensible_heat, latent_heat, emitted_longwave;
    bool converged;
};

struct LeafMicroclimate {
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float pressure;  // kPa
    float wind;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
};

struct CoupledLeafState {
    float an, gs, ci, phi_f;
    int converged;
    float temperature, net_radiation, sensible_heat, latent_heat;
};

struct TwoLeafPhotosynthesisOutput {
    float temperature, an, gs, phi_f, apar, temperature_sunlit, temperature_shaded, sunlit_fraction, apar_sunlit,
        apar_shaded, an_sunlit, an_shaded;
    uint active_word, converged;
};

float peaked_arrhenius(float k25, float ha, float hd, float s, float t) {
    return k25 * exp((t - kLeafReferenceTemperature) * ha / (t * kLeafGasConstantTimesReference)) *
           (1.0 + exp((s * kLeafReferenceTemperature - hd) / kLeafGasConstantTimesReference)) /
           (1.0 + exp((s * t - hd) / (t * kLeafGasConstant)));
}

float arrhenius_factor(float e, float t) {
    return exp((t - kLeafReferenceTemperature) * e / (t * kLeafGasConstantTimesReference));
}

// Tetens saturation vapour pressure, Pa.
float saturation_vapor_pressure(float t) {
    const float tc = t - kLeafFreezingPoint;
    return 610.78 * exp(17.27 * tc / (tc + 237.3));
}

float saturation_slope_factor(float t) {
    const float d = t - kLeafFreezingPoint + 237.3;
    return 17.27 * 237.3 / (d * d);
}

// Light-limited electron transport, scaled by the larger of I and Jmax (electron_transport_rate).
float electron_transport_rate(float I, float jmax) {
    if (!(jmax <= 3.4028235e38)) return I;
    const float m = leaf_max(I, jmax);
    if (!(m > 0.0)) return 0.0;
    const float a = I / m, b = jmax / m, s = a + b;
    return 2.0 * I * b / (s + sqrt(leaf_max(0.0, s * s - 2.8 * a * b)));
}

// Light absorbed in the shade, dark below the rounding bound of the n summed terms (shaded_part).
float shaded_part(float total, float sunlit, int n_terms) {
    const float r = total - sunlit;
    const float bound = float(n_terms + 2) * 1.1920929e-7 * (total + sunlit);
    return r > bound ? r : 0.0;
}

LeafPhotosynthesisOutput solve_leaf_photosynthesis(LeafPhotosynthesisInput p) {
    const float T = p.temperature;
    const float ca = p.co2;
    const float vcmax = peaked_arrhenius(p.vcmax25, 65330.0, 150000.0, 490.0, T);
    const float jmax = peaked_arrhenius(p.jmax25, 43540.0, 150000.0, 490.0, T);
    const float rd = p.rd25 * arrhenius_factor(46390.0, T);
    const float gamma_star = 42.7 * arrhenius_factor(37830.0, T);
    const float ko = 278.4 * arrhenius_factor(36380.0, T);
    const float kc = 404.9 * arrhenius_factor(79430.0, T);
    const float K = kc * (1.0 + 209.0 / ko);
    const float g0 = p.ball_berry_intercept;

    float ci = 0.7 * ca;
    float gs = g0;
    float an = -rd;
    bool converged = false;
    if (p.max_iterations > 0) {
        const float I = 0.3 * p.apar;
        const float J = electron_transport_rate(I, jmax);
        for (int it = 0; it < p.max_iterations; ++it) {
            const float wc = vcmax * (ci - gamma_star) / (ci + K + 1e-12);
            const float wj = 0.25 * J * (ci - gamma_star) / (ci + 2.0 * gamma_star + 1e-12);
            an = leaf_min(wc, wj) - rd;
            const float a_plus = leaf_max(0.0, an);
            gs = leaf_max(g0, a_plus * p.ball_berry_slope * p.relative_humidity / (ca + 1e-12) + g0);
            const float ci_next = leaf_min(ca, leaf_max(10.0, ca - 1.6 * a_plus / (gs + 1e-12)));
            const bool done = p.tolerance > abs(ci_next - ci);
            ci = ci_next;
            if (done) {
                converged = true;
                break;
            }
        }
    }
    float phi_f = 0.0;
    if (p.quantum_yield > 0.0) {
        const float w = 0.425 * p.apar;
        float y;
        if (w < 1e-6) {
            y = 0.01;
        } else {
            const float x = leaf_min(4.0 * leaf_max(an, 0.0) / w, 0.8);
            const float jref = p.jmax25 / 0.8;
            const float e = leaf_max(0.0, w - jref);
            y = 0.05 / (2.0 * e / (jref + e + 1e-12) + (4.0 * x / 0.8 + 1.0));
        }
        phi_f = p.quantum_yield / 0.03 * y;
    }
    LeafPhotosynthesisOutput o;
    o.an = an;
    o.gs = gs;
    o.ci = ci;
    o.phi_f = phi_f;
    o.converged = converged;
    return o;
}

LeafEnergyBalanceOutput solve_leaf_energy_balance(LeafEnergyBalanceInput e) {
    float T = e.temperature;
    bool converged = false;
    const float es_coeff = e.emissivity * e.sidedness * kLeafSigma;
    for (int it = 0; it < e.max_iterations; ++it) {
        const float es = saturation_vapor_pressure(T);
        const float F = e.absorbed_shortwave + e.absorbed_longwave - es_coeff * T * T * T * T -
                        e.sensible_coefficient * (T - e.air_temperature) -
                        e.latent_coefficient * (es - e.vapor_pressure) - e.ground_heat;
        const float dF = -(4.0 * e.sidedness * e.emissivity * kLeafSigma * T * T * T) - e.sensible_coefficient -
                         es * saturation_slope_factor(T) * e.latent_coefficient;
        const float h = abs(dF) > 1e-12 ? F / dF : 0.0;
        const float Tn = leaf_min(leaf_max(T - leaf_min(leaf_max(h, -20.0), 20.0), 200.0), 350.0);
        const bool done = e.tolerance > abs(Tn - T);
        T = Tn;
        if (done) {
            converged = true;
            break;
        }
    }
    LeafEnergyBalanceOutput o;
    o.temperature = T;
    o.emitted_longwave = es_coeff * T * T * T * T;
    o.net_radiation = e.absorbed_shortwave + e.absorbed_longwave - o.emitted_longwave;
    o.sensible_heat = (T - e.air_temperature) * e.sensible_coefficient;
    o.latent_heat = (saturation_vapor_pressure(T) - e.vapor_pressure) * e.latent_coefficient;
    o.converged = converged;
    return o;
}

// Sensible and latent heat conductances (W m-2 K-1 and W m-2 Pa-1) at leaf temperature t and conductance gs.
vec2 leaf_heat_conductances(LeafMicroclimate m, float t, float gs) {
    const float rb = 200.0 * sqrt(m.leaf_width / leaf_max(m.wind, 0.1));
    const float rs = (m.pressure * 1000.0 / (kLeafGasConstant * t)) / leaf_max(gs, 1e-12);
    return vec2(m.sidedness * kLeafRhoCp / rb, m.stomata_sides * kLeafRhoCp / kLeafPsychrometric / (rb + rs));
}

CoupledLeafState evaluate_coupled_leaf(LeafPhotosynthesisInput p, LeafMicroclimate m) {
    const LeafPhotosynthesisOutput ph = solve_leaf_photosynthesis(p);
    const float T = p.temperature;
    const vec2 g = leaf_heat_conductances(m, T, ph.gs);
    CoupledLeafState s;
    s.an = ph.an;
    s.gs = ph.gs;
    s.ci = ph.ci;
    s.phi_f = ph.phi_f;
    s.converged = ph.converged ? 1 : 0;
    s.temperature = T;
    s.net_radiation = m.absorbed_shortwave + m.absorbed_longwave - m.emissivity * m.sidedness * kLeafSigma * T * T * T * T;
    s.sensible_heat = (T - m.air_temperature) * g.x;
    s.latent_heat = (saturation_vapor_pressure(T) - m.vapor_pressure) * g.y;
    return s;
}

CoupledLeafState solve_coupled_leaf(LeafPhotosynthesisInput p, LeafMicroclimate m) {
    float T = p.temperature;
    bool outer_converged = false;
    for (int it = 0; it < p.max_iterations; ++it) {
        p.temperature = T;
        const LeafPhotosynthesisOutput ph = solve_leaf_photosynthesis(p);
        const vec2 g = leaf_heat_conductances(m, T, ph.gs);
        const float es = saturation_vapor_pressure(T);
        const float F = m.absorbed_shortwave + m.absorbed_longwave - m.emissivity * m.sidedness * kLeafSigma * T * T * T * T -
                        g.x * (T - m.air_temperature) - g.y * (es - m.vapor_pressure);
        const float dF = -(4.0 * m.sidedness * m.emissivity * kLeafSigma * T * T * T) - g.x -
                         es * saturation_slope_factor(T) * g.y;
        const float h = abs(dF) > 1e-12 ? F / dF : 0.0;
        const float Tn = leaf_min(leaf_max(T - leaf_min(leaf_max(h, -10.0), 10.0), 200.0), 350.0);
        const bool done = p.tolerance > abs(Tn - T);
        T = Tn;
        if (done) {
            outer_converged = true;
            break;
        }
    }
    p.temperature = T;
    CoupledLeafState s = evaluate_coupled_leaf(p, m);
    s.converged = (outer_converged && s.converged != 0) ? 1 : 0;
    return s;
}

// Photon flux per unit energy (umol J-1) of a band at wavelength_nm.
float par_photon_factor(float wavelength_nm) { return wavelength_nm * 1e-9 / 0.11962656 * 1000000.0; }

#ifdef VEXA_LEAF_TOP
TwoLeafPhotosynthesisOutput solve_two_leaf_photosynthesis(
    int n_bands, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool is_active,
    bool fluorescent, float vcmax25, float jmax25, float rd25, float ball_berry_slope, float ball_berry_intercept,
    float quantum_yield, float co2, float relative_humidity, int max_iterations, float tolerance) {
    const float fs = sunlit_fraction;
    TwoLeafPhotosynthesisOutput o;
    o.temperature = (1.0 - fs) * temperature_shaded + fs * temperature_sunlit;
    o.an = 0.0;
    o.gs = 0.0;
    o.phi_f = 0.0;
    o.apar = 0.0;
    o.temperature_sunlit = temperature_sunlit;
    o.temperature_shaded = temperature_shaded;
    o.sunlit_fraction = fs;
    o.apar_sunlit = 0.0;
    o.apar_shaded = 0.0;
    o.an_sunlit = 0.0;
    o.an_shaded = 0.0;
    o.active_word = is_active ? 1u : 0u;
    o.converged = 0u;
    if (!is_active) return o;
    float apar = 0.0, direct = 0.0;
    int n_par = 0;
    for (int k = 0; k < n_bands; ++k) {
        const float wl = VEXA_LEAF_WAVELENGTH(k);
        if (wl >= 400.0 && wl <= 700.0) {
            const float c = par_photon_factor(wl);
            apar += (VEXA_LEAF_TOP(k) + VEXA_LEAF_BOTTOM(k)) * c;
            direct += c * VEXA_LEAF_DIRECT(k);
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
    L.quantum_yield = fluorescent ? quantum_yield : 0.0;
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
    o.an = (1.0 - fs) * shade.an + fs * sun.an;
    o.gs = (1.0 - fs) * shade.gs + fs * sun.gs;
    o.phi_f = fluorescent ? (1.0 - fs) * shade.phi_f + fs * sun.phi_f : 0.0;
    o.converged = (sun.converged && shade.converged) ? 1u : 0u;
    return o;
}
#endif

#endif
