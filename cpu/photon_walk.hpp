#pragma once
// The CPU forward and flux runs' photon walk: the shared walk on the CPU scene manager, photons handed out to
// worker threads in batches. The runs differ only in what they tally (a tally per photon, see
// scene/photon_walk_events.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_source.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/photon_walk_events.hpp"

namespace vexa::embree {

// Memory that no other thread's data shares: what one worker writes on every photon starts and ends on a
// boundary of this many bytes (two cache lines: the cores also fetch a line's neighbour in the pair). Small
// per-thread buffers allocated one after the other shared lines with the next thread's and moved them between
// the cores on every write.
constexpr size_t kThreadApart = 128;

template <class T>
struct ThreadApartAllocator {
    using value_type = T;
    ThreadApartAllocator() = default;
    template <class U>
    ThreadApartAllocator(const ThreadApartAllocator<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = (n * sizeof(T) + kThreadApart - 1) / kThreadApart * kThreadApart;
        return static_cast<T*>(::operator new(bytes > 0 ? bytes : kThreadApart, std::align_val_t(kThreadApart)));
    }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(kThreadApart)); }
    template <class U>
    bool operator==(const ThreadApartAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const ThreadApartAllocator<U>&) const { return false; }
};

// A worker's tally values.
using ThreadValues = std::vector<double, ThreadApartAllocator<double>>;

// Per-thread band storage (weights, then absorbed) reused by every photon of the thread.
class PhotonWalkScratch {
public:
    PhotonWalkScratch(int threads, int32_t num_bands)
        : half_(span(num_bands)), storage_(static_cast<size_t>(threads > 0 ? threads : 0) * 2 * half_, 0.0) {}
    double* weights(int t) { return storage_.data() + static_cast<size_t>(t) * 2 * half_; }
    double* absorbed(int t) { return weights(t) + half_; }

private:
    static size_t span(int32_t n) {
        constexpr size_t per = kThreadApart / sizeof(double);
        return (static_cast<size_t>(n > 0 ? n : 1) + per - 1) / per * per;
    }
    size_t half_;
    ThreadValues storage_;
};

// Traces photons 0 .. num_photons - 1 in batches on `threads` workers; each photon adds into the tally that
// make_tally(t) builds for it on thread t.
template <class MakeTally>
void walk_forward_photons(const EmbreeSceneManager& scene, const PhotonWalkSettings& cfg, bool turbid,
                          int64_t num_photons, int threads, const ProgressCallback& progress,
                          std::chrono::steady_clock::time_point start, MakeTally make_tally) {
    PhotonWalkScratch scratch(threads, cfg.num_bands);
    run_photon_batches(num_photons, threads, progress, start, [&](int t, uint64_t index) {
        CpuPhotonWalker w(scene, cfg.num_bands);
        w.weights = scratch.weights(t);
        w.absorbed = scratch.absorbed(t);
        auto tally = make_tally(t);
        if (turbid) walk_forward_photon<true>(w, index, cfg, tally);
        else walk_forward_photon<false>(w, index, cfg, tally);
    });
}

}  // namespace vexa::embree
