// Optics of optical Turbid media (scene/turbid_optics.hpp). The media table is a buffer named by
// VEXA_MEDIUM(k), defined by the including shader; media are passed by their index in it.
#ifndef VEXA_TURBID_OPTICS_GLSL
#define VEXA_TURBID_OPTICS_GLSL
#include "turbid_records.glsl"

const float kTurbidNoDistance = 3.4028235e38;

struct TurbidFreePathSample {
    float distance;
    float sigma_total;
    int selected_slot;
    int medium_id;
};

struct HotspotSourcePath {
    float optical_depth;
    float initial_medium_distance;
    bool blocked;
};

// The optical depth of a segment of length len at extinction sigma, held finite: a depth past 1e30 already makes
// exp(-depth) 0, and a finite one leaves no inf - inf (NaN) where a walk's depths are subtracted (LAD near 3e38).
float turbid_segment_depth(float sigma, float len) { return len > 0.0 ? min(sigma * len, 1e30) : 0.0; }

// exp(x) - 1 without the cancellation of small arguments.
float expm1_small(float x) {
    if (abs(x) < 1e-3) return x * (1.0 + x * (0.5 + x * (1.0 / 6.0)));
    return exp(x) - 1.0;
}

// Projection function G of medium k at the zenith angle of the direction (linear between degrees).
float turbid_projection_g(int k, vec3 direction) {
    // As fminf: a NaN component gives 1 (zenith), so the table index below stays inside the record.
    const float az = abs(direction.z);
    const float theta_deg = acos(az <= 1.0 ? az : 1.0) * 57.29578;
    const int i = int(min(floor(theta_deg), 90.0));
    const float f = theta_deg - float(i);
    const int i1 = i + 1 < kProjectionZeniths ? i + 1 : i;
    return (1.0 - f) * VEXA_MEDIUM(k).projection_g[i] + f * VEXA_MEDIUM(k).projection_g[i1];
}

float turbid_extinction(int k, vec3 direction) { return turbid_projection_g(k, direction) * VEXA_MEDIUM(k).leaf_area_density; }

// Extinction of a slot's medium; ids outside the list count as zero extinction.
float turbid_slot_extinction(int n_media, int id, vec3 direction) {
    if (id < 0 || id >= n_media) return 0.0;
    return turbid_extinction(id, direction);
}

int select_turbid_slot(int n_media, int slot_ids[8], int count, vec3 direction, float xi, float sigma_total) {
    if (count <= 0 || !(sigma_total > 0.0)) return -1;
    float r = min(max(xi, 0.0), 0.99999994) * sigma_total;
    for (int i = 0; i < count; ++i) {
        r -= turbid_slot_extinction(n_media, slot_ids[i], direction);
        if (r <= 0.0) return i;
    }
    return count - 1;
}

TurbidFreePathSample sample_turbid_free_path(int n_media, int slot_ids[8], int count, vec3 direction,
                                             float distance_sample, float selection_sample) {
    TurbidFreePathSample s = TurbidFreePathSample(kTurbidNoDistance, 0.0, -1, -1);
    if (count < 1 || count > 8) return s;
    float sigma = 0.0;
    for (int i = 0; i < count; ++i) sigma += turbid_slot_extinction(n_media, slot_ids[i], direction);
    s.sigma_total = sigma;
    if (!(sigma > 0.0)) return s;
    s.distance = -log(max(1.0 - distance_sample, 1e-7)) / sigma;
    s.selected_slot = select_turbid_slot(n_media, slot_ids, count, direction, selection_sample, sigma);
    if (s.selected_slot >= 0) s.medium_id = slot_ids[s.selected_slot];
    return s;
}

// Hotspot correlation term C of a source path (length ls, extinction ks) and an observation path
// (length lo, extinction ko) at angular distance d for leaf size l.
float turbid_hotspot_correlation(float ks, float ko, float ls, float lo, float d, float l) {
    const float m = min(lo, ls);
    const float a = d / l;
    return min(sqrt(max(0.0, ko * ks)) * (-expm1_small(-a * m)) / a, min(ks * ls, ko * lo));
}

float compute_conditional_hotspot_transmittance(HotspotSourcePath path, int k, vec3 source_direction,
                                                vec3 observation_direction, float observation_distance) {
    if (path.blocked) return 0.0;
    const float lo = observation_distance, ls = path.initial_medium_distance;
    const float l = VEXA_MEDIUM(k).leaf_characteristic_length;
    float c = 0.0;
    if (lo > 0.0 && ls > 0.0 && l > 0.0) {
        const float ks = turbid_extinction(k, source_direction);
        const float ko = turbid_extinction(k, observation_direction);
        const float d = length(source_direction - observation_direction);
        if (d <= 1e-6) return exp(-ks * max(0.0, ls - lo));
        c = turbid_hotspot_correlation(ks, ko, ls, lo, d, l);
    }
    return exp(min(0.0, c - path.optical_depth));
}

// A path's stretch in a crown ends only where a length of the path lies outside it (scene/turbid_optics.hpp).
bool run_leaves_crown(float len, float reach) { return len > reach; }

const int kStretchBefore = 0, kStretchIn = 1, kStretchAfter = 2;

// The stretch after a run of length `len` from a point of reach `reach`, in the crown or outside it. True: the run
// is part of the walk's first stretch in the crown.
bool stretch_step(inout int state, bool in_crown, float len, float reach) {
    if (state == kStretchAfter) return false;
    if (in_crown) {
        state = kStretchIn;
        return true;
    }
    if (state == kStretchIn && run_leaves_crown(len, reach)) state = kStretchAfter;
    return false;
}

#endif
