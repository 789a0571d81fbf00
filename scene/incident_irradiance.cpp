#include "scene/incident_irradiance.hpp"

#include <algorithm>
#include <cmath>

#include "physics/constants.hpp"
#include "physics/sky_models.hpp"

namespace vexa {

std::vector<double> horizontal_incident_irradiance(const float* spectral, int32_t nb, int32_t mode,
                                                   const EmitterConfig& em, const SkyConfig& sky) {
    std::vector<double> e(static_cast<size_t>(std::max(nb, 0)), 0.0);
    if (mode == kEmissionSifOnly) return e;
    if (mode == kEmissionNone) {
        const double cz = std::max(0.0f, em.direction[2]);
        for (int32_t b = 0; b < nb; ++b) e[b] += static_cast<double>(spectral[em.spectral_offset + b]) * cz;
    }
    if (sky.directional_offset >= 0 || sky.hw_offset >= 0) {
        // Midpoint quadrature of L cos(theta) over the upper hemisphere.
        constexpr int kZen = 180, kAz = 128;
        const double dt = (kPiD / 2) / kZen, dp = 2 * kPiD / kAz;
        const Vec3f hs{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        for (int i = 0; i < kZen; ++i) {
            const double t = (i + 0.5) * dt;
            const double w = std::cos(t) * std::sin(t) * dt * dp;
            for (int j = 0; j < kAz; ++j) {
                const double ph = (j + 0.5) * dp;
                const Vec3f d{static_cast<float>(std::sin(t) * std::cos(ph)), static_cast<float>(std::sin(t) * std::sin(ph)),
                              static_cast<float>(std::cos(t))};
                for (int32_t b = 0; b < nb; ++b) {
                    const double l = sky.directional_offset >= 0
                                         ? directional_sky_radiance(spectral, sky.directional_offset, d, b)
                                         : hosek_wilkie_sky_radiance(spectral, sky.hw_offset, hs, d, b);
                    e[b] += l * w;
                }
            }
        }
    } else if (sky.uniform_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b) e[b] += kPiD * spectral[sky.uniform_offset + b];
    }
    return e;
}

}  // namespace vexa
