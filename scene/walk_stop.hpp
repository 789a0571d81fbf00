#pragma once
// Ctrl-C inside a long walk. A walk through the periodic tiles can run for minutes on one path (a ray near the
// horizon crosses millions of tiles before it leaves the scene's heights), so CPU workers do not wait for the
// end of their row: the thread that checks for an interrupt sets the run's stop flag, and every walk reads it at
// each tile wrap (a relaxed load; a wrap costs a ray query) and ends there. The run's result is then thrown away.
// On a device no flag is seen: a GPU walk ends at the latest when its wraps reach the repetitions.
#include <cstdint>

#include "physics/hd.hpp"
#if !defined(__CUDA_ARCH__)
#include <atomic>
#endif

namespace vexa {

#if !defined(__CUDA_ARCH__)
// The stop flag of the run the calling thread works for (null: none).
inline thread_local const std::atomic<bool>* walk_stop_flag = nullptr;

// Points this thread's walks at a run's stop flag while it lives.
struct WalkStopScope {
    const std::atomic<bool>* saved;
    explicit WalkStopScope(const std::atomic<bool>& flag) : saved(walk_stop_flag) { walk_stop_flag = &flag; }
    ~WalkStopScope() { walk_stop_flag = saved; }
    WalkStopScope(const WalkStopScope&) = delete;
    WalkStopScope& operator=(const WalkStopScope&) = delete;
};
#endif

// Whether the run this walk belongs to has been asked to stop.
VEXA_HD inline bool walk_stopped() {
#if defined(__CUDA_ARCH__)
    return false;
#else
    const std::atomic<bool>* f = walk_stop_flag;
    return f != nullptr && f->load(std::memory_order_relaxed);
#endif
}

}  // namespace vexa
