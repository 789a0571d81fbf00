#include "cpu/backward_tracer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "cpu/active_media.hpp"
#include "cpu/turbid_collision_source.hpp"
#include "physics/camera.hpp"
#include "physics/rng.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/ray_geometry.hpp"

namespace vexa::embree {

namespace {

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

// One path: its ray, counters and random stream, and its lane of the worker's spectral lists.
struct Path {
    using Real = double;
    const EmbreeSceneManager* scene = nullptr;
    const float* spectral = nullptr;
    int32_t nb = 0;
    int32_t last_slot = 0;  // max_output_order + 1
    int32_t mode = kEmissionNone;
    Vec3f sun;
    PathScratch* ps = nullptr;
    int32_t lane = 0;
    double* thr = nullptr;
    double* rad = nullptr;
    double* ev = nullptr;   // null when event output is off
    double* ord = nullptr;  // null when order output is off
    Pcg32 rng;
    Vec3f origin, direction;
    int32_t depth = 0;
    int32_t wraps = 0;
    int32_t crossings = 0;

    float draw() { return rng.next_float(); }

    int32_t slot(int32_t order) const { return std::min(order, last_slot); }

    // Adds c to the radiance, to event plane `plane` and to order slot `s`.
    void add(int plane, int32_t s, int32_t b, double c) {
        rad[b] += c;
        if (ev) ev[static_cast<size_t>(plane) * nb + b] += c;
        if (ord) ord[static_cast<size_t>(s) * nb + b] += c;
    }

    SurfaceHit closest(Vec3f o, Vec3f d) {
        ++ps->rays;
        return scene->trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
    }

    bool sun_occluded(Vec3f o, Vec3f d) {
        ++ps->rays;
        return scene->occluded_periodic(o, d, kShadowTMax);
    }

    // The scene as the shared path events ask for it.
    const MaterialRecord* material(int32_t id) const {
        const auto& m = scene->materials();
        return id >= 0 && static_cast<size_t>(id) < m.size() ? &m[static_cast<size_t>(id)] : nullptr;
    }
    int32_t sun_spectral_offset() const { return scene->emitter().spectral_offset; }
    const SkyConfig& sky() const { return scene->sky_config(); }
    float band_wavelength(int32_t b) const { return embree::band_wavelength(*scene, b); }
    const float* primitive_sif(int32_t prim, uint64_t* n_primitives) const {
        const auto& sif = scene->primitive_sif_spectra();
        const int32_t nsb = scene->n_sif_bands();
        if (sif.empty() || nsb != nb || prim < 0) return nullptr;
        const size_t np = sif.size() / static_cast<size_t>(nsb);
        if (static_cast<size_t>(prim) >= np) return nullptr;
        *n_primitives = np;
        return sif.data();
    }
    bool primitive_temperature(int32_t prim, float* t) const {
        const auto& temps = scene->get_primitive_temperatures();
        if (temps.empty() || prim < 0 || static_cast<size_t>(prim) >= temps.size()) return false;
        *t = temps[static_cast<size_t>(prim)];
        return true;
    }
    const RepetitiveConfig& rep() const { return scene->repetitive_config(); }
    float max_height() const { return scene->max_height(); }
    bool terrain_following() const { return scene->terrain_following(); }
    bool beyond_heights(Vec3f o, Vec3f d) const { return scene->beyond_height_range(o, d); }
    const OpticalTurbidMedium* media() const { return scene->optical_turbid_media().data(); }
    int32_t n_media() const { return static_cast<int32_t>(scene->optical_turbid_media().size()); }
    TurbidSunPath sun_path(Vec3f start, const ActiveMediaSet& set, const ActiveMediaSet* tracked) {
        return trace_turbid_sun_path(*scene, start, sun, set, tracked, &ps->rays);
    }
};

// The paths of lanes 0 .. n - 1 of the scratch, before their start. Field by field: a copy of a whole
// path per lane cost more than the stores it replaces.
void make_paths(Path* paths, int32_t n, const EmbreeSceneManager& s, int32_t nb, const OpticalOutputs& out,
                PathScratch& ps) {
    const float* spectral = s.spectral_params().data();
    const int32_t last_slot = out.scattering_order ? out.max_output_order + 1 : 0;
    const int32_t mode = s.emission_mode();
    const EmitterConfig& e = s.emitter();
    const Vec3f sun{e.direction[0], e.direction[1], e.direction[2]};
    const size_t b = static_cast<size_t>(nb);
    double* const ev = ps.event_radiance.empty() ? nullptr : ps.event_radiance.data();
    double* const ord = ps.order_radiance.empty() ? nullptr : ps.order_radiance.data();
    const size_t ord_stride = static_cast<size_t>(ps.n_slots) * b;
    for (int lane = 0; lane < n; ++lane) {
        Path& p = paths[lane];
        const size_t k = static_cast<size_t>(lane);
        p.scene = &s;
        p.spectral = spectral;
        p.nb = nb;
        p.last_slot = last_slot;
        p.mode = mode;
        p.sun = sun;
        p.ps = &ps;
        p.lane = lane;
        p.thr = ps.throughput.data() + k * b;
        p.rad = ps.radiance.data() + k * b;
        p.ev = ev ? ev + k * kEventPlanes * b : nullptr;
        p.ord = ord ? ord + k * ord_stride : nullptr;
    }
}

// Clears the path's lists: throughput 1, everything gathered 0.
void reset_lane(Path& p) {
    std::fill(p.thr, p.thr + p.nb, 1.0);
    std::fill(p.rad, p.rad + p.nb, 0.0);
    if (p.ev) std::fill(p.ev, p.ev + kEventPlanes * p.nb, 0.0);
    if (p.ord) std::fill(p.ord, p.ord + static_cast<size_t>(p.ps->n_slots) * p.nb, 0.0);
}

// The random streams of pixels x0 .. x0 + n - 1 of row y in pass `pass`, in one loop: the seeding is a
// long chain of multiplications, and the chains of neighbouring lanes overlap.
void seed_paths(Path* p, int32_t n, int32_t x0, int32_t y, int32_t pass) {
    const uint64_t row = static_cast<uint64_t>(y) * static_cast<uint64_t>(p[0].scene->sensor_config().width);
    const uint64_t salt = p[0].ps->rng_salt;
    for (int32_t k = 0; k < n; ++k)
        p[k].rng = pcg32_stream(row + static_cast<uint64_t>(x0 + k), static_cast<uint64_t>(pass), salt);
}

// Ray from the sensor, moved for terrain following and into the periodic tile, and the path's lists cleared.
// False: no ray.
bool start_path(Path& p, int32_t x, int32_t y) {
    if (!start_camera_ray(p, p.scene->sensor_config(), x, y)) return false;
    reset_lane(p);
    ++p.ps->paths;
    return true;
}

void accumulate(const Path& p, int32_t x, int32_t y, const BackwardAccumulators& acc) {
    const SensorConfig& sc = p.scene->sensor_config();
    const size_t nb = static_cast<size_t>(p.nb);
    const size_t base = (static_cast<size_t>(y) * static_cast<size_t>(sc.width) + static_cast<size_t>(x)) * nb;
    const size_t plane = static_cast<size_t>(sc.width) * static_cast<size_t>(sc.height) * nb;
    for (size_t b = 0; b < nb; ++b) {
        const double r = p.rad[b];
        acc.sum[base + b] += r;
        if (acc.sum_sq) acc.sum_sq[base + b] += r * r;
    }
    if (acc.event_sum && p.ev)
        for (size_t e = 0; e < kEventPlanes; ++e)
            for (size_t b = 0; b < nb; ++b) acc.event_sum[e * plane + base + b] += p.ev[e * nb + b];
    if (acc.order_sum && p.ord) {
        const size_t slots = static_cast<size_t>(p.ps->n_slots);
        for (size_t k = 0; k < slots; ++k)
            for (size_t b = 0; b < nb; ++b) acc.order_sum[k * plane + base + b] += p.ord[k * nb + b];
    }
}


// After a wrap: the media at the new origin; on the camera ray they join the tracked set.
bool refresh_media_after_wrap(Path& p, ActiveMediaSet& current, ActiveMediaSet& tracked) {
    current = p.scene->find_enclosing_turbid_media(p.origin, p.direction);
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
    const auto& media = p.scene->optical_turbid_media();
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
    if (med.material_id < 0 || static_cast<size_t>(med.material_id) >= p.scene->materials().size()) return false;
    const MaterialRecord& m = p.scene->materials()[static_cast<size_t>(med.material_id)];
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
    const double* thr = p.thr;
    if (p.mode == kEmissionNone) {
        const float ac = std::fabs(dot(n, p.sun));
        if (ac > 0.0f) {
            const float v = turbid_sun_visibility(p, q + p.sun * kMediumStep, current, tracked, false);
            if (v > 1e-8f) {
                const Vec3f ls = to_local(f, p.sun);
                const float* e = p.spectral + p.scene->emitter().spectral_offset;
                for (int32_t b = 0; b < nb; ++b)
                    p.add(kPlaneMedium, slot, b,
                          static_cast<double>(evaluate_bsdf(m, b, wo, ls, p.spectral, nb, back, false) * e[b] * ac * v) *
                              thr[b]);
            }
        }
    } else if (const double* src = p.mode == kEmissionThermal ? turbid_collision_emission(*p.scene, inst, q, n, 1, back, nb)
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
        const auto& ts = p.scene->instance_turbid_thermal_state();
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
                const float wl = band_wavelength(*p.scene, b);
                const float e = table ? ts[3][static_cast<size_t>(inst)] : p.spectral[m.offset + b];
                const double l = (1.0 - prob) * planck_spectral_radiance(wl, t_shade) + prob * planck_spectral_radiance(wl, t_sun);
                p.add(kPlaneEmission, slot, b, l * e * thr[b]);
            }
        }
    }
    const auto& isif = p.scene->instance_sif_spectra();
    if (const double* src = p.mode == kEmissionSifOnly ? turbid_collision_emission(*p.scene, inst, q, n, 2, back, nb)
                                                       : nullptr) {
        for (int32_t b = 0; b < nb; ++b) p.add(kPlaneEmission, slot, b, src[b] * thr[b]);
    } else if (!isif.empty() && inst >= 0) {
        const size_t ni = static_cast<size_t>(p.scene->num_instances());
        const SifFieldsView fields = sif_fields_view(*p.scene);
        const SifFieldSlot fs = sif_field_slot(fields, inst, q, n);
        // Weight of the direct joint spectra: the hotspot's excess over plain sun attenuation.
        float w = 0.0f;
        if (fs.usable && fields.direct_joint_len != 0 && p.depth == 0) {
            const TurbidSunPath r = trace_turbid_sun_path(*p.scene, q + p.sun * kMediumStep, p.sun, current, &tracked,
                                                          &p.ps->rays);
            if (!r.blocked)
                w = active_hotspot_transmittance(*p.scene, r, tracked, p.sun, -p.direction) -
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
    float wr, wt;
    const bool weights = two_sided_scatter_weights(m, p.spectral, nb, back, &wr, &wt);
    Vec3f wi;
    if (!scatter_path(p, m, wo, back, wr, wt, weights, rr_depth, &wi)) return false;
    p.direction = normalize(to_world(f, wi));
    p.origin = q + p.direction * kMediumStep;
    return true;
}

}  // namespace

void reset_path_scratch(PathScratch& ps, int32_t nb, const OpticalOutputs& out, int32_t lanes) {
    const size_t b = static_cast<size_t>(nb), n = static_cast<size_t>(std::clamp(lanes, 1, kMaxGroupPaths));
    ps.n_bands = nb;
    ps.n_slots = out.scattering_order ? out.max_output_order + 2 : 0;
    ps.throughput.assign(n * b, 1.0);
    ps.radiance.assign(n * b, 0.0);
    if (out.event_aov) ps.event_radiance.assign(n * kEventPlanes * b, 0.0);
    else ps.event_radiance.clear();
    if (out.scattering_order) ps.order_radiance.assign(n * static_cast<size_t>(ps.n_slots) * b, 0.0);
    else ps.order_radiance.clear();
}

namespace {

// Closest hits of the rays of paths live[0 .. n - 1]: one query per path at width 1, else masked
// packets of W consecutive live paths, except for a last packet less than half full: scattered rays
// then run faster one by one.
template <int W>
void closest_hits(const EmbreeSceneManager& scene, const int32_t* live, int32_t n, const Path* p, SurfaceHit* h,
                  int64_t& rays) {
    rays += n;
    int32_t i = 0;
    if constexpr (W > 1) {
        bool active[W];
        Vec3f o[W], d[W];
        SurfaceHit out[W];
        for (; n - i >= W / 2; i += W) {
            const int32_t m = std::min(W, n - i);
            for (int k = 0; k < W; ++k) {
                active[k] = k < m;
                const Path& q = p[live[i + (k < m ? k : 0)]];
                o[k] = q.origin;
                d[k] = q.direction;
            }
            scene.trace_closest_hits<W>(active, o, d, kClosestHitTMin, kClosestHitTMax, out);
            for (int k = 0; k < m; ++k) h[live[i + k]] = out[k];
        }
    }
    for (; i < n; ++i) {
        const Path& q = p[live[i]];
        h[live[i]] = scene.trace_closest_hit(q.origin, q.direction, kClosestHitTMin, kClosestHitTMax);
    }
}

// Sun shadow rays, through the tiles, of the surface events e[query[0 .. n - 1]]; packets as above.
template <int W>
void sun_occlusions(const EmbreeSceneManager& scene, const int32_t* query, int32_t n, const SurfaceEvent* e,
                    Vec3f sun, bool* occluded, int64_t& rays) {
    rays += n;
    int32_t i = 0;
    if constexpr (W > 1) {
        bool active[W], out[W];
        Vec3f o[W], d[W];
        for (; n - i >= W / 2; i += W) {
            const int32_t m = std::min(W, n - i);
            for (int k = 0; k < W; ++k) {
                active[k] = k < m;
                o[k] = e[query[i + (k < m ? k : 0)]].query_origin;
                d[k] = sun;
            }
            scene.occluded_periodic_packet<W>(active, o, d, kShadowTMax, out);
            for (int k = 0; k < m; ++k) occluded[query[i + k]] = out[k];
        }
    }
    for (; i < n; ++i) occluded[query[i]] = scene.occluded_periodic(e[query[i]].query_origin, sun, kShadowTMax);
}

// One pass of the Turbid loop after its closest hit `h`. False: the path ends.
bool turbid_step(Path& p, const SurfaceHit& h, int32_t rr_depth, ActiveMediaSet& current, ActiveMediaSet& tracked) {
    const EmbreeSceneManager& scene = *p.scene;
    const RepetitiveConfig& rep = scene.repetitive_config();
    const auto& media = scene.optical_turbid_media();
    const int32_t n_media = static_cast<int32_t>(media.size());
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
        return go_on;
    }
    if (p.depth == 0 && (h.hit || wall_counts)) add_camera_length(current, tracked, limit);
    if (h.hit) {
        const int32_t k = material_medium(scene, h.material_id);
        if (k < 0) {
            const bool go_on = surface_event(p, h, rr_depth, &current, &tracked);
            ++p.depth;
            return go_on;
        }
        if (!(wall_counts && std::fabs(h.t - wall) <= kWallTolerance)) {
            if (++p.crossings > kMaxCrossings) return false;
            if (p.depth == 0 && find_active_medium(current, k, h.instance_id) < 0 &&
                find_active_medium(tracked, k, h.instance_id) < 0 && !append_active_medium(tracked, k, h.instance_id))
                return false;
            if (!toggle_active_medium(current, k, h.instance_id)) return false;
            p.origin = h.position + p.direction * kMediumStep;
            return true;
        }
    }
    if (wrap_path_tile(p, kMediumStep, current.count > 0)) {
        p.ps->rays += 1;
        return refresh_media_after_wrap(p, current, tracked);
    }
    escape_to_sky(p);
    return false;
}

}  // namespace

template <int W>
void trace_backward_paths(const EmbreeSceneManager& scene, int32_t x0, int32_t count, int32_t y, int32_t pass,
                          const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                          const OpticalOutputs& outputs, PathScratch& ps) {
    constexpr int32_t N = group_capacity(W);
    count = std::clamp(count, 0, N);
    Path p[N];
    bool started[N], occluded[N];
    int32_t live[N], query[N];
    SurfaceHit h[N];
    SurfaceEvent e[N];
    make_paths(p, count, scene, nb, outputs, ps);
    seed_paths(p, count, x0, y, pass);
    int32_t n_live = 0;
    for (int32_t k = 0; k < count; ++k) {
        started[k] = start_path(p[k], x0 + k, y);
        if (started[k] && max_depth > 0) live[n_live++] = k;
    }
    const Vec3f sun = count > 0 ? p[0].sun : Vec3f{};
    // Each round moves every live path by one ray query; the list of live paths keeps their order.
    while (n_live > 0) {
        closest_hits<W>(scene, live, n_live, p, h, ps.rays);
        int32_t n_query = 0;
        for (int32_t i = 0; i < n_live; ++i) {
            const int32_t k = live[i];
            if (h[k].hit) {
                begin_surface_event(p[k], h[k], e[k]);
                if (e[k].query != kQueryNone) query[n_query++] = k;
            } else if (!wrap_path_tile(p[k], 0.0f)) {
                escape_to_sky(p[k]);
                live[i] = -1;
            }
        }
        if (n_query > 0) sun_occlusions<W>(scene, query, n_query, e, sun, occluded, ps.rays);
        int32_t kept = 0;
        for (int32_t i = 0; i < n_live; ++i) {
            const int32_t k = live[i];
            if (k < 0) continue;
            if (h[k].hit) {
                const float v = e[k].query != kQueryNone && occluded[k] ? 0.0f : 1.0f;
                const bool go_on = finish_surface_event(p[k], h[k], e[k], v, rr_depth);
                ++p[k].depth;
                if (!go_on || p[k].depth >= max_depth) continue;
            }
            live[kept++] = k;
        }
        n_live = kept;
    }
    for (int32_t k = 0; k < count; ++k)
        if (started[k]) accumulate(p[k], x0 + k, y, acc);
}

template <int W>
void trace_backward_paths_turbid(const EmbreeSceneManager& scene, int32_t x0, int32_t count, int32_t y, int32_t pass,
                                 const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                                 const OpticalOutputs& outputs, PathScratch& ps) {
    constexpr int32_t N = group_capacity(W);
    count = std::clamp(count, 0, N);
    Path p[N];
    bool started[N];
    int32_t live[N];
    SurfaceHit h[N];
    ActiveMediaSet current[N], tracked[N];
    make_paths(p, count, scene, nb, outputs, ps);
    seed_paths(p, count, x0, y, pass);
    int32_t n_live = 0;
    for (int32_t k = 0; k < count; ++k) {
        started[k] = start_path(p[k], x0 + k, y);
        if (!started[k]) continue;
        if (max_depth > 0) live[n_live++] = k;
        current[k] = scene.find_enclosing_turbid_media(p[k].origin, p[k].direction);
        ps.rays += 1;
        tracked[k] = current[k];
    }
    while (n_live > 0) {
        closest_hits<W>(scene, live, n_live, p, h, ps.rays);
        int32_t kept = 0;
        for (int32_t i = 0; i < n_live; ++i) {
            const int32_t k = live[i];
            if (turbid_step(p[k], h[k], rr_depth, current[k], tracked[k]) && p[k].depth < max_depth) live[kept++] = k;
        }
        n_live = kept;
    }
    for (int32_t k = 0; k < count; ++k)
        if (started[k]) accumulate(p[k], x0 + k, y, acc);
}

#define VEXA_BACKWARD_WIDTH(W)                                                                                      \
    template void trace_backward_paths<W>(const EmbreeSceneManager&, int32_t, int32_t, int32_t, int32_t,            \
                                          const BackwardAccumulators&, int32_t, int32_t, int32_t,                   \
                                          const OpticalOutputs&, PathScratch&);                                     \
    template void trace_backward_paths_turbid<W>(const EmbreeSceneManager&, int32_t, int32_t, int32_t, int32_t,     \
                                                 const BackwardAccumulators&, int32_t, int32_t, int32_t,            \
                                                 const OpticalOutputs&, PathScratch&);
VEXA_BACKWARD_WIDTH(1)
VEXA_BACKWARD_WIDTH(4)
VEXA_BACKWARD_WIDTH(8)
VEXA_BACKWARD_WIDTH(16)
#undef VEXA_BACKWARD_WIDTH

void trace_backward_path(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                         const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                         const OpticalOutputs& outputs, PathScratch& scratch) {
    trace_backward_paths<1>(scene, x, 1, y, pass, acc, nb, max_depth, rr_depth, outputs, scratch);
}

void trace_backward_path_turbid(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                                const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                                const OpticalOutputs& outputs, PathScratch& scratch) {
    trace_backward_paths_turbid<1>(scene, x, 1, y, pass, acc, nb, max_depth, rr_depth, outputs, scratch);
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
