#pragma once
// A scene that cannot change under a run. Every transport and batch query holds a `SceneRunScope` on the
// scene manager's guard for as long as it reads the scene (including while it calls back into Python), and
// every mutating member of every scene manager calls `require_idle` first: a change asked for during a run,
// from a progress callback or from another thread, raises and changes nothing.
#include <atomic>
#include <stdexcept>
#include <string>

namespace vexa {

class SceneRunGuard {
public:
    SceneRunGuard() = default;
    SceneRunGuard(const SceneRunGuard&) = delete;
    SceneRunGuard& operator=(const SceneRunGuard&) = delete;

    void begin() const noexcept { active_.fetch_add(1, std::memory_order_acq_rel); }
    void end() const noexcept { active_.fetch_sub(1, std::memory_order_acq_rel); }
    bool running() const noexcept { return active_.load(std::memory_order_acquire) != 0; }

    // std::runtime_error "<manager>: the scene cannot be changed while a run is using it".
    void require_idle(const char* manager) const {
        if (running())
            throw std::runtime_error(std::string(manager) + ": the scene cannot be changed while a run is using it");
    }

private:
    mutable std::atomic<int> active_{0};
};

// Holds the guard for one run; runs nest.
class SceneRunScope {
public:
    explicit SceneRunScope(const SceneRunGuard& g) noexcept : guard_(g) { guard_.begin(); }
    ~SceneRunScope() { guard_.end(); }
    SceneRunScope(const SceneRunScope&) = delete;
    SceneRunScope& operator=(const SceneRunScope&) = delete;

private:
    const SceneRunGuard& guard_;
};

}  // namespace vexa
