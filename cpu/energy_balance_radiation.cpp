#include "cpu/energy_balance_radiation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/constants.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::embree {

namespace {

constexpr float kSideOffset = 1e-4f;
constexpr float kVertexOffset = 2e-4f;

// A given array (data present and non-empty) must hold exactly `expected` values.
void require_span_length(FloatSpan s, uint64_t expected, const char* name) {
    if (s.data && s.size > 0 && s.size != expected)
        throw std::invalid_argument(std::string(name) + " length mismatch: expected " + std::to_string(expected) +
                                    " values, got " + std::to_string(s.size));
}

bool given(FloatSpan s) { return s.data != nullptr && s.size > 0; }

void require_built(const EmbreeSceneManager& scene) {
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
}

// Cosine-distributed direction about n: phi first, then the radius (the draw order of every sample).
Vec3f cosine_direction(Vec3f n, Pcg32& rng) {
    const TangentFrame f = make_tangent_frame(n);
    const float phi = 2.0f * kPi * rng.next_float();
    const float r = std::sqrt(rng.next_float());
    const float x = r * std::cos(phi), y = r * std::sin(phi);
    const float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
    return to_world(f, Vec3f{x, y, z});
}

// Uniform point of the triangle (a, b, c) from two draws.
Vec3f triangle_point(const PrimitiveGeometryRow& g, Pcg32& rng) {
    float u1 = rng.next_float(), u2 = rng.next_float();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return g.a * (1.0f - u1 - u2) + g.b * u1 + g.c * u2;
}

bool valid_primitive(int32_t q, size_t n) { return q >= 0 && static_cast<size_t>(q) < n; }

// Runs body(t, p, traced, cancelled) for every primitive p on `threads` workers sharing one counter; fills the
// stats. `cancelled` turns true when the run stops (an error or Ctrl-C): a body checks it between sample groups, as
// one primitive may take many samples.
template <class Body>
void run_primitives(int64_t n_primitives, int threads, EnergyBalanceRunStats* stats, std::vector<int64_t>& rays,
                    Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    rays.assign(static_cast<size_t>(threads), 0);
    alignas(64) std::atomic<int64_t> counter{0};
    alignas(64) WorkerGroup group;
    run_worker_threads(threads, group, [&](int t) {
        int64_t traced = 0;
        for (;;) {
            if (group.cancelled.load(std::memory_order_relaxed)) break;
            const int64_t p = counter.fetch_add(1);
            if (p >= n_primitives) break;
            body(t, p, traced, group.cancelled);
        }
        rays[static_cast<size_t>(t)] = traced;
    });
    if (stats) {
        stats->threads = threads;
        stats->rays = 0;
        for (int64_t r : rays) stats->rays += r;
        stats->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
}

// The sun rays of a group of samples of one primitive: one direction, origins on one triangle, so they
// go to Embree as packets once the group's other rays are traced (they draw no random numbers, and the
// group's sums are made afterwards in sample order, so the result does not depend on the packet width).
struct SunRays {
    static constexpr int kSamples = 16;
    static constexpr int kRays = 2 * kSamples;  // both sides
    int count = 0;
    bool wanted[kRays];
    bool blocked[kRays];
    float cosine[kRays];
    Vec3f from[kRays];
    Vec3f direction[kRays];

    // Samples i0 .. i1 - 1 of primitive p (at most kSamples), each side in turn: a point and a cosine
    // direction from the sample's own stream, trace_side(k, from, direction, rng) for the side's ray k,
    // and the side's sun ray when `sun` is on and the side faces it.
    template <class TraceSide>
    void fill(const PrimitiveGeometryRow& g, int64_t p, int32_t i0, int32_t i1, int sides, uint64_t salt, bool sun,
              Vec3f sun_dir, int64_t& traced, TraceSide&& trace_side) {
        count = 0;
        for (int32_t i = i0; i < i1; ++i) {
            Pcg32 rng = pcg32_stream(static_cast<uint64_t>(p), static_cast<uint64_t>(i), salt);
            const Vec3f point = triangle_point(g, rng);
            for (int side = 0; side < sides; ++side) {
                const Vec3f n = side == 0 ? g.normal : -g.normal;
                const Vec3f dir = cosine_direction(n, rng);
                const Vec3f origin = point + n * kSideOffset;
                trace_side(count, origin, dir, rng);
                const float c = sun ? dot(n, sun_dir) : 0.0f;
                wanted[count] = c > 0.0f;
                cosine[count] = c;
                from[count] = origin;
                direction[count] = sun_dir;
                traced += wanted[count] ? 1 : 0;
                ++count;
            }
        }
    }
    void trace(const EmbreeSceneManager& scene, int32_t width) {
        scene.occluded_rays(width, wanted, from, direction, count, kClosestHitTMax, blocked);
    }
    bool lit(int k) const { return wanted[k] && !blocked[k]; }
};

// ---- Single band ---------------------------------------------------------------------------------------

struct SingleBandRun {
    const EmbreeSceneManager* scene;
    const std::vector<PrimitiveGeometryRow>* geometry;
    int32_t band_type;
    const float* sun;  // element 0, or null
    const float* sky;  // element 0, or null
    float sky_lw;
    Vec3f sun_dir;
    const float* albedos;  // per primitive, or null
};

// Radiance arriving along one ray.
float trace_energy_balance_ray(const SingleBandRun& run, Vec3f origin, Vec3f direction, int64_t& traced) {
    const EmbreeSceneManager& scene = *run.scene;
    const std::vector<PrimitiveGeometryRow>& geo = *run.geometry;
    ++traced;
    const SurfaceHit hit = scene.trace_closest_hit(origin, direction, kClosestHitTMin, kClosestHitTMax);
    if (!hit.hit) {
        if (run.band_type == kLongwaveBand) return run.sky_lw;
        return run.sky ? run.sky[0] : 0.0f;
    }
    const int32_t q = hit.global_primitive_id;
    const bool valid = valid_primitive(q, geo.size());
    if (run.band_type == kLongwaveBand) {
        const std::vector<float>& temps = scene.get_primitive_temperatures();
        const std::vector<float>& emiss = scene.get_primitive_emissivities();
        float tk = 0.0f;
        if (!temps.empty() && valid_primitive(q, temps.size())) {
            tk = temps[static_cast<size_t>(q)];
        } else if (valid) {
            const int32_t mid = geo[static_cast<size_t>(q)].material_id;
            const auto& mats = scene.materials();
            tk = mid >= 0 && static_cast<size_t>(mid) < mats.size() ? mats[static_cast<size_t>(mid)].scalar_params[2]
                                                                    : 0.0f;
        }
        const float e = !emiss.empty() && valid_primitive(q, emiss.size()) ? emiss[static_cast<size_t>(q)] : 0.97f;
        return tk > 0.0f ? e * kStefanBoltzmann * tk * tk * tk * tk * kInvPi : 0.0f;
    }
    if (!run.albedos || !valid) return 0.0f;
    const float alpha = run.albedos[q];
    if (!(alpha > 0.0f)) return 0.0f;
    const float s = run.sky ? run.sky[0] : 0.0f;
    if (run.sun && run.sun[0] > 0.0f) {
        const PrimitiveGeometryRow& g = geo[static_cast<size_t>(q)];
        const float cg = dot(g.normal, run.sun_dir);
        if (std::fabs(cg) > 0.0f) {
            const Vec3f centroid = (g.a + g.b + g.c) / 3.0f;
            const Vec3f from = centroid + (cg < 0.0f ? -g.normal : g.normal) * kSideOffset;
            ++traced;
            if (!scene.occluded(from, run.sun_dir, kClosestHitTMax))
                return s * alpha + alpha * kInvPi * run.sun[0] * std::fabs(cg);
        }
    }
    return s * alpha;
}

// ---- Multiband -----------------------------------------------------------------------------------------

struct MultibandRun {
    const EmbreeSceneManager* scene;
    const std::vector<PrimitiveGeometryRow>* geometry;
    int32_t n_bands;
    int64_t n_primitives;
    int32_t max_depth;
    const float* sun;          // [n_bands] or null
    const float* sky;          // [n_bands] or null
    const float* sky_table;    // [n_bands x 512] or null
    Vec3f sun_dir;
    const float* albedos;      // [n_bands x n_primitives] or null
    const float* reflectance;  // the three split arrays, all given or all null
    const float* back_reflectance;
    const float* transmittance;
};

// Sky radiance of band b towards d at the escape of a path: the table argument, the uniform argument,
// then the scene's own sky.
float escape_sky(const MultibandRun& run, Vec3f d, int32_t b) {
    if (run.sky_table) return static_cast<float>(directional_sky_radiance(run.sky_table, 0, d, b));
    if (run.sky) return run.sky[b];
    const SkyConfig& sky = run.scene->sky_config();
    const std::vector<float>& buffer = run.scene->spectral_params();
    if (sky.directional_offset >= 0)
        return static_cast<float>(directional_sky_radiance(buffer.data(), sky.directional_offset, d, b));
    if (sky.hw_offset >= 0) {
        const Vec3f hs{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        return hosek_wilkie_sky_radiance(buffer.data(), sky.hw_offset, hs, d, b);
    }
    if (sky.uniform_offset >= 0) return buffer[static_cast<size_t>(sky.uniform_offset + b)];
    return 0.0f;
}

void trace_radiation_field_path(const MultibandRun& run, Vec3f origin, Vec3f direction, float* L, Pcg32& rng,
                                int64_t& traced) {
    const int32_t nb = run.n_bands;
    float tp[kMaxEnergyBalanceBands];
    for (int32_t b = 0; b < nb; ++b) {
        L[b] = 0.0f;
        tp[b] = 1.0f;
    }
    if (run.max_depth < 0) return;
    const EmbreeSceneManager& scene = *run.scene;
    const std::vector<PrimitiveGeometryRow>& geo = *run.geometry;
    const int64_t P = run.n_primitives;
    int32_t depth = 0;
    for (;;) {
        ++traced;
        const SurfaceHit hit = scene.trace_closest_hit(origin, direction, kClosestHitTMin, kClosestHitTMax);
        if (!hit.hit) {
            for (int32_t b = 0; b < nb; ++b) L[b] += escape_sky(run, direction, b) * tp[b];
            return;
        }
        const int32_t q = hit.global_primitive_id;
        if (depth == run.max_depth || !valid_primitive(q, geo.size())) return;
        Vec3f m = geo[static_cast<size_t>(q)].normal;
        const bool back = dot(direction, m) > 0.0f;
        if (back) m = -m;
        const float cs = std::fabs(dot(m, run.sun_dir));
        bool visible = false;
        if (run.sun && cs > 0.0f) {
            ++traced;
            visible = !scene.occluded(hit.position + run.sun_dir * kVertexOffset, run.sun_dir, kClosestHitTMax);
        }
        const bool same_side = dot(m, run.sun_dir) >= 0.0f;
        float rho[kMaxEnergyBalanceBands], tau[kMaxEnergyBalanceBands];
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
            const float rc = std::fmin(std::fmax(r, 0.0f), 1.0f);
            const float tc = std::fmin(std::fmax(t, 0.0f), 1.0f - rc);
            rho[b] = rc;
            tau[b] = tc;
            R = std::max(R, rc);
            Tm = std::max(Tm, tc);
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
            largest = std::max(largest, tp[b]);
        }
        if (largest <= 1e-6f) return;
        direction = cosine_direction(reflect ? m : -m, rng);
        origin = hit.position + direction * kVertexOffset;
        depth += 1;
        if (depth > run.max_depth) return;
    }
}

}  // namespace

void energy_balance_radiation_cpu(EnergyBalanceRadiationResult& result, const EmbreeSceneManager& scene,
                                  int32_t n_samples, int32_t /*max_depth*/, int32_t band_type,
                                  FloatSpan sun_irradiance, FloatSpan sky_diffuse_radiance, float sky_lw_radiance,
                                  float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                  FloatSpan sw_albedos, FloatSpan /*sw_reflectance*/,
                                  FloatSpan /*sw_back_reflectance*/, FloatSpan /*sw_transmittance*/,
                                  int32_t threads_requested, EnergyBalanceRunStats* stats, int32_t packet_width) {
    // The rules of the Vulkan run, with this back end's label.
    check_energy_balance_band_type(NativeBackend::embree, band_type);
    check_positive_run_count(NativeBackend::embree, "energy balance", "n_samples", n_samples);
    check_radiometry(sun_irradiance.data, given(sun_irradiance) ? sun_irradiance.size : 0, "sun_irradiance");
    check_radiometry(sky_diffuse_radiance.data, given(sky_diffuse_radiance) ? sky_diffuse_radiance.size : 0,
                     "sky_diffuse_radiance");
    check_radiometry(sky_lw_radiance, "sky_lw_radiance");
    const int64_t P = scene.n_primitives();
    require_span_length(sw_albedos, static_cast<uint64_t>(P), "sw_albedos");
    const int32_t width = scene.resolve_packet_width(packet_width);
    result = EnergyBalanceRadiationResult{};
    result.top.assign(static_cast<size_t>(P), 0.0f);
    if (two_sided) result.bot.assign(static_cast<size_t>(P), 0.0f);
    if (P < 1) return;
    require_built(scene);
    const Vec3f sun_dir = checked_sun_direction(Vec3f{sun_dir_x, sun_dir_y, sun_dir_z}, "Embree energy balance sun direction");

    const int threads = resolve_thread_count(threads_requested);
    const std::vector<PrimitiveGeometryRow> geometry = scene.primitive_geometry();
    SingleBandRun run;
    run.scene = &scene;
    run.geometry = &geometry;
    run.band_type = band_type;
    run.sun = given(sun_irradiance) ? sun_irradiance.data : nullptr;
    run.sky = given(sky_diffuse_radiance) ? sky_diffuse_radiance.data : nullptr;
    run.sky_lw = sky_lw_radiance;
    run.sun_dir = sun_dir;
    run.albedos = given(sw_albedos) ? sw_albedos.data : nullptr;
    const bool direct_sun = band_type == kShortwaveBand && run.sun && run.sun[0] > 0.0f;
    const float w = kPi / static_cast<float>(n_samples);

    std::vector<int64_t> rays;
    run_primitives(P, threads, stats, rays, [&](int, int64_t p, int64_t& traced, const std::atomic<bool>& cancelled) {
        const PrimitiveGeometryRow& g = geometry[static_cast<size_t>(p)];
        const int sides = two_sided ? 2 : 1;
        double top = 0.0, bot = 0.0;
        SunRays sun;
        double value[SunRays::kRays];
        for (int32_t i0 = 0; i0 < n_samples; i0 += SunRays::kSamples) {
            if (cancelled.load(std::memory_order_relaxed)) return;
            const int32_t i1 = std::min(n_samples, i0 + SunRays::kSamples);
            sun.fill(g, p, i0, i1, sides, kRngSaltEnergyBalance, direct_sun, run.sun_dir, traced,
                     [&](int k, Vec3f from, Vec3f dir, Pcg32&) {
                         value[k] = static_cast<double>(w * trace_energy_balance_ray(run, from, dir, traced));
                     });
            sun.trace(scene, width);
            for (int k = 0; k < sun.count; ++k) {
                if (sun.lit(k))
                    value[k] += static_cast<double>(sun.cosine[k] * run.sun[0] / static_cast<float>(n_samples));
                (k % sides == 0 ? top : bot) += value[k];
            }
        }
        result.top[static_cast<size_t>(p)] = static_cast<float>(top);
        if (two_sided) result.bot[static_cast<size_t>(p)] = static_cast<float>(bot);
    });
}

void radiation_field_process_cpu(EnergyBalanceRadiationResult& result, const EmbreeSceneManager& scene,
                                 int32_t n_bands, int32_t n_samples, int32_t max_depth, FloatSpan sun_irradiance,
                                 FloatSpan sky_diffuse_radiance, FloatSpan sky_directional_table, float sun_dir_x,
                                 float sun_dir_y, float sun_dir_z, bool two_sided, FloatSpan sw_albedos,
                                 FloatSpan sw_reflectance, FloatSpan sw_back_reflectance,
                                 FloatSpan sw_transmittance, int32_t threads_requested,
                                 EnergyBalanceRunStats* stats, int32_t packet_width) {
    // The rules of the Vulkan run, with this back end's label; this driver holds at most 64 bands per path.
    check_positive_run_count(NativeBackend::embree, "energy balance", "n_bands", n_bands);
    if (n_bands > kMaxEnergyBalanceBands)
        throw std::invalid_argument("n_bands must lie in [1, " + std::to_string(kMaxEnergyBalanceBands) +
                                    "], got " + std::to_string(n_bands));
    check_positive_run_count(NativeBackend::embree, "energy balance", "n_samples", n_samples);
    check_positive_run_count(NativeBackend::embree, "energy balance", "max_depth", max_depth);
    const int64_t P = scene.n_primitives();
    const uint64_t nb = static_cast<uint64_t>(n_bands);
    const uint64_t per_band = nb * static_cast<uint64_t>(P);
    require_span_length(sun_irradiance, nb, "sun_irradiance");
    require_span_length(sky_diffuse_radiance, nb, "sky_diffuse_radiance");
    require_span_length(sky_directional_table, nb * kSkyTableSize, "sky_directional_table");
    require_span_length(sw_albedos, per_band, "sw_albedos");
    const bool split = given(sw_reflectance) && given(sw_back_reflectance) && given(sw_transmittance);
    if (split) {
        require_span_length(sw_reflectance, per_band, "sw_reflectance");
        require_span_length(sw_back_reflectance, per_band, "sw_back_reflectance");
        require_span_length(sw_transmittance, per_band, "sw_transmittance");
    }
    check_radiometry(sun_irradiance.data, given(sun_irradiance) ? sun_irradiance.size : 0, "sun_irradiance");
    check_radiometry(sky_diffuse_radiance.data, given(sky_diffuse_radiance) ? sky_diffuse_radiance.size : 0,
                     "sky_diffuse_radiance");
    check_radiometry(sky_directional_table.data, given(sky_directional_table) ? sky_directional_table.size : 0,
                     "sky_directional_table");
    const int32_t width = scene.resolve_packet_width(packet_width);
    result = EnergyBalanceRadiationResult{};
    result.top.assign(static_cast<size_t>(per_band), 0.0f);
    if (two_sided) result.bot.assign(static_cast<size_t>(per_band), 0.0f);
    result.sunlit_fraction.assign(static_cast<size_t>(P), 0.0f);
    if (P < 1) return;
    require_built(scene);
    const Vec3f sun_dir = checked_sun_direction(Vec3f{sun_dir_x, sun_dir_y, sun_dir_z}, "Embree energy balance sun direction");

    MultibandRun run;
    run.scene = &scene;
    run.n_bands = n_bands;
    run.n_primitives = P;
    run.max_depth = max_depth;
    run.sun = given(sun_irradiance) ? sun_irradiance.data : nullptr;
    run.sky = given(sky_diffuse_radiance) ? sky_diffuse_radiance.data : nullptr;
    run.sky_table = given(sky_directional_table) ? sky_directional_table.data : nullptr;
    run.sun_dir = sun_dir;
    run.albedos = given(sw_albedos) ? sw_albedos.data : nullptr;
    run.reflectance = split ? sw_reflectance.data : nullptr;
    run.back_reflectance = split ? sw_back_reflectance.data : nullptr;
    run.transmittance = split ? sw_transmittance.data : nullptr;
    if (!run.sky_table && !run.sky) {
        // Escaping paths read the scene's own sky for n_bands bands: its blocks must lie in the buffer.
        SceneReferenceView view;
        view.spectral_size = scene.spectral_params().size();
        view.spectral = scene.spectral_params().data();
        view.num_bands = n_bands;
        view.sky = &scene.sky_config();
        validate_scene_references(view);
    }

    const int threads = resolve_thread_count(threads_requested);
    const std::vector<PrimitiveGeometryRow> geometry = scene.primitive_geometry();
    run.geometry = &geometry;
    const float w = kPi / static_cast<float>(n_samples);
    const float w1 = 1.0f / static_cast<float>(n_samples);

    std::vector<int64_t> rays;
    run_primitives(P, threads, stats, rays, [&](int, int64_t p, int64_t& traced, const std::atomic<bool>& cancelled) {
        const PrimitiveGeometryRow& g = geometry[static_cast<size_t>(p)];
        const int sides = two_sided ? 2 : 1;
        double top[kMaxEnergyBalanceBands] = {}, bot[kMaxEnergyBalanceBands] = {};
        double sunlit = 0.0;
        SunRays sun;
        float L[SunRays::kRays][kMaxEnergyBalanceBands];
        for (int32_t i0 = 0; i0 < n_samples; i0 += SunRays::kSamples) {
            if (cancelled.load(std::memory_order_relaxed)) return;
            const int32_t i1 = std::min(n_samples, i0 + SunRays::kSamples);
            sun.fill(g, p, i0, i1, sides, kRngSaltRadiationField, run.sun != nullptr, run.sun_dir, traced,
                     [&](int k, Vec3f from, Vec3f dir, Pcg32& rng) {
                         trace_radiation_field_path(run, from, dir, L[k], rng, traced);
                     });
            sun.trace(scene, width);
            for (int k = 0; k < sun.count; ++k) {
                double* acc = k % sides == 0 ? top : bot;
                for (int32_t b = 0; b < n_bands; ++b) acc[b] += static_cast<double>(w * L[k][b]);
                if (sun.lit(k)) {
                    sunlit += static_cast<double>(w1);
                    for (int32_t b = 0; b < n_bands; ++b)
                        acc[b] += static_cast<double>(run.sun[b] * w1 * sun.cosine[k]);
                }
            }
        }
        for (int32_t b = 0; b < n_bands; ++b) {
            const size_t k = static_cast<size_t>(b) * static_cast<size_t>(P) + static_cast<size_t>(p);
            result.top[k] = static_cast<float>(top[b]);
            if (two_sided) result.bot[k] = static_cast<float>(bot[b]);
        }
        result.sunlit_fraction[static_cast<size_t>(p)] = static_cast<float>(sunlit);
    });
}

}  // namespace vexa::embree
