#include "scene/turbid_optics.hpp"

#include "cpu/embree_scene_manager.hpp"

namespace vexa {

float active_turbid_extinction(const embree::ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                               Vec3f direction) {
    const auto& media = scene.optical_turbid_media();
    const int32_t n = static_cast<int32_t>(media.size());
    float sigma = 0.0f;
    for (int32_t i = 0; i < set.count && i < embree::kMaxActiveMedia; ++i)
        sigma += turbid_slot_extinction(media.data(), n, set.medium_ids[i], direction);
    return sigma;
}

int32_t select_active_turbid_slot(const embree::ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                                  Vec3f direction, float xi) {
    const auto& media = scene.optical_turbid_media();
    const float sigma = active_turbid_extinction(set, scene, direction);
    const int32_t count = set.count < embree::kMaxActiveMedia ? set.count : embree::kMaxActiveMedia;
    return select_turbid_slot(media.data(), static_cast<int32_t>(media.size()), set.medium_ids, count, direction, xi,
                              sigma);
}

float active_hotspot_transmittance(const embree::EmbreeSceneManager& scene, const TurbidSunPath& sp,
                                   const embree::ActiveMediaSet& set, Vec3f sun, Vec3f obs) {
    if (sp.blocked) return 0.0f;
    const auto& media = scene.optical_turbid_media();
    const int32_t n = static_cast<int32_t>(media.size());
    float product = 1.0f, handled = 0.0f;
    for (int32_t i = 0; i < set.count && i < embree::kMaxActiveMedia; ++i) {
        const int32_t id = set.medium_ids[i];
        const float ci = sp.path_lengths[i], di = sp.optical_depths[i], ei = set.distances[i];
        if (id < 0 || id >= n || !(ci > 0.0f) || !(di > 0.0f)) continue;
        const OpticalTurbidMedium& m = media[static_cast<size_t>(id)];
        float factor;
        if (ei > 0.0f && m.leaf_characteristic_length > 0.0f) {
            const float ks = turbid_extinction(m, sun);
            const float d = length(sun - obs);
            if (d <= 1e-6f) {
                factor = expf(-ks * fmaxf(0.0f, ci - ei));
            } else {
                const float ko = turbid_extinction(m, obs);
                factor = expf(fminf(0.0f, turbid_hotspot_correlation(ks, ko, ci, ei, d, m.leaf_characteristic_length) - di));
            }
        } else {
            factor = expf(-di);
        }
        product *= factor;
        handled += di;
    }
    return expf(-fmaxf(0.0f, sp.total_optical_depth - handled)) * product;
}

}  // namespace vexa
