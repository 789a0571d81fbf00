#pragma once
// Black-body spectral radiance, the one Planck law of every back end.
#include <cmath>

#include "physics/constants.hpp"
#include "physics/hd.hpp"

namespace vexa {

// W m^-2 sr^-1 nm^-1 for a wavelength in nm and a temperature in K; computed in double precision.
VEXA_HD inline float planck_spectral_radiance(float wavelength_nm, float temperature_k) {
    if (!(temperature_k > 0.0f) || !(wavelength_nm > 0.0f)) return 0.0f;
    const double lam = static_cast<double>(wavelength_nm) * 1e-9;
    const double x = kHcOverK / (static_cast<double>(temperature_k) * lam);
    if (x > 500.0) return 0.0f;
    const double lam5 = lam * lam * lam * lam * lam;
    return static_cast<float>(kTwoHc2 / ((exp(x) - 1.0) * lam5) * 1e-9);
}

}  // namespace vexa
