"""Benchmark of the CPU forward (fPAR) and flux photon runs on the instanced canopy scene.

Prints photons/s of each run with all cores and pinned to one core (taskset -c 0, in a subprocess) and
the ratio of the two. The per-leaf forward run is the only one with a shared tally (on this canopy the
threads add to one leaf buffer with compare-and-swap); the extra time that per_leaf=True costs on
all cores beyond its cost on one core (where no two threads ever add at once), as a share of the all-core
per_leaf run, bounds the share of time the workers lose to each other on that buffer from above (it also
holds the memory traffic of the per-leaf tallies, which grows with the core count).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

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
    for name in ("forward", "forward_per_leaf", "flux"):
        rate = full["photons"] / full[name]
        line = f"{name:17s} all cores: {rate / 1e6:7.3f} M photons/s"
        if one:
            rate1 = one["photons"] / one[name]
            line += f"   one core: {rate1 / 1e6:7.3f} M photons/s   ratio {rate / rate1:5.2f}x"
        print(line)
    if one:
        extra_full = (full["forward_per_leaf"] - full["forward"]) / full["forward_per_leaf"]
        extra_one = (one["forward_per_leaf"] - one["forward"]) / one["forward_per_leaf"]
        print(f"per-leaf tally share of run time: all cores {100 * extra_full:5.1f}%, one core {100 * extra_one:5.1f}%")
        print(f"contention share bound (all cores): {100 * max(0.0, extra_full - extra_one):5.1f}%")


if __name__ == "__main__":
    main()
