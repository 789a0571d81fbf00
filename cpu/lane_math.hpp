#pragma once
// Math of the packet tracer's path loop in a form loops over lanes vectorise: no calls, no branches.
#include <cstdint>

namespace vexa::embree {

// cos(2 pi u) and sin(2 pi u) for u in [0, 1]: the nearest quarter turn taken out exactly, then Taylor
// polynomials on [-pi/4, pi/4] (truncation below 3e-9). They differ from cosf and sinf of 2 pi u by
// rounding alone (a few units in the last place).
inline void cos_sin_turns(float u, float* c, float* s) {
    const int32_t q = static_cast<int32_t>(u * 4.0f + 0.5f);
    const float t = (u - static_cast<float>(q) * 0.25f) * 6.28318531f;
    const float t2 = t * t;
    const float sn = t + t * t2 * (-1.66666667e-1f + t2 * (8.33333333e-3f + t2 * (-1.98412698e-4f + t2 * 2.75573192e-6f)));
    const float cs =
        1.0f + t2 * (-0.5f + t2 * (4.16666667e-2f + t2 * (-1.38888889e-3f + t2 * (2.48015873e-5f + t2 * -2.75573192e-7f))));
    const int32_t k = q & 3;
    *c = k == 0 ? cs : k == 1 ? -sn : k == 2 ? -cs : sn;
    *s = k == 0 ? sn : k == 1 ? cs : k == 2 ? -sn : -cs;
}

}  // namespace vexa::embree
