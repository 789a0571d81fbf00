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

// Orientation bin (theta_bins x phi_bins over the upper hemisphere, theta-major) of a normal folded into
// the upper hemisphere, or -1 when it has no direction.
int sif_orientation_bin(vec3 n, int theta_bins, int phi_bins) {
    float len = sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(len > 0.0) || len > 3.4028235e38) {
        // The squares under- or overflow: rescale by the largest component, which keeps the direction.
        const float m = max(abs(n.x), max(abs(n.y), abs(n.z)));
        if (!(m > 0.0) || m > 3.4028235e38) return -1;
        n /= m;
        len = sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    }
    n /= len;
    if (n.z < 0.0) n = -n;
    const float theta = acos(min(1.0, n.z));
    // atan2 with its signed-zero rule: GLSL leaves atan(0, 0) undefined, and a vertical normal (folded
    // from below, -0 components) lies at phi 0 or pi as it does on the host.
    float phi;
    if (n.x == 0.0 && n.y == 0.0) {
        const bool negative_x = (floatBitsToUint(n.x) >> 31) != 0u, negative_y = (floatBitsToUint(n.y) >> 31) != 0u;
        phi = negative_x ? (negative_y ? -3.1415927 : 3.1415927) : (negative_y ? -0.0 : 0.0);
    } else {
        phi = atan(n.y, n.x);
    }
    if (phi < 0.0) phi += 6.2831855;
    int tb = int(theta / 1.5707964 * float(theta_bins));
    int pb = int(phi / 6.2831855 * float(phi_bins));
    if (tb > theta_bins - 1) tb = theta_bins - 1;
    if (pb > phi_bins - 1) pb = phi_bins - 1;
    return tb * phi_bins + pb;
}

#endif
