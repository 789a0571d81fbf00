/*
 * Prepares a photon's band storage and packs the run's parameters for the shared photon start,
 * which seeds the stream.
 */
#include "cpu/photon_source.hpp"

namespace vexa::embree {

bool start_forward_photon(const EmbreeSceneManager& scene, uint64_t photon_index, uint64_t salt, float extent_x,
                          float extent_y, double power_per_photon, float prob_sun, int32_t num_bands, Pcg32& rng,
                          ForwardPhoton& photon) {
    photon.storage.assign(static_cast<size_t>(num_bands > 0 ? num_bands : 0), 0.0);
    // Taken after assign, which may reallocate; a copied photon would still point at the
    // original's storage.
    photon.weights = photon.storage.data();
    PhotonWalkSettings cfg;
    cfg.extent_x = extent_x;
    cfg.extent_y = extent_y;
    cfg.power_per_photon = power_per_photon;
    cfg.prob_sun = prob_sun;
    cfg.num_bands = num_bands;
    cfg.rng_salt = salt;
    return vexa::start_forward_photon(CpuPhotonWalker(scene, num_bands), photon_index, cfg, rng, photon);
}

}  // namespace vexa::embree
