// Black-body spectral radiance of physics/planck.hpp. The device has no double precision here: the
// wavelength is taken in micrometres so that every intermediate stays well inside the float range.
#ifndef VEXA_PLANCK_GLSL
#define VEXA_PLANCK_GLSL

// W m^-2 sr^-1 nm^-1 for a wavelength in nm and a temperature in K.
float planck_spectral_radiance(float wavelength_nm, float temperature_k) {
    if (!(temperature_k > 0.0) || !(wavelength_nm > 0.0)) return 0.0;
    const float lam_um = wavelength_nm * 1e-3;
    const float x = 14387.768775039337 / (temperature_k * lam_um);  // c2 in um K
    if (x > 500.0) return 0.0;
    const float lam5 = lam_um * lam_um * lam_um * lam_um * lam_um;
    // 2 h c^2 = 1.1910429723971884e8 W um^4 m^-2 sr^-1; per um, then per nm.
    const float em1 = x < 1e-3 ? x * (1.0 + 0.5 * x) : exp(x) - 1.0;
    return 1.1910429723971884e8 / (em1 * lam5) * 1e-3;
}

#endif
