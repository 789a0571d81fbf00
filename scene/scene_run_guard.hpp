#pragma once
// A scene that cannot change under a run. Every transport and batch query holds a `SceneRunScope` on the
// scene manager's guard for as long as it reads the scene (including while it calls back into Python), and
// every mutating member of every scene manager calls `require_idle` first: a change asked for during a run,
// from a progress callback or from another thread, raises and changes nothing.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scene/transport_records.hpp"

namespace vexa {

class SceneRunGuard {
public:
    SceneRunGuard() = default;
    SceneRunGuard(const SceneRunGuard&) = delete;
    SceneRunGuard& operator=(const SceneRunGuard&) = delete;

    void begin() const noexcept { active_.fetch_add(1, std::memory_order_acq_rel); }
    void end() const noexcept { active_.fetch_sub(1, std::memory_order_acq_rel); }
    bool running() const noexcept { return active_.load(std::memory_order_acquire) != 0; }

    // std::runtime_error "<manager>: the scene cannot be changed while a run is using it". The thread of a change in
    // progress (SceneChangeScope) changes the scene freely; every other thread is refused until it ends.
    void require_idle(const char* manager) const {
        if ((running() && !changing_here()) || held_elsewhere())
            throw std::runtime_error(std::string(manager) + ": the scene cannot be changed while a run is using it");
    }

    // A change (a build) that runs without the interpreter lock marks the scene for its length: the changing thread
    // alone may change it, and no run begins on another thread (kChangingText).
    bool changing_here() const noexcept { return changer_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    bool changing_elsewhere() const noexcept {
        const std::thread::id c = changer_.load(std::memory_order_acquire);
        return c != std::thread::id{} && c != std::this_thread::get_id();
    }
    // A thread that holds the scene for a run, build or Turbid call of its own, from before it lets the interpreter
    // lock go until it has it back: every other thread's change is refused meanwhile, also where the run's own
    // scope is not (yet, or for a moment) counted, as while it changes the scene itself. Set by the holding thread.
    void set_holder(std::thread::id holder) const noexcept { holder_.store(holder, std::memory_order_release); }
    bool held_elsewhere() const noexcept {
        const std::thread::id h = holder_.load(std::memory_order_acquire);
        return h != std::thread::id{} && h != std::this_thread::get_id();
    }
    static constexpr const char* kChangingText = "the scene is being built on another thread: wait for the build to end";

    // Instances moved after the scene was built and not yet refit: its structures and its records disagree, so
    // no run may begin until `refit_ias` (or `build`) puts them together again. Changed only while idle.
    void set_moves_pending(bool pending) noexcept { moves_pending_.store(pending, std::memory_order_release); }
    bool moves_pending() const noexcept { return moves_pending_.load(std::memory_order_acquire); }
    // Meshes or instances added to a built scene: its structures do not hold them, so no run may begin until
    // `build` takes them in (a run would leave the new geometry out). Changed only while idle.
    void set_added_since_build(bool added) noexcept { added_since_build_.store(added, std::memory_order_release); }
    bool added_since_build() const noexcept { return added_since_build_.load(std::memory_order_acquire); }
    // std::runtime_error kAddedSinceBuildText while geometry added since the build waits for one, else
    // kMovesPendingText while moves are pending. Every lane's runs check this before their own "not built" text.
    void require_placed() const {
        if (added_since_build()) throw std::runtime_error(kAddedSinceBuildText);
        if (moves_pending()) throw std::runtime_error(kMovesPendingText);
    }
    // A run started from inside another run on the same scene (or NVIDIA simulator): from its progress callback or a
    // signal handler polled during it. Every lane refuses it with this text (CallRunScope on the CPU).
    static constexpr const char* kRunInProgressText =
        "a run on this scene or simulator is already in progress: no run may start on them from inside it (from its "
        "progress callback or a signal handler)";
    // The run a Python call started on this scene, set by CallRunScope.
    mutable std::atomic<bool> call_run_{false};
    static constexpr const char* kAddedSinceBuildText =
        "meshes or instances were added after the last build, which its structures do not hold: call build()";
    static constexpr const char* kMovesPendingText =
        "instances were moved after the last build or refit: call refit_ias() (or build()) before a run";

    // Walks on this scene ended where they could not go on, by cause (kStopFacesAtPoint: too many faces at one
    // point, kStopMediaAtOnce: a media set full), over the scene's life; a run reports its own share through its
    // SceneRunScope.
    void count_stopped_walks(int32_t cause, uint64_t n = 1) const noexcept {
        if (n) (cause == 0 ? stopped_faces_ : stopped_media_).fetch_add(n, std::memory_order_relaxed);
    }
    void count_stopped_walks(const StoppedWalks& n) const noexcept {
        count_stopped_walks(0, n.faces_at_point);
        count_stopped_walks(1, n.media_at_once);
    }
    StoppedWalks stopped_walks() const noexcept {
        return StoppedWalks{stopped_faces_.load(std::memory_order_relaxed),
                            stopped_media_.load(std::memory_order_relaxed)};
    }

private:
    friend class SceneChangeScope;
    mutable std::atomic<int> active_{0};
    mutable std::atomic<std::thread::id> changer_{};
    mutable std::atomic<std::thread::id> holder_{};
    mutable std::atomic<uint64_t> stopped_faces_{0};
    mutable std::atomic<uint64_t> stopped_media_{0};
    std::atomic<bool> moves_pending_{false};
    std::atomic<bool> added_since_build_{false};
};

// Holds the guard for one run; runs nest. A run never begins on a scene with moves pending (require_placed).
class SceneRunScope {
public:
    explicit SceneRunScope(const SceneRunGuard& g) : guard_(placed(g)), stopped_before_(g.stopped_walks()) {
        guard_.begin();
    }
    ~SceneRunScope() { guard_.end(); }
    SceneRunScope(const SceneRunScope&) = delete;
    SceneRunScope& operator=(const SceneRunScope&) = delete;

    const SceneRunGuard& guard() const noexcept { return guard_; }

    // The walks that ended where they could not go on since the run began (runs on the scene at the same time
    // share the count).
    StoppedWalks stopped_walks() const noexcept { return guard_.stopped_walks() - stopped_before_; }

private:
    static const SceneRunGuard& placed(const SceneRunGuard& g) {
        if (g.changing_elsewhere()) throw std::runtime_error(SceneRunGuard::kChangingText);
        g.require_placed();
        return g;
    }
    const SceneRunGuard& guard_;
    StoppedWalks stopped_before_;
};

// The run a Python call starts on a scene (on the CPU lane; the device lanes hold their own run flag with the same
// text): a second one begun before it ends, from its callbacks, is refused (kRunInProgressText). Runs nested inside
// the native code (a joint solve's transports) take no CallRunScope.
class CallRunScope {
public:
    explicit CallRunScope(const SceneRunGuard& g) : flag_(g.call_run_) {
        if (flag_.exchange(true)) throw std::runtime_error(SceneRunGuard::kRunInProgressText);
    }
    ~CallRunScope() { flag_.store(false); }
    CallRunScope(const CallRunScope&) = delete;
    CallRunScope& operator=(const CallRunScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

// A change of the whole scene by this thread (a build) while it runs without the interpreter lock: other threads'
// changes are refused and their runs do not begin until it ends. Begun on an idle scene.
class SceneChangeScope {
public:
    explicit SceneChangeScope(const SceneRunGuard& g) noexcept : guard_(g) {
        guard_.changer_.store(std::this_thread::get_id(), std::memory_order_release);
        guard_.begin();
    }
    ~SceneChangeScope() {
        guard_.end();
        guard_.changer_.store(std::thread::id{}, std::memory_order_release);
    }
    SceneChangeScope(const SceneChangeScope&) = delete;
    SceneChangeScope& operator=(const SceneChangeScope&) = delete;

private:
    const SceneRunGuard& guard_;
};

// A run's own change of the scene it holds (a solve publishing its temperatures, putting the scene's inputs
// back): the run's hold is lifted for the length of one C++ call that runs no Python code, so only another
// run's hold refuses the change.
class SceneRunOwnChange {
public:
    explicit SceneRunOwnChange(const SceneRunScope& run) noexcept : guard_(run.guard()) { guard_.end(); }
    ~SceneRunOwnChange() { guard_.begin(); }
    SceneRunOwnChange(const SceneRunOwnChange&) = delete;
    SceneRunOwnChange& operator=(const SceneRunOwnChange&) = delete;

private:
    const SceneRunGuard& guard_;
};

// A run that holds `Scene` for its whole length and changes only the scene's primitive thermal inputs itself (the
// closures' lanes derive from it). Each publish comes before a transport: Ctrl-C is checked there too, so a run
// of many short transports still ends between two of them.
template <class Scene>
struct SceneHeldRun {
    Scene& scene;
    SceneRunScope run{scene.run_guard()};

    int64_t n_primitives() const { return scene.n_primitives(); }
    void set_emissivities(std::vector<float> values) {
        const SceneRunOwnChange own(run);
        scene.set_primitive_emissivities(std::move(values));
    }
    void publish(const std::vector<float>& temperature) {
        poll_interrupt();
        const SceneRunOwnChange own(run);
        scene.set_primitive_temperatures(temperature);
    }
};

}  // namespace vexa
