#pragma once
// One Monte Carlo sample of the multiband radiance of one pixel, for scenes of surfaces only and for
// scenes with optical Turbid media.
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "scene/transport_records.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa::embree {

// Per-worker lists reused for every path, so the inner loop allocates nothing.
struct PathScratch {
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> event_radiance;  // 4 x B, empty when event output is off
    std::vector<double> order_radiance;  // (max_output_order + 2) x B, empty when order output is off
    std::vector<float> band_values;      // per-band scratch (sun irradiance, thermal radiance)
    int64_t rays = 0;                    // ray queries made by this worker
    int64_t paths = 0;                   // camera paths started by this worker
    uint64_t rng_salt = 0;               // salt of the run's (pixel, pass) streams
};

void reset_path_scratch(PathScratch& scratch, int32_t n_bands, const OpticalOutputs& outputs);

// Accumulators of the backward driver; null entries are outputs that are off.
struct BackwardAccumulators {
    double* sum = nullptr;
    double* sum_sq = nullptr;
    double* event_sum = nullptr;
    double* order_sum = nullptr;
};

void trace_backward_path(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                         const BackwardAccumulators& acc, int32_t n_bands, int32_t max_depth, int32_t rr_depth,
                         const OpticalOutputs& outputs, PathScratch& scratch);
void trace_backward_path_turbid(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                                const BackwardAccumulators& acc, int32_t n_bands, int32_t max_depth, int32_t rr_depth,
                                const OpticalOutputs& outputs, PathScratch& scratch);

// Walk towards the sun through Turbid media and tile walls; `tracked` (may be null) names the camera
// path's media whose shared lengths are recorded per slot.
TurbidSunPath trace_turbid_sun_path(const EmbreeSceneManager& scene, Vec3f start, Vec3f sun, ActiveMediaSet set,
                                    const ActiveMediaSet* tracked, int64_t* ray_count = nullptr);

}  // namespace vexa::embree
