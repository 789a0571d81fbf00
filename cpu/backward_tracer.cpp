/*
 * Connects callers to the path loop templates from the included header. A run picks an instruction
 * set with resolve_vector_isa, gets a group tracer for its packet width from
 * backward_group_tracer, and sizes each worker's PathScratch with reset_path_scratch before
 * tracing. The single-path functions run the same loop at width 1, and the sun walk reaches the
 * scene through a small adapter that also counts its ray queries.
 */
#include "cpu/backward_path_loop.hpp"

#include <stdexcept>

namespace vexa::embree {

namespace {

// The scene, its ray queries counted in `rays` (when given), as the walk towards the sun asks for it.
struct SunWalkScene {
    // Borrowed, and dereferenced unchecked by every method, so it must be set and outlive the
    // walk.
    const EmbreeSceneManager* scene = nullptr;
    int64_t* rays = nullptr;

    const RepetitiveConfig& rep() const { return scene->repetitive_config(); }
    bool beyond_heights(Vec3f o, Vec3f d) const { return scene->beyond_height_range(o, d); }
    SurfaceHit closest(Vec3f o, Vec3f d) const {
        // Counted before the query, so misses count too. The increment is not atomic: threads must
        // not share a counter.
        if (rays) ++*rays;
        return scene->trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
    }
    SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        if (rays) ++*rays;
        return scene->trace_closest_skipping(o, d, faces);
    }
    const OpticalTurbidMedium* media() const { return scene->optical_turbid_media().data(); }
    int32_t n_media() const { return static_cast<int32_t>(scene->optical_turbid_media().size()); }
    CrownTable crowns() const { return scene->crown_table(); }
    MergedMediaView merged() const { return scene->merged(); }
    // The embree:: qualifier is needed: the bare name would find this member, not the free
    // function.
    int32_t material_medium(int32_t id) const { return embree::material_medium(*scene, id); }
    ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return scene->find_enclosing_turbid_media(o, d); }
    void walk_cannot_go_on(int32_t cause) const { scene->run_guard().count_stopped_walks(cause); }
};

}  // namespace

void reset_path_scratch(PathScratch& ps, int32_t nb, const OpticalOutputs& out, int32_t lanes) {
    // Lane counts outside 1 to kMaxGroupPaths are clamped silently: 300 lanes of 3 bands give 256
    // * 3 = 768 throughput entries.
    const size_t b = static_cast<size_t>(nb), n = static_cast<size_t>(std::clamp(lanes, 1, kMaxGroupPaths));
    ps.n_bands = nb;
    // Emptied so that the next run's first group rebuilds the table from its own materials. The
    // ray and path counters, salt and camera are left as they are.
    ps.material_lanes.clear();
    // A max_output_order of 3 gives 5 slots per lane, so 4 lanes of 2 bands take 4 * 5 * 2 = 40
    // order entries.
    ps.n_slots = out.scattering_order ? out.max_output_order + 2 : 0;
    ps.throughput.assign(n * b, 1.0);
    ps.radiance.assign(n * b, 0.0);
    if (out.event_aov) ps.event_radiance.assign(n * kEventPlanes * b, 0.0);
    else ps.event_radiance.clear();
    if (out.scattering_order) ps.order_radiance.assign(n * static_cast<size_t>(ps.n_slots) * b, 0.0);
    else ps.order_radiance.clear();
}

bool vector_isa_supported(VectorIsa isa) {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    switch (isa) {
        case VectorIsa::baseline: return true;
        case VectorIsa::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case VectorIsa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
                   vector_isa_supported(VectorIsa::avx2);
        // `best` lands here too, as it names a choice rather than an instruction set.
        default: return false;
    }
#else
    return isa == VectorIsa::baseline;
#endif
}

VectorIsa resolve_vector_isa(VectorIsa requested) {
    if (requested != VectorIsa::best) {
        if (!vector_isa_supported(requested)) throw std::invalid_argument("this processor lacks the requested instruction set");
        return requested;
    }
    // Widest first: support for AVX-512 here implies support for AVX2, so the opposite order would
    // never choose AVX-512.
    if (vector_isa_supported(VectorIsa::avx512)) return VectorIsa::avx512;
    if (vector_isa_supported(VectorIsa::avx2)) return VectorIsa::avx2;
    return VectorIsa::baseline;
}

GroupTracer backward_group_tracer(bool turbid, int32_t width, VectorIsa isa) {
    // Width 1 skips both branches and runs the baseline loop whatever `isa` says, as does an
    // unresolved `best`.
    if (width > 1) {
        if (isa == VectorIsa::avx512) return path_loop_group_tracer_avx512(turbid, width);
        if (isa == VectorIsa::avx2) return path_loop_group_tracer_avx2(turbid, width);
    }
    return path_loop_group_tracer(turbid, width);
}

void trace_backward_path(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                         const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                         const OpticalOutputs& outputs, PathScratch& scratch) {
    // A group of one path with one pass: lane 0 maps to pixel x + 0 / 1 and pass + 0 % 1, so a
    // scratch of one lane is enough.
    trace_backward_paths<1>(scene, x, 1, y, pass, 1, acc, nb, max_depth, rr_depth, outputs, scratch);
}

void trace_backward_path_turbid(const EmbreeSceneManager& scene, int32_t x, int32_t y, int32_t pass,
                                const BackwardAccumulators& acc, int32_t nb, int32_t max_depth, int32_t rr_depth,
                                const OpticalOutputs& outputs, PathScratch& scratch) {
    trace_backward_paths_turbid<1>(scene, x, 1, y, pass, 1, acc, nb, max_depth, rr_depth, outputs, scratch);
}

TurbidSunPath trace_turbid_sun_path(const EmbreeSceneManager& scene, Vec3f start, Vec3f sun, ActiveMediaSet set,
                                    const ActiveMediaSet* tracked, int64_t* ray_count) {
    // The walk adds its queries to `ray_count` without resetting it, so a caller can total several
    // walks; null turns counting off.
    return walk_turbid_sun_path(SunWalkScene{&scene, ray_count}, start, sun, set, tracked);
}

}  // namespace vexa::embree
