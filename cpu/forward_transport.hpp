#pragma once
// CPU forward radiation run: sun and sky photons tallied as absorbed power in a layered grid over the
// observation area (fPAR), optionally per leaf triangle and Turbid medium, by a terrain instance, as
// escaped and incident power, and as a reflectance estimate per observation direction.
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

// Layered cell of a point: columns clamped to the grid, layers [h[l], h[l+1]) with the first match
// winning and points outside all layers going to the end layers. Returns ix + nx (iy + ny iz).
int64_t forward_cell_index(Vec3f p, float cx, float cy, int32_t nx, int32_t ny, const std::vector<float>& heights);

// Per instance the running triangle count of the earlier instances' meshes, then the total.
std::vector<int64_t> instance_triangle_offsets(const EmbreeSceneManager& scene);

void optical_forward_cpu(OpticalForwardResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                         const std::vector<float>& layer_heights, int64_t num_photons, int32_t num_bands,
                         bool per_leaf, float prob_sun, FloatSpan brf_directions, int32_t num_brf_dirs,
                         int32_t max_depth, int32_t rr_depth, int32_t n_threads, const ProgressCallback& progress,
                         int32_t terrain_instance_id);

// Scene reference checks of a photon run that reads `num_bands` bands (sun, skies and materials), and that band
// count: the scene's (check_run_band_count, naming `run`).
void validate_photon_run_scene(const EmbreeSceneManager& scene, int32_t num_bands, const char* run);
// The (x, y) extent that a photon run's sources cover: the tile when tiling is on, else the orthographic
// sensor's footprint; both finite and at least the smallest normal float, else std::invalid_argument
// "<run> scene extent must be at least the minimum normalized float".
std::pair<float, float> photon_run_extent(const EmbreeSceneManager& scene, const char* run);

}  // namespace vexa::embree
