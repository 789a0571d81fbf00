"""Voxel grids as users give them, against their exact twin and the one box they make: 10 x 10 x 10 cubes of 0.2 m
(one Turbid medium, LAD 1, leaf size 0.3, a white soil, sun at 20 degrees, single scattering), instances of one
cube mesh, read at the hotspot. Rows: the grid turned 30 degrees about z given in float32 and its float64 twin at
3 m .. 3 km from the origin; the grid along the axes given in float32 at (300000.3, 250000.7, 300) and given as
float32 values in float64 arrays at (40000.123, 30000.456, 100) and at a mountain site, each against its exact
float64 twin. Printed per row and lane: the BRF and its standard error, the difference from the twin in standard
errors, the grid's seconds (build and run) and its time over the twin's and over the one box's (medians over
--rounds): whole (the scene made, built and run) and of the run alone (run/box). A last row, the turned grid at 3 m
with --big cells a side and --n high (default 25: 6,250 cells, 75,000 placed triangles, over the soil like the
others), is a grid past the budget of triangles copied to world space (scene/world_space.hpp).
Arguments: --lanes cpu,nvidia (default; vulkan too); --sites (the rows at these sites only; default every row);
--rounds (default 3); --n (grid cells per side, default 10); --big (0: no such row); --only-big (that row alone);
--pixels (per side of the image, default 32: the run,
256 paths a pixel, outweighs the build); --faces: also the time of the one box with its faces cut into the grid's
outer faces (one mesh, n x n squares a side: as many triangles as the merged grid traces) over the box's, which
tells a lane's traversal of that many faces from what the grid adds to it; --against DIR (a build folder to run each
row on first, in a process of its own like this tree's, printed "before" above "after"); --timeout S (per row and
side). Each row runs in a process of its own.
--one-by-one: place the grid's cells one add_instance_xform call each (the test set-up's way) instead of the one
add_instances_xform call of all their transforms that a user placing thousands of cells makes; that loop's numpy
work per cell (about 7 us) weighs on "whole" against the box's one call.
--build N,...: instead, the build alone (build() with its warnings, no run) of the grid along the axes of N x N x N
cells at the mountain site given as float32 values in float64 arrays against its exact float64 twin, per lane and N
(medians over --rounds), in this process: a rounded grid should build at its twin's cost however many cells it has.
--beside two|box (with --build): a second N x N x N grid of a second material of the same medium beside the first
(two grids whose rounded input reaches across many of their cells), or a 1 m box of the medium on the grid's top
(which keeps the rounded grid from merging: every cell stays an instance of its own).
"""
import argparse
import math
import os
import pathlib
import statistics
import sys
import time
import warnings

import numpy as np

from bench_build import BUILD, child_figures

os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import test_build_precision as bp  # noqa: E402

ROWS = [(True, site, np.dtype("float32")) for site in ("3m", "10m", "100m", "1km", "3km")] + [
    (False, "300km", np.dtype("float32")), (False, "40km", bp.F32_AS_F64), (False, "mountain", bp.F32_AS_F64)]
BIG = len(ROWS)  # the row past the copy budget: ROWS[0] with --big cells a side


class Request:
    """The lane factory's request: the contexts the test fixtures would make, on the build folder `build`."""

    def __init__(self, build):
        import vexa_gpu as vx
        self.made = {}
        self.vx = vx
        self.build = pathlib.Path(build)

    def getfixturevalue(self, name):
        if name not in self.made:
            vx = self.vx
            if name == "optix_context":
                self.made[name] = vx.OptiXContext(0)
            elif name == "ptx_dir":
                self.made[name] = str(self.build / "python" / "vexa_gpu_ptx")
            elif name == "vk_context":
                self.made[name] = vx.VulkanContext(0)
            elif name == "trace_shader":
                self.made[name] = str(self.build / "shaders" / "trace.spv")
            else:
                raise KeyError(name)
        return self.made[name]


def timed(make, lane, site, dtype):
    """The make's answer, its time whole and its run's alone, and the grid warnings it gave."""
    image, run = lane.image, []

    def timed_image(*a):
        t = time.perf_counter()
        r = image(*a)
        run.append(time.perf_counter() - t)
        return r

    lane.image = timed_image
    t = time.perf_counter()
    try:
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            r = make(lane, site, dtype)
    finally:
        lane.image = image
    return r, (time.perf_counter() - t, sum(run)), [str(x.message)[:90] for x in w if "grid" in str(x.message)]


def grid_build_seconds(lane, site, dtype, n, beside=""):
    """Seconds build() of the n x n x n grid of bp.cubes (along the axes) takes, warnings and all; `beside` as
    --beside."""
    sc = bp.Scene(lane, site, dtype)
    bp.turbid(sc, soil=1.0, lad=1.0, leaf_size=0.3, sun=bp.sun_direction(bp.HOT_SUN, 90.0))
    if beside:
        sc.s.add_material(13, 0, [0.0, 0.0])
        sc.s.set_optical_turbid_media(np.float32([1.0]), np.zeros(1, np.int32), np.ones(1, np.int32),
                                      np.float32([0.3]), np.int32([0, -1, 0]))
    v, t = bp.scenes.box_mesh((0, 0, 0), (bp.CELL, bp.CELL, bp.CELL))
    ijk = np.array(bp.grid_cells(False, (n, n, n)), np.float64)
    grids = [(sc.mesh(v, t, 0, at_site=False), 0.0)]
    if beside == "two":
        grids.append((sc.mesh(v, t, 2, at_site=False), bp.CELL * n))
    for m, dx in grids:
        xf = np.zeros((len(ijk), 3, 4))
        xf[:, :, :3] = np.eye(3)
        xf[:, :, 3] = ijk * bp.CELL + (dx - 0.5, -0.5, 0.0) + sc.c
        sc.s.add_instances_xform(m, bp.given(xf.reshape(-1, 12), sc.dtype))
    if beside == "box":
        v, t = bp.scenes.box_mesh((0, 0, 0), (1.0, 1.0, 1.0))
        sc.place(sc.mesh(v, t, 0, at_site=False), (0.0, 0.0, bp.CELL * n))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        sc.s.build()
        return time.perf_counter() - start


def build_rows(names, counts, rounds, beside=""):
    lanes = bp.lanes.__wrapped__(Request(BUILD))
    for name in names:
        lane = lanes(name)
        for n in counts:
            twin = statistics.median(grid_build_seconds(lane, "mountain", np.dtype("float64"), n, beside)
                                     for _ in range(rounds))
            got = statistics.median(grid_build_seconds(lane, "mountain", bp.F32_AS_F64, n, beside) for _ in range(rounds))
            cells = n ** 3 * (2 if beside == "two" else 1)
            print(f"{name:7s} build {cells:6d} cells{' ' + beside if beside else ''} mountain {bp.F32_AS_F64} "
                  f"{got:.3f} s, exact twin {twin:.3f} s, ratio {got / twin:.2f}", flush=True)


def lit_scene(lane, site, dtype, rotated):
    """bp.cubes' scene before its cells: black leaves over a white soil, the sun at 20 degrees; and the grid's turn."""
    sc = bp.Scene(lane, site, dtype)
    sun = bp.sun_direction(bp.HOT_SUN, 90.0)
    bp.turbid(sc, soil=1.0, lad=1.0, leaf_size=0.3, sun=sun)
    a = math.radians(30.0 if rotated else 0.0)
    return sc, sun, np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])


def hotspot_brf(lane, sc, sun, turn, n):
    """The grid's scene built and its hotspot BRF read, as bp.cubes reads it."""
    centre = turn @ (bp.CELL * n[0] / 2 - 0.5, bp.CELL * n[1] / 2 - 0.5, bp.CELL * n[2] / 2)
    sc.camera(lane.pixels, 0.4, -bp.sun_direction(bp.HOT_SUN, 90.0), at=centre)
    sc.s.build()
    return bp.brf(bp.run(lane, sc.s, 256 if lane.pixels > 4 else 128, 1), float(sun[2]))


def cut_box(rotated, n):
    """The one box of bp.cubes with each face cut into the grid's cell faces, two triangles a cell face."""
    def make(lane, site, dtype):
        sc, sun, turn = lit_scene(lane, site, dtype, rotated)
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
        return hotspot_brf(lane, sc, sun, turn, n)
    return make


def batched_cubes(rotated, n):
    """bp.cubes(rotated, n=n), its cells' transforms made as one array and placed by one add_instances_xform."""
    def make(lane, site, dtype):
        sc, sun, turn = lit_scene(lane, site, dtype, rotated)
        v, t = bp.scenes.box_mesh((0, 0, 0), (bp.CELL, bp.CELL, bp.CELL))
        m = sc.mesh(v, t, 0, at_site=False)
        ijk = np.array(bp.grid_cells(False, n), np.float64)
        corner = np.column_stack([bp.CELL * ijk[:, 0] - 0.5, bp.CELL * ijk[:, 1] - 0.5, bp.CELL * ijk[:, 2]])
        xf = np.zeros((len(ijk), 3, 4))
        xf[:, :, :3] = turn
        xf[:, :, 3] = corner @ turn.T + sc.c
        sc.s.add_instances_xform(m, bp.given(xf.reshape(-1, 12), sc.dtype))
        return hotspot_brf(lane, sc, sun, turn, n)
    return make


def child(name, row, rounds, cells, big, pixels, faces, one_by_one, trace):
    """One row on one lane, on the build folder the trace shader is in: its figures as one line of JSON."""
    import json
    build = pathlib.Path(trace).parent.parent
    lane = bp.lanes.__wrapped__(Request(build))(name)
    lane.pixels = pixels  # the run, not the build, is what is timed
    rotated, site, dtype = ROWS[0 if row == BIG else row]
    n = (big, big, cells) if row == BIG else (cells, cells, cells)
    grid = bp.cubes(rotated, n=n) if one_by_one else batched_cubes(rotated, n)
    box = bp.cubes(rotated, one_box=True, n=n)
    # A lane makes its programs on its first run (minutes on lavapipe with a cold cache): that run is not timed,
    # or the first round's box would carry it and its grid read cheap against it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        box(lane, site, np.dtype("float64"))
    got, twin, times, said = None, None, {"box": [], "twin": [], "grid": [], "faces": [], "run": []}, []
    for _ in range(rounds):
        _, tb, _ = timed(box, lane, site, np.dtype("float64"))
        if faces:
            times["faces"].append(timed(cut_box(rotated, n), lane, site, np.dtype("float64"))[1][0] / tb[0])
        twin, tt, _ = timed(grid, lane, site, np.dtype("float64"))
        got, tg, said = timed(grid, lane, site, dtype)
        for k, t in (("box", tb[0]), ("twin", tt[0]), ("grid", tg[0])):
            times[k].append(t)
        times["run"].append(tg[1] / tb[1])
    print(json.dumps({"brf": got[0], "se": got[1], "twin": twin[0], "twin_se": twin[1],
                      "z": (got[0] - twin[0]) / math.hypot(got[1], twin[1]),
                      "ratio_twin": statistics.median(g / t for g, t in zip(times["grid"], times["twin"])),
                      "ratio_box": statistics.median(g / b for g, b in zip(times["grid"], times["box"])),
                      "run_box": statistics.median(times["run"]),
                      "grid_s": statistics.median(times["grid"]), "said": "; ".join(said),
                      "faces": statistics.median(times["faces"]) if faces else None}))


def text(r):
    if isinstance(r, str):
        return r
    return (f"BRF {r['brf']:.4f} +- {r['se']:.4f} (twin {r['twin']:.4f}, {r['z']:+.1f} SE) time {r['grid_s']:.2f} s "
            f"time/twin {r['ratio_twin']:.2f} time/box {r['ratio_box']:.2f} run/box {r['run_box']:.2f}" +
            (f" faces/box {r['faces']:.2f}" if r.get("faces") is not None else "") + (f" {r['said']}" if r["said"] else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lanes", default="cpu,nvidia")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--n", type=int, default=10)
    ap.add_argument("--big", type=int, default=25)
    ap.add_argument("--only-big", action="store_true")
    ap.add_argument("--pixels", type=int, default=32)
    ap.add_argument("--faces", action="store_true")
    ap.add_argument("--one-by-one", action="store_true")
    ap.add_argument("--sites", default="", help="comma-separated sites of the rows to run (default: every row)")
    ap.add_argument("--against", metavar="DIR", help="a build folder to run each row on first (before)")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--build", default="", help="cells per side of the build-only rows (e.g. 16,26,33)")
    ap.add_argument("--beside", default="", choices=["", "two", "box"])
    a = ap.parse_args()
    if a.build:
        return build_rows(a.lanes.split(","), [int(x) for x in a.build.split(",")], a.rounds, a.beside)
    if a.against and not os.path.isdir(os.path.join(a.against, "python")):
        sys.exit(f"--against {a.against}: not a build folder (no python/ in it)")
    print(f"machine load (1 min): {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} CPUs", flush=True)
    for name in a.lanes.split(","):
        rows = ([] if a.only_big else list(range(len(ROWS)))) + ([BIG] if a.big > 0 else [])
        for row in rows:
            rotated, site, dtype = ROWS[0 if row == BIG else row]
            if a.sites and site not in a.sites.split(","):
                continue
            args = (name, row, a.rounds, a.n, a.big, a.pixels, int(a.faces), int(a.one_by_one))
            cells = f"{a.big}x{a.big}x{a.n}" if row == BIG else f"{a.n}x{a.n}x{a.n}"
            head = f"{name:7s} {'turned' if rotated else 'axes':6s} {site:8s} {cells:9s} {str(dtype):18s}"
            if a.against:
                before = child_figures(__file__, args, a.timeout, os.path.abspath(a.against), 160)
                print(f"{head} before {text(before)}", flush=True)
            print(f"{head} {'after  ' if a.against else ''}{text(child_figures(__file__, args, a.timeout, None, 160))}",
                  flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], *map(int, sys.argv[3:10]), sys.argv[10])
    else:
        main()
