// CPU backward path tracer on the benchmark canopy: paths/s and rays/s at one and all threads, against
// the raw Embree closest-hit rate of random rays through the same scene.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/native/canopy.hpp"
#include "bench/native/raw_embree_rate.hpp"
#include "cpu/backward_driver.hpp"

using namespace vexa;
using Clock = std::chrono::steady_clock;

namespace {

embree::BackwardRunStats render(int pixels, int spp, int threads) {
    embree::EmbreeSceneManager s;
    bench::build_canopy(s, pixels, 4);
    embree::BackwardRunStats st;
    embree::optical_backward_cpu(s, spp, 16, 3, threads, {}, OpticalOutputs{}, &st);
    return st;
}

}  // namespace

int main(int argc, char** argv) {
    const int pixels = argc > 1 ? std::atoi(argv[1]) : 512;
    const int spp = argc > 2 ? std::atoi(argv[2]) : 32;
    const int single_pixels = argc > 3 ? std::atoi(argv[3]) : 256;
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    embree::EmbreeSceneManager s;
    const auto tb = Clock::now();
    bench::build_canopy(s, pixels, 4);
    std::printf("scene: %lld placed triangles, %lld unique, %d instances, built in %.3f s\n",
                static_cast<long long>(s.n_primitives()), static_cast<long long>(s.total_triangles()),
                s.num_instances(), std::chrono::duration<double>(Clock::now() - tb).count());
    embree::optical_backward_cpu(s, 1, 16, 3, all, {}, OpticalOutputs{});  // warm-up
    embree::BackwardRunStats full;
    embree::optical_backward_cpu(s, spp, 16, 3, all, {}, OpticalOutputs{}, &full);
    const double paths_s = full.paths / full.seconds, rays_s = full.rays / full.seconds;
    std::printf("path tracer, %dx%d, 4 bands, %d spp, %d threads: %.3f s, %.3g paths/s, %.3g rays/s (%.2f rays/path)\n",
                pixels, pixels, spp, full.threads, full.seconds, paths_s, rays_s,
                static_cast<double>(full.rays) / static_cast<double>(full.paths));
    double hit1 = 0, hitn = 0;
    const double raw1 = bench::raw_embree_rate(s, 1, 1000000, &hit1);
    const double rawn = bench::raw_embree_rate(s, all, 1000000, &hitn);
    std::printf("raw Embree closest hit, random rays: %.3g rays/s on 1 thread, %.3g rays/s on %d threads (hit %.2f)\n",
                raw1, rawn, all, hitn);
    std::printf("path tracer rays/s / raw Embree rays/s (%d threads): %.2f (goal >= 0.5)\n", all, rays_s / rawn);
    const embree::BackwardRunStats one = render(single_pixels, spp, 1);
    const embree::BackwardRunStats many = render(single_pixels, spp, std::min(all, 8));
    std::printf("%dx%d image: 1 thread %.3g rays/s, %d threads %.3g rays/s, speed-up %.2f (goal >= 6 at 8 threads)\n",
                single_pixels, single_pixels, one.rays / one.seconds, many.threads, many.rays / many.seconds,
                (many.rays / many.seconds) / (one.rays / one.seconds));
    return 0;
}
