#pragma once
// CPU backward image: worker threads over interleaved rows, per-pass progress, averaging with standard
// error, event planes and scattering orders.
#include <cstdint>
#include <vector>

#include "cpu/backward_tracer.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "physics/rng.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

// Counts of one run, for benchmarks.
struct BackwardRunStats {
    int32_t threads = 0;
    int32_t packet_width = 0;
    int64_t paths = 0;
    int64_t rays = 0;
    double seconds = 0.0;
    double query_seconds = 0.0;  // inside Embree, summed over the workers (with query timing on)
};

// threads < 1 means one per hardware thread. packet_width: paths traced side by side as ray packets
// (1, 4, 8 or 16; 0 = the widest this processor traces natively); the image does not depend on it. `isa`:
// the instruction set of the packet tracer's path loop (best: the widest this processor has).
// Raises std::invalid_argument for bad run inputs; an exception of a worker or of the progress callback
// stops every worker and is rethrown here.
OpticalBackwardResult optical_backward_cpu(const EmbreeSceneManager& scene, int32_t spp, int32_t max_depth,
                                           int32_t rr_depth, int32_t threads, const ProgressCallback& progress,
                                           const OpticalOutputs& outputs, BackwardRunStats* stats = nullptr,
                                           uint64_t rng_salt = kRngSaltBackwardImage, int32_t packet_width = 0,
                                           VectorIsa isa = VectorIsa::best);

}  // namespace vexa::embree

namespace vexa::embree {

// Irradiance on a horizontal plane facing up from the sun (emission mode 0 only) and the sky that is
// on, per band: the reference that turns reflected radiance into a reflectance factor.
std::vector<double> horizontal_incident_irradiance(const EmbreeSceneManager& scene);

}  // namespace vexa::embree
