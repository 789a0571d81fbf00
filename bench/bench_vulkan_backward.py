"""Vulkan backward image of the benchmark canopy (bench/canopy.py) against the CPU back end on the same scene.

Prints paths/s of VulkanSceneManager.simulate_backward and of simulate_cpu, their ratio, and the ray rate of
the Vulkan path tracer against the bare ray-query rate of closest-hit queries on the same scene. The
program counts no rays, so its ray rate is paths/s times the rays per path that the CPU tracer (the same
path model) reports for this canopy through the native benchmark program. The bare rate is that of
trace_closest with random rays, less the time of an all-miss call of the same size (the host work around
the dispatch), as in bench_vulkan_trace.py. The machine is shared: figures vary from run to run.

Usage: python bench_vulkan_backward.py [pixels=256] [spp=4]
"""
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np

import vexa_gpu as vx
from canopy import build_canopy

from bench_build import BUILD

REPO = pathlib.Path(__file__).resolve().parents[1]
TRACE_SHADER = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")
NATIVE = pathlib.Path(BUILD) / "vexa_bench_backward"
N_RAYS = 1_000_000


def timed(f, *args, **kw):
    t0 = time.perf_counter()
    r = f(*args, **kw)
    return time.perf_counter() - t0, r


def cpu_rays_per_path(pixels, spp):
    """Rays per path of the CPU tracer on the native twin of this canopy (4 bands)."""
    if not NATIVE.exists():
        return None
    # Only the canopy's line is read: the plane-and-trees image at 4 spp (its 1,024 took minutes).
    out = subprocess.run([str(NATIVE), str(pixels), str(spp), "32", "4"], capture_output=True, text=True).stdout
    m = re.search(r"\(([0-9.]+) rays/path\)", out)
    return float(m.group(1)) if m else None


def main():
    pixels = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    spp = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    ctx = vx.VulkanContext(0)
    make_vk = lambda: vx.VulkanSceneManager(ctx, TRACE_SHADER)  # noqa: E731
    vk, _ = build_canopy(pixels=pixels, make_scene=make_vk)
    cpu, _ = build_canopy(pixels=pixels)
    print(f"device: {ctx.device_name()}; scene: {vk.n_primitives():,} placed triangles, {vk.num_instances()} "
          f"instances; image {pixels}x{pixels}, 4 bands, {spp} spp; {os.process_cpu_count()} hardware threads (shared)")

    vk.simulate_backward(spp=1)  # pipeline creation and workspace growth out of the timing
    t_vk, r_vk = timed(vk.simulate_backward, spp=spp, outputs=("standard_error",))
    t_cpu, r_cpu = timed(vx.simulate_cpu, cpu, spp=spp, outputs=("standard_error",))
    paths = pixels * pixels * spp
    print(f"vulkan backward: {t_vk:.3f} s = {paths / t_vk:.3g} paths/s")
    print(f"cpu backward:    {t_cpu:.3f} s = {paths / t_cpu:.3g} paths/s")
    print(f"vulkan / cpu paths/s: {t_cpu / t_vk:.3f}")
    mv, mc = r_vk["payload"].mean(axis=(0, 1)), r_cpu["payload"].mean(axis=(0, 1))
    print(f"image means per band: vulkan {np.round(mv, 5)}, cpu {np.round(mc, 5)}")

    rng = np.random.default_rng(1)
    lo, hi = np.array(vk.aabb()[0]), np.array(vk.aabb()[1])
    o = rng.uniform(lo, hi, (N_RAYS, 3)).astype(np.float32)
    d = rng.normal(size=(N_RAYS, 3))
    d = (d / np.linalg.norm(d, axis=1, keepdims=True)).astype(np.float32)
    vk.trace_closest(o[:1024], d[:1024])
    t_trace, _ = timed(vk.trace_closest, o, d)
    far = o.copy()
    far[:, 2] = 1e4
    away = np.tile(np.array([[0.0, 0.0, 1.0]], np.float32), (N_RAYS, 1))
    t_miss, _ = timed(vk.trace_closest, far, away)
    bare = N_RAYS / max(t_trace - t_miss, 1e-9)
    print(f"bare ray query (trace_closest random rays less the all-miss call): {bare:.3g} rays/s")
    rpp = cpu_rays_per_path(min(pixels, 128), spp)
    if rpp is None:
        print("rays per path unknown (build the native benchmark program)")
        return 0
    rays = paths / t_vk * rpp
    print(f"vulkan path tracer: {rays:.3g} rays/s ({rpp:.2f} rays/path from the CPU tracer), "
          f"{rays / bare:.2f} of the bare ray-query rate (goal >= 0.8)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
