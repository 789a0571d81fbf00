/*
 * Computes incident energy from the source spectra under the same start conditions as
 * start_forward_photon, so the two must change together, then gets escaped energy by subtracting
 * tallied absorption.
 */
#include "scene/photon_budget.hpp"

#include <algorithm>
#include <cmath>

namespace vexa {

std::vector<double> forward_source_incident(const float* spectral, int32_t bands, const EmitterConfig& emitter,
                                            const SkyConfig& sky, float ex, float ey, float prob_sun) {
    // A negative band count gives an empty result.
    std::vector<double> out(static_cast<size_t>(std::max(bands, 0)), 0.0);
    const float sz = emitter.direction[2];
    if (std::fabs(sz) < 0.01f) return out;
    const bool has_sky = sky.uniform_offset >= 0 || sky.hw_offset >= 0 || sky.directional_offset >= 0;
    const bool sun = sz > 0.0f && prob_sun > 0.0f;
    // Sun photons carry 1 / prob_sun of their share; without a sky every photon is one, so they start
    // 1 / prob_sun times the sun's irradiance.
    const double sun_share = has_sky ? 1.0 : 1.0 / static_cast<double>(prob_sun);
    const bool sky_term = sky.uniform_offset >= 0 && has_sky && prob_sun < 1.0f;
    const double area = static_cast<double>(ex) * static_cast<double>(ey);
    for (int32_t b = 0; b < bands; ++b) {
        double e = 0.0;
        if (sun) e += static_cast<double>(std::fabs(sz)) * spectral[emitter.spectral_offset + b] * sun_share;
        // Uniform radiance weighted by the cosine integrates to pi over the hemisphere.
        if (sky_term) e += static_cast<double>(3.1415927f) * spectral[sky.uniform_offset + b];
        out[static_cast<size_t>(b)] = area * e;
    }
    return out;
}

std::vector<float> forward_escaped(const std::vector<float>& incident, const std::vector<float>& terrain,
                                   const std::vector<float>& grid, int32_t bands) {
    std::vector<float> out(incident.size(), 0.0f);
    for (size_t b = 0; b < incident.size(); ++b) {
        double absorbed = b < terrain.size() ? terrain[b] : 0.0;
        // Cells follow one another with `bands` values each: with 3 bands, b = 1 reads entries 1,
        // 4, 7. `bands` must be positive here, since a zero step would never end.
        for (size_t k = b; k < grid.size(); k += static_cast<size_t>(bands)) absorbed += grid[k];
        // Absorption above the incident energy, say 2.5 against 2, gives 0.
        out[b] = std::max(0.0f, incident[b] - static_cast<float>(absorbed));
    }
    return out;
}

}  // namespace vexa
