#pragma once
// Equal-width binning of a value over [0, extent], shared by the flux maps and source assembly.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa {

// Bin in [0, n) or -1; a value on an inner edge belongs to the upper bin, and values within
// extent * 2^-20 outside [0, extent] fall into the end bins.
VEXA_HD inline int32_t uniform_bin_index(float a, float e, int32_t n) {
    constexpr float kMax = 3.4028235e38f;
    if (n <= 0 || !(e >= 1.1754944e-38f) || e > kMax) return -1;
    if (!(a >= -kMax && a <= kMax)) return -1;
    const float tol = e * 9.5367431640625e-7f;
    if (a < -tol || a > e + tol) return -1;
    const float d = a < 0.0f ? 0.0f : fminf(e, a);
    int32_t g = static_cast<int32_t>(d / e * static_cast<float>(n));
    if (g >= n) g = n - 1;
    if (g > 0 && d < static_cast<float>(g) * e / static_cast<float>(n)) return g - 1 > 0 ? g - 1 : 0;
    if (g < n - 1 && d == static_cast<float>(g + 1) * e / static_cast<float>(n)) g = g + 1;
    return g > 0 ? g : 0;
}

}  // namespace vexa
