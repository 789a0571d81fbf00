#include "cpu/backward_tracer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "cpu/turbid_collision_source.hpp"
#include "physics/camera.hpp"
#include "physics/planck.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"

namespace vexa::embree {

namespace {

constexpr float kSunSolidAngle = 6.794e-5f;
constexpr float kSunConeCos = 0.999989f;
constexpr float kMediumStep = 2e-4f;
constexpr float kWallTolerance = 5e-4f;
constexpr int kMaxCrossings = 128;

enum EventPlane { kPlaneSurface = 0, kPlaneMedium = 1, kPlaneEnvironment = 2, kPlaneEmission = 3 };

// Everything one path reads and writes.
struct Path {
    const EmbreeSceneManager& scene;
    const float* spectral;
    int32_t nb;
    const OpticalOutputs& out;
    PathScratch& ps;
    Pcg32 rng;
    Vec3f origin, direction;
    int32_t depth = 0;
    int32_t wraps = 0;
    int32_t crossings = 0;
    Vec3f sun;
    int32_t mode;

    Path(const EmbreeSceneManager& s, int32_t b, const OpticalOutputs& o, PathScratch& p)
        : scene(s), spectral(s.spectral_params().data()), nb(b), out(o), ps(p) {
        const EmitterConfig& e = s.emitter();
        sun = Vec3f{e.direction[0], e.direction[1], e.direction[2]};
        mode = s.emission_mode();
    }

    float draw() { return rng.next_float(); }

    int32_t slot(int32_t order) const { return std::min(order, out.max_output_order + 1); }

    // Adds c to the radiance, to event plane `plane` and to order slot `s`.
    void add(int plane, int32_t s, int32_t b, double c) {
        ps.radiance[b] += c;
        if (!ps.event_radiance.empty()) ps.event_radiance[static_cast<size_t>(plane) * nb + b] += c;
        if (!ps.order_radiance.empty()) ps.order_radiance[static_cast<size_t>(s) * nb + b] += c;
    }

    SurfaceHit closest(Vec3f o, Vec3f d) {
        ++ps.rays;
        return scene.trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
    }

    bool sun_occluded(Vec3f o, Vec3f d) {
        ++ps.rays;
        return scene.occluded_periodic(o, d, kShadowTMax);
    }
};

int32_t material_medium(const EmbreeSceneManager& s, int32_t material_id) {
    const auto& ids = s.material_medium_ids();
    if (material_id < 0 || static_cast<size_t>(material_id) >= ids.size()) return -1;
    const int32_t k = ids[static_cast<size_t>(material_id)];
    return (k >= 0 && k < s.num_optical_turbid_media()) ? k : -1;
}

float band_wavelength(const EmbreeSceneManager& s, int32_t b) {
    const auto& w = s.band_wavelengths();
    return static_cast<size_t>(b) < w.size() ? w[static_cast<size_t>(b)] : 0.0f;
}

// Ray from the sensor, moved for terrain following and into the periodic tile. False: no ray.
bool start_path(Path& p, int32_t x, int32_t y, int32_t pass) {
    const SensorConfig& sc = p.scene.sensor_config();
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(sc.width) + static_cast<uint64_t>(x);
    const uint64_t ps = static_cast<uint64_t>(pass);
    p.rng = pcg32_stream(pixel, ps, p.ps.rng_salt);
    const float u1 = p.draw(), u2 = p.draw();
    if (!generate_camera_ray(sc, x, y, u1, u2, &p.origin, &p.direction)) return false;
    if (p.scene.terrain_following() && sc.type == kSensorOrthographic && std::fabs(p.direction.z) > 0.0f) {
        const float t0 = -p.origin.z / p.direction.z;
        const Vec3f g = p.origin + p.direction * t0;
        const Vec3f top{g.x, g.y, p.origin.z};
        const SurfaceHit h = p.closest(top, Vec3f{0.0f, 0.0f, -1.0f});
        if (h.hit) p.origin = Vec3f{g.x, g.y, p.origin.z - h.t} - p.direction * 100000.0f;
    }
    const RepetitiveConfig& rep = p.scene.repetitive_config();
    if (tiling_active(rep)) {
        const float X = rep.scene_x_size, Y = rep.scene_y_size;
        const float zmax = p.scene.max_height();
        Vec3f ref = p.origin;
        if (p.origin.z > zmax && p.direction.z < -1e-8f) ref = p.origin + p.direction * ((zmax - p.origin.z) / p.direction.z);
        if (ref.x > X) p.origin.x -= whole_tiles(ref.x, X) * X;
        else if (ref.x < 0.0f) p.origin.x += whole_tiles(X - ref.x, X) * X;
        if (ref.y > Y) p.origin.y -= whole_tiles(ref.y, Y) * Y;
        else if (ref.y < 0.0f) p.origin.y += whole_tiles(Y - ref.y, Y) * Y;
        const Vec3f o = p.origin, d = p.direction;
        if (o.x < 0.0f || o.x > X || o.y < 0.0f || o.y > Y) {
            float t = 0.0f;
            if (std::fabs(d.x) > 1e-8f) {
                const float tx = ((d.x > 0.0f ? 0.0f : X) - o.x) / d.x;
                if (tx > 0.0f) t = std::max(t, tx);
            }
            if (std::fabs(d.y) > 1e-8f) {
                const float ty = ((d.y > 0.0f ? 0.0f : Y) - o.y) / d.y;
                if (ty > 0.0f) t = std::max(t, ty);
            }
            p.origin = o + d * t;
            p.origin.x = std::min(std::max(p.origin.x, 0.001f), X - 0.001f);
            p.origin.y = std::min(std::max(p.origin.y, 0.001f), Y - 0.001f);
        }
    }
    reset_path_scratch(p.ps, p.nb, p.out);
    ++p.ps.paths;
    return true;
}

// Moves the origin through the nearest tile wall to the opposite wall. False: no wall or no wraps left, or (outside
// every medium) nothing left to hit in any tile.
bool wrap_tile(Path& p, float extra, bool in_medium = false) {
    const RepetitiveConfig& rep = p.scene.repetitive_config();
    if (!tiling_active(rep) || p.wraps >= rep.num_repetitions) return false;
    if (!in_medium && p.scene.beyond_height_range(p.origin, p.direction)) return false;
    const auto [dist, axis] = p.scene.tile_wall_distance(p.origin, p.direction);
    if (axis < 0) return false;
    Vec3f o = p.origin + p.direction * dist;
    if (axis == 0) o.x += p.direction.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
    else o.y += p.direction.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
    p.origin = o + p.direction * extra;
    ++p.wraps;
    return true;
}

void escape(Path& p) {
    const int32_t nb = p.nb;
    const double* thr = p.ps.throughput.data();
    if (p.depth == 0 && p.mode == kEmissionNone && dot(p.direction, p.sun) >= kSunConeCos) {
        const float* e = p.spectral + p.scene.emitter().spectral_offset;
        for (int32_t b = 0; b < nb; ++b) p.add(kPlaneEnvironment, 0, b, static_cast<double>(e[b] / kSunSolidAngle) * thr[b]);
        return;
    }
    if (p.mode == kEmissionSifOnly) return;
    const SkyConfig& sky = p.scene.sky_config();
    const int32_t s = p.slot(p.depth);
    if (sky.directional_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b, directional_sky_radiance(p.spectral, sky.directional_offset, p.direction, b) * thr[b]);
    } else if (sky.hw_offset >= 0) {
        const Vec3f hs{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b,
                  static_cast<double>(hosek_wilkie_sky_radiance(p.spectral, sky.hw_offset, hs, p.direction, b)) * thr[b]);
    } else if (sky.uniform_offset >= 0) {
        for (int32_t b = 0; b < nb; ++b)
            p.add(kPlaneEnvironment, s, b, static_cast<double>(p.spectral[sky.uniform_offset + b]) * thr[b]);
    }
}

// Samples the next local direction, updates the throughput and applies Russian roulette.
// False: the path ends. `wi` receives the sampled local direction.
bool scatter(Path& p, const MaterialRecord& m, Vec3f wo, bool back, float wr, float wt, bool use_weights,
             int32_t rr_depth, Vec3f* wi) {
    const float u0 = p.draw(), u1 = p.draw(), u2 = p.draw();
    float pdf = 0.0f;
    if (use_weights) sample_diffuse_scatter_direction(wr, wt, u0, u1, u2, wi, &pdf);
    else sample_bsdf_direction(m, u0, u1, u2, wi, &pdf);
    if (pdf < 1e-8f || wi->z == 0.0f) return false;
    const bool complement = p.mode == kEmissionThermal;
    double* thr = p.ps.throughput.data();
    bool alive = false;
    double largest = 0.0;
    for (int32_t b = 0; b < p.nb; ++b) {
        thr[b] *= static_cast<double>(evaluate_bsdf(m, b, wo, *wi, p.spectral, p.nb, back, complement) *
                                      std::fabs(wi->z) / pdf);
        alive |= thr[b] > 1e-6;
        largest = std::max(largest, thr[b]);
    }
    if (!alive) return false;
    if (p.depth >= rr_depth) {
        const double q = std::min(0.95, largest);
        const float u = p.draw();
        if (q <= u) return false;
        for (int32_t b = 0; b < p.nb; ++b) thr[b] /= q;
    }
    return true;
}

// Sun visibility of a point for the Turbid tracer: shadow walk and, on the camera ray, the hotspot.
float turbid_sun_visibility(Path& p, Vec3f start, const ActiveMediaSet& current, const ActiveMediaSet& tracked,
                            bool zero_when_blocked) {
    const bool primary = p.depth == 0;
    const TurbidSunPath r =
        trace_turbid_sun_path(p.scene, start, p.sun, current, primary ? &tracked : nullptr, &p.ps.rays);
    float v = r.blocked ? 0.0f : std::exp(-r.total_optical_depth);
    if (primary && tracked.count > 0 && !(zero_when_blocked && r.blocked))
        v = active_hotspot_transmittance(p.scene, r, tracked, p.sun, -p.direction);
    return v;
}

// Surface event; `media` selects the Turbid shadow walk. False: the path ends.
bool surface_event(Path& p, const SurfaceHit& h, int32_t rr_depth, const ActiveMediaSet* current,
                   const ActiveMediaSet* tracked) {
    const int32_t order = p.depth + 1;
    const int32_t s = p.slot(order);
    const int32_t nb = p.nb;
    const MaterialRecord& m = p.scene.materials()[static_cast<size_t>(h.material_id)];
    const TangentFrame f = make_tangent_frame(h.normal);
    const Vec3f wo = to_local(f, -p.direction);
    const double* thr = p.ps.throughput.data();
    const int32_t prim = h.global_primitive_id;
    if (p.mode == kEmissionSifOnly) {
        const auto& sif = p.scene.primitive_sif_spectra();
        const int32_t nsb = p.scene.n_sif_bands();
        if (!sif.empty() && nsb == nb && prim >= 0) {
            const size_t np = sif.size() / static_cast<size_t>(nsb);
            if (static_cast<size_t>(prim) < np)
                for (int32_t b = 0; b < nb; ++b)
                    p.add(kPlaneEmission, s, b, static_cast<double>(sif[b * np + prim]) * thr[b]);
        }
    } else if (p.mode == kEmissionThermal) {
        float t = m.scalar_params[2];
        const auto& temps = p.scene.get_primitive_temperatures();
        if (!temps.empty() && prim >= 0 && static_cast<size_t>(prim) < temps.size()) {
            t = temps[static_cast<size_t>(prim)];
        } else if (m.scalar_params[3] > 0.0f && m.scalar_params[4] > 0.0f) {
            const Vec3f so = EmbreeSceneManager::offset_ray_origin(h.position, h.geometric_normal, p.sun);
            t = p.sun_occluded(so, p.sun) ? m.scalar_params[4] : m.scalar_params[3];
        }
        if (t > 0.0f)
            for (int32_t b = 0; b < nb; ++b)
                p.add(kPlaneEmission, s, b,
                      static_cast<double>(planck_spectral_radiance(band_wavelength(p.scene, b), t) *
                                          p.spectral[m.offset + b]) * thr[b]);
    } else {
        const float c = dot(h.normal, p.sun);
        if (c > 0.0f || m.type == kMaterialTwoSided) {
            const Vec3f so = EmbreeSceneManager::offset_ray_origin(h.position, h.geometric_normal, p.sun);
            float v;
            if (current) v = turbid_sun_visibility(p, so, *current, *tracked, false);
            else v = p.sun_occluded(so, p.sun) ? 0.0f : 1.0f;
            const float ac = std::fabs(c);
            if (v > 1e-8f && ac > 0.0f) {
                const Vec3f ls = to_local(f, p.sun);
                const float* e = p.spectral + p.scene.emitter().spectral_offset;
                for (int32_t b = 0; b < nb; ++b)
                    p.add(kPlaneSurface, s, b,
                          static_cast<double>(e[b] * evaluate_bsdf(m, b, wo, ls, p.spectral, nb, h.is_back_face != 0,
                                                                   false) * ac * v) * thr[b]);
            }
        }
    }
    Vec3f wi;
    if (!scatter(p, m, wo, h.is_back_face != 0, 0.0f, 0.0f, false, rr_depth, &wi)) return false;
    p.direction = normalize(to_world(f, wi));
    p.origin = EmbreeSceneManager::offset_ray_origin(h.position, h.geometric_normal, p.direction);
    return true;
}

void accumulate(const Path& p, int32_t x, int32_t y, const BackwardAccumulators& acc) {
    const SensorConfig& sc = p.scene.sensor_config();
    const size_t nb = static_cast<size_t>(p.nb);
    const size_t base = (static_cast<size_t>(y) * static_cast<size_t>(sc.width) + static_cast<size_t>(x)) * nb;
    const size_t plane = static_cast<size_t>(sc.width) * static_cast<size_t>(sc.height) * nb;
    for (size_t b = 0; b < nb; ++b) {
        const double r = p.ps.radiance[b];
        acc.sum[base + b] += r;
        if (acc.sum_sq) acc.sum_sq[base + b] += r * r;
    }
    if (acc.event_sum)
        for (size_t e = 0; e < kEventPlanes; ++e)
            for (size_t b = 0; b < nb; ++b) acc.event_sum[e * plane + base + b] += p.ps.event_radiance[e * nb + b];
    if (acc.order_sum) {
        const size_t slots = p.ps.order_radiance.size() / nb;
        for (size_t k = 0; k < slots; ++k)
            for (size_t b = 0; b < nb; ++b) acc.order_sum[k * plane + base + b] += p.ps.order_radiance[k * nb + b];
    }
}


// After a wrap: the media at the new origin; on the camera ray they join the tracked set.
bool refresh_media_after_wrap(Path& p, ActiveMediaSet& current, ActiveMediaSet& tracked) {
    current = p.scene.find_enclosing_turbid_media(p.origin, p.direction);
    if (p.depth != 0) return true;
    for (int i = 0; i < current.count; ++i)
        if (find_active_medium(tracked, current.medium_ids[i], current.instance_ids[i]) < 0 &&
            !append_active_medium(tracked, current.medium_ids[i], current.instance_ids[i]))
            return false;
    return true;
}

// The scene's instance SIF source fields as the shared field lookups read them.
SifFieldsView sif_fields_view(const EmbreeSceneManager& s) {
    const auto& f = s.instance_sif_source_fields();
    const auto& dims = s.instance_sif_grid_dims();
    SifFieldsView v;
    v.spatial = f[0].data();
    v.spatial_len = f[0].size();
    v.orientation = f[1].data();
    v.orientation_len = f[1].size();
    v.joint = f[2].data();
    v.joint_len = f[2].size();
    v.direct_joint = f[3].data();
    v.direct_joint_len = f[3].size();
    v.bounds_min = f[4].data();
    v.bounds_max = f[5].data();
    v.grid_dims = dims.data();
    v.bounds_len = std::min(dims.size(), std::min(f[4].size(), f[5].size()));
    v.stride = s.sif_spatial_cell_stride();
    v.theta_bins = s.sif_theta_bins();
    v.phi_bins = s.sif_phi_bins();
    return v;
}

// Collision with a leaf of the media at point q. False: the path ends.
bool medium_collision(Path& p, Vec3f q, float s_len, float sigma, int32_t rr_depth, ActiveMediaSet& current,
                      ActiveMediaSet& tracked) {
    const int32_t order = p.depth + 1;
    const int32_t slot = p.slot(order);
    if (p.depth == 0) add_camera_length(current, tracked, s_len);
    const auto& media = p.scene.optical_turbid_media();
    const int32_t n_media = static_cast<int32_t>(media.size());
    const float u = p.draw();
    float rest = u * sigma;
    int chosen = current.count - 1;
    for (int i = 0; i < current.count; ++i) {
        rest -= turbid_slot_extinction(media.data(), n_media, current.medium_ids[i], p.direction);
        if (rest <= 0.0f) {
            chosen = i;
            break;
        }
    }
    const int32_t k = current.medium_ids[chosen];
    const int32_t inst = current.instance_ids[chosen];
    if (k < 0 || k >= n_media) return false;
    const OpticalTurbidMedium& med = media[static_cast<size_t>(k)];
    if (med.material_id < 0 || static_cast<size_t>(med.material_id) >= p.scene.materials().size()) return false;
    const MaterialRecord& m = p.scene.materials()[static_cast<size_t>(med.material_id)];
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
    const double* thr = p.ps.throughput.data();
    if (p.mode == kEmissionNone) {
        const float ac = std::fabs(dot(n, p.sun));
        if (ac > 0.0f) {
            const float v = turbid_sun_visibility(p, q + p.sun * kMediumStep, current, tracked, false);
            if (v > 1e-8f) {
                const Vec3f ls = to_local(f, p.sun);
                const float* e = p.spectral + p.scene.emitter().spectral_offset;
                for (int32_t b = 0; b < nb; ++b)
                    p.add(kPlaneMedium, slot, b,
                          static_cast<double>(evaluate_bsdf(m, b, wo, ls, p.spectral, nb, back, false) * e[b] * ac * v) *
                              thr[b]);
            }
        }
    } else if (const double* src = p.mode == kEmissionThermal ? turbid_collision_emission(p.scene, inst, q, n, 1, back, nb)
                                                               : nullptr) {
        for (int32_t b = 0; b < nb; ++b) p.add(kPlaneEmission, slot, b, src[b] * thr[b]);
    } else if (p.mode == kEmissionThermal) {
        float t_sun, t_shade, prob;
        if (m.scalar_params[3] > 0.0f && m.scalar_params[4] > 0.0f) {
            t_sun = m.scalar_params[3];
            t_shade = m.scalar_params[4];
            prob = 0.5f;
        } else {
            t_sun = t_shade = m.scalar_params[2];
            prob = 0.0f;
        }
        const auto& ts = p.scene.instance_turbid_thermal_state();
        const bool table = !ts[0].empty() && inst >= 0 && static_cast<size_t>(inst) < ts[0].size() &&
                           static_cast<size_t>(inst) < ts[1].size() && static_cast<size_t>(inst) < ts[2].size() &&
                           static_cast<size_t>(inst) < ts[3].size();
        if (table) {
            t_sun = ts[0][static_cast<size_t>(inst)];
            t_shade = ts[1][static_cast<size_t>(inst)];
            prob = ts[2][static_cast<size_t>(inst)];
        }
        prob = std::min(std::max(prob, 0.0f), 1.0f);
        if (std::fabs(t_sun - t_shade) > 1e-6f) prob = turbid_sun_visibility(p, q + p.sun * kMediumStep, current, tracked, true);
        if (t_sun > 0.0f && t_shade > 0.0f) {
            for (int32_t b = 0; b < nb; ++b) {
                const float wl = band_wavelength(p.scene, b);
                const float e = table ? ts[3][static_cast<size_t>(inst)] : p.spectral[m.offset + b];
                const double l = (1.0 - prob) * planck_spectral_radiance(wl, t_shade) + prob * planck_spectral_radiance(wl, t_sun);
                p.add(kPlaneEmission, slot, b, l * e * thr[b]);
            }
        }
    }
    const auto& isif = p.scene.instance_sif_spectra();
    if (const double* src = p.mode == kEmissionSifOnly ? turbid_collision_emission(p.scene, inst, q, n, 2, back, nb)
                                                       : nullptr) {
        for (int32_t b = 0; b < nb; ++b) p.add(kPlaneEmission, slot, b, src[b] * thr[b]);
    } else if (!isif.empty() && inst >= 0) {
        const size_t ni = static_cast<size_t>(p.scene.num_instances());
        const SifFieldsView fields = sif_fields_view(p.scene);
        const SifFieldSlot fs = sif_field_slot(fields, inst, q, n);
        // Weight of the direct joint spectra: the hotspot's excess over plain sun attenuation.
        float w = 0.0f;
        if (fs.usable && fields.direct_joint_len != 0 && p.depth == 0) {
            const TurbidSunPath r = trace_turbid_sun_path(p.scene, q + p.sun * kMediumStep, p.sun, current, &tracked,
                                                          &p.ps.rays);
            if (!r.blocked)
                w = active_hotspot_transmittance(p.scene, r, tracked, p.sun, -p.direction) -
                    std::exp(-r.total_optical_depth);
        }
        for (int32_t b = 0; b < nb; ++b) {
            const size_t j = static_cast<size_t>(inst) + static_cast<size_t>(b) * ni;
            if (j >= isif.size()) continue;
            float f = isif[j];
            if (fs.usable) f = field_sif_value(fields, fs, b * ni + static_cast<size_t>(inst), f, w);
            p.add(kPlaneEmission, slot, b, static_cast<double>(f) * thr[b]);
        }
    }
    float wr = 0.0f, wt = 0.0f;
    const bool weights = m.type == kMaterialTwoSided && nb > 0;
    if (weights) {
        const float* blk = p.spectral + m.offset;
        for (int32_t b = 0; b < nb; ++b) {
            wr += blk[(back ? nb : 0) + b];
            wt += blk[2 * nb + b];
        }
        wr /= static_cast<float>(nb);
        wt /= static_cast<float>(nb);
    }
    Vec3f wi;
    if (!scatter(p, m, wo, back, wr, wt, weights, rr_depth, &wi)) return false;
    p.direction = normalize(to_world(f, wi));
    p.origin = q + p.direction * kMediumStep;
    return true;
}

}  // namespace

void reset_path_scratch(PathScratch& ps, int32_t nb, const OpticalOutputs& out) {
    const size_t b = static_cast<size_t>(nb);
    ps.throughput.assign(b, 1.0);
    ps.radiance.assign(b, 0.0);
    if (out.event_aov) ps.event_radiance.assign(kEventPlanes * b, 0.0);
    else ps.event_radiance.clear();
    if (out.scattering_order) ps.order_radiance.assign(static_cast<size_t>(out.max_output_order + 2) * b, 0.0);
    else ps.order_radiance.clear();
}

void trace_backward_path(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                         const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                         const OpticalOutputs& outputs, PathScratch& scratch) {
    Path p(scene, nb, outputs, scratch);
    if (!start_path(p, x, y, pass)) return;
    while (p.depth < max_depth) {
        const SurfaceHit h = p.closest(p.origin, p.direction);
        if (h.hit) {
            const bool go_on = surface_event(p, h, rr_depth, nullptr, nullptr);
            ++p.depth;
            if (!go_on) break;
            continue;
        }
        if (wrap_tile(p, 0.0f)) continue;
        escape(p);
        break;
    }
    accumulate(p, x, y, acc);
}

void trace_backward_path_turbid(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                                const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                                const OpticalOutputs& outputs, PathScratch& scratch) {
    Path p(scene, nb, outputs, scratch);
    if (!start_path(p, x, y, pass)) return;
    const RepetitiveConfig& rep = scene.repetitive_config();
    ActiveMediaSet current = scene.find_enclosing_turbid_media(p.origin, p.direction);
    p.ps.rays += 1;
    ActiveMediaSet tracked = current;
    const auto& media = scene.optical_turbid_media();
    const int32_t n_media = static_cast<int32_t>(media.size());
    while (p.depth < max_depth) {
        const SurfaceHit h = p.closest(p.origin, p.direction);
        const auto [wall, axis] = scene.tile_wall_distance(p.origin, p.direction);
        const bool wall_counts = tiling_active(rep) && p.wraps < rep.num_repetitions && axis >= 0 &&
                                 (!h.hit || wall <= h.t + kWallTolerance);
        float limit = h.hit ? h.t : 1e16f;
        if (wall_counts) limit = std::min(limit, wall);
        float sigma = 0.0f;
        float s = 3.4028235e38f;
        if (current.count > 0) {
            for (int i = 0; i < current.count; ++i)
                sigma += turbid_slot_extinction(media.data(), n_media, current.medium_ids[i], p.direction);
            if (sigma > 0.0f) s = -std::log(std::max(1.0f - p.draw(), 1e-7f)) / sigma;
        }
        if (sigma > 0.0f && s < limit) {
            const bool go_on = medium_collision(p, p.origin + p.direction * s, s, sigma, rr_depth, current, tracked);
            ++p.depth;
            if (!go_on) break;
            continue;
        }
        if (p.depth == 0 && (h.hit || wall_counts)) add_camera_length(current, tracked, limit);
        if (h.hit) {
            const int32_t k = material_medium(scene, h.material_id);
            if (k < 0) {
                const bool go_on = surface_event(p, h, rr_depth, &current, &tracked);
                ++p.depth;
                if (!go_on) break;
                continue;
            }
            if (!(wall_counts && std::fabs(h.t - wall) <= kWallTolerance)) {
                if (++p.crossings > kMaxCrossings) break;
                if (p.depth == 0 && find_active_medium(current, k, h.instance_id) < 0 && find_active_medium(tracked, k, h.instance_id) < 0 &&
                    !append_active_medium(tracked, k, h.instance_id))
                    break;
                if (!toggle_active_medium(current, k, h.instance_id)) break;
                p.origin = h.position + p.direction * kMediumStep;
                continue;
            }
        }
        if (wrap_tile(p, kMediumStep, current.count > 0)) {
            p.ps.rays += 1;
            if (!refresh_media_after_wrap(p, current, tracked)) break;
            continue;
        }
        escape(p);
        break;
    }
    accumulate(p, x, y, acc);
}

TurbidSunPath trace_turbid_sun_path(const EmbreeSceneManager& scene, Vec3f start, Vec3f sun, ActiveMediaSet set,
                                    const ActiveMediaSet* tracked, int64_t* ray_count) {
    TurbidSunPath r;
    const RepetitiveConfig& rep = scene.repetitive_config();
    const auto& media = scene.optical_turbid_media();
    const int32_t n_media = static_cast<int32_t>(media.size());
    // Tile wraps are bounded by the repetitions, surface crossings by kMaxCrossings. Outside every medium and
    // beyond the scene's height range the path has nothing left to meet: it ends unblocked, as the surface
    // shadow ray does.
    int wraps = 0, crossings = 0;
    Vec3f point = start;
    for (;;) {
        if (set.count == 0 && scene.beyond_height_range(point, sun)) return r;
        if (ray_count) ++*ray_count;
        const SurfaceHit h = scene.trace_closest_hit(point, sun, kClosestHitTMin, kClosestHitTMax);
        const auto [wall, axis] = scene.tile_wall_distance(point, sun);
        const bool wall_counts =
            tiling_active(rep) && wraps < rep.num_repetitions && axis >= 0 && (!h.hit || wall <= h.t + kWallTolerance);
        float seg = h.hit ? h.t : 1e16f;
        if (wall_counts) seg = std::min(seg, wall);
        if (set.count > 0) {
            float sigma = 0.0f;
            for (int i = 0; i < set.count; ++i) sigma += turbid_slot_extinction(media.data(), n_media, set.medium_ids[i], sun);
            if (!h.hit && !wall_counts && sigma > 0.0f) {
                r.blocked = 1;
                return r;
            }
            r.total_optical_depth += sigma * seg;
            if (tracked) {
                for (int j = 0; j < tracked->count; ++j) {
                    const int32_t k = tracked->medium_ids[j];
                    if (k < 0 || k >= n_media || find_active_medium(set, k, tracked->instance_ids[j]) < 0) continue;
                    const OpticalTurbidMedium& m = media[static_cast<size_t>(k)];
                    r.path_lengths[j] += seg;
                    r.optical_depths[j] += seg * m.leaf_area_density * turbid_projection_g(m, sun);
                }
            }
        }
        // A counting wall before the hit (or at a boundary hit) moves the walk to the next tile.
        const bool through_wall = wall_counts && (!h.hit || wall < h.t - kWallTolerance ||
                                                  (std::fabs(h.t - wall) <= kWallTolerance &&
                                                   material_medium(scene, h.material_id) >= 0));
        if (through_wall) {
            Vec3f o = point + sun * wall;
            if (axis == 0) o.x += sun.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
            else o.y += sun.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
            point = o + sun * kMediumStep;
            ++wraps;
            set = scene.find_enclosing_turbid_media(point, sun);
            continue;
        }
        if (!h.hit) return r;
        const int32_t k = material_medium(scene, h.material_id);
        if (k < 0 || ++crossings > kMaxCrossings || !toggle_active_medium(set, k, h.instance_id)) {
            r.blocked = 1;
            return r;
        }
        point = h.position + sun * kMediumStep;
    }
}

}  // namespace vexa::embree
