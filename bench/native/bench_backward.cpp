// CPU backward path tracer: the one-ray tracer against the packet tracer on the plane-and-trees scene and
// on the benchmark canopy (paths/s, seconds for the image, and what packets save inside Embree alone),
// paths/s and rays/s at one and all threads, and the raw Embree closest-hit rate of random rays through
// the canopy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/native/canopy.hpp"
#include "bench/native/packet_ray_costs.hpp"
#include "bench/native/raw_embree_rate.hpp"
#include "cpu/backward_driver.hpp"
#include "physics/cpu_threads.hpp"
#include "scene/coincident_surfaces.hpp"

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

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// FNV-1a over the bytes of the radiance plane: equal images print equal hashes, so a change meant to keep the
// image can be checked against the figures of the code before it.
uint64_t image_hash(const OpticalBackwardResult& r) {
    uint64_t h = 1469598103934665603ull;
    const auto* b = reinterpret_cast<const unsigned char*>(r.radiance.data());
    for (size_t i = 0; i < r.radiance.size() * sizeof(float); ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

embree::BackwardRunStats run(const embree::EmbreeSceneManager& s, int spp, int depth, int threads, int width,
                             double* cpu_seconds = nullptr, uint64_t* hash = nullptr,
                             OpticalBackwardResult* image = nullptr) {
    embree::BackwardRunStats st;
    OpticalOutputs out;
    out.standard_error = true;
    const double c0 = process_cpu_seconds();
    OpticalBackwardResult r = embree::optical_backward_cpu(s, spp, depth, 3, threads, {}, out, &st,
                                                           kRngSaltBackwardImage, width);
    if (cpu_seconds) *cpu_seconds = process_cpu_seconds() - c0;
    if (hash) *hash = image_hash(r);
    if (image) *image = std::move(r);
    return st;
}

// Where the packet image is not the one-ray image bit for bit: how far apart they are in standard errors.
void print_image_difference(const OpticalBackwardResult& one, const OpticalBackwardResult& wide) {
    size_t differ = 0;
    double largest = 0.0, sum = 0.0;
    for (size_t i = 0; i < one.radiance.size() && i < wide.radiance.size(); ++i) {
        if (one.radiance[i] == wide.radiance[i]) continue;
        ++differ;
        const double se = std::max(1e-30, static_cast<double>(one.standard_error[i]));
        const double z = std::fabs(static_cast<double>(one.radiance[i]) - wide.radiance[i]) / se;
        largest = std::max(largest, z);
        sum += z;
    }
    std::printf("  packet vs one-ray image: %zu of %zu values differ; |difference| / standard error: largest %.3g, "
                "mean over those %.3g\n", differ, one.radiance.size(), largest, differ ? sum / differ : 0.0);
}

// The one-ray tracer and the packet tracer on one scene in the same run.
void compare(const char* name, const embree::EmbreeSceneManager& s, int spp, int depth, int threads) {
    run(s, 1, depth, threads, 1);  // warm-up
    // Two rounds in turn, the faster of each kept, and paths per processor second as well: on a shared
    // machine both vary less than one wall-clock rate.
    double cpu_one = 1e300, cpu_wide = 1e300;
    embree::BackwardRunStats one, wide;
    uint64_t hash_one = 0, hash_wide = 0;
    OpticalBackwardResult image_one, image_wide;
    for (int round = 0; round < 2; ++round) {
        double c = 0.0;
        const embree::BackwardRunStats a = run(s, spp, depth, threads, 1, &c, &hash_one, &image_one);
        if (round == 0 || a.seconds < one.seconds) one = a;
        cpu_one = std::min(cpu_one, c);
        const embree::BackwardRunStats b = run(s, spp, depth, threads, 0, &c, &hash_wide, &image_wide);
        if (round == 0 || b.seconds < wide.seconds) wide = b;
        cpu_wide = std::min(cpu_wide, c);
    }
    const SensorConfig& sc = s.sensor_config();
    std::printf("%s, %dx%d, %d spp, depth %d, %d threads:\n", name, sc.width, sc.height, spp, depth, one.threads);
    std::printf("  one-ray tracer:     %.3g paths/s, %.3f s for the image (%.3g paths per CPU s)\n",
                one.paths / one.seconds, one.seconds, one.paths / cpu_one);
    std::printf("  packet tracer (%2d): %.3g paths/s, %.3f s for the image (%.3g paths per CPU s)\n",
                wide.packet_width, wide.paths / wide.seconds, wide.seconds, wide.paths / cpu_wide);
    std::printf("  packet / one-ray: %.2f (per CPU s: %.2f)\n", (wide.paths / wide.seconds) / (one.paths / one.seconds),
                cpu_one / cpu_wide);
    std::printf("  image hash: one-ray %016llx, packet %016llx\n", static_cast<unsigned long long>(hash_one),
                static_cast<unsigned long long>(hash_wide));
    print_image_difference(image_one, image_wide);
    bench::print_packet_ray_costs(s);
}

// Time stamp counter ticks per nanosecond, and the ticks one read adds to a timed query (the query's time runs
// from the end of its first read to the end of its second).
double ticks_per_ns() {
    const auto t0 = Clock::now();
    const uint64_t k0 = embree::tick_count();
    while (Clock::now() - t0 < std::chrono::milliseconds(50)) {
    }
    const uint64_t k1 = embree::tick_count();
    return static_cast<double>(k1 - k0) / std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double ticks_per_read() {
    constexpr int kReads = 1 << 20;
    const uint64_t k0 = embree::tick_count();
    for (int i = 0; i < kReads; ++i) embree::tick_count();
    return static_cast<double>(embree::tick_count() - k0) / kReads;
}

uint64_t total_calls(const embree::QueryKindCounts& c) {
    uint64_t n = 0;
    for (int k = 0; k < embree::kQueryKinds; ++k) n += c.calls[k];
    return n;
}

// Per path sample, the queries between counts a and b by kind: calls, rays, rays per call, ns per ray and per path.
void print_query_kinds(const embree::QueryKindCounts& a, const embree::QueryKindCounts& b, double paths, double tpn) {
    static const char* names[embree::kQueryKinds] = {"one-ray hit",          "one-ray occlusion", "camera packet",
                                                     "closest-hit packet",   "occlusion packet",
                                                     "next-tile occlusion"};
    for (int k = 0; k < embree::kQueryKinds; ++k) {
        const double calls = static_cast<double>(b.calls[k] - a.calls[k]);
        if (calls == 0) continue;
        const double rays = static_cast<double>(b.rays[k] - a.rays[k]);
        const double ns = static_cast<double>(b.ticks[k] - a.ticks[k]) / tpn;
        std::printf("    %-20s %.3f calls, %.3f rays (%.2f per call), %.0f ns per ray, %.0f ns\n", names[k],
                    calls / paths, rays / paths, rays / calls, ns / std::max(1.0, rays), ns / paths);
    }
}

// One thread: paths per CPU second of both tracers (best of three untimed runs) and, with query timing on (best
// of three more), per path sample the time inside Embree and outside it (hit decoding, sun and sky terms,
// scattering, roulette, accumulation), and the queries by kind. The time stamp reads of the timing cost time of
// their own, more for the one-ray tracer's many queries: the untimed figures are the ones to compare, and the
// Embree figure includes about one read per query.
void split(const char* name, const embree::EmbreeSceneManager& s, int spp, int depth, bool packet_only = false) {
    std::printf("  %s, 1 thread, %d spp, per path sample:\n", name, spp);
    double untimed[2] = {};
    embree::QueryKindCounts kinds[2][2];
    double timed_paths[2] = {};
    const double tpn = ticks_per_ns(), read_ns = ticks_per_read() / tpn;
    for (int width : {1, 0}) {
        if (packet_only && width == 1) continue;
        const int w = width == 1 ? 0 : 1;
        embree::set_query_timing(false);
        double best_untimed = 1e300;
        uint64_t hash = 0;
        for (int round = 0; round < 3; ++round) {
            double c = 0.0;
            const embree::BackwardRunStats st = run(s, spp, depth, 1, width, &c, &hash);
            best_untimed = std::min(best_untimed, c / static_cast<double>(st.paths));
        }
        untimed[w] = best_untimed;
        embree::set_query_timing(true);
        double best_cpu = 1e300;
        embree::BackwardRunStats best;
        kinds[w][0] = embree::query_kind_counts();
        for (int round = 0; round < 3; ++round) {
            double c = 0.0;
            const embree::BackwardRunStats st = run(s, spp, depth, 1, width, &c);
            timed_paths[w] += static_cast<double>(st.paths);
            if (c < best_cpu) best_cpu = c, best = st;
        }
        kinds[w][1] = embree::query_kind_counts();
        embree::set_query_timing(false);
        const double n = static_cast<double>(best.paths);
        const double calls = static_cast<double>(total_calls(kinds[w][1]) - total_calls(kinds[w][0])) / timed_paths[w];
        std::printf("   %s: %.3g paths per CPU s, %.0f ns untimed (image %016llx); timed %.0f ns: Embree %.0f "
                    "(%.1f queries, ~%.0f of it time stamp reads), outside %.0f\n",
                    width == 1 ? "one-ray" : "packet ", 1.0 / best_untimed, 1e9 * best_untimed,
                    static_cast<unsigned long long>(hash), 1e9 * best_cpu / n, 1e9 * best.query_seconds / n, calls,
                    calls * read_ns, 1e9 * (best_cpu - best.query_seconds) / n);
        print_query_kinds(kinds[w][0], kinds[w][1], timed_paths[w], tpn);
    }
    if (!packet_only) std::printf("   packet / one-ray (untimed, per CPU s): %.2f\n", untimed[0] / untimed[1]);
}

// Packet tracer paths/s at 1 and at `threads` threads, wall clock and per CPU second.
void scaling(const char* name, const embree::EmbreeSceneManager& s, int spp, int depth, int threads) {
    double rate[2], cpu_rate[2];
    int n[2] = {1, threads};
    for (int i = 0; i < 2; ++i) {
        double best = 0.0, best_cpu = 0.0;
        for (int round = 0; round < 2; ++round) {
            double c = 0.0;
            const embree::BackwardRunStats st = run(s, spp * n[i], depth, n[i], 0, &c);
            best = std::max(best, st.paths / st.seconds);
            best_cpu = std::max(best_cpu, st.paths / c);
        }
        rate[i] = best, cpu_rate[i] = best_cpu;
    }
    std::printf("  %s, packet tracer: 1 thread %.3g paths/s, %d threads %.3g paths/s, speed-up %.2f (per CPU s %.3g / "
                "%.3g)\n", name, rate[0], threads, rate[1], rate[1] / rate[0], cpu_rate[0], cpu_rate[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const int pixels = argc > 1 ? std::atoi(argv[1]) : 512;
    const int spp = argc > 2 ? std::atoi(argv[2]) : 32;
    const int single_pixels = argc > 3 ? std::atoi(argv[3]) : 256;
    const int trees_spp = argc > 4 ? std::atoi(argv[4]) : 1024;
    const int all = vexa::usable_cpu_count();
    // A fifth argument "split" ("split-packet"): the one-thread split on plane-and-trees alone (of the packet
    // tracer alone), for profilers; "split-canopy" ("split-canopy-packet") the same on the canopy.
    const std::string mode = argc > 5 ? argv[5] : "";
    const bool split_only = mode == "split" || mode == "split-packet";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // "costs-canopy" ("costs-trees"): what packets save inside Embree alone on the canopy (plane and trees).
    if (mode == "costs-canopy" || mode == "costs-trees") {
        embree::EmbreeSceneManager s;
        if (mode == "costs-canopy") bench::build_canopy(s, pixels, 4);
        else bench::build_plane_and_trees(s, 256);
        bench::print_packet_ray_costs(s);
        return 0;
    }
    if (mode == "split-canopy" || mode == "split-canopy-packet") {
        embree::EmbreeSceneManager s;
        bench::build_canopy(s, pixels, 4);
        split("canopy", s, std::max(1, spp / 8), 16, mode == "split-canopy-packet");
        return 0;
    }
    // "once-canopy" ("once-canopy-packet"): one run of the one-ray (packet) tracer on one thread, for
    // instruction counts under valgrind.
    if (mode == "once-canopy" || mode == "once-canopy-packet" || mode == "once-trees" || mode == "once-trees-packet") {
        const bool trees = mode.rfind("once-trees", 0) == 0;
        embree::EmbreeSceneManager s;
        if (trees) bench::build_plane_and_trees(s, 256);
        else bench::build_canopy(s, pixels, 4);
        uint64_t hash = 0;
        const embree::BackwardRunStats st =
            trees ? run(s, std::max(1, trees_spp / 16), 64, 1, mode == "once-trees" ? 1 : 0, nullptr, &hash)
                  : run(s, std::max(1, spp / 8), 16, 1, mode == "once-canopy" ? 1 : 0, nullptr, &hash);
        std::printf("%lld paths, %lld rays, width %d, image %016llx\n", static_cast<long long>(st.paths),
                    static_cast<long long>(st.rays), st.packet_width, static_cast<unsigned long long>(hash));
        return 0;
    }
    if (split_only) {
        embree::EmbreeSceneManager trees;
        bench::build_plane_and_trees(trees, 256);
        split("plane and trees", trees, std::max(1, trees_spp / 16), 64, mode == "split-packet");
        return 0;
    }

    {
        embree::EmbreeSceneManager trees;
        bench::build_plane_and_trees(trees, 256);
        compare("plane and trees", trees, trees_spp, 64, all);
        split("plane and trees", trees, std::max(1, trees_spp / 16), 64);
        scaling("plane and trees", trees, std::max(1, trees_spp / 64), 64, std::min(all, 8));
    }

    embree::EmbreeSceneManager s;
    const auto tb = Clock::now();
    bench::build_canopy(s, pixels, 4);
    std::printf("scene: %lld placed triangles, %lld unique, %d instances, built in %.3f s\n",
                static_cast<long long>(s.n_primitives()), static_cast<long long>(s.total_triangles()),
                s.num_instances(), std::chrono::duration<double>(Clock::now() - tb).count());
    {
        const auto tc = Clock::now();
        const std::vector<char> flags = coincident_instances(s.description());
        std::printf("coincident surfaces: %lld of %zu instances may coincide, found in %.3f s\n",
                    static_cast<long long>(std::count(flags.begin(), flags.end(), 1)), flags.size(),
                    std::chrono::duration<double>(Clock::now() - tc).count());
    }
    compare("canopy", s, spp, 16, all);
    split("canopy", s, std::max(1, spp / 8), 16);
    embree::BackwardRunStats full = run(s, spp, 16, all, 0);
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
