#pragma once
// Irradiance of sun and sky on a horizontal plane per band, the denominator of every back end's BRF.
#include <cstdint>
#include <vector>

#include "scene/scene_records.hpp"

namespace vexa {

// Sun (only when the emission mode is none) plus sky (skipped in SIF-only mode); the sun and sky blocks
// must lie inside `spectral`, which the caller has checked.
std::vector<double> horizontal_incident_irradiance(const float* spectral, int32_t num_bands, int32_t emission_mode,
                                                   const EmitterConfig& emitter, const SkyConfig& sky);

}  // namespace vexa
