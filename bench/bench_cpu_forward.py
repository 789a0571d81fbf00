"""Benchmark of the CPU forward (fPAR) and flux photon runs on the instanced canopy scene.

Prints photons/s of each run with all cores and pinned to one core (taskset -c 0, in a subprocess) and
the ratio of the two. The per-leaf forward run is the only one with a shared tally (on this canopy the
threads add to one leaf buffer with compare-and-swap); the extra time that per_leaf=True costs on
all cores beyond its cost on one core (where no two threads ever add at once), as a share of the all-core
per_leaf run, bounds the share of time the workers lose to each other on that buffer from above (it also
holds the memory traffic of the per-leaf tallies, which grows with the core count).

Right after its own runs it runs the native yardstick build/vexa_bench_raw_embree on the same canopy: the raw
Embree closest-hit rate on one thread pinned to CPU 0 and on all threads, for random rays and for the very rays of
the forward run's photon walks, and prints its ratios next to the photon runs' and each photon run's ratio as a
share of the raw photon-path ratio (what the machine lets Embree alone reach at that moment).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

RAW_EMBREE = os.path.join(BUILD, "vexa_bench_raw_embree")
HEIGHTS = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def measure(photons, repeats):
    import contextlib
    import io

    import numpy as np

    import vexa_gpu as vx
    from canopy import build_canopy

    scene, _ = build_canopy(pixels=64)
    bands = scene.num_bands() if hasattr(scene, "num_bands") else 4
    quiet = io.StringIO()

    def best(fn):
        times = []
        for _ in range(repeats):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        return min(times)

    runs = {
        "forward": lambda: vx.simulate_forward_cpu(scene, 16, 16, np.array(HEIGHTS, np.float32), photons, bands,
                                                   prob_sun=0.8),
        "forward_per_leaf": lambda: vx.simulate_forward_cpu(scene, 16, 16, np.array(HEIGHTS, np.float32), photons,
                                                            bands, per_leaf=True, prob_sun=0.8),
        "flux": lambda: vx.simulate_flux_cpu(scene, 16, 16, photons, bands, prob_sun=0.8),
    }
    out = {"photons": photons, "triangles": int(scene.n_primitives()), "bands": bands}
    with contextlib.redirect_stdout(quiet):
        runs["forward"]()  # warm-up
        for name, fn in runs.items():
            out[name] = best(fn)
    return out


def child(photons, repeats, pinned):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(photons), "--repeats", str(repeats)]
    if pinned:
        cmd = ["taskset", "-c", "0"] + cmd
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(text.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--photons", type=int, default=1_000_000)
    args = ap.parse_args()
    if args.child:
        # The C library's stdout is shared with the runs' summary lines; the figures go last.
        sys.stdout.flush()
        print(json.dumps(measure(args.child, args.repeats)), flush=True)
        return
    cores = os.process_cpu_count()
    full = child(args.photons, args.repeats, pinned=False)
    print(f"canopy: {full['triangles']} triangles, {full['bands']} bands, {cores} hardware threads")
    one = child(max(args.photons // 4, 10000), args.repeats, pinned=True) if shutil.which("taskset") else None
    raw = None
    if os.path.exists(RAW_EMBREE):
        text = subprocess.run([RAW_EMBREE], check=True, capture_output=True, text=True).stdout
        raw = json.loads(text.strip().splitlines()[-1])
    ratios = {}
    for name in ("forward", "forward_per_leaf", "flux"):
        rate = full["photons"] / full[name]
        line = f"{name:17s} all cores: {rate / 1e6:7.3f} M photons/s"
        if one:
            rate1 = one["photons"] / one[name]
            ratios[name] = rate / rate1
            line += f"   one core: {rate1 / 1e6:7.3f} M photons/s   ratio {ratios[name]:5.2f}x"
        print(line)
    if one:
        extra_full = (full["forward_per_leaf"] - full["forward"]) / full["forward_per_leaf"]
        extra_one = (one["forward_per_leaf"] - one["forward"]) / one["forward_per_leaf"]
        print(f"per-leaf tally share of run time: all cores {100 * extra_full:5.1f}%, one core {100 * extra_one:5.1f}%")
        print(f"contention share bound (all cores): {100 * max(0.0, extra_full - extra_one):5.1f}%")
    if raw is None:
        print(f"raw Embree yardstick: {RAW_EMBREE} is missing (make build)")
        return
    if raw["triangles"] != full["triangles"]:
        print(f"raw Embree yardstick: its canopy has {raw['triangles']} triangles, not {full['triangles']}")
    for kind, label in (("random", "random rays"), ("paths", "photon-path rays")):
        print(f"raw Embree {label:16s} all cores: {raw[kind + '_all'] / 1e6:7.2f} M rays/s   one core: "
              f"{raw[kind + '_one'] / 1e6:7.2f} M rays/s   ratio {raw[kind + '_ratio']:5.2f}x")
    print(f"photon paths: {raw['paths_rays_per_photon']:.2f} rays per photon, so Embree alone would trace "
          f"{raw['paths_one'] / raw['paths_rays_per_photon'] / 1e6:.3f} M photons/s on one core")
    for name, ratio in ratios.items():
        print(f"{name:17s} ratio as a share of the raw photon-path ratio: {100 * ratio / raw['paths_ratio']:5.1f}% "
              f"(of the random-ray ratio: {100 * ratio / raw['random_ratio']:5.1f}%)")


if __name__ == "__main__":
    main()
