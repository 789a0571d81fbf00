#pragma once
// Raw Embree closest-hit rate of random rays through a scene: the yardstick of the CPU transport benchmarks.
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "cpu/embree_scene_manager.hpp"

namespace vexa::bench {

// Rays/s of tracing the first `threads` sets of rays, each once and in order on a thread of its own; the hits of
// them all go to *hits when it is given.
inline double trace_ray_sets(const embree::EmbreeSceneManager& s, const std::vector<std::vector<ClosestHitRay>>& sets,
                             int threads, int64_t* hits = nullptr) {
    std::vector<int64_t> counts(static_cast<size_t>(threads), 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            int64_t h = 0;
            for (const ClosestHitRay& r : sets[static_cast<size_t>(t)])
                h += s.trace_closest_hit(r.origin, r.direction, r.t_min, r.t_max).hit;
            counts[static_cast<size_t>(t)] = h;
        });
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t rays = 0;
    int64_t total = 0;
    for (int t = 0; t < threads; ++t) {
        rays += sets[static_cast<size_t>(t)].size();
        total += counts[static_cast<size_t>(t)];
    }
    if (hits) *hits = total;
    return static_cast<double>(rays) / secs;
}

// Half the rays start above the canopy heading down, half inside the canopy volume heading anywhere.
inline double raw_embree_rate(const embree::EmbreeSceneManager& s, int threads, int64_t rays_per_thread, double* hit_fraction) {
    const auto [lo, hi] = s.aabb();
    std::vector<std::vector<embree::ClosestHitRay>> batches(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        std::mt19937 rng(1000 + t);
        std::uniform_real_distribution<float> ux(lo.x, hi.x), uy(lo.y, hi.y), uz(0.05f, hi.z);
        std::normal_distribution<float> nd;
        auto& b = batches[static_cast<size_t>(t)];
        b.resize(static_cast<size_t>(rays_per_thread));
        for (int64_t i = 0; i < rays_per_thread; ++i) {
            Vec3f d{nd(rng), nd(rng), nd(rng)};
            Vec3f o{ux(rng), uy(rng), 0.0f};
            if (i % 2 == 0) {
                o.z = hi.z + 1.0f;
                d.z = -std::fabs(d.z);
            } else {
                o.z = uz(rng);
            }
            b[static_cast<size_t>(i)].origin = o;
            b[static_cast<size_t>(i)].direction = normalize(d);
        }
    }
    int64_t hits = 0;
    const double rate = trace_ray_sets(s, batches, threads, &hits);
    *hit_fraction = static_cast<double>(hits) / static_cast<double>(threads * rays_per_thread);
    return rate;
}

}  // namespace vexa::bench
