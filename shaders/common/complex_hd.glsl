// Twin of physics/complex_hd.hpp in single precision: a complex number is a vec2 (x real, y imaginary).
// Sums and scalar products are the vec2 operators; these are the rest.
#ifndef VEXA_COMPLEX_HD_GLSL
#define VEXA_COMPLEX_HD_GLSL

vec2 cmul(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }

// Smith's division: no overflow of |b|^2 for large denominators.
vec2 cdiv(vec2 a, vec2 b) {
    if (abs(b.x) >= abs(b.y)) {
        const float r = b.y / b.x;
        const float d = b.x + b.y * r;
        return vec2((a.x + a.y * r) / d, (a.y - a.x * r) / d);
    }
    const float r = b.x / b.y;
    const float d = b.x * r + b.y;
    return vec2((a.x * r + a.y) / d, (a.y * r - a.x) / d);
}

vec2 cconj(vec2 a) { return vec2(a.x, -a.y); }
float cabs2(vec2 a) { return a.x * a.x + a.y * a.y; }
float cabs(vec2 a) { return sqrt(a.x * a.x + a.y * a.y); }
vec2 ctimes_i(vec2 a) { return vec2(-a.y, a.x); }

// Principal square root (non-negative real part; imaginary part carries the sign of a.y).
vec2 csqrt(vec2 a) {
    const float m = sqrt(a.x * a.x + a.y * a.y);
    const float g = sqrt(max(0.0, (m + a.x) * 0.5));
    float h = sqrt(max(0.0, (m - a.x) * 0.5));
    if (a.y < 0.0) h = -h;
    return vec2(g, h);
}

vec2 ccos(vec2 a) { return vec2(cos(a.x) * cosh(a.y), -sin(a.x) * sinh(a.y)); }
vec2 csin(vec2 a) { return vec2(sin(a.x) * cosh(a.y), cos(a.x) * sinh(a.y)); }

#endif
