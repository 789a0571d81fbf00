#pragma once
// Irradiance of sun and sky on a horizontal plane per band, the denominator of every back end's BRF, and the
// observation images every back end's BRF is read from.
#include <cstdint>
#include <vector>

#include "scene/scene_records.hpp"

namespace vexa {

// Sun (only when the emission mode is none) plus sky (skipped in SIF-only mode); the sun and sky blocks
// must lie inside `spectral`, which the caller has checked.
std::vector<double> horizontal_incident_irradiance(const float* spectral, int32_t num_bands, int32_t emission_mode,
                                                   const EmitterConfig& emitter, const SkyConfig& sky);

// A BRF direction is read from a kBrfImagePixels-pixel orthographic image of the scene's footprint.
constexpr int32_t kBrfImageSide = 32;
constexpr int32_t kBrfImagePixels = kBrfImageSide * kBrfImageSide;

// Samples per pixel of each direction's image: the photon budget shared by the directions, within [16, 4096].
int32_t brf_samples_per_pixel(int64_t num_photons, int64_t n_directions);
// Progress reported after direction k of n: the paths traced so far, never above the budget; the last direction
// reports the whole budget (the clamped samples per pixel rarely spend it exactly), so a progress bar ends full.
int64_t brf_progress_done(int32_t spp, int64_t k, int64_t n_directions, int64_t num_photons);
// How far along the direction the observation camera stands from the footprint's centre: clear of the scene's
// height range and at least as far as the scene's own camera is from the measurement plane.
float brf_camera_distance(float max_height, float min_height, float camera_z, float plane);
// `start` turned into the orthographic camera looking back along the unit upward direction `v` at the
// width x height footprint centred at (width / 2, height / 2) on the plane, from `distance`.
SensorConfig brf_observation_sensor(const SensorConfig& start, Vec3f v, float width, float height, float distance,
                                    float plane);
// Reflectance factors pi L / E of one image, band by band, into out[0 .. bands): L is the band's mean over the
// image's pixels; 0 without irradiance, or when the footprint has no area (`has_area` false).
void brf_from_image(const std::vector<float>& radiance, int32_t bands, const std::vector<double>& irradiance,
                    bool has_area, float* out);

}  // namespace vexa
