#pragma once
// Monte Carlo samples of the multiband radiance of pixels, for scenes of surfaces only and for scenes
// with optical Turbid media, traced one path at a time or as packets of paths side by side.
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "scene/transport_records.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa::embree {

// Paths traced side by side by one call of the packet tracer: its packets are drawn from the paths still
// live, so they stay full as paths end, and the call's own costs spread over many paths (plane and trees,
// instructions per path outside Embree: 746 at 64, 641 at 128, 616 at 256). Width 1 traces one path at a time.
constexpr int32_t kMaxGroupPaths = 256;
constexpr int32_t group_capacity(int32_t width) { return width > 1 ? kMaxGroupPaths : 1; }

// A material as the packet loop's side-by-side events read it: its sampler (0 cosine, 1 reflect or transmit,
// 2 none; -1 no material), whether its light and throughput are taken side by side (Lambertian, two-sided),
// whether it is two-sided, the reflect and transmit weights of sampler 1; in one-band scenes, the band's
// reflectance, back reflectance and transmittance of the side-by-side materials (zero where unused).
struct MaterialLane {
    int32_t kind = -1;
    int32_t own = 0;
    int32_t two = 0;
    float wr = 0.0f;
    float wt = 0.0f;
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// Per-worker lists reused for every path, so the inner loop allocates nothing. Lane k of a packet owns
// the k-th block of each list.
struct PathScratch {
    std::vector<double> throughput;      // lanes x B
    std::vector<double> radiance;        // lanes x B
    std::vector<double> event_radiance;  // lanes x 4 x B, empty when event output is off
    std::vector<double> order_radiance;  // lanes x (max_output_order + 2) x B, empty when order output is off
    int32_t n_bands = 0;
    int32_t n_slots = 0;                 // order slots per lane, 0 when order output is off
    int64_t rays = 0;                    // ray queries made by this worker
    int64_t paths = 0;                   // camera paths started by this worker
    uint64_t rng_salt = 0;               // salt of the run's (pixel, pass) streams
    std::vector<MaterialLane> material_lanes;  // the run's materials, then one for none; made at its first group
    SensorConfig camera;                 // the run's sensor as its rays are formed (near_scene_sensor)
};

// Sizes the lists for `lanes` paths (at most kMaxGroupPaths) and clears them.
void reset_path_scratch(PathScratch& scratch, int32_t n_bands, const OpticalOutputs& outputs,
                        int32_t lanes = 1);

// Accumulators of the backward driver; null entries are outputs that are off.
struct BackwardAccumulators {
    double* sum = nullptr;
    double* sum_sq = nullptr;
    double* event_sum = nullptr;
    double* order_sum = nullptr;
};

// One path of pixel (x, y) in pass `pass`.
void trace_backward_path(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                         const BackwardAccumulators& acc, int32_t n_bands, int32_t max_depth, int32_t rr_depth,
                         const OpticalOutputs& outputs, PathScratch& scratch);
void trace_backward_path_turbid(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                                const BackwardAccumulators& acc, int32_t n_bands, int32_t max_depth, int32_t rr_depth,
                                const OpticalOutputs& outputs, PathScratch& scratch);

// A group tracer traces the `count` paths (count <= group_capacity(W)) of row y from pixel x0 on,
// pixel-major: lane k is pixel x0 + k / passes in pass pass + k % passes. They are traced side by side: they
// advance one ray query at a time, and the closest-hit rays of a step, and the sun shadow rays of the camera
// rays' hits, go to Embree as masked packets of width W (1, 4, 8 or 16) of consecutive live paths, a last
// packet less than half full as single rays (later sun rays one by one); the camera packets of one pixel's
// passes are coherent. Every path draws from its own random stream in
// its own order, and a pixel's passes are summed in pass order, so the image does not depend on W. `scratch`
// must hold `count` lanes.
using GroupTracer = void (*)(const EmbreeSceneManager& scene, int32_t x0, int32_t count, int32_t y, int32_t pass,
                             int32_t passes, const BackwardAccumulators& acc, int32_t n_bands, int32_t max_depth,
                             int32_t rr_depth, const OpticalOutputs& outputs, PathScratch& scratch);

// Instruction sets the packet tracer's path loop is built for; width 1 always runs the baseline build.
enum class VectorIsa : int32_t { best = 0, baseline = 1, avx2 = 2, avx512 = 3 };
bool vector_isa_supported(VectorIsa isa);
// `best`: the widest this processor runs; another set must be supported (std::invalid_argument).
VectorIsa resolve_vector_isa(VectorIsa requested);
// The group tracer of width W (1, 4, 8 or 16) for plain or Turbid scenes, built for `isa` (resolved).
GroupTracer backward_group_tracer(bool turbid, int32_t width, VectorIsa isa);
GroupTracer path_loop_group_tracer_avx2(bool turbid, int32_t width);
GroupTracer path_loop_group_tracer_avx512(bool turbid, int32_t width);

// Walk towards the sun through Turbid media and tile walls; `tracked` (may be null) is the camera path's hotspot
// record, whose media's first stretches along the walk are recorded per slot.
TurbidSunPath trace_turbid_sun_path(const EmbreeSceneManager& scene, Vec3f start, Vec3f sun, ActiveMediaSet set,
                                    const ActiveMediaSet* tracked, int64_t* ray_count = nullptr);

}  // namespace vexa::embree
