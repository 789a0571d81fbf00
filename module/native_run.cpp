#include "module/native_run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "scene/transport_records.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

struct Holder {
    std::thread::id owner;
    int depth = 0;
};

// Which thread holds which object, and how many of its runs nest on it.
struct HeldObjects {
    std::mutex mutex;
    std::condition_variable freed;
    std::unordered_map<const void*, Holder> by_object;
};

HeldObjects& held_objects() {
    static HeldObjects* h = new HeldObjects();  // never destroyed: runs may end during interpreter exit
    return *h;
}

std::atomic<unsigned long> main_thread_ident{0};
thread_local int released_depth = 0;   // nested `without_gil` scopes on this thread
thread_local int objects_held_here = 0;
// The last time a released run of this thread took the lock back for a Ctrl-C check; a new release checks at once.
thread_local std::chrono::steady_clock::time_point last_signal_check{};

bool all_free(const HeldObjects& h, const HeldObjectList& objects) {
    const std::thread::id me = std::this_thread::get_id();
    for (const HeldObject& o : objects) {
        const auto it = h.by_object.find(o.object);
        if (it != h.by_object.end() && it->second.owner != me) return false;
    }
    return true;
}

void mark_taken(HeldObjects& h, const HeldObjectList& objects) {
    for (const HeldObject& o : objects) {
        Holder& e = h.by_object[o.object];
        e.owner = std::this_thread::get_id();
        if (++e.depth == 1 && o.guard != nullptr) o.guard->set_holder(e.owner);
    }
    objects_held_here += static_cast<int>(objects.size());
}

// Takes the objects if no other thread holds any of them; refuses (kObjectsBusyText) if this thread holds others.
bool try_take(const HeldObjectList& objects) {
    HeldObjects& h = held_objects();
    const std::lock_guard<std::mutex> lock(h.mutex);
    if (!all_free(h, objects)) {
        if (objects_held_here > 0) throw std::runtime_error(kObjectsBusyText);
        return false;
    }
    mark_taken(h, objects);
    return true;
}

void take(const HeldObjectList& objects) {
    HeldObjects& h = held_objects();
    std::unique_lock<std::mutex> lock(h.mutex);
    for (;;) {
        if (all_free(h, objects)) break;
        if (objects_held_here > 0) throw std::runtime_error(kObjectsBusyText);
        h.freed.wait_for(lock, std::chrono::milliseconds(kInterruptPollMs));
        // Ctrl-C ends the wait too (the poll takes the interpreter lock: never under this mutex).
        lock.unlock();
        poll_interrupt();
        lock.lock();
    }
    mark_taken(h, objects);
}

// Takes the objects as a run that released the lock (Ctrl-C answered while waiting); counts one more release scope.
void take_released(const HeldObjectList& objects) {
    ++released_depth;
    try {
        take(objects);
    } catch (...) {
        --released_depth;
        throw;
    }
}

HeldObjectList distinct(const HeldObjectList& objects) {
    HeldObjectList out;
    for (const HeldObject& o : objects) {
        bool seen = o.object == nullptr;
        for (const HeldObject& h : out) seen = seen || h.object == o.object;
        if (!seen) out.push_back(o);
    }
    return out;
}

void give_back(const HeldObjectList& objects) noexcept {
    HeldObjects& h = held_objects();
    {
        const std::lock_guard<std::mutex> lock(h.mutex);
        for (const HeldObject& o : objects) {
            const auto it = h.by_object.find(o.object);
            if (it == h.by_object.end() || --it->second.depth != 0) continue;
            if (o.guard != nullptr) o.guard->set_holder(std::thread::id{});
            h.by_object.erase(it);
        }
        objects_held_here -= static_cast<int>(objects.size());
    }
    h.freed.notify_all();
}

}  // namespace

WithoutGil::Released::Released() {
    if (released_depth == 0) last_signal_check = {};
    ++released_depth;
}

WithoutGil::Released::~Released() { --released_depth; }

ObjectHold::ObjectHold(const HeldObjectList& objects) : held_(distinct(objects)) {
    if (try_take(held_)) return;
    // Another thread holds one of them: wait with the lock released, as a run would.
    const py::gil_scoped_release release;
    take_released(held_);
    --released_depth;
}

ObjectHold::~ObjectHold() { give_back(held_); }

bool run_released_gil() { return released_depth > 0 && !PyGILState_Check(); }

void check_python_signals() {
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return;
    }
    if (released_depth == 0) return;
    // Only the main thread runs signal handlers; there the lock is taken back at most once a poll period, as
    // waiting for it can take a switch interval while another thread runs Python code.
    if (PyThread_get_thread_ident() != main_thread_ident.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_signal_check < std::chrono::milliseconds(kInterruptPollMs)) return;
    last_signal_check = now;
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void install_interrupt_poll() {
    main_thread_ident.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    set_interrupt_poll(&check_python_signals);
}

}  // namespace vexa::py_api
