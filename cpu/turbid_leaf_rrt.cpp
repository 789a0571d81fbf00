/*
 * Computes the light reaching both faces of leaf samples by handing the samples to worker threads
 * that trace rays backwards. The request and the scene's tables are first gathered into one
 * read-only run description, and a small adapter lets the shared ray code query the scene. Workers
 * claim samples from an atomic counter, sum the rays of a band and write their own entries of the
 * result. The pointers in the run description are borrowed, so the request and the scene must stay
 * unchanged until the workers have been joined.
 */
#include "cpu/turbid_leaf_rrt.hpp"

#include <algorithm>
#include <atomic>

#include "cpu/photon_threads.hpp"
#include "scene/turbid_leaf_events.hpp"

namespace vexa::embree {

namespace {

// The shared transport's closest-hit question, answered by Embree.
struct TurbidLeafScene {
    const EmbreeSceneManager* scene;
    SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return scene->trace_closest_skipping(o, d, faces);
    }
    ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return scene->find_enclosing_turbid_media(o, d); }
    MergedMediaView merged() const { return scene->merged(); }
    bool beyond_heights(Vec3f o, Vec3f d) const { return scene->beyond_height_range(o, d); }
    // Stopped walks are reported to the scene's run guard, which the workers share.
    void walk_cannot_go_on(int32_t cause) const { scene->run_guard().count_stopped_walks(cause); }
};

// Limits a table length to what an int32_t holds: 3,000,000,000 entries are reported as
// 2147483647, where a plain cast could turn negative.
int32_t clamped_count(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, 2147483647u)); }

}  // namespace

TurbidLeafRrtResult turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuView& v) {
    TurbidLeafRrtResult r;
    // Negative counts become 0 here, before they size the arrays. Being 64-bit, n and nb also keep
    // the product n x nb from overflowing 32 bits.
    const int64_t n = std::max<int32_t>(v.n_samples, 0), nb = std::max<int32_t>(v.n_bands, 0);
    r.top.assign(static_cast<size_t>(n * nb), 0.0f);
    r.bottom.assign(static_cast<size_t>(n * nb), 0.0f);
    r.direct_top.assign(static_cast<size_t>(n * nb), 0.0f);
    r.direct_bottom.assign(static_cast<size_t>(n * nb), 0.0f);
    r.sunlit_probability.assign(static_cast<size_t>(n), 0.0f);
    // An empty request returns arrays of the right size, filled with zeros, without checking the
    // sun or starting a thread.
    if (n < 1 || nb < 1) return r;
    // Checked before normalize below and on the calling thread, so a bad direction is reported
    // before any worker exists.
    checked_sun_direction(v.sun_direction, "turbid leaf RRT sun direction");

    TurbidLeafRun run;
    run.rep = scene.repetitive_config();
    run.medium_ids = v.medium_ids;
    run.instance_ids = v.instance_ids;
    run.active_medium_offsets = v.active_medium_offsets;
    run.active_medium_ids = v.active_medium_ids;
    run.active_instance_ids = v.active_instance_ids;
    run.n_bands = v.n_bands;
    run.rays_per_sample = v.rays_per_sample;
    run.max_depth = v.max_depth;
    run.sun_irradiance = v.sun_irradiance;
    run.sky_diffuse_radiance = v.sky_diffuse_radiance;
    run.sky_directional_table = v.sky_directional_table;
    run.medium_reflectance = v.medium_reflectance;
    run.medium_back_reflectance = v.medium_back_reflectance;
    run.medium_transmittance = v.medium_transmittance;
    run.thermal_mode = v.thermal_mode;
    run.instance_lw_radiance = v.instance_lw_radiance;
    run.instance_emissivity = v.instance_emissivity;
    run.sun = normalize(v.sun_direction);
    run.media = scene.optical_turbid_media().data();
    run.n_media = scene.num_optical_turbid_media();
    run.n_instances = scene.num_instances();
    run.materials = scene.materials().data();
    run.n_materials = clamped_count(scene.materials().size());
    // A scene without spectral parameters is passed as null, so the null check tells the shared
    // code there is no table.
    run.spectral = scene.spectral_params().empty() ? nullptr : scene.spectral_params().data();
    run.sky = scene.sky_config();
    run.material_media = scene.material_medium_ids().data();
    run.n_material_media = clamped_count(scene.material_medium_ids().size());
    run.prim_temperatures = scene.get_primitive_temperatures().data();
    run.n_prim_temperatures = clamped_count(scene.get_primitive_temperatures().size());
    run.prim_emissivities = scene.get_primitive_emissivities().data();
    run.n_prim_emissivities = clamped_count(scene.get_primitive_emissivities().size());
    const TurbidLeafScene tracer{&scene};

    const int threads = resolve_thread_count(v.threads);
    // The seed is mixed before it is combined with the constant, so neighbouring seeds do not give
    // neighbouring salts.
    const uint64_t salt = kRngSaltTurbidLeafRrt ^ mix64(v.seed);
    alignas(64) std::atomic<int64_t> counter{0};
    alignas(64) WorkerGroup group;
    // Each sample is claimed by one worker, which alone writes its entries of the five arrays.
    run_worker_threads(threads, group, [&](int) {
        for (;;) {
            if (group.cancelled.load(std::memory_order_relaxed)) break;
            // Samples are claimed singly, unlike the photon blocks: one sample stands for bands x
            // rays walks, so the counter is touched rarely.
            const int64_t s = counter.fetch_add(1);
            if (s >= n) break;
            const Vec3f u{v.positions[3 * s], v.positions[3 * s + 1], v.positions[3 * s + 2]};
            // The given position is moved into the frame the scene is traced in; p_error carries
            // the uncertainty of that step to the ray code.
            const Vec3f p = to_traced(scene.frame(), u), p_error = given_point_error(u, p);
            const Vec3f nrm = normalize(Vec3f{v.normals[3 * s], v.normals[3 * s + 1], v.normals[3 * s + 2]});
            const ActiveMediaSet start = turbid_leaf_initial_media(run, s, scene.merged());
            if (!media_told(start)) {  // every ray of the sample is a walk that cannot go on
                // Counts the rays that will not be traced, for example 3 bands x 64 rays = 192.
                // The sample's results stay at their initial zeros.
                const uint64_t rays = static_cast<uint64_t>(nb) * static_cast<uint64_t>(std::max(v.rays_per_sample, 0));
                scene.run_guard().count_stopped_walks(untold_cause(start), rays);
                continue;
            }
            for (int32_t b = 0; b < nb; ++b) {
                // Band-major index: with 100 samples, band 2 of sample 7 lies at 2 x 100 + 7 =
                // 207.
                const size_t k = static_cast<size_t>(b * n + s);
                // Summed in double so that many small float contributions are not lost to
                // rounding; converted back once at the end.
                double top = 0.0, bottom = 0.0;
                for (int32_t j = 0; j < v.rays_per_sample; ++j) {
                    // A long sample ends early once the run stops (an error or Ctrl-C); its result is dropped.
                    if ((j & 63) == 0 && group.cancelled.load(std::memory_order_relaxed)) break;
                    const TurbidLeafRayValues e =
                        turbid_leaf_ray(tracer, run, p, p_error, nrm, start, static_cast<uint64_t>(s), b, j, salt);
                    top += static_cast<double>(e.top);
                    bottom += static_cast<double>(e.bottom);
                    // Without a direct-sun answer the ray adds only its two face values, and the
                    // fields read below are skipped.
                    if (!e.direct_set) continue;
                    (e.direct_top_face ? top : bottom) += static_cast<double>(e.sun);
                    // The direct value is assigned, not summed, so it does not grow with the
                    // number of rays.
                    if (e.direct > 0.0f) (e.direct_top_face ? r.direct_top : r.direct_bottom)[k] = e.direct;
                    // The array has one entry per sample, so only band 0 fills it.
                    if (b == 0) r.sunlit_probability[static_cast<size_t>(s)] = e.sunlit;
                }
                // The sums are stored as they are, with no division by the ray count at this
                // level.
                r.top[k] = static_cast<float>(top);
                r.bottom[k] = static_cast<float>(bottom);
            }
        }
    });
    // Reached only when no worker failed, because run_worker_threads rethrows after joining; a
    // partly filled result is not returned.
    return r;
}

}  // namespace vexa::embree
