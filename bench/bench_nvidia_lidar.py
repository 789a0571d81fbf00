"""NVIDIA LiDAR through the host provider (VEXA_NVIDIA_HOST=1), beside the CPU LiDAR on the same canopy of Turbid
crowns (canopy.py): beam sub-rays per second in waveform mode and pulses per second in direct mode of each back end,
and their ratio (goal: the host provider at least half the CPU rate).

Options: --trees T (per side, default 8), --pulses P (default 20000), --beam S (samples per side, default 10),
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


def survey(size, n, seed=3):
    """n pulses from 30 m over the canopy, within 10 degrees of nadir."""
    rng = np.random.default_rng(seed)
    o = np.column_stack([rng.uniform(0, size, n), rng.uniform(0, size, n), np.full(n, 30.0)])
    d = np.column_stack([rng.uniform(-0.17, 0.17, n), rng.uniform(-0.17, 0.17, n), -np.ones(n)])
    return o.astype(np.float32).ravel(), d.astype(np.float32).ravel()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", type=int, default=8)
    ap.add_argument("--pulses", type=int, default=20000)
    ap.add_argument("--beam", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=2)
    a = ap.parse_args()
    ctx, sim, nv, cpu, wl = turbid_canopy_pair(a.trees, "raygen_lidar.ptx")
    o, d = survey(4.0 * a.trees, a.pulses)
    kw = dict(pulse_origins=o, pulse_directions=d, num_pulses=a.pulses, beam_half_angle_rad=0.005,
              beam_samples_per_dim=a.beam, num_wavelengths=len(wl), max_range=40.0)
    print(f"LiDAR canopy: {a.trees * a.trees} Turbid crowns, {a.pulses:,} pulses, beam {a.beam} per side, "
          f"{len(wl)} wavelengths, {os.process_cpu_count()} hardware threads")
    rays = a.pulses * sum(1 for k in range(a.beam + 1) for i in range(a.beam + 1)
                          if (2 * i / a.beam - 1) ** 2 + (2 * k / a.beam - 1) ** 2 <= 1.0001)
    for direct, unit, count in ((False, "M sub-rays/s", rays), (True, "M pulses/s", a.pulses)):
        t_nv, t_cpu = quiet_best_times([lambda: sim.simulate_lidar(nv, direct_mode=direct, **kw),
                                        lambda: vx.simulate_lidar_cpu(cpu, direct_mode=direct, **kw)], a.repeats)
        mode = "direct  " if direct else "waveform"
        print(f"{mode} host provider {count / t_nv / 1e6:8.2f} {unit}   cpu {count / t_cpu / 1e6:8.2f} {unit}   "
              f"ratio {t_cpu / t_nv:5.2f} (goal >= 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
