// reduce_turbid_state: leaf-area weighted moments of one field over one owner group of a resident TurbidState,
// one thread per (group, field) pair, each looping over its group's samples in f64.
#include <cstdint>

#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/turbid_state_records.hpp"

namespace vexa::optix::dev {

VEXA_DEVICE void reduce_turbid_state_item(const ReduceTurbidStateParams& p, uint32_t i) {
    if (p.fields == 0 || static_cast<uint64_t>(i) >= static_cast<uint64_t>(p.groups) * p.fields) return;
    const uint32_t g = i / p.fields, c = p.codes[i % p.fields];
    const uint64_t b = p.offsets[g], e = p.offsets[g + 1], n = p.n;
    const float* w = p.values + 29 * n;
    double W = 0.0;
    uint64_t converged = 0;
    for (uint64_t s = b; s < e; ++s) {
        W += static_cast<double>(w[s]);
        if (p.convergence[s] == 3u) ++converged;
    }
    double M = 0.0, P = 0.0, S = 0.0, H = 0.0, Q = 0.0;
    // Weights that sum to nothing make an empty group (every moment 0), never a division by zero.
    if (W > 0.0) {
        for (uint64_t s = b; s < e; ++s) {
            const double a = static_cast<double>(w[s]) / W, ps = p.values[s];
            const double u = p.values[(c + 1) * n + s], h = p.values[(c + 15) * n + s];
            M += a * (ps * u + (1.0 - ps) * h);
            P += a * ps;
            S += (a * ps) * u;
            H += (a * (1.0 - ps)) * h;
            Q += a * (ps * u * u + (1.0 - ps) * h * h);
        }
    }
    DeviceMoments& o = p.out[i];
    o.weight_sum = W > 0.0 ? W : 0.0;
    o.mean = M;
    o.sunlit_mean = P > 0.0 ? S / P : S;
    o.shaded_mean = P < 1.0 ? H / (1.0 - P) : H;
    o.second_moment = Q;
    o.p_sun = P;
    o.sample_count = e - b;
    o.converged_count = converged;
}

}  // namespace vexa::optix::dev

namespace vexa::optix::kernels {
using dev::ReduceTurbidStateParams;
VEXA_KERNEL(reduce_turbid_state, ReduceTurbidStateParams, dev::reduce_turbid_state_item)
}  // namespace vexa::optix::kernels
