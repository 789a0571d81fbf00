"""Runs on one big mesh, each lane in a process of its own: the terrain of bench_build_instances.py's mesh1e7 row
(a grid of 2 x 2236^2 = 1.0e7 triangles over 2 km, z = 3 sin(x / 37) cos(y / 53)), or a smaller grid of the same
shape (--side). Per lane: build() seconds, then an image (a nadir orthographic camera over the whole terrain), an
untiled forward run and a LiDAR run of nadir pulses, with their seconds and one figure each that says they saw the
terrain (the image's mean radiance, the forward grid's sum, returns per pulse).

Usage: python bench_big_mesh_runs.py [--lanes cpu,vulkan,nvidia] [--side 2237] [--pixels 64] [--photons 200000]
  [--pulses 2000]
The machine is shared: figures vary from run to run.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

from bench_build import BUILD, sun_sky_camera

SIZE = 2000.0
BANDS = 1


def terrain(side):
    """Vertices, vertex normals (the surface's own; the Vulkan image and radiation runs need them) and indices."""
    g = np.linspace(0.0, SIZE, side, dtype=np.float32)
    x, y = np.meshgrid(g, g)
    z = (3.0 * np.sin(x / 37.0) * np.cos(y / 53.0)).astype(np.float32)
    v = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    dx = (3.0 / 37.0 * np.cos(x / 37.0) * np.cos(y / 53.0)).ravel()
    dy = (-3.0 / 53.0 * np.sin(x / 37.0) * np.sin(y / 53.0)).ravel()
    n = np.stack([-dx, -dy, np.ones_like(dx)], axis=1)
    n = (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32)
    k = (np.arange(side - 1)[None, :] + side * np.arange(side - 1)[:, None]).ravel().astype(np.int32)
    t = np.concatenate([np.stack([k, k + 1, k + side + 1], 1), np.stack([k, k + side + 1, k + side], 1)])
    return v, n, t


def child(lane, side, pixels, photons, pulses):
    os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
    import vexa_gpu as vx

    if lane == "cpu":
        s = vx.EmbreeSceneManager()
    elif lane == "vulkan":
        s = vx.VulkanSceneManager(vx.VulkanContext(0), str(pathlib.Path(BUILD) / "shaders" / "trace.spv"))
    else:
        ctx = vx.OptiXContext(0)
        s = vx.SceneManager(ctx)
        sim = vx.Simulator(ctx, str(pathlib.Path(BUILD) / "python" / "vexa_gpu_ptx"))
    v, n, t = terrain(side)
    s.add_instances_xform(s.add_mesh(v, n, t, 0), np.float32([[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]]))
    del v, n, t
    s.set_num_bands(BANDS)
    s.upload_spectral_params(np.float32([0.3, 1.0, 0.0]))
    s.add_material(0, 0)
    sun_sky_camera(s, SIZE, 50.0, pixels)
    out = {}
    t0 = time.perf_counter()
    s.build()
    out["build"] = time.perf_counter() - t0
    heights = np.float32([-10.0, 10.0])
    rng = np.random.default_rng(5)
    o = np.column_stack([rng.uniform(0, SIZE, pulses), rng.uniform(0, SIZE, pulses), np.full(pulses, 30.0)])
    d = np.tile([0.0, 0.0, -1.0], (pulses, 1))
    lidar = dict(pulse_origins=o.astype(np.float32).ravel(), pulse_directions=d.astype(np.float32).ravel(),
                 num_pulses=pulses, beam_samples_per_dim=3, max_range=60.0, direct_mode=True)
    if lane == "cpu":
        runs = {"image": lambda: vx.simulate_cpu(s, spp=1),
                "forward": lambda: vx.simulate_forward_cpu(s, 1, 1, heights, photons, BANDS),
                "lidar": lambda: vx.simulate_lidar_cpu(s, **lidar)}
    elif lane == "vulkan":
        runs = {"image": lambda: s.simulate_backward(spp=1),
                "forward": lambda: s.simulate_forward_radiation(1, 1, heights, photons, BANDS),
                "lidar": lambda: s.simulate_lidar(**lidar)}
    else:
        runs = {"image": lambda: sim.simulate(s, spp=1),
                "forward": lambda: sim.simulate_forward(s, 1, 1, heights, photons, BANDS),
                "lidar": lambda: sim.simulate_lidar(s, **lidar)}
    for name, run in runs.items():
        t0 = time.perf_counter()
        try:
            r = run()
        except Exception as e:  # reported beside the figures, not raised: the other runs still say theirs
            out[name] = f"failed: {type(e).__name__}: {str(e)[:120]}"
            continue
        out[name + "_s"] = time.perf_counter() - t0
        out[name] = figure(name, r, pulses)
    print(json.dumps(out))


def figure(name, r, pulses):
    """One number a run returns that says it saw the terrain."""
    if name == "image":
        return f"mean radiance {float(np.mean(r['payload'])):.4g}"
    if name == "forward":
        return f"grid {float(np.sum(r['grid'])):.4g}"
    return f"{float(np.sum(r['num_returns'])) / pulses:.3g} returns a pulse"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lanes", default="cpu,vulkan,nvidia")
    ap.add_argument("--side", type=int, default=2237)
    ap.add_argument("--pixels", type=int, default=64)
    ap.add_argument("--photons", type=int, default=200_000)
    ap.add_argument("--pulses", type=int, default=2000)
    ap.add_argument("--timeout", type=int, default=1800)
    a = ap.parse_args()
    print(f"terrain of {2 * (a.side - 1) ** 2:,} triangles; machine load (1 min) {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} CPUs", flush=True)
    for lane in a.lanes.split(","):
        try:
            p = subprocess.run([sys.executable, __file__, "--child", lane, str(a.side), str(a.pixels), str(a.photons),
                                str(a.pulses)], capture_output=True, text=True, timeout=a.timeout)
        except subprocess.TimeoutExpired:
            print(f"  {lane:8s} over {a.timeout} s", flush=True)
            continue
        if p.returncode != 0:
            print(f"  {lane:8s} failed: {(p.stderr.strip().splitlines() or ['?'])[-1][:160]}", flush=True)
            continue
        r = json.loads(p.stdout.strip().splitlines()[-1])
        parts = [f"build {r['build']:.2f} s"]
        for name in ("image", "forward", "lidar"):
            took = f" {r[name + '_s']:.2f} s" if name + "_s" in r else ""
            parts.append(f"{name}{took} ({r[name]})")
        print(f"  {lane:8s} " + "; ".join(parts), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    else:
        main()
