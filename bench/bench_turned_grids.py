"""Voxel grids as users give them, against their exact twin and the one box they make: 10 x 10 x 10 cubes of 0.2 m
(one Turbid medium, LAD 1, leaf size 0.3, a white soil, sun at 20 degrees, single scattering), instances of one
cube mesh, read at the hotspot. Rows: the grid turned 30 degrees about z given in float32 and its float64 twin at
3 m .. 3 km from the origin; the grid along the axes given in float32 at (300000.3, 250000.7, 300) and given as
float32 values in float64 arrays at (40000.123, 30000.456, 100) and at a mountain site, each against its exact
float64 twin. Printed per row and lane: the BRF and its standard error, the difference from the twin in standard
errors, and the time over the twin's and over the one box's (medians over --rounds): whole (the scene made, built
and run) and of the run alone. A last row, the turned grid at 3 m with --big cells a side and 10 high (default 25:
6,250 cells, 75,000 placed triangles, as deep as the others and over the soil), is a grid past the budget of
triangles copied to world space (scene/world_space.hpp).
Arguments: --lanes cpu,nvidia (default; vulkan too); --rounds (default 3); --n (grid cells per side, default 10);
--big (0: no such row); --only-big (that row alone); --pixels (per side of the image, default 32: the run, 256 paths a pixel, outweighs the build).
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

ROWS = [(True, site, np.dtype("float32"), None) for site in ("3m", "10m", "100m", "1km", "3km")] + [
    (False, "300km", np.dtype("float32"), None), (False, "40km", bp.F32_AS_F64, None),
    (False, "mountain", bp.F32_AS_F64, None)]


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lanes", default="cpu,nvidia")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--n", type=int, default=10)
    ap.add_argument("--big", type=int, default=25)
    ap.add_argument("--only-big", action="store_true")
    ap.add_argument("--pixels", type=int, default=32)
    a = ap.parse_args()
    lanes = bp.lanes.__wrapped__(Request())
    rows = ([] if a.only_big else ROWS) + ([(True, "3m", np.dtype("float32"), a.big)] if a.big > 0 else [])
    for name in a.lanes.split(","):
        lane = lanes(name)
        lane.pixels = a.pixels  # the run, not the build, is what is timed
        for rotated, site, dtype, cells in rows:
            n = (cells, cells, a.n) if cells else (a.n,) * 3
            grid, box = bp.cubes(rotated, n=n), bp.cubes(rotated, one_box=True, n=n)
            got, twin, ratio_twin, ratio_box, run_box, said = None, None, [], [], [], []
            for _ in range(a.rounds):
                b, tb, _ = timed(box, lane, site, np.dtype("float64"))
                twin, tt, _ = timed(grid, lane, site, np.dtype("float64"))
                got, tg, said = timed(grid, lane, site, dtype)
                ratio_twin.append(tg[0] / tt[0])
                ratio_box.append(tg[0] / tb[0])
                run_box.append(tg[1] / tb[1])
            z = (got[0] - twin[0]) / math.hypot(got[1], twin[1])
            print(f"{name:7s} {'turned' if rotated else 'axes':6s} {site:8s} {'x'.join(map(str, n)):8s} {str(dtype):18s} BRF "
                  f"{got[0]:.4f} +- {got[1]:.4f} (twin {twin[0]:.4f}, {z:+.1f} SE) time/twin "
                  f"{statistics.median(ratio_twin):.2f} time/box {statistics.median(ratio_box):.2f} run/box "
                  f"{statistics.median(run_box):.2f} {'; '.join(said)}", flush=True)


if __name__ == "__main__":
    main()
