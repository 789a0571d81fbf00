"""Runs leave the interpreter to the caller's other threads: a run releases the interpreter lock while its native
code works and takes it back for its progress callbacks and its Ctrl-C checks, on every back end. Two threads run
two scenes side by side; two threads on one scene take turns, and a run started from a callback on a scene that
another thread is running is refused.

The interpreter's switch interval is set beyond any run here, so a thread that holds the lock for a whole run lets
no other thread in at all: each test counts what the other thread did between the run's progress reports."""
import contextlib
import functools
import gc
import operator
import sys
import threading
import time

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import lambertian_plane


@contextlib.contextmanager
def no_preemption():
    """Threads switch only where one blocks or lets the lock go (a native run that releases it, time.sleep). The
    collector is off meanwhile: a finalizer it ran (an earlier test's file or process object) could block in the
    calling thread before its run holds the scene, and the other thread's changes would then come first."""
    previous = sys.getswitchinterval()
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)
        if was_enabled:
            gc.enable()


class Lane:
    """A back end's scene factory, a run of many reported steps and a longer one (the longer on a new scene)."""

    def __init__(self, name, make, run, long_run):
        self.name, self.make, self.run, self.long_run = name, make, run, long_run


@pytest.fixture(params=["cpu", pytest.param("vulkan", marks=pytest.mark.vulkan), "nvidia"])
def lane(request):
    if request.param == "cpu":
        return Lane("cpu", vx.EmbreeSceneManager, lambda s, progress: vx.simulate_cpu(s, spp=24, progress=progress),
                    lambda s, progress: vx.simulate_cpu(s, spp=24 * 40, progress=progress))
    if request.param == "vulkan":
        ctx = request.getfixturevalue("vk_context")
        shader = request.getfixturevalue("trace_shader")
        # Forward photons in batches, each batch reported.
        return Lane("vulkan", lambda: vx.VulkanSceneManager(ctx, shader),
                    lambda s, progress: s.simulate_flux(4, 4, 16000, 1, progress=progress),
                    lambda s, progress: s.simulate_flux(4, 4, 16000 * 40, 1, progress=progress))
    ctx = request.getfixturevalue("optix_context")
    ptx = request.getfixturevalue("ptx_dir")
    simulators = {}  # one per scene: a simulator runs one scene at a time

    def run(s, progress, spp=80):
        # Batches of 16 samples per pixel, each reported.
        return simulators.setdefault(id(s), vx.Simulator(ctx, ptx)).simulate(s, spp=spp, progress=progress)

    return Lane("nvidia", lambda: vx.SceneManager(ctx), run, lambda s, progress: run(s, progress, 80 * 40))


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
    """A long run on one thread and a run of many short steps on another go on together: the short run's first
    report waits for the long run's first, and the long run's first waits for the short run's second. Runs that
    shut each other out for their whole length (a lock held from start to end) meet neither wait. Whether a run lets
    the interpreter go during its native work is the spinning thread's test above; this one hangs on no clock."""
    short, long_ = plane(lane), plane(lane)
    alone = lane.run(short, None)
    long_reported, short_second = threading.Event(), threading.Event()
    state, seen, waited = {"long": "not started"}, [], {}

    def long_report(done, total, ms):
        if not long_reported.is_set():
            long_reported.set()
            waited["long"] = short_second.wait(60)

    def long_run():
        state["long"] = "under way"
        state["result"] = lane.long_run(long_, long_report)
        state["long"] = "finished"

    def report(done, total, ms):
        if not seen:
            waited["short"] = long_reported.wait(60)
        seen.append(state["long"])
        if len(seen) == 2:
            short_second.set()

    other = threading.Thread(target=long_run)
    with no_preemption():
        other.start()
        try:
            result = lane.run(short, report)
        finally:
            short_second.set()
            other.join()
    assert waited == {"short": True, "long": True}, (waited, seen)
    assert seen[:2] == ["under way", "under way"], seen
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


def test_a_finished_run_gives_back_everything_it_held(lane):
    """A run gives back its scene, context and simulator when it ends, on every lane: a run from a callback on
    another thread (which may never wait for another thread) then uses them at once, and that thread may change the
    scene. Each outcome is a refusal or not, decided at once: nothing here waits on a clock."""
    scene = plane(lane)
    alone = lane.run(scene, None)
    key = "payload" if "payload" in alone else "downwelling"
    outcome = {}

    def nested(done, total, ms):
        if "nested" not in outcome:
            try:
                outcome["nested"] = lane.run(scene, None)[key]
            except RuntimeError as e:
                outcome["nested"] = str(e)

    def other():
        # A CPU scene of this thread's own (made here: a build holds its scene too), held by its run.
        vx.simulate_cpu(lambertian_plane([0.3], pixels=8)[0], spp=4, progress=nested)
        try:
            scene.set_sky(-1)
            outcome["change"] = "accepted"
        except RuntimeError as e:
            outcome["change"] = str(e)

    t = threading.Thread(target=other, daemon=True)
    t.start()
    # Only a guard against a hang (an object made where a lost hold's object lay is waited for by a thread that
    # holds nothing yet): the outcomes below are what is checked.
    t.join(120)
    assert not t.is_alive(), "the other thread's run waits for an object nobody runs"
    assert isinstance(outcome["nested"], np.ndarray), outcome
    np.testing.assert_array_equal(outcome["nested"], alone[key])
    assert outcome["change"] == "accepted", outcome


def advanced_during(call, attempts=5, prepare=None):
    """How far a pure-Python thread counted while `call` ran: nothing when the call held the interpreter lock
    throughout (no preemption), something when it let the lock go for its native work. A few attempts, so that a
    busy machine's slow wake-up of the other thread is not taken for a held lock. `prepare`, when given, runs
    before each attempt, uncounted, and gives the call its argument."""
    for _ in range(attempts):
        args = () if prepare is None else (prepare(),)
        state = {"count": 0, "stop": False}

        def spin():
            while not state["stop"]:
                state["count"] += 1
                if state["count"] % 1000 == 0:
                    time.sleep(0)  # lets the lock go now and then, so the call gets it back

        other = threading.Thread(target=spin)
        with no_preemption():
            other.start()
            try:
                before = state["count"]
                call(*args)
                counted = state["count"] - before
            finally:
                state["stop"] = True
                other.join()
        if counted > 0:
            return counted
    return 0


def grid_mesh(n, z=0.0):
    """An n x n grid of squares (2 n^2 triangles) over the unit square: a build of some length."""
    x, y = np.meshgrid(np.linspace(0.0, 1.0, n + 1, dtype=np.float32), np.linspace(0.0, 1.0, n + 1, dtype=np.float32))
    v = np.stack([x.ravel(), y.ravel(), np.full(x.size, z, np.float32)], 1)
    i = np.arange(n * n)
    a = (i // n) * (n + 1) + i % n
    t = np.concatenate([np.stack([a, a + 1, a + n + 2], 1), np.stack([a, a + n + 2, a + n + 1], 1)]).astype(np.int32)
    return v, np.tile(np.float32([0, 0, 1]), (len(v), 1)), t


def grid_scene(make, n=300, build=True):
    s = make()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5]))
    v, normals, t = grid_mesh(n)
    s.add_instance(s.add_mesh(v, normals, t, s.add_material(0, 0)), 0.0, 0.0, 0.0)
    if build:
        s.build()
    return s


def lane_maker(request, lane):
    if lane == "cpu":
        return vx.EmbreeSceneManager
    if lane == "vulkan":
        ctx, shader = request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader")
        return lambda: vx.VulkanSceneManager(ctx, shader)
    ctx = request.getfixturevalue("optix_context")
    return lambda: vx.SceneManager(ctx)


def released_build(request, lane):
    s = grid_scene(lane_maker(request, lane), build=False)
    return s.build


def released_trace(request, lane):
    s = grid_scene(lane_maker(request, lane), n=4)
    n = 400_000
    rng = np.random.default_rng(5)
    origins = np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), np.ones(n)]).astype(np.float32)
    directions = np.tile(np.float32([0, 0, -1]), (n, 1))
    return lambda: s.trace_closest(origins, directions)


def released_physiology(request, lane):
    from test_physiology import physiology_request
    target = {"cpu": vx.EmbreeSceneManager, "vulkan": lane_maker(request, "vulkan")}.get(lane)
    target = target() if target else vx.Simulator(request.getfixturevalue("optix_context"),
                                                   request.getfixturevalue("ptx_dir"))
    call = getattr(vx, {"cpu": "solve_physiology_cpu", "vulkan": "solve_physiology_vulkan",
                        "nvidia": "solve_physiology_optix"}[lane])
    # Few elements, many iterations: large arrays would let the lock go in NumPy's own copies of them.
    r = physiology_request(n=400, nb=1)
    r.update(max_iterations=50_000, tolerance=1e-38)
    return lambda: call(target, r)


def released_turbid_domain(request, lane):
    import os
    from test_turbid_processes_vulkan import box_scene
    from turbid_shapes import boxes_domain, sampling_config
    s = box_scene(lane_maker(request, lane)())
    domain = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=2.0)
    config = sampling_config(budget=20_000, per_cell=20_000)
    if lane == "cpu":
        return lambda: vx._build_turbid_domain_embree(s, domain, config)
    if lane == "vulkan":
        ctx = request.getfixturevalue("vk_context")
        sampler = os.path.join(os.path.dirname(request.getfixturevalue("trace_shader")), "turbid_sampling.spv")
        return lambda: vx._build_turbid_domain_vulkan(ctx, s, sampler, domain, config)
    ctx = request.getfixturevalue("optix_context")
    sampler = os.path.join(request.getfixturevalue("ptx_dir"), "turbid_sampling.ptx")
    return lambda: vx._build_turbid_domain_optix(ctx, s, sampler, domain, config)


def released_turbid_physiology(request, lane):
    """Static physiology on a small domain of a scene that also holds a large state: the native solve is short, and
    the state table the call copies, reduces and commits is large, so a call that did those with the lock held
    would let the other thread in for the solve alone, too short for it to wake."""
    from test_turbid_processes import physiology_contract, radiation_contract, scene_and_domain
    from test_turbid_states_fields import state_dict
    from turbid_shapes import boxes_domain, sampling_config
    s, small, comp = scene_and_domain(budget=8)
    box = boxes_domain([(3.0, 0.0, 0.0, 4.0, 1.0, 1.0)], key=99, first_component=90, medium=190)
    large = vx._build_turbid_domain_embree(s, box, sampling_config(budget=40_000, per_cell=40_000))
    vx._build_turbid_state_embree(s, large["domain_id"], state_dict(large["sample_count"]))
    contract = radiation_contract(comp, rays_per_sample=1, max_depth=1)

    def fresh_token():  # the physiology state replaces the radiation state it was given
        return vx._execute_turbid_radiation_field_embree(s, small, contract)["state_token"]
    return lambda token: vx._execute_turbid_static_physiology_embree(s, small, physiology_contract(token)), fresh_token


def released_microwave(request, lane):
    params = np.float32([0.2, 0.3, 0.2, 0.5, 1.3, 0.01, 0.04, 290.0, 0.5, 0.0, 0.008, 0.04])
    cosines = np.linspace(0.05, 1.0, 2_000_000, dtype=np.float32)
    return lambda: vx._evaluate_microwave_soil(1.4e9, params, cosines)


def released_optical_media(request, lane):
    # On a built scene of 20,000 triangles the setter finds the media's shared faces and crowns again.
    s = grid_scene(lane_maker(request, lane), n=100)
    return lambda: s.set_optical_turbid_media(np.float32([2.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                              np.int32([0]))


RELEASED_CALLS = {"build": released_build, "trace_closest": released_trace, "physiology": released_physiology,
                  "turbid_domain": released_turbid_domain, "turbid_static_physiology": released_turbid_physiology,
                  "microwave_soil": released_microwave, "optical_media": released_optical_media}
VK = pytest.mark.vulkan


@pytest.mark.parametrize("call,lane", [
    ("build", "cpu"), pytest.param("build", "vulkan", marks=VK), ("build", "nvidia"),
    ("trace_closest", "cpu"), pytest.param("trace_closest", "vulkan", marks=VK),
    ("physiology", "cpu"), pytest.param("physiology", "vulkan", marks=VK), ("physiology", "nvidia"),
    ("turbid_domain", "cpu"), pytest.param("turbid_domain", "vulkan", marks=VK), ("turbid_domain", "nvidia"),
    ("turbid_static_physiology", "cpu"), ("microwave_soil", "cpu"),
    ("optical_media", "cpu"), pytest.param("optical_media", "vulkan", marks=VK), ("optical_media", "nvidia"),
])
def test_long_calls_leave_the_interpreter_to_other_threads(request, call, lane):
    """Builds, queries, Turbid calls, process chains and evaluators run their native work without the interpreter
    lock, as transports do: another thread counts while they run."""
    run = RELEASED_CALLS[call](request, lane)
    run, prepare = run if isinstance(run, tuple) else (run, None)
    assert advanced_during(run, prepare=prepare) > 0, f"{call} on {lane} held the interpreter lock throughout"


@pytest.mark.vulkan
def test_a_vulkan_field_build_commits_without_the_interpreter_lock(trace_shader):
    """A first Vulkan field build makes its assembly program's pipeline and assembles the field on the device in its
    commit: another thread sees the pipeline made while the call is still under way (the context's count of
    pipelines made goes up before the call returns), which a commit holding the interpreter lock would hide. A new
    context each attempt, so that the pipeline is made in the call."""
    import pathlib
    from test_turbid_states_fields import TEMPERATURE, temperatures
    from turbid_shapes import boxes_domain, sampling_config
    sampler = str(pathlib.Path(trace_shader).parent / "turbid_sampling.spv")
    for _ in range(3):
        ctx = vx.VulkanContext(0)
        s = vx.VulkanSceneManager(ctx, trace_shader)
        batch = [dict(request=boxes_domain([(0, 0, 0, 1, 1, 1)], key=7), config=sampling_config(budget=2**16))]
        d = vx._build_turbid_domains_vulkan(ctx, s, sampler, batch)[0]
        token = vx._build_turbid_state_vulkan(s, d["domain_id"], temperatures(d["sample_count"]))
        before = vx._debug_vulkan_pipelines_made(ctx)
        state = {"returned": False, "stop": False, "seen": []}

        def watch():
            while not state["stop"]:
                state["seen"].append((vx._debug_vulkan_pipelines_made(ctx), state["returned"]))
                time.sleep(0)

        other = threading.Thread(target=watch)
        with no_preemption():
            other.start()
            try:
                vx._build_turbid_field_vulkan(s, token, TEMPERATURE, 1 << 28)
                state["returned"] = True  # no other thread runs between the return and this
            finally:
                state["stop"] = True
                other.join()
        assert vx._debug_vulkan_pipelines_made(ctx) > before
        if any(made > before and not returned for made, returned in state["seen"]):
            return
    pytest.fail("the field commit held the interpreter lock: no pipeline was seen made during the call")


@pytest.mark.parametrize("lane", ["cpu", pytest.param("vulkan", marks=pytest.mark.vulkan), "nvidia"])
def test_a_lidar_waveform_is_handed_over_not_copied_under_the_lock(request, lane):
    """The waveform (77 MB here) goes to its array as the run made it: NumPy allocates nothing of its size while the
    result is built with the interpreter lock held."""
    import tracemalloc
    make = lane_maker(request, lane)
    s = lambertian_plane([0.3], pixels=8, make_scene=make)[0]
    n = 64
    origins, directions = np.tile(np.float32([0.5, 0.5, 10.0]), n), np.tile(np.float32([0.0, 0.0, -1.0]), n)
    args = dict(range_resolution=0.001, min_range=0.0, max_range=300.0, pulse_fwhm_ns=0.01)
    if lane == "cpu":
        run = lambda: vx.simulate_lidar_cpu(s, origins, directions, n, **args)  # noqa: E731
    elif lane == "vulkan":
        run = lambda: s.simulate_lidar(origins, directions, n, **args)  # noqa: E731
    else:
        sim = vx.Simulator(request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir"))
        run = lambda: sim.simulate_lidar(s, origins, directions, n, **args)  # noqa: E731
    tracemalloc.start()
    try:
        r = run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert r["waveform"].shape == (n, 300001, 1) and r["waveform"].sum() > 0
    assert peak < r["waveform"].nbytes // 8, (peak, r["waveform"].nbytes)


def test_a_build_while_another_thread_runs_its_scene_is_refused(lane):
    """A build of a scene that another thread is running is refused at once, as every change then is (a build that
    waited could wait for ever on a callback of that run that waits for the builder); it never builds under the
    run, whose answer is the one of the scene alone, and the scene builds and runs as before afterwards."""
    scene = plane(lane)
    alone = lane.run(scene, None)
    key = "payload" if "payload" in alone else "downwelling"
    calling, state, seen = threading.Event(), {"build": "not called"}, []

    def build():
        calling.wait(60)
        try:
            scene.build()
            state["build"] = "built"
        except RuntimeError as e:
            state["build"] = str(e)

    def report(done, total, ms):
        if not calling.is_set():
            calling.set()
            while state["build"] == "not called":
                time.sleep(0)  # the other thread asks for the build now
        seen.append(state["build"])

    other = threading.Thread(target=build)
    other.start()
    try:
        result = lane.run(scene, report)
    finally:
        calling.set()
        other.join()
    assert state["build"].endswith(": the scene cannot be changed while a run is using it"), state
    np.testing.assert_array_equal(result[key], alone[key])
    scene.build()
    np.testing.assert_array_equal(lane.run(scene, None)[key], alone[key])


def refused_during(call, scene, mutators, probe):
    """Every mutator of `scene`, over and over on another thread while `call` holds the scene with the interpreter
    lock let go: the outcome of each attempt made from then until the call ended (the call's thread takes the lock
    back at its end and stops the other thread).

    The other thread can get the lock before the call holds the scene: another thread of the process may ask for
    the lock in the call's Python prelude and hand it over. So it first repeats `probe`, a change that changes
    nothing, until the scene refuses it; the mutators start then."""
    from test_scene_runs import BUSY
    outcomes, go, stop = [], threading.Event(), threading.Event()

    def held():
        try:
            probe(scene)
            return False
        except RuntimeError as e:
            if BUSY not in str(e):
                raise
            return True

    def hammer():
        go.wait()
        while not stop.is_set() and not held():
            time.sleep(0)
        while not stop.is_set():
            for name, mutate in mutators:
                try:
                    mutate(scene)
                    outcomes.append((name, "accepted"))
                except RuntimeError as e:
                    outcomes.append((name, "refused" if BUSY in str(e) else str(e)))
                except Exception as e:  # noqa: BLE001 - any other outcome is a fault of the guard
                    outcomes.append((name, f"{type(e).__name__}: {e}"))
            time.sleep(0)  # lets the lock go, so the call takes it back for its reports and its end

    other = threading.Thread(target=hammer)
    with no_preemption():
        other.start()
        try:
            go.set()  # the other thread goes on once the call lets the lock go
            result = call()
            during = list(outcomes)
        finally:
            stop.set()
            other.join()
    return result, during


@pytest.mark.long
def test_another_threads_changes_during_a_run_are_refused_and_the_run_is_unaffected(lane):
    """Every setter of the scene called from another thread over and over while a run works without the interpreter
    lock is refused with the run-guard text: no change lands in the run, nothing crashes or hangs, and the run's
    answer is the one of the scene alone."""
    from test_scene_runs import MUTATORS
    scene = plane(lane)
    lane.run(scene, None)  # its simulator made beforehand
    alone = lane.long_run(plane(lane), None)
    key = "payload" if "payload" in alone else "downwelling"
    mutators = [(n, m) for n, m in MUTATORS if hasattr(scene, n)]
    # The plane's own sky again: a change that changes nothing.
    result, during = refused_during(lambda: lane.long_run(scene, None), scene, mutators, lambda s: s.set_sky(2))
    assert len(during) >= len(mutators), during
    assert {outcome for _, outcome in during} == {"refused"}, [o for o in during if o[1] != "refused"][:5]
    np.testing.assert_array_equal(result[key], alone[key])


def test_another_threads_changes_during_a_joint_solve_are_refused(request):
    """A joint solve publishes its temperatures into the scene at every step, with the interpreter lock let go:
    another thread's changes then are refused all the same, and the solve's answer is the one of the scene alone."""
    from test_joint_thermo_physiology import joint_request, leaf_scene

    def solve(s):
        return vx._execute_joint_thermo_physiology_embree(
            s, joint_request(None, max_iterations=150, convergence_tolerance=1e-30, energy_tolerance=1e-30,
                             physiology_tolerance=1e-30))

    def scene():
        s, _ = leaf_scene(turbid=False, build=False)
        v, normals, t = grid_mesh(10, z=-1.0)  # 200 primitives: each publish copies all their values
        s.add_instance(s.add_mesh(v, normals, t, 0), 0.0, 0.0, 0.0)
        s.build()
        s.set_sky(0)
        return s

    alone = solve(scene())
    s = scene()
    n = s.n_primitives()
    mutators = [("set_primitive_temperatures", lambda s: s.set_primitive_temperatures(np.full(n, 250.0, np.float32))),
                ("set_primitive_emissivities", lambda s: s.set_primitive_emissivities(np.full(n, 0.5, np.float32))),
                ("set_sky", lambda s: s.set_sky(0))]
    result, during = refused_during(lambda: solve(s), s, mutators, lambda s: s.set_sky(0))
    assert len(during) >= len(mutators), during
    assert {outcome for _, outcome in during} == {"refused"}, [o for o in during if o[1] != "refused"][:5]
    np.testing.assert_array_equal(result["temperature"], alone["temperature"])


def test_turbid_process_chains_on_one_scene_take_turns_and_keep_each_domains_tokens():
    """Two threads run radiation, static physiology and energy balance over and over, each on its own domain of one
    scene: the calls take turns on the scene, so neither commit drops the other's state and every chain runs to its
    end. A domain keeps one current state, so each chain's tokens stay valid whatever the other domain does; a
    domain built afterwards leaves them valid too. (Two chains on one domain replace each other's states: each
    new state makes the domain's older tokens stale.)"""
    from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract
    from test_turbid_processes_vulkan import box_scene
    from turbid_shapes import boxes_domain, sampling_config
    s = box_scene(vx.EmbreeSceneManager())
    config = sampling_config(budget=48, per_cell=64)
    requests = [boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=k, density=LAD) for k in (3, 4)]
    domains = [vx._build_turbid_domain_embree(s, r, config)["domain_id"] for r in requests]
    outcome = {}

    def chain(i):
        try:
            for _ in range(6):
                rad = vx._execute_turbid_radiation_field_embree(s, domains[i],
                                                                radiation_contract(requests[i]["components"][0]))
                phys = vx._execute_turbid_static_physiology_embree(s, domains[i],
                                                                   physiology_contract(rad["state_token"]))
                outcome[i] = vx._execute_turbid_energy_balance_embree(s, domains[i],
                                                                      energy_contract(phys["state_token"]))
        except Exception as e:  # noqa: BLE001 - any refusal is the fault
            outcome[i] = f"{type(e).__name__}: {e}"

    threads = [threading.Thread(target=chain, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(isinstance(outcome[i], dict) for i in (0, 1)), outcome
    third = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=5, density=LAD)
    vx._build_turbid_domain_embree(s, third, config)
    for i in (0, 1):
        token = outcome[i]["state_token"]
        assert vx._aggregate_turbid_state_embree(s, token, ["temperature"], "components", None)["state_token"][
            "state_revision"] == token["state_revision"]


def test_a_turbid_process_commit_is_whole_to_a_thread_that_holds_the_interpreter():
    """A process's commit swaps in its state and field tables and counts the download in one stretch with the
    interpreter lock held, so a thread that reads them holding only that lock sees both or neither. The reader asks
    for the lock back at once each time it lets it go (a tiny switch interval), so it is handed the lock where a
    process lets it go, the commit's preparation included; each turn it then reads many times from native code
    alone (a map over the calls), where no switch request takes the lock from it. A swap made without the lock
    would land inside such a turn, before the download is counted."""
    from test_turbid_processes import radiation_contract, scene_and_domain
    s, domain, comp = scene_and_domain(budget=48)
    contract = radiation_contract(comp, rays_per_sample=1, max_depth=1)
    read = functools.partial(vx._debug_turbid_state_residency_embree, s)
    # sleep(0) lets the lock go and takes it back; the reads after it hold the lock a while
    turns = ([functools.partial(time.sleep, 0)] + [read] * 50) * 4

    def commits_ahead(rows):
        return {r["commit_count"] - r["aggregate_download_count"] for r in rows}

    before, seen, stop = commits_ahead([read()]), set(), threading.Event()

    def reader():
        try:
            while not stop.is_set():
                rows = list(map(operator.call, turns))
                seen.update(commits_ahead(r for r in rows if r is not None))
        except Exception as e:  # noqa: BLE001 - a read of tables being swapped
            seen.add(f"{type(e).__name__}: {e}")

    previous = sys.getswitchinterval()
    other = threading.Thread(target=reader)
    sys.setswitchinterval(1e-6)
    try:
        other.start()
        for _ in range(40):
            vx._execute_turbid_radiation_field_embree(s, domain, contract)
    finally:
        stop.set()
        sys.setswitchinterval(previous)
        other.join()
    assert commits_ahead([read()]) == before
    assert seen == before
