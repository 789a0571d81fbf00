#pragma once
// Turbid-leaf reverse transport on the CPU: for every leaf-area sample inside optical Turbid media, the
// irradiance on the two faces of a leaf lying at the sample, by cosine-distributed rays traced backwards
// through overlapping media (free paths, leaf collisions), scene surfaces, the direct sun (shadow rays) and
// the sky. Also the unattenuated direct sun per face and the Turbid transmittance towards the sun.
//
// Ray j of band b of sample s draws from pcg32_stream(s, b x 2^32 + j, salt mixed with the seed), so a result
// depends neither on the thread count nor on which worker traced the sample.
#include <cstdint>

#include "cpu/embree_scene_manager.hpp"
#include "scene/transport_records.hpp"
#include "scene/turbid_leaf_events.hpp"

namespace vexa::embree {

// The request as the CPU transport reads it; every array is borrowed and must be at least as long as the
// counts say (the callers check). Optional arrays may be null.
struct TurbidLeafRrtCpuView {
    const float* positions = nullptr;              // n_samples x 3
    const float* normals = nullptr;                // n_samples x 3, any length
    const int32_t* medium_ids = nullptr;           // n_samples; negative: none
    const int32_t* instance_ids = nullptr;         // n_samples, optional (reads as -1)
    const int32_t* active_medium_offsets = nullptr;  // n_samples + 1, optional
    const int32_t* active_medium_ids = nullptr;      // optional
    const int32_t* active_instance_ids = nullptr;    // optional
    int32_t n_samples = 0;
    int32_t n_active = 0;
    int32_t n_bands = 0;
    int32_t rays_per_sample = 64;
    int32_t max_depth = 8;
    uint64_t seed = 0;
    const float* sun_irradiance = nullptr;         // n_bands, optional: no direct sun
    const float* sky_diffuse_radiance = nullptr;   // n_bands, optional
    const float* sky_directional_table = nullptr;  // n_bands x 512, optional
    const float* medium_reflectance = nullptr;     // n_media x n_bands (scene media), optional
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;   // per scene instance, optional
    const float* instance_emissivity = nullptr;    // per scene instance, optional
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};         // towards the sun, any length
    int32_t threads = 0;                           // < 1: one per hardware thread
};

// Five arrays: top, bottom, direct_top, direct_bottom (n_bands x n_samples, band-major) and
// sunlit_probability (n_samples). Expects a built scene (callers refuse an unbuilt one).
TurbidLeafRrtResult turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuView& view);

}  // namespace vexa::embree
