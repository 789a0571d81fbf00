"""CPU backward path tracer (native benchmark program).

Prints, in one run: paths/s and seconds for the image of the one-ray tracer and of the packet tracer on
the plane-and-trees scene (256 x 256, 1024 spp, depth 64, all cores) and on a canopy of more than a million
triangles; paths/s and rays/s of the path tracer, the raw Embree closest-hit rate for random rays through
the canopy, and the speed-up of all threads over one.
Arguments (all optional): canopy pixels, canopy spp, pixels of the thread-scaling image, plane-and-trees spp.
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
