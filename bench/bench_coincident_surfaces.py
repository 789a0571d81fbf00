"""The coincident-surface finder on adversarial layouts (native benchmark program).

Prints, per layout and size (3,000 to 100,000 triangles): the finder's seconds (the best of three, or one run past a second), the
microseconds per triangle (about constant when the cost is linear) and the instances flagged. Layouts: a grid, a
fan of wedges around one centre, long slivers side by side (along an axis and turned 30 degrees), one triangle 100
times the scene's size beside or over a ground of small ones, one 1.4e7 times it beside them, grass blades too thin for their planes to be
told among flat leaves (an instance each), a patch of 1 cm triangles beside a ground of 50 cm ones; then the
benchmark canopy.
Arguments (all optional): the largest size, and one layout's name to run it alone.
"""
import os
import subprocess
import sys

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.path.join(BUILD, "vexa_bench_coincident_surfaces")

if __name__ == "__main__":
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} is missing: run make build")
    sys.exit(subprocess.call([EXE] + sys.argv[1:]))
