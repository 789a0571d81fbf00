"""NVIDIA forward (fPAR) and flux photons and the multiband energy-balance radiation through the host provider
(VEXA_NVIDIA_HOST=1), beside the CPU runs on the same canopy scenes of canopy.py: photons per second and primitive
samples per second of each back end and their ratio (goal: the host provider at least half the CPU rate).

Options: --photons N (default 400,000), --trees T (per side, default 8), --subdiv S (crown sphere subdivision of
the photon canopy, default 5), --eb-subdiv S (of the energy-balance canopy, default 3), --samples K (energy-balance
samples per primitive, default 8), --repeats R (default 2). The machine is shared: the runs of the two back ends
alternate and the best time of each is kept; figures move with the load of other processes.
"""
import argparse
import contextlib
import os
import sys

import numpy as np

from bench_build import BUILD

os.environ["VEXA_NVIDIA_HOST"] = "1"
HERE = os.path.dirname(os.path.abspath(__file__))
PTX_DIR = os.path.join(BUILD, "python", "vexa_gpu_ptx")
sys.path.insert(0, HERE)

import vexa_gpu as vx  # noqa: E402
from bench_nvidia_backward import best_times  # noqa: E402
from canopy import build_canopy  # noqa: E402

HEIGHTS = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0], np.float32)


@contextlib.contextmanager
def quiet_stdout():
    """The runs' own summary lines (written by native code to file descriptor 1) go nowhere."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def quiet_best_times(runs, repeats):
    with quiet_stdout():
        return best_times(runs, repeats)


def turbid_canopy_pair(trees, ptx_module):
    """The context, the simulator and a canopy of Turbid crowns on the host provider and on the CPU; exits when
    the build has no PTX module `ptx_module`."""
    if not os.path.exists(os.path.join(PTX_DIR, ptx_module)):
        sys.exit(f"{PTX_DIR} has no PTX modules (built without nvcc?): run make build")
    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, PTX_DIR)
    sim.init()
    nv, wl = build_canopy(trees, trees, 3, pixels=16, make_scene=lambda: vx.SceneManager(ctx), turbid_crowns=True)
    cpu, _ = build_canopy(trees, trees, 3, pixels=16, turbid_crowns=True)
    return ctx, sim, nv, cpu, wl


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--photons", type=int, default=400_000)
    ap.add_argument("--trees", type=int, default=8)
    ap.add_argument("--subdiv", type=int, default=5)
    ap.add_argument("--eb-subdiv", type=int, default=3)
    ap.add_argument("--samples", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=2)
    a = ap.parse_args()
    if not os.path.exists(os.path.join(PTX_DIR, "raygen_forward.ptx")):
        sys.exit(f"{PTX_DIR} has no PTX modules (built without nvcc?): run make build")
    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, PTX_DIR)
    sim.init()
    n = a.photons

    nv, wl = build_canopy(a.trees, a.trees, a.subdiv, pixels=64, make_scene=lambda: vx.SceneManager(ctx))
    cpu, _ = build_canopy(a.trees, a.trees, a.subdiv, pixels=64)
    bands = len(wl)
    print(f"photon canopy: {cpu.n_primitives():,} placed triangles, {bands} bands, {os.process_cpu_count()} hardware threads")
    runs = {
        "forward": (lambda: sim.simulate_forward(nv, 16, 16, HEIGHTS, n, bands, prob_sun=0.8),
                    lambda: vx.simulate_forward_cpu(cpu, 16, 16, HEIGHTS, n, bands, prob_sun=0.8)),
        "flux": (lambda: sim.simulate_flux(nv, 16, 16, n, bands, prob_sun=0.8),
                 lambda: vx.simulate_flux_cpu(cpu, 16, 16, n, bands, prob_sun=0.8)),
    }
    for name, (on_nv, on_cpu) in runs.items():
        t_nv, t_cpu = quiet_best_times([on_nv, on_cpu], a.repeats)
        print(f"{name:8s} host provider {n / t_nv / 1e6:6.3f} M photons/s   cpu {n / t_cpu / 1e6:6.3f} M photons/s   "
              f"ratio {t_cpu / t_nv:5.2f} (goal >= 0.5)")
    del nv, cpu

    def populated():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        return s

    nv, _ = build_canopy(a.trees, a.trees, a.eb_subdiv, pixels=64, make_scene=populated)
    cpu, _ = build_canopy(a.trees, a.trees, a.eb_subdiv, pixels=64)
    P = cpu.n_primitives()
    rng = np.random.default_rng(3)
    albedos = rng.uniform(0.05, 0.5, bands * P).astype(np.float32)
    sun = np.array([1000.0 * (b + 1) for b in range(bands)], np.float32)
    sky = np.array([30.0 + 10 * b for b in range(bands)], np.float32)
    kw = dict(n_samples=a.samples, max_depth=8, sun_irradiance=sun, sky_diffuse_radiance=sky, sun_dir_x=0.3,
              sun_dir_y=0.1, sun_dir_z=0.95, sw_albedos=albedos)
    t_nv, t_cpu = quiet_best_times([lambda: sim.run_energy_balance_multiband(nv, bands, **kw),
                              lambda: vx.run_energy_balance_multiband_cpu(cpu, bands, **kw)], a.repeats)
    work = P * a.samples
    print(f"energy-balance canopy: {P:,} primitives, {a.samples} samples per side, {bands} bands, two-sided")
    print(f"eb_mb    host provider {work / t_nv / 1e6:6.3f} M primitive samples/s   cpu {work / t_cpu / 1e6:6.3f} M "
          f"primitive samples/s   ratio {t_cpu / t_nv:5.2f} (goal >= 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
