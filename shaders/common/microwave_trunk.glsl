// Twin of physics/microwave_trunk.hpp: finite dielectric cylinder scattering of a trunk and the trunk-ground
// double bounce. The device has no double precision, so the parts that need it in C++ are reformulated in
// single precision:
// - Y_n(x) (up to 1e41 and beyond) comes as a mantissa and a power-of-two exponent (scaled recurrence);
// - J_n(y) of the complex interior argument comes only up to a common factor (largest magnitude 1): every
//   term of the cylinder series is homogeneous of degree zero in the J_n(y) of its order, so the sums are
//   the same; the C++ scales to the accurate J_0 instead;
// - an order whose Y_n needed scaling enters the series scaled by its exponent (its terms fall off as
//   2^-e and 2^-2e), so no intermediate value leaves the float range.
#ifndef VEXA_MICROWAVE_TRUNK_GLSL
#define VEXA_MICROWAVE_TRUNK_GLSL
#include "constants.glsl"
#include "microwave_dielectric.glsl"

const int kBesselOrders = 32;
const int kCylinderOrders = 30;
const int kMaxRecurrenceStart = 598;
const int kBesselScaleBits = 100;  // exponent step of the scaled Y recurrence

int bessel_recurrence_start(float ax) {
    if (!(ax < 1e6)) return kMaxRecurrenceStart;
    int n = int(floor(ax)) + 20;
    if (n < 51) return 51;
    if (n <= 80) return n;
    n += int(ceil(8.0 * pow(ax, 1.0 / 3.0)));
    return n > kMaxRecurrenceStart ? kMaxRecurrenceStart : n;
}

// J_0..J_31 of a real argument: Miller's downward recurrence normalised by J0 + 2 (J2 + J4 + ...), keeping
// only the two latest values and the orders below 32.
void bessel_j_series(float x, out float j_out[kBesselOrders]) {
    for (int n = 0; n < kBesselOrders; ++n) j_out[n] = 0.0;
    if (abs(x) < 1e-12) {
        j_out[0] = 1.0;
        return;
    }
    const int N = bessel_recurrence_start(abs(x));
    float above = 0.0;  // j[k + 1]
    float here = 1e-30; // j[k]
    float even_sum = (N % 2 == 0) ? here : 0.0;
    if (N < kBesselOrders) j_out[N] = here;
    for (int k = N; k >= 1; --k) {
        float below = (2.0 * float(k) / x) * here - above;
        if (abs(below) > 1e30) {
            below *= 1e-30;
            here *= 1e-30;
            above *= 1e-30;
            even_sum *= 1e-30;
            for (int n = 0; n < kBesselOrders; ++n) j_out[n] *= 1e-30;
        }
        above = here;
        here = below;
        const int m = k - 1;
        if (m < kBesselOrders) j_out[m] = here;
        if (m >= 2 && m % 2 == 0) even_sum += here;
    }
    const float norm = here + 2.0 * even_sum;
    for (int n = 0; n < kBesselOrders; ++n) j_out[n] /= norm;
}

// Y_0 and Y_1 of x > 0: power series below 8, asymptotic form above (single precision, as in C++).
void bessel_y01(float x, out float y0, out float y1) {
    const float pi = 3.14159265358979;
    if (x < 8.0) {
        const float h = 0.5 * x;
        const float h2 = h * h;
        const float lg = log(h) + 0.5772157;
        float t = 1.0;
        float j0 = 1.0, j1 = h;
        float s0 = 0.0;
        float s1 = h;
        float hk = 0.0;
        for (int k = 1; k <= 40; ++k) {
            t *= h2 / float(k * k);
            hk += 1.0 / float(k);
            const float sign = (k & 1) != 0 ? 1.0 : -1.0;
            const float u = t * h / float(k + 1);
            j0 -= sign * t;
            j1 -= sign * u;
            s0 += sign * hk * t;
            s1 -= sign * (2.0 * hk + 1.0 / float(k + 1)) * u;
            if (k > 3 && abs(t) < 1e-12 * abs(j0)) break;
        }
        y0 = (2.0 / pi) * (lg * j0 + s0);
        y1 = (2.0 / pi) * lg * j1 - 2.0 / (pi * x) - (1.0 / pi) * s1;
        return;
    }
    const float r = 8.0 / x;
    const float z = r * r;
    const float a = sqrt(2.0 / (pi * x));
    const float p0 = 1.0 - 0.0010986286 * z + 2.7345104e-5 * z * z - 2.0733708e-6 * z * z * z + 2.0938872e-7 * z * z * z * z;
    const float q0 = -0.015625 + 1.4304888e-4 * z - 6.9111475e-6 * z * z + 7.621095e-7 * z * z * z - 9.349352e-8 * z * z * z * z;
    const float p1 = 1.0 + 0.00183105 * z - 3.5163965e-5 * z * z + 2.4575202e-6 * z * z * z - 2.4033702e-7 * z * z * z * z;
    const float q1 = 0.046875 - 2.0026909e-4 * z + 8.449199e-6 * z * z - 8.822899e-7 * z * z * z + 1.05787414e-7 * z * z * z * z;
    const float x0 = x - 0.25 * pi, x1 = x - 0.75 * pi;
    y0 = a * (sin(x0) * p0 + r * cos(x0) * q0);
    y1 = a * (sin(x1) * p1 + r * cos(x1) * q1);
}

// Y_0..Y_31 by the upward recurrence, scaled: Y_n = y_out[n] * 2^(e_out[n]). When a value passes 2^100
// the two latest are scaled down by 2^-100 and the later orders carry the larger exponent.
void bessel_y_series(float x, out float y_out[kBesselOrders], out int e_out[kBesselOrders]) {
    float y0, y1;
    bessel_y01(x, y0, y1);
    y_out[0] = y0;
    y_out[1] = y1;
    e_out[0] = 0;
    e_out[1] = 0;
    float prev = y0, cur = y1;
    int e = 0;
    for (int k = 1; k + 1 < kBesselOrders; ++k) {
        float next = (2.0 * float(k) / x) * cur - prev;
        if (abs(next) > 1.2676506e30) {  // 2^100
            next *= 7.888609e-31;          // 2^-100
            cur *= 7.888609e-31;
            e += kBesselScaleBits;
        }
        prev = cur;
        cur = next;
        y_out[k + 1] = cur;
        e_out[k + 1] = e;
    }
}

// J_0..J_31 of a complex argument up to one common factor: the largest has magnitude 1.
void bessel_j_series_complex_rescaled(vec2 z, out vec2 j_out[kBesselOrders]) {
    for (int n = 0; n < kBesselOrders; ++n) j_out[n] = vec2(0.0);
    if (cabs(z) < 1e-12) {
        j_out[0] = vec2(1.0, 0.0);
        return;
    }
    const int N = bessel_recurrence_start(cabs(z));
    const vec2 iz = cdiv(vec2(1.0, 0.0), z);
    vec2 above = vec2(0.0);
    vec2 here = vec2(1e-30, 0.0);
    if (N < kBesselOrders) j_out[N] = here;
    for (int k = N; k >= 1; --k) {
        vec2 below = cmul(iz * (2.0 * float(k)), here) - above;
        if (max(abs(below.x), abs(below.y)) > 1e15) {
            below *= 1e-15;
            here *= 1e-15;
            above *= 1e-15;
            for (int n = 0; n < kBesselOrders; ++n) j_out[n] *= 1e-15;
        }
        above = here;
        here = below;
        if (k - 1 < kBesselOrders) j_out[k - 1] = here;
    }
    float largest = 0.0;
    for (int n = 0; n < kBesselOrders; ++n) largest = max(largest, max(abs(j_out[n].x), abs(j_out[n].y)));
    if (largest > 0.0) {
        float big = 0.0;
        for (int n = 0; n < kBesselOrders; ++n) {
            j_out[n] /= largest;
            big = max(big, cabs(j_out[n]));
        }
        for (int n = 0; n < kBesselOrders; ++n) j_out[n] /= big;
    }
}

struct CylinderSeries {
    vec2 t1;
    vec2 t2;
    vec2 t3;
};

struct CylinderScatteringMatrix {
    vec2 s_vv;
    vec2 s_vh;
    vec2 s_hv;
    vec2 s_hh;
};

bool finite2(vec2 a) { return !isnan(a.x) && !isnan(a.y) && !isinf(a.x) && !isinf(a.y); }

// Modal sums of an infinite dielectric cylinder at oblique incidence (psi from the plane normal to the axis).
CylinderSeries infinite_cylinder_series(float frequency, float radius, vec2 permittivity, float psi, float phi,
                                        int orders) {
    CylinderSeries out_s;
    out_s.t1 = vec2(0.0);
    out_s.t2 = vec2(0.0);
    out_s.t3 = vec2(0.0);
    const float c = cos(psi);
    const float s_psi = sin(psi);
    if (abs(c) < 1e-6) return out_s;
    const float pi = 3.14159265358979;
    const float k0a = 2.0 * pi * frequency / 2.998e8 * radius;
    const float x = k0a * c;
    const vec2 eps = vec2(permittivity.x, abs(permittivity.y));
    const vec2 em = eps - vec2(s_psi * s_psi, 0.0);
    const vec2 s = csqrt(em);
    const vec2 y = s * k0a;
    const vec2 q = (cdiv(vec2(1.0, 0.0), em) - vec2(1.0 / (c * c), 0.0)) * (s_psi / k0a);

    float jx[kBesselOrders];
    float yx[kBesselOrders];
    int ex[kBesselOrders];
    vec2 jy[kBesselOrders];
    bessel_j_series(x, jx);
    bessel_y_series(x, yx, ex);
    bessel_j_series_complex_rescaled(y, jy);

    if (orders > kBesselOrders - 2) orders = kBesselOrders - 2;
    const vec2 inv_s = cdiv(vec2(1.0, 0.0), s);
    const vec2 eps_s = cdiv(eps, s);
    vec2 T1 = vec2(0.0), T2 = vec2(0.0), T3 = vec2(0.0);
    for (int n = 0; n <= orders; ++n) {
        const float dn = float(n);
        // Y_n and Y_(n+1) on the scale of the larger exponent; the order's terms carry 2^-e (t1, t2) and
        // 2^-2e (t3).
        const int e = max(ex[n], ex[n + 1]);
        const float sc = exp2(-float(e));
        const float yn = yx[n] * exp2(float(ex[n] - e));
        const float yn1 = yx[n + 1] * exp2(float(ex[n + 1] - e));
        const float jxn = jx[n];
        const float djx = dn / x * jx[n] - jx[n + 1];
        const vec2 hx = vec2(jx[n] * sc, yn);
        const vec2 dhx = vec2(djx * sc, dn / x * yn - yn1);
        const vec2 jyn = jy[n];
        const vec2 djy = cmul(jy[n], cdiv(vec2(1.0, 0.0), y) * dn) - jy[n + 1];
        const vec2 A = cmul(cmul(eps_s, djy), vec2(jxn, 0.0)) - jyn * (djx / c);
        const vec2 B = cmul(cmul(inv_s, djy), hx) - cmul(jyn, dhx) * (1.0 / c);
        const vec2 C = cmul(cmul(eps_s, djy), hx) - cmul(jyn, dhx) * (1.0 / c);
        const vec2 D = cmul(cmul(inv_s, djy), vec2(jxn, 0.0)) - jyn * (djx / c);
        const vec2 nq = q * dn;
        const vec2 E = cmul(cmul(cmul(nq, nq), cmul(jyn, jyn)), hx * jxn);
        const vec2 F = cmul(cmul(nq, jyn), hx);
        const vec2 det = cmul(C, B) - cmul(F, F);
        if (!(cabs2(det) > 0.0) || !finite2(det)) continue;
        const vec2 t1n = cdiv(E - cmul(A, B), det) * sc;
        const vec2 t2n = cdiv(E - cmul(C, D), det) * sc;
        if (n == 0) {
            T1 += t1n;
            T2 += t2n;
            continue;
        }
        const vec2 t3n = ctimes_i(cdiv(cmul(nq, cmul(jyn, jyn)) * (2.0 / (pi * x)), det * c) * (sc * sc));
        const float sign = (n & 1) != 0 ? -1.0 : 1.0;
        const float cn = cos(dn * phi), sn = sin(dn * phi);
        T1 += t1n * (sign * 2.0 * cn);
        T2 += t2n * (sign * 2.0 * cn);
        T3 += ctimes_i(t3n * (sign * 2.0 * sn));
    }
    out_s.t1 = T1;
    out_s.t2 = T2;
    out_s.t3 = T3;
    return out_s;
}

vec3 direction_from_angles(float theta, float phi) { return vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta)); }
vec3 h_polarisation(float phi) { return vec3(-sin(phi), cos(phi), 0.0); }
vec3 v_polarisation(float theta, float phi) { return vec3(cos(theta) * cos(phi), cos(theta) * sin(phi), -sin(theta)); }
float clamp_unit(float v) { return min(max(v, -1.0), 1.0); }
vec3 normalize_or_keep(vec3 a) {
    const float l = length(a);
    return l > 0.0 ? a / l : a;
}

CylinderScatteringMatrix trunk_cylinder_scattering(float theta_i, float phi_i, float theta_s, float phi_s,
                                                   float theta_c, float phi_c, float frequency, float radius,
                                                   float length_m, vec2 permittivity, int orders) {
    const float pi = 3.14159265358979;
    const vec3 ki = direction_from_angles(theta_i, phi_i);
    const vec3 ks = direction_from_angles(theta_s, phi_s);
    const vec3 ch = direction_from_angles(theta_c, phi_c);
    const vec3 hi = h_polarisation(phi_i), vi = v_polarisation(theta_i, phi_i);
    const vec3 hs = h_polarisation(phi_s), vs = v_polarisation(theta_s, phi_s);
    const vec3 h_loc_i = normalize_or_keep(cross(ch, ki));
    const vec3 v_loc_i = normalize_or_keep(cross(h_loc_i, ki));
    const vec3 h_loc_s = normalize_or_keep(cross(ch, ks));
    const vec3 v_loc_s = normalize_or_keep(cross(h_loc_s, ks));
    const float psi = 0.5 * pi - acos(clamp_unit(-dot(ki, ch)));
    const float beta_s = acos(clamp_unit(dot(ks, ch)));
    const vec3 hc = h_polarisation(phi_c), vc = v_polarisation(theta_c, phi_c);
    float ah = -dot(ki, hc), av = -dot(ki, vc);
    float bh = dot(ks, hc), bv = dot(ks, vc);
    const float la = sqrt(ah * ah + av * av), lb = sqrt(bh * bh + bv * bv);
    if (la > 0.0) {
        ah /= la;
        av /= la;
    }
    if (lb > 0.0) {
        bh /= lb;
        bv /= lb;
    }
    float phi = acos(clamp_unit(ah * bh + av * bv));
    if (bh * av - bv * ah < 0.0) phi = -phi;
    const CylinderSeries T = infinite_cylinder_series(frequency, radius, permittivity, abs(psi), phi, orders);
    const float k0 = 2.0 * pi * frequency / kSpeedOfLight;
    const float w = cos(beta_s) + sin(psi);
    float lf = 1.0;
    if (!(abs(w) < 0.01)) {
        const float u = k0 * w * length_m * 0.5;
        lf = sin(u) / u;
    }
    const float P = -(sin(beta_s) * length_m / (pi * cos(psi))) * lf;
    const vec2 iT3 = ctimes_i(T.t3);
    vec3 pol_in[2] = vec3[2](vi, hi);
    vec3 pol_out[2] = vec3[2](vs, hs);
    vec2 S[4];
    for (int p = 0; p < 2; ++p) {
        const float a_v = dot(pol_in[p], v_loc_i), a_h = dot(pol_in[p], h_loc_i);
        const vec2 Ev = T.t1 * a_v + iT3 * a_h;
        const vec2 Eh = T.t2 * a_h - iT3 * a_v;
        for (int r = 0; r < 2; ++r) {
            const vec2 field = Eh * dot(pol_out[r], h_loc_s) + Ev * dot(pol_out[r], v_loc_s);
            S[2 * r + p] = ctimes_i(field) * P;
        }
    }
    CylinderScatteringMatrix m;
    m.s_vv = S[0];
    m.s_vh = S[1];
    m.s_hv = S[2];
    m.s_hh = S[3];
    return m;
}

// The trunk factor of the double bounce: k |S_hh|^2 and k |S_vv|^2, k = 8 pi / (illuminated area); the
// ground factor g R_H, g R_V multiplies it (trunk_ground_double_bounce).
vec2 trunk_double_bounce_factor(float frequency, float radius, float length_m, float trunk_moisture,
                                float trunk_temperature, vec3 axis, vec3 to_trunk, vec3 to_ground, vec3 ground_normal) {
    const float cg = max(abs(dot(to_ground, ground_normal)), 0.001);
    const float sg = sqrt(max(0.0, 1.0 - cg * cg));
    const vec2 wood = wood_permittivity(frequency, trunk_moisture, trunk_temperature, 0.5);
    const float theta_c = acos(clamp_unit(axis.z));
    const float phi_c = sqrt(max(0.0, 1.0 - axis.z * axis.z)) < 1e-6 ? 0.0 : atan2_c(axis.y, axis.x);
    const float theta_i = acos(clamp_unit(to_trunk.z)), phi_i = atan2_c(to_trunk.y, to_trunk.x);
    const float theta_s = acos(clamp_unit(to_ground.z)), phi_s = atan2_c(to_ground.y, to_ground.x);
    const CylinderScatteringMatrix S = trunk_cylinder_scattering(theta_i, phi_i, theta_s, phi_s, theta_c, phi_c,
                                                                 frequency, radius, length_m, cconj(wood),
                                                                 kCylinderOrders);
    const float A = max(2.0 * radius * length_m * sg + 4.0 * radius * radius * cg, 1e-6);
    const float k = 25.132742 / A;
    return vec2(k * cabs2(S.s_hh), k * cabs2(S.s_vv));
}

// Ground factor of the double bounce: g R_H and g R_V of the soil at the ground cosine cg.
vec2 double_bounce_ground_factor(float soil[kSoilParameterCount], float frequency, float cg) {
    cg = max(cg, 0.001);
    const vec2 eps = soil_model_permittivity(soil, frequency, soil[kSoilSurfaceTemperature], true);
    const FresnelPair r = fresnel_reflectivity(cg, cconj(eps));
    const float k0 = 2.0 * kPiF * frequency / kSpeedOfLight;
    const float kg = 2.0 * k0 * soil[kSoilRmsHeight] * cg;
    const float g = exp(-(kg * kg));
    return vec2(g * r.r_h, g * r.r_v);
}

// Trunk-ground double bounce (hh, vv): the ground factor times the trunk factor.
vec2 trunk_ground_double_bounce(float soil[kSoilParameterCount], float frequency, float radius, float length_m,
                                float trunk_moisture, float trunk_temperature, vec3 axis, vec3 to_trunk,
                                vec3 to_ground, vec3 ground_normal) {
    const vec2 ground = double_bounce_ground_factor(soil, frequency, abs(dot(to_ground, ground_normal)));
    return ground * trunk_double_bounce_factor(frequency, radius, length_m, trunk_moisture, trunk_temperature, axis,
                                               to_trunk, to_ground, ground_normal);
}

#endif
