#pragma once
// CPU LiDAR: finite beams sampled by a grid of rays with a Gaussian footprint fill per-pulse range
// histograms (surface and Turbid-leaf returns) that are blurred by the emitted pulse and searched for
// peaks; the direct mode returns one first-hit point per pulse instead.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/lidar_model.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

using vexa::build_lidar_beam_grid;
using vexa::build_lidar_pulse_kernel;
using vexa::lidar_bin_count;
using vexa::LidarBeamGrid;
using vexa::LidarPulseKernel;
using vexa::LidarSettings;

// Refuses settings that the run cannot honour (std::invalid_argument naming the field).
void check_lidar_arguments(const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
                           int32_t num_pulses, const LidarSettings& settings);

void lidar_cpu(LidarResult& result, const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
               int32_t num_pulses, const LidarSettings& settings, int32_t threads,
               const ProgressCallback& progress);

}  // namespace vexa::embree
