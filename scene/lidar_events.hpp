#pragma once
// One LiDAR beam sub-ray, written once for the CPU run and the NVIDIA program: the sub-ray's direction in the beam,
// its walk through the scene's surfaces and optical Turbid media, the volume backscatter of the leaves it crosses
// binned in range as it goes, and the return of the surface it ends on; and the first-hit point of the direct mode.
//
// The functions are templates over the back end's scene `S`, which answers `closest(o, d)` (a SurfaceHit),
// `closest_skipping(o, d, faces)` (the same but the faces crossed at the walk's point), its box `bounds_lo()`,
// `bounds_hi()` and `periodic()` (the box's heights alone bound a tiled scene), `enclosing_media(o, d)`,
// `material_medium(material)` (-1 when none), `media()`, `n_media()`, `material(id)` (null
// outside the table), `spectral(index)` (0 outside the buffer) and `walk_cannot_go_on(cause)` (tallies a sub-ray ended
// where it cannot go on: more faces at one point, or more media at once, than a walk holds), and over a sink that
// adds `value` to bin `k`, wavelength `w` of the pulse's waveform with `add(k, w, value)`.
#include <cstdint>

#include "physics/constants.hpp"
#include "physics/hd.hpp"
#include "physics/surface_models.hpp"
#include "physics/vec3.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_entry.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa {

// The sensor's blind range: a pulse passes the surfaces closer than this to its origin (a sensor placed on the
// ground or a leaf looks past it), and no return comes from nearer, where intensity / range^2 has no finite value.
constexpr float kLidarBlindRange = 1e-4f;

// The range window and the radiometry of a run.
struct LidarWindow {
    float min_range = 0.0f, max_range = 0.0f, dr = 1.0f;
    int32_t num_bins = 0, num_wavelengths = 0, num_bands = 0;
    float pulse_energy = 0.0f, sensor_area = 0.0f;
    Vec3f frame_origin{0.0f, 0.0f, 0.0f};  // the traced frame's origin (rounded): pulse origins were given that far out
};

// Backscatter factor of a leaf angle distribution at the cosine mu of the ray's zenith angle.
VEXA_HD inline float lidar_leaf_backscatter_factor(int32_t type, float mu) {
    switch (type) {
        case 0: return 1.0f / 3.0f;
        case 1: return 0.125f + 0.625f * mu * mu;
        case 2: return 0.375f - 0.125f * mu * mu;
        default: return 0.25f + 0.25f * mu * mu;  // types 3 to 5
    }
}

// Direction of the beam sub-ray at footprint offset (ox, oy) about the pulse direction d (not normalised).
VEXA_HD inline Vec3f lidar_beam_direction(Vec3f d, float tan_half_angle, float ox, float oy) {
    const Vec3f local = normalize(Vec3f{tan_half_angle * ox, tan_half_angle * oy, 1.0f});
    return normalize(to_world(make_tangent_frame(d), local));
}

// The first surface along a pulse ray past the blind range of its origin; `start` receives where the walk goes on
// from, `skipped` the distance to it. A pulse from outside the scene starts where it enters the scene's bounds, so
// its hits do not carry the rounding of the sensor's distance; ranges still count from the origin. No hit when a
// surface still lies within the blind range (an origin too far from the scene's origin for the step to move it).
// A hit counts as within the blind range up to the rounding of the origin's coordinates too (`error`, as the user
// gave them: given_point_error): 3 km out, the surface the sensor sits on comes back a float step (2.4e-4 m) off the
// origin, which is no range, however near the traced frame puts it. The range is read along the pulse, not from
// the hit point, which may lie beside it where it was moved off its triangle's edges.
template <class S>
VEXA_HD SurfaceHit lidar_first_hit(const S& s, Vec3f origin, Vec3f error, Vec3f dir, Vec3f* start, float* skipped) {
    const float entry = scene_entry_distance(s.bounds_lo(), s.bounds_hi(), s.periodic(), origin, dir);
    const float blind = kLidarBlindRange + length(error);
    *start = origin + dir * entry;
    *skipped = entry * length(dir);
    SurfaceHit h = s.closest(*start, dir);
    if (!h.hit || !(*skipped + h.t * length(dir) < blind)) return h;
    *start = origin + normalize(dir) * kLidarBlindRange;
    *skipped = kLidarBlindRange;
    h = s.closest(*start, dir);
    if (h.hit && !(*skipped + h.t * length(dir) >= blind)) h = SurfaceHit{};
    return h;
}

// What the sub-ray has passed so far: the bins that held leaves, in increasing order.
struct LidarBinWalk {
    float optical_depth = 0.0f;     // sum of extinction x dr over the bins passed
    float extinction_sum = 0.0f;    // sum of the bins' extinctions
    float sum_before_last = 0.0f;   // the same sum before the last such bin
    float last_extinction = 0.0f;
    int64_t last_bin = -1;
};

// Backscatter coefficient of medium `m` at wavelength w towards mu.
template <class S>
VEXA_HD float lidar_medium_backscatter(const S& s, const LidarWindow& win, const OpticalTurbidMedium& m, float mu,
                                       int32_t w) {
    const MaterialRecord* mat = s.material(m.material_id);
    if (!mat) return 0.0f;
    const float r1 = s.spectral(static_cast<int64_t>(mat->offset) + w);
    const float r2 =
        mat->type == kMaterialTwoSided ? s.spectral(static_cast<int64_t>(mat->offset) + win.num_bands + w) : r1;
    return lidar_leaf_backscatter_factor(m.leaf_angle_type, mu) * m.leaf_area_density * 0.5f * (r1 + r2) / kPi;
}

// The segment [from, to) of the sub-ray inside the media of `set`: each bin whose centre it holds returns the
// leaves' backscatter, attenuated by the optical depth of the bins before it and half its own.
template <class S, class Sink>
VEXA_HD void lidar_medium_segment(const S& s, const LidarWindow& win, const ActiveMediaSet& set, Vec3f dir,
                                  float from, float to, float weight, LidarBinWalk& walk, Sink& sink) {
    const float a = fmaxf(from, win.min_range), z = fminf(to, win.max_range);
    if (a >= z || set.count <= 0) return;
    const float dr = win.dr;
    int64_t first = static_cast<int64_t>(ceilf((a - win.min_range) / dr - 0.5f));
    int64_t last = static_cast<int64_t>(ceilf((z - win.min_range) / dr - 0.5f)) - 1;
    if (first < 0) first = 0;
    if (last > win.num_bins - 1) last = win.num_bins - 1;
    if (last < first) return;
    const OpticalTurbidMedium* media = s.media();
    const int32_t n_media = s.n_media();
    float e = 0.0f;
    for (int i = 0; i < set.count; ++i) {
        const int32_t j = set.medium_ids[i];
        if (j < 0 || j >= n_media) continue;
        const float k = turbid_extinction(media[j], dir);
        if (k > 0.0f) e += k;
    }
    if (!(e > 0.0f)) return;
    const float mu = fminf(fabsf(dir.z), 1.0f);
    const float emitted = weight * win.pulse_energy * win.sensor_area * dr;
    for (int32_t w = 0; w < win.num_wavelengths; ++w) {
        float bs = 0.0f;
        for (int i = 0; i < set.count; ++i) {
            const int32_t j = set.medium_ids[i];
            if (j < 0 || j >= n_media || !(turbid_extinction(media[j], dir) > 0.0f)) continue;
            bs += lidar_medium_backscatter(s, win, media[j], mu, w);
        }
        if (!(bs > 0.0f)) continue;
        float depth = walk.optical_depth;
        for (int64_t b = first; b <= last; ++b) {
            const float r = fmaxf((static_cast<float>(b) + 0.5f) * dr + win.min_range, 1e-6f);
            const float n = expf(-(0.5f * e * dr + depth)) * emitted / (r * r);
            if (n > 0.0f) sink.add(b, w, bs * n);
            depth += e * dr;
        }
    }
    for (int64_t b = first; b <= last; ++b) {
        walk.sum_before_last = walk.extinction_sum;
        walk.extinction_sum += e;
        walk.optical_depth += e * dr;
    }
    walk.last_extinction = e;
    walk.last_bin = last;
}

// The end of a sub-ray's walk: the surface it stops on and its distance from the pulse origin.
struct LidarSubRayEnd {
    bool hit = false;
    SurfaceHit surface;
    float distance = 0.0f;
};

// Walks sub-ray `dir` from `origin`: without media to its first surface; with media through boundary crossings
// (entering and leaving media) until a surface that bounds no medium, adding each medium segment's backscatter.
template <class S, class Sink>
VEXA_HD LidarSubRayEnd lidar_walk_sub_ray(const S& s, const LidarWindow& win, Vec3f origin, Vec3f dir, float weight,
                                          LidarBinWalk& walk, Sink& sink) {
    LidarSubRayEnd end;
    Vec3f p;
    float travelled;
    const Vec3f error = given_point_error(origin + win.frame_origin, origin);
    SurfaceHit h = lidar_first_hit(s, origin, error, dir, &p, &travelled);
    if (s.n_media() <= 0) {
        end.surface = h;
        if (end.surface.hit) {
            end.hit = true;
            end.distance = length(end.surface.position - origin);
        }
        return end;
    }
    ActiveMediaSet set = s.enclosing_media(p, dir);
    if (!media_told(set)) {
        s.walk_cannot_go_on(untold_cause(set));
        return end;
    }
    FacesAtPoint faces;
    for (bool first = true;; first = false) {
        if (!first) h = s.closest_skipping(p, dir, faces);
        if (!h.hit) return end;
        const float stop = travelled + h.t;
        const float from = travelled + crossing_start(faces);  // the stretch behind the point was walked before
        if (stop > win.max_range) {
            lidar_medium_segment(s, win, set, dir, from, win.max_range, weight, walk, sink);
            return end;
        }
        lidar_medium_segment(s, win, set, dir, from, stop, weight, walk, sink);
        const int32_t m = s.material_medium(h.material_id);
        if (m < 0) {
            end.hit = true;
            end.surface = h;
            end.distance = stop;
            return end;
        }
        if (!cross_medium_face(faces, set, h, m, dir, p)) {
            s.walk_cannot_go_on(untold_cause(set));
            return end;
        }
        if (faces.count == 1) travelled += h.t - faces.reach;  // a new point: the walk's origin moved to it
    }
}

// One beam sub-ray of weight `weight` (its share of the footprint): volume returns along the way, then the
// Lambertian return of the surface it ends on in its range bin, attenuated by the leaves in front of it.
template <class S, class Sink>
VEXA_HD void lidar_sub_ray(const S& s, const LidarWindow& win, Vec3f origin, Vec3f dir, float weight, Sink& sink) {
    LidarBinWalk walk;
    const LidarSubRayEnd end = lidar_walk_sub_ray(s, win, origin, dir, weight, walk, sink);
    if (!end.hit || !(win.min_range <= end.distance && end.distance <= win.max_range)) return;
    const int64_t k = static_cast<int64_t>((end.distance - win.min_range) / win.dr);
    if (k < 0 || k >= win.num_bins) return;
    float transmittance = 1.0f;
    if (s.n_media() > 0) {
        // The leaves of the bins before k and of half of bin k lie in front of the surface.
        const bool in_k = walk.last_bin == k;
        const float before = in_k ? walk.sum_before_last : walk.extinction_sum;
        const float own = in_k ? walk.last_extinction : 0.0f;
        const float tau = win.dr * before + 0.5f * win.dr * own;
        transmittance = expf(-fmaxf(0.0f, tau));
    }
    const SurfaceHit& e = end.surface;
    const float q = fabsf(dot(dir, scatter_normal(e.normal, e.geometric_normal, -dir)));
    const MaterialRecord* mat = s.material(end.surface.material_id);
    if (!(q >= 1e-6f) || !mat) return;
    const float g = win.sensor_area / (end.distance * end.distance) * (weight * win.pulse_energy) * q / kPi;
    const bool back = mat->type == kMaterialTwoSided && end.surface.is_back_face;
    for (int32_t w = 0; w < win.num_wavelengths; ++w) {
        const float rho = s.spectral(static_cast<int64_t>(mat->offset) + (back ? win.num_bands : 0) + w);
        const float v = rho * g * transmittance;
        if (v > 0.0f) sink.add(k, w, v);
    }
}

// The direct mode's first-hit return of a pulse: position, intensity and range; false when the pulse hits nothing
// inside the range window.
struct LidarDirectPoint {
    Vec3f position;
    float intensity = 0.0f;
    float range = 0.0f;
};

template <class S>
VEXA_HD bool lidar_direct_return(const S& s, const LidarWindow& win, Vec3f origin, Vec3f d, LidarDirectPoint& out) {
    Vec3f start;
    float skipped;
    const Vec3f error = given_point_error(origin + win.frame_origin, origin);
    const SurfaceHit h = lidar_first_hit(s, origin, error, d, &start, &skipped);
    if (!h.hit) return false;
    // A return lies where the pulse's time of flight puts it: along the pulse (from past the blind range), not at
    // the triangle's own point.
    const Vec3f at = start + d * h.t;
    const float r = length(at - origin);
    if (!(win.min_range <= r && r <= win.max_range)) return false;
    // The side hit decides, as for the waveform's surface return: a two-sided leaf seen from behind returns its
    // back reflectance.
    const MaterialRecord* mat = s.material(h.material_id);
    const bool back = mat && mat->type == kMaterialTwoSided && h.is_back_face;
    const float rho = mat ? s.spectral(static_cast<int64_t>(mat->offset) + (back ? win.num_bands : 0)) : 0.0f;
    out.position = at;
    out.range = r;
    const float q = fabsf(dot(d, scatter_normal(h.normal, h.geometric_normal, -d)));
    out.intensity = q * (rho * win.pulse_energy) * win.sensor_area / (kPi * r * r);
    return true;
}

}  // namespace vexa
