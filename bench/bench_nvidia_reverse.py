"""NVIDIA Turbid-leaf reverse transport through the host provider (VEXA_NVIDIA_HOST=1), beside the CPU run on the
same canopy of Turbid crowns (canopy.py): leaf samples per second of each back end and their ratio (goal: the host
provider at least half the CPU rate).

Options: --trees T (per side, default 8), --samples-per-crown K (default 200), --rays R (per face, default 16),
--repeats N (default 2). The machine is shared: the runs alternate and the best time of each is kept.
"""
import argparse
import os
import sys

import numpy as np

os.environ["VEXA_NVIDIA_HOST"] = "1"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import vexa_gpu as vx  # noqa: E402
from bench_nvidia_photons import quiet_best_times, turbid_canopy_pair  # noqa: E402


def crown_samples(trees, per, spacing=4.0, seed=7):
    """Points inside the crowns of build_canopy (its placement replayed), each with the crown's medium and instance
    (instances: ground, then trunk and crown per tree)."""
    rng, pick = np.random.default_rng(seed), np.random.default_rng(11)
    pos, inst = [], []
    k = 2
    for i in range(trees):
        for j in range(trees):
            x = (i + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            y = (j + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            scale = rng.uniform(0.8, 1.3)
            d = pick.normal(size=(per, 3))
            d /= np.linalg.norm(d, axis=1, keepdims=True)
            pos.append(np.array([x, y, 2.8 * scale]) + d * 1.3 * scale * 0.8 * pick.uniform(0, 1, (per, 1)) ** (1 / 3))
            inst += [k] * per
            k += 2
    p = np.concatenate(pos).astype(np.float32)
    n = pick.normal(size=p.shape)
    return p, (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32), np.array(inst, np.int32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", type=int, default=8)
    ap.add_argument("--samples-per-crown", type=int, default=200)
    ap.add_argument("--rays", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=2)
    a = ap.parse_args()
    ctx, sim, nv, cpu, wl = turbid_canopy_pair(a.trees, "raygen_eb_rrt.ptx")
    bands = len(wl)
    p, nrm, inst = crown_samples(a.trees, a.samples_per_crown)
    n, I = len(p), cpu.num_instances()
    kw = dict(positions=p, normals=nrm, medium_ids=np.zeros(n, np.int32), instance_ids=inst,
              active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
              active_instance_ids=np.zeros(0, np.int32), n_bands=bands, rays_per_sample=a.rays, max_depth=8,
              sun_irradiance=np.full(bands, 800.0, np.float32), sky_diffuse_radiance=np.full(bands, 40.0, np.float32),
              medium_reflectance=np.full((1, bands), 0.3, np.float32),
              medium_back_reflectance=np.full((1, bands), 0.25, np.float32),
              medium_transmittance=np.full((1, bands), 0.2, np.float32), instance_lw_radiance=np.zeros(I, np.float32),
              instance_emissivity=np.ones(I, np.float32), sun_dir_x=0.3, sun_dir_y=0.2, sun_dir_z=0.93)
    t_nv, t_cpu = quiet_best_times([lambda: sim.run_turbid_leaf_rrt(nv, **kw),
                                    lambda: vx.run_turbid_leaf_rrt_cpu(cpu, **kw)], a.repeats)
    print(f"turbid canopy: {a.trees * a.trees} crowns, {n:,} leaf samples, {bands} bands, {a.rays} rays per face, "
          f"{os.process_cpu_count()} hardware threads")
    print(f"tvl      host provider {n / t_nv / 1e3:8.1f} k samples/s   cpu {n / t_cpu / 1e3:8.1f} k samples/s   "
          f"ratio {t_cpu / t_nv:5.2f} (goal >= 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
