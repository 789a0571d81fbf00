#pragma once
// CPU flux run: the forward photons mapped on an nx x ny column grid as power arriving at surfaces and
// leaves (downwelling, optionally split by source) and power leaving a column again (upwelling); in
// scenes with optical Turbid media also the absorbed power per column, triangle, medium and terrain,
// and the escaped and incident power.
#include <cstdint>

#include "cpu/embree_scene_manager.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

void optical_flux_cpu(OpticalFluxResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                      int64_t num_photons, int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                      int32_t rr_depth, int32_t n_threads, const ProgressCallback& progress, bool decompose);

}  // namespace vexa::embree
