"""Benchmark of the CPU backward path tracer on a canopy of more than a million triangles.

Prints paths/s and rays/s of the path tracer, the raw Embree closest-hit rate for random rays through
the same scene (one thread and all threads), and the single-core rate (the whole process pinned to
one core with taskset) against the all-core rate.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

STATS = re.compile(r"\[CPU bwd stats\] threads=(\d+) paths=(\d+) rays=(\d+) seconds=([0-9.]+)")


def random_rays(scene, n, rng):
    """Rays like those of the paths: half start above the canopy heading down, half start inside the
    canopy volume heading anywhere."""
    (x0, y0, z0), (x1, y1, z1) = scene.aabb()
    o = np.empty((n, 3), np.float32)
    d = rng.normal(size=(n, 3)).astype(np.float32)
    h = n // 2
    o[:h, 0] = rng.uniform(x0, x1, h)
    o[:h, 1] = rng.uniform(y0, y1, h)
    o[:h, 2] = z1 + 1.0
    d[:h, 2] = -np.abs(d[:h, 2])
    o[h:, 0] = rng.uniform(x0, x1, n - h)
    o[h:, 1] = rng.uniform(y0, y1, n - h)
    o[h:, 2] = rng.uniform(0.05, z1, n - h)
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return o, d


def timed_batches(scene, batches):
    t = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(len(batches)) as pool:
        hits = list(pool.map(lambda b: scene.trace_closest(*b)["hit"].mean(), batches))
    return time.perf_counter() - t, float(np.mean(hits))


def raw_embree_rate(scene, threads, rays_per_thread=1_000_000):
    """Closest-hit rate of the Python batch query, and the same with its array conversion time (rays
    that leave the scene's bounds at once) taken out."""
    rng = np.random.default_rng(1)
    batches = [random_rays(scene, rays_per_thread, rng) for _ in range(threads)]
    (x0, y0, z0), (x1, y1, z1) = scene.aabb()
    away = [(np.tile(np.array([[x0, y0, z1 + 10.0]], np.float32), (rays_per_thread, 1)),
             np.tile(np.array([[0.0, 0.0, 1.0]], np.float32), (rays_per_thread, 1))) for _ in range(threads)]
    scene.trace_closest(*random_rays(scene, 10000, rng))  # warm-up
    dt, hit = timed_batches(scene, batches)
    overhead, _ = timed_batches(scene, away)
    n = threads * rays_per_thread
    return n / dt, n / max(dt - overhead, 1e-9), hit


def worker(args):
    """One measured render (stats line from the native run) followed by raw Embree rates."""
    import vexa_gpu as vx
    from canopy import build_canopy

    os.environ["VEXA_BENCH_STATS"] = "1"
    t = time.perf_counter()
    scene, _ = build_canopy(pixels=args.pixels, bands=4)
    build_s = time.perf_counter() - t
    placed = int(np.sum(scene.instance_triangle_counts()))
    print(f"SCENE placed_triangles={placed} unique_triangles={scene.total_triangles()} "
          f"instances={scene.num_instances()} build_s={build_s:.3f}",
          flush=True)
    vx.simulate_cpu(scene, spp=1, max_depth=16)  # warm caches and threads
    r = vx.simulate_cpu(scene, spp=args.spp, max_depth=16)
    print(f"MEAN {' '.join(f'{v:.5f}' for v in r['payload'].mean(axis=(0, 1)))}", flush=True)
    for threads in (1, args.raw_threads):
        rate, native, hit = raw_embree_rate(scene, threads)
        print(f"RAW threads={threads} rays_per_s={rate:.1f} native_rays_per_s={native:.1f} hit_fraction={hit:.3f}",
              flush=True)


def run(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    stats = [m.groups() for m in STATS.finditer(out)][-1]  # the measured run, not the warm-up
    threads, paths, rays, secs = int(stats[0]), int(stats[1]), int(stats[2]), float(stats[3])
    raw = dict(re.findall(r"RAW threads=(\d+) rays_per_s=([0-9.]+)", out))
    native = dict(re.findall(r"RAW threads=(\d+) rays_per_s=[0-9.]+ native_rays_per_s=([0-9.]+)", out))
    scene = re.search(r"SCENE (.*)", out).group(1)
    return dict(threads=threads, paths=paths, rays=rays, secs=secs, raw={int(k): float(v) for k, v in raw.items()},
                native={int(k): float(v) for k, v in native.items()}, scene=scene)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", action="store_true")
    ap.add_argument("--pixels", type=int, default=512)
    ap.add_argument("--spp", type=int, default=32)
    ap.add_argument("--single-pixels", type=int, default=128)
    ap.add_argument("--raw-threads", type=int, default=os.cpu_count() or 1)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    me = [sys.executable, os.path.abspath(__file__), "--worker", "--spp", str(args.spp)]
    full = run(me + ["--pixels", str(args.pixels), "--raw-threads", str(args.raw_threads)])
    print(f"scene: {full['scene']}")
    print(f"image {args.pixels}x{args.pixels}, 4 bands, {args.spp} spp, {full['threads']} worker threads")
    prate, rrate = full["paths"] / full["secs"], full["rays"] / full["secs"]
    print(f"path tracer (all cores): {full['secs']:.3f} s, {prate:,.0f} paths/s, {rrate:,.0f} rays/s "
          f"({full['rays'] / full['paths']:.2f} rays/path)")
    raw1, rawn = full["raw"][1], full["raw"][args.raw_threads]
    nat1, natn = full["native"][1], full["native"][args.raw_threads]
    print(f"raw Embree closest hit, random rays through trace_closest: {raw1:,.0f} rays/s on 1 thread, "
          f"{rawn:,.0f} rays/s on {args.raw_threads} threads")
    print(f"  without the batch's array conversion: {nat1:,.0f} rays/s on 1 thread, "
          f"{natn:,.0f} rays/s on {args.raw_threads} threads")
    print(f"path tracer rays/s / raw Embree rays/s (all cores): {rrate / rawn:.2f} "
          f"(against the conversion-free rate: {rrate / natn:.2f})")
    if shutil.which("taskset"):
        one = run(["taskset", "-c", "0"] + me + ["--pixels", str(args.single_pixels), "--raw-threads", "1"])
        r1 = one["rays"] / one["secs"]
        print(f"one core ({args.single_pixels}x{args.single_pixels} image): {one['paths'] / one['secs']:,.0f} paths/s, "
              f"{r1:,.0f} rays/s; raw Embree on that core {one['raw'][1]:,.0f} rays/s "
              f"(ratio {r1 / one['raw'][1]:.2f}), conversion-free {one['native'][1]:,.0f} rays/s "
              f"(ratio {r1 / one['native'][1]:.2f})")
        print(f"speed-up all cores / one core (rays/s): {rrate / r1:.2f}")
    else:
        print("taskset not found: single-core measurement skipped")


if __name__ == "__main__":
    main()
