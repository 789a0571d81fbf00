#pragma once
// Equal-width binning with exact edges, shared by the flux maps and the SIF source assembly.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa {

// Bin of value a over [0, e] split into n equal bins; -1 outside (beyond a tolerance of e * 2^-20) or not finite.
// A value exactly on an inner edge belongs to the upper bin.
VEXA_HD inline int32_t uniform_bin_index(float a, float e, int32_t n) {
    const float kMaxFloat = 3.4028235e38f;
    if (n <= 0 || !(e >= 1.1754944e-38f) || e > kMaxFloat) return -1;
    if (!(a >= -kMaxFloat && a <= kMaxFloat)) return -1;
    const float tol = e * 9.5367431640625e-7f;  // 2^-20
    if (a < -tol || a > e + tol) return -1;
    const float d = a < 0.0f ? 0.0f : fminf(e, a);
    const float nf = static_cast<float>(n);
    int32_t g = static_cast<int32_t>(d / e * nf);
    if (g >= n) g = n - 1;
    if (g > 0 && d < static_cast<float>(g) * e / nf) return g - 1 > 0 ? g - 1 : 0;
    if (g < n - 1 && d == static_cast<float>(g + 1) * e / nf) g = g + 1;
    return g > 0 ? g : 0;
}

}  // namespace vexa
