"""A Python signal handler that runs while a Vulkan or NVIDIA Turbid process, joint solve or process closure polls
for Ctrl-C finds the scene held: every change it tries (a Turbid domain build, a sample extension, a scene build,
primitive temperatures) raises the run-guard RuntimeError, a nested Turbid process is refused as a run before it
starts, and the run returns what the same run returns on an undisturbed twin scene, which it is left equal to."""
import ctypes
import functools
import operator
import pathlib
import signal

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from test_joint_thermo_physiology import joint_request
from test_joint_thermo_physiology_vulkan import make_vk_leaf_scene
from test_optix_joint_thermo_physiology import joint_scene
from test_optix_turbid_processes import leaf_scene as optix_box_scene
from test_turbid_processes import LAD, energy_contract, radiation_contract, scene_and_domain
from test_turbid_processes_vulkan import box_scene as vulkan_box_scene
from turbid_shapes import boxes_domain, sampling_config
import test_cpu_energy_closures as tc

BUSY = "cannot be changed while a run is using it"
SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
BOX = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)  # the Turbid processes' domain
LEAVES = boxes_domain([(5.0, 5.0, 0.0, 6.0, 6.0, 1.0)], key=9, density=1.5)  # the joint scene's domain
BOX_CONFIG = sampling_config(budget=48, per_cell=64)


# libc's raise, bound to SIGALRM: unlike the signal module's senders it returns without running the handler.
RAISE_SIGALRM = functools.partial(getattr(ctypes.CDLL(None), "raise"), int(signal.SIGALRM))


class MidRunHandler:
    """A SIGALRM handler that runs at the first Ctrl-C check inside the run, whatever the machine's speed. It tells
    a call inside the run from one before or after it by a change that leaves every result alone (refit_ias,
    refused only inside a run) and, the first time it is inside, tries every change of `changes` and keeps what
    each gave: the text of a RuntimeError, the repr of anything else."""

    def __init__(self, scene, changes):
        self.scene, self.changes, self.outcomes = scene, changes, None

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self.handle)
        return self

    def __exit__(self, *exc):
        signal.signal(signal.SIGALRM, self.previous)

    def run(self, call):
        """`call()` with SIGALRM pending as it starts. `call` is an entry point bound to its arguments and map
        chains it to the raise in C: no Python code runs in between to take the signal before the run does."""
        return [*map(operator.call, (RAISE_SIGALRM, call))][1]

    def handle(self, *_):
        if self.outcomes is not None:
            return
        try:
            self.scene.refit_ias()
            return  # before or after the run
        except RuntimeError as e:
            if BUSY not in str(e):
                raise
        self.outcomes = {}
        for name, change in self.changes:
            try:
                change()
                self.outcomes[name] = "accepted"
            except Exception as e:  # noqa: BLE001 - the test inspects it
                self.outcomes[name] = str(e) if type(e) is RuntimeError else repr(e)


class Lane:
    """One back end's Turbid, joint and closure entry points: `suffix` names them (`process` the closure's),
    `runs` lead the run calls (the NVIDIA Simulator), `sampling(s)` are the domain calls' leading arguments,
    `scene(kind)` makes a scene and its domain, `held` is the refusal of a change to a scene a run holds and
    `nested` that of a run started inside another (before it touches the device workspaces the other uses). The
    run methods return the entry point bound to its arguments, called later."""

    def __init__(self, suffix, process, runs, sampling, scene, held, nested):
        self.suffix, self.process, self.runs, self.sampling, self.scene = suffix, process, runs, sampling, scene
        self.held, self.nested = held, nested

    def fn(self, name):
        return getattr(vx, f"{name}_{self.suffix}")

    def build_domain(self, s, request):
        return self.fn("_build_turbid_domain")(*self.sampling(s), request, sampling_config(budget=24))

    def extend(self, s, d):
        return self.fn("_extend_turbid_samples")(*self.sampling(s), d, sampling_config(budget=64))

    def joint(self, s, request):
        return functools.partial(self.fn("_execute_joint_thermo_physiology"), *self.runs, s, request)

    def radiation(self, s, d, contract):
        return functools.partial(self.fn("_execute_turbid_radiation_field"), *self.runs, s, d, contract)

    def energy_balance(self, s, d, contract):
        return functools.partial(self.fn("_execute_turbid_energy_balance"), *self.runs, s, d, contract)

    def energy_process(self, s, request):
        return functools.partial(getattr(vx, f"execute_energy_balance_process_{self.process}"), *self.runs, s, request)


RUN_IN_PROGRESS = ("a run on this scene or simulator is already in progress: no run may start on them from inside it "
                   "(from its progress callback or a signal handler)")


def embree_lane():
    """The CPU lane (the mutation fuzzer's third lane; its transports poll for Ctrl-C every 50 ms)."""
    from test_joint_thermo_physiology import leaf_scene

    return Lane("embree", "cpu", (), lambda s: (s,),
                lambda kind: leaf_scene() if kind == "leaves" else scene_and_domain(budget=48)[:2],
                None, None)  # the fuzzer only


def vulkan_lane(ctx, trace_shader):
    def scene(kind):
        if kind == "leaves":
            return make_vk_leaf_scene(ctx, trace_shader)
        s = vulkan_box_scene(vx.VulkanSceneManager(ctx, trace_shader))
        return s, vx._build_turbid_domain_vulkan(ctx, s, SAMPLER, BOX, BOX_CONFIG)["domain_id"]

    return Lane("vulkan", "vulkan", (), lambda s: (ctx, s, SAMPLER), scene, f"VulkanSceneManager: the scene {BUSY}",
                RUN_IN_PROGRESS)


def nvidia_lane(ctx, ptx_dir):
    sampler = str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")

    def scene(kind):
        if kind == "leaves":
            s, ids = joint_scene(ctx, ptx_dir)
            return s, ids[0]
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        optix_box_scene(s)
        return s, vx._build_turbid_domain_optix(ctx, s, sampler, BOX, BOX_CONFIG)["domain_id"]

    return Lane("optix", "optix", (vx.Simulator(ctx, ptx_dir),), lambda s: (ctx, s, sampler), scene,
                f"SceneManager: the scene {BUSY}", RUN_IN_PROGRESS)


@pytest.fixture(scope="module")
def lanes(vk_context, trace_shader, optix_context, ptx_dir):
    return {"vulkan": vulkan_lane(vk_context, trace_shader), "nvidia": nvidia_lane(optix_context, ptx_dir)}


def contract_of(lane, s, d):
    """A radiation contract for the scene's domain; its depth bound splits the Vulkan transport into many
    dispatches, with a Ctrl-C check between two of them."""
    leaves = s.num_instances() > 1
    c = radiation_contract((LEAVES if leaves else BOX)["components"][0], rays_per_sample=32, max_depth=1024)
    c["owners"][0]["transport_instance_id"] = 2 if leaves else 0
    return c


# Each run: (scene kind, prepare(lane, s, d) -> argument made outside the handler, run(lane, s, d, argument) ->
# the entry point bound to its arguments, values(result) -> what must not move).
def turbid_energy_source(lane, s, d):
    return energy_contract(lane.radiation(s, d, contract_of(lane, s, d))()["state_token"], max_iterations=12,
                           convergence_tolerance=1e-6)


RUNS = {
    "joint": ("leaves", lambda lane, s, d: joint_request(d, rays_per_element=64, max_iterations=12),
              lambda lane, s, d, a: lane.joint(s, a),
              # The pass count and convergence flags hinge on the rounding of the NVIDIA device sums, as below.
              lambda out: {k: out[k] for k in ("temperature", "absorbed_longwave", "an")}),
    "turbid_radiation": ("box", contract_of, lambda lane, s, d, a: lane.radiation(s, d, a), lambda out: out["groups"]),
    # How many samples met the tolerance hinges on the rounding of the NVIDIA device sums: not compared.
    "turbid_energy_balance": ("box", turbid_energy_source, lambda lane, s, d, a: lane.energy_balance(s, d, a),
                              lambda out: [{k: v for k, v in g.items() if k != "converged"} for g in out["groups"]]),
    "energy_balance_process": ("leaves", lambda lane, s, d: tc.eb_request(np.arange(s.n_primitives(), dtype=np.int32) % 2,
                                                                max_iterations=12, convergence_tolerance=1e-9),
                               lambda lane, s, d, a: lane.energy_process(s, a),
                               lambda out: {k: out["payload"][k] for k in ("temperature", "iterations")}),
}


def changes(lane, s, d):
    """Every kind of change a handler may try on the run's scene."""
    other = boxes_domain([(8.0, 8.0, 0.0, 9.0, 9.0, 1.0)], key=77, density=LAD)
    return [
        ("build_turbid_domain", lambda: lane.build_domain(s, other)),
        ("extend_turbid_samples", lambda: lane.extend(s, d)),
        ("turbid_radiation_commit", lambda: lane.radiation(s, d, contract_of(lane, s, d))()),
        ("set_primitive_temperatures", lambda: s.set_primitive_temperatures(np.full(s.n_primitives(), 280.0,
                                                                                    np.float32))),
        ("build", lambda: s.build()),
    ]


def scene_state(s):
    return s.n_primitives(), s.num_instances(), s.get_primitive_temperatures().tolist()


def same(a, b, where="result"):
    """Equal structure and values; floats to 1e-6 relative, the order in which the NVIDIA host provider's
    threads add into device sums varying from run to run."""
    if isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for k in a:
            same(a[k], b[k], f"{where}[{k!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif isinstance(a, (float, np.ndarray)):
        np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-9, err_msg=where)
    else:
        assert a == b, where


CASES = [(lane, run) for lane in ("vulkan", "nvidia") for run in RUNS]


@pytest.mark.parametrize("lane_name,run_name", CASES, ids=[f"{a}-{b}" for a, b in CASES])
def test_a_handler_mid_run_is_refused_and_the_run_is_unaffected(lanes, lane_name, run_name):
    lane = lanes[lane_name]
    kind, prepare, run, values = RUNS[run_name]
    twin, twin_domain = lane.scene(kind)
    expected = values(run(lane, twin, twin_domain, prepare(lane, twin, twin_domain))())
    s, d = lane.scene(kind)
    argument = prepare(lane, s, d)
    with MidRunHandler(s, changes(lane, s, d)) as h:
        got = values(h.run(run(lane, s, d, argument)))
    assert h.outcomes is not None, "the handler never ran inside the run"
    # The nested run is refused by its own guard: the scene's hold alone would let it reach the workspaces in use.
    assert h.outcomes == {name: lane.nested if name == "turbid_radiation_commit" else lane.held
                          for name, _ in changes(lane, s, d)}
    same(got, expected)
    assert scene_state(s) == scene_state(twin)
    # Once the run is over the scene changes again.
    s.set_primitive_temperatures(np.full(s.n_primitives(), 280.0, np.float32))
    assert s.get_primitive_temperatures()[0] == 280.0


@pytest.mark.parametrize("family", ["signal_reentry", "vulkan_signal_reentry", "optix_signal_reentry"])
@pytest.mark.long
def test_random_hostile_handlers_and_callbacks_never_crash(tmp_path, request, family):
    from test_robustness import survive

    lane = family.split("_")[0]
    survive(tmp_path, family, *{"vulkan": [request.getfixturevalue("trace_shader")],
                                "optix": [request.getfixturevalue("ptx_dir")]}.get(lane, []))
