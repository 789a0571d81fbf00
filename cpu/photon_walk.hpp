#pragma once
// The CPU forward and flux runs' photon walk: the shared walk on the CPU scene manager, photons handed out to
// worker threads in batches. The runs differ only in what they tally (a tally per photon, see
// scene/photon_walk_events.hpp).
#include <chrono>
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_source.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/photon_walk_events.hpp"

namespace vexa::embree {

// Per-thread band storage reused by every photon of the thread; a cache line apart from its neighbours'.
struct alignas(64) PhotonWalkScratch {
    std::vector<double> weights, absorbed;
};

// Traces photons 0 .. num_photons - 1 in batches on `threads` workers; each photon adds into the tally that
// make_tally(t) builds for it on thread t.
template <class MakeTally>
void walk_forward_photons(const EmbreeSceneManager& scene, const PhotonWalkSettings& cfg, bool turbid,
                          int64_t num_photons, int threads, const ProgressCallback& progress,
                          std::chrono::steady_clock::time_point start, MakeTally make_tally) {
    std::vector<PhotonWalkScratch> scratch(static_cast<size_t>(threads));
    const size_t nb = static_cast<size_t>(cfg.num_bands > 0 ? cfg.num_bands : 0);
    for (PhotonWalkScratch& s : scratch) {
        s.weights.assign(nb, 0.0);
        s.absorbed.assign(nb, 0.0);
    }
    run_photon_batches(num_photons, threads, progress, start, [&](int t, uint64_t index) {
        PhotonWalkScratch& s = scratch[static_cast<size_t>(t)];
        CpuPhotonWalker w(scene, cfg.num_bands);
        w.weights = s.weights.data();
        w.absorbed = s.absorbed.data();
        auto tally = make_tally(t);
        if (turbid) walk_forward_photon<true>(w, index, cfg, tally);
        else walk_forward_photon<false>(w, index, cfg, tally);
    });
}

}  // namespace vexa::embree
