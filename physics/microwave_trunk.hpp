#pragma once
// Finite dielectric cylinder scattering of a tree trunk (modal series of the infinite cylinder at oblique
// incidence times a finite-length factor) and the trunk-ground double bounce, with the Bessel functions it needs.
#include <cmath>

#include "physics/complex_hd.hpp"
#include "physics/hd.hpp"
#include "physics/microwave_dielectric.hpp"
#include "physics/vec3.hpp"

namespace vexa::microwave {

constexpr int kBesselOrders = 32;  // tables hold orders 0..31
constexpr int kCylinderOrders = 30;
constexpr int kMaxRecurrenceStart = 598;  // start orders beyond 80 serve arguments above 60 (thick trunks, C/X band)

// Start order of the downward recurrence: |x| + 20 within [51, 80]. Arguments above 60 lie beyond the turning
// point of order 80, where a start at 80 returns a mix of J and Y; they start far enough above |x| instead.
VEXA_HD inline int bessel_recurrence_start(double ax) {
    if (!(ax < 1e6)) return kMaxRecurrenceStart;  // also NaN: keeps the conversion to int defined
    int n = static_cast<int>(floor(ax)) + 20;
    if (n < 51) return 51;
    if (n <= 80) return n;
    n += static_cast<int>(ceil(8.0 * cbrt(ax)));
    return n > kMaxRecurrenceStart ? kMaxRecurrenceStart : n;
}

// J_0..J_31 of a real argument: Miller's downward recurrence normalised by J0 + 2 (J2 + J4 + ...).
VEXA_HD inline void bessel_j_series(float x, float* j_out) {
    for (int n = 0; n < kBesselOrders; ++n) j_out[n] = 0.0f;
    if (fabsf(x) < 1e-12f) {
        j_out[0] = 1.0f;
        return;
    }
    const int N = bessel_recurrence_start(fabsf(x));
    float j[kMaxRecurrenceStart + 2];
    for (int k = 0; k <= N + 1; ++k) j[k] = 0.0f;
    j[N + 1] = 0.0f;
    j[N] = 1e-30f;
    for (int k = N; k >= 1; --k) {
        j[k - 1] = (2.0f * static_cast<float>(k) / x) * j[k] - j[k + 1];
        if (fabsf(j[k - 1]) > 1e30f)
            for (int i = k - 1; i <= N + 1; ++i) j[i] *= 1e-30f;
    }
    float norm = j[0];
    for (int k = 2; k <= N; k += 2) norm += 2.0f * j[k];
    for (int n = 0; n < kBesselOrders; ++n) j_out[n] = j[n] / norm;
}

// Y_0 and Y_1 of x > 0 in single precision: power series below 8, asymptotic form above.
VEXA_HD inline void bessel_y01(float x, float& y0, float& y1) {
    const float pi = 3.14159265358979f;
    if (x < 8.0f) {
        const float h = 0.5f * x;
        const float h2 = h * h;
        const float lg = logf(h) + 0.5772157f;
        float t = 1.0f;   // (x/2)^(2k) / (k!)^2
        float j0 = 1.0f, j1 = h;
        float s0 = 0.0f;  // sum (-1)^(k+1) H_k t_k
        float s1 = h;     // sum (-1)^k (H_k + H_(k+1)) (x/2)^(2k+1) / (k!(k+1)!), k = 0 term: H_1 = 1
        float hk = 0.0f;  // harmonic number H_k
        for (int k = 1; k <= 40; ++k) {
            t *= h2 / static_cast<float>(k * k);
            hk += 1.0f / static_cast<float>(k);
            const float sign = (k & 1) ? 1.0f : -1.0f;  // (-1)^(k+1)
            const float u = t * h / static_cast<float>(k + 1);
            j0 -= sign * t;
            j1 -= sign * u;
            s0 += sign * hk * t;
            s1 -= sign * (2.0f * hk + 1.0f / static_cast<float>(k + 1)) * u;
            if (k > 3 && fabsf(t) < 1e-12f * fabsf(j0)) break;
        }
        y0 = (2.0f / pi) * (lg * j0 + s0);
        y1 = (2.0f / pi) * lg * j1 - 2.0f / (pi * x) - (1.0f / pi) * s1;
        return;
    }
    const float r = 8.0f / x;
    const float z = r * r;
    const float a = sqrtf(2.0f / (pi * x));
    const float p0 = 1.0f - 0.0010986286f * z + 2.7345104e-5f * z * z - 2.0733708e-6f * z * z * z +
                     2.0938872e-7f * z * z * z * z;
    const float q0 = -0.015625f + 1.4304888e-4f * z - 6.9111475e-6f * z * z + 7.621095e-7f * z * z * z -
                     9.349352e-8f * z * z * z * z;
    const float p1 = 1.0f + 0.00183105f * z - 3.5163965e-5f * z * z + 2.4575202e-6f * z * z * z -
                     2.4033702e-7f * z * z * z * z;
    const float q1 = 0.046875f - 2.0026909e-4f * z + 8.449199e-6f * z * z - 8.822899e-7f * z * z * z +
                     1.05787414e-7f * z * z * z * z;
    const float x0 = x - 0.25f * pi, x1 = x - 0.75f * pi;
    y0 = a * (sinf(x0) * p0 + r * cosf(x0) * q0);
    y1 = a * (sinf(x1) * p1 + r * cosf(x1) * q1);
}

// Y_0..Y_31: upward recurrence. Run in double precision: for thin trunks at L band the high orders exceed
// the single-precision range (Y_31(1) is about 1e41).
VEXA_HD inline void bessel_y_series(float x, double* y_out) {
    float y0, y1;
    bessel_y01(x, y0, y1);
    y_out[0] = y0;
    y_out[1] = y1;
    const double xd = x;
    for (int k = 1; k + 1 < kBesselOrders; ++k) y_out[k + 1] = (2.0 * k / xd) * y_out[k] - y_out[k - 1];
}

namespace detail {

// Hankel's asymptotic expansion of J_0 for large |z| (Re z >= 0), summed to its smallest term.
VEXA_HD inline Complexd bessel_j0_asymptotic(Complexd z) {
    const double pi = 3.14159265358979323846;
    const Complexd iz = Complexd{1.0, 0.0} / z;
    Complexd p{1.0, 0.0}, q{0.0, 0.0};
    Complexd zk{1.0, 0.0};  // z^-k
    double a = 1.0;          // a_k(0)
    double last = 1e300;
    for (int k = 1; k < 200; ++k) {
        a *= -static_cast<double>((2 * k - 1) * (2 * k - 1)) / (8.0 * k);
        zk = zk * iz;
        const Complexd term = zk * a;
        const double mag = cabs(term);
        if (mag > last) break;  // the series has started to diverge
        last = mag;
        // P gathers (-1)^m a_2m z^-2m, Q gathers (-1)^m a_(2m+1) z^-(2m+1).
        const int m = k / 2;
        const double sign = (m & 1) ? -1.0 : 1.0;
        if (k & 1)
            q += term * sign;
        else
            p += term * sign;
        if (mag < 1e-17) break;
    }
    const Complexd chi = z - Complexd{0.25 * pi, 0.0};
    const Complexd pref = csqrt(Complexd{2.0 / pi, 0.0} / z);
    return pref * (ccos(chi) * p - csin(chi) * q);
}

}  // namespace detail

// J_0 of a complex argument in double precision. The power series cancels catastrophically once |z| grows
// (J_0(37 + 0.3i) loses every digit), so large arguments use the asymptotic expansion instead.
VEXA_HD inline Complexd bessel_j0_complex(Complexd z) {
    if (cabs(z) >= 12.0) {
        // J_0 is even: evaluate in the right half-plane where the expansion holds.
        if (z.re < 0.0) z = -z;
        return detail::bessel_j0_asymptotic(z);
    }
    const Complexd w = z * z * (-0.25);
    Complexd term{1.0, 0.0}, sum{1.0, 0.0};
    for (int k = 1; k <= 250; ++k) {
        term = term * w * (1.0 / (static_cast<double>(k) * k));
        sum += term;
        if (k > 8 && cabs(term) < 1e-14 * cabs(sum)) break;
    }
    return sum;
}

namespace detail {

// Miller's downward recurrence for J_0..J_31 of a complex z, all orders sharing one unknown complex factor.
VEXA_HD inline void bessel_j_recurrence_complex(Complexd z, Complexd* j) {
    const int N = bessel_recurrence_start(cabs(z));
    j[N + 1] = Complexd{0.0, 0.0};
    j[N] = Complexd{1e-30, 0.0};
    const Complexd iz = Complexd{1.0, 0.0} / z;
    for (int k = N; k >= 1; --k) {
        j[k - 1] = iz * (2.0 * k) * j[k] - j[k + 1];
        if (abs2(j[k - 1]) > 1e200)
            for (int i = k - 1; i <= N + 1; ++i) j[i] = j[i] * 1e-100;
    }
}

VEXA_HD inline void store_single(const Complexd* j, Complexd scale, Complexd* j_out) {
    for (int n = 0; n < kBesselOrders; ++n) {
        const Complexd v = j[n] * scale;
        j_out[n] = Complexd{static_cast<float>(v.re), static_cast<float>(v.im)};
    }
}

}  // namespace detail

// J_0..J_31 of a complex argument: downward recurrence scaled to the accurate J_0.
VEXA_HD inline void bessel_j_series_complex(Complexd z, Complexd* j_out) {
    for (int n = 0; n < kBesselOrders; ++n) j_out[n] = Complexd{0.0, 0.0};
    if (cabs(z) < 1e-12) {
        j_out[0] = Complexd{1.0, 0.0};
        return;
    }
    Complexd j[kMaxRecurrenceStart + 2];
    detail::bessel_j_recurrence_complex(z, j);
    // Stored at single precision, as the tables of the other Bessel routines.
    detail::store_single(j, bessel_j0_complex(z) / j[0], j_out);
}

// J_0..J_31 of a complex argument up to one common factor, chosen so that the largest of them has magnitude
// 1e30. For a lossy, electrically thick trunk (|Im z| above about 88) the true values exceed the
// single-precision range, while the cylinder series only needs them up to such a factor.
VEXA_HD inline void bessel_j_series_complex_rescaled(Complexd z, Complexd* j_out) {
    Complexd j[kMaxRecurrenceStart + 2];
    detail::bessel_j_recurrence_complex(z, j);
    double largest = 0.0;
    for (int n = 0; n < kBesselOrders; ++n) largest = fmax(largest, cabs(j[n]));
    detail::store_single(j, Complexd{largest > 0.0 ? 1e30 / largest : 1.0, 0.0}, j_out);
}

struct CylinderSeries {
    Complexf t1, t2, t3;
};

struct CylinderScatteringMatrix {
    Complexf s_vv, s_vh, s_hv, s_hh;
};

// Modal sums of an infinite dielectric cylinder at oblique incidence (psi from the plane normal to the axis).
VEXA_HD inline CylinderSeries infinite_cylinder_series(float frequency, float radius, Complexf permittivity, float psi,
                                                       float phi, int orders) {
    CylinderSeries out;
    const double c = cos(static_cast<double>(psi));
    const double s_psi = sin(static_cast<double>(psi));
    if (fabs(c) < 1e-6) return out;
    const double pi = 3.14159265358979323846;
    const double k0a = 2.0 * pi * static_cast<double>(frequency) / 2.998e8 * static_cast<double>(radius);
    const double x = k0a * c;
    const Complexd eps{permittivity.re, fabs(static_cast<double>(permittivity.im))};
    const Complexd em = eps - Complexd{s_psi * s_psi, 0.0};
    const Complexd s = csqrt(em);
    const Complexd y = s * k0a;
    const Complexd q = (Complexd{1.0, 0.0} / em - Complexd{1.0 / (c * c), 0.0}) * (s_psi / k0a);

    float jx_f[kBesselOrders];
    double yx[kBesselOrders];
    Complexd jy[kBesselOrders];
    bessel_j_series(static_cast<float>(x), jx_f);
    bessel_y_series(static_cast<float>(x), yx);
    bessel_j_series_complex(y, jy);
    // Every term of the series is homogeneous of degree zero in the J_n(y) of its order, so a table known only
    // up to a common factor gives the same sums; use one when the true values overflow.
    bool jy_finite = true;
    for (int n = 0; n < kBesselOrders; ++n) jy_finite = jy_finite && std::isfinite(jy[n].re) && std::isfinite(jy[n].im);
    if (!jy_finite) bessel_j_series_complex_rescaled(y, jy);
    double jx[kBesselOrders];
    for (int n = 0; n < kBesselOrders; ++n) jx[n] = jx_f[n];

    if (orders > kBesselOrders - 2) orders = kBesselOrders - 2;
    const Complexd inv_s = Complexd{1.0, 0.0} / s;
    const Complexd eps_s = eps / s;
    Complexd T1{0.0, 0.0}, T2{0.0, 0.0}, T3{0.0, 0.0};
    for (int n = 0; n <= orders; ++n) {
        const double dn = n;
        const double jxn = jx[n];
        const double djx = dn / x * jx[n] - jx[n + 1];
        const Complexd hx{jx[n], yx[n]};
        const Complexd dhx{djx, dn / x * yx[n] - yx[n + 1]};
        const Complexd jyn = jy[n];
        const Complexd djy = jy[n] * (Complexd{dn, 0.0} / y) - jy[n + 1];
        const Complexd A = eps_s * djy * jxn - jyn * (djx / c);
        const Complexd B = inv_s * djy * hx - jyn * dhx * (1.0 / c);
        const Complexd C = eps_s * djy * hx - jyn * dhx * (1.0 / c);
        const Complexd D = inv_s * djy * jxn - jyn * (djx / c);
        const Complexd nq = q * dn;
        const Complexd E = nq * nq * jyn * jyn * jxn * hx;
        const Complexd F = nq * jyn * hx;
        const Complexd det = C * B - F * F;
        // Orders whose Y_n(x) is so large that the determinant overflows contribute nothing (their terms
        // fall off as 1/Y_n); near-singular orders are dropped as well.
        if (!(abs2(det) > 1e-60) || !std::isfinite(det.re) || !std::isfinite(det.im)) continue;
        const Complexd t1n = (E - A * B) / det;
        const Complexd t2n = (E - C * D) / det;
        if (n == 0) {
            T1 += t1n;
            T2 += t2n;
            continue;
        }
        const Complexd t3n = times_i(nq * jyn * jyn * (2.0 / (pi * x)) / (det * c));
        const double sign = (n & 1) ? -1.0 : 1.0;
        const double cn = cos(dn * phi), sn = sin(dn * phi);
        T1 += t1n * (sign * 2.0 * cn);
        T2 += t2n * (sign * 2.0 * cn);
        T3 += times_i(t3n * (sign * 2.0 * sn));
    }
    out.t1 = Complexf{static_cast<float>(T1.re), static_cast<float>(T1.im)};
    out.t2 = Complexf{static_cast<float>(T2.re), static_cast<float>(T2.im)};
    out.t3 = Complexf{static_cast<float>(T3.re), static_cast<float>(T3.im)};
    return out;
}

VEXA_HD inline Vec3f direction_from_angles(float theta, float phi) {
    return Vec3f{sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), cosf(theta)};
}
VEXA_HD inline Vec3f h_polarisation(float phi) { return Vec3f{-sinf(phi), cosf(phi), 0.0f}; }
VEXA_HD inline Vec3f v_polarisation(float theta, float phi) {
    return Vec3f{cosf(theta) * cosf(phi), cosf(theta) * sinf(phi), -sinf(theta)};
}
VEXA_HD inline float clamp_unit(float v) { return fminf(fmaxf(v, -1.0f), 1.0f); }

VEXA_HD inline CylinderScatteringMatrix trunk_cylinder_scattering(float theta_i, float phi_i, float theta_s,
                                                                  float phi_s, float theta_c, float phi_c,
                                                                  float frequency, float radius, float length,
                                                                  Complexf permittivity, int orders) {
    const float pi = 3.14159265358979f;
    const Vec3f ki = direction_from_angles(theta_i, phi_i);
    const Vec3f ks = direction_from_angles(theta_s, phi_s);
    const Vec3f ch = direction_from_angles(theta_c, phi_c);
    const Vec3f hi = h_polarisation(phi_i), vi = v_polarisation(theta_i, phi_i);
    const Vec3f hs = h_polarisation(phi_s), vs = v_polarisation(theta_s, phi_s);
    const Vec3f h_loc_i = normalize(cross(ch, ki));
    const Vec3f v_loc_i = normalize(cross(h_loc_i, ki));
    const Vec3f h_loc_s = normalize(cross(ch, ks));
    const Vec3f v_loc_s = normalize(cross(h_loc_s, ks));
    const float psi = 0.5f * pi - acosf(clamp_unit(-dot(ki, ch)));
    const float beta_s = acosf(clamp_unit(dot(ks, ch)));
    const Vec3f hc = h_polarisation(phi_c), vc = v_polarisation(theta_c, phi_c);
    float ah = -dot(ki, hc), av = -dot(ki, vc);
    float bh = dot(ks, hc), bv = dot(ks, vc);
    const float la = sqrtf(ah * ah + av * av), lb = sqrtf(bh * bh + bv * bv);
    if (la > 0.0f) { ah /= la; av /= la; }
    if (lb > 0.0f) { bh /= lb; bv /= lb; }
    float phi = acosf(clamp_unit(ah * bh + av * bv));
    if (bh * av - bv * ah < 0.0f) phi = -phi;
    const CylinderSeries T = infinite_cylinder_series(frequency, radius, permittivity, fabsf(psi), phi, orders);
    const float k0 = 2.0f * pi * frequency / kSpeedOfLight;
    const float w = cosf(beta_s) + sinf(psi);
    float lf = 1.0f;
    if (!(fabsf(w) < 0.01f)) {
        const float u = k0 * w * length * 0.5f;
        lf = sinf(u) / u;
    }
    const float P = -(sinf(beta_s) * length / (pi * cosf(psi))) * lf;
    const Complexf iT3 = times_i(T.t3);
    const Vec3f pol_in[2] = {vi, hi};
    const Vec3f pol_out[2] = {vs, hs};
    Complexf S[2][2];
    for (int pi_ = 0; pi_ < 2; ++pi_) {
        const float a_v = dot(pol_in[pi_], v_loc_i), a_h = dot(pol_in[pi_], h_loc_i);
        const Complexf Ev = T.t1 * a_v + iT3 * a_h;
        const Complexf Eh = T.t2 * a_h - iT3 * a_v;
        for (int r = 0; r < 2; ++r) {
            const Complexf field = Eh * dot(pol_out[r], h_loc_s) + Ev * dot(pol_out[r], v_loc_s);
            S[r][pi_] = times_i(field) * P;
        }
    }
    return CylinderScatteringMatrix{S[0][0], S[0][1], S[1][0], S[1][1]};
}

struct DoubleBounce {
    float hh = 0.0f, vv = 0.0f;
};

VEXA_HD inline DoubleBounce trunk_ground_double_bounce(const float* soil, float frequency, float radius, float length,
                                                       float trunk_moisture, float trunk_temperature, Vec3f axis,
                                                       Vec3f to_trunk, Vec3f to_ground, Vec3f ground_normal) {
    const float cg = fmaxf(fabsf(dot(to_ground, ground_normal)), 0.001f);
    const float sg = sqrtf(fmaxf(0.0f, 1.0f - cg * cg));
    Complexf eps;
    const int model = soil_dielectric_model(soil);
    if (model == 0)
        eps = soil_permittivity_mironov(frequency, soil[kSoilClay], soil[kSoilMoisture]);
    else if (model == 2)
        eps = soil_permittivity_hallikainen(frequency, soil[kSoilSand], soil[kSoilClay], soil[kSoilMoisture]);
    else
        eps = soil_permittivity_dobson(frequency, soil[kSoilSand], soil[kSoilClay], soil[kSoilMoisture],
                                       soil[kSoilSurfaceTemperature], 1.28f);
    const FresnelPair r = fresnel_reflectivity(cg, conj(eps));
    const float k0 = 2.0f * kPiF * frequency / kSpeedOfLight;
    const float kg = 2.0f * k0 * soil[kSoilRmsHeight] * cg;
    const float g = expf(-(kg * kg));
    const Complexf wood = wood_permittivity(frequency, trunk_moisture, trunk_temperature, 0.5f);
    const float theta_c = acosf(clamp_unit(axis.z));
    const float phi_c = sqrtf(fmaxf(0.0f, 1.0f - axis.z * axis.z)) < 1e-6f ? 0.0f : atan2f(axis.y, axis.x);
    const float theta_i = acosf(clamp_unit(to_trunk.z)), phi_i = atan2f(to_trunk.y, to_trunk.x);
    const float theta_s = acosf(clamp_unit(to_ground.z)), phi_s = atan2f(to_ground.y, to_ground.x);
    const CylinderScatteringMatrix S = trunk_cylinder_scattering(theta_i, phi_i, theta_s, phi_s, theta_c, phi_c,
                                                                 frequency, radius, length, conj(wood),
                                                                 kCylinderOrders);
    const float A = fmaxf(2.0f * radius * length * sg + 4.0f * radius * radius * cg, 1e-6f);
    const float k = 25.132742f / A;
    return DoubleBounce{k * g * r.r_h * abs2(S.s_hh), k * g * r.r_v * abs2(S.s_vv)};
}

}  // namespace vexa::microwave
