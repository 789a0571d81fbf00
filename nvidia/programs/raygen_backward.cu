// Backward (camera) paths of the radiance image. One launch thread owns one pixel of the tile for the samples of
// the pass: it traces each sample's path as the CPU tracer does (same physics functions, same random stream of
// (pixel, sample)), keeps the running mean in the film and adds the moment, event and order sums.
#include "nvidia/programs/program_common.hpp"
#include "physics/camera.hpp"
#include "physics/planck.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "scene/ray_geometry.hpp"


namespace vexa::optix::dev {

constexpr float kSunSolidAngle = 6.794e-5f;
constexpr float kSunConeCos = 0.999989f;

enum EventPlane { kPlaneSurface = 0, kPlaneMedium = 1, kPlaneEnvironment = 2, kPlaneEmission = 3 };

struct Path {
    const LaunchParams* lp;
    const LaunchSceneView* v;
    const float* spectral;
    const MaterialRecord* materials;
    int32_t nb;
    float* thr;  // this ray's slice of the throughput buffer
    float* rad;  // this ray's slice of the radiance buffer
    uint64_t pixel_base;  // first pixel-band value of the pixel
    uint64_t plane;       // pixel-band values of one plane
    Pcg32 rng;
    Vec3f origin, direction, sun;
    int32_t depth = 0;
    int32_t wraps = 0;
    int32_t mode = 0;
    RepetitiveConfig rep;

    VEXA_DEVICE float draw() { return rng.next_float(); }

    VEXA_DEVICE int32_t slot(int32_t order) const {
        const int32_t last = lp->max_output_order + 1;
        return order < last ? order : last;
    }

    // Adds c to the path radiance, event plane `p` and order slot `s`.
    VEXA_DEVICE void add(int p, int32_t s, int32_t b, double c) {
        rad[b] += static_cast<float>(c);
        if (lp->event_planes)
            reinterpret_cast<double*>(lp->event_planes)[static_cast<uint64_t>(p) * plane + pixel_base + b] += c;
        if (lp->order_planes)
            reinterpret_cast<double*>(lp->order_planes)[static_cast<uint64_t>(s) * plane + pixel_base + b] += c;
    }
};

VEXA_DEVICE float band_wavelength(const Path& p, int32_t b) {
    return p.v->thermal_wavelengths ? device_ptr<float>(p.v->thermal_wavelengths)[b] : 0.0f;
}

VEXA_DEVICE bool occluded_periodic(const Path& p, Vec3f o, Vec3f d, float t_max) {
    if (occluded(*p.v, o, d, t_max)) return true;
    if (!tiling_active(p.rep)) return false;
    Vec3f q = o;
    float remaining = t_max;
    for (int i = 0; i < p.rep.num_repetitions; ++i) {
        const TileWall w = tile_wall_distance(p.rep, q, d);
        if (w.axis < 0) return false;
        q = q + d * w.distance;
        if (w.axis == 0) q.x += d.x > 0.0f ? -p.rep.scene_x_size : p.rep.scene_x_size;
        else q.y += d.y > 0.0f ? -p.rep.scene_y_size : p.rep.scene_y_size;
        remaining -= w.distance;
        if (!(remaining > 0.0f)) return false;
        if (occluded(*p.v, q, d, remaining)) return true;
    }
    return false;
}

// Ray from the sensor, moved for terrain following and into the periodic tile. False: no ray.
VEXA_DEVICE bool start_path(Path& p, int32_t x, int32_t y, int32_t sample) {
    const SensorConfig& sc = p.v->sensor;
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(sc.width) + static_cast<uint64_t>(x);
    p.rng = pcg32_stream(pixel, static_cast<uint64_t>(sample));
    const float u1 = p.draw(), u2 = p.draw();
    if (!generate_camera_ray(sc, x, y, u1, u2, &p.origin, &p.direction)) return false;
    if (p.v->terrain_following && sc.type == kSensorOrthographic && fabsf(p.direction.z) > 0.0f) {
        const float t0 = -p.origin.z / p.direction.z;
        const Vec3f g = p.origin + p.direction * t0;
        const Vec3f top{g.x, g.y, p.origin.z};
        const SurfaceHit h = trace_closest(*p.v, top, Vec3f{0.0f, 0.0f, -1.0f}, kClosestHitTMin, kClosestHitTMax);
        if (h.hit) p.origin = Vec3f{g.x, g.y, p.origin.z - h.t} - p.direction * 100000.0f;
    }
    if (tiling_active(p.rep)) {
        const float X = p.rep.scene_x_size, Y = p.rep.scene_y_size;
        const float zmax = p.v->bounds_max[2];
        Vec3f ref = p.origin;
        if (p.origin.z > zmax && p.direction.z < -1e-8f)
            ref = p.origin + p.direction * ((zmax - p.origin.z) / p.direction.z);
        if (ref.x > X) p.origin.x -= static_cast<float>(static_cast<int64_t>(ref.x / X)) * X;
        else if (ref.x < 0.0f) p.origin.x += static_cast<float>(static_cast<int64_t>((X - ref.x) / X)) * X;
        if (ref.y > Y) p.origin.y -= static_cast<float>(static_cast<int64_t>(ref.y / Y)) * Y;
        else if (ref.y < 0.0f) p.origin.y += static_cast<float>(static_cast<int64_t>((Y - ref.y) / Y)) * Y;
        const Vec3f o = p.origin, d = p.direction;
        if (o.x < 0.0f || o.x > X || o.y < 0.0f || o.y > Y) {
            float t = 0.0f;
            if (fabsf(d.x) > 1e-8f) {
                const float tx = ((d.x > 0.0f ? 0.0f : X) - o.x) / d.x;
                if (tx > 0.0f) t = fmaxf(t, tx);
            }
            if (fabsf(d.y) > 1e-8f) {
                const float ty = ((d.y > 0.0f ? 0.0f : Y) - o.y) / d.y;
                if (ty > 0.0f) t = fmaxf(t, ty);
            }
            p.origin = o + d * t;
            p.origin.x = fminf(fmaxf(p.origin.x, 0.001f), X - 0.001f);
            p.origin.y = fminf(fmaxf(p.origin.y, 0.001f), Y - 0.001f);
        }
    }
    return true;
}

// Moves the origin through the nearest tile wall to the opposite wall. False: no wall or no wraps left.
VEXA_DEVICE bool wrap_tile(Path& p) {
    if (!tiling_active(p.rep) || p.wraps >= p.rep.num_repetitions) return false;
    const TileWall w = tile_wall_distance(p.rep, p.origin, p.direction);
    if (w.axis < 0) return false;
    Vec3f o = p.origin + p.direction * w.distance;
    if (w.axis == 0) o.x += p.direction.x > 0.0f ? -p.rep.scene_x_size : p.rep.scene_x_size;
    else o.y += p.direction.y > 0.0f ? -p.rep.scene_y_size : p.rep.scene_y_size;
    p.origin = o;
    ++p.wraps;
    return true;
}

VEXA_DEVICE void escape(Path& p) {
    const int32_t nb = p.nb;
    const EmitterConfig& em = *device_ptr<EmitterConfig>(p.v->emitter);
    if (p.depth == 0 && p.mode == kEmissionNone && dot(p.direction, p.sun) >= kSunConeCos) {
        const float* e = p.spectral + em.spectral_offset;
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, 0, b, static_cast<double>(e[b] / kSunSolidAngle) * p.thr[b]);
        return;
    }
    if (p.mode == kEmissionSifOnly) return;
    const int32_t s = p.slot(p.depth);
    if (p.v->sky_directional_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b,
                  directional_sky_radiance(p.spectral, p.v->sky_directional_offset, p.direction, b) * p.thr[b]);
    } else if (p.v->sky_hw_offset >= 0) {
        const Vec3f hs{p.v->sun_direction[0], p.v->sun_direction[1], p.v->sun_direction[2]};
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b,
                  static_cast<double>(hosek_wilkie_sky_radiance(p.spectral, p.v->sky_hw_offset, hs, p.direction, b)) *
                      p.thr[b]);
    } else if (p.v->sky_uniform_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b, static_cast<double>(p.spectral[p.v->sky_uniform_offset + b]) * p.thr[b]);
    }
}

// Samples the next local direction, updates the throughput and applies Russian roulette. False: the path ends.
VEXA_DEVICE bool scatter(Path& p, const MaterialRecord& m, Vec3f wo, bool back, Vec3f* wi) {
    const float u0 = p.draw(), u1 = p.draw(), u2 = p.draw();
    float pdf = 0.0f;
    sample_bsdf_direction(m, u0, u1, u2, wi, &pdf);
    if (pdf < 1e-8f || wi->z == 0.0f) return false;
    const bool complement = p.mode == kEmissionThermal;
    bool alive = false;
    float largest = 0.0f;
    for (int32_t b = 0; b < p.nb; ++b) {
        p.thr[b] *= evaluate_bsdf(m, b, wo, *wi, p.spectral, p.nb, back, complement) * fabsf(wi->z) / pdf;
        alive |= p.thr[b] > 1e-6f;
        largest = fmaxf(largest, p.thr[b]);
    }
    if (!alive) return false;
    if (p.depth >= p.lp->rr_depth) {
        const float q = fminf(0.95f, largest);
        const float u = p.draw();
        if (q <= u) return false;
        for (int32_t b = 0; b < p.nb; ++b) p.thr[b] /= q;
    }
    return true;
}

// Surface event: sun, thermal or SIF contribution, then the next direction. False: the path ends.
VEXA_DEVICE bool surface_event(Path& p, const SurfaceHit& h) {
    const int32_t s = p.slot(p.depth + 1);
    const int32_t nb = p.nb;
    if (h.material_id < 0 || h.material_id >= p.v->num_materials) return false;
    const MaterialRecord& m = p.materials[h.material_id];
    const TangentFrame f = make_tangent_frame(h.normal);
    const Vec3f wo = to_local(f, -p.direction);
    const int32_t prim = h.global_primitive_id;
    if (p.mode == kEmissionSifOnly) {
        if (p.v->primitive_sif_spectra && p.v->n_sif_bands == nb && prim >= 0 && prim < p.v->n_primitives) {
            const float* sif = device_ptr<float>(p.v->primitive_sif_spectra);
            const uint64_t np = static_cast<uint64_t>(p.v->n_primitives);
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneEmission, s, b, static_cast<double>(sif[b * np + prim]) * p.thr[b]);
        }
    } else if (p.mode == kEmissionThermal) {
        float t = m.scalar_params[2];
        if (p.v->primitive_temperatures && prim >= 0 && prim < p.v->n_primitives) {
            t = device_ptr<float>(p.v->primitive_temperatures)[prim];
        } else if (m.scalar_params[3] > 0.0f && m.scalar_params[4] > 0.0f) {
            const Vec3f so = offset_ray_origin(h.position, h.geometric_normal, p.sun);
            t = occluded_periodic(p, so, p.sun, kShadowTMax) ? m.scalar_params[4] : m.scalar_params[3];
        }
        if (t > 0.0f)
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneEmission, s, b,
                      static_cast<double>(planck_spectral_radiance(band_wavelength(p, b), t) * p.spectral[m.offset + b]) *
                          p.thr[b]);
    } else {
        const float c = dot(h.normal, p.sun);
        if (c > 0.0f || m.type == kMaterialTwoSided) {
            const Vec3f so = offset_ray_origin(h.position, h.geometric_normal, p.sun);
            const float vis = occluded_periodic(p, so, p.sun, kShadowTMax) ? 0.0f : 1.0f;
            const float ac = fabsf(c);
            if (vis > 1e-8f && ac > 0.0f) {
                const Vec3f ls = to_local(f, p.sun);
                const float* e = p.spectral + device_ptr<EmitterConfig>(p.v->emitter)->spectral_offset;
                for (int32_t b = 0; b < nb; ++b)
                    p.add(kPlaneSurface, s, b,
                          static_cast<double>(e[b] * evaluate_bsdf(m, b, wo, ls, p.spectral, nb, h.is_back_face != 0,
                                                                   false) * ac * vis) * p.thr[b]);
            }
        }
    }
    Vec3f wi;
    if (!scatter(p, m, wo, h.is_back_face != 0, &wi)) return false;
    p.direction = normalize(to_world(f, wi));
    p.origin = offset_ray_origin(h.position, h.geometric_normal, p.direction);
    return true;
}

VEXA_DEVICE void trace_path(Path& p, int32_t x, int32_t y, int32_t sample) {
    for (int32_t b = 0; b < p.nb; ++b) {
        p.thr[b] = 1.0f;
        p.rad[b] = 0.0f;
    }
    p.depth = 0;
    p.wraps = 0;
    if (!start_path(p, x, y, sample)) return;
    while (p.depth < p.lp->max_depth) {
        const SurfaceHit h = trace_closest(*p.v, p.origin, p.direction, kClosestHitTMin, kClosestHitTMax);
        if (h.hit) {
            const bool go_on = surface_event(p, h);
            ++p.depth;
            if (!go_on) break;
            continue;
        }
        if (wrap_tile(p)) continue;
        escape(p);
        break;
    }
}

}  // namespace vexa::optix::dev

VEXA_PROGRAM(__raygen__backward) {
    using namespace vexa;
    using namespace vexa::optix::dev;
    const optix::LaunchParams& lp = launch_params();
    const int32_t x = static_cast<int32_t>(launch_index(0));
    const int32_t row = static_cast<int32_t>(launch_index(1));
    const int32_t y = lp.tile_row0 + row;
    if (x >= lp.width || row >= lp.tile_rows || y >= lp.height) return;
    Path p;
    p.lp = &lp;
    p.v = &lp.scene;
    p.spectral = device_ptr<float>(lp.scene.spectral_params);
    p.materials = device_ptr<MaterialRecord>(lp.scene.materials);
    p.nb = lp.num_bands;
    const uint64_t ray = static_cast<uint64_t>(row) * static_cast<uint64_t>(lp.width) + static_cast<uint64_t>(x);
    p.thr = reinterpret_cast<float*>(lp.tp) + ray * static_cast<uint64_t>(p.nb);
    p.rad = reinterpret_cast<float*>(lp.rad) + ray * static_cast<uint64_t>(p.nb);
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(lp.width) + static_cast<uint64_t>(x);
    p.pixel_base = pixel * static_cast<uint64_t>(p.nb);
    p.plane = static_cast<uint64_t>(lp.width) * static_cast<uint64_t>(lp.height) * static_cast<uint64_t>(p.nb);
    const EmitterConfig& em = *device_ptr<EmitterConfig>(lp.scene.emitter);
    p.sun = Vec3f{em.direction[0], em.direction[1], em.direction[2]};
    p.mode = lp.scene.emission_mode;
    p.rep = RepetitiveConfig{lp.scene.num_repetitions, lp.scene.scene_x_size, lp.scene.scene_y_size};
    float* film = reinterpret_cast<float*>(lp.film) + p.pixel_base;
    double* sum = lp.sum ? reinterpret_cast<double*>(lp.sum) + p.pixel_base : nullptr;
    double* sum_sq = lp.sum_sq ? reinterpret_cast<double*>(lp.sum_sq) + p.pixel_base : nullptr;
    for (int32_t k = 0; k < lp.pass_samples; ++k) {
        const int32_t sample = lp.pass_index + k;
        trace_path(p, x, y, sample);
        for (int32_t b = 0; b < p.nb; ++b) {
            const double r = p.rad[b];
            film[b] = static_cast<float>(film[b] + (r - film[b]) / static_cast<double>(sample + 1));
            if (sum) sum[b] += r;
            if (sum_sq) sum_sq[b] += r * r;
        }
    }
}

VEXA_PROGRAM(__raygen__backward_turbid) {
    // Scenes with optical Turbid media are refused by the host before any launch.
}
