"""Throughput of the CPU physiology solver and static photosynthesis on one million leaf elements.

Runs each measurement in a fresh interpreter with OMP_NUM_THREADS set, repeats each call for a few seconds and
keeps the best, and prints elements per second on 1 and 8 threads and their ratio.
Usage: .venv/bin/python bench/bench_physiology.py [n_elements] [seconds of repeats per call, default 3]
"""
import json
import os
import subprocess
import sys

WORKER = r"""
import json, sys, time
import numpy as np
import vexa_gpu as v

n = int(sys.argv[1])
rng = np.random.default_rng(0)
scene = v.EmbreeSceneManager()
phys = {
    "apar": rng.uniform(0, 500, (n, 4)).astype(np.float32),
    "temperature": rng.uniform(285, 308, n).astype(np.float32),
    "co2": np.full(n, 410, np.float32), "relative_humidity": rng.uniform(0.3, 0.9, n).astype(np.float32),
    "vpd": np.full(n, 1.0, np.float32), "pressure": np.full(n, 101.3, np.float32),
    "wind": rng.uniform(0, 3, n).astype(np.float32), "vcmax25": rng.uniform(30, 90, n).astype(np.float32),
    "jmax25": rng.uniform(60, 160, n).astype(np.float32), "rd25": np.full(n, 1.0, np.float32),
    "ball_berry_slope": np.full(n, 9.0, np.float32), "ball_berry_intercept": np.full(n, 0.01, np.float32),
    "quantum_yield": np.full(n, 0.03, np.float32), "max_iterations": 50, "tolerance": 1e-3,
}
nb = 8
top = rng.uniform(0, 10, (n, nb)).astype(np.float32)
static = {
    "absorbed_top": top, "absorbed_bottom": 0.3 * top, "absorbed_direct": 0.5 * top,
    "wavelengths": np.linspace(420, 680, nb).astype(np.float32),
    "sunlit_fraction": rng.uniform(0, 1, n).astype(np.float32),
    "material_ids": rng.integers(0, 3, n).astype(np.int32),
    "material_active": np.array([1, 1, 1], np.uint8), "material_fluorescent": np.array([1, 0, 1], np.uint8),
    "temperature_sunlit": rng.uniform(295, 305, n).astype(np.float32),
    "temperature_shaded": rng.uniform(290, 300, n).astype(np.float32),
    "vcmax25": np.array([60, 40, 50], np.float32), "jmax25": np.array([110, 80, 90], np.float32),
    "rd25": np.array([1.0, 0.8, 0.9], np.float32), "ball_berry_slope": np.array([9, 8, 7], np.float32),
    "ball_berry_intercept": np.array([0.01, 0.02, 0.01], np.float32),
    "quantum_yield": np.array([0.03, 0.03, 0.02], np.float32),
    "co2": 410.0, "relative_humidity": 0.6, "max_iterations": 50, "tolerance": 1e-3,
}

def best(fn, req, seconds=float(sys.argv[2]), least=5):
    # An 8-thread call lasts some tens of milliseconds: repeat it for a few seconds and keep the best, so that a
    # neighbour's burst on a shared machine does not decide the figure.
    fn(scene, req)  # warm-up
    times = []
    start = time.perf_counter()
    while len(times) < least or time.perf_counter() - start < seconds:
        t0 = time.perf_counter()
        fn(scene, req)
        times.append(time.perf_counter() - t0)
    return n / min(times)

print(json.dumps({"solve_physiology_cpu": best(v.solve_physiology_cpu, phys),
                  "execute_photosynthesis_process_static_cpu":
                      best(v.execute_photosynthesis_process_static_cpu, static)}))
"""


def run(threads, n, seconds):
    # NumPy's BLAS threads would otherwise spin beside the runner's OpenMP threads.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", WORKER, str(n), str(seconds)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    print(f"load before: {os.getloadavg()[0]:.2f} (1-minute average)")
    one, eight = run(1, n, seconds), run(8, n, seconds)
    print(f"{n} elements, best call of {seconds:g} s of repeats (whole call incl. dictionary conversion)")
    for name in one:
        print(f"{name:45s} 1 thread: {one[name]:12.0f} el/s   8 threads: {eight[name]:12.0f} el/s   "
              f"ratio {eight[name] / one[name]:.2f}x")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
