"""Vulkan microwave wavefront on a forest as users place it: the "trunks" row of bench_build_instances.py (crowns of
20,480 triangles turned about z and scaled 0.7-1.3, a trunk under each, a ground), crowns a vegetation layer, trunks
trunk facets, the ground a soil. 64 x 64 rays at 40 degrees incidence over the stand, passive then active.

Per tree count, in a child process of its own (a fresh peak): build() seconds, the passive and the active run's
seconds, the resident memory after the build and after the runs, and the process's peak (lavapipe's device memory
is host memory). A run's memory should follow the meshes and the instances, not the placed triangles.

Before and after side by side: `--against DIR` runs each count first on the build folder DIR (a copy of another
build's folder), then on this tree's build.
Usage: python bench_vulkan_microwave_forest.py [--counts 1000,10000] [--against DIR] [--timeout S]
"""
import argparse
import json
import os
import sys

import numpy as np

from bench_build import BUILD, child_figures
import bench_build_instances as forest

ROW = "trunks"
RAYS = 64
F = 1.4e9


def child(n, trace):
    import resource
    import time
    import vexa_gpu as vx

    def rss_mb():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024

    s = vx.VulkanSceneManager(vx.VulkanContext(0), trace)
    for v, normals, t, material in forest.meshes(vx, ROW):
        s.add_mesh(v, normals, t, material)
    placed = forest.placement(ROW, n)
    for mesh in sorted({m for m, _ in placed}):
        s.add_instances_xform(mesh, np.array([m for k, m in placed if k == mesh], np.float32))
    s.set_num_bands(1)
    for _ in range(3):
        s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.0, 0.0, 1.0]))
    extent = forest.SPACING * np.sqrt(n)
    del placed
    t0 = time.perf_counter()
    s.build()
    build = time.perf_counter() - t0
    held = rss_mb()
    # Rays at 40 degrees from 60 m up, their ground points on a grid over the stand.
    g = (np.arange(RAYS) + 0.5) / RAYS * extent
    x, y = np.meshgrid(g, g)
    d = np.float32([np.sin(np.radians(40.0)), 0.0, -np.cos(np.radians(40.0))])
    ground = np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)])
    o = (ground - d * (60.0 / -d[2])).astype(np.float32)
    origins = np.column_stack([o, np.ones(len(o), np.float32)]).astype(np.float32)
    directions = np.tile(np.append(d, 0.0).astype(np.float32), (len(o), 1))
    R = 5
    soil = np.float32([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.0])
    nodes = np.linspace(0.0, 1.0, R).astype(np.float32)
    trunk = np.float32([0.15, 3.0, 0.5, 293.0, 0.0, 0.0, 1.0, F])
    args = dict(max_depth=8, air_temperature=280.0, atmosphere_tau=0.01, soil_count=1, vegetation_count=1,
                trunk_count=1, response_table_size=R, origins=origins, directions=directions,
                material_map=np.int32([1, 2, 0]),
                passive_soil_table=vx._evaluate_microwave_soil(F, soil, nodes),
                active_soil_table=vx._evaluate_microwave_soil(F, soil, nodes, active=True),
                smooth_soil_table=np.full((R, 2), 0.3, np.float32), vegetation_parameters=np.float32([[0.2, 0.05,
                                                                                                      295.0, 0, 0,
                                                                                                      0, 0, 0]]),
                trunk_parameters=trunk[None], trunk_response_table=vx._evaluate_microwave_trunk(F, trunk[:7], nodes),
                trunk_dihedral_scattering=np.zeros(0x20200, np.float32),
                dihedral_ground_table=np.full((R, 2), 0.3, np.float32), lut_info=np.zeros(16, np.int32),
                mueller_lut=np.zeros(0, np.float32), cosine_cdf=np.zeros(0, np.float32),
                azimuth_cdf=np.zeros(0, np.float32))
    out = {"build": build, "held": held}
    try:
        for mode in ("passive", "active"):
            t0 = time.perf_counter()
            r = s.run_microwave_wavefront(active_mode=mode == "active", **args)
            out[mode] = time.perf_counter() - t0
            out[mode + "_mean"] = float(np.mean(r[:, 0]))
    except Exception as e:  # a refusal still has its memory figures
        out["error"] = f"{type(e).__name__}: {e}"[:160]
    out["after"] = rss_mb()
    out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def run(n, timeout, build_dir):
    return child_figures(__file__, (n,), timeout, build_dir, width=160)


def text(r):
    if isinstance(r, str):
        return r
    if "error" in r:
        return (f"build {r['build']:.2f} s  held after build {r['held']:.0f} MB  peak {r['peak']:.0f} MB  "
                f"run failed: {r['error']}")
    return (f"build {r['build']:.2f} s  passive {r['passive']:.2f} s  active {r['active']:.2f} s  "
            f"held after build {r['held']:.0f} MB  after runs {r['after']:.0f} MB  peak {r['peak']:.0f} MB  "
            f"(mean TB_H {r['passive_mean']:.3f} K, sigma0 hh {r['active_mean']:.4g})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--counts", default="1000,10000")
    p.add_argument("--against", metavar="DIR")
    p.add_argument("--timeout", type=int, default=900)
    a = p.parse_args()
    print(f"machine load (1 min): {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for n in (int(c) for c in a.counts.split(",")):
        print(f"{n} trees with trunks and a ground", flush=True)
        if a.against:
            print(f"  before  {text(run(n, a.timeout, os.path.abspath(a.against)))}", flush=True)
        print(f"  {'after ' if a.against else ''} {text(run(n, a.timeout, None))}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), sys.argv[3])
    else:
        main()
