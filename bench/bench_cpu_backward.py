"""CPU backward path tracer on a canopy of more than a million triangles (native benchmark program).

Prints paths/s and rays/s of the path tracer, the raw Embree closest-hit rate for random rays through the
same scene in the same run, and the speed-up of all threads over one.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.path.join(HERE, "..", "build", "vexa_bench_backward")

if __name__ == "__main__":
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} is missing: run make build")
    sys.exit(subprocess.call([EXE] + sys.argv[1:]))
