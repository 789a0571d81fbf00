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
