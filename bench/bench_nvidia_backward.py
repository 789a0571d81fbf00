"""NVIDIA backward image of the canopy through the host provider (VEXA_NVIDIA_HOST=1), beside simulate_cpu on the
same scene: camera paths per second of each and their ratio (goal: the host provider at least half the CPU rate).

Options: --trees N (per side, default 8), --subdiv S (crown sphere subdivision, default 5), --pixels P (default
256), --spp K (default 16). Figures depend on what else the machine runs.
"""
import argparse
import os
import sys
import time

from bench_build import BUILD

os.environ["VEXA_NVIDIA_HOST"] = "1"
HERE = os.path.dirname(os.path.abspath(__file__))
PTX_DIR = os.path.join(BUILD, "python", "vexa_gpu_ptx")

import vexa_gpu as vx  # noqa: E402
from canopy import build_canopy  # noqa: E402


def best_times(runs, repeats=3):
    """Best wall time of each run, the runs interleaved so that both see the same machine load."""
    best = [float("inf")] * len(runs)
    for _ in range(repeats):
        for k, run in enumerate(runs):
            t = time.perf_counter()
            run()
            best[k] = min(best[k], time.perf_counter() - t)
    return best


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", type=int, default=8)
    ap.add_argument("--subdiv", type=int, default=5)
    ap.add_argument("--pixels", type=int, default=256)
    ap.add_argument("--spp", type=int, default=16)
    a = ap.parse_args()
    if not os.path.exists(os.path.join(PTX_DIR, "raygen_backward.ptx")):
        sys.exit(f"{PTX_DIR} has no PTX modules (built without nvcc?): run make build")
    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, PTX_DIR)
    sim.init()
    nv, _ = build_canopy(a.trees, a.trees, a.subdiv, pixels=a.pixels, make_scene=lambda: vx.SceneManager(ctx))
    cpu, _ = build_canopy(a.trees, a.trees, a.subdiv, pixels=a.pixels)
    paths = a.pixels * a.pixels * a.spp
    t_nv, t_cpu = best_times([lambda: sim.simulate(nv, spp=a.spp), lambda: vx.simulate_cpu(cpu, spp=a.spp)])
    print(f"canopy: {cpu.total_triangles()} mesh triangles, {cpu.num_instances()} instances, "
          f"{a.pixels}x{a.pixels} pixels, {a.spp} spp, {os.process_cpu_count()} cores")
    print(f"NVIDIA backward (host provider): {paths / t_nv / 1e6:.3f} M paths/s ({t_nv:.2f} s)")
    print(f"simulate_cpu:                    {paths / t_cpu / 1e6:.3f} M paths/s ({t_cpu:.2f} s)")
    print(f"ratio host provider / CPU: {t_cpu / t_nv:.2f} (goal >= 0.5)")
