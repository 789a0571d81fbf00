"""Benchmark of the Vulkan forward (fPAR) and flux photon runs on the canopy benchmark scene.

Prints photons/s of VulkanSceneManager.simulate_forward_radiation and simulate_flux, the same runs on the
CPU back end (all cores) and the ratio; then the ray queries per second of the photon runs against the
bare ray-query rate of trace_closest on the same scene (random rays, as bench_vulkan_trace.py).

Ray counts come from a benchmark build of forward_flux.spv (compiled here with -DVEXA_RAY_COUNTER into a
temporary shader folder) that adds one to a tally per ray query; the timed runs use the shipped program.
The machine is shared: figures move with the load of other processes.
"""
import argparse
import contextlib
import io
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

from bench_build import BUILD

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import vexa_gpu as vx  # noqa: E402
from canopy import build_canopy  # noqa: E402

sys.path.insert(0, str(REPO / "tests" / "python"))
from scenes import ray_counting_shaders  # noqa: E402

SHADERS = pathlib.Path(BUILD) / "shaders"
HEIGHTS = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0], np.float32)


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--photons", type=int, default=400_000)
    ap.add_argument("--repeats", type=int, default=2)
    args = ap.parse_args()
    n = args.photons
    ctx = vx.VulkanContext(0)
    make_vk = lambda: vx.VulkanSceneManager(ctx, str(SHADERS / "trace.spv"))  # noqa: E731
    vk, wl = build_canopy(pixels=64, make_scene=make_vk)
    cpu, _ = build_canopy(pixels=64)
    bands = len(wl)
    print(f"device: {ctx.device_name()}; canopy: {vk.n_primitives():,} placed triangles, {bands} bands, "
          f"{os.process_cpu_count()} hardware threads (shared machine)")

    runs = {
        "forward": (lambda: vk.simulate_forward_radiation(16, 16, HEIGHTS, n, bands, prob_sun=0.8),
                    lambda: vx.simulate_forward_cpu(cpu, 16, 16, HEIGHTS, n, bands, prob_sun=0.8)),
        "flux": (lambda: vk.simulate_flux(16, 16, n, bands, prob_sun=0.8),
                 lambda: vx.simulate_flux_cpu(cpu, 16, 16, n, bands, prob_sun=0.8)),
    }
    # Bare ray-query rate on the same scene: random rays through trace_closest, minus its non-dispatch work.
    rng = np.random.default_rng(1)
    size = 32.0
    m = 2_000_000
    o = rng.uniform([0.0, 0.0, 0.0], [size, size, 8.0], (m, 3)).astype(np.float32)
    d = rng.normal(size=(m, 3))
    d = (d / np.linalg.norm(d, axis=1, keepdims=True)).astype(np.float32)
    far = o.copy()
    far[:, 2] = 1e4
    away = np.tile(np.array([[0.0, 0.0, 1.0]], np.float32), (m, 1))
    vk.trace_closest(o[:1024], d[:1024])

    # The machine is shared: the photon runs and the bare rate are measured in alternation and the best of
    # each kept, so that a burst of load elsewhere does not fall on one side only.
    quiet = io.StringIO()
    times = {name: [float("inf"), float("inf")] for name in runs}
    t_trace = t_miss = float("inf")
    with contextlib.redirect_stdout(quiet):
        runs["forward"][0]()  # pipelines and first-use costs
        for _ in range(args.repeats):
            t_trace = min(t_trace, best(lambda: vk.trace_closest(o, d), 1))
            t_miss = min(t_miss, best(lambda: vk.trace_closest(far, away), 1))
            for name, (on_vk, on_cpu) in runs.items():
                times[name][0] = min(times[name][0], best(on_vk, 1))
                times[name][1] = min(times[name][1], best(on_cpu, 1))
    bare = m / max(t_trace - t_miss, 1e-9)

    # Ray queries of the same runs, from the counting build (one count per band and ray query).
    with tempfile.TemporaryDirectory() as folder:
        trace = ray_counting_shaders(SHADERS, folder)
        counting, _ = build_canopy(pixels=64, make_scene=lambda: vx.VulkanSceneManager(ctx, trace))
        rays = {
            "forward": None,
            "flux": float(counting.simulate_flux(16, 16, n, bands, prob_sun=0.8,
                                                 decompose=True)["downwelling_direct"][0, 0].sum()),
        }
        # The radiation field has no direct-downwelling tally; its walk is the flux run's walk.
        rays["forward"] = rays["flux"]
        del counting

    # Four significant figures: lavapipe's rates are a few thousand photons per second.
    print(f"bare ray queries (trace_closest, random rays, dispatch share): {bare / 1e6:.4g} Mrays/s "
          f"(whole call {m / t_trace / 1e6:.4g} Mrays/s)")
    for name, (t_vk, t_cpu) in times.items():
        r = rays[name] / t_vk
        print(f"{name:8s} vulkan {n / t_vk / 1e6:6.4g} M photons/s   cpu {n / t_cpu / 1e6:6.4g} M photons/s   "
              f"vulkan/cpu {t_cpu / t_vk:5.3g}x   rays {rays[name] / n / bands:5.2f} per photon-band, "
              f"{r / 1e6:5.4g} Mrays/s = {r / bare:5.1%} of bare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
