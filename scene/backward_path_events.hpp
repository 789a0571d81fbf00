#pragma once
// The events of a backward (camera) path, written once for the CPU tracers and the NVIDIA ray-generation
// program: the camera ray's start, the escape to sun and sky, the surface event (split in two around its ray
// towards the sun, so that the CPU packet tracer can send the shadow rays of a packet together), the leaf
// collision in a Turbid medium, the tile wraps and the walk towards the sun through the media.
//
// The functions are templates over the back end's path `P`, which owns the path state and answers for its
// scene and its ray queries:
//   state:   `Real` (the throughput's type), `nb`, `thr`, `spectral`, `mode`, `sun`, `origin`, `direction`,
//            `depth`, `wraps`, `crossings`, `rng`; `draw()`, `slot(order)`, `add(plane, slot, band, value)`
//   scene:   `material(id)` (null when out of range), `sun_spectral_offset()`, `sky()`, `band_wavelength(b)`,
//            `primitive_sif(prim, &n_primitives)` (null when absent), `primitive_temperature(prim, &t)`, `rep()`,
//            `max_height()`, `terrain_following()`, `beyond_heights(p, d)`
//   rays:    `closest(o, d)`, `sun_occluded(o, d)` (the periodic shadow ray)
//   Turbid:  `media()`, `n_media()`, `material_medium(id)`, `enclosing_media(o, d)`,
//            `sun_path(start, set, tracked)`, `collision_emission(kind, inst, q, n, back)` (null when none),
//            `instance_thermal(inst, &state)`, `instance_sif(inst, &table)`
// The sun walk is a template over a scene `S` with the scene, ray and Turbid members above.
#include <cstdint>

#include "physics/camera.hpp"
#include "physics/hd.hpp"
#include "physics/planck.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "physics/vec3.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa {

constexpr float kSunSolidAngle = 6.794e-5f;
constexpr float kSunConeCos = 0.999989f;
constexpr float kMediumStep = 2e-4f;
constexpr float kWallTolerance = 5e-4f;
constexpr int kMaxCrossings = 128;

enum EventPlane { kPlaneSurface = 0, kPlaneMedium = 1, kPlaneEnvironment = 2, kPlaneEmission = 3 };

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

// Samples the next local direction, updates the throughput and applies Russian roulette. False: the path ends.
// `wi` receives the sampled local direction.
template <class P>
VEXA_HD bool scatter_path(P& p, const MaterialRecord& m, Vec3f wo, bool back, float wr, float wt, bool use_weights,
                          int32_t rr_depth, Vec3f* wi) {
    using Real = typename P::Real;
    const float u0 = p.draw(), u1 = p.draw(), u2 = p.draw();
    float pdf = 0.0f;
    if (use_weights) sample_diffuse_scatter_direction(wr, wt, u0, u1, u2, wi, &pdf);
    else sample_bsdf_direction(m, u0, u1, u2, wi, &pdf);
    if (pdf < 1e-8f || wi->z == 0.0f) return false;
    const bool complement = p.mode == kEmissionThermal;
    Real* thr = p.thr;
    bool alive = false;
    Real largest = 0;
    for (int32_t b = 0; b < p.nb; ++b) {
        thr[b] *= static_cast<Real>(evaluate_bsdf(m, b, wo, *wi, p.spectral, p.nb, back, complement) * fabsf(wi->z) /
                                    pdf);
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

// The ray from the sensor through pixel (x, y), moved for terrain following and into the periodic tile. False: no
// ray.
template <class P>
VEXA_HD bool start_camera_ray(P& p, const SensorConfig& sc, int32_t x, int32_t y) {
    const float u1 = p.draw(), u2 = p.draw();
    if (!generate_camera_ray(sc, x, y, u1, u2, &p.origin, &p.direction)) return false;
    if (p.terrain_following() && sc.type == kSensorOrthographic && fabsf(p.direction.z) > 0.0f) {
        const float t0 = -p.origin.z / p.direction.z;
        const Vec3f g = p.origin + p.direction * t0;
        const Vec3f top{g.x, g.y, p.origin.z};
        const SurfaceHit h = p.closest(top, Vec3f{0.0f, 0.0f, -1.0f});
        if (h.hit) p.origin = Vec3f{g.x, g.y, p.origin.z - h.t} - p.direction * 100000.0f;
    }
    const RepetitiveConfig& rep = p.rep();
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
    return true;
}

// Moves the origin through the nearest tile wall to the opposite wall. False: no wall or no wraps left, or (outside
// every medium) nothing left to hit in any tile.
template <class P>
VEXA_HD bool wrap_path_tile(P& p, float extra, bool in_medium = false) {
    const RepetitiveConfig& rep = p.rep();
    if (!tiling_active(rep) || p.wraps >= rep.num_repetitions) return false;
    if (!in_medium && p.beyond_heights(p.origin, p.direction)) return false;
    const TileWall w = tile_wall_distance(rep, p.origin, p.direction);
    if (w.axis < 0) return false;
    Vec3f o = p.origin + p.direction * w.distance;
    if (w.axis == 0) o.x += p.direction.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
    else o.y += p.direction.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
    p.origin = o + p.direction * extra;
    ++p.wraps;
    return true;
}

// Sun visibility of a point for the Turbid tracer: shadow walk and, on the camera ray, the hotspot.
template <class P>
VEXA_HD float turbid_sun_visibility(P& p, Vec3f start, const ActiveMediaSet& current, const ActiveMediaSet& tracked,
                                    bool zero_when_blocked) {
    const bool primary = p.depth == 0;
    const TurbidSunPath r = p.sun_path(start, current, primary ? &tracked : nullptr);
    float v = r.blocked ? 0.0f : expf(-r.total_optical_depth);
    if (primary && tracked.count > 0 && !(zero_when_blocked && r.blocked))
        v = active_hotspot_transmittance(p.media(), p.n_media(), r, tracked, p.sun, -p.direction);
    return v;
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
    e.f = make_tangent_frame(h.normal);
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
            e.query_origin = offset_ray_origin(h.position, h.geometric_normal, p.sun);
        }
    } else {
        e.cos_sun = dot(h.normal, p.sun);
        if (e.cos_sun > 0.0f || m.type == kMaterialTwoSided) {
            e.query = kQuerySun;
            e.query_origin = offset_ray_origin(h.position, h.geometric_normal, p.sun);
        }
    }
}

// Second half: `v` is the sun's visibility from the query origin (0 or 1 for a shadow ray, the transmittance of
// the Turbid sun walk). Adds sunlight or thermal emission and samples the next ray. False: the path ends.
template <class P>
VEXA_HD bool finish_surface_event(P& p, const SurfaceHit& h, const SurfaceEvent& e, float v, int32_t rr_depth) {
    if (!e.m) return false;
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
            const Vec3f ls = to_local(e.f, p.sun);
            const float* sun_e = p.spectral + p.sun_spectral_offset();
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneSurface, e.slot, b,
                      static_cast<double>(sun_e[b] * evaluate_bsdf(m, b, e.wo, ls, p.spectral, nb, h.is_back_face != 0,
                                                                   false) * ac * v) * thr[b]);
        }
    }
    Vec3f wi;
    if (!scatter_path(p, m, e.wo, h.is_back_face != 0, 0.0f, 0.0f, false, rr_depth, &wi)) return false;
    p.direction = normalize(to_world(e.f, wi));
    p.origin = offset_ray_origin(h.position, h.geometric_normal, p.direction);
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
    if (e.query == kQuerySun && current) v = turbid_sun_visibility(p, e.query_origin, *current, *tracked, false);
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

}  // namespace vexa
