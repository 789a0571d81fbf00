#pragma once
// Closed-form energy budget of the forward photon runs over the ex x ey observation area, for scenes
// whose sources are the sun and a uniform sky only: the incident energy per band and the escaped energy
// as what was not absorbed.
#include <cstdint>
#include <vector>

#include "scene/scene_records.hpp"

namespace vexa {

// Energy the photon sources start per band: ex ey (|s_z| E_sun + pi L_sky). Only what the sources can start
// counts: no sun term when prob_sun <= 0 or the sun is below the horizon, no sky term when prob_sun >= 1 or
// there is no uniform sky, nothing when the sun is within 0.01 of the horizon (no photon starts). Without
// any sky, sun photons still carry 1 / prob_sun of their energy, and the sun term is scaled alike. The sun
// block and the uniform sky block must lie inside `spectral` (the caller has checked).
std::vector<double> forward_source_incident(const float* spectral, int32_t bands, const EmitterConfig& emitter,
                                            const SkyConfig& sky, float ex, float ey, float prob_sun);

// escaped[b] = max(0, incident[b] - (terrain[b] + sum over the cells of grid[k bands + b])), the absorbed
// sum in double precision; an empty terrain counts as zero.
std::vector<float> forward_escaped(const std::vector<float>& incident, const std::vector<float>& terrain,
                                   const std::vector<float>& grid, int32_t bands);

}  // namespace vexa
