#pragma once
// Planck spectral radiance of the Turbid thermal sources (W m^-2 sr^-1 nm^-1), shared by the host evaluation and
// the device builders.
#include <cmath>

#include "physics/hd.hpp"

namespace vexa::turbid {

VEXA_HD inline double turbid_planck_radiance(double wavelength_nm, double temperature_k) {
    const double lam = wavelength_nm * 1e-9;
    if (!(lam > 0.0) || !(temperature_k > 0.0)) return 0.0;
    const double x = 1.9864458571489286e-25 / (lam * 1.380649e-23 * temperature_k);
    if (x > 700.0) return 0.0;
    return 1.1910429723971884e-16 / (expm1(x) * lam * lam * lam * lam * lam) * 1e-9;
}

}  // namespace vexa::turbid
