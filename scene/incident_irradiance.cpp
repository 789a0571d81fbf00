/*
 * Computes the two sides of a BRF estimate and the view between them, as free functions that share
 * no state. The incident irradiance per band is integrated from the sun and sky blocks of the
 * spectral buffer. The photon budget is turned into samples per pixel, and an orthographic camera
 * is placed for each view direction. The radiance image seen by that camera is then averaged and
 * divided by the irradiance, so both must list the same bands in the same order.
 */
#include "scene/incident_irradiance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "physics/constants.hpp"
#include "physics/sky_models.hpp"

namespace vexa {

std::vector<double> horizontal_incident_irradiance(const float* spectral, int32_t nb, int32_t mode,
                                                   const EmitterConfig& em, const SkyConfig& sky) {
    std::vector<double> e(static_cast<size_t>(std::max(nb, 0)), 0.0);
    if (mode == kEmissionSifOnly) return e;
    if (mode == kEmissionNone) {
        // The z component serves as the cosine of incidence; a sun below the horizon is clamped to
        // 0 rather than subtracting from the sky.
        const double cz = std::max(0.0f, em.direction[2]);
        for (int32_t b = 0; b < nb; ++b) e[b] += static_cast<double>(spectral[em.spectral_offset + b]) * cz;
    }
    // One sky source counts: the directional table wins over the Hosek-Wilkie block, which wins
    // over the uniform sky. A negative offset means absent.
    if (sky.directional_offset >= 0 || sky.hw_offset >= 0) {
        // Midpoint quadrature of L cos(theta) over the upper hemisphere.
        constexpr int kZen = 180, kAz = 128;
        const double dt = (kPiD / 2) / kZen, dp = 2 * kPiD / kAz;
        const Vec3f hs{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        for (int i = 0; i < kZen; ++i) {
            const double t = (i + 0.5) * dt;
            // cos(t) projects onto the horizontal plane and sin(t) dt dp is the solid angle. The
            // weights sum to about pi, matching the factor of the uniform branch.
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

int32_t brf_samples_per_pixel(int64_t num_photons, int64_t n_directions) {
    // Integer division rounds down: 1,000,000 photons over 10 directions give 1,000,000 / 10,240 =
    // 97. The inner max avoids dividing by zero without directions.
    const int64_t per = num_photons / std::max<int64_t>(1, n_directions * kBrfImagePixels);
    return static_cast<int32_t>(std::min<int64_t>(4096, std::max<int64_t>(16, per)));
}

int64_t brf_progress_done(int32_t spp, int64_t k, int64_t n_directions, int64_t num_photons) {
    if (k + 1 >= n_directions) return num_photons;
    // The minimum of 16 samples can overrun a small budget: with 100,000 photons and 10
    // directions, k = 6 would give 114,688 and is capped.
    return std::min<int64_t>(static_cast<int64_t>(spp) * kBrfImagePixels * (k + 1), num_photons);
}

float brf_camera_distance(float max_height, float min_height, float camera_z, float plane) {
    return std::max(std::max(1.0f, max_height - min_height + 1.0f), std::fabs(camera_z - plane));
}

SensorConfig brf_observation_sensor(const SensorConfig& start, Vec3f v, float width, float height, float distance,
                                    float plane) {
    SensorConfig sc = start;
    sc.type = kSensorOrthographic;
    sc.width = kBrfImageSide;
    sc.height = kBrfImageSide;
    sc.ortho_width = width;
    sc.ortho_height = height;
    // v.z must be above 0. `distance` ends up as the height over the plane: at v.z = 0.5 and
    // distance 10, the camera stands 20 along v.
    const float t = distance / v.z;
    // Row-major, with the position in the last column. The first two axes stay world x and y
    // however v tilts, so the image plane remains parallel to the footprint.
    const float m[16] = {1, 0, v.x, v.x * t + width / 2, 0, 1, v.y, v.y * t + height / 2, 0, 0, v.z, v.z * t + plane,
                         0, 0, 0, 1};
    std::memcpy(sc.camera_to_world, m, sizeof(m));
    return sc;
}

void brf_from_image(const std::vector<float>& radiance, int32_t bands, const std::vector<double>& irradiance,
                    bool has_area, float* out) {
    for (int32_t b = 0; b < bands; ++b) {
        double sum = 0.0;
        // Pixels are interleaved by band, hence the stride of `bands`.
        for (size_t p = 0; p < static_cast<size_t>(kBrfImagePixels); ++p)
            sum += radiance[p * static_cast<size_t>(bands) + static_cast<size_t>(b)];
        const float mean = static_cast<float>(sum * (1.0 / kBrfImagePixels));
        const double e = irradiance[static_cast<size_t>(b)];
        out[b] = (has_area && e > 0.0) ? static_cast<float>(kPiD * mean / e) : 0.0f;
    }
}

}  // namespace vexa
