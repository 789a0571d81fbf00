/*
 * Estimates the radiation arriving on each primitive by tracing rays backwards from random points
 * on its sides, for a single band or for many bands at once. Both runs check their inputs, size
 * the result, then let workers take primitives from a shared counter. For each primitive the
 * samples go in groups of up to 16: the diffuse rays or paths are traced first, the sun rays are
 * collected and tested as packets, and the sums are made last in sample order. Workers share the
 * scene, geometry and inputs read-only and write only the result slots of the primitive they hold.
 */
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
#include "scene/energy_balance_events.hpp"
#include "scene/photon_walk_events.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::embree {

namespace {

// A given array (data present and non-empty) must hold exactly `expected` values.
void require_span_length(FloatSpan s, uint64_t expected, const char* name) {
    // Null data or a zero size passes as an absent array. With 5 primitives, an array of 4 values
    // throws.
    if (s.data && s.size > 0 && s.size != expected)
        throw std::invalid_argument(std::string(name) + " length mismatch: expected " + std::to_string(expected) +
                                    " values, got " + std::to_string(s.size));
}

// Callers turn a span that fails this test into a null pointer, so a non-null pointer with size 0
// is treated as absent as well.
bool given(FloatSpan s) { return s.data != nullptr && s.size > 0; }

// Called after the early return for zero primitives, so an empty scene gives an empty result
// without having been built.
void require_built(const EmbreeSceneManager& scene) {
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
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
    // The separate 64-byte alignments keep the busy counter off the cache line of the group's
    // cancel flag, which all workers poll.
    alignas(64) std::atomic<int64_t> counter{0};
    alignas(64) WorkerGroup group;
    run_worker_threads(threads, group, [&](int t) {
        int64_t traced = 0;
        for (;;) {
            // Relaxed order is enough because the flag only stops work; no other data is handed
            // over through it.
            if (group.cancelled.load(std::memory_order_relaxed)) break;
            // The atomic step gives each index to exactly one worker, so a body may write the
            // slots of its primitive without a lock. Each worker leaves on its first index past
            // the end: 10 primitives on 4 workers leave the counter at 14.
            const int64_t p = counter.fetch_add(1);
            if (p >= n_primitives) break;
            body(t, p, traced, group.cancelled);
        }
        // Counted in a local and stored once, so the workers do not keep writing to neighbouring
        // elements of one array.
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
    // Sets both the packet group and how often cancellation is checked. The bodies size their
    // per-ray storage from kRays, so the two must change together.
    static constexpr int kSamples = 16;
    static constexpr int kRays = 2 * kSamples;  // both sides
    int count = 0;
    // Slot k belongs to sample i0 + k / sides and side k % sides. In a two-sided run slot 7 is the
    // second side of the group's fourth sample; in a one-sided run it is the eighth sample.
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
            // A fresh stream for each sample keeps the result independent of grouping and threads.
            // The draws have a fixed order: the point, then for each side its direction and
            // whatever trace_side takes. Reordering them changes every result.
            Pcg32 rng;
            const Vec3f point =
                energy_balance_sample_point(g, static_cast<uint64_t>(p), static_cast<uint64_t>(i), salt, rng);
            for (int side = 0; side < sides; ++side) {
                const EnergyBalanceSideRay ray = energy_balance_side_ray(g, point, side, rng);
                // The side's own ray is traced at once, while its sun ray is only recorded for the
                // later packet call.
                trace_side(count, ray.origin, ray.direction, rng);
                // With the sun off the cosine is 0, so the slot is marked unwanted. The same
                // happens to a side that is edge-on to the sun or turned away from it.
                const float c = sun ? dot(ray.normal, sun_dir) : 0.0f;
                wanted[count] = c > 0.0f;
                cosine[count] = c;
                from[count] = ray.origin;
                direction[count] = sun_dir;
                // Sun queries are counted here rather than per packet, so the ray total does not
                // vary with the packet width.
                traced += wanted[count] ? 1 : 0;
                ++count;
            }
        }
    }
    // Call after fill and before lit. The arrays keep their unwanted slots, and the mask tells the
    // query which rays matter; this keeps slot k the same ray throughout.
    void trace(const EmbreeSceneManager& scene, int32_t width) {
        scene.occluded_rays(width, wanted, from, direction, count, kClosestHitTMax, blocked);
    }
    // The wanted test comes first, so blocked is not consulted for a slot that had no sun ray.
    // Before trace has run for the group, blocked holds old or unset values.
    bool lit(int k) const { return wanted[k] && !blocked[k]; }
};

// The shared energy-balance rays' questions, answered by the CPU scene manager and its primitive table.
struct EnergyBalanceScene {
    // Both pointers are borrowed: the scene and the geometry vector must outlive the run, and
    // neither is changed through them.
    const EmbreeSceneManager* scene;
    const std::vector<PrimitiveGeometryRow>* geometry;

    SurfaceHit closest(Vec3f o, Vec3f d) const {
        return scene->trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
    }
    bool occluded(Vec3f o, Vec3f d, float t_max) const { return scene->occluded(o, d, t_max); }
    // Returns false and leaves the row untouched when the hit's primitive id is negative or past
    // the end of the table.
    bool hit_row(const SurfaceHit& h, PrimitiveGeometryRow* row) const {
        if (!valid_primitive(h.global_primitive_id, geometry->size())) return false;
        *row = (*geometry)[static_cast<size_t>(h.global_primitive_id)];
        return true;
    }
    // An unset table or an id outside it returns false without writing the output. The emissivity
    // query below follows the same rule.
    bool primitive_temperature(int32_t q, float* t) const {
        const std::vector<float>& temps = scene->get_primitive_temperatures();
        if (temps.empty() || !valid_primitive(q, temps.size())) return false;
        *t = temps[static_cast<size_t>(q)];
        return true;
    }
    bool primitive_emissivity(int32_t q, float* e) const {
        const std::vector<float>& emiss = scene->get_primitive_emissivities();
        if (emiss.empty() || !valid_primitive(q, emiss.size())) return false;
        *e = emiss[static_cast<size_t>(q)];
        return true;
    }
    // Reads slot 2 of the material's scalar parameters. The longwave run passes the materials
    // through check_material_temperatures before any ray is traced.
    bool material_temperature(int32_t id, float* t) const {
        const auto& mats = scene->materials();
        if (id < 0 || static_cast<size_t>(id) >= mats.size()) return false;
        *t = mats[static_cast<size_t>(id)].scalar_params[2];
        return true;
    }
    // Only a pointer to the spectral buffer is passed, not its length, which is why the multiband
    // run validates the sky's references before it relies on this.
    float scene_sky(Vec3f d, int32_t b) const {
        return static_cast<float>(forward_sky_radiance(scene->spectral_params().data(), scene->sky_config(), b, d));
    }
};

}  // namespace

void energy_balance_radiation_cpu(EnergyBalanceRadiationResult& result, const EmbreeSceneManager& scene,
                                  int32_t n_samples, int32_t max_depth, int32_t band_type,
                                  FloatSpan sun_irradiance, FloatSpan sky_diffuse_radiance, float sky_lw_radiance,
                                  float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                  FloatSpan sw_albedos, FloatSpan /*sw_reflectance*/,
                                  FloatSpan /*sw_back_reflectance*/, FloatSpan /*sw_transmittance*/,
                                  int32_t threads_requested, EnergyBalanceRunStats* stats, int32_t packet_width) {
    // The rules of the Vulkan run, with this back end's label.
    check_energy_balance_band_type(NativeBackend::embree, band_type);
    if (band_type == 1) check_material_temperatures(NativeBackend::embree, "longwave energy balance", scene.materials());
    check_positive_run_count(NativeBackend::embree, "energy balance", "n_samples", n_samples);
    check_positive_run_count(NativeBackend::embree, "energy balance", "max_depth", max_depth);
    // An absent array is checked with length 0, so a pointer whose size is 0 is not read.
    check_radiometry(sun_irradiance.data, given(sun_irradiance) ? sun_irradiance.size : 0, "sun_irradiance");
    check_radiometry(sky_diffuse_radiance.data, given(sky_diffuse_radiance) ? sky_diffuse_radiance.size : 0,
                     "sky_diffuse_radiance");
    check_radiometry(sky_lw_radiance, "sky_lw_radiance");
    const int64_t P = scene.n_primitives();
    require_span_length(sw_albedos, static_cast<uint64_t>(P), "sw_albedos");
    const int32_t width = scene.resolve_packet_width(packet_width);
    // The checks above throw before the caller's result is touched. From here on a failure leaves
    // it reset, with zeros in the sized arrays.
    result = EnergyBalanceRadiationResult{};
    result.top.assign(static_cast<size_t>(P), 0.0f);
    if (two_sided) result.bot.assign(static_cast<size_t>(P), 0.0f);
    // With no primitives the arrays stay empty and the optional stats are not written.
    if (P < 1) return;
    require_built(scene);
    const Vec3f sun_dir = checked_sun_direction(Vec3f{sun_dir_x, sun_dir_y, sun_dir_z}, "Embree energy balance sun direction");

    const int threads = resolve_thread_count(threads_requested);
    // One copy of the table serves all workers. Its index is the primitive id, both for the ray
    // origins and for looking up hits.
    const std::vector<PrimitiveGeometryRow> geometry = scene.traced_primitive_geometry();
    const EnergyBalanceScene queries{&scene, &geometry};
    SingleBandInputs run;
    run.band_type = band_type;
    run.sun = given(sun_irradiance) ? sun_irradiance.data : nullptr;
    run.sky = given(sky_diffuse_radiance) ? sky_diffuse_radiance.data : nullptr;
    run.sky_lw = sky_lw_radiance;
    run.sun_dir = sun_dir;
    run.albedos = given(sw_albedos) ? sw_albedos.data : nullptr;
    // Must follow the assignments above, since it looks at the finished inputs. When it is true,
    // run.sun is dereferenced for each lit ray, so it may be true only with a sun array present.
    const bool direct_sun = single_band_direct_sun(run);
    // Directions are drawn with density cosine / pi, so the cosine cancels and irradiance is pi
    // times the mean radiance. With 64 samples w is about 0.0491; a uniform radiance of 2 then
    // sums to 2 pi, about 6.28.
    const float w = kPi / static_cast<float>(n_samples);

    std::vector<int64_t> rays;
    run_primitives(P, threads, stats, rays, [&](int, int64_t p, int64_t& traced, const std::atomic<bool>& cancelled) {
        const PrimitiveGeometryRow& g = geometry[static_cast<size_t>(p)];
        const int sides = two_sided ? 2 : 1;
        // The sums are kept in double because many small terms are added; they are narrowed to
        // float once, at the end.
        double top = 0.0, bot = 0.0;
        SunRays sun;
        // Needs no clearing between groups: fill makes trace_side write each slot below count
        // before the sums read it.
        double value[SunRays::kRays];
        // For 40 samples the groups are 0 to 15, 16 to 31 and 32 to 39; the last holds 16 rays
        // when two-sided.
        for (int32_t i0 = 0; i0 < n_samples; i0 += SunRays::kSamples) {
            // Leaving here skips the final store, so a cancelled primitive keeps its zeros instead
            // of a partial sum.
            if (cancelled.load(std::memory_order_relaxed)) return;
            const int32_t i1 = std::min(n_samples, i0 + SunRays::kSamples);
            // The callback ignores the generator: after the side's direction is drawn, a
            // single-band ray uses no more random numbers.
            sun.fill(g, p, i0, i1, sides, kRngSaltEnergyBalance, direct_sun, run.sun_dir, traced,
                     [&](int k, Vec3f from, Vec3f dir, Pcg32&) {
                         value[k] = static_cast<double>(w * trace_energy_balance_ray(queries, run, from, dir, traced));
                     });
            sun.trace(scene, width);
            for (int k = 0; k < sun.count; ++k) {
                // The sun is given as irradiance, so it takes the cosine and 1 / n but no factor
                // pi. With irradiance 800, cosine 0.5 and 64 samples a lit ray adds 6.25, and 64
                // lit rays add 400.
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
    // The rules of the Vulkan run, with this back end's label; the per-sample arrays hold as many bands as the run.
    check_positive_run_count(NativeBackend::embree, "energy balance", "n_bands", n_bands);
    check_positive_run_count(NativeBackend::embree, "energy balance", "n_samples", n_samples);
    check_positive_run_count(NativeBackend::embree, "energy balance", "max_depth", max_depth);
    const int64_t P = scene.n_primitives();
    const uint64_t nb = static_cast<uint64_t>(n_bands);
    // Computed in 64 bits, since bands times primitives can exceed an int32: 64 bands of 40
    // million primitives make 2.56 billion values.
    const uint64_t per_band = nb * static_cast<uint64_t>(P);
    require_span_length(sun_irradiance, nb, "sun_irradiance");
    require_span_length(sky_diffuse_radiance, nb, "sky_diffuse_radiance");
    require_span_length(sky_directional_table, nb * kSkyTableSize, "sky_directional_table");
    require_span_length(sw_albedos, per_band, "sw_albedos");
    // The split optics count only as a complete set. If one is missing, the others are neither
    // length-checked nor passed to the paths.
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
    // One value per primitive, shared by all bands, because whether a sun ray is blocked does not
    // depend on the band.
    result.sunlit_fraction.assign(static_cast<size_t>(P), 0.0f);
    if (P < 1) return;
    require_built(scene);
    const Vec3f sun_dir = checked_sun_direction(Vec3f{sun_dir_x, sun_dir_y, sun_dir_z}, "Embree energy balance sun direction");

    MultibandInputs run;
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
    const std::vector<PrimitiveGeometryRow> geometry = scene.traced_primitive_geometry();
    const EnergyBalanceScene queries{&scene, &geometry};
    const float w = kPi / static_cast<float>(n_samples);
    // Weight of the direct sun and of the sunlit count. Path radiance uses w, which carries the
    // additional factor pi.
    const float w1 = 1.0f / static_cast<float>(n_samples);

    // Per thread: the two sides' sums, each ray's radiance and the path's scratch, n_bands values each.
    struct BandArrays {
        std::vector<double> top, bot;
        std::vector<float> L, scratch;
    };
    // Indexed by worker number and allocated once before the run, so the workers neither share
    // these buffers nor allocate them per primitive.
    std::vector<BandArrays> per_thread(static_cast<size_t>(threads));
    for (BandArrays& a : per_thread) {
        a.top.resize(nb);
        a.bot.resize(nb);
        // Each of the group's 32 possible rays keeps all its bands until the sun packets are done:
        // 64 bands need 2048 floats.
        a.L.resize(SunRays::kRays * nb);
        a.scratch.resize(3 * nb);
    }
    std::vector<int64_t> rays;
    run_primitives(P, threads, stats, rays, [&](int t, int64_t p, int64_t& traced, const std::atomic<bool>& cancelled) {
        const PrimitiveGeometryRow& g = geometry[static_cast<size_t>(p)];
        const int sides = two_sided ? 2 : 1;
        BandArrays& a = per_thread[static_cast<size_t>(t)];
        double* top = a.top.data();
        double* bot = a.bot.data();
        // The buffers still hold the previous primitive's sums, so they are cleared for each new
        // one.
        std::fill(a.top.begin(), a.top.end(), 0.0);
        std::fill(a.bot.begin(), a.bot.end(), 0.0);
        double sunlit = 0.0;
        SunRays sun;
        // Rays are stored one after another, all bands of a ray together. With 10 bands, ray 2
        // starts at element 20.
        auto L = [&](int k) { return a.L.data() + static_cast<size_t>(k) * nb; };
        for (int32_t i0 = 0; i0 < n_samples; i0 += SunRays::kSamples) {
            if (cancelled.load(std::memory_order_relaxed)) return;
            const int32_t i1 = std::min(n_samples, i0 + SunRays::kSamples);
            // The path goes on drawing from the sample's stream, so the second side's draws start
            // where the first side's path stopped. The first side is traced before that, so its
            // values do not depend on two_sided.
            sun.fill(g, p, i0, i1, sides, kRngSaltRadiationField, run.sun != nullptr, run.sun_dir, traced,
                     [&](int k, Vec3f from, Vec3f dir, Pcg32& rng) {
                         // One scratch buffer per worker is enough, as the group's paths are
                         // traced one after another.
                         trace_radiation_field_path(queries, run, from, dir, L(k), a.scratch.data(), rng, traced);
                     });
            sun.trace(scene, width);
            for (int k = 0; k < sun.count; ++k) {
                double* acc = k % sides == 0 ? top : bot;
                for (int32_t b = 0; b < n_bands; ++b) acc[b] += static_cast<double>(w * L(k)[b]);
                if (sun.lit(k)) {
                    // A lit ray of either side adds 1 / n once, outside the band loop. With 64
                    // samples, 48 lit rays give 0.75.
                    sunlit += static_cast<double>(w1);
                    for (int32_t b = 0; b < n_bands; ++b)
                        acc[b] += static_cast<double>(run.sun[b] * w1 * sun.cosine[k]);
                }
            }
        }
        for (int32_t b = 0; b < n_bands; ++b) {
            // Results are band-major: with 100 primitives, band 2 of primitive 7 is at 207.
            // Workers hold different primitives, so their slots never overlap.
            const size_t k = static_cast<size_t>(b) * static_cast<size_t>(P) + static_cast<size_t>(p);
            result.top[k] = static_cast<float>(top[b]);
            if (two_sided) result.bot[k] = static_cast<float>(bot[b]);
        }
        result.sunlit_fraction[static_cast<size_t>(p)] = static_cast<float>(sunlit);
    });
}

}  // namespace vexa::embree
