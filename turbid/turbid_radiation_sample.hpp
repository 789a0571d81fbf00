#pragma once
// One leaf-area sample of a radiation-stage TurbidState from the leaf reverse transport's irradiances, band by
// band: the sunlit and shaded absorbed shortwave of both faces and the absorbed PAR. Every lane assembles its
// samples with these functions (the CPU on the host, the NVIDIA lane in a kernel), so they agree per sample.
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/leaf_models.hpp"

namespace vexa::turbid {

struct TurbidRadiationSampleSums {
    double top_sun = 0, bottom_sun = 0, top_shade = 0, bottom_shade = 0, par_direct = 0, par_diffuse = 0;
};

// The terms a face's transport tally sums: one per ray and the direct sun.
VEXA_HD inline int32_t turbid_radiation_tally_terms(uint32_t rays_per_sample) {
    return rays_per_sample < 0x7FFFFFFEu ? static_cast<int32_t>(rays_per_sample) + 1 : 0x7FFFFFFE;
}

// Band k of a sample with sunlit probability p (clamped): optics rho, rho_b (back), tau; transport irradiances
// top, bottom and their direct parts, each face's tally a sum of `terms` values. Returns the absorbed spectrum
// when sunlit (direct) and shaded (diffuse). A face's shade is what its tally holds beyond the sunlit part.
VEXA_HD inline void accumulate_turbid_radiation_band(double p, double rho, double rho_b, double tau, float top,
                                                     float bottom, float direct_top, float direct_bottom,
                                                     double wavelength, int32_t terms, TurbidRadiationSampleSums& sums,
                                                     double& direct, double& diffuse) {
    const double q0 = 1.0 - rho - tau, b0 = 1.0 - rho_b - tau;
    const double q = q0 > 0.0 ? q0 : 0.0, b = b0 > 0.0 ? b0 : 0.0;
    const double R = q * direct_top, O = b * direct_bottom;
    const double M = physiology::shaded_part(q * top, p * R, terms);
    const double P = physiology::shaded_part(b * bottom, p * O, terms);
    direct = (P + O) + (M + R);
    diffuse = P + M;
    if (wavelength >= 400.0 && wavelength <= 700.0) {
        const double f = wavelength * 1e-9 / 0.119626565638697 * 1e6;  // micromoles of photons per joule
        sums.par_direct += direct * f;
        sums.par_diffuse += diffuse * f;
    }
    sums.top_sun += M + R;
    sums.bottom_sun += P + O;
    sums.top_shade += M;
    sums.bottom_shade += P;
}

VEXA_HD inline float clamp_sunlit_probability(float p) { return p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p); }

}  // namespace vexa::turbid
