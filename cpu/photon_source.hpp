#pragma once
// Sun and sky photons of the CPU forward and flux runs: each photon has its own random stream seeded
// from its index and the run's salt, so that photon i takes the same path whatever thread traces it.
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "physics/rng.hpp"
#include "physics/vec3.hpp"
#include "scene/photon_walk_events.hpp"

namespace vexa::embree {

// A photon with its own band storage.
struct ForwardPhoton : PhotonState<double> {
    std::vector<double> storage;
};

// The shared photon walk's questions, answered by the CPU scene manager; `weights` and `absorbed` point at the
// thread's band storage.
struct CpuPhotonWalker {
    using Real = double;
    const EmbreeSceneManager* scene = nullptr;
    int32_t nb = 0;
    double* weights = nullptr;
    double* absorbed = nullptr;
    const float* spectral = nullptr;

    explicit CpuPhotonWalker(const EmbreeSceneManager& s, int32_t bands = 0)
        : scene(&s), nb(bands), spectral(s.spectral_params().data()) {}

    const MaterialRecord* material(int32_t id) const {
        const auto& m = scene->materials();
        return id >= 0 && static_cast<size_t>(id) < m.size() ? &m[static_cast<size_t>(id)] : nullptr;
    }
    Vec3f sun() const {
        const EmitterConfig& em = scene->emitter();
        return Vec3f{em.direction[0], em.direction[1], em.direction[2]};
    }
    int32_t sun_spectral_offset() const { return scene->emitter().spectral_offset; }
    const SkyConfig& sky() const { return scene->sky_config(); }
    const RepetitiveConfig& rep() const { return scene->repetitive_config(); }
    Vec3f bounds_lo() const { return scene->bounds_lo(); }
    Vec3f bounds_hi() const { return scene->bounds_hi(); }
    float measurement_plane() const { return scene->traced_measurement_plane(); }
    bool beyond_heights(Vec3f o, Vec3f d) const { return scene->beyond_height_range(o, d); }
    SurfaceHit closest(Vec3f o, Vec3f d) const {
        return scene->trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
    }
    SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return scene->trace_closest_skipping(o, d, faces);
    }
    bool occluded_periodic(Vec3f o, Vec3f d, float t_max) const { return scene->occluded_periodic(o, d, t_max); }
    const OpticalTurbidMedium* media() const { return scene->optical_turbid_media().data(); }
    int32_t n_media() const { return scene->num_optical_turbid_media(); }
    CrownTable crowns() const { return scene->crown_table(); }
    MergedMediaView merged() const { return scene->merged(); }
    int32_t material_medium(int32_t id) const {
        const auto& ids = scene->material_medium_ids();
        if (id < 0 || static_cast<size_t>(id) >= ids.size()) return -1;
        return ids[static_cast<size_t>(id)];
    }
    ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return scene->find_enclosing_turbid_media(o, d); }
    void walk_cannot_go_on(int32_t cause) const { scene->run_guard().count_stopped_walks(cause); }
};

// Seeds `rng` with the stream of (photon_index, salt) and fills `photon`; false when the photon contributes
// nothing (it is then not traced).
bool start_forward_photon(const EmbreeSceneManager& scene, uint64_t photon_index, uint64_t salt, float extent_x,
                          float extent_y, double power_per_photon, float prob_sun, int32_t num_bands, Pcg32& rng,
                          ForwardPhoton& photon);

}  // namespace vexa::embree
