#pragma once
// Native work with the interpreter lock released, so that the caller's other Python threads go on meanwhile.
//
// A binding reads and copies its arguments, takes its scene's run guard and builds its callbacks with the lock
// held, then runs the native work inside `without_gil` and builds its result after it. Progress callbacks
// (make_progress_callback) and the Ctrl-C check (the installed interrupt poll) take the lock back for their own
// length, on the calling thread.
//
// The objects a run uses (its scene manager, device context, simulator) are held by the calling thread for the
// run: another thread's run on any of them waits until it ends (Ctrl-C still answered), so two threads never
// drive one scene or one device queue at once. A run nested in one of this thread's callbacks may use them
// again. A thread that already holds objects and would have to wait for another thread's is refused instead
// (std::runtime_error kObjectsBusyText): that wait could close a cycle.
#include <pybind11/pybind11.h>

#include "scene/scene_run_guard.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace vexa::py_api {

inline constexpr const char* kObjectsBusyText =
    "a run started from a callback needs a scene or context that a run on another thread is using";

// An object a run holds; a scene manager's also with its run guard, which then refuses other threads' changes
// for as long as the object is held (SceneRunGuard::set_holder).
struct HeldObject {
    template <class T>
    HeldObject(const T* o) : object(o), guard(guard_of(o)) {}  // NOLINT: any object pointer converts

    const void* object;
    const SceneRunGuard* guard;

private:
    template <class T, class = void>
    struct HasGuard : std::false_type {};
    template <class T>
    struct HasGuard<T, std::void_t<decltype(std::declval<const T&>().run_guard())>> : std::true_type {};
    template <class T>
    static const SceneRunGuard* guard_of(const T* o) {
        if constexpr (HasGuard<T>::value) return o ? &o->run_guard() : nullptr;
        return nullptr;
    }
};

using HeldObjectList = std::vector<HeldObject>;

// The objects of a call held for its whole length, the interpreter lock kept: a call that reads or changes a
// scene with the lock held and releases it only for its native work (without_gil on the same objects) holds them
// from its first read, so that no other thread's run, build or Turbid call on them comes between its parts.
// Waits for another thread's hold with the lock released (Ctrl-C answered); refused as WithoutGil is.
class ObjectHold {
public:
    explicit ObjectHold(const HeldObjectList& objects);
    ~ObjectHold();
    ObjectHold(const ObjectHold&) = delete;
    ObjectHold& operator=(const ObjectHold&) = delete;

private:
    HeldObjectList held_;
};

class WithoutGil {
public:
    // Called with the lock held; returns with the objects (null entries skipped) held and the lock released. The
    // objects are taken before the lock goes (waiting for another thread's hold with it released), so a scene's
    // other threads find it held from the first moment of the native work.
    explicit WithoutGil(const HeldObjectList& objects) : hold_(objects) {}
    // Takes the lock again, then gives the objects back.
    ~WithoutGil() = default;
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    struct Released {  // counts this thread's released scopes for the Ctrl-C check
        Released();
        ~Released();
    };
    ObjectHold hold_;
    Released released_;
    pybind11::gil_scoped_release release_;
};

// f() with the lock released and `objects` held; the lock is back when it returns or throws.
template <class F>
auto without_gil(const HeldObjectList& objects, F&& f) -> std::invoke_result_t<F&> {
    const WithoutGil nogil(objects);
    return f();
}

// A build of `scene` (build, build_reuse_*, refit): runs `f` without the interpreter lock under a SceneChangeScope,
// holding the scene, so that other threads' changes are refused and their runs and Turbid calls wait for it. While a
// run (of this thread or another) uses the scene, the build is refused by the scene's own check, as every change is:
// waiting for another thread's run could wait for ever on a callback of that run that waits for this thread.
template <class Scene, class F>
void build_without_gil(Scene& scene, F&& f) {
    if (scene.run_guard().running()) return f();
    const ObjectHold hold({&scene});
    if (scene.run_guard().running()) return f();
    without_gil({&scene}, [&] {
        const SceneChangeScope change(scene.run_guard());
        f();
    });
}

// True on a thread inside `without_gil` (its lock released by a run, not by a callback's own code).
bool run_released_gil();

// The interrupt poll of the module: on the thread that called into the module, runs the pending signal handlers
// and throws their exception; a run that released the lock takes it back for that on the main thread (the only one
// that runs handlers), at most once a poll period; elsewhere (a run's workers) nothing.
void check_python_signals();
// Installs check_python_signals as the interrupt poll (at module start-up, with the lock held).
void install_interrupt_poll();

}  // namespace vexa::py_api
