// Multiband energy-balance radiation on the benchmark canopy: primitives x samples per second on all
// threads, the speed-up of all threads over one, and the rays/s of the run against the raw Embree
// closest-hit rate of random rays through the same scene.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/native/canopy.hpp"
#include "bench/native/raw_embree_rate.hpp"
#include "cpu/energy_balance_radiation.hpp"
#include "physics/cpu_threads.hpp"

using namespace vexa;

namespace {

// Times the CPU energy-balance radiation solver on a generated canopy and prints throughput.
// Material optics are first expanded into per-primitive arrays, which every multiband run then
// reads; the single-band run makes its own flat albedo instead. One scene serves the full run, the
// raw ray rate it is divided by, and the packet comparison, so those ratios compare like with
// like. A second, separately built scene with its own optics serves the thread scaling. This band
// count sizes the canopy's spectra and is also the stride for reading them back, so the two must
// stay equal.
constexpr int kBands = 4;

// Per-primitive optics of the canopy materials, band-major: soil, two-sided leaves, bark.
struct CanopyOptics {
    // The first three hold one value per band and primitive, with all primitives of band 0 first;
    // sun and sky hold one value per band.
    std::vector<float> reflectance, back_reflectance, transmittance, sun, sky;
};

// Expands the scene's compact spectra, stored as consecutive blocks of kBands values, into one
// value per band and primitive. The blocks are read in the order soil, leaf front, leaf back, leaf
// transmittance, bark, sun, sky, so the spectra need at least 7 * 4 = 28 entries.
CanopyOptics canopy_optics(const embree::EmbreeSceneManager& s) {
    const std::vector<float>& spec = s.spectral_params();
    const std::vector<PrimitiveGeometryRow> geo = s.primitive_geometry();
    const size_t P = geo.size();
    CanopyOptics o;
    o.reflectance.assign(kBands * P, 0.0f);
    o.back_reflectance.assign(kBands * P, 0.0f);
    o.transmittance.assign(kBands * P, 0.0f);
    for (int b = 0; b < kBands; ++b) {
        for (size_t p = 0; p < P; ++p) {
            // For band 2 and primitive 5 of 1000 this is 2 * 1000 + 5 = 2005.
            const size_t k = static_cast<size_t>(b) * P + p;
            switch (geo[p].material_id) {
                case 1:  // leaves: front, back, transmittance blocks
                    o.reflectance[k] = spec[kBands + b];
                    o.back_reflectance[k] = spec[2 * kBands + b];
                    // In band 2 this reads entry 3 * 4 + 2 = 14. Soil and bark never write
                    // transmittance, so they keep the zero from the assign above and stay opaque.
                    o.transmittance[k] = spec[3 * kBands + b];
                    break;
                case 2:  // bark
                    o.reflectance[k] = o.back_reflectance[k] = spec[4 * kBands + b];
                    break;
                // Any material id other than 1 and 2 lands here.
                default:  // soil
                    o.reflectance[k] = o.back_reflectance[k] = spec[b];
            }
        }
        // Outside the primitive loop, so one value is appended per band. The spectrum entry is
        // scaled by 1000 for the sun and by 100 for the sky.
        o.sun.push_back(1000.0f * spec[5 * kBands + b]);
        o.sky.push_back(100.0f * spec[6 * kBands + b]);
    }
    return o;
}

embree::EnergyBalanceRunStats run(const embree::EmbreeSceneManager& s, const CanopyOptics& o, int samples,
                                  int threads, int32_t packet_width = 0) {
    using embree::FloatSpan;
    // A span carries just a pointer and a length, so the optics must stay alive and unresized
    // until the solver returns.
    auto span = [](const std::vector<float>& v) { return FloatSpan{v.data(), v.size()}; };
    EnergyBalanceRadiationResult r;
    embree::EnergyBalanceRunStats st;
    const auto t0 = std::chrono::steady_clock::now();
    embree::radiation_field_process_cpu(r, s, kBands, samples, 8, span(o.sun), span(o.sky), FloatSpan{}, 0.3f, 0.2f,
                                        0.93f, true, FloatSpan{}, span(o.reflectance), span(o.back_reflectance),
                                        span(o.transmittance), threads, &st, packet_width);
    // The whole call: the primitive table and the result included.
    st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return st;
}

// The single-band shortwave run (one ray per sample side and its sun ray), for the packet comparison.
double run_single_band(const embree::EmbreeSceneManager& s, int samples, int threads, int32_t packet_width) {
    using embree::FloatSpan;
    // The same albedo for every primitive, so this run needs no material lookup.
    const std::vector<float> albedo(static_cast<size_t>(s.n_primitives()), 0.3f);
    const float sun = 900.0f, sky = 40.0f;
    EnergyBalanceRadiationResult r;
    const auto t0 = std::chrono::steady_clock::now();
    // Sun and sky are spans of length one over the locals above. No stats are requested, which is
    // why only the elapsed time is returned.
    embree::energy_balance_radiation_cpu(r, s, samples, 8, kShortwaveBand, FloatSpan{&sun, 1},
                                         FloatSpan{&sky, 1}, 0.0f, 0.3f, 0.2f, 0.93f, true,
                                         FloatSpan{albedo.data(), albedo.size()}, FloatSpan{}, FloatSpan{},
                                         FloatSpan{}, threads, nullptr, packet_width);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 4;
    const int small_subdiv = argc > 2 ? std::atoi(argv[2]) : 3;
    const int all = vexa::usable_cpu_count();

    embree::EmbreeSceneManager s;
    bench::build_canopy(s, 64, kBands);
    const CanopyOptics optics = canopy_optics(s);
    const double P = static_cast<double>(s.n_primitives());
    std::printf("scene: %lld primitives, %d instances; multiband run, %d bands, %d samples per side, two-sided, "
                "max_depth 8\n",
                static_cast<long long>(s.n_primitives()), s.num_instances(), kBands, samples);
    // The result is dropped; this keeps first-call costs out of the timed run that follows.
    run(s, optics, 1, all);  // warm-up
    const embree::EnergyBalanceRunStats full = run(s, optics, samples, all);
    const double rays_s = static_cast<double>(full.rays) / full.seconds;
    // The divisor is primitives times samples per side, not doubled for the two sides, so the rays
    // per primitive sample cover both sides.
    std::printf("all %d threads: %.3f s, %.3g primitives x samples/s, %.3g rays/s (%.2f rays per primitive sample)\n",
                full.threads, full.seconds, P * samples / full.seconds, rays_s,
                static_cast<double>(full.rays) / (P * samples));
    double hit = 0;
    const double raw = bench::raw_embree_rate(s, all, 1000000, &hit);
    std::printf("raw Embree closest hit, random rays: %.3g rays/s on %d threads (hit %.2f)\n", raw, all, hit);
    std::printf("energy-balance rays/s / raw Embree rays/s: %.2f (goal >= 0.5; the run's rays include its "
                "shadow queries)\n",
                rays_s / raw);

    // Sun rays one by one against packets (a primitive's samples share the sun direction).
    const int packet_samples = std::max(samples, 16);
    // Width 0 selects packets and width 1 traces the sun rays singly. All else is equal, so the
    // ratio of seconds is the speed-up.
    const embree::EnergyBalanceRunStats packets = run(s, optics, packet_samples, all, 0);
    const embree::EnergyBalanceRunStats single = run(s, optics, packet_samples, all, 1);
    std::printf("multiband, %d samples, sun rays one by one: %.3f s; as packets: %.3f s; speed-up %.2f\n",
                packet_samples, single.seconds, packets.seconds, single.seconds / packets.seconds);
    const double sb_packets = run_single_band(s, packet_samples, all, 0);
    const double sb_single = run_single_band(s, packet_samples, all, 1);
    std::printf("single band, %d samples, sun rays one by one: %.3f s; as packets: %.3f s; speed-up %.2f\n",
                packet_samples, sb_single, sb_packets, sb_single / sb_packets);

    // Scaling on a lighter canopy, so that the single-thread run stays short.
    embree::EmbreeSceneManager small;
    bench::build_canopy(small, 64, kBands, 8, small_subdiv);
    // Optics are indexed by primitive, so the arrays of the larger canopy cannot be reused here.
    const CanopyOptics small_optics = canopy_optics(small);
    const double Ps = static_cast<double>(small.n_primitives());
    // Capped at 8 to match the printed goal; with fewer usable CPUs the speed-up is for that
    // smaller count.
    const int many_threads = std::min(all, 8);
    const embree::EnergyBalanceRunStats one = run(small, small_optics, 2 * samples, 1);
    const embree::EnergyBalanceRunStats many = run(small, small_optics, 2 * samples, many_threads);
    // Both rates share the same numerator, so their ratio reduces to one.seconds / many.seconds: 8
    // s against 1.25 s would print 6.40.
    const double rate1 = Ps * 2 * samples / one.seconds, rate_n = Ps * 2 * samples / many.seconds;
    std::printf("%lld primitives, %d samples: 1 thread %.3g primitives x samples/s, %d threads %.3g, speed-up %.2f "
                "(goal >= 6 at 8 threads)\n",
                static_cast<long long>(small.n_primitives()), 2 * samples, rate1, many.threads, rate_n,
                rate_n / rate1);
    return 0;
}
