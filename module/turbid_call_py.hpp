#pragma once
// One Turbid call on a scene. Its arguments can run Python code while they are read (`__array__`, `__getitem__`,
// `__float__`, mapping access), and that code can call the module again. So every Turbid function reads all of its
// arguments before it takes any reference into the scene's Turbid tables, and holds the scene's run guard from its
// first argument read until its own commit: a commit or scene change started meanwhile (from such code, a signal
// handler or another thread) is refused with the run-guard error, as during a transport, and the tables the call
// reads stay whole. Reading calls nest freely.
#include "module/native_run.hpp"
#include "scene/scene_run_guard.hpp"

namespace vexa::py_api {

// The call also holds the scene (ObjectHold) for its whole length: another thread's run, build or Turbid call on it
// waits, and the call's native work runs without the interpreter lock (without_gil on the scene).
class TurbidCallScope {
public:
    template <class Scene>
    explicit TurbidCallScope(const Scene& scene)
        : hold_({&scene}), guard_(&scene.run_guard()), scene_(guard_), stopped_before_(guard_->stopped_walks()) {
        guard_->begin();
    }
    ~TurbidCallScope() { release(); }
    TurbidCallScope(const TurbidCallScope&) = delete;
    TurbidCallScope& operator=(const TurbidCallScope&) = delete;

    // Just before the call's own commit, which requires an idle scene; no Python code runs in between.
    void release() noexcept {
        if (guard_ != nullptr) guard_->end();
        guard_ = nullptr;
    }

    // The walks through media that ended where they could not go on since the call began.
    StoppedWalks stopped_walks() const noexcept { return scene_->stopped_walks() - stopped_before_; }

private:
    ObjectHold hold_;
    const SceneRunGuard* guard_;
    const SceneRunGuard* scene_;
    StoppedWalks stopped_before_;
};

}  // namespace vexa::py_api
