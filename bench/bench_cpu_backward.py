"""CPU backward path tracer (native benchmark program).

Prints, in one run: paths/s, paths per CPU second and seconds for the image of the one-ray tracer and of the
packet tracer on the plane-and-trees scene (256 x 256, 1024 spp, depth 64, all cores) and on a canopy of more
than a million triangles, with the image hashes; on one thread, paths per CPU second of both tracers and the
nanoseconds per path sample inside and outside Embree; the packet tracer's speed-up from 1 to 8 threads on
plane-and-trees; paths/s and rays/s of the path tracer, the raw Embree closest-hit rate for random rays through
the canopy, and the speed-up of all threads over one.
Arguments (all optional): canopy pixels, canopy spp, pixels of the thread-scaling image, plane-and-trees spp,
and a mode for profilers: "split" or "split-packet" (the one-thread split on plane-and-trees alone, untimed and
timed, with the queries by kind), "split-canopy" or "split-canopy-packet" (the same on the canopy), "once-trees",
"once-trees-packet", "once-canopy" or "once-canopy-packet" (one untimed run, for instruction counts under
valgrind), "costs-trees" or "costs-canopy" (what packets save inside Embree alone).
"""
import os
import subprocess
import sys

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.path.join(BUILD, "vexa_bench_backward")

if __name__ == "__main__":
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} is missing: run make build")
    sys.exit(subprocess.call([EXE] + sys.argv[1:]))
