"""Runs leave the interpreter to the caller's other threads: a run releases the interpreter lock while its native
code works and takes it back for its progress callbacks and its Ctrl-C checks, on every back end. Two threads run
two scenes side by side; two threads on one scene take turns, and a run started from a callback on a scene that
another thread is running is refused.

The interpreter's switch interval is set beyond any run here, so a thread that holds the lock for a whole run lets
no other thread in at all: each test counts what the other thread did between the run's progress reports."""
import contextlib
import sys
import threading
import time

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import lambertian_plane


@contextlib.contextmanager
def no_preemption():
    """Threads switch only where one blocks or lets the lock go (a native run that releases it, time.sleep)."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


class Lane:
    """A back end's scene factory, a run of many reported steps and a longer one (the longer on a new scene)."""

    def __init__(self, name, make, run, long_run):
        self.name, self.make, self.run, self.long_run = name, make, run, long_run


@pytest.fixture(params=["cpu", pytest.param("vulkan", marks=pytest.mark.vulkan), "nvidia"])
def lane(request):
    if request.param == "cpu":
        return Lane("cpu", vx.EmbreeSceneManager, lambda s, progress: vx.simulate_cpu(s, spp=24, progress=progress),
                    lambda s: vx.simulate_cpu(s, spp=24 * 40))
    if request.param == "vulkan":
        ctx = request.getfixturevalue("vk_context")
        shader = request.getfixturevalue("trace_shader")
        # Forward photons in batches, each batch reported.
        return Lane("vulkan", lambda: vx.VulkanSceneManager(ctx, shader),
                    lambda s, progress: s.simulate_flux(4, 4, 16000, 1, progress=progress),
                    lambda s: s.simulate_flux(4, 4, 16000 * 40, 1))
    ctx = request.getfixturevalue("optix_context")
    ptx = request.getfixturevalue("ptx_dir")
    simulators = {}  # one per scene: a simulator runs one scene at a time

    def run(s, progress, spp=80):
        # Batches of 16 samples per pixel, each reported.
        return simulators.setdefault(id(s), vx.Simulator(ctx, ptx)).simulate(s, spp=spp, progress=progress)

    return Lane("nvidia", lambda: vx.SceneManager(ctx), run, lambda s: run(s, None, 80 * 40))


def plane(lane):
    return lambertian_plane([0.3], pixels=48, make_scene=lane.make)[0]


def test_python_thread_runs_while_a_run_goes_on(lane):
    # Steps long enough for the other thread to be woken while the run's native code works, on a busy machine too.
    scene = lambertian_plane([0.3], pixels=192 if lane.name == "cpu" else 48, make_scene=lane.make)[0]
    state = {"count": 0, "stop": False}
    seen = []  # the other thread's count at each progress report

    def spin():
        while not state["stop"]:
            state["count"] += 1
            if state["count"] % 1000 == 0:
                time.sleep(0)  # lets the lock go now and then, so the run's callbacks get it back

    other = threading.Thread(target=spin)
    with no_preemption():
        other.start()
        try:
            lane.run(scene, lambda done, total, ms: seen.append(state["count"]))
        finally:
            state["stop"] = True
            other.join()
    # Between two reports the run is in its native code; the other thread counted there.
    assert len(seen) >= 4 and seen[-1] > seen[0], seen


def test_two_threads_run_two_scenes_side_by_side(lane):
    """A long run on one thread and a run of many short steps on another: the long one is seen under way from the
    short one's reports (a run that held the lock throughout would be seen either not started or finished)."""
    short, long_ = plane(lane), plane(lane)
    alone = lane.run(short, None)
    started, state, seen = threading.Event(), {"long": "not started"}, []

    def long_run():
        state["long"] = "under way"
        started.set()
        state["result"] = lane.long_run(long_)
        state["long"] = "finished"

    def report(done, total, ms):
        if not seen:
            started.wait(60)  # the long run is about to start
        seen.append(state["long"])

    other = threading.Thread(target=long_run)
    with no_preemption():
        other.start()
        try:
            result = lane.run(short, report)
        finally:
            other.join()
    assert "under way" in seen[1:], seen
    key = "payload" if "payload" in alone else "downwelling"
    np.testing.assert_array_equal(result[key], alone[key])
    assert state["result"][key].shape == alone[key].shape


def test_two_threads_on_one_scene_take_turns_and_a_callback_cannot_wait_for_another_thread(lane):
    scene, other_scene = plane(lane), plane(lane)
    alone = lane.run(scene, None)
    key = "payload" if "payload" in alone else "downwelling"
    in_run, nested_done = threading.Event(), threading.Event()
    outcome = {}

    def first_report(done, total, ms):
        if not in_run.is_set():
            in_run.set()
            # Held here while the other thread tries a run from its own callback on this scene.
            nested_done.wait(60)

    def nested(done, total, ms):
        if "nested" not in outcome:
            try:
                lane.run(scene, None)
                outcome["nested"] = "ran"
            except RuntimeError as e:
                outcome["nested"] = str(e)
            nested_done.set()

    def second():
        in_run.wait(60)
        lane.run(other_scene, nested)
        # Not from a callback: waits for the first thread's run, then runs.
        outcome["turn"] = lane.run(scene, None)

    t = threading.Thread(target=second)
    t.start()
    try:
        first = lane.run(scene, first_report)
    finally:
        nested_done.set()
        t.join()
    assert outcome["nested"] == "a run started from a callback needs a scene or context that a run on another " \
                                "thread is using"
    np.testing.assert_array_equal(first[key], alone[key])
    np.testing.assert_array_equal(outcome["turn"][key], alone[key])
