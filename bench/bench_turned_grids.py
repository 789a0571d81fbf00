"""Voxel grids as users give them, against their exact twin and the one box they make: 10 x 10 x 10 cubes of 0.2 m
(one Turbid medium, LAD 1, leaf size 0.3, a white soil, sun at 20 degrees, single scattering), instances of one
cube mesh, read at the hotspot. Rows: the grid turned 30 degrees about z given in float32 and its float64 twin at
3 m .. 3 km from the origin; the grid along the axes given in float32 at (300000.3, 250000.7, 300) and given as
float32 values in float64 arrays at (40000.123, 30000.456, 100) and at a mountain site, each against its exact
float64 twin. Printed per row and lane: the BRF and its standard error, the difference from the twin in standard
errors, and the run's time over the twin's and over the one box's (medians over --rounds).
Arguments: --lanes cpu,nvidia (default; vulkan too); --sites (the rows at these sites only; default every row);
--rounds (default 3); --n (grid cells per side, default 10); --pixels (per side of the image, default 32: the run,
256 paths a pixel, outweighs the build); --faces: also the time of the one box with its faces cut into the grid's
outer faces (one mesh, n x n squares a side: as many triangles as the merged grid traces) over the box's, which
tells a lane's traversal of that many faces from what the grid adds to it.
--build N,...: instead, the build alone (build() with its warnings, no run) of the grid along the axes of N x N x N
cells at the mountain site given as float32 values in float64 arrays against its exact float64 twin, per lane and N
(medians over --rounds): a rounded grid should build at its twin's cost however many cells it has.
"""
import argparse
import math
import os
import statistics
import sys
import time
import warnings

import numpy as np

os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import test_build_precision as bp  # noqa: E402

ROWS = [(True, site, np.dtype("float32")) for site in ("3m", "10m", "100m", "1km", "3km")] + [
    (False, "300km", np.dtype("float32")), (False, "40km", bp.F32_AS_F64), (False, "mountain", bp.F32_AS_F64)]


class Request:
    """The lane factory's request: the contexts the test fixtures would make."""

    def __init__(self):
        import vexa_gpu as vx
        self.made = {}
        self.vx = vx

    def getfixturevalue(self, name):
        if name not in self.made:
            vx = self.vx
            import conftest
            if name == "optix_context":
                self.made[name] = vx.OptiXContext(0)
            elif name == "ptx_dir":
                self.made[name] = str(conftest.PTX_DIR)
            elif name == "vk_context":
                self.made[name] = vx.VulkanContext(0)
            elif name == "trace_shader":
                self.made[name] = str(conftest.SHADER_DIR / "trace.spv")
            else:
                raise KeyError(name)
        return self.made[name]


def cut_box(rotated, n):
    """The one box of bp.cubes with each face cut into the grid's cell faces, two triangles a cell face."""
    def make(lane, site, dtype):
        sc = bp.Scene(lane, site, dtype)
        sun = bp.sun_direction(bp.HOT_SUN, 90.0)
        bp.turbid(sc, soil=1.0, lad=1.0, leaf_size=0.3, sun=sun)
        a = math.radians(30.0 if rotated else 0.0)
        turn = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        lo = np.array([-0.5, -0.5, 0.0])
        size = bp.CELL * np.asarray(n, np.float64)
        v, t = [], []
        # Each face from its corner o along u and w (u x w outward), cut into the cells along them.
        for axis in range(3):
            u, w = (axis + 1) % 3, (axis + 2) % 3
            for side in (0, 1):
                du, dw = np.eye(3)[u] * size[u], np.eye(3)[w] * size[w]
                if side == 0:
                    du, dw, nu, nw = dw, du, n[w], n[u]
                else:
                    nu, nw = n[u], n[w]
                o = lo + side * np.eye(3)[axis] * size[axis]
                first = len(v)
                v += [o + du * i / nu + dw * j / nw for j in range(nw + 1) for i in range(nu + 1)]
                for j in range(nw):
                    for i in range(nu):
                        c = first + j * (nu + 1) + i
                        t += [(c, c + 1, c + nu + 2), (c, c + nu + 2, c + nu + 1)]
        sc.place(sc.mesh(np.array(v), np.int32(t), 0, at_site=False), linear=turn)
        centre = turn @ (bp.CELL * n[0] / 2 - 0.5, bp.CELL * n[1] / 2 - 0.5, bp.CELL * n[2] / 2)
        sc.camera(lane.pixels, 0.4, -bp.sun_direction(bp.HOT_SUN, 90.0), at=centre)
        sc.s.build()
        return bp.brf(bp.run(lane, sc.s, 256 if lane.pixels > 4 else 128, 1), float(sun[2]))
    return make


def timed(make, lane, site, dtype):
    t = time.perf_counter()
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        r = make(lane, site, dtype)
    return r, time.perf_counter() - t, [str(x.message)[:90] for x in w if "grid" in str(x.message)]


def grid_build_seconds(lane, site, dtype, n):
    """Seconds build() of the n x n x n grid of bp.cubes (along the axes) takes, warnings and all."""
    sc = bp.Scene(lane, site, dtype)
    bp.turbid(sc, soil=1.0, lad=1.0, leaf_size=0.3, sun=bp.sun_direction(bp.HOT_SUN, 90.0))
    v, t = bp.scenes.box_mesh((0, 0, 0), (bp.CELL, bp.CELL, bp.CELL))
    m = sc.mesh(v, t, 0, at_site=False)
    for i, j, k in bp.grid_cells(False, (n, n, n)):
        sc.place(m, (bp.CELL * i - 0.5, bp.CELL * j - 0.5, bp.CELL * k))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        sc.s.build()
        return time.perf_counter() - start


def build_rows(lanes, names, counts, rounds):
    for name in names:
        lane = lanes(name)
        for n in counts:
            twin = statistics.median(grid_build_seconds(lane, "mountain", np.dtype("float64"), n) for _ in range(rounds))
            got = statistics.median(grid_build_seconds(lane, "mountain", bp.F32_AS_F64, n) for _ in range(rounds))
            print(f"{name:7s} build {n ** 3:6d} cells mountain {bp.F32_AS_F64} {got:.3f} s, exact twin {twin:.3f} s, "
                  f"ratio {got / twin:.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lanes", default="cpu,nvidia")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--n", type=int, default=10)
    ap.add_argument("--pixels", type=int, default=32)
    ap.add_argument("--faces", action="store_true")
    ap.add_argument("--sites", default="", help="comma-separated sites of the rows to run (default: every row)")
    ap.add_argument("--build", default="", help="cells per side of the build-only rows (e.g. 16,26,33)")
    a = ap.parse_args()
    lanes = bp.lanes.__wrapped__(Request())
    if a.build:
        return build_rows(lanes, a.lanes.split(","), [int(x) for x in a.build.split(",")], a.rounds)
    n = (a.n, a.n, a.n)
    for name in a.lanes.split(","):
        lane = lanes(name)
        lane.pixels = a.pixels  # the run, not the build, is what is timed
        # A lane makes its programs on its first run (minutes on lavapipe with a cold cache): that run is not timed,
        # or the first row's box would carry it and its grid read cheap against it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            bp.cubes(ROWS[0][0], one_box=True, n=n)(lane, ROWS[0][1], np.dtype("float64"))
        for rotated, site, dtype in ROWS:
            if a.sites and site not in a.sites.split(","):
                continue
            grid, box = bp.cubes(rotated, n=n), bp.cubes(rotated, one_box=True, n=n)
            got, twin, ratio_twin, ratio_box, said, ratio_faces = None, None, [], [], [], []
            for _ in range(a.rounds):
                b, tb, _ = timed(box, lane, site, np.dtype("float64"))
                if a.faces:
                    ratio_faces.append(timed(cut_box(rotated, n), lane, site, np.dtype("float64"))[1] / tb)
                twin, tt, _ = timed(grid, lane, site, np.dtype("float64"))
                got, tg, said = timed(grid, lane, site, dtype)
                ratio_twin.append(tg / tt)
                ratio_box.append(tg / tb)
            z = (got[0] - twin[0]) / math.hypot(got[1], twin[1])
            faces = f"faces/box {statistics.median(ratio_faces):.2f} " if a.faces else ""
            print(f"{name:7s} {'turned' if rotated else 'axes':6s} {site:8s} {str(dtype):18s} BRF {got[0]:.4f} +- "
                  f"{got[1]:.4f} (twin {twin[0]:.4f}, {z:+.1f} SE) time/twin {statistics.median(ratio_twin):.2f} "
                  f"time/box {statistics.median(ratio_box):.2f} {faces}{'; '.join(said)}", flush=True)


if __name__ == "__main__":
    main()
