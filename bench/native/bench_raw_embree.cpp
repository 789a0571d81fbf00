// Raw Embree closest-hit rate on the benchmark canopy, the yardstick of the CPU forward and flux photon runs
// (bench/bench_cpu_forward.py): rays/s on one thread pinned to CPU 0 (as the photon runs' one-core figures are
// taken under taskset -c 0) and on all threads unpinned, and the ratio of the two, for
//   random rays:   half from above the canopy heading down, half from inside its volume heading anywhere;
//   photon paths:  the very rays of the forward run's photon walks (sun and sky entries, then the scattered rays
//                  from the hit points), recorded once and traced again in the same order, so the figure is what
//                  the forward run would reach if Embree were all it did.
// Prints one JSON line. Arguments (optional): rays per thread of the random set, photons per thread of the path
// set, repeats (the best of them counts). For profilers: "forward", "per-leaf" or "flux", then photons and
// repeats, runs that photon run alone on the canopy (all threads; pin with taskset for one) and prints photons/s.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/native/canopy.hpp"
#include "bench/native/raw_embree_rate.hpp"
#include "cpu/flux_transport.hpp"
#include "cpu/forward_transport.hpp"
#include "cpu/photon_source.hpp"
#include "physics/cpu_threads.hpp"
#include "physics/rng.hpp"
#include "scene/photon_walk_events.hpp"

using namespace vexa;

namespace {

// The forward walk's ray queries, recorded as they are asked.
struct RecordingWalker : embree::CpuPhotonWalker {
    std::vector<ClosestHitRay>* rays = nullptr;
    using CpuPhotonWalker::CpuPhotonWalker;
    SurfaceHit closest(Vec3f o, Vec3f d) const {
        ClosestHitRay r;
        r.origin = o;
        r.direction = d;
        r.t_min = kClosestHitTMin;
        r.t_max = kClosestHitTMax;
        rays->push_back(r);
        return CpuPhotonWalker::closest(o, d);
    }
};

// A tally that keeps nothing: the walk alone decides the rays.
struct NullTally {
    template <class... A>
    void start(A&&...) {}
    template <class... A>
    void surface(A&&...) {}
    template <class... A>
    void collision(A&&...) {}
    template <class... A>
    void escape(A&&...) {}
};

// The rays of photons first .. first + count - 1 of a forward run with the benchmark's settings.
std::vector<ClosestHitRay> forward_rays(const embree::EmbreeSceneManager& s, uint64_t first, int64_t count) {
    const auto [X, Y] = embree::photon_run_extent(s, "forward");
    PhotonWalkSettings cfg;
    cfg.extent_x = X;
    cfg.extent_y = Y;
    cfg.power_per_photon = 1.0;
    cfg.prob_sun = 0.8f;
    cfg.num_bands = s.num_bands();
    cfg.max_depth = 16;
    cfg.rr_depth = 3;
    cfg.rng_salt = kRngSaltForwardPhotons;
    std::vector<double> weights(static_cast<size_t>(cfg.num_bands)), absorbed(weights.size());
    std::vector<ClosestHitRay> rays;
    RecordingWalker w(s, cfg.num_bands);
    w.weights = weights.data();
    w.absorbed = absorbed.data();
    w.rays = &rays;
    NullTally tally;
    for (int64_t i = 0; i < count; ++i) walk_forward_photon<false>(w, first + static_cast<uint64_t>(i), cfg, tally);
    return rays;
}

// Runs f with the calling thread (and so every thread it starts) on CPU 0 alone.
template <class F>
double on_cpu0(F f) {
    cpu_set_t saved, zero;
    pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
    CPU_ZERO(&zero);
    CPU_SET(0, &zero);
    pthread_setaffinity_np(pthread_self(), sizeof(zero), &zero);
    const double r = f();
    pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    return r;
}

template <class F>
double best_of(int repeats, F f) {
    double best = 0.0;
    for (int i = 0; i < repeats; ++i) best = std::max(best, f());
    return best;
}

// The photon runs of bench_cpu_forward.py, natively: photons/s of `repeats` runs after one warm-up.
int photon_run(const std::string& kind, int64_t photons, int repeats) {
    embree::EmbreeSceneManager s;
    bench::build_canopy(s, 64, 4);
    const std::vector<float> heights{0, 1, 2, 3, 4, 5, 6};
    auto once = [&] {
        if (kind == "flux") {
            OpticalFluxResult r;
            embree::optical_flux_cpu(r, s, 16, 16, photons, 4, 0.8f, 0, 16, 3, 0, {}, false);
        } else {
            OpticalForwardResult r;
            embree::optical_forward_cpu(r, s, 16, 16, heights, photons, 4, kind == "per-leaf", 0.8f, {}, 0, 16, 3, 0,
                                        {}, -1);
        }
    };
    once();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) once();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"run\": \"%s\", \"photons_per_s\": %.6g}\n", kind.c_str(),
                static_cast<double>(photons) * repeats / secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "forward" || std::string(argv[1]) == "per-leaf" ||
                     std::string(argv[1]) == "flux"))
        return photon_run(argv[1], argc > 2 ? std::atoll(argv[2]) : 1000000, argc > 3 ? std::atoi(argv[3]) : 5);
    const int64_t random_rays = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int64_t path_photons = argc > 2 ? std::atoll(argv[2]) : 250000;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const int threads = usable_cpu_count();

    embree::EmbreeSceneManager s;
    bench::build_canopy(s, 64, 4);

    double hit_fraction = 0.0;
    const double random_one =
        best_of(repeats, [&] { return on_cpu0([&] { return bench::raw_embree_rate(s, 1, random_rays, &hit_fraction); }); });
    const double random_all =
        best_of(repeats, [&] { return bench::raw_embree_rate(s, threads, random_rays, &hit_fraction); });

    // Each thread traces the rays of its own photons, as the forward run's workers do.
    std::vector<std::vector<ClosestHitRay>> sets(static_cast<size_t>(threads));
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                sets[static_cast<size_t>(t)] = forward_rays(s, static_cast<uint64_t>(t) * path_photons, path_photons);
            });
        for (auto& th : pool) th.join();
    }
    size_t path_rays = 0;
    for (const auto& v : sets) path_rays += v.size();
    const double rays_per_photon = static_cast<double>(path_rays) / static_cast<double>(threads * path_photons);
    const double paths_one = best_of(repeats, [&] { return on_cpu0([&] { return bench::trace_ray_sets(s, sets, 1); }); });
    const double paths_all = best_of(repeats, [&] { return bench::trace_ray_sets(s, sets, threads); });

    std::printf("{\"triangles\": %lld, \"threads\": %d, \"random_one\": %.6g, \"random_all\": %.6g, "
                "\"random_ratio\": %.4f, \"random_hit_fraction\": %.4f, \"paths_rays_per_photon\": %.4f, "
                "\"paths_one\": %.6g, \"paths_all\": %.6g, \"paths_ratio\": %.4f}\n",
                static_cast<long long>(s.n_primitives()), threads, random_one, random_all, random_all / random_one,
                hit_fraction, rays_per_photon, paths_one, paths_all, paths_all / paths_one);
    return 0;
}
