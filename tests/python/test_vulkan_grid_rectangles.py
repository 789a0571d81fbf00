"""A merged voxel grid on Vulkan is traced as its outer faces merged into rectangles; a hit on one is read back to
the cell it falls in. Every hit must name what the same grid traced cell by cell names: the cell's instance, its
mesh's triangle, the barycentrics there and the distance, for grids along the axes and turned, exact and rounded to
float32, whole and partial, cells triangulated either way, and a grid too large to copy cell by cell to world
space."""
import math
import warnings

import numpy as np
import pytest

import scenes
from test_build_precision import CELL, Scene, grid_cells, turbid

pytestmark = pytest.mark.vulkan

# The switch that makes a build trace every merged group cell by cell (tests only).
CELL_BY_CELL = "VEXA_VULKAN_GRID_CELL_BY_CELL"


def l_shape(n):
    """An L: the full bottom layer, and above it the cells of the first two columns along x only."""
    return [(i, j, k) for i, j, k in grid_cells(False, n) if k == 0 or i < 2]


# case: (cells per side, which cells, turned by degrees about z (and tilted about x), site, dtype, corners first)
CASES = {
    "axes": ((4, 3, 2), lambda n: grid_cells(False, n), 0.0, "3m", np.float64, False),
    "turned": ((4, 3, 3), lambda n: grid_cells(False, n), 30.0, "3m", np.float64, False),
    "turned_tilted_corners_first": ((3, 3, 3), lambda n: grid_cells(False, n), -70.0, "10m", np.float64, True),
    "turned_float32": ((4, 4, 2), lambda n: grid_cells(False, n), 30.0, "100m", np.float32, False),
    "axes_float32_far": ((3, 4, 2), lambda n: grid_cells(False, n), 0.0, "300km", np.float32, False),
    "l_shaped": ((4, 3, 3), l_shape, 0.0, "3m", np.float64, False),
    "holed": ((5, 5, 3), lambda n: grid_cells(True, n), 15.0, "3m", np.float64, False),
    # 5,776 cells: past the budget of placed triangles copied to world space (scene/world_space.hpp), so traced cell
    # by cell as instances of their patterns.
    "past_the_copy_budget": ((19, 19, 16), lambda n: grid_cells(False, n), 30.0, "3m", np.float64, False),
}


def turn(degrees, tilt):
    a, b = math.radians(degrees), math.radians(20.0 if tilt else 0.0)
    z = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    x = np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
    return x @ z


def grid(make, case):
    n, which, degrees, site, dtype, corners_first = CASES[case]
    sc = Scene(make, site, np.dtype(dtype))
    turbid(sc, lad=1.0)
    linear = turn(degrees, corners_first)
    v, t = scenes.box_mesh((0, 0, 0), (CELL, CELL, CELL), corners_first=corners_first)
    m = sc.mesh(v, t, 0, at_site=False)
    for i, j, k in which(n):
        sc.place(m, linear @ (CELL * i, CELL * j, CELL * k), linear=linear)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        sc.s.build()
    return sc, linear, np.asarray(n, np.float64) * CELL


def rays(sc, linear, size, count=600, seed=5):
    """Rays from all round the grid (2 m out) at points inside its box, from every side."""
    rng = np.random.default_rng(seed)
    centre = sc.c + linear @ (size / 2)
    d = rng.normal(size=(count, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    aim = centre + (linear @ ((rng.random((count, 3)) - 0.5) * size).T).T
    return np.float32(aim - 2.0 * d), np.float32(d)


def clear_of_edges(site, linear, p, margin=0.02):
    """Whether each point (on a cell's face) lies clear of the face's edges and both its diagonals, in cells."""
    f = (np.linalg.inv(linear) @ (p - site).T).T / CELL
    f -= np.floor(f)
    off = np.minimum(f, 1.0 - f)  # from the nearest cell wall, per axis
    axis = np.argmin(off, 1)  # the face's axis
    keep = np.ones(len(p), bool)
    for q in range(len(p)):
        s, t = (f[q, k] for k in range(3) if k != axis[q])
        keep[q] = min(s, 1 - s, t, 1 - t, abs(s - t), abs(s + t - 1)) > margin
    return keep


@pytest.mark.parametrize("case", list(CASES))
def test_a_hit_on_a_grid_s_rectangles_names_what_its_cells_name(vk_context, trace_shader, monkeypatch, case):
    import functools

    import vexa_gpu as vx
    from types import SimpleNamespace
    make = SimpleNamespace(make=functools.partial(vx.VulkanSceneManager, vk_context, trace_shader))
    monkeypatch.setenv(CELL_BY_CELL, "1")
    cells, linear, size = grid(make, case)
    monkeypatch.delenv(CELL_BY_CELL)
    merged, _, _ = grid(make, case)
    o, d = rays(cells, linear, size)
    want = cells.s.trace_closest(o, d)
    got = merged.s.trace_closest(o, d)
    assert np.array_equal(got["hit"], want["hit"])
    hit = np.asarray(want["hit"], bool)
    grid_hit = hit & (np.asarray(want["instance_id"]) > 0)  # instance 0: the soil
    assert grid_hit.sum() > 300, grid_hit.sum()
    # Away from a face's edges and its diagonals (where either cell or triangle may be named), every hit names the
    # same cell, triangle and point on it (the shading normal, interpolated by the barycentrics, tells the point), at
    # the same distance.
    at = np.float64(o) + np.float64(d) * np.asarray(want["t"], np.float64)[:, None]
    inside = grid_hit & clear_of_edges(cells.c, linear, at)
    assert inside.sum() > 200, inside.sum()
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id", "is_back_face"):
        a, b = np.asarray(got[key])[inside], np.asarray(want[key])[inside]
        assert np.array_equal(a, b), (key, np.flatnonzero(a != b)[:8], a[a != b][:8], b[a != b][:8])
    assert np.allclose(np.asarray(got["t"])[inside], np.asarray(want["t"])[inside], rtol=0, atol=2e-5)
    for key in ("normal", "geometric_normal"):
        a, b = np.asarray(got[key])[inside], np.asarray(want[key])[inside]
        assert np.allclose(a, b, atol=2e-4), (key, np.abs(a - b).max())
    # A point on an edge goes to one of the cells that meet there, and always the same one.
    again = merged.s.trace_closest(o, d)
    for key in ("instance_id", "primitive_id", "t"):
        assert np.array_equal(np.asarray(again[key]), np.asarray(got[key])), key
