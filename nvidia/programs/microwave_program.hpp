#pragma once
// What the microwave programs share: their 280-byte launch block, the per-pixel hit record the closest-hit and
// miss programs fill (its address travels in the first two payload words), the walk of a ray through vegetation to its
// first soil or trunk surface, and the passive and active values of one camera ray. The surface responses are
// the CPU microwave models themselves (soil emission and backscatter, trunk wood emission, trunk-ground double
// bounce); vegetation is a tau-omega layer per crossing, the atmosphere a slab of nadir optical depth atm_tau.
//
// Microwave materials by kind: soil parameters 0 to 11 are the soil vector of the CPU models; vegetation
// parameters 0, 1, 2 are the optical depth at normal crossing, the single-scattering albedo and the temperature
// (K); trunk parameters 0 to 6 are radius, length, wood moisture, temperature and the axis. The lookup tables
// ride along in the material records and are not read.
//
// Channels, passive (K): 1 the mean of H and V; 2 H, V; 4 the Stokes brightness I = (V + H) / 2,
// Q = (V - H) / 2, U = 0, V = 0. Active (linear sigma0): 4 HH, HV, VH, VV; 1 their sum.
#include <cstring>

#include "nvidia/launch_records.hpp"
#include "nvidia/microwave_records.hpp"
#include "nvidia/programs/closest_hits.hpp"
#include "nvidia/programs/device_api.hpp"
#include "nvidia/programs/hit_geometry.hpp"
#include "physics/camera.hpp"
#include "physics/microwave_dielectric.hpp"
#include "physics/microwave_trunk.hpp"
#include "physics/ray_limits.hpp"
#include "physics/rng.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/surface_hit.hpp"

VEXA_NAMED_LAUNCH_PARAMS(vexa::optix::MicrowaveLaunchParams, microwave_params)

namespace vexa::optix {
// The slant of the hit a microwave record holds, for its tie window (tie_slant).
VEXA_DEVICE float tie_slant_of(const MicrowaveHitRecord& r) {
    return tie_slant(Vec3f{r.direction[0], r.direction[1], r.direction[2]}, Vec3f{r.normal[0], r.normal[1], r.normal[2]});
}
}  // namespace vexa::optix

namespace vexa::optix::dev {

namespace mwm = vexa::microwave;

constexpr float kMicrowaveTMin = kClosestHitTMin;  // rays past a surface start off it (spawn_ray_origin)
constexpr float kMicrowaveTMax = 1e30f;
constexpr int32_t kMicrowaveMaxCrossings = 1024;  // the walk ends whatever max_depth asks

struct MicrowaveSurface {
    bool hit = false;
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f position_error{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};  // facing the ray
    int32_t m = -1;                  // microwave material, or -1
};

// The record of this launch thread's pixel.
VEXA_DEVICE MicrowaveHitRecord* pixel_record(const MicrowaveLaunchParams& p) {
    const int64_t row = static_cast<int64_t>(p.first_row) + launch_index(1);
    return reinterpret_cast<MicrowaveHitRecord*>(p.hits) + (row * p.width + p.first_column + launch_index(0));
}

VEXA_DEVICE const DeviceMicrowaveMaterial* microwave_material(const MicrowaveLaunchParams& p, int32_t m) {
    return m >= 0 && m < p.material_count ? reinterpret_cast<const DeviceMicrowaveMaterial*>(p.materials) + m : nullptr;
}

// The microwave material of an optical material (-1: none, or a map entry out of range).
VEXA_DEVICE int32_t microwave_index(const MicrowaveLaunchParams& p, int32_t optical) {
    if (p.material_count < 1 || !p.material_map || optical < 0 || optical >= p.map_length) return -1;
    const int32_t m = reinterpret_cast<const int32_t*>(p.material_map)[optical];
    return m >= 0 && m < p.material_count ? m : -1;
}

VEXA_DEVICE float material_word_float(const DeviceMicrowaveMaterial& m, int i) {
    float v;
    memcpy(&v, &m.words[i], 4);
    return v;
}

// The twelve-value soil vector of the CPU models from a soil record.
VEXA_DEVICE void soil_vector(const DeviceMicrowaveMaterial& m, float* p) {
    for (int i = 0; i < 8; ++i) p[i] = m.params[i];
    int32_t model;
    memcpy(&model, &m.words[1], 4);
    p[8] = material_word_float(m, 0);
    p[9] = static_cast<float>(model);
    p[10] = material_word_float(m, 2);
    p[11] = material_word_float(m, 3);
}

// Closest surface along the ray through the mw hit group (SBT offset 0 of two per mesh, miss 0).
VEXA_DEVICE MicrowaveSurface trace_microwave(const MicrowaveLaunchParams& p, MicrowaveHitRecord& rec, Vec3f o,
                                             Vec3f d) {
    MicrowaveSurface s;
    s.position = o;
    if (!ray_query_valid(o, d, kMicrowaveTMin, kMicrowaveTMax)) return s;
    rec.direction[0] = d.x;
    rec.direction[1] = d.y;
    rec.direction[2] = d.z;
    rec.hit = 0;
    // The microwave launch carries no scene flag: its traces always weigh ties over the window.
    trace_closest_tied(p.ias_handle, rec, o, d, kMicrowaveTMin, kMicrowaveTMax, 0, 2, 0, true, p.tie_reach_size);
    if (!rec.hit) return s;
    s.hit = true;
    s.position = Vec3f{rec.position[0], rec.position[1], rec.position[2]};
    s.position_error = Vec3f{rec.position_error[0], rec.position_error[1], rec.position_error[2]};
    s.normal = Vec3f{rec.normal[0], rec.normal[1], rec.normal[2]};
    s.m = microwave_index(p, rec.material_id);
    return s;
}

// The brightness beyond the atmosphere: a vertical ray from above the scene reaches the miss program.
VEXA_DEVICE float sky_temperature(const MicrowaveLaunchParams& p, MicrowaveHitRecord& rec) {
    rec.sky_temperature = 0.0f;
    unsigned pl[kTracePayloadValues];
    closest_hit_payload(&rec, kMicrowaveTMax, pl);
    // Above the scene, within the coordinates a trace accepts (an empty scene's bounds may be unbounded).
    float z = p.bounds_max_z + 1.0f;
    if (!(z > -1e9f && z < 1e9f)) z = z > 0.0f ? 1e9f : 0.0f;
    const float of[3] = {0.0f, 0.0f, z}, df[3] = {0.0f, 0.0f, 1.0f};
    rec.hit = 0;
    trace(p.ias_handle, of, df, kMicrowaveTMin, kMicrowaveTMax, kRayFlagNone, 0, 2, 0, pl);
    return rec.hit ? 0.0f : rec.sky_temperature;
}

// Through vegetation to the first soil, trunk or unmapped surface (or none): transmissivity and the vegetation
// emission seen along the way.
VEXA_DEVICE MicrowaveSurface walk_to_surface(const MicrowaveLaunchParams& p, MicrowaveHitRecord& rec, Vec3f o, Vec3f d,
                                             float& gamma, float& emission) {
    gamma = 1.0f;
    emission = 0.0f;
    const int32_t crossings = p.max_depth < kMicrowaveMaxCrossings ? p.max_depth : kMicrowaveMaxCrossings;
    for (int32_t crossing = 0; crossing <= crossings; ++crossing) {
        const MicrowaveSurface h = trace_microwave(p, rec, o, d);
        if (!h.hit) return h;
        const DeviceMicrowaveMaterial* mat = microwave_material(p, h.m);
        if (mat && mat->kind == kMicrowaveVegetation) {
            if (crossing == crossings) break;
            const float mu = fmaxf(fabsf(dot(d, h.normal)), 0.01f);
            const float g = expf(-fmaxf(mat->params[0], 0.0f) / mu);
            const float omega = fminf(fmaxf(mat->params[1], 0.0f), 1.0f);
            emission += gamma * (1.0f - omega) * (1.0f - g) * mat->params[2];
            gamma *= g;
            o = spawn_ray_origin(h.position, h.position_error, h.normal, d);
            continue;
        }
        return h;
    }
    return MicrowaveSurface{};
}

VEXA_DEVICE int32_t surface_kind(const MicrowaveLaunchParams& p, const MicrowaveSurface& h) {
    const DeviceMicrowaveMaterial* mat = h.hit ? microwave_material(p, h.m) : nullptr;
    return mat ? mat->kind : 0;
}

// H and V brightness temperatures of one camera ray at the top of the atmosphere (looking down), or of the sky
// it sees (looking up).
VEXA_DEVICE void passive_ray(const MicrowaveLaunchParams& p, MicrowaveHitRecord& rec, float t_sky, Vec3f o, Vec3f d,
                             float* tb) {
    float gamma, emission;
    const MicrowaveSurface h = walk_to_surface(p, rec, o, d, gamma, emission);
    const float g_atm = expf(-fmaxf(p.atm_tau, 0.0f) / fmaxf(fabsf(d.z), 0.01f));
    const float t_air = p.air_temperature * (1.0f - g_atm);
    const float down = t_air + t_sky * g_atm;
    const int32_t kind = surface_kind(p, h);
    if (kind == kMicrowaveSoil || kind == kMicrowaveTrunk) {
        const DeviceMicrowaveMaterial& mat = *microwave_material(p, h.m);
        const float mu = fabsf(dot(d, h.normal));
        float row[4];
        if (kind == kMicrowaveSoil) {
            float soil[12];
            soil_vector(mat, soil);
            mwm::soil_emission_row(soil, p.frequency, mu, row);
        } else {
            const float* t = mat.params;
            mwm::trunk_emission_row(mwm::wood_permittivity(p.frequency, t[mwm::kTrunkMoisture],
                                                           t[mwm::kTrunkTemperature], 0.5f),
                                    t[mwm::kTrunkTemperature], mu, row);
        }
        // Surface emission plus the reflected downwelling sky, through the vegetation, then up the atmosphere.
        for (int j = 0; j < 2; ++j) tb[j] = ((row[j] + row[j + 2] * down) * gamma + emission) * g_atm + t_air;
    } else if (h.hit) {
        // A surface without microwave response: the vegetation in front of it only.
        tb[0] = tb[1] = emission * g_atm + t_air;
    } else {
        tb[0] = tb[1] = emission + gamma * down;
    }
}

// HH, HV, VH, VV backscatter of one camera ray: a soil's, or a trunk's double bounce with the soil it reflects to,
// each attenuated twice by the vegetation crossed.
VEXA_DEVICE void active_ray(const MicrowaveLaunchParams& p, MicrowaveHitRecord& rec, Vec3f o, Vec3f d, float* s) {
    s[0] = s[1] = s[2] = s[3] = 0.0f;
    float gamma, emission;
    const MicrowaveSurface h = walk_to_surface(p, rec, o, d, gamma, emission);
    const int32_t kind = surface_kind(p, h);
    if (kind == kMicrowaveSoil) {
        float soil[12];
        soil_vector(*microwave_material(p, h.m), soil);
        const mwm::SoilBackscatter b = mwm::oh_soil_backscatter(soil, p.frequency, fabsf(dot(d, h.normal)));
        const float att = gamma * gamma;
        s[0] = b.hh * att;
        s[1] = b.hv * att;
        s[2] = b.vh * att;
        s[3] = b.vv * att;
    } else if (kind == kMicrowaveTrunk) {
        const Vec3f r = d - h.normal * (2.0f * dot(d, h.normal));
        float gamma_g, emission_g;
        const MicrowaveSurface g = walk_to_surface(p, rec, spawn_ray_origin(h.position, h.position_error, h.normal, r), r,
                                                     gamma_g, emission_g);
        if (surface_kind(p, g) != kMicrowaveSoil) return;
        float soil[12];
        soil_vector(*microwave_material(p, g.m), soil);
        const float* t = microwave_material(p, h.m)->params;
        const Vec3f axis{t[mwm::kTrunkAxisX], t[mwm::kTrunkAxisY], t[mwm::kTrunkAxisZ]};
        const mwm::DoubleBounce b = mwm::trunk_ground_double_bounce(
            soil, p.frequency, t[mwm::kTrunkRadius], t[mwm::kTrunkLength], t[mwm::kTrunkMoisture],
            t[mwm::kTrunkTemperature], axis, d, r, g.normal);
        const float att = gamma * gamma * gamma_g * gamma_g;
        s[0] = b.hh * att;
        s[3] = b.vv * att;
    }
}

// One launch thread: the samples of its pixel (the centre with one sample, jittered by the pixel's generator
// otherwise), averaged into the film.
template <bool Active>
VEXA_DEVICE void microwave_pixel() {
    const MicrowaveLaunchParams& p = microwave_params();
    const int32_t x = p.first_column + static_cast<int32_t>(launch_index(0));
    const int32_t y = p.first_row + static_cast<int32_t>(launch_index(1));
    if (x >= p.width || y >= p.height) return;
    const int64_t pixel = static_cast<int64_t>(y) * p.width + x;
    MicrowaveHitRecord& rec = *pixel_record(p);
    uint64_t* gen = reinterpret_cast<uint64_t*>(p.rngs) + 2 * pixel;
    Pcg32 rng;
    rng.state = gen[0];
    rng.inc = gen[1];
    const float t_sky = Active ? 0.0f : sky_temperature(p, rec);
    // A launch takes the samples [sample_begin, sample_end): the sums of the earlier ones wait in `sums`, the
    // generator's state in `rngs`, so the pixel adds its samples in the same order whatever the split.
    float* kept = reinterpret_cast<float*>(p.sums) + 4 * pixel;
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (p.sample_begin > 0)
        for (int j = 0; j < 4; ++j) sum[j] = kept[j];
    for (int32_t s = p.sample_begin; s < p.sample_end; ++s) {
        float jx = 0.5f, jy = 0.5f;
        if (p.spp > 1) {
            jx = rng.next_float01();
            jy = rng.next_float01();
        }
        Vec3f o, d;
        if (!generate_camera_ray(p.sensor, x, y, jx, jy, &o, &d)) continue;
        float v[4];
        if (Active) {
            active_ray(p, rec, o, d, v);
        } else {
            passive_ray(p, rec, t_sky, o, d, v);
            v[2] = v[3] = 0.0f;
        }
        for (int j = 0; j < 4; ++j) sum[j] += v[j];
    }
    gen[0] = rng.state;
    if (p.sample_end < p.spp) {
        for (int j = 0; j < 4; ++j) kept[j] = sum[j];
        return;
    }
    const float w = 1.0f / static_cast<float>(p.spp > 0 ? p.spp : 1);
    float* out = reinterpret_cast<float*>(p.film) + pixel * p.channels;
    if (Active) {
        if (p.channels == 4)
            for (int j = 0; j < 4; ++j) out[j] = sum[j] * w;
        else if (p.channels == 1)
            out[0] = (sum[0] + sum[1] + sum[2] + sum[3]) * w;
    } else {
        const float h = sum[0] * w, v = sum[1] * w;
        if (p.channels == 2) {
            out[0] = h;
            out[1] = v;
        } else if (p.channels == 1) {
            out[0] = 0.5f * (h + v);
        } else if (p.channels == 4) {
            out[0] = 0.5f * (v + h);
            out[1] = 0.5f * (v - h);
            out[2] = 0.0f;
            out[3] = 0.0f;
        }
    }
}

}  // namespace vexa::optix::dev
