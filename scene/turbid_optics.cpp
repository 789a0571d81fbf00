/*
 * Passes the scene manager's media list, as pointer and length, to the header's slot functions.
 */
#include "scene/turbid_optics.hpp"

#include "cpu/embree_scene_manager.hpp"

namespace vexa {

// Overlapping media add up, so one medium held through two instances counts twice; an untold set
// (negative count) gives 0.
float active_turbid_extinction(const ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                               Vec3f direction) {
    const auto& media = scene.optical_turbid_media();
    const int32_t n = static_cast<int32_t>(media.size());
    float sigma = 0.0f;
    for (int32_t i = 0; i < set.count && i < kMaxActiveMedia; ++i)
        sigma += turbid_slot_extinction(media.data(), n, set.medium_ids[i], direction);
    return sigma;
}

// Returns a slot of the set, not a medium id, or -1 at zero extinction. With slot extinctions 1
// and 3, xi = 0.5 starts at 2, leaves 1, then -2: slot 1.
int32_t select_active_turbid_slot(const ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                                  Vec3f direction, float xi) {
    const auto& media = scene.optical_turbid_media();
    const float sigma = active_turbid_extinction(set, scene, direction);
    const int32_t count = set.count < kMaxActiveMedia ? set.count : kMaxActiveMedia;
    return select_turbid_slot(media.data(), static_cast<int32_t>(media.size()), set.medium_ids, count, direction, xi,
                              sigma);
}

// Slot i of sp must belong to entry i of set: the two are paired by index.
float active_hotspot_transmittance(const embree::EmbreeSceneManager& scene, const TurbidSunPath& sp,
                                   const ActiveMediaSet& set, Vec3f sun, Vec3f obs) {
    const auto& media = scene.optical_turbid_media();
    return active_hotspot_transmittance(media.data(), static_cast<int32_t>(media.size()), sp, set, sun, obs);
}

}  // namespace vexa
