#include "cpu/turbid_leaf_rrt.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "cpu/photon_threads.hpp"
#include "physics/constants.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"

namespace vexa::embree {

namespace {

constexpr float kStep = 2e-4f;
constexpr float kNoHitDistance = 1e16f;
constexpr int kMaxSunEvents = 128;

struct SurfaceOptics {
    float rho = 0.0f, tau = 0.0f, alpha = 1.0f;
};

struct SunPath {
    float turbid = 1.0f;   // Turbid transmittance
    float surface = 1.0f;  // product of crossed surfaces' transmittances
    bool crossed = false;
};

// What one run reads of the scene, gathered once.
struct LeafRrtRun {
    const EmbreeSceneManager* scene;
    const TurbidLeafRrtCpuView* view;
    const OpticalTurbidMedium* media;
    int32_t n_media;
    int32_t n_instances;
    int32_t n_materials;
    const MaterialRecord* materials;
    const float* spectral;  // null when the scene has no spectral buffer
    const std::vector<int32_t>* material_media;
    const std::vector<float>* prim_temperatures;
    const std::vector<float>* prim_emissivities;
    Vec3f sun;  // normalised
};

bool in_range(int32_t i, int32_t n) { return i >= 0 && i < n; }

Vec3f sample_cosine_direction(Vec3f axis, Pcg32& rng) {
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    const float r = std::sqrt(u2), phi = 2.0f * kPi * u1;
    const float x = r * std::cos(phi), y = r * std::sin(phi);
    const float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
    return to_world(make_tangent_frame(axis), Vec3f{x, y, z});
}

float set_extinction(const LeafRrtRun& run, const ActiveMediaSet& set, Vec3f d) {
    float sigma = 0.0f;
    for (int32_t i = 0; i < set.count; ++i) sigma += turbid_slot_extinction(run.media, run.n_media, set.medium_ids[i], d);
    return sigma;
}

// Medium of a hit surface's material, or -1.
int32_t material_medium(const LeafRrtRun& run, int32_t material) {
    const std::vector<int32_t>& mm = *run.material_media;
    if (material < 0 || static_cast<size_t>(material) >= mm.size()) return -1;
    return mm[static_cast<size_t>(material)];
}

SurfaceOptics lookup_surface_optics(const LeafRrtRun& run, int32_t material, int32_t band, int32_t n_bands, bool back) {
    SurfaceOptics o;
    if (!in_range(material, run.n_materials)) return o;
    const MaterialRecord& m = run.materials[material];
    const bool spectral = run.spectral != nullptr && m.offset >= 0;
    float rho = 0.0f, tau = 0.0f;
    if (m.type == kMaterialLambertian) {
        rho = spectral ? run.spectral[m.offset + band] : m.scalar_params[0];
    } else if (m.type == kMaterialTwoSided) {
        if (spectral) {
            rho = run.spectral[m.offset + (back ? n_bands : 0) + band];
            tau = run.spectral[m.offset + 2 * n_bands + band];
        } else {
            rho = m.scalar_params[0];
            tau = m.scalar_params[1];
        }
    }
    // fmin/fmax: a NaN optical value counts as 0.
    o.rho = std::fmin(std::fmax(rho, 0.0f), 1.0f);
    o.tau = std::fmin(std::fmax(tau, 0.0f), 1.0f - o.rho);
    o.alpha = std::max(0.0f, 1.0f - o.rho - o.tau);
    return o;
}

SunPath trace_sun_transmittance(const LeafRrtRun& run, Vec3f origin, ActiveMediaSet set, int32_t band) {
    SunPath p;
    const Vec3f s = run.sun;
    for (int event = 0; event < kMaxSunEvents; ++event) {
        const SurfaceHit hit = run.scene->trace_closest_hit(origin, s, kClosestHitTMin, kClosestHitTMax);
        if (!hit.hit) return p;
        if (set.count > 0) {
            p.turbid *= std::exp(-set_extinction(run, set, s) * hit.t);
            if (p.turbid < 1e-6f) {
                p.turbid = 0.0f;
                return p;
            }
        }
        const int32_t m2 = material_medium(run, hit.material_id);
        if (m2 >= 0) {
            if (!toggle_active_medium(set, m2, hit.instance_id)) {
                p.turbid = p.surface = 0.0f;
                return p;
            }
        } else {
            p.crossed = true;
            const float tau =
                lookup_surface_optics(run, hit.material_id, band, run.view->n_bands, hit.is_back_face != 0).tau;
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
        origin = hit.position + s * kStep;
    }
    p.turbid = p.surface = 0.0f;
    return p;
}

// Sky radiance of band b towards d: the request's table, its uniform sky, then the scene's own sky.
float escape_sky(const LeafRrtRun& run, Vec3f d, int32_t b) {
    const TurbidLeafRrtCpuView& v = *run.view;
    if (v.sky_directional_table)
        return static_cast<float>(directional_sky_radiance(v.sky_directional_table, b * kSkyTableSize, d, 0));
    if (v.sky_diffuse_radiance) return v.sky_diffuse_radiance[b];
    const SkyConfig& sky = run.scene->sky_config();
    if (!run.spectral) return 0.0f;
    if (sky.directional_offset >= 0)
        return static_cast<float>(directional_sky_radiance(run.spectral, sky.directional_offset, d, b));
    if (sky.hw_offset >= 0) {
        const Vec3f hs{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        return hosek_wilkie_sky_radiance(run.spectral, sky.hw_offset, hs, d, b);
    }
    if (sky.uniform_offset >= 0) return run.spectral[sky.uniform_offset + b];
    return 0.0f;
}

float instance_emissivity(const LeafRrtRun& run, int32_t i) {
    const float* e = run.view->instance_emissivity;
    const float v = e && in_range(i, run.n_instances) ? e[i] : 0.98f;
    return std::fmin(std::fmax(v, 0.0f), 1.0f);
}

// Direct sun scattered at a vertex with normal n (turned against the ray) and face optics rho / tau.
float vertex_sun(const LeafRrtRun& run, Vec3f q, Vec3f n, const ActiveMediaSet& set, float rho, float tau, int32_t b) {
    const float* sun = run.view->sun_irradiance;
    if (!sun || !(sun[b] > 0.0f)) return 0.0f;
    const float c = dot(n, run.sun);
    if (c == 0.0f) return 0.0f;
    const float f = c >= 0.0f ? rho : tau;
    if (!(f > 0.0f)) return 0.0f;
    const SunPath p = trace_sun_transmittance(run, q + run.sun * kStep, set, b);
    return f * kInvPi * sun[b] * std::fabs(c) * p.turbid * p.surface;
}

float trace_leaf_sample_ray(const LeafRrtRun& run, Vec3f point, Vec3f direction, ActiveMediaSet set, int32_t b,
                            Pcg32& rng) {
    const TurbidLeafRrtCpuView& v = *run.view;
    float L = 0.0f;
    if (v.max_depth < 1) return L;
    const bool optics = v.medium_reflectance && v.medium_back_reflectance && v.medium_transmittance;
    int32_t depth = 0;
    for (;;) {
        const SurfaceHit hit = run.scene->trace_closest_hit(point, direction, kClosestHitTMin, kClosestHitTMax);
        const float h = hit.hit ? hit.t : kNoHitDistance;
        float d = kTurbidNoDistance;
        if (set.count > 0) {
            const float u = rng.next_float();
            const float sigma = set_extinction(run, set, direction);
            if (sigma > 0.0f) d = -std::log(std::max(1.0f - u, 1e-7f)) / sigma;
        }
        Vec3f n;
        float rho, tau, alpha;
        Vec3f next;
        if (h > d) {
            // Leaf collision inside the media.
            const float u = rng.next_float();
            const float sigma = set_extinction(run, set, direction);
            const int32_t slot = select_turbid_slot(run.media, run.n_media, set.medium_ids, set.count, direction, u, sigma);
            if (slot < 0 || slot >= set.count) return L;
            const int32_t m = set.medium_ids[slot], inst = set.instance_ids[slot];
            if (!in_range(m, run.n_media)) return L;
            const Vec3f q = point + direction * d;
            n = sample_visible_leaf_normal(run.media[m], direction, rng);
            bool back = false;
            if (dot(direction, n) > 0.0f) {
                n = -n;
                back = true;
            }
            rho = 0.0f;
            tau = 0.0f;
            alpha = 1.0f;
            if (optics) {
                const int64_t k = static_cast<int64_t>(m) * v.n_bands + b;
                rho = std::fmin(std::fmax(back ? v.medium_back_reflectance[k] : v.medium_reflectance[k], 0.0f), 1.0f);
                tau = std::fmin(std::fmax(v.medium_transmittance[k], 0.0f), 1.0f - rho);
                alpha = std::max(0.0f, 1.0f - rho - tau);
            }
            if (v.thermal_mode) {
                alpha = instance_emissivity(run, inst);
                if (v.instance_lw_radiance && in_range(inst, run.n_instances)) L += v.instance_lw_radiance[inst];
                rho = 1.0f - alpha;
                tau = 0.0f;
            }
            L += vertex_sun(run, q, n, set, rho, tau, b);
            next = q;
        } else if (!hit.hit) {
            return L + escape_sky(run, direction, b);
        } else {
            const Vec3f x = point + direction * h;
            const int32_t m2 = material_medium(run, hit.material_id);
            if (m2 >= 0) {
                // A Turbid boundary: enter or leave the medium and go straight on (one event).
                if (!toggle_active_medium(set, m2, hit.instance_id)) return L;
                point = x + direction * kStep;
                if (++depth == v.max_depth) return L;
                continue;
            }
            n = hit.normal;
            if (dot(direction, n) > 0.0f) n = -n;
            const SurfaceOptics o = lookup_surface_optics(run, hit.material_id, b, v.n_bands, hit.is_back_face != 0);
            rho = o.rho;
            tau = o.tau;
            alpha = o.alpha;
            if (v.thermal_mode) {
                const int32_t inst = hit.instance_id;
                float e = instance_emissivity(run, inst);
                float emission = 0.0f;
                const float* lw = v.instance_lw_radiance;
                const int32_t q = hit.global_primitive_id;
                const std::vector<float>& temps = *run.prim_temperatures;
                const std::vector<float>& emiss = *run.prim_emissivities;
                if (lw && in_range(inst, run.n_instances) && lw[inst] > 0.0f) {
                    emission = lw[inst];
                } else if (q >= 0 && static_cast<size_t>(q) < temps.size()) {
                    if (static_cast<size_t>(q) < emiss.size()) e = std::fmin(std::fmax(emiss[static_cast<size_t>(q)], 0.0f), 1.0f);
                    const float T = temps[static_cast<size_t>(q)];
                    emission = e * kStefanBoltzmann * T * T * T * T * kInvPi;
                } else if (lw && in_range(inst, run.n_instances)) {
                    emission = lw[inst];
                }
                L += emission;
                alpha = e;
                rho = 1.0f - e;
                tau = 0.0f;
            }
            L += vertex_sun(run, x, n, set, rho, tau, b);
            next = x;
        }
        // Absorbed, reflected about n or transmitted about -n.
        const float u = rng.next_float();
        if (alpha > u) return L;
        direction = sample_cosine_direction(u < alpha + rho ? n : -n, rng);
        point = next + direction * kStep;
        if (++depth == v.max_depth) return L;
    }
}

// Initial set of media of sample s: its active list, else its own medium.
ActiveMediaSet initial_media(const TurbidLeafRrtCpuView& v, int64_t s) {
    ActiveMediaSet set;
    if (v.active_medium_offsets && v.active_medium_ids && v.active_instance_ids) {
        for (int32_t e = v.active_medium_offsets[s]; e < v.active_medium_offsets[s + 1] && set.count < kMaxActiveMedia; ++e)
            append_active_medium(set, v.active_medium_ids[e], v.active_instance_ids[e]);
    }
    if (set.count == 0 && v.medium_ids && v.medium_ids[s] >= 0)
        append_active_medium(set, v.medium_ids[s], v.instance_ids ? v.instance_ids[s] : -1);
    return set;
}

}  // namespace

TurbidLeafRrtResult turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuView& v) {
    TurbidLeafRrtResult r;
    const int64_t n = std::max<int32_t>(v.n_samples, 0), nb = std::max<int32_t>(v.n_bands, 0);
    r.top.assign(static_cast<size_t>(n * nb), 0.0f);
    r.bottom.assign(static_cast<size_t>(n * nb), 0.0f);
    r.direct_top.assign(static_cast<size_t>(n * nb), 0.0f);
    r.direct_bottom.assign(static_cast<size_t>(n * nb), 0.0f);
    r.sunlit_probability.assign(static_cast<size_t>(n), 0.0f);
    if (n < 1 || nb < 1) return r;
    checked_sun_direction(v.sun_direction, "turbid leaf RRT sun direction");

    LeafRrtRun run;
    run.scene = &scene;
    run.view = &v;
    run.media = scene.optical_turbid_media().data();
    run.n_media = scene.num_optical_turbid_media();
    run.n_instances = scene.num_instances();
    run.n_materials = static_cast<int32_t>(scene.materials().size());
    run.materials = scene.materials().data();
    run.spectral = scene.spectral_params().empty() ? nullptr : scene.spectral_params().data();
    run.material_media = &scene.material_medium_ids();
    run.prim_temperatures = &scene.get_primitive_temperatures();
    run.prim_emissivities = &scene.get_primitive_emissivities();
    run.sun = normalize(v.sun_direction);

    const int threads = resolve_thread_count(v.threads);
    const uint64_t salt = kRngSaltTurbidLeafRrt ^ mix64(v.seed);
    const float w = v.rays_per_sample > 0 ? kPi / static_cast<float>(v.rays_per_sample) : 0.0f;
    alignas(64) std::atomic<int64_t> counter{0};
    alignas(64) WorkerGroup group;
    // Each sample is claimed by one worker, which alone writes its entries of the five arrays.
    run_worker_threads(threads, group, [&](int) {
        for (;;) {
            if (group.cancelled.load(std::memory_order_relaxed)) break;
            const int64_t s = counter.fetch_add(1);
            if (s >= n) break;
            const Vec3f p{v.positions[3 * s], v.positions[3 * s + 1], v.positions[3 * s + 2]};
            const Vec3f nrm = normalize(Vec3f{v.normals[3 * s], v.normals[3 * s + 1], v.normals[3 * s + 2]});
            const ActiveMediaSet start = initial_media(v, s);
            for (int32_t b = 0; b < nb; ++b) {
                const size_t k = static_cast<size_t>(b * n + s);
                double top = 0.0, bottom = 0.0;
                for (int32_t j = 0; j < v.rays_per_sample; ++j) {
                    Pcg32 rng = pcg32_stream(static_cast<uint64_t>(s),
                                             (static_cast<uint64_t>(b) << 32) | static_cast<uint32_t>(j), salt);
                    Vec3f d = sample_cosine_direction(nrm, rng);
                    top += static_cast<double>(w * trace_leaf_sample_ray(run, p + d * kStep, d, start, b, rng));
                    d = sample_cosine_direction(-nrm, rng);
                    bottom += static_cast<double>(w * trace_leaf_sample_ray(run, p + d * kStep, d, start, b, rng));
                    if (j != 0 || !v.sun_irradiance || !(v.sun_irradiance[b] > 0.0f)) continue;
                    const SunPath sp = trace_sun_transmittance(run, p + run.sun * kStep, start, b);
                    const float c = dot(run.sun, nrm);
                    const float D = std::fabs(c) * v.sun_irradiance[b] * sp.surface;
                    (c >= 0.0f ? top : bottom) += static_cast<double>(D * sp.turbid);
                    if (!sp.crossed) (c >= 0.0f ? r.direct_top : r.direct_bottom)[k] = D;
                    if (b == 0) r.sunlit_probability[static_cast<size_t>(s)] = sp.crossed ? 0.0f : sp.turbid;
                }
                r.top[k] = static_cast<float>(top);
                r.bottom[k] = static_cast<float>(bottom);
            }
        }
    });
    return r;
}

}  // namespace vexa::embree
