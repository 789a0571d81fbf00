"""Building an instanced forest: a crown of 20,480 triangles (make_sphere(2, (0, 0, 0), 5)) placed by N translations,
on a 15 m grid (no two crowns meet) and at random over 1 km beside a 1 km ground (some crowns overlap); opaque, and
as Turbid crowns (one medium). Per lane (CPU, Vulkan, NVIDIA through the host provider) and row: build() seconds,
then refit_ias() and the build_reuse call after it, and the resident memory after build and at peak, each row in a
child process of its own (a fresh peak). Beside them, Embree's own two-level build of the same scene (one scene for
the mesh, one over the instances: bench/native/bench_instanced_build.cpp). Build cost should follow the unique
triangles and the instances, not the placed triangles: the 100,000 row about ten times the 10,000 row.
Options: --lanes cpu,vulkan,nvidia  --rows 1000,10000,100000  --layouts grid,random  --media 0,1
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

from bench_build import BUILD

CHILD = r'''
import os, sys, time, resource, json
os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
import numpy as np
import vexa_gpu as vx
lane, n, layout, media, trace = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1", sys.argv[5]
def rss_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
if lane == "cpu":
    s = vx.EmbreeSceneManager()
elif lane == "vulkan":
    s = vx.VulkanSceneManager(vx.VulkanContext(0), trace)
else:
    s = vx.SceneManager(vx.OptiXContext(0))
crown = vx.make_sphere(2.0, np.float32([0, 0, 0]), 5)
s.add_mesh(crown["vertices"], crown["normals"], crown["indices"], 0)
xf = np.zeros((n, 12), np.float32)
xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
if layout == "random":
    rng = np.random.default_rng(1)
    xf[:, 3], xf[:, 7], xf[:, 11] = rng.uniform(0, 1000, n), rng.uniform(0, 1000, n), 2.5
else:
    side = int(np.ceil(np.sqrt(n)))
    k = np.arange(n)
    xf[:, 3], xf[:, 7] = 15.0 * (k % side), 15.0 * (k // side)
s.add_instances_xform(0, xf)
if layout == "random":
    v = np.float32([[0, 0, 0], [1000, 0, 0], [1000, 1000, 0], [0, 1000, 0]])
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 1), 0.0, 0.0, 0.0)
s.set_num_bands(1)
s.add_material(0, 0)
s.add_material(0, 0)
s.upload_spectral_params(np.float32([0.0, 0.0, 1.0]))
if media:
    s.set_optical_turbid_media(np.float32([0.5]), np.int32([0]), np.int32([1]), np.float32([0.01]), np.int32([0, -1]))
before = rss_mb()
t = time.perf_counter(); s.build(); build = time.perf_counter() - t
after = rss_mb()
t = time.perf_counter(); s.refit_ias(); refit = time.perf_counter() - t
reuse = getattr(s, "build_reuse_gas", None) or getattr(s, "build_reuse_geometry")
t = time.perf_counter(); reuse(); reused = time.perf_counter() - t
print(json.dumps({"build": build, "refit": refit, "reuse": reused, "rss_before": before, "rss_after": after,
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''


def lane_row(lane, n, layout, media, timeout):
    trace = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, lane, str(n), layout, "1" if media else "0", trace],
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"over {timeout} s"
    if out.returncode != 0:
        return "failed: " + (out.stderr.strip().splitlines() or ["?"])[-1][:100]
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return (f"build {r['build']:8.3f} s  refit {r['refit']:7.3f} s  reuse {r['reuse']:7.3f} s  "
            f"memory after {r['rss_after']:7.0f} MB (of which {r['rss_after'] - r['rss_before']:6.0f} MB the build)"
            f"  peak {r['peak']:7.0f} MB")


def embree_row(n, layout):
    prog = pathlib.Path(BUILD) / "vexa_bench_instanced_build"
    if not prog.exists():
        return "no vexa_bench_instanced_build in the build folder"
    out = subprocess.run([str(prog), str(n), layout, "3"], capture_output=True, text=True, timeout=600)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return f"build {r['build_s']:8.3f} s  peak {r['peak_mb']:7.0f} MB"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lanes", default="cpu,vulkan,nvidia")
    p.add_argument("--rows", default="100,1000,10000,100000")
    p.add_argument("--layouts", default="grid,random")
    p.add_argument("--media", default="0,1")
    p.add_argument("--timeout", type=int, default=900)
    a = p.parse_args()
    print(f"machine load (1 min): {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for layout in a.layouts.split(","):
        for n in (int(x) for x in a.rows.split(",")):
            if layout == "random" and n > 10000:
                continue
            print(f"{layout:6s} {n:7d} crowns ({n * 20480:.1e} placed triangles)")
            print(f"  embree two-level       {embree_row(n, layout)}")
            for media in (m == "1" for m in a.media.split(",")):
                for lane in a.lanes.split(","):
                    label = f"{lane}{' media' if media else ''}"
                    print(f"  {label:22s} {lane_row(lane, n, layout, media, a.timeout)}", flush=True)


if __name__ == "__main__":
    main()
