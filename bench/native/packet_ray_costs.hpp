#pragma once
// What a packet saves inside Embree, for the rays a backward image traces: the camera rays of the image
// (16 neighbouring pixels of a row per packet), from their hits the sun shadow rays and cosine-sampled
// bounce rays, and from the bounce rays' hits the second ones, traced one by one and as 16-wide packets in
// that order on one thread. The
// packet tracer cannot beat the one-ray tracer by more than these ratios, whatever its own loop costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "physics/camera.hpp"
#include "physics/surface_models.hpp"

namespace vexa::bench {

struct BenchRay {
    Vec3f origin, direction;
};

// Nanoseconds per ray, one by one (packet = false) or as packets of 16; shadow rays ask for occlusion.
inline double ray_cost_ns(const embree::EmbreeSceneManager& s, const std::vector<BenchRay>& rays, bool shadow,
                          bool packet) {
    constexpr int W = 16;
    const auto t0 = std::chrono::steady_clock::now();
    int64_t hits = 0;
    if (!packet) {
        for (const BenchRay& r : rays)
            hits += shadow ? s.occluded_periodic(r.origin, r.direction, kShadowTMax)
                           : s.trace_closest_hit(r.origin, r.direction, kClosestHitTMin, kClosestHitTMax).hit;
    } else {
        bool active[W], occluded[W];
        Vec3f o[W], d[W];
        SurfaceHit h[W];
        for (size_t i = 0; i < rays.size(); i += W) {
            for (int k = 0; k < W; ++k) {
                active[k] = i + k < rays.size();
                const BenchRay& r = rays[active[k] ? i + k : i];
                o[k] = r.origin;
                d[k] = r.direction;
            }
            if (shadow) {
                s.occluded_periodic_packet<W>(active, o, d, kShadowTMax, occluded);
                hits += occluded[0];
            } else {
                s.trace_closest_hits<W>(active, o, d, kClosestHitTMin, kClosestHitTMax, h);
                hits += h[0].hit;
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return hits >= 0 ? 1e9 * secs / static_cast<double>(rays.size()) : 0.0;
}

// A bounce ray from hit h, cosine-distributed about its normal.
template <class Rng, class U>
inline BenchRay bounce_ray(const SurfaceHit& h, Rng& rng, U& u) {
    float pdf = 0.0f;
    const Vec3f wi = sample_cosine_hemisphere(u(rng), u(rng), &pdf);
    const Vec3f d = normalize(to_world(make_tangent_frame(h.normal), wi));
    return {spawn_ray_origin(h, d), d};
}

inline void print_packet_ray_costs(const embree::EmbreeSceneManager& s) {
    const SensorConfig& sc = s.sensor_config();
    const EmitterConfig& e = s.emitter();
    const Vec3f sun{e.direction[0], e.direction[1], e.direction[2]};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The rays of the camera hits, and those of the bounce rays' hits (the second sun shadow and bounce rays of
    // a path, whose origins lie wherever the first bounce took them).
    std::vector<BenchRay> camera, shadow, bounce, shadow2, bounce2;
    for (int32_t y = 0; y < sc.height; ++y)
        for (int32_t x = 0; x < sc.width; ++x) {
            BenchRay r;
            if (!generate_camera_ray(sc, x, y, u(rng), u(rng), &r.origin, &r.direction)) continue;
            camera.push_back(r);
            const SurfaceHit h = s.trace_closest_hit(r.origin, r.direction, kClosestHitTMin, kClosestHitTMax);
            if (!h.hit) continue;
            shadow.push_back({spawn_ray_origin(h, sun), sun});
            bounce.push_back(bounce_ray(h, rng, u));
            const SurfaceHit h2 =
                s.trace_closest_hit(bounce.back().origin, bounce.back().direction, kClosestHitTMin, kClosestHitTMax);
            if (!h2.hit) continue;
            shadow2.push_back({spawn_ray_origin(h2, sun), sun});
            bounce2.push_back(bounce_ray(h2, rng, u));
        }
    std::printf("  Embree alone, ns per ray, one by one / 16-wide packets (1 thread):");
    const struct {
        const char* name;
        const std::vector<BenchRay>* rays;
        bool shadow;
    } kinds[] = {{"camera", &camera, false},       {"sun shadow", &shadow, true},   {"bounce", &bounce, false},
                 {"second sun shadow", &shadow2, true}, {"second bounce", &bounce2, false}};
    for (const auto& k : kinds) {
        if (k.rays->empty()) continue;
        ray_cost_ns(s, *k.rays, k.shadow, false);  // warm-up
        // The faster of three turns each: on a shared machine one turn varies by a tenth or more.
        double one = 1e300, wide = 1e300;
        for (int turn = 0; turn < 3; ++turn) {
            one = std::min(one, ray_cost_ns(s, *k.rays, k.shadow, false));
            wide = std::min(wide, ray_cost_ns(s, *k.rays, k.shadow, true));
        }
        std::printf(" %s %.0f / %.0f (%.2fx);", k.name, one, wide, one / wide);
    }
    std::printf("\n");
}

}  // namespace vexa::bench
