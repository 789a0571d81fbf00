"""Multiband energy-balance radiation on the canopy of canopy.py, more than a million primitives (native
benchmark program).

Prints primitives x samples per second on all cores, the run's rays/s against the raw Embree closest-hit
rate of random rays through the same scene, and the speed-up of all threads over one on a lighter canopy.
Arguments: samples per side (default 4), sphere subdivision of the lighter canopy (default 3).
"""
import os
import subprocess
import sys

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.path.join(BUILD, "vexa_bench_energy_balance")

if __name__ == "__main__":
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} is missing: run make build")
    sys.exit(subprocess.call([EXE] + sys.argv[1:]))
