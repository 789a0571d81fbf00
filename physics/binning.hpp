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

// Orientation bin (theta_bins x phi_bins over the upper hemisphere, theta-major) of a normal folded into
// the upper hemisphere, or -1 when it has no direction.
VEXA_HD inline int32_t sif_orientation_bin(float nx, float ny, float nz, int32_t theta_bins, int32_t phi_bins) {
    float len = sqrtf(nx * nx + ny * ny + nz * nz);
    if (!(len > 0.0f) || len > 3.4028235e38f) {
        // The squares under- or overflow: rescale by the largest component, which keeps the direction.
        const float m = fmaxf(fabsf(nx), fmaxf(fabsf(ny), fabsf(nz)));
        if (!(m > 0.0f) || m > 3.4028235e38f) return -1;
        nx /= m;
        ny /= m;
        nz /= m;
        len = sqrtf(nx * nx + ny * ny + nz * nz);
    }
    nx /= len;
    ny /= len;
    nz /= len;
    if (nz < 0.0f) {
        nx = -nx;
        ny = -ny;
        nz = -nz;
    }
    const float theta = acosf(fminf(1.0f, nz));
    float phi = atan2f(ny, nx);
    if (phi < 0.0f) phi += 6.2831855f;
    int32_t tb = static_cast<int32_t>(theta / 1.5707964f * static_cast<float>(theta_bins));
    int32_t pb = static_cast<int32_t>(phi / 6.2831855f * static_cast<float>(phi_bins));
    if (tb > theta_bins - 1) tb = theta_bins - 1;
    if (pb > phi_bins - 1) pb = phi_bins - 1;
    return tb * phi_bins + pb;
}

}  // namespace vexa
