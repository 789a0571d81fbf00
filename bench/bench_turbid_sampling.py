"""Benchmark of the CPU Turbid leaf-area sampler: a budget of 4,194,303 samples spread over 100 icosphere
crowns (41,943 accepted samples per owner), drawn through _debug_turbid_samples_embree.

Prints samples/s with all cores and with one core (OMP_NUM_THREADS=1 and taskset -c 0, in a subprocess)
and their ratio; then the Vulkan sampler (_debug_turbid_samples_vulkan with the built sampling shader) on the
same request, its rate and its ratio to the all-core CPU rate (--no-vulkan leaves it out); then the NVIDIA sampler
(_debug_turbid_samples_optix with the built turbid_sampling.ptx, through the host provider) likewise (--no-nvidia). The machine may be shared: run it when `uptime` shows a low load and read the ratio with
that in mind.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

TOTAL = 4194303
OWNERS = 100


def measure(owners, subdivisions, repeats, lane="embree"):
    import vexa_gpu as vx
    import turbid_shapes as ts

    request = ts.crowns(owners, subdivisions=subdivisions)
    budget = TOTAL // owners
    if lane == "vulkan":
        shaders = os.path.join(BUILD, "shaders")
        ctx = vx.VulkanContext(0)
        scene = vx.VulkanSceneManager(ctx, os.path.join(shaders, "trace.spv"))
        sampler = os.path.join(shaders, "turbid_sampling.spv")

        def run():
            return vx._debug_turbid_samples_vulkan(ctx, scene, sampler, request, "high", 17, budget)
    elif lane == "optix":
        ctx = vx.OptiXContext(0)
        scene = vx.SceneManager(ctx)
        ptx = os.path.join(BUILD, "python", "vexa_gpu_ptx", "turbid_sampling.ptx")

        def run():
            return vx._debug_turbid_samples_optix(ctx, scene, ptx, request, "high", 17, budget)
    else:
        scene = vx.EmbreeSceneManager()

        def run():
            return vx._debug_turbid_samples_embree(scene, request, "high", 17, budget)
    best = None
    cpu = None
    for _ in range(repeats):
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        p = run()["payload"]
        dt = time.perf_counter() - t
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        if best is None or dt < best:
            best, cpu = dt, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return {"samples": int(len(p["sample_id"])), "candidates": int(p["candidates_tested"].sum()),
            "triangles_per_owner": int(len(request["triangles"])), "seconds": best, "cpu_seconds": cpu}


def child(args, one_core, lane="embree"):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--owners", str(args.owners),
           "--subdivisions", str(args.subdivisions), "--repeats", str(args.repeats), "--lane", lane]
    env = dict(os.environ)
    if one_core:
        env["OMP_NUM_THREADS"] = "1"
        if shutil.which("taskset"):
            cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--owners", type=int, default=OWNERS)
    ap.add_argument("--subdivisions", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--lane", default="embree", choices=["embree", "vulkan", "optix"])
    ap.add_argument("--no-vulkan", action="store_true")
    ap.add_argument("--no-nvidia", action="store_true")
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.owners, args.subdivisions, args.repeats, args.lane)), flush=True)
        return
    print(f"load before: {os.getloadavg()[0]:.2f} (1-minute average), {os.process_cpu_count()} cores")
    full = child(args, one_core=False)
    one = child(args, one_core=True)
    rate_full = full["samples"] / full["seconds"]
    rate_one = one["samples"] / one["seconds"]
    print(f"Turbid CPU sampling: {full['samples']} samples over {args.owners} owners "
          f"({full['triangles_per_owner']} boundary triangles each), {full['candidates']} candidates tested")
    print(f"  all cores: {full['seconds']:.2f} s, {rate_full:,.0f} samples/s")
    print(f"  one core:  {one['seconds']:.2f} s, {rate_one:,.0f} samples/s")
    print(f"  ratio all cores / one core: {rate_full / rate_one:.2f}x")
    # On a shared machine the run gets fewer cores than it starts threads: CPU time over wall time says how
    # many it had, and the rate per core obtained compared with the one-core rate is the parallel efficiency.
    cores_had = full["cpu_seconds"] / full["seconds"]
    print(f"  cores obtained by the all-core run: {cores_had:.2f}; efficiency per core obtained: "
          f"{rate_full / cores_had / rate_one:.2f}")
    if not args.no_vulkan:
        vk = child(args, one_core=False, lane="vulkan")
        rate_vk = vk["samples"] / vk["seconds"]
        print(f"Turbid Vulkan sampling (lavapipe here): {vk['seconds']:.2f} s, {rate_vk:,.0f} samples/s, "
              f"{rate_vk / rate_full:.2f}x the all-core CPU rate")
    if not args.no_nvidia:
        os.environ.setdefault("VEXA_NVIDIA_HOST", "1")  # no NVIDIA device here: the host provider
        nv = child(args, one_core=False, lane="optix")
        rate_nv = nv["samples"] / nv["seconds"]
        print(f"Turbid NVIDIA sampling (host provider here): {nv['seconds']:.2f} s, {rate_nv:,.0f} samples/s, "
              f"{rate_nv / rate_full:.2f}x the all-core CPU rate")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
