"""Compiles the Vulkan programs the tests use into the driver's shader cache before the tests start.

On a machine whose cache is still empty, lavapipe takes up to about 2 minutes of one core to compile the largest
programs (the backward image's Turbid entry above all). Compiled here, each in its own process and all at once, no
test waits for one, and the per-test time limit only meets tests that truly hang. A program already in the cache
loads in seconds. Prints one line per program; a program that fails to compile here is left for the tests to report.

Lavapipe's cache keys a program by the number of CPUs the process may use, too: a program compiled on all eight
CPUs is compiled again by a test worker kept to two. So each program's process starts the driver under the CPU share of a
test worker (conftest.worker_cpus), for the worker count that VEXA_TEST_WORKERS gives (the Makefile's TEST_WORKERS;
0: the tests run in one process on every CPU), and then compiles on any CPU. A program's specialized variants (the
forward and flux program's, for scenes without and with media) compile when each is first run, so each runs here.

    python tests/python/warm_vulkan.py           # all programs, in parallel
    python tests/python/warm_vulkan.py NAME      # one of them, in this process
"""
import concurrent.futures
import functools
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
_ALL_CPUS = os.sched_getaffinity(0)
sys.path.insert(0, str(HERE))


def _make(trace=None):
    import vexa_gpu as vx
    from conftest import SHADER_DIR

    context = vx.VulkanContext(0)
    # The driver has counted the CPUs of the worker's share: the compile may run on any idle one.
    os.sched_setaffinity(0, _ALL_CPUS)
    return functools.partial(vx.VulkanSceneManager, context, trace or str(SHADER_DIR / "trace.spv"))


def _backward(bands, turbid):
    import numpy as np
    import scenes

    make = _make()
    if turbid:
        s = scenes.canopy(2, 2, sphere_subdiv=1, pixels=2, bands=bands, turbid_crowns=True, make_scene=make)[0]
    else:
        s = scenes.lambertian_plane(np.full(bands, 0.4, np.float32), pixels=2, make_scene=make)[0]
    s.simulate_backward(spp=1, max_depth=1)


def _flux(make, turbid):
    import numpy as np
    import scenes

    if turbid:
        s = scenes.canopy(2, 2, sphere_subdiv=1, pixels=2, bands=1, turbid_crowns=True, make_scene=make)[0]
    else:
        s = scenes.lambertian_plane(np.float32([0.4]), pixels=2, make_scene=make)[0]
    s.simulate_flux(1, 1, 64, 1, prob_sun=0.5)


def _photons():
    # The forward and flux program's two variants (scenes without and with media) each compile when first run.
    make = _make()
    _flux(make, False)
    _flux(make, True)


def _counting_photons():
    import tempfile

    import scenes
    from conftest import SHADER_DIR

    with tempfile.TemporaryDirectory() as folder:
        _flux(_make(scenes.ray_counting_shaders(SHADER_DIR, folder)), True)  # its tests run scenes with media


def _turbid_leaves():
    import numpy as np
    import scenes

    s = scenes.canopy(2, 2, sphere_subdiv=1, pixels=2, bands=1, turbid_crowns=True, make_scene=_make())[0]
    m, n = s.num_optical_turbid_media(), s.num_instances()
    s.run_turbid_leaf_rrt_gpu(
        positions=np.float32([[2, 2, 3]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([0]),
        instance_ids=np.int32([2]), active_medium_offsets=np.int32([0, 0]), active_medium_ids=np.zeros(0, np.int32),
        active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=1, max_depth=1,
        sun_irradiance=np.float32([1]), sky_diffuse_radiance=np.float32([0.2]),
        medium_reflectance=np.full((m, 1), 0.3, np.float32), medium_back_reflectance=np.full((m, 1), 0.3, np.float32),
        medium_transmittance=np.full((m, 1), 0.2, np.float32), instance_lw_radiance=np.zeros(n, np.float32),
        instance_emissivity=np.ones(n, np.float32), sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)


def _lidar():
    import numpy as np
    import scenes

    s = scenes.lambertian_plane(np.float32([0.4]), pixels=2, make_scene=_make())[0]
    s.simulate_lidar(np.float32([0, 0, 10]), np.float32([0, 0, -1]), 1, beam_samples_per_dim=1, max_range=20.0)


def _energy_balance():
    import numpy as np
    import scenes

    s = scenes.lambertian_plane(np.float32([0.4]), pixels=2, make_scene=_make())[0]
    s.run_energy_balance_gpu(0, 1, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, True, np.full(s.n_primitives(), 0.3, np.float32))


PROGRAMS = {
    "backward, 4 bands, Turbid": functools.partial(_backward, 1, True),
    "backward, 8 bands, Turbid": functools.partial(_backward, 5, True),
    "backward, 4 bands": functools.partial(_backward, 1, False),
    "backward, 8 bands": functools.partial(_backward, 5, False),
    "forward and flux": _photons,
    "forward and flux, counting ray queries": _counting_photons,
    "Turbid leaves": _turbid_leaves,
    "LiDAR": _lidar,
    "energy balance": _energy_balance,
}


def _worker_count():
    n = len(os.sched_getaffinity(0))
    return int(os.environ.get("VEXA_TEST_WORKERS", n if n >= 4 else 0))


def _compile_in_child(name, cpus):
    start = time.monotonic()
    env = dict(os.environ, VEXA_WARM_CPUS=",".join(map(str, cpus)))
    r = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True, env=env)
    status = "ok" if r.returncode == 0 else "failed: " + (r.stderr.strip().splitlines() or ["?"])[-1]
    return name, time.monotonic() - start, status


def main(argv):
    if argv:
        if os.environ.get("VEXA_WARM_CPUS"):
            os.sched_setaffinity(0, [int(c) for c in os.environ["VEXA_WARM_CPUS"].split(",")])
        PROGRAMS[argv[0]]()
        return 0
    start = time.monotonic()
    print(f"warm_vulkan: compiling {len(PROGRAMS)} Vulkan programs into the shader cache (seconds when cached)",
          flush=True)
    from conftest import worker_cpus

    cpus, count = sorted(os.sched_getaffinity(0)), _worker_count()
    shares = [worker_cpus(cpus, count, i % count) if count > 0 else cpus for i in range(len(PROGRAMS))]
    with concurrent.futures.ThreadPoolExecutor(len(PROGRAMS)) as pool:
        for name, seconds, status in pool.map(_compile_in_child, PROGRAMS, shares):
            print(f"warm_vulkan: {name}: {seconds:.1f} s, {status}", flush=True)
    print(f"warm_vulkan: done in {time.monotonic() - start:.1f} s", flush=True)
    return 0


if __name__ == "__main__":
    os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
    sys.exit(main(sys.argv[1:]))
