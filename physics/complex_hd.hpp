/*
 * Gives host and device code complex arithmetic on a plain pair of real numbers. The functions
 * take their operands by value and return a new number, except +=, which updates its left side.
 * Products and quotients with a real factor work on the two parts directly instead of going
 * through a complex operand.
 */
#pragma once
// A minimal complex number usable in host and device code (std::complex is not available on every device).
#include <cmath>

#include "physics/hd.hpp"

namespace vexa {

template <class T>
struct Complex {
    // Default construction gives zero. The type stays an aggregate, which the {re, im} returns
    // below rely on.
    T re = T(0), im = T(0);
};

using Complexf = Complex<float>;
using Complexd = Complex<double>;

template <class T>
VEXA_HD inline Complex<T> cmake(T re, T im) {
    return Complex<T>{re, im};
}
template <class T>
VEXA_HD inline Complex<T> operator+(Complex<T> a, Complex<T> b) {
    return {a.re + b.re, a.im + b.im};
}
template <class T>
VEXA_HD inline Complex<T> operator-(Complex<T> a, Complex<T> b) {
    return {a.re - b.re, a.im - b.im};
}
template <class T>
VEXA_HD inline Complex<T> operator-(Complex<T> a) {
    return {-a.re, -a.im};
}
template <class T>
VEXA_HD inline Complex<T> operator*(Complex<T> a, Complex<T> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
// T is deduced from both operands, so the real factor must have the same type as the parts: a
// Complexf times a double does not compile.
template <class T>
VEXA_HD inline Complex<T> operator*(Complex<T> a, T s) {
    return {a.re * s, a.im * s};
}
template <class T>
VEXA_HD inline Complex<T> operator*(T s, Complex<T> a) {
    return {a.re * s, a.im * s};
}
template <class T>
VEXA_HD inline Complex<T>& operator+=(Complex<T>& a, Complex<T> b) {
    a.re += b.re;
    a.im += b.im;
    return a;
}
// Smith's division: no overflow of |b|^2 for large denominators.
template <class T>
VEXA_HD inline Complex<T> operator/(Complex<T> a, Complex<T> b) {
    // Dividing by the larger part keeps |r| at most 1. For (1 + 2i) / (3 + 4i) the second branch
    // applies: r = 0.75, d = 6.25, and the result is 0.44 + 0.08i.
    if (std::fabs(b.re) >= std::fabs(b.im)) {
        const T r = b.im / b.re;
        const T d = b.re + b.im * r;
        return {(a.re + a.im * r) / d, (a.im - a.re * r) / d};
    }
    const T r = b.re / b.im;
    const T d = b.re * r + b.im;
    return {(a.re * r + a.im) / d, (a.im * r - a.re) / d};
}
template <class T>
VEXA_HD inline Complex<T> operator/(Complex<T> a, T s) {
    return {a.re / s, a.im / s};
}
template <class T>
VEXA_HD inline Complex<T> conj(Complex<T> a) {
    return {a.re, -a.im};
}
// Squared magnitude, for callers that can do without the square root of cabs.
template <class T>
VEXA_HD inline T abs2(Complex<T> a) {
    return a.re * a.re + a.im * a.im;
}
template <class T>
VEXA_HD inline T cabs(Complex<T> a) {
    return std::sqrt(a.re * a.re + a.im * a.im);
}
// i * a
template <class T>
VEXA_HD inline Complex<T> times_i(Complex<T> a) {
    return {-a.im, a.re};
}
// Principal square root (non-negative real part; imaginary part carries the sign of a.im).
template <class T>
VEXA_HD inline Complex<T> csqrt(Complex<T> a) {
    const T m = std::sqrt(a.re * a.re + a.im * a.im);
    // Rounding can leave m just below |a.re|, so fmax keeps a tiny negative number out of the
    // root, which would give NaN. For -3 - 4i: m = 5, g = 1, h = 2, then the sign flip gives 1 -
    // 2i.
    const T g = std::sqrt(std::fmax(T(0), (m + a.re) / T(2)));
    T h = std::sqrt(std::fmax(T(0), (m - a.re) / T(2)));
    // A zero imaginary part keeps h non-negative, so the root of -4 is +2i.
    if (a.im < T(0)) h = -h;
    return {g, h};
}
template <class T>
VEXA_HD inline Complex<T> ccos(Complex<T> a) {
    // Follows cos(x + iy) = cos x cosh y - i sin x sinh y; the parts grow exponentially with
    // |a.im|.
    return {std::cos(a.re) * std::cosh(a.im), -std::sin(a.re) * std::sinh(a.im)};
}
template <class T>
VEXA_HD inline Complex<T> csin(Complex<T> a) {
    return {std::sin(a.re) * std::cosh(a.im), std::cos(a.re) * std::sinh(a.im)};
}

}  // namespace vexa
