#pragma once
// The events of a backward (camera) path, written once for the CPU tracers and the NVIDIA ray-generation
// program: the camera ray's start, the escape to sun and sky, the surface event (split in two around its ray
// towards the sun, so that the CPU packet tracer can send the shadow rays of a packet together), the leaf
// collision in a Turbid medium, the tile wraps, the walk towards the sun through the media, and the two scene
// queries both back ends walk the same way (the media enclosing a point, a shadow ray through the next tiles).
//
// The path functions are templates over the back end's path `P`, which owns the path state and answers for its
// scene and its ray queries:
//   state:   `Real` (the throughput's type), `nb`, `thr`, `spectral`, `mode`, `sun`, `origin`, `direction`,
//            `depth`, `wraps`, `crossings`, `rng`; `draw()`, `slot(order)`, `add(plane, slot, band, value)`
//   scene:   `material(id)` (null when out of range), `sun_spectral_offset()`, `sky()`, `band_wavelength(b)`,
//            `primitive_sif(prim, &n_primitives)` (null when absent), `primitive_temperature(prim, &t)`, `rep()`,
//            `max_height()`, `bounds_lo()`, `bounds_hi()` (the scene's box), `terrain_following()`, `ground_z()` (the
//            user's z = 0 in the traced frame),
//            `beyond_heights(o, d)`
//   rays:    `closest(o, d)`, `sun_occluded(o, d)` (the periodic shadow ray), and in media
//            `closest_skipping(o, d, faces)` (the closest hit but the faces crossed at the walk's point)
//   Turbid:  `faces` (FacesAtPoint), `media()`, `n_media()`, `material_medium(id)`, `enclosing_media(o, d)`,
//            `sun_path(start, set, tracked)`, `collision_emission(kind, inst, q, n, back)` (null when none),
//            `instance_thermal(inst, &state)`, `instance_sif(inst, &table)`, `walk_cannot_go_on(cause)` (tallies a walk
//            ended where it cannot go on: more faces at one point, or more media at once, than a walk holds)
// The scene walks are templates over a scene `S` with the members each names.
#include <cstdint>

#include "physics/camera.hpp"
#include "physics/hd.hpp"
#include "physics/planck.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "physics/vec3.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_entry.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"
#include "scene/turbid_optics.hpp"
#include "scene/walk_stop.hpp"

namespace vexa {

constexpr float kSunSolidAngle = 6.794e-5f;  // of the sun's disc, sr
constexpr float kSunConeCos = 0.999989f;     // a camera ray this close to the sun direction sees the disc
constexpr float kWallTolerance = 5e-4f;      // a hit this close to a tile wall is at the wall

// The event outputs a contribution goes to.
enum EventPlane { kPlaneSurface = 0, kPlaneMedium = 1, kPlaneEnvironment = 2, kPlaneEmission = 3 };

// The part of a periodic shadow ray of scene `s` (members `rep()`, `beyond_heights(o, d)` and the any-hit query
// `occluded(o, d, t_max)`) beyond its first tile: through each wall ahead into the opposite one, for up to the
// repetitions, until it is blocked, leaves the scene's heights or has run t_max.
template <class S>
VEXA_HD bool occluded_in_next_tiles(const S& s, Vec3f o, Vec3f d, float t_max) {
    const RepetitiveConfig& rep = s.rep();
    if (!tiling_active(rep)) return false;
    Vec3f q = o;
    float remaining = t_max;
    if (s.beyond_heights(q, d)) return false;
    for (int i = 0; i < rep.num_repetitions && !walk_stopped(); ++i) {
        const TileWall w = tile_wall_distance(rep, q, d);
        if (w.axis < 0) return false;
        q = q + d * w.distance;
        if (w.axis == 0) q.x += d.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
        else q.y += d.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
        remaining -= w.distance;
        if (!(remaining > 0.0f)) return false;
        // Most sun rays reach a wall above the scene's top: nothing left to hit there or further on.
        if (s.beyond_heights(q, d)) return false;
        if (s.occluded(q, d, remaining)) return true;
    }
    return false;
}

// The larger and the smaller of two values as the CPU reference takes them (NaN in `a` is kept), so that the
// back ends round alike.
template <class T>
VEXA_HD inline T larger_of(T a, T b) {
    return a < b ? b : a;
}
template <class T>
VEXA_HD inline T smaller_of(T a, T b) {
    return b < a ? b : a;
}

// The throughput of a path scattered into local direction wi of density pdf, and Russian roulette. False: the
// path ends. In thermal mode `emissivity` (when given: a Turbid instance's) stands for the material's block 0.
template <class P>
VEXA_HD bool scatter_throughput(P& p, const MaterialRecord& m, Vec3f wo, bool back, Vec3f wi, float pdf,
                                int32_t rr_depth, const float* emissivity = nullptr) {
    using Real = typename P::Real;
    if (pdf < 1e-8f || wi.z == 0.0f) return false;
    const bool complement = p.mode == kEmissionThermal;
    Real* thr = p.thr;
    bool alive = false;
    Real largest = 0;
    for (int32_t b = 0; b < p.nb; ++b) {
        const float f = complement && emissivity ? thermal_bsdf(*emissivity, wo.z, wi.z)
                                                 : evaluate_bsdf(m, b, wo, wi, p.spectral, p.nb, back, complement);
        thr[b] *= static_cast<Real>(f * fabsf(wi.z) / pdf);
        alive |= thr[b] > static_cast<Real>(1e-6);
        largest = larger_of(largest, thr[b]);
    }
    if (!alive) return false;
    if (p.depth >= rr_depth) {
        const Real q = smaller_of(static_cast<Real>(0.95), largest);
        const float u = p.draw();
        if (q <= u) return false;
        for (int32_t b = 0; b < p.nb; ++b) thr[b] /= q;
    }
    return true;
}

// Samples the next local direction, updates the throughput and applies Russian roulette. False: the path ends.
// `wi` receives the sampled local direction; `emissivity` as for scatter_throughput.
template <class P>
VEXA_HD bool scatter_path(P& p, const MaterialRecord& m, Vec3f wo, bool back, float wr, float wt, bool use_weights,
                          int32_t rr_depth, Vec3f* wi, const float* emissivity = nullptr) {
    const float u0 = p.draw(), u1 = p.draw(), u2 = p.draw();
    float pdf = 0.0f;
    sample_scatter_direction(m, p.mode == kEmissionThermal, use_weights, wr, wt, u0, u1, u2, wi, &pdf);
    return scatter_throughput(p, m, wo, back, *wi, pdf, rr_depth, emissivity);
}

// A path leaving the scene: the sun seen straight from the camera, else the sky (none in SIF-only mode).
template <class P>
VEXA_HD void escape_to_sky(P& p) {
    const int32_t nb = p.nb;
    const auto* thr = p.thr;
    if (p.depth == 0 && p.mode == kEmissionNone && dot(p.direction, p.sun) >= kSunConeCos) {
        const float* e = p.spectral + p.sun_spectral_offset();
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, 0, b, static_cast<double>(e[b] / kSunSolidAngle) * thr[b]);
        return;
    }
    if (p.mode == kEmissionSifOnly) return;
    const auto& sky = p.sky();
    const int32_t s = p.slot(p.depth);
    if (sky.directional_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b,
                  directional_sky_radiance(p.spectral, sky.directional_offset, p.direction, b) * thr[b]);
    } else if (sky.hw_offset >= 0) {
        const Vec3f hs{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b,
                  static_cast<double>(hosek_wilkie_sky_radiance(p.spectral, sky.hw_offset, hs, p.direction, b)) *
                      thr[b]);
    } else if (sky.uniform_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b, static_cast<double>(p.spectral[sky.uniform_offset + b]) * thr[b]);
    }
}

// A camera ray (p.origin, p.direction) moved for terrain following, to where it enters the scene's bounds (the
// answer does not depend on how far away the sensor is) and into the periodic tile. Terrain following finds the
// ground below where the ray meets the user's z = 0, wherever the scene is traced.
template <class P>
VEXA_HD void place_camera_ray(P& p, const SensorConfig& sc) {
    if (p.terrain_following() && sc.type == kSensorOrthographic && fabsf(p.direction.z) > 0.0f) {
        const float t0 = (p.ground_z() - p.origin.z) / p.direction.z;
        const Vec3f g = p.origin + p.direction * t0;
        const Vec3f top{g.x, g.y, p.origin.z};
        const SurfaceHit h = p.closest(top, Vec3f{0.0f, 0.0f, -1.0f});
        if (h.hit) p.origin = Vec3f{g.x, g.y, p.origin.z - h.t} - p.direction * 100000.0f;
    }
    const RepetitiveConfig& rep = p.rep();
    p.origin = p.origin + p.direction * scene_entry_distance(p.bounds_lo(), p.bounds_hi(), tiling_active(rep),
                                                             p.origin, p.direction);
    if (tiling_active(rep)) {
        const float X = rep.scene_x_size, Y = rep.scene_y_size;
        const float zmax = p.max_height();
        Vec3f ref = p.origin;
        if (p.origin.z > zmax && p.direction.z < -1e-8f)
            ref = p.origin + p.direction * ((zmax - p.origin.z) / p.direction.z);
        if (ref.x > X) p.origin.x -= whole_tiles(ref.x, X) * X;
        else if (ref.x < 0.0f) p.origin.x += whole_tiles(X - ref.x, X) * X;
        if (ref.y > Y) p.origin.y -= whole_tiles(ref.y, Y) * Y;
        else if (ref.y < 0.0f) p.origin.y += whole_tiles(Y - ref.y, Y) * Y;
        const Vec3f o = p.origin, d = p.direction;
        if (o.x < 0.0f || o.x > X || o.y < 0.0f || o.y > Y) {
            float t = 0.0f;
            if (fabsf(d.x) > 1e-8f) {
                const float tx = ((d.x > 0.0f ? 0.0f : X) - o.x) / d.x;
                if (tx > 0.0f) t = larger_of(t, tx);
            }
            if (fabsf(d.y) > 1e-8f) {
                const float ty = ((d.y > 0.0f ? 0.0f : Y) - o.y) / d.y;
                if (ty > 0.0f) t = larger_of(t, ty);
            }
            p.origin = o + d * t;
            p.origin.x = smaller_of(larger_of(p.origin.x, 0.001f), X - 0.001f);
            p.origin.y = smaller_of(larger_of(p.origin.y, 0.001f), Y - 0.001f);
        }
    }
}

// The ray from the sensor through pixel (x, y), moved for terrain following and into the periodic tile. False: no
// ray.
template <class P>
VEXA_HD bool start_camera_ray(P& p, const SensorConfig& sc, int32_t x, int32_t y) {
    const float u1 = p.draw(), u2 = p.draw();
    if (!generate_camera_ray(sc, x, y, u1, u2, &p.origin, &p.direction)) return false;
    place_camera_ray(p, sc);
    return true;
}

// Moves the origin through the nearest tile wall to the opposite wall (the point itself: a wall is no surface).
// False: no wall or no wraps left, or (outside every medium) nothing left to hit in any tile.
template <class P>
VEXA_HD bool wrap_path_tile(P& p, bool in_medium = false) {
    const RepetitiveConfig& rep = p.rep();
    if (!tiling_active(rep) || p.wraps >= rep.num_repetitions || walk_stopped()) return false;
    if (!in_medium && p.beyond_heights(p.origin, p.direction)) return false;
    const TileWall w = tile_wall_distance(rep, p.origin, p.direction);
    if (w.axis < 0) return false;
    Vec3f o = p.origin + p.direction * w.distance;
    if (w.axis == 0) o.x += p.direction.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
    else o.y += p.direction.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
    p.origin = o;
    ++p.wraps;
    return true;
}

// Sun visibility of a point for the Turbid tracer: shadow walk and, on the camera ray, the hotspot.
template <class P>
VEXA_HD float turbid_sun_visibility(P& p, Vec3f start, const ActiveMediaSet& current, const ActiveMediaSet& tracked) {
    const ActiveMediaSet* t = p.depth == 0 ? &tracked : nullptr;
    return turbid_path_transmittance(p.media(), p.n_media(), p.sun_path(start, current, t), t, p.sun, -p.direction);
}

// What a surface event carries from before its ray towards the sun to after it.
enum SunQuery { kQueryNone = 0, kQuerySun = 1, kQueryThermal = 2 };
struct SurfaceEvent {
    const MaterialRecord* m = nullptr;  // null: no such material, the path ends
    TangentFrame f;
    Vec3f wo;
    int32_t slot = 0;
    float cos_sun = 0.0f;
    float temperature = 0.0f;
    int query = kQueryNone;
    Vec3f query_origin;  // start of the ray towards the sun
};

// First half of a surface event: the emission that needs no ray, and which ray towards the sun the event needs
// (sunlight, or the sunlit/shaded choice of a thermal temperature).
template <class P>
VEXA_HD void begin_surface_event(P& p, const SurfaceHit& h, SurfaceEvent& e) {
    e.slot = p.slot(p.depth + 1);
    e.query = kQueryNone;
    e.m = p.material(h.material_id);
    if (!e.m) return;
    const int32_t nb = p.nb;
    const MaterialRecord& m = *e.m;
    e.f = make_tangent_frame(scatter_normal(h.normal, h.geometric_normal, -p.direction));
    e.wo = to_local(e.f, -p.direction);
    const auto* thr = p.thr;
    const int32_t prim = h.global_primitive_id;
    if (p.mode == kEmissionSifOnly) {
        uint64_t np = 0;
        if (const float* sif = p.primitive_sif(prim, &np))
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneEmission, e.slot, b,
                      static_cast<double>(sif[static_cast<uint64_t>(b) * np + static_cast<uint64_t>(prim)]) * thr[b]);
    } else if (p.mode == kEmissionThermal) {
        e.temperature = m.scalar_params[2];
        if (!p.primitive_temperature(prim, &e.temperature) && m.scalar_params[3] > 0.0f && m.scalar_params[4] > 0.0f) {
            e.query = kQueryThermal;
            e.query_origin = spawn_ray_origin(h, p.sun);
        }
    } else {
        e.cos_sun = light_cosine(e.f.normal, h.geometric_normal, p.sun);
        if (e.cos_sun > 0.0f || m.type == kMaterialTwoSided) {
            e.query = kQuerySun;
            e.query_origin = spawn_ray_origin(h, p.sun);
        }
    }
}

// The light a surface event adds once the sun's visibility `v` from the query origin is known (0 or 1 for a
// shadow ray, the transmittance of the Turbid sun walk): sunlight or thermal emission.
template <class P>
VEXA_HD void surface_event_light(P& p, const SurfaceHit& h, const SurfaceEvent& e, float v) {
    const int32_t nb = p.nb;
    const MaterialRecord& m = *e.m;
    const auto* thr = p.thr;
    if (p.mode == kEmissionThermal) {
        float t = e.temperature;
        if (e.query == kQueryThermal) t = v > 0.0f ? m.scalar_params[3] : m.scalar_params[4];
        if (t > 0.0f)
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneEmission, e.slot, b,
                      static_cast<double>(planck_spectral_radiance(p.band_wavelength(b), t) * p.spectral[m.offset + b]) *
                          thr[b]);
    } else if (e.query == kQuerySun) {
        const float ac = fabsf(e.cos_sun);
        if (v > 1e-8f && ac > 0.0f) {
            Vec3f ls = to_local(e.f, p.sun);
            ls.z = e.cos_sun;  // the lobe and cosine of the side rule
            const float* sun_e = p.spectral + p.sun_spectral_offset();
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneSurface, e.slot, b,
                      static_cast<double>(sun_e[b] * evaluate_bsdf(m, b, e.wo, ls, p.spectral, nb, h.is_back_face != 0,
                                                                   false) * ac * v) * thr[b]);
        }
    }
}

// Second half: `v` as above. Adds sunlight or thermal emission and samples the next ray. False: the path ends.
template <class P>
VEXA_HD bool finish_surface_event(P& p, const SurfaceHit& h, const SurfaceEvent& e, float v, int32_t rr_depth) {
    if (!e.m) return false;
    surface_event_light(p, h, e, v);
    Vec3f wi;
    if (!scatter_path(p, *e.m, e.wo, h.is_back_face != 0, 0.0f, 0.0f, false, rr_depth, &wi)) return false;
    p.direction = keep_geometric_side(normalize(to_world(e.f, wi)), h.geometric_normal, wi.z);
    p.origin = spawn_ray_origin(h, p.direction);
    return true;
}

// A whole surface event, its sun ray traced in between: a shadow ray, or with Turbid media (`current` and
// `tracked` given) the sun walk through them. False: the path ends.
template <class P>
VEXA_HD bool surface_event(P& p, const SurfaceHit& h, int32_t rr_depth, const ActiveMediaSet* current = nullptr,
                           const ActiveMediaSet* tracked = nullptr) {
    SurfaceEvent e;
    begin_surface_event(p, h, e);
    float v = 1.0f;
    if (e.query == kQuerySun && current) v = turbid_sun_visibility(p, e.query_origin, *current, *tracked);
    else if (e.query != kQueryNone) v = p.sun_occluded(e.query_origin, p.sun) ? 0.0f : 1.0f;
    return finish_surface_event(p, h, e, v, rr_depth);
}

// The mean reflectance and transmittance over the bands of a two-sided material, side `back`: the weights of its
// diffuse scatter. False (weights 0): not a two-sided material.
VEXA_HD inline bool two_sided_scatter_weights(const MaterialRecord& m, const float* spectral, int32_t nb, bool back,
                                              float* wr, float* wt) {
    float r = 0.0f, t = 0.0f;
    const bool weights = m.type == kMaterialTwoSided && nb > 0;
    if (weights) {
        const float* blk = spectral + m.offset;
        for (int32_t b = 0; b < nb; ++b) {
            r += blk[(back ? nb : 0) + b];
            t += blk[2 * nb + b];
        }
        r /= static_cast<float>(nb);
        t /= static_cast<float>(nb);
    }
    *wr = r;
    *wt = t;
    return weights;
}

// The Turbid thermal state of one instance: sunlit and shaded leaf temperatures, sunlit fraction, emissivity.
struct InstanceThermalState {
    float t_sun = 0.0f;
    float t_shade = 0.0f;
    float sunlit_fraction = 0.0f;
    float emissivity = 0.0f;
};

// The instance SIF spectra (band-major: `instances` values a band, `len` in all) and the instance SIF source
// fields over them.
struct InstanceSifTable {
    const float* values = nullptr;
    uint64_t len = 0;
    uint64_t instances = 0;
    SifFieldsView fields;
};

// Collision with a leaf of the media at point q, `s_len` along the ray through media of extinction `sigma`:
// sunlight, thermal or SIF emission of the leaf, then the next direction. False: the path ends.
template <class P>
VEXA_HD bool medium_collision(P& p, Vec3f q, float s_len, float sigma, int32_t rr_depth, ActiveMediaSet& current,
                              ActiveMediaSet& tracked) {
    const int32_t slot = p.slot(p.depth + 1);
    const OpticalTurbidMedium* media = p.media();
    const int32_t n_media = p.n_media();
    if (p.depth == 0)
        add_run_length(current, tracked, s_len, media, n_media, p.crowns(), point_reach(coordinate_error(p.origin)));
    const float u = p.draw();
    float rest = u * sigma;
    int chosen = current.count - 1;
    for (int i = 0; i < current.count; ++i) {
        rest -= turbid_slot_extinction(media, n_media, current.medium_ids[i], p.direction);
        if (rest <= 0.0f) {
            chosen = i;
            break;
        }
    }
    const int32_t k = current.medium_ids[chosen];
    // The set names a merged group by its key: the collision's cell (its own state) is where q lies.
    const int32_t inst = locate_merged_instance(lane_merged(p), current.instance_ids[chosen], q);
    if (k < 0 || k >= n_media) return false;
    const OpticalTurbidMedium& med = media[k];
    const MaterialRecord* leaf = p.material(med.material_id);
    if (!leaf) return false;
    const MaterialRecord& m = *leaf;
    const Vec3f wo_world = -p.direction;
    Vec3f n = sample_visible_leaf_normal(med, p.direction, p.rng);
    bool back = false;
    if (dot(n, wo_world) < 0.0f) {
        n = -n;
        back = true;
    }
    const TangentFrame f = make_tangent_frame(n);
    const Vec3f wo = to_local(f, wo_world);
    const int32_t nb = p.nb;
    const auto* thr = p.thr;
    if (p.mode == kEmissionNone) {
        const float ac = fabsf(dot(n, p.sun));
        if (ac > 0.0f) {
            const float v = turbid_sun_visibility(p, q, current, tracked);
            if (v > 1e-8f) {
                const Vec3f ls = to_local(f, p.sun);
                const float* e = p.spectral + p.sun_spectral_offset();
                for (int32_t b = 0; b < nb; ++b)
                    p.add(kPlaneMedium, slot, b,
                          static_cast<double>(evaluate_bsdf(m, b, wo, ls, p.spectral, nb, back, false) * e[b] * ac * v) *
                              thr[b]);
            }
        }
    }
    // The instance's thermal state: its emissivity is the leaf's, emitting and scattering (thermal_bsdf).
    InstanceThermalState ts;
    const bool table = p.mode == kEmissionThermal && p.instance_thermal(inst, &ts);
    if (p.mode == kEmissionThermal) {
        if (const double* src = p.collision_emission(1, inst, q, n, back)) {
            for (int32_t b = 0; b < nb; ++b) p.add(kPlaneEmission, slot, b, src[b] * thr[b]);
        } else {
            float t_sun, t_shade, prob;
            if (m.scalar_params[3] > 0.0f && m.scalar_params[4] > 0.0f) {
                t_sun = m.scalar_params[3];
                t_shade = m.scalar_params[4];
                prob = 0.5f;
            } else {
                t_sun = t_shade = m.scalar_params[2];
                prob = 0.0f;
            }
            if (table) {
                t_sun = ts.t_sun;
                t_shade = ts.t_shade;
                prob = ts.sunlit_fraction;
            }
            prob = smaller_of(larger_of(prob, 0.0f), 1.0f);
            if (fabsf(t_sun - t_shade) > 1e-6f)
                prob = turbid_sun_visibility(p, q, current, tracked);
            if (t_sun > 0.0f && t_shade > 0.0f) {
                for (int32_t b = 0; b < nb; ++b) {
                    const float wl = p.band_wavelength(b);
                    const float e = table ? ts.emissivity : p.spectral[m.offset + b];
                    const double l =
                        (1.0 - prob) * planck_spectral_radiance(wl, t_shade) + prob * planck_spectral_radiance(wl, t_sun);
                    p.add(kPlaneEmission, slot, b, l * e * thr[b]);
                }
            }
        }
    }
    InstanceSifTable sif;
    if (const double* src = p.mode == kEmissionSifOnly ? p.collision_emission(2, inst, q, n, back) : nullptr) {
        for (int32_t b = 0; b < nb; ++b) p.add(kPlaneEmission, slot, b, src[b] * thr[b]);
    } else if (inst >= 0 && p.instance_sif(inst, &sif)) {
        const uint64_t ni = sif.instances;
        const SifFieldSlot fs = sif_field_slot(sif.fields, inst, q, n);
        // Weight of the direct joint spectra: the hotspot's excess over plain sun attenuation.
        float w = 0.0f;
        if (fs.usable && sif.fields.direct_joint_len != 0 && p.depth == 0) {
            const TurbidSunPath r = p.sun_path(q, current, &tracked);
            if (!r.blocked)
                w = active_hotspot_transmittance(media, n_media, r, tracked, p.sun, -p.direction) -
                    expf(-r.total_optical_depth);
        }
        for (int32_t b = 0; b < nb; ++b) {
            const uint64_t j = static_cast<uint64_t>(inst) + static_cast<uint64_t>(b) * ni;
            if (j >= sif.len) continue;
            float fv = sif.values[j];
            if (fs.usable) fv = field_sif_value(sif.fields, fs, static_cast<uint64_t>(b) * ni + inst, fv, w);
            p.add(kPlaneEmission, slot, b, static_cast<double>(fv) * thr[b]);
        }
    }
    float wr, wt;
    const bool weights = two_sided_scatter_weights(m, p.spectral, nb, back, &wr, &wt);
    Vec3f wi;
    if (!scatter_path(p, m, wo, back, wr, wt, weights, rr_depth, &wi, table ? &ts.emissivity : nullptr)) return false;
    // Paths and sun walks go on from the collision point itself: no surface lies there to step off, and a step
    // could cross the medium's boundary unseen, leaving the wrong media around the path.
    p.direction = normalize(to_world(f, wi));
    p.origin = q;
    p.faces.count = 0;
    return true;
}

// The media around a path's start, where the camera ray's hotspot record starts. False: they cannot be told and
// the path ends.
template <class P>
VEXA_HD bool start_path_media(P& p, ActiveMediaSet& current, HotspotRecord& tracked) {
    current = p.enclosing_media(p.origin, p.direction);
    const bool told = media_told(current);
    if (!told) {
        p.walk_cannot_go_on(untold_cause(current));
        current.count = 0;
    }
    tracked = start_hotspot_record(current, p.media(), p.n_media(), p.crowns());
    return told;
}

// After a wrap: the media at the new origin (the camera ray's record reads them as it moves on).
template <class P>
VEXA_HD bool refresh_media_after_wrap(P& p, ActiveMediaSet& current, HotspotRecord&) {
    p.faces.count = 0;
    current = p.enclosing_media(p.origin, p.direction);
    if (!media_told(current)) {
        p.walk_cannot_go_on(untold_cause(current));
        current.count = 0;
        return false;
    }
    return true;
}

// One step of a path through a scene with Turbid media after its closest hit `h`: a leaf collision, a surface
// event, a crossing of a medium's boundary, a tile wrap or the escape. False: the path ends.
template <class P>
VEXA_HD bool turbid_path_step(P& p, const SurfaceHit& h, int32_t rr_depth, ActiveMediaSet& current,
                              ActiveMediaSet& tracked) {
    const RepetitiveConfig& rep = p.rep();
    const TileWall wall = tile_wall_distance(rep, p.origin, p.direction);
    const bool wall_counts = tiling_active(rep) && p.wraps < rep.num_repetitions && wall.axis >= 0 &&
                             (!h.hit || wall.distance <= h.t + kWallTolerance);
    float limit = h.hit ? h.t : 1e16f;
    if (wall_counts) limit = smaller_of(limit, wall.distance);
    const float start = crossing_start(p.faces);
    float sigma = 0.0f;
    float s = 3.4028235e38f;
    if (current.count > 0) {
        for (int i = 0; i < current.count; ++i)
            sigma += turbid_slot_extinction(p.media(), p.n_media(), current.medium_ids[i], p.direction);
        if (sigma > 0.0f) s = -logf(larger_of(1.0f - p.draw(), 1e-7f)) / sigma;
    }
    if (sigma > 0.0f && start + s < limit) {
        const bool go_on =
            medium_collision(p, p.origin + p.direction * (start + s), s, sigma, rr_depth, current, tracked);
        ++p.depth;
        return go_on;
    }
    // Faces met at the point just crossed add no length: the record reads the media once the walk moves on.
    if (p.depth == 0 && (h.hit || wall_counts) && !at_crossing_point(p.faces, h))
        add_run_length(current, tracked, larger_of(limit - start, 0.0f), p.media(), p.n_media(), p.crowns(),
                       point_reach(coordinate_error(p.origin)));
    if (h.hit) {
        const int32_t k = p.material_medium(h.material_id);
        if (k < 0) {
            const FacesAtPoint at = before_surface_event(p.faces, h, current);
            const ActiveMediaSet sun_side = media_towards(at, h, p.sun, current);
            const bool go_on = surface_event(p, h, rr_depth, &sun_side, &tracked);
            if (go_on) after_surface_event(at, h, p.direction, current);
            ++p.depth;
            return go_on;
        }
        if (!(wall_counts && fabsf(h.t - wall.distance) <= kWallTolerance)) {
            if (cross_medium_face(p.faces, current, h, k, p.direction, p.origin)) return true;
            p.walk_cannot_go_on(untold_cause(current));
            return false;
        }
    }
    if (wrap_path_tile(p, current.count > 0)) return refresh_media_after_wrap(p, current, tracked);
    escape_to_sky(p);
    return false;
}

// The media whose closed boundaries enclose `origin`: the faces of scene `s` crossed along the ray of direction d,
// by the crossing rule (every face at a point, surfaces passed through). Each (medium, instance) pair keeps its
// exits less its entries along the whole ray: a closed boundary gives 1 when it encloses the origin, else 0, so
// faces at one point cancel whatever order they are met in (an exit and entry where two cells of one mesh meet,
// the coinciding faces of a medium of zero thickness). Only pairs whose count is not 0 are held, so the record is
// bounded by the media open at once, not by the faces crossed. An untold set when the walk along d could not
// finish: kMediaUntold (more media open at once than a set holds) or kFacesUntold (more faces at one point than it
// tells apart).
template <class S>
VEXA_HD ActiveMediaSet enclosing_turbid_media(const S& s, Vec3f origin, Vec3f d) {
    ActiveMediaSet open;  // `distances` holds each pair's exits less entries so far
    FacesAtPoint faces;
    Vec3f q = origin;
    for (;;) {
        const SurfaceHit h = s.closest_skipping(q, d, faces);
        if (!h.hit) {
            ActiveMediaSet set;
            for (int i = 0; i < open.count; ++i)
                if (open.distances[i] > 0.0f) append_active_medium(set, open.medium_ids[i], open.instance_ids[i]);
            return set;
        }
        ActiveMediaSet untold;
        untold.count = kFacesUntold;
        if (!cross_face(faces, h, d, q)) return untold;
        const int32_t k = s.material_medium(h.material_id);
        if (k < 0 || last_face_met_again(faces)) continue;
        const bool exit = face_exits_medium(h, s.media()[k].orientation);
        int i = find_active_medium(open, k, h.instance_id);
        if (i < 0) {
            untold.count = kMediaUntold;
            if (!append_active_medium(open, k, h.instance_id)) return untold;
            i = open.count - 1;
        }
        open.distances[i] += exit ? 1.0f : -1.0f;
        if (open.distances[i] == 0.0f) remove_active_medium_slot(open, i);
    }
}

// Optical depth beyond which exp(-depth) is 0 in float.
constexpr float kOpaqueDepth = 128.0f;

// Whether the optical depth a sun path has gathered already makes its transmittance 0. Every medium counts, the
// camera path's tracked ones too (in a periodic scene each tile's copy of a medium is that medium): a tracked
// medium's hotspot factor exp(min(0, C - depth)) gives back at most C, which never exceeds the camera path's own
// depth there (G <= 1, so LAD x its length bounds it); the rest of the depth counts in full.
VEXA_HD inline bool sun_path_opaque(const TurbidSunPath& r, const ActiveMediaSet* tracked,
                                    const OpticalTurbidMedium* media, int32_t n_media) {
    float counted = r.total_optical_depth;
    if (tracked)
        for (int j = 0; j < tracked->count && j < kMaxActiveMedia; ++j) {
            const int32_t k = tracked->medium_ids[j];
            if (k >= 0 && k < n_media)
                counted -= fminf(r.optical_depths[j], media[k].leaf_area_density * tracked->distances[j]);
        }
    return counted > kOpaqueDepth;
}

// Walk of scene `s` towards the sun through Turbid media and tile walls; `tracked` (may be null) is the camera
// path's hotspot record: per slot, the walk's first stretch in that slot's crown (from its start, or from where it
// first enters it, across faces between cells of the crown and tile walls) is recorded.
template <class S>
VEXA_HD TurbidSunPath walk_turbid_sun_path(const S& s, Vec3f start, Vec3f sun, ActiveMediaSet set,
                                           const ActiveMediaSet* tracked) {
    TurbidSunPath r;
    const RepetitiveConfig& rep = s.rep();
    const OpticalTurbidMedium* media = s.media();
    const int32_t n_media = s.n_media();
    // Tile wraps are bounded by the repetitions and every surface crossing moves the walk on, so the walk ends
    // without a step count: a count that ran out would call the sun blocked while the path could still reach it.
    // Outside every medium and beyond the scene's height range the path has nothing left to meet: it ends
    // unblocked, as the surface shadow ray does. Past kOpaqueDepth outside the tracked media nothing ahead can
    // make the transmittance anything but 0.
    int wraps = 0;
    Vec3f point = start;
    FacesAtPoint faces;
    const ZenithBin zs = zenith_bin(sun);
    uint8_t stretch[kMaxActiveMedia] = {};  // per slot of `tracked` (kStretchBefore)
    for (;;) {
        // A stopped run's walk ends here too (its result is thrown away).
        if (sun_path_opaque(r, tracked, media, n_media) || walk_stopped()) {
            r.blocked = 1;
            return r;
        }
        if (set.count == 0 && s.beyond_heights(point, sun)) return r;
        const SurfaceHit h = s.closest_skipping(point, sun, faces);
        const TileWall wall = tile_wall_distance(rep, point, sun);
        const bool wall_counts = tiling_active(rep) && wraps < rep.num_repetitions && wall.axis >= 0 &&
                                 (!h.hit || wall.distance <= h.t + kWallTolerance);
        float seg = h.hit ? h.t : 1e16f;
        if (wall_counts) seg = smaller_of(seg, wall.distance);
        seg = larger_of(seg - crossing_start(faces), 0.0f);
        if (set.count > 0) {
            float sigma = 0.0f;
            for (int i = 0; i < set.count; ++i) sigma += turbid_slot_extinction(media, n_media, set.medium_ids[i], zs);
            if (!h.hit && !wall_counts && sigma > 0.0f) {
                r.blocked = 1;
                return r;
            }
            r.total_optical_depth += turbid_segment_depth(sigma, seg);
        }
        // Faces met at the point just crossed add no length and end no stretch.
        if (tracked && !(h.hit && at_crossing_point(faces, h))) {
            const float reach = point_reach(coordinate_error(point));
            for (int j = 0; j < tracked->count && j < kMaxActiveMedia; ++j) {
                const int32_t k = tracked->medium_ids[j];
                if (k < 0 || k >= n_media) continue;
                const bool in = crown_present(set, k, record_crown(tracked->instance_ids[j]), s.crowns());
                if (!stretch_step(stretch[j], in, seg, reach)) continue;
                const OpticalTurbidMedium& m = media[k];
                r.path_lengths[j] += seg;
                r.optical_depths[j] += turbid_segment_depth(m.leaf_area_density * turbid_projection_g(m, zs), seg);
            }
        }
        // A counting wall before the hit (or at a boundary hit) moves the walk to the next tile.
        const bool through_wall =
            wall_counts && (!h.hit || wall.distance < h.t - kWallTolerance ||
                            (fabsf(h.t - wall.distance) <= kWallTolerance && s.material_medium(h.material_id) >= 0));
        if (through_wall) {
            Vec3f o = point + sun * wall.distance;
            if (wall.axis == 0) o.x += sun.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
            else o.y += sun.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
            point = o;
            faces.count = 0;
            ++wraps;
            set = s.enclosing_media(point, sun);
            if (!media_told(set)) {
                s.walk_cannot_go_on(untold_cause(set));
                r.blocked = 1;
                return r;
            }
            continue;
        }
        if (!h.hit) return r;
        const int32_t k = s.material_medium(h.material_id);
        if (k < 0 || !cross_medium_face(faces, set, h, k, sun, point)) {
            if (k >= 0) s.walk_cannot_go_on(untold_cause(set));
            r.blocked = 1;
            return r;
        }
    }
}

}  // namespace vexa
