"""Turbid-leaf reverse transport over 1,000,000 leaf-area samples in a canopy of 100 Turbid crowns (native benchmark
program): samples per second on all hardware threads and on one thread (measured on a subset), their ratio, and one
joint thermo-physiology solve over the same canopy with its iteration count and time per iteration; then the same
transport and joint solve on the NVIDIA lane (through the host provider when no NVIDIA device is present) with their
ratios to the CPU lane (--no-nvidia leaves them out).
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
    args = [a for a in sys.argv[1:] if a != "--no-nvidia"]
    if "--no-nvidia" not in sys.argv:
        defaults = ["1000000", "100000", "4", str(os.cpu_count() or 1)]
        args = args + defaults[len(args):] + [os.path.join(HERE, "..", "build", "python", "vexa_gpu_ptx")]
        os.environ.setdefault("VEXA_NVIDIA_HOST", "1")  # no NVIDIA device here: the host provider
    sys.exit(subprocess.call([EXE] + args))
