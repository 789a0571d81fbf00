#pragma once
// Sun and sky photons of the CPU forward and flux runs: each photon has its own random stream seeded
// from its index and the run's salt, so that photon i takes the same path whatever thread traces it.
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "physics/rng.hpp"
#include "physics/vec3.hpp"

namespace vexa::embree {

struct ForwardPhoton {
    std::vector<double> weights;  // per band; times power_scale whenever a run tallies it
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f direction{0.0f, 0.0f, -1.0f};
    double power_scale = 0.0;  // power per photon over the probability of the chosen source
    bool from_sun = true;
    bool periodic = false;
    int32_t num_repetitions = 0;
};

// Cosine-weighted direction about +z.
Vec3f sample_cosine_hemisphere(float u_r, float u_phi);

struct SunEntry {
    Vec3f position;
    float factor = 0.0f;  // lit projected area of the box over its horizontal area
};
// Entry of the sun's parallel beam (travelling along d) into the box [lo, hi] through its lit faces.
SunEntry sample_sun_entry(Vec3f lo, Vec3f hi, Vec3f d, float u_pick, float u_a, float u_b);

struct SkyEntry {
    Vec3f position;
    Vec3f direction;
    float factor = 0.0f;  // area of the top and the four sides over the top's area
};
// Diffuse entry through the top or a side of the box, cosine-weighted about the inward normal.
SkyEntry sample_sky_entry(Vec3f lo, Vec3f hi, float u_pick, float u_a, float u_b, float u_r, float u_phi);

// Sky radiance of band b seen towards v (v points at the sky), from the first sky that is on.
double forward_sky_radiance(const EmbreeSceneManager& scene, int32_t band, Vec3f v);

// Seeds `rng` with the stream of (photon_index, salt) and fills `photon`; false when the photon contributes
// nothing (it is then not traced).
bool start_forward_photon(const EmbreeSceneManager& scene, uint64_t photon_index, uint64_t salt, float extent_x,
                          float extent_y, double power_per_photon, float prob_sun, int32_t num_bands, Pcg32& rng,
                          ForwardPhoton& photon);

}  // namespace vexa::embree
