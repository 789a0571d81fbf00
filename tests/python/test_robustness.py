"""Mutated arguments and hostile call sequences on every CPU and NVIDIA entry point never crash the process (see
mutation_fuzz.py)."""
import os
import random
import signal
import queue
import resource
import subprocess
import sys
import threading
import time

import pytest

import scenes

HERE = os.path.dirname(os.path.abspath(__file__))


# Each run of a family draws this many fresh seeds besides the fixed one (VEXA_FUZZ_FRESH sets the count). A fresh
# seed runs only the random combinations (the sweeps of each mutation alone are the fixed seed's), half of them, so
# a CI run costs little more and every run explores new ones.
FRESH_SEEDS = int(os.environ.get("VEXA_FUZZ_FRESH", "1"))
FRESH_ENV = {"VEXA_FUZZ_RANDOM_ONLY": "1", "VEXA_FUZZ_PAIRS": "0.5"}


def fuzz_seeds():
    """The fixed seed 0 at the fuzzer's full size, then the fresh seeds: (seed, environment of the run)."""
    draw = random.SystemRandom()
    return [(0, {})] + [(draw.randrange(1, 2**31), FRESH_ENV) for _ in range(FRESH_SEEDS)]


# Address space of a fuzz process. A mutated size can ask for legal but enormous outputs (a LiDAR range window of
# 2^31 m in 3 m bins: some 20 GB of waveform): under this limit the allocation fails and the module refuses the
# call, where without it the kernel's OOM killer ends the process, or another one on the machine. A process a few
# times larger than the fuzzer's own peak (about 2.3 GB on Vulkan) still fits. Not under AddressSanitizer, whose
# shadow memory is reserved as address space.
FUZZ_ADDRESS_SPACE = 6 << 30


def _limit_address_space():
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (FUZZ_ADDRESS_SPACE, FUZZ_ADDRESS_SPACE))


def survive(tmp_path, *args):
    """Runs the fuzz family args[0] (its further arguments args[1:]) once per seed of fuzz_seeds(); a failure names
    its seed and the command that replays it."""
    for seed, extra in fuzz_seeds():
        trace = tmp_path / f"call-{seed}.txt"
        env = dict(os.environ, VEXA_FUZZ_SEED=str(seed), **extra)
        command = [sys.executable, os.path.join(HERE, "mutation_fuzz.py"), args[0], str(trace), *args[1:]]
        out = subprocess.run(command, capture_output=True, text=True, timeout=600, env=env,
                             preexec_fn=_limit_address_space)
        last = trace.read_text() if trace.exists() else ""
        replay = "replay: " + " ".join(f"{k}={v}" for k, v in {"VEXA_FUZZ_SEED": seed, **extra}.items()) + " " + \
            " ".join(command[1:])
        assert out.returncode == 0, f"process died ({out.returncode}) in {last}\n{replay}\n{out.stderr[-2000:]}"
        assert f"survived {args[0]}" in out.stdout, f"{replay}\n{out.stderr[-2000:]}"


@pytest.mark.parametrize("family", ["cpu_transports", "cpu_scene", "processes", "cpu_runs", "cpu_sequences",
                                    "turbid_sampling", "turbid_domains", "turbid_states_fields", "turbid_processes"])
@pytest.mark.long
def test_mutated_arguments_never_crash(tmp_path, family):
    survive(tmp_path, family)


@pytest.mark.parametrize("family", ["optix", "optix_sequences", "optix_photons", "optix_reverse",
                                    "optix_microwave"])
@pytest.mark.long
def test_mutated_arguments_never_crash_the_nvidia_classes(tmp_path, ptx_dir, family):
    survive(tmp_path, family, ptx_dir)


def run_case(runs):
    """In an interrupt script: prints "running", runs the case its argument names, then prints "finished" or
    "interrupted"."""
    print("running", flush=True)
    try:
        runs[sys.argv[1]]()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)


INTERRUPT = r"""
import sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from forward_scenes import ground_scene
from scenes import ground_under_empty_turbid_box, look_down
from test_robustness import run_case

s = ground_scene(reflectance=(0.3,))
# A sun 1e-7 rad above the horizon and 10^9 repetitions: every walk towards the sun from the ground crosses some
# 10^6 tiles before it leaves the scene's heights, seconds each.
grazing = ground_under_empty_turbid_box(10**9, 90.0 - 1e-7 * 180.0 / np.pi)
s.set_sensor(0, 8, 8, 10.0, 10.0, look_down(5.0, 5.0, 20.0))
before = vx.simulate_cpu(s, spp=4, max_depth=3)["payload"]
up = np.array([0, 0, 1], np.float32)
pulses = 2**20
runs = {{
    "simulate_cpu": lambda: vx.simulate_cpu(s, spp=2**31 - 1, max_depth=3),
    "simulate_cpu grazing sun": lambda: vx.simulate_cpu(grazing, spp=2**31 - 1, max_depth=1),
    "simulate_brf_cpu": lambda: vx.simulate_brf_cpu(s, np.tile(up, 10**5), num_photons=2**31 - 1, max_depth=3),
    "simulate_forward_cpu": lambda: vx.simulate_forward_cpu(
        s, nx=2, ny=2, layer_heights=np.array([0.0, 1.0], np.float32), num_photons=2**31 - 1),
    "simulate_flux_cpu": lambda: vx.simulate_flux_cpu(s, nx=2, ny=2, num_photons=2**31 - 1, num_bands=1),
    "simulate_lidar_cpu": lambda: vx.simulate_lidar_cpu(
        s, np.tile(np.float32([5, 5, 10]), pulses), np.tile(np.float32([0, 0, -1]), pulses), pulses,
        beam_samples_per_dim=64),
    # One pulse of 10^9 beam samples (a 9 GB grid when built whole): Ctrl-C while the grid is built or traced.
    "simulate_lidar_cpu one pulse": lambda: vx.simulate_lidar_cpu(
        s, np.float32([5, 5, 10]), np.float32([0, 0, -1]), 1, beam_samples_per_dim=2**15),
    # Two primitives of 2^30 samples each: a worker must stop inside a primitive.
    "run_energy_balance_cpu": lambda: vx.run_energy_balance_cpu(
        s, n_samples=2**30, sun_irradiance=np.ones(1, np.float32), sky_diffuse_radiance=np.ones(1, np.float32),
        sw_albedos=np.full(s.n_primitives(), 0.3, np.float32)),
    "run_energy_balance_multiband_cpu": lambda: vx.run_energy_balance_multiband_cpu(
        s, n_bands=1, n_samples=2**30, sun_irradiance=np.ones(1, np.float32),
        sky_diffuse_radiance=np.ones(1, np.float32), sw_albedos=np.full(s.n_primitives(), 0.3, np.float32)),
    "run_turbid_leaf_rrt_cpu": lambda: vx.run_turbid_leaf_rrt_cpu(
        s, np.float32([[5, 5, 1]]), np.float32([[0, 0, 1]]), np.int32([-1]), np.int32([-1]), np.int32([0, 0]),
        np.zeros(0, np.int32), np.zeros(0, np.int32), 1, rays_per_sample=2**30, sun_irradiance=np.ones(1, np.float32),
        sky_diffuse_radiance=np.ones(1, np.float32), sky_directional_table=None,
        medium_reflectance=np.zeros((0, 1), np.float32), medium_back_reflectance=np.zeros((0, 1), np.float32),
        medium_transmittance=np.zeros((0, 1), np.float32), thermal_mode=False, instance_lw_radiance=None,
        instance_emissivity=None),
}}
run_case(runs)
# The scene is intact: it changes again and renders as before.
s.set_measurement_plane(0.0)
assert np.array_equal(vx.simulate_cpu(s, spp=4, max_depth=3)["payload"], before)
print("scene intact", flush=True)
"""


@pytest.mark.parametrize("run", ["simulate_cpu", "simulate_cpu grazing sun", "simulate_brf_cpu", "simulate_forward_cpu", "simulate_flux_cpu",
                                 "simulate_lidar_cpu", "simulate_lidar_cpu one pulse", "run_energy_balance_cpu", "run_energy_balance_multiband_cpu",
                                 "run_turbid_leaf_rrt_cpu"])
def test_ctrl_c_stops_a_run_and_leaves_the_scene_intact(run):
    # Without a progress callback these runs would go on for hours; Ctrl-C must end them promptly. A grazing sun's
    # walks take seconds each: the workers stop inside them, not at the end of their rows.
    stops_on_ctrl_c(INTERRUPT.format(here=HERE), run, within=10.0 if "grazing" in run else 20.0)


def stops_on_ctrl_c(script, run, within=20.0):
    """Starts `script` with argument `run`, sends SIGINT once it prints "running" and requires "interrupted",
    within `within` seconds, then "scene intact", from it."""
    child = scenes.ctrl_c_child(script, run, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    # Lines are read on a thread so that a run that never stops fails this test instead of hanging it.
    threading.Thread(target=lambda: [lines.put(line) for line in iter(child.stdout.readline, "")] + [lines.put("")],
                     daemon=True).start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            return "(no line)"

    try:
        # The script's preparations (scenes, programs to make) may take minutes on a loaded machine.
        assert next_line(300) == "running\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # Waited for no longer than the bound: a run that goes on fails once the bound is past.
        first = next_line(within)
        while first not in ("interrupted\n", "finished\n", "", "(no line)"):  # a run's own report lines
            first = next_line(max(0.0, within - (time.monotonic() - sent)))
        delay = time.monotonic() - sent
        if first == "interrupted\n":
            child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    rest = []
    while (line := next_line(5)) not in ("", "(no line)"):
        rest.append(line)
    rest, err = "".join(rest), child.stderr.read()
    assert first == "interrupted\n", (first, err[-2000:])
    # Uninterrupted, these runs last hours. About half a second is the goal (measured ~0.05 s on an idle
    # machine); the bound only has to tell "stopped" from "ran on", so a loaded machine gets a wide margin.
    assert delay < within, delay
    assert "scene intact" in rest and child.returncode == 0, err[-2000:]


TURBID_INTERRUPT = r"""
import sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from test_robustness import run_case
from test_turbid_domains import assert_same, snapshot
from turbid_shapes import component, description, icosphere, sampling_config

# Crowns of 1,280 triangles: every candidate visits all of them, so 2^18 samples take about a minute.
v, t = icosphere(1.0, 3)
crown = description(v, t, [component(1, v)])
beside = v + np.float32([5, 0, 0])
other = description(beside, t, [component(2, beside, component_id=2, geometry_id=2)])
s = vx.EmbreeSceneManager()
domain = vx._build_turbid_domain_embree(s, crown, sampling_config(budget=16))["domain_id"]
before = snapshot(s)
large = sampling_config(budget=2**18)
runs = {{
    "_build_turbid_domain_embree": lambda: vx._build_turbid_domain_embree(s, other, large),
    "_build_turbid_domains_embree": lambda: vx._build_turbid_domains_embree(
        s, [dict(request=crown, config=sampling_config(budget=16)), dict(request=other, config=large)]),
    "_extend_turbid_samples_embree": lambda: vx._extend_turbid_samples_embree(s, domain, large),
}}
run_case(runs)
# Nothing was committed: domains, revisions, counts, samples and residency are as before.
assert_same(snapshot(s), before)
print("scene intact", flush=True)
"""


@pytest.mark.parametrize("run", ["_build_turbid_domain_embree", "_build_turbid_domains_embree",
                                 "_extend_turbid_samples_embree"])
def test_ctrl_c_stops_turbid_sampling_before_its_commit(run):
    # The sampler checks for Ctrl-C between slices of candidates; the interrupted call commits nothing.
    stops_on_ctrl_c(TURBID_INTERRUPT.format(here=HERE), run)


PEAK_MEMORY = r"""
import resource, sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from forward_scenes import ground_scene
from scenes import look_down
from test_physiology_sif import assembly_request

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

if sys.argv[1] == "simulate_cpu":
    s = ground_scene(reflectance=(0.3,))
    s.set_sensor(0, 4, 4, 10.0, 10.0, look_down(5.0, 5.0, 20.0))
    vx.simulate_cpu(s, spp=2, max_depth=2)
    def stop(*_):
        raise StopIteration
    before = peak_mb()
    try:
        vx.simulate_cpu(s, spp=2**31 - 1, max_depth=2, progress=stop)
    except StopIteration:
        pass
    print(peak_mb() - before, 0.0)
else:
    r = assembly_request(n=2000, n_bands=4)
    r["cell_stride"], r["theta_bins"], r["phi_bins"] = 8, 1024, 512  # 2 x 8 x 2^19 x 4 joint values
    before = peak_mb()
    out = vx.assemble_sif_source_cpu(vx.EmbreeSceneManager(), r)
    payload = out.get("payload", out)
    result_mb = sum(v.nbytes for v in payload.values() if isinstance(v, np.ndarray)) / 2**20
    print(peak_mb() - before, result_mb)
"""


@pytest.mark.parametrize("run,limit", [("simulate_cpu", 64.0), ("assemble_sif_source_cpu", 1.25)])
def test_memory_does_not_grow_with_the_request_beyond_its_result(run, limit):
    # simulate_cpu: progress bookkeeping does not grow with spp (limit in MB); SIF assembly: the peak stays
    # within 1.25 x the result's size (its scratch does not grow with the field size).
    out = subprocess.run([sys.executable, "-c", PEAK_MEMORY.format(here=HERE), run], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    grown_mb, result_mb = map(float, out.stdout.split()[-2:])
    assert grown_mb < (limit if result_mb == 0.0 else limit * result_mb), out.stdout


@pytest.mark.parametrize("over", [False, True])
def test_a_huge_triangle_among_small_ones_builds_in_bounded_memory(over):
    # One triangle scaled by 1.4e7 in the plane of forty of 1 mm: the build's search for coincident surfaces
    # spanned it over squares of the small ones in 64-bit integers (overflowing) and allocated without bound.
    import numpy as np
    import vexa_gpu as vx

    s = vx.EmbreeSceneManager()
    s.upload_spectral_params(np.array([1000.0, 0.3], np.float32))
    material = s.add_material(0, 1)
    x = np.repeat(np.arange(40, dtype=np.float32) * 0.005, 3)
    small = np.zeros((120, 3), np.float32)
    small[:, 0] = x + np.tile(np.float32([0, 0.001, 0]), 40)
    small[:, 1] = np.tile(np.float32([0, 0, 0.001]), 40)
    up = np.tile(np.float32([0, 0, 1]), (120, 1))
    s.add_instance(s.add_mesh(small, up, np.arange(120, dtype=np.int32).reshape(40, 3), material), 0.0, 0.0, 0.0)
    unit = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    huge = s.add_mesh(unit, up[:3], np.int32([[0, 1, 2]]), material)
    s.add_instance(huge, -1.0 if over else 0.5, -1.0 if over else 0.0, 0.0, 1.4e7)
    s.build()
    assert s.n_primitives() == 41
