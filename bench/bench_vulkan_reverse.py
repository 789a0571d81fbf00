"""Vulkan reverse transports on the benchmark canopy (bench/canopy.py) against the CPU back end on the same scenes.

- Multiband energy-balance radiation (run_energy_balance_multiband_gpu against run_energy_balance_multiband_cpu):
  primitive samples per second (primitives x samples per side, both sides).
- Turbid-leaf reverse transport on the canopy with Turbid crowns (run_turbid_leaf_rrt_gpu against
  run_turbid_leaf_rrt_cpu): rays per second (samples x bands x rays per sample).

Both print the Vulkan rate, the CPU rate (all hardware threads) and their ratio. Vulkan runs on whatever device
VulkanContext(0) selects (lavapipe here, on the same cores as the CPU run). The machine is shared: figures vary.

Usage: python bench_vulkan_reverse.py [trees=4] [sphere_subdiv=3] [samples=16] [bands=8] [leaf_samples=2000]
"""
import os
import pathlib
import sys
import time

import numpy as np

import vexa_gpu as vx
from canopy import build_canopy

from bench_build import BUILD

REPO = pathlib.Path(__file__).resolve().parents[1]
TRACE_SHADER = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")
SUN = (0.3, 0.2, 0.93)


def timed(f, *args, **kw):
    t0 = time.perf_counter()
    r = f(*args, **kw)
    return time.perf_counter() - t0, r


def crown_samples(n, trees, spacing=4.0, seed=7):
    """n points inside the Turbid crowns of build_canopy(trees, trees) (its random placement replayed)."""
    rng = np.random.default_rng(seed)
    crowns = []
    for i in range(trees):
        for j in range(trees):
            x = (i + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            y = (j + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            scale = rng.uniform(0.8, 1.3)
            crowns.append((x, y, 2.8 * scale, 1.3 * scale, 2 + 2 * len(crowns)))
    pick = np.random.default_rng(1)
    k = pick.integers(0, len(crowns), n)
    c = np.array([crowns[i][:3] for i in k])
    r = np.array([crowns[i][3] for i in k])[:, None]
    d = pick.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    p = (c + d * r * 0.9 * pick.uniform(0, 1, (n, 1)) ** (1 / 3)).astype(np.float32)
    nrm = pick.normal(size=(n, 3))
    nrm = (nrm / np.linalg.norm(nrm, axis=1, keepdims=True)).astype(np.float32)
    return p, nrm, np.zeros(n, np.int32), np.array([crowns[i][4] for i in k], np.int32)


def main():
    args = [int(a) for a in sys.argv[1:]]
    trees, subdiv, samples, bands, leaf_n = (args + [4, 3, 16, 8, 2000][len(args):])[:5]
    ctx = vx.VulkanContext(0)
    make_vk = lambda: vx.VulkanSceneManager(ctx, TRACE_SHADER)  # noqa: E731
    print(f"device: {ctx.device_name()}; {os.process_cpu_count()} hardware threads (shared)")

    # Multiband energy balance.
    vk, _ = build_canopy(trees, trees, subdiv, pixels=8, make_scene=make_vk)
    cpu, _ = build_canopy(trees, trees, subdiv, pixels=8)
    P = vk.n_primitives()
    rng = np.random.default_rng(3)
    albedo = rng.uniform(0.05, 0.5, (bands, P)).astype(np.float32)
    sun, sky = np.full(bands, 800.0, np.float32), np.full(bands, 40.0, np.float32)
    kw = dict(sw_albedos=albedo, max_depth=8)
    vk.run_energy_balance_multiband_gpu(bands, 1, sun, sky, *SUN, True, **kw)  # pipeline out of the timing
    t_vk, _ = timed(vk.run_energy_balance_multiband_gpu, bands, samples, sun, sky, *SUN, True, **kw)
    t_cpu, _ = timed(vx.run_energy_balance_multiband_cpu, cpu, bands, n_samples=samples, sun_irradiance=sun,
                     sky_diffuse_radiance=sky, sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2], **kw)
    work = P * samples
    print(f"energy balance, multiband: {P:,} primitives x {samples} samples x 2 sides, {bands} bands, depth 8")
    print(f"  vulkan {t_vk:.3f} s = {work / t_vk:.3g} primitive samples/s; cpu {t_cpu:.3f} s = "
          f"{work / t_cpu:.3g} primitive samples/s; vulkan / cpu = {t_cpu / t_vk:.2f}")

    # Turbid-leaf reverse transport.
    vk, _ = build_canopy(trees, trees, subdiv, pixels=8, make_scene=make_vk, turbid_crowns=True)
    cpu, _ = build_canopy(trees, trees, subdiv, pixels=8, turbid_crowns=True)
    p, nrm, mid, iid = crown_samples(leaf_n, trees)
    rb = 4
    I = vk.num_instances()
    rays = 32
    args = dict(positions=p, normals=nrm, medium_ids=mid, instance_ids=iid,
                active_medium_offsets=np.zeros(leaf_n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=rb, rays_per_sample=rays, max_depth=8,
                sun_irradiance=np.ones(rb, np.float32), sky_diffuse_radiance=np.full(rb, 0.05, np.float32),
                medium_reflectance=np.full((1, rb), 0.3, np.float32),
                medium_back_reflectance=np.full((1, rb), 0.3, np.float32),
                medium_transmittance=np.full((1, rb), 0.25, np.float32), instance_lw_radiance=np.zeros(I, np.float32),
                instance_emissivity=np.full(I, 0.97, np.float32), sun_dir_x=SUN[0], sun_dir_y=SUN[1],
                sun_dir_z=SUN[2])
    vk.run_turbid_leaf_rrt_gpu(**dict(args, rays_per_sample=1))
    t_vk, _ = timed(vk.run_turbid_leaf_rrt_gpu, **args)
    t_cpu, _ = timed(vx.run_turbid_leaf_rrt_cpu, cpu, **args)
    work = leaf_n * rb * rays
    print(f"turbid leaf RRT: {leaf_n:,} samples x {rb} bands x {rays} rays (two faces each), depth 8")
    print(f"  vulkan {t_vk:.3f} s = {work / t_vk:.3g} rays/s; cpu {t_cpu:.3f} s = {work / t_cpu:.3g} rays/s; "
          f"vulkan / cpu = {t_cpu / t_vk:.2f}")


if __name__ == "__main__":
    main()
