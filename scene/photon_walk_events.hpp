#pragma once
// The forward photon walk, written once for the CPU forward and flux runs and the NVIDIA photon programs: the sun
// and sky sources, the walk (surface hits, leaf collisions inside Turbid media, medium boundary crossings, periodic
// wraps, scattering, roulette, escape) and what the forward and flux runs tally.
//
// The walk is a template over the back end's walker `W`, which owns the photon's band storage and answers for its
// scene and its ray queries:
//   state:   `Real` (the weights' type), `nb`, `weights` and `absorbed` (nb values each), `spectral`
//   scene:   `material(id)` (null when out of range), `sun()`, `sun_spectral_offset()`, `sky()`, `rep()`,
//            `bounds_lo()`, `bounds_hi()`, `measurement_plane()`, `beyond_heights(o, d)`
//   rays:    `closest(o, d)`, `occluded_periodic(o, d, t_max)`, `closest_skipping(o, d, faces)` (in media: the
//            closest hit but the faces crossed at the walk's point)
//   Turbid:  `media()`, `n_media()`, `material_medium(id)`, `enclosing_media(o, d)`, `walk_cannot_go_on(cause)` (tallies
//            a photon ended where it cannot go on: more faces at one point, or more media at once, than it holds)
// A walk reports to a tally with four hooks:
//   start(photon)                                     photon started
//   surface(photon, hit, frame, wi, material, A)      surface interaction, A = absorbed power per band
//   collision(photon, position, medium, frame, wi, material, back, A)
//                                                     leaf collision inside a medium (frame about the leaf normal)
//   escape(photon, bounce)                            photon leaves the scene
// The forward and flux tallies below add into a sink `K` (held by value: a view of the back end's accumulators)
// with `has(tally)` and `add(tally, index, value)`; a sink without a tally drops what goes to it.
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "physics/binning.hpp"
#include "physics/vec3.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"
#include "scene/turbid_optics.hpp"
#include "scene/walk_stop.hpp"

namespace vexa {

template <class Real>
struct PhotonState {
    Real* weights = nullptr;  // per band; times power_scale whenever a run tallies it
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f direction{0.0f, 0.0f, -1.0f};
    double power_scale = 0.0;  // power per photon over the probability of the chosen source
    bool from_sun = true;
    bool periodic = false;
    int32_t num_repetitions = 0;
    // Walks through Turbid media: the media around the photon, and while a sun photon has not yet been
    // scattered, the hotspot record of its path from the sun (null otherwise).
    const ActiveMediaSet* media = nullptr;
    const HotspotRecord* sun_leg = nullptr;
    // During a surface event: the medium faces crossed at its point (the media across the surface lie beyond them).
    const FacesAtPoint* faces_at = nullptr;
};

// Inputs of one walk that stay fixed during a run.
struct PhotonWalkSettings {
    float extent_x = 0.0f, extent_y = 0.0f;
    double power_per_photon = 0.0;
    float prob_sun = 1.0f;
    int32_t num_bands = 1;
    int32_t max_depth = 16;
    int32_t rr_depth = 3;
    uint64_t rng_salt = 0;  // the transport's salt of the photon streams
};

// ---- sources ----

// A periodic photon starts where it crosses the measurement plane offset back along its direction, which can lie
// outside the tile; the same point inside the tile keeps the walk from treating the entering wall as an exit and
// wrapping the photon away from the scene.
VEXA_HD inline Vec3f wrap_into_tile(Vec3f p, const RepetitiveConfig& rep) {
    auto wrap = [](float v, float size) {
        if (v >= 0.0f && v < size) return v;
        const float w = v - size * floorf(v / size);
        return w >= 0.0f && w < size ? w : 0.0f;
    };
    return Vec3f{wrap(p.x, rep.scene_x_size), wrap(p.y, rep.scene_y_size), p.z};
}

VEXA_HD inline bool sky_present(const SkyConfig& sky) {
    return sky.directional_offset >= 0 || sky.hw_offset >= 0 || sky.uniform_offset >= 0;
}

struct SunEntry {
    Vec3f position{0.0f, 0.0f, 0.0f};
    float factor = 0.0f;  // lit projected area of the box over its horizontal area
};

// Entry of the sun's parallel beam (travelling along d) into the box [lo, hi] through its lit faces.
VEXA_HD inline SunEntry sample_sun_entry(Vec3f lo, Vec3f hi, Vec3f d, float u_pick, float u_a, float u_b) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float a1 = dy * dx * fabsf(d.z);
    const float a2 = a1 + fabsf(d.x) * (dy * dz);
    const float a3 = a2 + fabsf(d.y) * (dx * dz);
    SunEntry e;
    e.factor = dx * dy > 0.0f ? a3 / (dx * dy) : 0.0f;
    const float w = a3 * u_pick;
    if (a1 > w || a3 <= 0.0f) {
        e.position = Vec3f{lo.x + dx * u_a, lo.y + dy * u_b, hi.z + 0.1f};
        return e;
    }
    const float z = lo.z + dz * u_b;
    if (a2 > w) {
        const float x = d.x < 0.0f ? hi.x + 0.1f : lo.x - 0.1f;
        e.position = Vec3f{x, lo.y + dy * u_a, z};
    } else {
        const float y = d.y < 0.0f ? hi.y + 0.1f : lo.y - 0.1f;
        e.position = Vec3f{lo.x + dx * u_a, y, z};
    }
    return e;
}

struct SkyEntry {
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f direction{0.0f, 0.0f, -1.0f};
    float factor = 0.0f;  // area of the top and the four sides over the top's area
};

// Diffuse entry through the top or a side of the box, cosine-weighted about the inward normal.
VEXA_HD inline SkyEntry sample_sky_entry(Vec3f lo, Vec3f hi, float u_pick, float u_a, float u_b, float u_r,
                                         float u_phi) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float a1 = dx * dy;
    const float a2 = a1 + 2.0f * dy * dz;
    const float a3 = a2 + 2.0f * dx * dz;
    SkyEntry e;
    e.factor = a1 > 0.0f ? a3 / a1 : 0.0f;
    const float w = a3 * u_pick;
    Vec3f outward{0.0f, 0.0f, 1.0f};
    if (a1 > w || a3 <= 0.0f) {
        e.position = Vec3f{lo.x + dx * u_a, lo.y + dy * u_b, hi.z + 0.1f};
    } else {
        const float yp = lo.y + dy * u_a, zp = lo.z + dz * u_b;
        if (w < a1 + dz * dy) {
            e.position = Vec3f{lo.x - 0.1f, yp, zp};
            outward = Vec3f{-1.0f, 0.0f, 0.0f};
        } else if (w < a2) {
            e.position = Vec3f{hi.x + 0.1f, yp, zp};
            outward = Vec3f{1.0f, 0.0f, 0.0f};
        } else {
            const float xp = lo.x + dx * u_a;
            if (w >= a2 + dz * dx) {
                e.position = Vec3f{xp, hi.y + 0.1f, zp};
                outward = Vec3f{0.0f, 1.0f, 0.0f};
            } else {
                e.position = Vec3f{xp, lo.y - 0.1f, zp};
                outward = Vec3f{0.0f, -1.0f, 0.0f};
            }
        }
    }
    const Vec3f n = -outward;
    const TangentFrame f = make_tangent_frame(n);
    float pdf = 0.0f;
    const Vec3f l = sample_cosine_hemisphere(u_r, u_phi, &pdf);
    e.direction = normalize(f.tangent * l.x + f.bitangent * l.y + n * l.z);
    return e;
}

// Sky radiance of band b seen towards v (v points at the sky), from the first sky that is on.
VEXA_HD inline double forward_sky_radiance(const float* buffer, const SkyConfig& sky, int32_t band, Vec3f v) {
    if (sky.directional_offset >= 0) return directional_sky_radiance(buffer, sky.directional_offset, v, band);
    if (sky.hw_offset >= 0) {
        const Vec3f sun{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        return hosek_wilkie_sky_radiance(buffer, sky.hw_offset, sun, v, band);
    }
    if (sky.uniform_offset >= 0) return buffer[sky.uniform_offset + band];
    return 0.0;
}

// Seeds `rng` with the stream of (photon_index, salt) and fills `photon` (whose weights hold nb values); false when
// the photon contributes nothing (it is then not traced).
template <class W>
VEXA_HD bool start_forward_photon(const W& w, uint64_t photon_index, const PhotonWalkSettings& cfg, Pcg32& rng,
                                  PhotonState<typename W::Real>& photon) {
    using Real = typename W::Real;
    constexpr double kPiDouble = 3.141592653589793;
    const Vec3f s = w.sun();
    const int32_t nb = cfg.num_bands;
    if (fabsf(s.z) < 0.01f || nb <= 0) return false;
    rng = pcg32_stream(photon_index, 0, cfg.rng_salt);
    for (int32_t b = 0; b < nb; ++b) photon.weights[b] = Real(0);
    const RepetitiveConfig& rep = w.rep();
    photon.periodic = rep.num_repetitions > 0 && rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f;
    photon.num_repetitions = rep.num_repetitions;
    const SkyConfig sky = w.sky();
    const bool has_sky = sky_present(sky);
    const float u0 = has_sky ? rng.next_float() : 0.0f;
    const float* buffer = w.spectral;
    const float plane = w.measurement_plane();
    const Vec3f lo = w.bounds_lo(), hi = w.bounds_hi();
    const float prob_sun = cfg.prob_sun;

    if (!has_sky || prob_sun > u0) {
        photon.from_sun = true;
        if (s.z <= 0.0f || prob_sun <= 0.0f) return false;
        const float u1 = rng.next_float(), u2 = rng.next_float();
        photon.direction = -s;
        const int32_t sun_offset = w.sun_spectral_offset();
        if (photon.periodic) {
            const float h = (plane + 0.1f) - plane;
            const float t = h / s.z;
            photon.position = wrap_into_tile(
                Vec3f{u1 * cfg.extent_x + s.x * t, u2 * cfg.extent_y + s.y * t, plane + 0.1f}, rep);
            for (int32_t b = 0; b < nb; ++b)
                photon.weights[b] =
                    static_cast<Real>(static_cast<double>(buffer[sun_offset + b]) * static_cast<double>(fabsf(s.z)));
        } else {
            const float u3 = rng.next_float();
            const SunEntry e = sample_sun_entry(lo, hi, photon.direction, u3, u2, u1);
            photon.position = e.position;
            for (int32_t b = 0; b < nb; ++b)
                photon.weights[b] =
                    static_cast<Real>(static_cast<double>(buffer[sun_offset + b]) * static_cast<double>(e.factor));
        }
        photon.power_scale = cfg.power_per_photon / static_cast<double>(prob_sun);
        return true;
    }

    photon.from_sun = false;
    if (prob_sun >= 1.0f) return false;
    const float u1 = rng.next_float(), u2 = rng.next_float();
    if (photon.periodic) {
        float pdf = 0.0f;
        const Vec3f v = sample_cosine_hemisphere(u1, u2, &pdf);
        photon.direction = Vec3f{v.x, v.y, -v.z};
        const float u3 = rng.next_float(), u4 = rng.next_float();
        const float h = (plane + 0.1f) - plane;
        const float t = h / v.z;
        photon.position =
            wrap_into_tile(Vec3f{u3 * cfg.extent_x - v.x * t, u4 * cfg.extent_y - v.y * t, plane + 0.1f}, rep);
        for (int32_t b = 0; b < nb; ++b)
            photon.weights[b] = static_cast<Real>(forward_sky_radiance(buffer, sky, b, v) * kPiDouble);
    } else {
        const float u3 = rng.next_float(), u4 = rng.next_float(), u5 = rng.next_float();
        const SkyEntry e = sample_sky_entry(lo, hi, u5, u4, u3, u2, u1);
        photon.position = e.position;
        photon.direction = e.direction;
        for (int32_t b = 0; b < nb; ++b)
            photon.weights[b] = static_cast<Real>(forward_sky_radiance(buffer, sky, b, -e.direction) * kPiDouble *
                                                  static_cast<double>(e.factor));
    }
    photon.power_scale = cfg.power_per_photon / (1.0 - static_cast<double>(prob_sun));
    return true;
}

// ---- the walk ----

struct PhotonPathEvent {
    int32_t kind = 0;  // 0 leaves the scene, 1 surface, 2 medium boundary, 3 tile wall, 4 leaf collision
    SurfaceHit hit;
    float wall_distance = 1e16f;
    int32_t wall_axis = -1;
    float distance = 1e16f;
    Vec3f position{0.0f, 0.0f, 0.0f};
    int32_t medium = -1;
    int32_t instance = -1;
};

// Reflectance that leaves the interaction (absorptance is 1 minus it): block 0 for types 0 and 1, transmittance
// plus the reflectance of the hit side for type 13, nothing for other types.
VEXA_HD inline float interaction_reflectance(const MaterialRecord& m, const float* spectral, int32_t num_bands,
                                             int32_t band, bool back) {
    const float* blk = spectral + m.offset + band;
    switch (m.type) {
        case kMaterialLambertian:
        case kMaterialRpv: return blk[0];
        case kMaterialTwoSided: return blk[2 * num_bands] + (back ? blk[num_bands] : blk[0]);
        default: return 0.0f;
    }
}

// The next event of a photon of walker `w` inside the media `active` along (origin, direction).
template <class W>
VEXA_HD PhotonPathEvent next_photon_event(const W& w, Vec3f origin, Vec3f direction, const ActiveMediaSet& active,
                                          FacesAtPoint& faces, int32_t wraps, int32_t num_repetitions,
                                          Pcg32& rng) {
    PhotonPathEvent e;
    e.hit = w.closest_skipping(origin, direction, faces);
    const TileWall tw = tile_wall_distance(w.rep(), origin, direction);
    e.wall_distance = tw.distance;
    e.wall_axis = tw.axis;
    const bool hit = e.hit.hit != 0;
    const int32_t c = hit ? w.material_medium(e.hit.material_id) : -1;
    // Outside every medium and beyond the scene's height range no tile has anything left to meet.
    const bool wall_counts = wraps < num_repetitions && !walk_stopped() && tw.axis >= 0 &&
                             (!hit || tw.distance < e.hit.t || (c >= 0 && tw.distance <= e.hit.t + 5e-4f)) &&
                             !(active.count == 0 && w.beyond_heights(origin, direction));
    float limit = hit ? e.hit.t : 1e16f;
    if (wall_counts) limit = tw.distance;

    if (active.count > 0) {
        const OpticalTurbidMedium* media = w.media();
        const int32_t n_media = w.n_media();
        const float u = rng.next_float();
        const TurbidFreePathSample fp =
            sample_turbid_free_path(media, n_media, active.medium_ids, active.count, direction, u, 0.0f);
        const float start = crossing_start(faces);  // the free path runs from the walk's point
        if (fp.sigma_total > 0.0f && start + fp.distance < limit) {
            const float xi = rng.next_float();
            float sigma = 0.0f;
            for (int32_t i = 0; i < active.count; ++i)
                sigma += turbid_slot_extinction(media, n_media, active.medium_ids[i], direction);
            const int32_t slot =
                select_turbid_slot(media, n_media, active.medium_ids, active.count, direction, xi, sigma);
            if (slot >= 0) {
                e.kind = 4;
                e.distance = start + fp.distance;
                e.position = origin + direction * e.distance;
                e.medium = active.medium_ids[slot];
                // The set names a merged group by its key: the collision's cell is where the point lies.
                e.instance = locate_merged_instance(lane_merged(w), active.instance_ids[slot], e.position);
            } else {
                e.kind = 0;
            }
            return e;
        }
    }
    if (wall_counts) {
        e.kind = 3;
        e.distance = tw.distance;
        e.position = origin + direction * tw.distance;
        return e;
    }
    if (hit) {
        e.kind = c >= 0 ? 2 : 1;
        e.distance = e.hit.t;
        e.position = e.hit.position;
        e.medium = c;
        e.instance = e.hit.instance_id;
        return e;
    }
    e.kind = 0;
    return e;
}

// Scales the weights by f |wo.z| / pdf and plays roulette; false when the walk ends.
template <class Real>
VEXA_HD bool scatter_photon_weights(PhotonState<Real>& ph, int32_t nb, const MaterialRecord& m, Vec3f wi, Vec3f wo,
                                    float pdf, const float* spectral, bool back, bool roulette, bool refuse_zero_q,
                                    Pcg32& rng) {
    const double cos_o = fabs(static_cast<double>(wo.z));
    double largest = 0.0;
    for (int32_t b = 0; b < nb; ++b) {
        const float f = evaluate_bsdf(m, b, wi, wo, spectral, nb, back, false);
        const double v = static_cast<double>(ph.weights[b]) * (static_cast<double>(f) * cos_o / static_cast<double>(pdf));
        ph.weights[b] = static_cast<Real>(v);
        if (largest < v) largest = v;
    }
    if (!(largest > 1e-8)) return false;
    if (roulette) {
        const float q = fminf(0.95f, static_cast<float>(largest));
        if (refuse_zero_q && q <= 0.0f) return false;
        const float u = rng.next_float();
        if (u >= q) return false;
        for (int32_t b = 0; b < nb; ++b)
            ph.weights[b] = static_cast<Real>(static_cast<double>(ph.weights[b]) / static_cast<double>(q));
    }
    return true;
}

// Traces photon `photon_index` of walker `w`; kTurbid selects the walk of scenes with optical Turbid media.
template <bool kTurbid, class W, class T>
VEXA_HD void walk_forward_photon(W& w, uint64_t photon_index, const PhotonWalkSettings& cfg, T& tally) {
    using Real = typename W::Real;
    PhotonState<Real> ph;
    ph.weights = w.weights;
    Pcg32 rng;
    if (!start_forward_photon(w, photon_index, cfg, rng, ph)) return;
    const int32_t nb = cfg.num_bands;
    Real* absorbed = w.absorbed;
    const float* spectral = w.spectral;
    const RepetitiveConfig rep = w.rep();

    int32_t bounce = 0, wraps = 0;
    ActiveMediaSet active;
    HotspotRecord sun_leg;
    FacesAtPoint faces;  // the medium faces crossed at the walk's point
    if (kTurbid) {
        active = w.enclosing_media(ph.position, ph.direction);
        ph.media = &active;
        if (ph.from_sun) {
            sun_leg = start_hotspot_record(active, w.media(), w.n_media(), w.crowns());
            ph.sun_leg = &sun_leg;
        }
    }
    tally.start(ph);
    if (!media_told(active)) {
        w.walk_cannot_go_on(untold_cause(active));
        return;
    }

    auto surface_interaction = [&](const SurfaceHit& h) -> bool {
        const MaterialRecord* mp = w.material(h.material_id);
        if (!mp) return false;
        const MaterialRecord& m = *mp;
        const Vec3f d = ph.direction;
        const TangentFrame frame = make_tangent_frame(scatter_normal(h.normal, h.geometric_normal, -d));
        const Vec3f wi = to_local(frame, -d);
        const bool back = h.is_back_face != 0;
        for (int32_t b = 0; b < nb; ++b)
            absorbed[b] = static_cast<Real>((1.0 - static_cast<double>(interaction_reflectance(m, spectral, nb, b, back))) *
                                            static_cast<double>(ph.weights[b]) * ph.power_scale);
        tally.surface(ph, h, frame, wi, m, static_cast<const Real*>(absorbed));
        const float d1 = rng.next_float(), d2 = rng.next_float(), d3 = rng.next_float();
        Vec3f wo;
        float pdf = 0.0f;
        sample_bsdf_direction(m, d3, d2, d1, &wo, &pdf);
        if (pdf < 1e-8f) return false;
        if (!scatter_photon_weights(ph, nb, m, wi, wo, pdf, spectral, back, bounce >= cfg.rr_depth, false, rng))
            return false;
        const Vec3f dn = keep_geometric_side(normalize(to_world(frame, wo)), h.geometric_normal, wo.z);
        ph.position = spawn_ray_origin(h, dn);
        ph.direction = dn;
        ph.sun_leg = nullptr;
        ++bounce;
        return true;
    };

    while (bounce < cfg.max_depth) {
        if (!kTurbid) {
            const SurfaceHit h = w.closest(ph.position, ph.direction);
            if (h.hit) {
                if (!surface_interaction(h)) return;
                continue;
            }
            if (!ph.periodic || wraps >= ph.num_repetitions || walk_stopped() ||
                w.beyond_heights(ph.position, ph.direction)) {
                tally.escape(ph, bounce);
                return;
            }
            const TileWall tw = tile_wall_distance(rep, ph.position, ph.direction);
            if (tw.axis < 0) {
                tally.escape(ph, bounce);
                return;
            }
            Vec3f p = ph.position + ph.direction * tw.distance;
            if (tw.axis == 0) p.x += ph.direction.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
            else p.y += ph.direction.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
            ph.position = p;
            ++wraps;
        } else {
            const Vec3f d = ph.direction;
            const PhotonPathEvent e =
                next_photon_event(w, ph.position, d, active, faces, wraps, ph.num_repetitions, rng);
            // Faces met at the point just crossed add no length: the record reads the media once the walk moves on.
            if (ph.sun_leg && e.kind != 0 && !((e.kind == 1 || e.kind == 2) && at_crossing_point(faces, e.hit)))
                add_run_length(active, sun_leg, fmaxf(e.distance - crossing_start(faces), 0.0f), w.media(),
                               w.n_media(), w.crowns(), point_reach(coordinate_error(ph.position)));
            switch (e.kind) {
                case 0:
                    tally.escape(ph, bounce);
                    return;
                case 3: {
                    Vec3f p = ph.position + d * e.distance;
                    if (e.wall_axis == 0) p.x += d.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
                    else p.y += d.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
                    ph.position = p;
                    faces.count = 0;
                    ++wraps;
                    active = w.enclosing_media(ph.position, d);
                    if (!media_told(active)) {
                        w.walk_cannot_go_on(untold_cause(active));
                        return;
                    }
                    break;
                }
                case 2: {
                    if (!cross_medium_face(faces, active, e.hit, e.medium, d, ph.position)) {
                        w.walk_cannot_go_on(untold_cause(active));
                        return;
                    }
                    break;
                }
                case 1: {
                    const FacesAtPoint at = before_surface_event(faces, e.hit, active);
                    ph.faces_at = &at;
                    const bool go_on = surface_interaction(e.hit);
                    ph.faces_at = nullptr;
                    if (!go_on) return;
                    after_surface_event(at, e.hit, ph.direction, active);
                    break;
                }
                case 4: {
                    const int32_t mi = e.medium;
                    if (mi < 0 || mi >= w.n_media()) return;
                    const OpticalTurbidMedium& med = w.media()[mi];
                    const MaterialRecord* mp = w.material(med.material_id);
                    if (!mp) return;
                    const MaterialRecord& m = *mp;
                    Vec3f n = sample_visible_leaf_normal(med, d, rng);
                    const bool back = dot(n, -d) < 0.0f;
                    if (back) n = -n;
                    const TangentFrame frame = make_tangent_frame(n);
                    const Vec3f wi = to_local(frame, -d);
                    for (int32_t b = 0; b < nb; ++b) {
                        const double a = 1.0 - static_cast<double>(interaction_reflectance(m, spectral, nb, b, back));
                        absorbed[b] = static_cast<Real>((a > 0.0 ? a : 0.0) * static_cast<double>(ph.weights[b]) *
                                                        ph.power_scale);
                    }
                    tally.collision(ph, e.position, mi, frame, wi, m, back, static_cast<const Real*>(absorbed));
                    const float d1 = rng.next_float(), d2 = rng.next_float(), d3 = rng.next_float();
                    Vec3f wo;
                    float pdf = 0.0f;
                    if (m.type == kMaterialTwoSided) {
                        double wr = 0.0, wt = 0.0;
                        for (int32_t b = 0; b < nb; ++b) {
                            wr += spectral[m.offset + (back ? nb : 0) + b];
                            wt += spectral[m.offset + 2 * nb + b];
                        }
                        sample_diffuse_scatter_direction(static_cast<float>(wr / nb), static_cast<float>(wt / nb), d3,
                                                         d2, d1, &wo, &pdf);
                    } else {
                        sample_bsdf_direction(m, d3, d2, d1, &wo, &pdf);
                    }
                    if (pdf < 1e-8f || !(fabsf(wo.z) > 0.0f)) return;
                    if (!scatter_photon_weights(ph, nb, m, wi, wo, pdf, spectral, back, bounce >= cfg.rr_depth, true,
                                                rng))
                        return;
                    // The walk goes on from the collision point itself: no surface lies there to step off, and a
                    // step could cross the medium's boundary unseen, leaving the photon with the wrong media.
                    const Vec3f dn = normalize(to_world(frame, wo));
                    ph.position = e.position;
                    faces.count = 0;
                    ph.direction = dn;
                    ph.sun_leg = nullptr;
                    ++bounce;
                    break;
                }
                default:
                    return;
            }
        }
    }
}

// ---- tallies ----

enum PhotonTallyKind {
    kTallyGrid = 0,
    kTallyGridDirect,
    kTallyGridDiffuse,
    kTallyLeaf,
    kTallyMedia,
    kTallyTerrain,
    kTallyEscaped,
    kTallyIncident,
    kTallyBrf,
    kTallyAlbedo,
    kTallyDown,
    kTallyUp,
    kTallyDownDirect,
    kTallyDownDiffuse,
    kTallyKinds
};

// Positive amounts only, per band, from index `base` on.
template <class K, class Real>
VEXA_HD void tally_positive(K& k, int kind, uint64_t base, const Real* amounts, int32_t nb) {
    for (int32_t b = 0; b < nb; ++b) {
        const double v = static_cast<double>(amounts[b]);
        if (v > 0.0) k.add(kind, base + static_cast<uint64_t>(b), v);
    }
}

// The photon's power per band (positive values only), from index `base` on.
template <class K, class Real>
VEXA_HD void tally_power(K& k, int kind, uint64_t base, const PhotonState<Real>& ph, int32_t nb) {
    for (int32_t b = 0; b < nb; ++b) {
        const double v = ph.power_scale * static_cast<double>(ph.weights[b]);
        if (v > 0.0) k.add(kind, base + static_cast<uint64_t>(b), v);
    }
}

// Layered cell of a point: columns clamped to the grid, layers [h[l], h[l+1]) with the first match winning and
// points outside all layers going to the end layers. Returns ix + nx (iy + ny iz).
VEXA_HD inline int64_t forward_cell_index(Vec3f p, float cx, float cy, int32_t nx, int32_t ny, const float* h,
                                          int64_t n_heights) {
    auto column = [](float v, float size, int32_t n) -> int64_t {
        const float q = v / size;
        if (!(q >= 1.0f)) return 0;  // negative, below one cell, or not a number
        if (q >= static_cast<float>(n)) return n - 1;
        return static_cast<int64_t>(q);
    };
    const int64_t ix = column(p.x, cx, nx), iy = column(p.y, cy, ny);
    const int64_t nz = n_heights - 1;
    int64_t iz = -1;
    for (int64_t l = 0; l < nz; ++l) {
        if (h[l] <= p.z && p.z < h[l + 1]) {
            iz = l;
            break;
        }
    }
    if (iz < 0) iz = p.z < h[0] ? 0 : nz - 1;
    return ix + static_cast<int64_t>(nx) * (iy + static_cast<int64_t>(ny) * iz);
}

// What the forward tally of a run reads; `Offset` is the back end's type of the per-instance leaf offsets.
template <class Offset>
struct ForwardTallyRun {
    int32_t nx = 1, ny = 1, nb = 1;
    float cx = 0.0f, cy = 0.0f;
    float x0 = 0.0f, y0 = 0.0f;  // the grid's corner, the user's (0, 0), in the traced frame
    const float* heights = nullptr;  // in the traced frame
    int64_t n_heights = 0;
    int32_t terrain_instance_id = -1;
    const Offset* leaf_offsets = nullptr;  // per instance, then the total
    int64_t n_leaf_offsets = 0;
    int64_t leaf_triangles = 0;  // 0: no per-leaf tally
    const float* brf_dirs = nullptr;
    int32_t num_brf_dirs = 0;
};

// Forward radiation: absorbed power in the layered grid (split by source where the sink keeps the split), per leaf
// triangle and medium, by a terrain instance; escaped and incident power; reflectance towards observation
// directions and the albedo.
template <class W, class K, class Offset>
struct ForwardTally {
    using Real = typename W::Real;
    const W& w;
    K k;
    const ForwardTallyRun<Offset>& run;

    VEXA_HD uint64_t cell(Vec3f p) const {
        const Vec3f q{p.x - run.x0, p.y - run.y0, p.z};
        return static_cast<uint64_t>(forward_cell_index(q, run.cx, run.cy, run.nx, run.ny, run.heights, run.n_heights)) *
               static_cast<uint64_t>(run.nb);
    }

    VEXA_HD void start(const PhotonState<Real>& ph) { tally_power(k, kTallyIncident, 0, ph, run.nb); }

    VEXA_HD void surface(const PhotonState<Real>& ph, const SurfaceHit& h, const TangentFrame& frame, Vec3f wi,
                         const MaterialRecord& m, const Real* A) {
        const int32_t nb = run.nb;
        if (run.terrain_instance_id >= 0 && h.instance_id == run.terrain_instance_id) {
            tally_positive(k, kTallyTerrain, 0, A, nb);
        } else {
            const uint64_t c = cell(h.position);
            tally_positive(k, kTallyGrid, c, A, nb);
            tally_positive(k, ph.from_sun ? kTallyGridDirect : kTallyGridDiffuse, c, A, nb);
            if (run.leaf_triangles > 0 && h.instance_id >= 0 &&
                static_cast<int64_t>(h.instance_id) + 1 < run.n_leaf_offsets) {
                const int64_t x = static_cast<int64_t>(run.leaf_offsets[h.instance_id]) + h.primitive_id;
                if (x >= 0 && x < run.leaf_triangles)
                    tally_positive(k, kTallyLeaf, static_cast<uint64_t>(x) * static_cast<uint64_t>(nb), A, nb);
            }
        }
        observe(ph, frame, h.geometric_normal, wi, m, h.is_back_face != 0, [&](Vec3f o, ActiveMediaSet& media) {
            if (ph.faces_at) after_surface_event(*ph.faces_at, h, o, media);
            return spawn_ray_origin(h, o);
        });
    }

    VEXA_HD void collision(const PhotonState<Real>& ph, Vec3f q, int32_t medium, const TangentFrame& frame, Vec3f wi,
                           const MaterialRecord& m, bool back, const Real* A) {
        const uint64_t c = cell(q);
        tally_positive(k, kTallyGrid, c, A, run.nb);
        tally_positive(k, ph.from_sun ? kTallyGridDirect : kTallyGridDiffuse, c, A, run.nb);
        tally_positive(k, kTallyMedia, static_cast<uint64_t>(medium) * static_cast<uint64_t>(run.nb), A, run.nb);
        observe(ph, frame, frame.normal, wi, m, back, [&](Vec3f, ActiveMediaSet&) { return q; });
    }

    // Transmittance from `start` towards the observer along o: the periodic shadow ray, or through Turbid media
    // (`media`, those the ray starts in) their walk, as a sun path is walked, correlated with an unscattered sun
    // photon's path (the hotspot).
    VEXA_HD float observer_transmittance(const PhotonState<Real>& ph, Vec3f start, Vec3f o,
                                         const ActiveMediaSet* media) const {
        if (!media) return w.occluded_periodic(start, o, kShadowTMax) ? 0.0f : 1.0f;
        const TurbidSunPath r = walk_turbid_sun_path(w, start, o, *media, ph.sun_leg);
        return turbid_path_transmittance(w.media(), w.n_media(), r, ph.sun_leg, o, -ph.direction);
    }

    // Radiant intensity towards each observation direction o from an interaction with side `back` of material m
    // (frame, geometric normal ng and incoming wi of the interaction, weights before scattering), seen through what
    // lies between the interaction and the observer; `start(o, media)` is where the observer's ray leaves the
    // interaction, and turns `media` (those around the photon) into those the ray starts in.
    template <class Start>
    VEXA_HD void observe(const PhotonState<Real>& ph, const TangentFrame& frame, Vec3f ng, Vec3f wi,
                         const MaterialRecord& m, bool back, Start start) {
        if (!k.has(kTallyBrf)) return;
        const int32_t nb = run.nb;
        for (int32_t j = 0; j < run.num_brf_dirs; ++j) {
            const Vec3f o{run.brf_dirs[3 * j], run.brf_dirs[3 * j + 1], run.brf_dirs[3 * j + 2]};
            if (!(o.z > 0.0f)) continue;
            ActiveMediaSet media;
            if (ph.media) media = *ph.media;
            const Vec3f from = start(o, media);
            const float t = observer_transmittance(ph, from, o, ph.media ? &media : nullptr);
            if (!(t > 0.0f)) continue;
            Vec3f wo = to_local(frame, o);
            wo.z = light_cosine(frame.normal, ng, o);  // the lobe and cosine of the side rule
            if (fabsf(wo.z) < 1e-6f) continue;
            const uint64_t row = static_cast<uint64_t>(j) * static_cast<uint64_t>(nb);
            for (int32_t b = 0; b < nb; ++b) {
                const double v = static_cast<double>(evaluate_bsdf(m, b, wi, wo, w.spectral, nb, back, false)) *
                                 static_cast<double>(ph.weights[b]) * fabs(static_cast<double>(wo.z)) * ph.power_scale *
                                 static_cast<double>(t);
                if (v > 0.0) k.add(kTallyBrf, row + static_cast<uint64_t>(b), v);
            }
        }
    }

    VEXA_HD void escape(const PhotonState<Real>& ph, int32_t /*bounce*/) {
        tally_power(k, kTallyEscaped, 0, ph, run.nb);
        if (ph.direction.z > 0.0f) tally_power(k, kTallyAlbedo, 0, ph, run.nb);
    }
};

// What the flux tally of a run reads.
template <class Offset>
struct FluxTallyRun {
    int32_t nx = 1, ny = 1, nb = 1;
    float ex = 0.0f, ey = 0.0f;
    float x0 = 0.0f, y0 = 0.0f;  // the map's corner, the user's (0, 0), in the traced frame
    int32_t max_bounces = 0;  // interactions recorded in the downward map per photon; 0 for all
    bool turbid = false;      // the absorption tallies of Turbid scenes
    const Offset* leaf_offsets = nullptr;
    int64_t n_leaf_offsets = 0;
    int64_t leaf_triangles = 0;
};

// Flux maps: each interaction adds the photon's power to the downward map of its column (and to the upward map of
// the column it came from when that differs); an escape after a bounce adds it to the upward map of the last one.
// One tally per photon.
template <class K, class Offset, class Real>
struct FluxTally {
    K k;
    const FluxTallyRun<Offset>& run;
    int64_t prev = -1;
    int32_t recorded = 0;

    VEXA_HD void start(const PhotonState<Real>& ph) { tally_power(k, kTallyIncident, 0, ph, run.nb); }

    VEXA_HD void surface(const PhotonState<Real>& ph, const SurfaceHit& h, const TangentFrame&, Vec3f,
                         const MaterialRecord&, const Real* A) {
        const int64_t c = record(ph, h.position);
        if (!run.turbid) return;
        const int32_t nb = run.nb;
        if (h.instance_id == 0) {
            tally_positive(k, kTallyTerrain, 0, A, nb);
            return;
        }
        if (c < 0) return;
        const uint64_t base = static_cast<uint64_t>(c) * static_cast<uint64_t>(nb);
        tally_positive(k, kTallyGrid, base, A, nb);
        tally_positive(k, ph.from_sun ? kTallyGridDirect : kTallyGridDiffuse, base, A, nb);
        if (k.has(kTallyLeaf) && h.instance_id >= 0 && static_cast<int64_t>(h.instance_id) + 1 < run.n_leaf_offsets) {
            const int64_t x = static_cast<int64_t>(run.leaf_offsets[h.instance_id]) + h.primitive_id;
            if (x >= 0 && x < run.leaf_triangles)
                tally_positive(k, kTallyLeaf, static_cast<uint64_t>(x) * static_cast<uint64_t>(nb), A, nb);
        }
    }

    VEXA_HD void collision(const PhotonState<Real>& ph, Vec3f q, int32_t medium, const TangentFrame&, Vec3f,
                           const MaterialRecord&, bool, const Real* A) {
        const int64_t c = record(ph, q);
        if (c < 0 || !run.turbid) return;
        const int32_t nb = run.nb;
        const uint64_t base = static_cast<uint64_t>(c) * static_cast<uint64_t>(nb);
        tally_positive(k, kTallyGrid, base, A, nb);
        tally_positive(k, ph.from_sun ? kTallyGridDirect : kTallyGridDiffuse, base, A, nb);
        tally_positive(k, kTallyMedia, static_cast<uint64_t>(medium) * static_cast<uint64_t>(nb), A, nb);
    }

    VEXA_HD void escape(const PhotonState<Real>& ph, int32_t bounce) {
        if (bounce >= 1 && prev >= 0)
            tally_power(k, kTallyUp, static_cast<uint64_t>(prev) * static_cast<uint64_t>(run.nb), ph, run.nb);
        tally_power(k, kTallyEscaped, 0, ph, run.nb);
    }

    // Records an interaction at p before its absorption; returns its column or -1.
    VEXA_HD int64_t record(const PhotonState<Real>& ph, Vec3f p) {
        const int32_t ix = uniform_bin_index(p.x - run.x0, run.ex, run.nx);
        const int32_t iy = uniform_bin_index(p.y - run.y0, run.ey, run.ny);
        if (ix < 0 || iy < 0) {
            prev = -1;
            return -1;
        }
        const int64_t c = ix + static_cast<int64_t>(run.nx) * iy;
        const int32_t nb = run.nb;
        const uint64_t base = static_cast<uint64_t>(c) * static_cast<uint64_t>(nb);
        if (run.max_bounces == 0 || recorded < run.max_bounces) {
            tally_power(k, kTallyDown, base, ph, nb);
            tally_power(k, ph.from_sun ? kTallyDownDirect : kTallyDownDiffuse, base, ph, nb);
            if (prev >= 0 && prev != c)
                tally_power(k, kTallyUp, static_cast<uint64_t>(prev) * static_cast<uint64_t>(nb), ph, nb);
            ++recorded;
        }
        prev = c;
        return c;
    }
};

// The (x, y) extent that a photon run's sources cover: the tile when tiling is on, else the orthographic sensor's
// footprint; false when either side is not finite or below the smallest normal float.
VEXA_HD inline bool photon_run_extent(const RepetitiveConfig& rep, const SensorConfig& sensor, float* x, float* y) {
    const bool tiled = rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f;
    *x = tiled ? rep.scene_x_size : sensor.ortho_width;
    *y = tiled ? rep.scene_y_size : sensor.ortho_height;
    auto ok = [](float v) { return v >= 1.1754944e-38f && v <= 3.4028235e38f; };
    return ok(*x) && ok(*y);
}

}  // namespace vexa
