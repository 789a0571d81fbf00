#pragma once
// Optics of optical Turbid media (statistical leaf volumes): extinction along a direction, the combined
// free path through up to eight overlapping media, and the hotspot-correlated transmittance of a source
// path given a free observation path.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"

namespace vexa {

constexpr float kTurbidNoDistance = 3.4028235e38f;

struct TurbidFreePathSample {
    float distance = kTurbidNoDistance;
    float sigma_total = 0.0f;
    int32_t selected_slot = -1;
    int32_t medium_id = -1;
};

struct HotspotSourcePath {
    float optical_depth = 0.0f;
    float initial_medium_distance = 0.0f;
    bool blocked = false;
};

// Sun-shadow walk of a camera path, per slot of the camera path's set of media.
struct TurbidSunPath {
    float total_optical_depth = 0.0f;
    uint8_t blocked = 0;
    float path_lengths[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float optical_depths[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// Projection function G of the medium at the zenith angle of the direction (linear between degrees).
VEXA_HD inline float turbid_projection_g(const OpticalTurbidMedium& m, Vec3f direction) {
    const float theta_deg = acosf(fminf(fabsf(direction.z), 1.0f)) * 57.29578f;
    const int i = static_cast<int>(fminf(floorf(theta_deg), 90.0f));
    const float f = theta_deg - static_cast<float>(i);
    const int i1 = i + 1 < kProjectionZeniths ? i + 1 : i;
    return (1.0f - f) * m.projection_g[i] + f * m.projection_g[i1];
}

VEXA_HD inline float turbid_extinction(const OpticalTurbidMedium& m, Vec3f direction) {
    return turbid_projection_g(m, direction) * m.leaf_area_density;
}

// Extinction of a slot's medium; ids outside the list count as zero extinction.
VEXA_HD inline float turbid_slot_extinction(const OpticalTurbidMedium* media, int32_t n_media, int32_t id,
                                            Vec3f direction) {
    if (id < 0 || id >= n_media) return 0.0f;
    return turbid_extinction(media[id], direction);
}

VEXA_HD inline int32_t select_turbid_slot(const OpticalTurbidMedium* media, int32_t n_media, const int32_t* slot_ids,
                                          int32_t count, Vec3f direction, float xi, float sigma_total) {
    if (count <= 0 || !(sigma_total > 0.0f)) return -1;
    float r = fminf(fmaxf(xi, 0.0f), 0.99999994f) * sigma_total;
    for (int32_t i = 0; i < count; ++i) {
        r -= turbid_slot_extinction(media, n_media, slot_ids[i], direction);
        if (r <= 0.0f) return i;
    }
    return count - 1;
}

VEXA_HD inline TurbidFreePathSample sample_turbid_free_path(const OpticalTurbidMedium* media, int32_t n_media,
                                                            const int32_t* slot_ids, int32_t count, Vec3f direction,
                                                            float distance_sample, float selection_sample) {
    TurbidFreePathSample s;
    if (count < 1 || count > 8) return s;
    float sigma = 0.0f;
    for (int32_t i = 0; i < count; ++i) sigma += turbid_slot_extinction(media, n_media, slot_ids[i], direction);
    s.sigma_total = sigma;
    if (!(sigma > 0.0f)) return s;
    s.distance = -logf(fmaxf(1.0f - distance_sample, 1e-7f)) / sigma;
    s.selected_slot = select_turbid_slot(media, n_media, slot_ids, count, direction, selection_sample, sigma);
    if (s.selected_slot >= 0) s.medium_id = slot_ids[s.selected_slot];
    return s;
}

// Hotspot correlation term C of a source path (length ls, extinction ks) and an observation path
// (length lo, extinction ko) at angular distance d (|source - observation|) for leaf size l.
VEXA_HD inline float turbid_hotspot_correlation(float ks, float ko, float ls, float lo, float d, float l) {
    const float m = fminf(lo, ls);
    const float a = d / l;
    return fminf(sqrtf(fmaxf(0.0f, ko * ks)) * (-expm1f(-a * m)) / a, fminf(ks * ls, ko * lo));
}

VEXA_HD inline float compute_conditional_hotspot_transmittance(const HotspotSourcePath& path,
                                                               const OpticalTurbidMedium& m, Vec3f source_direction,
                                                               Vec3f observation_direction,
                                                               float observation_distance) {
    if (path.blocked) return 0.0f;
    const float lo = observation_distance, ls = path.initial_medium_distance, l = m.leaf_characteristic_length;
    float c = 0.0f;
    if (lo > 0.0f && ls > 0.0f && l > 0.0f) {
        const float ks = turbid_extinction(m, source_direction);
        const float ko = turbid_extinction(m, observation_direction);
        const float d = length(source_direction - observation_direction);
        if (d <= 1e-6f) return expf(-ks * fmaxf(0.0f, ls - lo));
        c = turbid_hotspot_correlation(ks, ko, ls, lo, d, l);
    }
    return expf(fminf(0.0f, c - path.optical_depth));
}

}  // namespace vexa

namespace vexa::embree {
class EmbreeSceneManager;
struct ActiveMediaSet;
}  // namespace vexa::embree

namespace vexa {

// Forms over the set of media that contain a CPU path point, reading the scene manager's media list.
float active_turbid_extinction(const embree::ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                               Vec3f direction);
int32_t select_active_turbid_slot(const embree::ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                                  Vec3f direction, float xi);
// Transmittance of the sun path given the camera path's travelled lengths in the media they share.
float active_hotspot_transmittance(const embree::EmbreeSceneManager& scene, const TurbidSunPath& sun_path,
                                   const embree::ActiveMediaSet& set, Vec3f sun_direction,
                                   Vec3f observation_direction);

}  // namespace vexa
