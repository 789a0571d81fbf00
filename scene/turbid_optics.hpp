#pragma once
// Optics of optical Turbid media (statistical leaf volumes): extinction along a direction, the combined
// free path through up to eight overlapping media, and the hotspot-correlated transmittance of a source
// path given a free observation path.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/merged_media.hpp"
#include "scene/ray_geometry.hpp"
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

constexpr int kMaxActiveMedia = 8;

// The optical depth of a segment of length len at extinction sigma, held finite: a depth past 1e30 already makes
// exp(-depth) 0, and a finite one leaves no inf - inf (NaN) where a walk's depths are subtracted (LAD near 3e38).
VEXA_HD inline float turbid_segment_depth(float sigma, float len) {
    return len > 0.0f ? fminf(sigma * len, 1e30f) : 0.0f;
}

struct ActiveMediaSet {
    int32_t count = 0;
    int32_t medium_ids[kMaxActiveMedia] = {};
    int32_t instance_ids[kMaxActiveMedia] = {};
    float distances[kMaxActiveMedia] = {};
};

// Why a walk ended where it could not go on: the index of its count (StoppedWalks).
constexpr int32_t kStopFacesAtPoint = 0;  // more faces at one point than a walk tells apart
constexpr int32_t kStopMediaAtOnce = 1;   // more media at once than a set holds

// The count of a set whose media could not be told: more than a set holds (kMediaUntold), or more faces at one
// point than a walk tells apart (kFacesUntold). A walk given it cannot go on.
constexpr int32_t kMediaUntold = -1;
constexpr int32_t kFacesUntold = -2;

VEXA_HD inline bool media_told(const ActiveMediaSet& s) { return s.count >= 0; }

// Why the media of an untold set could not be told.
VEXA_HD inline int32_t untold_cause(const ActiveMediaSet& s) {
    return s.count == kFacesUntold ? kStopFacesAtPoint : kStopMediaAtOnce;
}

// Slot of the (medium, instance) pair, or -1.
VEXA_HD inline int find_active_medium(const ActiveMediaSet& s, int32_t medium, int32_t instance) {
    for (int i = 0; i < s.count; ++i)
        if (s.medium_ids[i] == medium && s.instance_ids[i] == instance) return i;
    return -1;
}

// Appends the pair with a zero distance; false when the set is full.
VEXA_HD inline bool append_active_medium(ActiveMediaSet& s, int32_t medium, int32_t instance) {
    if (s.count >= kMaxActiveMedia) return false;
    s.medium_ids[s.count] = medium;
    s.instance_ids[s.count] = instance;
    s.distances[s.count] = 0.0f;
    ++s.count;
    return true;
}

VEXA_HD inline void remove_active_medium_slot(ActiveMediaSet& s, int i) {
    for (int j = i; j + 1 < s.count; ++j) {
        s.medium_ids[j] = s.medium_ids[j + 1];
        s.instance_ids[j] = s.instance_ids[j + 1];
        s.distances[j] = s.distances[j + 1];
    }
    --s.count;
}

// A boundary crossing: leaves the pair when present, enters it otherwise; false when the set is full.
VEXA_HD inline bool toggle_active_medium(ActiveMediaSet& s, int32_t medium, int32_t instance) {
    const int i = find_active_medium(s, medium, instance);
    if (i >= 0) {
        remove_active_medium_slot(s, i);
        return true;
    }
    return append_active_medium(s, medium, instance);
}

// A walk crossing face h of medium k along d (the crossing rule of scene/ray_geometry.hpp): the face joins those
// crossed at its point, `origin` becomes the point's when the point is new, and the walk enters or leaves the
// medium. False: the walk cannot go on (more faces at one point than it tells apart, or the media set full); the
// set is then untold, and untold_cause(set) says why.
VEXA_HD inline bool cross_medium_face(FacesAtPoint& f, ActiveMediaSet& set, const SurfaceHit& h, int32_t k, Vec3f d,
                                      Vec3f& origin) {
    if (!cross_face(f, h, d, origin)) {
        set.count = kFacesUntold;
        return false;
    }
    if (last_face_met_again(f)) return true;
    f.medium_ids[f.count - 1] = k;
    if (toggle_active_medium(set, k, h.instance_id)) return true;
    set.count = kMediaUntold;
    return false;
}

// Whether a walk along hit h's ray leaves the medium (of orientation `orientation`) through the face it hit.
VEXA_HD inline bool face_exits_medium(const SurfaceHit& h, int32_t orientation) {
    return (h.is_back_face && orientation == 1) || (!h.is_back_face && orientation == -1);
}

// Whether hit h lies at a walk's start point (error bound `start_error`), the faces crossed there so far being f.
VEXA_HD inline bool at_start_point(const FacesAtPoint& f, const SurfaceHit& h, Vec3f start_error) {
    if (f.count > 0) return at_crossing_point(f, h);
    return h.hit && h.t <= point_reach(start_error) + point_reach(h.position_error);
}

// A walk's start point, whose set holds the media the start names: a sample of a medium's leaf area may lie on a
// face between its cells, or on any face of the media, and reads as a point a hair inside the media it names. The
// faces met at that point balance per (medium, instance) pair, in whatever order: the walk leaves a named pair
// whose faces there it leaves by more than it enters, and enters an unnamed one it enters by more than it leaves;
// nothing else changes (a face behind the named cell, two cells of one mesh meeting at the point).
struct StartPoint {
    ActiveMediaSet named;
    ActiveMediaSet net;  // per pair met at the point, its exits less entries there (in `distances`)
};

VEXA_HD inline StartPoint start_point(const ActiveMediaSet& named) {
    StartPoint s;
    s.named = named;
    return s;
}

// cross_medium_face at the start point. False: as cross_medium_face.
VEXA_HD inline bool cross_medium_face_at_start(FacesAtPoint& f, ActiveMediaSet& set, StartPoint& sp,
                                               const SurfaceHit& h, int32_t k, int32_t orientation, Vec3f d,
                                               Vec3f& origin) {
    if (!cross_face(f, h, d, origin)) {  // recorded as a face passed: undoing the point's crossings leaves it alone
        set.count = kFacesUntold;
        return false;
    }
    if (last_face_met_again(f)) return true;
    int i = find_active_medium(sp.net, k, h.instance_id);
    if (i < 0) {
        if (!append_active_medium(sp.net, k, h.instance_id)) {
            set.count = kMediaUntold;
            return false;
        }
        i = sp.net.count - 1;
    }
    sp.net.distances[i] += face_exits_medium(h, orientation) ? 1.0f : -1.0f;
    set = sp.named;
    for (int j = 0; j < sp.net.count; ++j) {
        const int32_t m = sp.net.medium_ids[j], inst = sp.net.instance_ids[j];
        const int held = find_active_medium(set, m, inst);
        if (held >= 0 && sp.net.distances[j] > 0.0f) remove_active_medium_slot(set, held);
        if (held < 0 && sp.net.distances[j] < 0.0f && !append_active_medium(set, m, inst)) {
            set.count = kMediaUntold;
            return false;
        }
    }
    return true;
}

// Undoes (or redoes) the crossings of the media faces at the walk's point. Undone in the crossings' order, an exit
// crossed before an entry could meet a full set; the reverse order retraces the crossings and always fits.
VEXA_HD inline void toggle_media_at_point(const FacesAtPoint& f, ActiveMediaSet& set) {
    const ActiveMediaSet before = set;
    for (int i = 0; i < f.count; ++i)
        if (f.medium_ids[i] >= 0 && !toggle_active_medium(set, f.medium_ids[i], f.instance_ids[i])) {
            set = before;
            for (int j = f.count - 1; j >= 0; --j)
                if (f.medium_ids[j] >= 0) toggle_active_medium(set, f.medium_ids[j], f.instance_ids[j]);
            return;
        }
}

// Before a surface event at hit h. An opaque surface lying on the medium faces just crossed (the soil under a layer
// resting on it) is met from the side the walk arrived on: the event sees the media before the point. Returns those
// faces (none when h lies elsewhere) for after_surface_event; the walk leaves the point.
VEXA_HD inline FacesAtPoint before_surface_event(FacesAtPoint& f, const SurfaceHit& h, ActiveMediaSet& set) {
    FacesAtPoint at;
    if (at_crossing_point(f, h)) {
        at = f;
        toggle_media_at_point(at, set);
    }
    f.count = 0;
    return at;
}

// After it, in direction dir: light reflected goes on in the media before the point, light transmitted through the
// surface in those beyond the faces.
VEXA_HD inline void after_surface_event(const FacesAtPoint& at, const SurfaceHit& h, Vec3f dir, ActiveMediaSet& set) {
    if (at.count > 0 && dot(dir, h.geometric_normal) < 0.0f) toggle_media_at_point(at, set);
}

// The media a ray leaving the event towards dir (the sun, an observer) starts in, `set` being those before the
// point: on the arriving side the same, through the surface those beyond the faces at the point.
VEXA_HD inline ActiveMediaSet media_towards(const FacesAtPoint& at, const SurfaceHit& h, Vec3f dir,
                                           ActiveMediaSet set) {
    after_surface_event(at, h, dir, set);
    return set;
}

// The crown of each instance (scene/medium_crowns.hpp): instances of one medium joined by shared faces. An
// instance past the table is its own crown; no instance (an id below 0) reads as one crown of its own, past every
// instance's, since the record keeps crowns as ids of 0 and above.
struct CrownTable {
    const int32_t* crown = nullptr;
    int32_t n = 0;
};

constexpr int32_t kNoInstanceCrown = 0x7fffffff;

VEXA_HD inline int32_t crown_of(const CrownTable& t, int32_t instance) {
    if (instance < 0) return kNoInstanceCrown;
    return instance < t.n && t.crown ? t.crown[instance] : instance;
}

// The hotspot record of a path whose light a sun path is correlated with (the unscattered camera ray, a sun
// photon's first leg): one entry per crown of a medium with a leaf size (`medium_ids`, and in `instance_ids` the
// crown, as c while the path is still in that stretch and as -1 - c once it has left it), with the length of the
// path's last stretch in that crown (`distances`). A stretch goes on across every face where the path leaves one
// cell of the crown and enters another at the same point, and across tile walls, so a crown split into cells, or
// repeated by tiling, records as the one volume it makes. Keyed by crown, never by cell: the record does not grow
// with what the path crossed. Two crowns of one medium are two entries: a sun path through another crown than
// the one the camera path last crossed is not correlated with it.
using HotspotRecord = ActiveMediaSet;

VEXA_HD inline int32_t record_crown(int32_t entry) { return entry >= 0 ? entry : -1 - entry; }

// Whether a set holds an instance of the medium in the crown.
VEXA_HD inline bool crown_present(const ActiveMediaSet& s, int32_t medium, int32_t crown, const CrownTable& t) {
    for (int i = 0; i < s.count; ++i)
        if (s.medium_ids[i] == medium && crown_of(t, s.instance_ids[i]) == crown) return true;
    return false;
}

VEXA_HD inline int find_record_crown(const HotspotRecord& r, int32_t medium, int32_t crown) {
    for (int j = 0; j < r.count; ++j)
        if (r.medium_ids[j] == medium && record_crown(r.instance_ids[j]) == crown) return j;
    return -1;
}

// A path's stretch in a crown ends only where a length of the path lies outside it: a run outside no longer than
// the reach of the point it leaves from (`reach`, point_reach) has none. So a tile wall, a face lying on it (the
// walk's point rounded to either side of it) and faces meeting at one point, in whatever order, end nothing.
VEXA_HD inline bool run_leaves_crown(float len, float reach) { return len > reach; }

// A walk's stretch in one crown: before its first, in it, after it.
constexpr uint8_t kStretchBefore = 0, kStretchIn = 1, kStretchAfter = 2;

// The stretch after a run of length `len` from a point of reach `reach`, in the crown or outside it. True: the run
// is part of the walk's first stretch in the crown.
VEXA_HD inline bool stretch_step(uint8_t& state, bool in, float len, float reach) {
    if (state == kStretchAfter) return false;
    if (in) {
        state = kStretchIn;
        return true;
    }
    if (state == kStretchIn && run_leaves_crown(len, reach)) state = kStretchAfter;
    return false;
}

// The path moved `len` through the media of `current` from a point of reach `reach`. A crown it is in again after
// leaving it (by a run of a length, run_leaves_crown) starts a new stretch; crowns of media with a leaf size that it
// meets first join the record (when full, in the place of the first entry it has left: crowns at once never fill
// it, and an older stretch no longer touches the path's end). Called only where the walk moves on: faces met at one
// point change nothing until it does.
VEXA_HD inline void add_run_length(const ActiveMediaSet& current, HotspotRecord& r, float len,
                                   const OpticalTurbidMedium* media, int32_t n_media, const CrownTable& crowns,
                                   float reach) {
    for (int j = 0; j < r.count; ++j) {
        const int32_t c = record_crown(r.instance_ids[j]);
        const bool in = crown_present(current, r.medium_ids[j], c, crowns);
        if (!in && !run_leaves_crown(len, reach)) continue;
        if (in && r.instance_ids[j] < 0) r.distances[j] = 0.0f;
        r.instance_ids[j] = in ? c : -1 - c;
        if (in) r.distances[j] += len;
    }
    for (int i = 0; i < current.count; ++i) {
        const int32_t k = current.medium_ids[i];
        const int32_t c = crown_of(crowns, current.instance_ids[i]);
        if (k < 0 || k >= n_media || !(media[k].leaf_characteristic_length > 0.0f) ||
            find_record_crown(r, k, c) >= 0)
            continue;
        int j = r.count < kMaxActiveMedia ? r.count++ : -1;
        for (int e = 0; j < 0 && e < r.count; ++e)
            if (r.instance_ids[e] < 0) j = e;
        if (j < 0) continue;
        r.medium_ids[j] = k;
        r.instance_ids[j] = c;
        r.distances[j] = len;
    }
}

// The record of a path starting in the media of `current`.
VEXA_HD inline HotspotRecord start_hotspot_record(const ActiveMediaSet& current, const OpticalTurbidMedium* media,
                                                  int32_t n_media, const CrownTable& crowns) {
    HotspotRecord r;
    add_run_length(current, r, 0.0f, media, n_media, crowns, 0.0f);
    return r;
}

// Where a direction's zenith angle falls in the media's tables of G (whole degrees, the next one, the fraction
// between): found once for a direction and read for every medium, since the arc cosine costs more than the rest.
struct ZenithBin {
    int32_t i, i1;
    float f;
};

VEXA_HD inline ZenithBin zenith_bin(Vec3f direction) {
    const float theta_deg = acosf(fminf(fabsf(direction.z), 1.0f)) * 57.29578f;
    const int i = static_cast<int>(fminf(floorf(theta_deg), 90.0f));
    return ZenithBin{i, i + 1 < kProjectionZeniths ? i + 1 : i, theta_deg - static_cast<float>(i)};
}

// Projection function G of the medium at the zenith angle of the direction (linear between degrees).
VEXA_HD inline float turbid_projection_g(const OpticalTurbidMedium& m, const ZenithBin& z) {
    return (1.0f - z.f) * m.projection_g[z.i] + z.f * m.projection_g[z.i1];
}
VEXA_HD inline float turbid_projection_g(const OpticalTurbidMedium& m, Vec3f direction) {
    return turbid_projection_g(m, zenith_bin(direction));
}

// D: the direction (Vec3f) or its ZenithBin.
template <class D>
VEXA_HD inline float turbid_extinction(const OpticalTurbidMedium& m, const D& direction) {
    return turbid_projection_g(m, direction) * m.leaf_area_density;
}

// Extinction of a slot's medium; ids outside the list count as zero extinction.
template <class D>
VEXA_HD inline float turbid_slot_extinction(const OpticalTurbidMedium* media, int32_t n_media, int32_t id,
                                            const D& direction) {
    if (id < 0 || id >= n_media) return 0.0f;
    return turbid_extinction(media[id], direction);
}

template <class D>
VEXA_HD inline int32_t select_turbid_slot(const OpticalTurbidMedium* media, int32_t n_media, const int32_t* slot_ids,
                                          int32_t count, const D& direction, float xi, float sigma_total) {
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

// Transmittance of the sun path given the camera path's record (HotspotRecord): per crown, the sun path's first
// stretch in it (`path_lengths`, `optical_depths` of its slot) correlated with the camera path's last stretch.
VEXA_HD inline float active_hotspot_transmittance(const OpticalTurbidMedium* media, int32_t n, const TurbidSunPath& sp,
                                                  const ActiveMediaSet& set, Vec3f sun, Vec3f obs) {
    if (sp.blocked) return 0.0f;
    float product = 1.0f, handled = 0.0f;
    for (int32_t i = 0; i < set.count && i < kMaxActiveMedia; ++i) {
        const int32_t id = set.medium_ids[i];
        const float ci = sp.path_lengths[i], di = sp.optical_depths[i], ei = set.distances[i];
        if (id < 0 || id >= n || !(ci > 0.0f) || !(di > 0.0f)) continue;
        const OpticalTurbidMedium& m = media[id];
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

// Transmittance of a walked path `r` along `dir` (0 when blocked); with `tracked` (the media of another path
// along -`other` that ended where `r` starts, with its length in each) the hotspot-correlated transmittance given
// that the other path is free.
VEXA_HD inline float turbid_path_transmittance(const OpticalTurbidMedium* media, int32_t n, const TurbidSunPath& r,
                                               const ActiveMediaSet* tracked, Vec3f dir, Vec3f other) {
    if (r.blocked) return 0.0f;
    if (tracked && tracked->count > 0) return active_hotspot_transmittance(media, n, r, *tracked, dir, other);
    return expf(-r.total_optical_depth);
}

// The instance SIF source fields as flat arrays (a null pointer or a zero length: the field is absent).
struct SifFieldsView {
    const float* spatial = nullptr;
    uint64_t spatial_len = 0;
    const float* orientation = nullptr;
    uint64_t orientation_len = 0;
    const float* joint = nullptr;
    uint64_t joint_len = 0;
    const float* direct_joint = nullptr;
    uint64_t direct_joint_len = 0;
    const float* bounds_min = nullptr;
    const float* bounds_max = nullptr;
    const int32_t* grid_dims = nullptr;
    uint64_t bounds_len = 0;  // of bounds_min, bounds_max and grid_dims: 3 per instance
    int32_t stride = 0, theta_bins = 0, phi_bins = 0;
};

// Where a leaf collision falls in the instance SIF source fields.
struct SifFieldSlot {
    bool usable = false;
    uint64_t cell = 0;  // spatial cell of the instance's grid
    uint64_t bin = 0;   // orientation bin of the leaf normal
    uint64_t stride = 0, bins = 0;
};

VEXA_HD inline SifFieldSlot sif_field_slot(const SifFieldsView& f, int32_t inst, Vec3f q, Vec3f n) {
    SifFieldSlot r;
    const int32_t C = f.stride, nt = f.theta_bins, np = f.phi_bins;
    const uint64_t i3 = 3 * static_cast<uint64_t>(inst);
    if (f.spatial_len == 0 || f.orientation_len == 0 || f.bounds_len == 0 || C < 1 || nt < 1 || np < 1 ||
        i3 + 2 >= f.bounds_len)
        return r;
    const float pos[3] = {q.x, q.y, q.z};
    int64_t c[3];
    for (int a = 0; a < 3; ++a) {
        const int32_t cells = f.grid_dims[i3 + a];
        const float lo = f.bounds_min[i3 + a];
        const float extent = fmaxf(f.bounds_max[i3 + a] - lo, 1e-8f);
        // fmaxf/fminf also send a NaN coordinate to cell 0.
        const float v = fminf(fmaxf((pos[a] - lo) / extent * static_cast<float>(cells), 0.0f),
                              static_cast<float>(cells - 1));
        c[a] = static_cast<int64_t>(v);
    }
    r.cell = static_cast<uint64_t>(f.grid_dims[i3] * (f.grid_dims[i3 + 1] * c[2] + c[1]) + c[0]);
    const Vec3f m = n.z < 0.0f ? -n : n;
    constexpr float kPiF = 3.14159265358979f;
    const float theta = acosf(fminf(fmaxf(m.z, 0.0f), 1.0f));
    float phi = atan2f(m.y, m.x);
    if (phi < 0.0f) phi += 2.0f * kPiF;
    const int32_t tb0 = static_cast<int32_t>(theta / (0.5f * kPiF) * static_cast<float>(nt));
    const int32_t tb = tb0 < nt - 1 ? tb0 : nt - 1;
    int32_t pb = static_cast<int32_t>(phi / (2.0f * kPiF) * static_cast<float>(np));
    pb = pb < 0 ? 0 : (pb > np - 1 ? np - 1 : pb);
    r.bin = static_cast<uint64_t>(np) * static_cast<uint64_t>(tb) + static_cast<uint64_t>(pb);
    r.stride = static_cast<uint64_t>(C);
    r.bins = static_cast<uint64_t>(nt) * static_cast<uint64_t>(np);
    r.usable = true;
    return r;
}

// SIF of a collision from the fields; `row` = band x instances + instance, `base` the instance spectrum, `w` the
// weight of the direct joint spectra.
VEXA_HD inline float field_sif_value(const SifFieldsView& f, const SifFieldSlot& fs, uint64_t row, float base, float w) {
    if (f.joint_len == 0) {
        const uint64_t si = row * fs.stride + fs.cell, oi = row * fs.bins + fs.bin;
        if (si >= f.spatial_len || oi >= f.orientation_len) return base;
        return fmaxf(0.0f, f.spatial[si] + f.orientation[oi] - base);
    }
    const uint64_t ji = (row * fs.stride + fs.cell) * fs.bins + fs.bin;
    if (ji >= f.joint_len) return base;
    float v = f.joint[ji];
    if (f.direct_joint_len != 0 && ji < f.direct_joint_len) v = fmaxf(0.0f, w * f.direct_joint[ji] + v);
    return v;
}

}  // namespace vexa
