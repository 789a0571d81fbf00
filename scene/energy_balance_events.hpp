#pragma once
// Energy-balance radiation, written once for the CPU runs and the NVIDIA programs: reverse Monte Carlo from every
// primitive. Sample i of primitive p draws from pcg32_stream(p, i, salt) a point of the triangle and, per side, a
// cosine-distributed ray; the radiance arriving along it is averaged into the irradiance of that side (incident, not
// absorbed), and the side's ray towards the sun adds the direct part.
//
// The ray functions are templates over the back end's scene `S`:
//   `closest(o, d)` (a SurfaceHit with its global primitive id), `occluded(o, d, t_max)`,
//   `hit_row(hit, &row)` (the placed triangle of the hit; false when it is no primitive of the run),
//   single band: `primitive_temperature(q, &t)`, `primitive_emissivity(q, &e)`, `material_temperature(id, &t)`,
//   multiband: `scene_sky(d, b)` (the scene's own sky, for paths whose run gives none).
#include <cstdint>

#include "physics/constants.hpp"
#include "physics/hd.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "physics/vec3.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"

namespace vexa {

// Per-sample radiance and throughput of a multiband path live in fixed arrays of this many bands.
constexpr int32_t kMaxEnergyBalanceBands = 64;

// Salts of the two runs, in the numbering of the other transports' salts (physics/rng.hpp).
constexpr uint64_t kRngSaltEnergyBalance = 8ull << 32;   // single-band run
constexpr uint64_t kRngSaltRadiationField = 9ull << 32;  // multiband run

enum EnergyBalanceBand : int32_t { kShortwaveBand = 0, kLongwaveBand = 1 };

// Cosine-distributed direction about n: phi first, then the radius (the draw order of every sample).
VEXA_HD inline Vec3f cosine_direction(Vec3f n, Pcg32& rng) {
    const TangentFrame f = make_tangent_frame(n);
    const float phi = 2.0f * kPi * rng.next_float();
    const float r = sqrtf(rng.next_float());
    const float x = r * cosf(phi), y = r * sinf(phi);
    const float z = sqrtf(fmaxf(0.0f, 1.0f - x * x - y * y));
    return to_world(f, Vec3f{x, y, z});
}

// Uniform point of the triangle (a, b, c) from two draws, kept off its edges.
VEXA_HD inline Vec3f triangle_point(const PrimitiveGeometryRow& g, Pcg32& rng) {
    float u1 = rng.next_float(), u2 = rng.next_float();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return triangle_sample_point(g.a, g.b, g.c, row_point_error(g), u1, u2);
}

// The point of sample i of primitive p, with the sample's stream left in `rng` for its side rays.
VEXA_HD inline Vec3f energy_balance_sample_point(const PrimitiveGeometryRow& g, uint64_t p, uint64_t i, uint64_t salt,
                                                 Pcg32& rng) {
    rng = pcg32_stream(p, i, salt);
    return triangle_point(g, rng);
}

struct EnergyBalanceSideRay {
    Vec3f normal;     // of the side
    Vec3f origin;     // off the side (spawn_ray_origin)
    Vec3f direction;  // cosine-distributed about the side's normal
};

// Side 0 (the top, along the row's normal) or 1 (the bottom) of a sample at `point`.
VEXA_HD inline EnergyBalanceSideRay energy_balance_side_ray(const PrimitiveGeometryRow& g, Vec3f point, int side,
                                                            Pcg32& rng) {
    EnergyBalanceSideRay s;
    s.normal = side == 0 ? g.normal : -g.normal;
    s.direction = cosine_direction(s.normal, rng);
    s.origin = spawn_ray_origin(point, row_point_error(g), s.normal, s.direction);
    return s;
}

// ---- single band ----

struct SingleBandInputs {
    int32_t band_type = kShortwaveBand;
    const float* sun = nullptr;  // element 0, or null
    const float* sky = nullptr;  // element 0, or null
    float sky_lw = 0.0f;
    Vec3f sun_dir{0.0f, 0.0f, 1.0f};
    const float* albedos = nullptr;  // per primitive, or null
};

// Whether the sun rays of the single-band run are traced.
VEXA_HD inline bool single_band_direct_sun(const SingleBandInputs& run) {
    return run.band_type == kShortwaveBand && run.sun && run.sun[0] > 0.0f;
}

// Radiance arriving along one ray: the sky where it escapes; else longwave emission of the hit primitive, or the
// shortwave sky and sun reflected once by the hit primitive's albedo.
template <class S>
VEXA_HD float trace_energy_balance_ray(const S& s, const SingleBandInputs& run, Vec3f origin, Vec3f direction,
                                       int64_t& traced) {
    ++traced;
    const SurfaceHit hit = s.closest(origin, direction);
    if (!hit.hit) {
        if (run.band_type == kLongwaveBand) return run.sky_lw;
        return run.sky ? run.sky[0] : 0.0f;
    }
    const int32_t q = hit.global_primitive_id;
    PrimitiveGeometryRow g;
    if (run.band_type == kLongwaveBand) {
        // The hit's row (placing its triangle costs a lane without a table) only where its material must answer.
        float tk = 0.0f;
        if (!s.primitive_temperature(q, &tk) && !(s.hit_row(hit, &g) && s.material_temperature(g.material_id, &tk)))
            tk = 0.0f;
        float e = 0.97f;
        if (!s.primitive_emissivity(q, &e)) e = 0.97f;
        return tk > 0.0f ? e * kStefanBoltzmann * tk * tk * tk * tk * kInvPi : 0.0f;
    }
    if (!run.albedos || !s.hit_row(hit, &g)) return 0.0f;
    const float alpha = run.albedos[q];
    if (!(alpha > 0.0f)) return 0.0f;
    const float sky = run.sky ? run.sky[0] : 0.0f;
    if (run.sun && run.sun[0] > 0.0f) {
        const float cg = dot(g.normal, run.sun_dir);
        if (fabsf(cg) > 0.0f) {
            const Vec3f centroid = (g.a + g.b + g.c) / 3.0f;
            const Vec3f from = spawn_ray_origin(centroid, row_point_error(g), g.normal, run.sun_dir);
            ++traced;
            if (!s.occluded(from, run.sun_dir, kClosestHitTMax)) return sky * alpha + alpha * kInvPi * run.sun[0] * fabsf(cg);
        }
    }
    return sky * alpha;
}

// ---- multiband ----

struct MultibandInputs {
    int32_t n_bands = 0;
    int64_t n_primitives = 0;
    int32_t max_depth = 0;
    const float* sun = nullptr;        // [n_bands] or null
    const float* sky = nullptr;        // [n_bands] or null
    const float* sky_table = nullptr;  // [n_bands x 512] or null
    int32_t band_offset = 0;           // the run's first band among the scene's: where its own sky is read
    Vec3f sun_dir{0.0f, 0.0f, 1.0f};
    const float* albedos = nullptr;      // [n_bands x n_primitives] or null
    const float* reflectance = nullptr;  // the three split arrays, all given or all null
    const float* back_reflectance = nullptr;
    const float* transmittance = nullptr;
};

// Sky radiance of band b towards d at the escape of a path: the table argument, the uniform argument, then the
// scene's own sky.
template <class S>
VEXA_HD float escape_sky(const S& s, const MultibandInputs& run, Vec3f d, int32_t b) {
    if (run.sky_table) return static_cast<float>(directional_sky_radiance(run.sky_table, 0, d, b));
    if (run.sky) return run.sky[b];
    return s.scene_sky(d, run.band_offset + b);
}

// Radiance L[0 .. n_bands) arriving along (origin, direction): Lambertian reflection and transmission paths, the sun
// at every vertex, the sky by direction at the escape. `scratch` holds 3 x n_bands floats of the caller's (a device
// launch's kMaxEnergyBalanceBands, the CPU's as many as the run has bands).
template <class S>
VEXA_HD void trace_radiation_field_path(const S& s, const MultibandInputs& run, Vec3f origin, Vec3f direction,
                                        float* L, float* scratch, Pcg32& rng, int64_t& traced) {
    const int32_t nb = run.n_bands;
    float* tp = scratch;
    float* rho = scratch + nb;
    float* tau = scratch + 2 * nb;
    for (int32_t b = 0; b < nb; ++b) {
        L[b] = 0.0f;
        tp[b] = 1.0f;
    }
    if (run.max_depth < 0) return;
    const int64_t P = run.n_primitives;
    int32_t depth = 0;
    for (;;) {
        ++traced;
        const SurfaceHit hit = s.closest(origin, direction);
        if (!hit.hit) {
            for (int32_t b = 0; b < nb; ++b) L[b] += escape_sky(s, run, direction, b) * tp[b];
            return;
        }
        const int32_t q = hit.global_primitive_id;
        PrimitiveGeometryRow row;
        if (depth == run.max_depth || !s.hit_row(hit, &row)) return;
        Vec3f m = row.normal;
        const bool back = dot(direction, m) > 0.0f;
        if (back) m = -m;
        const float cs = fabsf(dot(m, run.sun_dir));
        bool visible = false;
        if (run.sun && cs > 0.0f) {
            ++traced;
            visible = !s.occluded(spawn_ray_origin(hit.position, hit.position_error, m, run.sun_dir), run.sun_dir,
                                 kClosestHitTMax);
        }
        const bool same_side = dot(m, run.sun_dir) >= 0.0f;
        float R = 0.0f, Tm = 0.0f;
        const bool split = run.reflectance != nullptr;
        for (int32_t b = 0; b < nb; ++b) {
            const int64_t k = static_cast<int64_t>(b) * P + q;
            float r = 0.0f, t = 0.0f;
            if (split) {
                r = (back ? run.back_reflectance : run.reflectance)[k];
                t = run.transmittance[k];
            } else if (run.albedos) {
                r = run.albedos[k];
            }
            // fmin/fmax: a NaN optical value counts as 0.
            const float rc = fminf(fmaxf(r, 0.0f), 1.0f);
            const float tc = fminf(fmaxf(t, 0.0f), 1.0f - rc);
            rho[b] = rc;
            tau[b] = tc;
            R = R < rc ? rc : R;
            Tm = Tm < tc ? tc : Tm;
            if (visible) L[b] += (same_side ? rc : tc) * tp[b] * kInvPi * run.sun[b] * cs;
        }
        if (R + Tm <= 1e-8f) return;
        const float pr = R / (R + Tm);
        bool reflect;
        if (Tm <= 1e-8f) {
            reflect = true;
        } else if (R <= 1e-8f) {
            reflect = false;
        } else {
            reflect = rng.next_float() < pr;
        }
        const float prc = reflect ? pr : 1.0f - pr;
        if (prc <= 1e-8f) return;
        float largest = 0.0f;
        for (int32_t b = 0; b < nb; ++b) {
            tp[b] = (reflect ? rho[b] : tau[b]) / prc * tp[b];
            largest = largest < tp[b] ? tp[b] : largest;
        }
        if (largest <= 1e-6f) return;
        direction = cosine_direction(reflect ? m : -m, rng);
        origin = spawn_ray_origin(hit.position, hit.position_error, m, direction);
        depth += 1;
        if (depth > run.max_depth) return;
    }
}

}  // namespace vexa
