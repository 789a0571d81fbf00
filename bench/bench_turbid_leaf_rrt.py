"""Turbid-leaf reverse transport over 1,000,000 leaf-area samples in a canopy of 100 Turbid crowns (native benchmark
program): samples per second on all hardware threads and on one thread (measured on a subset), their ratio, and one
joint thermo-physiology solve over the same canopy with its iteration count and time per iteration.
The machine may be shared: figures vary with its load.
Arguments: samples (default 1000000), one-thread samples (default 100000), rays per face (default 4), threads of
the full run (default: all hardware threads).
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.path.join(HERE, "..", "build", "vexa_bench_turbid_leaf_rrt")

if __name__ == "__main__":
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} is missing: run make build")
    sys.exit(subprocess.call([EXE] + sys.argv[1:]))
