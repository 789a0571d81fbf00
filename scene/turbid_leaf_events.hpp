#pragma once
// Turbid-leaf reverse transport, written once for the CPU run and the NVIDIA program: for a leaf-area sample inside
// optical Turbid media, cosine-distributed rays traced backwards from both faces through overlapping media (free
// paths, leaf collisions), scene surfaces, the direct sun (shadow rays) and the sky. Ray j of band b of sample s
// draws from pcg32_stream(s, b x 2^32 + j, salt mixed with the seed), so a result depends neither on the thread count
// nor on the back end.
//
// The functions are templates over the back end's scene `S`, which answers `closest_skipping(o, d, faces)` (the
// closest SurfaceHit, with its material, instance and global primitive ids, but the faces crossed at the walk's
// point), `enclosing_media(o, d)` and `beyond_heights(o, d)` (read when tiling is on: the media after a tile wrap,
// and where a walk has nothing left to meet) and `walk_cannot_go_on(cause)` (tallies a walk ended where it cannot go on:
// more faces at one point, or more media at once, than a walk holds).
#include <cstdint>

#include "physics/constants.hpp"
#include "physics/hd.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "physics/vec3.hpp"
#include "scene/photon_walk_events.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa {

constexpr uint64_t kRngSaltTurbidLeafRrt = 10ull << 32;

constexpr float kTurbidLeafNoHitDistance = 1e16f;

// What one run reads: the request's arrays (optional ones may be null) and the scene's tables. Every array is at
// least as long as its count says.
struct TurbidLeafRun {
    const int32_t* medium_ids = nullptr;             // n_samples; negative: none
    const int32_t* instance_ids = nullptr;           // n_samples, optional (reads as -1)
    const int32_t* active_medium_offsets = nullptr;  // n_samples + 1, optional
    const int32_t* active_medium_ids = nullptr;      // optional
    const int32_t* active_instance_ids = nullptr;    // optional
    int32_t n_bands = 0;
    int32_t rays_per_sample = 64;
    int32_t max_depth = 8;
    const float* sun_irradiance = nullptr;         // n_bands, optional: no direct sun
    const float* sky_diffuse_radiance = nullptr;   // n_bands, optional
    const float* sky_directional_table = nullptr;  // n_bands x 512, optional
    const float* medium_reflectance = nullptr;     // n_media x n_bands, optional
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // per scene instance, optional
    const float* instance_emissivity = nullptr;   // per scene instance, optional
    Vec3f sun{0.0f, 0.0f, 1.0f};                  // normalised, towards the sun
    // The scene.
    const OpticalTurbidMedium* media = nullptr;
    int32_t n_media = 0;
    int32_t n_instances = 0;
    const MaterialRecord* materials = nullptr;
    int32_t n_materials = 0;
    const float* spectral = nullptr;  // null when the scene has no spectral buffer
    SkyConfig sky;
    const int32_t* material_media = nullptr;
    int32_t n_material_media = 0;
    const float* prim_temperatures = nullptr;
    int32_t n_prim_temperatures = 0;
    const float* prim_emissivities = nullptr;
    int32_t n_prim_emissivities = 0;
    RepetitiveConfig rep;  // the scene's tiling: walks wrap at the tile walls as every other transport's do
};

struct TurbidLeafSurfaceOptics {
    float rho = 0.0f, tau = 0.0f, alpha = 1.0f;
};

struct TurbidLeafSunPath {
    float turbid = 1.0f;   // Turbid transmittance
    float surface = 1.0f;  // product of crossed surfaces' transmittances
    bool crossed = false;
};

VEXA_HD inline bool turbid_leaf_in_range(int32_t i, int32_t n) { return i >= 0 && i < n; }

// Cosine-distributed direction about `axis`: the radius first, then phi.
VEXA_HD inline Vec3f turbid_leaf_cosine_direction(Vec3f axis, Pcg32& rng) {
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    const float r = sqrtf(u2), phi = 2.0f * kPi * u1;
    const float x = r * cosf(phi), y = r * sinf(phi);
    const float z = sqrtf(fmaxf(0.0f, 1.0f - x * x - y * y));
    return to_world(make_tangent_frame(axis), Vec3f{x, y, z});
}

// d: the direction or its ZenithBin.
template <class D>
VEXA_HD inline float turbid_leaf_set_extinction(const TurbidLeafRun& run, const ActiveMediaSet& set, const D& d) {
    float sigma = 0.0f;
    for (int32_t i = 0; i < set.count; ++i)
        sigma += turbid_slot_extinction(run.media, run.n_media, set.medium_ids[i], d);
    return sigma;
}

// Medium of a hit surface's material, or -1.
VEXA_HD inline int32_t turbid_leaf_material_medium(const TurbidLeafRun& run, int32_t material) {
    if (!run.material_media || !turbid_leaf_in_range(material, run.n_material_media)) return -1;
    return run.material_media[material];
}

VEXA_HD inline TurbidLeafSurfaceOptics turbid_leaf_surface_optics(const TurbidLeafRun& run, int32_t material,
                                                                  int32_t band, bool back) {
    TurbidLeafSurfaceOptics o;
    if (!turbid_leaf_in_range(material, run.n_materials)) return o;
    const MaterialRecord& m = run.materials[material];
    const bool spectral = run.spectral != nullptr && m.offset >= 0;
    const int32_t nb = run.n_bands;
    float rho = 0.0f, tau = 0.0f;
    if (m.type == kMaterialLambertian) {
        rho = spectral ? run.spectral[m.offset + band] : m.scalar_params[0];
    } else if (m.type == kMaterialTwoSided) {
        if (spectral) {
            rho = run.spectral[m.offset + (back ? nb : 0) + band];
            tau = run.spectral[m.offset + 2 * nb + band];
        } else {
            rho = m.scalar_params[0];
            tau = m.scalar_params[1];
        }
    }
    // fmin/fmax: a NaN optical value counts as 0.
    o.rho = fminf(fmaxf(rho, 0.0f), 1.0f);
    o.tau = fminf(fmaxf(tau, 0.0f), 1.0f - o.rho);
    o.alpha = fmaxf(0.0f, 1.0f - o.rho - o.tau);
    return o;
}

// The tile wall a walk along d from o goes through before (or at, for a medium's face) its hit: the wall, or
// axis -1 when the walk meets its hit first, tiling is off or its wraps are spent (the rule of every walk).
VEXA_HD inline TileWall turbid_leaf_wall(const TurbidLeafRun& run, Vec3f o, Vec3f d, const SurfaceHit& hit,
                                         int32_t wraps) {
    TileWall none;
    if (!tiling_active(run.rep) || wraps >= run.rep.num_repetitions) return none;
    const TileWall w = tile_wall_distance(run.rep, o, d);
    if (w.axis < 0 || !(!hit.hit || w.distance < hit.t - kWallTolerance ||
                        (fabsf(hit.t - w.distance) <= kWallTolerance &&
                         turbid_leaf_material_medium(run, hit.material_id) >= 0)))
        return none;
    return w;
}

// A walk through wall w: it goes on from the opposite wall, in the media there. False: they cannot be told (the
// walk is counted).
template <class S>
VEXA_HD bool turbid_leaf_wrap(const S& scene, const TurbidLeafRun& run, Vec3f& o, Vec3f d, const TileWall& w,
                              FacesAtPoint& faces, ActiveMediaSet& set, int32_t& wraps) {
    o = wrapped_point(run.rep, o, d, w);
    faces.count = 0;
    ++wraps;
    set = scene.enclosing_media(o, d);
    if (media_told(set)) return true;
    scene.walk_cannot_go_on(untold_cause(set));
    set.count = 0;
    return false;
}

// Crosses face h of medium k, by the start point's rule while the walk is still at its start point (error bound
// `start_error`). False: the walk cannot go on (its set is untold).
VEXA_HD inline bool turbid_leaf_cross(const TurbidLeafRun& run, FacesAtPoint& faces, ActiveMediaSet& set,
                                      const SurfaceHit& hit, int32_t k, Vec3f d, Vec3f& origin, Vec3f start_error,
                                      bool& at_start, StartPoint& sp) {
    at_start = at_start && at_start_point(faces, hit, start_error);
    if (!at_start) return cross_medium_face(faces, set, hit, k, d, origin);
    const int32_t orientation = turbid_leaf_in_range(k, run.n_media) ? run.media[k].orientation : 1;
    return cross_medium_face_at_start(faces, set, sp, hit, k, orientation, d, origin);
}

// Transmittance towards the sun from `origin` (error bound `start_error`) through the media of `set` and the
// surfaces on the way.
template <class S>
VEXA_HD TurbidLeafSunPath turbid_leaf_sun_path(const S& scene, const TurbidLeafRun& run, Vec3f origin,
                                               Vec3f start_error, ActiveMediaSet set, int32_t band) {
    TurbidLeafSunPath p;
    const Vec3f s = run.sun;
    const ZenithBin zs = zenith_bin(s);
    FacesAtPoint faces;
    int32_t wraps = 0;
    bool at_start = true;  // the walk has not left its start point
    StartPoint sp = start_point(set);
    for (;;) {
        // Outside every medium beyond the scene's height range nothing is left to meet in any tile.
        if (set.count == 0 && tiling_active(run.rep) && scene.beyond_heights(origin, s)) return p;
        const SurfaceHit hit = scene.closest_skipping(origin, s, faces);
        const TileWall wall = turbid_leaf_wall(run, origin, s, hit, wraps);
        if (!hit.hit && wall.axis < 0) return p;
        if (set.count > 0) {
            const float end = wall.axis >= 0 ? wall.distance : hit.t;
            p.turbid *= expf(-turbid_leaf_set_extinction(run, set, zs) * fmaxf(end - crossing_start(faces), 0.0f));
            if (p.turbid < 1e-6f) {
                p.turbid = 0.0f;
                return p;
            }
        }
        if (wall.axis >= 0) {
            at_start = false;
            if (turbid_leaf_wrap(scene, run, origin, s, wall, faces, set, wraps)) continue;
            p.turbid = p.surface = 0.0f;
            return p;
        }
        const int32_t m2 = turbid_leaf_material_medium(run, hit.material_id);
        if (m2 >= 0) {
            if (!turbid_leaf_cross(run, faces, set, hit, m2, s, origin, start_error, at_start, sp)) {
                scene.walk_cannot_go_on(untold_cause(set));
                p.turbid = p.surface = 0.0f;
                return p;
            }
            continue;
        } else {
            p.crossed = true;
            const float tau = turbid_leaf_surface_optics(run, hit.material_id, band, hit.is_back_face != 0).tau;
            if (!(tau > 0.0f)) {
                p.surface = 0.0f;
                return p;
            }
            p.surface *= tau;
            if (p.surface < 1e-6f) {
                p.surface = 0.0f;
                return p;
            }
        }
        origin = spawn_ray_origin(hit, s);
        faces.count = 0;
        at_start = false;
    }
}

// Sky radiance of band b towards d: the request's table, its uniform sky, then the scene's own sky.
VEXA_HD inline float turbid_leaf_escape_sky(const TurbidLeafRun& run, Vec3f d, int32_t b) {
    if (run.sky_directional_table)
        return static_cast<float>(directional_sky_radiance(run.sky_directional_table, b * kSkyTableSize, d, 0));
    if (run.sky_diffuse_radiance) return run.sky_diffuse_radiance[b];
    if (!run.spectral) return 0.0f;
    return static_cast<float>(forward_sky_radiance(run.spectral, run.sky, b, d));
}

VEXA_HD inline float turbid_leaf_instance_emissivity(const TurbidLeafRun& run, int32_t i) {
    const float* e = run.instance_emissivity;
    const float v = e && turbid_leaf_in_range(i, run.n_instances) ? e[i] : 0.98f;
    return fminf(fmaxf(v, 0.0f), 1.0f);
}

// Direct sun scattered at a vertex with normal n (turned against the ray), the side ng of its scattered
// directions (light_cosine) and face optics rho / tau; the sun ray starts at `from`.
template <class S>
VEXA_HD float turbid_leaf_vertex_sun(const S& scene, const TurbidLeafRun& run, Vec3f from, Vec3f n, Vec3f ng,
                                     const ActiveMediaSet& set, float rho, float tau, int32_t b) {
    const float* sun = run.sun_irradiance;
    if (!sun || !(sun[b] > 0.0f)) return 0.0f;
    const float c = light_cosine(n, ng, run.sun);
    if (c == 0.0f) return 0.0f;
    const float f = c >= 0.0f ? rho : tau;
    if (!(f > 0.0f)) return 0.0f;
    const TurbidLeafSunPath p = turbid_leaf_sun_path(scene, run, from, coordinate_error(from), set, b);
    return f * kInvPi * sun[b] * fabsf(c) * p.turbid * p.surface;
}

// Radiance arriving at `point` (error bound `start_error`) along the reverse of `direction`, band b.
template <class S>
VEXA_HD float turbid_leaf_sample_ray(const S& scene, const TurbidLeafRun& run, Vec3f point, Vec3f start_error,
                                     Vec3f direction, ActiveMediaSet set, int32_t b, Pcg32& rng) {
    float L = 0.0f;
    if (run.max_depth < 1) return L;
    const bool optics = run.medium_reflectance && run.medium_back_reflectance && run.medium_transmittance;
    int32_t depth = 0;
    FacesAtPoint faces;  // the medium faces crossed at the walk's point
    FacesAtPoint at;     // those an opaque surface lies on
    int32_t wraps = 0;
    bool at_start = true;  // the walk has not left its start point
    StartPoint sp = start_point(set);
    for (;;) {
        const SurfaceHit hit = scene.closest_skipping(point, direction, faces);
        const TileWall wall = set.count == 0 && tiling_active(run.rep) && scene.beyond_heights(point, direction)
                                  ? TileWall{}
                                  : turbid_leaf_wall(run, point, direction, hit, wraps);
        const float h = wall.axis >= 0 ? wall.distance : hit.hit ? hit.t : kTurbidLeafNoHitDistance;
        float d = kTurbidNoDistance;
        ZenithBin zd{};  // the direction's, found only inside media (a collision needs media)
        if (set.count > 0) {
            zd = zenith_bin(direction);
            const float u = rng.next_float();
            const float sigma = turbid_leaf_set_extinction(run, set, zd);
            if (sigma > 0.0f) d = crossing_start(faces) - logf(fmaxf(1.0f - u, 1e-7f)) / sigma;
        }
        Vec3f n, ng;  // the scatter normal and the side the scattered direction keeps
        float rho, tau, alpha;
        Vec3f next;
        bool on_surface = false;
        if (h > d) {
            // Leaf collision inside the media.
            const float u = rng.next_float();
            const float sigma = turbid_leaf_set_extinction(run, set, zd);
            const int32_t slot = select_turbid_slot(run.media, run.n_media, set.medium_ids, set.count, zd, u, sigma);
            if (slot < 0 || slot >= set.count) return L;
            const Vec3f q = point + direction * d;
            // The set names a merged group by its key: the collision's cell (its own state) is where q lies.
            const int32_t m = set.medium_ids[slot];
            const int32_t inst = locate_merged_instance(lane_merged(scene), set.instance_ids[slot], q);
            if (!turbid_leaf_in_range(m, run.n_media)) return L;
            n = sample_visible_leaf_normal(run.media[m], direction, rng);
            bool back = false;
            if (dot(direction, n) > 0.0f) {
                n = -n;
                back = true;
            }
            ng = n;
            rho = 0.0f;
            tau = 0.0f;
            alpha = 1.0f;
            if (optics) {
                const int64_t k = static_cast<int64_t>(m) * run.n_bands + b;
                rho = fminf(fmaxf(back ? run.medium_back_reflectance[k] : run.medium_reflectance[k], 0.0f), 1.0f);
                tau = fminf(fmaxf(run.medium_transmittance[k], 0.0f), 1.0f - rho);
                alpha = fmaxf(0.0f, 1.0f - rho - tau);
            }
            if (run.thermal_mode) {
                alpha = turbid_leaf_instance_emissivity(run, inst);
                if (run.instance_lw_radiance && turbid_leaf_in_range(inst, run.n_instances))
                    L += run.instance_lw_radiance[inst];
                rho = 1.0f - alpha;
                tau = 0.0f;
            }
            // The sun ray and the path go on from the collision point itself: no surface lies there to step off,
            // and a step could cross the medium's face unseen, leaving the wrong media around them.
            L += turbid_leaf_vertex_sun(scene, run, q, n, ng, set, rho, tau, b);
            next = q;
        } else if (wall.axis >= 0) {
            at_start = false;
            if (!turbid_leaf_wrap(scene, run, point, direction, wall, faces, set, wraps)) return L;
            continue;
        } else if (!hit.hit) {
            return L + turbid_leaf_escape_sky(run, direction, b);
        } else {
            const int32_t m2 = turbid_leaf_material_medium(run, hit.material_id);
            if (m2 >= 0) {
                // A Turbid face: enter or leave the medium and go straight on. No event: cells of one medium read
                // as the medium.
                if (!turbid_leaf_cross(run, faces, set, hit, m2, direction, point, start_error, at_start, sp)) {
                    scene.walk_cannot_go_on(untold_cause(set));
                    return L;
                }
                continue;
            }
            at = before_surface_event(faces, hit, set);
            n = scatter_normal(hit.normal, hit.geometric_normal, -direction);
            ng = hit.geometric_normal;
            const TurbidLeafSurfaceOptics o =
                turbid_leaf_surface_optics(run, hit.material_id, b, hit.is_back_face != 0);
            rho = o.rho;
            tau = o.tau;
            alpha = o.alpha;
            if (run.thermal_mode) {
                const int32_t inst = hit.instance_id;
                float e = turbid_leaf_instance_emissivity(run, inst);
                float emission = 0.0f;
                const float* lw = run.instance_lw_radiance;
                const int32_t q = hit.global_primitive_id;
                if (lw && turbid_leaf_in_range(inst, run.n_instances) && lw[inst] > 0.0f) {
                    emission = lw[inst];
                } else if (run.prim_temperatures && turbid_leaf_in_range(q, run.n_prim_temperatures)) {
                    if (run.prim_emissivities && turbid_leaf_in_range(q, run.n_prim_emissivities))
                        e = fminf(fmaxf(run.prim_emissivities[q], 0.0f), 1.0f);
                    const float T = run.prim_temperatures[q];
                    emission = e * kStefanBoltzmann * T * T * T * T * kInvPi;
                } else if (lw && turbid_leaf_in_range(inst, run.n_instances)) {
                    emission = lw[inst];
                }
                L += emission;
                alpha = e;
                rho = 1.0f - e;
                tau = 0.0f;
            }
            L += turbid_leaf_vertex_sun(scene, run, spawn_ray_origin(hit, run.sun), n, ng,
                                        media_towards(at, hit, run.sun, set), rho, tau, b);
            on_surface = true;
        }
        // Absorbed, reflected about n or transmitted about -n.
        const float u = rng.next_float();
        if (alpha > u) return L;
        const bool reflect = u < alpha + rho;
        direction =
            keep_geometric_side(turbid_leaf_cosine_direction(reflect ? n : -n, rng), ng, reflect ? 1.0f : -1.0f);
        point = on_surface ? spawn_ray_origin(hit, direction) : next;
        faces.count = 0;
        at_start = false;
        if (on_surface) after_surface_event(at, hit, direction, set);
        if (++depth == run.max_depth) return L;
    }
}

// Initial set of media of sample s: its active list, else its own medium. A list longer than a set holds gives
// count kMediaUntold: the sample's walks cannot go on. Named instances enter the set by their keys (`merged`: the
// lane's merged cells), as the walk's hits name them.
VEXA_HD inline ActiveMediaSet turbid_leaf_initial_media(const TurbidLeafRun& run, int64_t s,
                                                        const MergedMediaView& merged = MergedMediaView{}) {
    ActiveMediaSet set;
    if (run.active_medium_offsets && run.active_medium_ids && run.active_instance_ids) {
        const int32_t end = run.active_medium_offsets[s + 1];
        for (int32_t e = run.active_medium_offsets[s]; e < end; ++e) {
            const int32_t m = run.active_medium_ids[e], key = merged_key(merged, run.active_instance_ids[e]);
            // Two cells of one merged group are one entry.
            if (find_active_medium(set, m, key) >= 0) continue;
            if (!append_active_medium(set, m, key)) {
                set.count = kMediaUntold;
                return set;
            }
        }
    }
    if (set.count == 0 && run.medium_ids && run.medium_ids[s] >= 0)
        append_active_medium(set, run.medium_ids[s], merged_key(merged, run.instance_ids ? run.instance_ids[s] : -1));
    return set;
}

// What ray j of band b of one sample adds to the top and bottom sums (weighted), and, from ray 0 only, the direct
// sun of the lit face and the sunlit probability (`direct_set`).
struct TurbidLeafRayValues {
    float top = 0.0f, bottom = 0.0f;
    bool direct_set = false;  // ray 0 with a sun: the direct values below are the sample's
    bool direct_top_face = true;
    float sun = 0.0f;     // the lit face's direct sun through the media, added to its sum
    float direct = 0.0f;  // the lit face's direct irradiance; 0 when a surface lies on the sun path
    float sunlit = 0.0f;
};

// Where the rays of a sample (normal nrm) leave towards d. A sample of a medium's leaf area (it names its own
// medium) is a point of the medium's volume, not of a surface: nothing lies at it to clear, and any move could cross
// a face of the media unseen, starting the walk with the wrong ones, so its rays start at the point itself. A sample
// that names no medium of its own may lie on a surface (a primitive's centroid, inside the media of its active list
// or outside every medium): its rays leave it as rays leave a hit. e: p's error bound (given_point_error for a point
// the user gave).
VEXA_HD inline Vec3f turbid_leaf_sample_origin(Vec3f p, Vec3f e, Vec3f nrm, bool in_volume, Vec3f d) {
    return in_volume ? p : spawn_ray_origin(p, e, nrm, d);
}

// p: the sample's point in the traced frame, e its error bound.
template <class S>
VEXA_HD TurbidLeafRayValues turbid_leaf_ray(const S& scene, const TurbidLeafRun& run, Vec3f p, Vec3f e, Vec3f nrm,
                                            const ActiveMediaSet& start, uint64_t s, int32_t b, int32_t j,
                                            uint64_t salt) {
    TurbidLeafRayValues r;
    const float w = run.rays_per_sample > 0 ? kPi / static_cast<float>(run.rays_per_sample) : 0.0f;
    Pcg32 rng = pcg32_stream(s, (static_cast<uint64_t>(b) << 32) | static_cast<uint32_t>(j), salt);
    const bool in_volume = run.medium_ids && run.medium_ids[s] >= 0;
    Vec3f d = turbid_leaf_cosine_direction(nrm, rng);
    Vec3f o = turbid_leaf_sample_origin(p, e, nrm, in_volume, d);
    r.top = w * turbid_leaf_sample_ray(scene, run, o, e, d, start, b, rng);
    d = turbid_leaf_cosine_direction(-nrm, rng);
    o = turbid_leaf_sample_origin(p, e, nrm, in_volume, d);
    r.bottom = w * turbid_leaf_sample_ray(scene, run, o, e, d, start, b, rng);
    if (j != 0 || !run.sun_irradiance || !(run.sun_irradiance[b] > 0.0f)) return r;
    o = turbid_leaf_sample_origin(p, e, nrm, in_volume, run.sun);
    const TurbidLeafSunPath sp = turbid_leaf_sun_path(scene, run, o, e, start, b);
    const float c = dot(run.sun, nrm);
    const float D = fabsf(c) * run.sun_irradiance[b] * sp.surface;
    r.sun = D * sp.turbid;
    r.direct_set = true;
    r.direct_top_face = c >= 0.0f;
    r.direct = sp.crossed ? 0.0f : D;
    r.sunlit = sp.crossed ? 0.0f : sp.turbid;
    return r;
}

}  // namespace vexa
