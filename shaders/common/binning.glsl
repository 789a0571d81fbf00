// Equal-width binning of physics/binning.hpp.
#ifndef VEXA_BINNING_GLSL
#define VEXA_BINNING_GLSL

int uniform_bin_index(float a, float e, int n) {
    const float kMaxFloat = 3.4028235e38;
    if (n <= 0 || !(e >= 1.1754944e-38) || e > kMaxFloat) return -1;
    if (!(a >= -kMaxFloat && a <= kMaxFloat)) return -1;
    const float tol = e * 9.5367431640625e-7;  // 2^-20
    if (a < -tol || a > e + tol) return -1;
    const float d = a < 0.0 ? 0.0 : min(e, a);
    const float nf = float(n);
    int g = int(d / e * nf);
    if (g >= n) g = n - 1;
    if (g > 0 && d < float(g) * e / nf) return g - 1 > 0 ? g - 1 : 0;
    if (g < n - 1 && d == float(g + 1) * e / nf) g = g + 1;
    return g > 0 ? g : 0;
}

#endif
