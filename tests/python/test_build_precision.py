"""A scene reads the same wherever it sits, given in float64 (or in float32 where float32 holds its detail): every
finder that decides geometry at build (the traced box, the faces shared by cells, merged cells, crowns, coincident
surfaces) works in the scene's traced frame from the values given. One table: scene kind x site x input x lane, each
row against the same scene at the origin and against Beer or the one box, on the CPU, NVIDIA and Vulkan lanes."""
import functools
import math
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import sun_direction

SITES = {"origin": (0.0, 0.0, 0.0), "3km": (3000.0, -2000.0, 500.0), "1e6": (0.0, 1e6, 0.0),
         "survey": (4e5, 5e6, 300.0)}
# Where grids turned to their plot or given rounded input are read (the first five at that distance from the origin).
GRID_SITES = {"3m": (3.0, 0.0, 0.0), "10m": (10.0, 0.0, 0.0), "100m": (100.0, 0.0, 0.0), "1km": (1000.0, 0.0, 0.0),
              "3km": (3000.0, 0.0, 0.0), "40km": (40000.123, 30000.456, 100.0), "300km": (300000.3, 250000.7, 300.0),
              "mountain": (712345.678, 5612345.678, 1834.5)}
# Float32 values read into float64 arrays (a float32 file loaded into NumPy): float64 input a float step apart.
F32_AS_F64 = "float32_as_float64"
CELL = 0.2


@pytest.fixture(scope="module")
def lanes(request):
    """Per lane, made on first use: make() an empty scene, image(scene, spp, depth) the backward radiance and its
    standard error, lidar(scene, origins, directions) the direct-mode points, and the image's pixels per side
    (lavapipe is slow: small images)."""
    out = ("radiance", "standard_error")
    made = {}

    def lane(name):
        if name in made:
            return made[name]
        if name == "cpu":
            made[name] = SimpleNamespace(
                make=vx.EmbreeSceneManager, pixels=8,
                image=lambda s, spp, depth: vx.simulate_cpu(s, spp=spp, max_depth=depth, outputs=out),
                lidar=lambda s, o, d, **kw: vx.simulate_lidar_cpu(s, o, d, **kw))
        elif name == "vulkan":
            make = functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                     request.getfixturevalue("trace_shader"))
            made[name] = SimpleNamespace(
                make=make, pixels=4, image=lambda s, spp, depth: s.simulate_backward(spp, depth, outputs=out),
                lidar=lambda s, o, d, **kw: s.simulate_lidar(pulse_origins=o, pulse_directions=d, **kw))
        else:
            ctx = request.getfixturevalue("optix_context")
            sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
            made[name] = SimpleNamespace(
                make=lambda: vx.SceneManager(ctx), pixels=8,
                image=lambda s, spp, depth: sim.simulate(s, spp=spp, max_depth=depth, outputs=out),
                lidar=sim.simulate_lidar)
        return made[name]

    return lane


def given(v, dtype):
    """Values (float64) as the user gives them: in `dtype`, or rounded to float32 and given as float64."""
    if isinstance(dtype, str) and dtype == F32_AS_F64:
        return np.asarray(v, np.float64).astype(np.float32).astype(np.float64)
    return np.asarray(v, np.float64).astype(dtype)


class Scene:
    """A scene being made at a site, given in float64 or float32: meshes modelled about the origin and put there by
    their vertices (`at_site`) or by their instance's translation."""

    def __init__(self, lane, site, dtype):
        self.s, self.dtype = lane.make(), dtype
        self.c = np.asarray(site if isinstance(site, tuple) else SITES.get(site) or GRID_SITES[site], np.float64)

    def mesh(self, v, t, material, at_site=True, normals=None):
        v = np.asarray(v, np.float64) + (self.c if at_site else 0.0)
        n = scenes.box_normals(np.float32(v)) if normals is None else np.tile(np.float32(normals), (len(v), 1))
        return self.s.add_mesh(given(v, self.dtype), n, np.int32(t), material)

    def xform(self, offset=(0.0, 0.0, 0.0), linear=np.eye(3), at_site=True):
        m = np.zeros((3, 4))
        m[:, :3], m[:, 3] = linear, np.asarray(offset, np.float64) + (self.c if at_site else 0.0)
        return given(m.ravel(), self.dtype)

    def place(self, mesh, offset=(0.0, 0.0, 0.0), linear=np.eye(3), at_site=True):
        return self.s.add_instance_xform(mesh, self.xform(offset, linear, at_site))

    def camera(self, pixels, film, direction=(0.0, 0.0, -1.0), at=(0.0, 0.0, 0.0)):
        d = np.asarray(direction, np.float64)
        self.s.set_sensor(0, pixels, pixels, film, film, scenes.look_along(d, self.c + at - 10.0 * d / np.linalg.norm(d)))


# ---- the scene kinds: each makes its scene and reads it; `detail` is what float32 input must hold ----

def turbid(sc, leaves=0.0, soil=0.2, lad=2.0, leaf_size=0.0, sun=(0.0, 0.0, 1.0)):
    """Leaves (material 0, reflectance and transmittance `leaves`) of LAD `lad`, spherical, over a Lambertian soil
    of `soil` (material 1, a 6 m square 0.1 m under the scene's base), a unit sun from `sun`."""
    s = sc.s
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([leaves, leaves, leaves, soil, 1.0]))
    s.add_material(13, 0, [leaves, leaves])
    s.add_material(0, 3)
    v, t = scenes.square(3.0, -0.1)
    sc.place(sc.mesh(v, t, 1, at_site=False, normals=(0, 0, 1)))
    s.set_optical_turbid_media(np.float32([lad]), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.float32([leaf_size]), np.int32([0, -1]))
    s.set_emitter(0, np.float32(sun) / np.linalg.norm(sun), 4)


def brf(r, cos_sun=1.0):
    """The image's BRF under a unit sun and its standard error."""
    p = np.asarray(r["payload"], np.float64)
    return (math.pi * p.mean() / cos_sun,
            math.pi * math.sqrt(np.sum(np.asarray(r["standard_error"], np.float64) ** 2)) / p.size / cos_sun)


def run(lane, s, spp, depth=8):
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "untiled")
        return lane.image(s, spp, depth)


def turbid_box(side):
    """A Turbid box of `side` (one mesh of 12 triangles given at the site) of black leaves, LAD 1 / side spherical
    (Beer 0.2 exp(-1) at nadir), nadir sun and view."""
    def make(lane, site, dtype):
        sc = Scene(lane, site, dtype)
        turbid(sc, lad=1.0 / side)
        v, t = scenes.box_mesh((-side / 2, -side / 2, 0.0), (side / 2, side / 2, side))
        sc.place(sc.mesh(v, t, 0, at_site=True), at_site=False)
        sc.camera(lane.pixels, 0.8 * side)
        sc.s.build()
        return brf(run(lane, sc.s, 16))
    return make


def grid_cells(holes=True, n=(5, 5, 3)):
    """The cells (i, j, k) of a grid with holes: a column of each height 0..3 and some cells missing inside."""
    return [(i, j, k) for i in range(n[0]) for j in range(n[1]) for k in range(n[2])
            if not holes or (i * 3 + j * 7 + k * 5) % 6 != 0]


def grid_beer(cells, lad=1.0, n=(5, 5)):
    """Black leaves at nadir: per column exp(-2 G LAD depth), averaged over the grid's columns."""
    depth = np.zeros(n)
    for i, j, _ in cells:
        depth[i, j] += CELL
    return float(np.mean(0.2 * np.exp(-2.0 * 0.5 * lad * depth)))


def voxel_grid(layout):
    def make(lane, site, dtype):
        sc = Scene(lane, site, dtype)
        turbid(sc, lad=1.0)
        cells = grid_cells()
        if layout == "instances":
            v, t = scenes.box_mesh((0, 0, 0), (CELL, CELL, CELL))
            m = sc.mesh(v, t, 0, at_site=False)
            for i, j, k in cells:
                sc.place(m, (CELL * i - 0.5, CELL * j - 0.5, CELL * k))
        else:
            pieces = [scenes.box_mesh((CELL * i - 0.5, CELL * j - 0.5, CELL * k),
                                      (CELL * (i + 1) - 0.5, CELL * (j + 1) - 0.5, CELL * (k + 1))) for i, j, k in cells]
            pieces = [(np.float64(p[0]).round(6), p[1]) for p in pieces]
            if layout == "one_mesh":
                v = np.concatenate([p[0] for p in pieces])
                t = np.concatenate([p[1] + 8 * q for q, p in enumerate(pieces)])
                sc.place(sc.mesh(v, t, 0), at_site=False)
            else:
                for v, t in pieces:
                    sc.place(sc.mesh(v, t, 0), at_site=False)
        sc.camera(lane.pixels, 1.0)
        sc.s.build()
        return brf(run(lane, sc.s, 16))
    return make


HOT_SUN = 20.0


def cubes(rotated, one_box=False, n=(5, 5, 4), other=()):
    """Cubes of 0.2 m in a 5 x 5 x 4 grid (instances of one cube mesh placed by translations; `rotated`: the grid
    turned 30 degrees about z), or `one_box` the same volume as one box: black leaves of LAD 1 and leaf size 0.3
    over a white soil, the sun at 20 degrees; the camera looks from the sun (the hotspot) or 10 degrees further
    off (view 30 degrees), the soil's BRF through the crown. `start`: the grid is built that far off, then moved into
    place cell by cell and refitted. `other`: cells (i, j, k) of a second material of the same medium."""
    def make(lane, site, dtype, off=0.0, read=True, start=None):
        sc = Scene(lane, site, dtype)
        sun = sun_direction(HOT_SUN, 90.0)
        turbid(sc, soil=1.0, lad=1.0, leaf_size=0.3, sun=sun)
        if other:
            sc.s.add_material(13, 0, [0.0, 0.0])
            sc.s.set_optical_turbid_media(np.float32([1.0]), np.zeros(1, np.int32), np.ones(1, np.int32),
                                          np.float32([0.3]), np.int32([0, -1, 0]))
        a = math.radians(30.0 if rotated else 0.0)
        turn = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        if one_box:
            v, t = scenes.box_mesh((-0.5, -0.5, 0.0), (CELL * n[0] - 0.5, CELL * n[1] - 0.5, CELL * n[2]))
            sc.place(sc.mesh(v, t, 0, at_site=False), linear=turn)
        else:
            v, t = scenes.box_mesh((0, 0, 0), (CELL, CELL, CELL))
            m = sc.mesh(v, t, 0, at_site=False)
            m2 = sc.mesh(v, t, 2, at_site=False) if other else None
            moves = []
            for i, j, k in grid_cells(False, n):
                at = turn @ (CELL * i - 0.5, CELL * j - 0.5, CELL * k)
                first = sc.place(m2 if (i, j, k) in other else m, at + (0.0 if start is None else np.asarray(start)),
                                 linear=turn)
                moves.append((first, sc.xform(at, linear=turn)))
        centre = turn @ (CELL * n[0] / 2 - 0.5, CELL * n[1] / 2 - 0.5, CELL * n[2] / 2)
        sc.camera(lane.pixels, 0.4, -sun_direction(HOT_SUN + off, 90.0), at=centre)
        sc.s.build()
        if start is not None and not one_box:
            for instance, xform in moves:
                sc.s.update_instance_transform(instance, xform)
            sc.s.refit_ias()
        if not read:
            return sc.s
        return brf(run(lane, sc.s, 256 if lane.pixels > 4 else 128, 1), float(sun[2]))
    return make


def opaque(sc, reflectances, sky=0.0, sun=(0.0, 0.0, 1.0)):
    s = sc.s
    s.set_num_bands(1)
    for k in range(len(reflectances)):
        s.add_material(0, k)
    s.upload_spectral_params(np.float32(list(reflectances) + [1.0, sky]))
    s.set_emitter(0, np.float32(sun), len(reflectances))
    s.set_sky(len(reflectances) + 1)


VIEWS = [(0.0, 0.0, -1.0), (math.sin(math.pi / 3), 0.0, -0.5), (0.0, math.sin(math.pi / 3), -0.5)]


def gap(lane, site, dtype):
    """Two squares 1 mm apart (the upper 0.1, 1 m half-width; the lower 0.9, 2 m, instance 0), at nadir and at 60
    degrees along x and along y: every pixel reads the upper one, 0.1 / pi."""
    img = []
    for view in VIEWS:
        sc = Scene(lane, site, dtype)
        opaque(sc, (0.9, 0.1))
        for k, (half, z) in enumerate(((2.0, 0.0), (1.0, 1e-3))):
            v, t = scenes.square(half, z)
            sc.place(sc.mesh(v, t, k, normals=(0, 0, 1)), at_site=False)
        sc.camera(lane.pixels, 0.5, view)
        sc.s.build()
        img.append(np.asarray(run(lane, sc.s, 1, 1)["payload"], np.float64))
    return float(np.min(img)), float(np.max(img))


def flat_square(lane, site, dtype):
    """A square 5 cm above the site, nadir: every pixel reads it (reflectance 0.5 under a unit sun: 0.5 / pi)."""
    sc = Scene(lane, site, dtype)
    opaque(sc, (0.5,))
    v, t = scenes.square(1.0, 0.05)
    sc.place(sc.mesh(v, t, 0, normals=(0, 0, 1)), at_site=False)
    sc.camera(lane.pixels, 0.5)
    sc.s.build()
    img = np.asarray(run(lane, sc.s, 1, 1)["payload"], np.float64)
    return float(img.min()), float(img.max())


def plate(lane, site, dtype):
    """A closed white plate 1 mm thick (2 m square, walls of reflectance 1) under a unit sky, seen at 60 degrees
    along x and along y: 1.0."""
    img = []
    for view in VIEWS[1:]:
        sc = Scene(lane, site, dtype)
        opaque(sc, (1.0,), sky=1.0, sun=(0.0, 0.0, 1.0))
        sc.s.upload_spectral_params(np.float32([1.0, 0.0, 1.0]))
        v, n, t = scenes.flat_box_mesh((-1.0, -1.0, -1e-3), (1.0, 1.0, 0.0))
        sc.place(sc.s.add_mesh((np.float64(v) + sc.c).astype(dtype), n, t, 0), at_site=False)
        sc.camera(lane.pixels, 0.4, view)
        sc.s.build()
        img.append(np.asarray(run(lane, sc.s, 4, 4)["payload"], np.float64))
    return float(np.mean(img)), float(np.min(img))


def wall(lane, site, dtype):
    """A vertical panel (2 m square facing +x) 3 mm out from the site in x, three LiDAR pulses along -x from 10 m:
    every pulse returns, at 10 m less 3 mm."""
    sc = Scene(lane, site, dtype)
    opaque(sc, (0.5,))
    v = np.array([[3e-3, -1, -1], [3e-3, 1, -1], [3e-3, 1, 1], [3e-3, -1, 1]], np.float64)
    sc.place(sc.mesh(v, [[0, 1, 2], [0, 2, 3]], 0, normals=(1, 0, 0)), at_site=False)
    sc.s.build()
    o = sc.c + np.array([(10.0, 0.5, 0.25), (10.0, -0.5, 0.25), (10.0, 0.0, -0.5)])  # on the survey site's float grid
    r = lane.lidar(sc.s, np.float32(o).ravel(), np.float32(np.tile((-1.0, 0.0, 0.0), (3, 1))).ravel(), num_pulses=3,
                   beam_samples_per_dim=1, range_resolution=0.001, max_range=20.0, num_wavelengths=1, direct_mode=True)
    points = np.asarray(r["points"]).reshape(-1, 8) if len(np.asarray(r["points"])) else np.zeros((0, 8))
    return len(points), (float(np.max(np.abs(points[:, 6] - (10.0 - 3e-3)))) if len(points) else math.inf)


KINDS = {
    # kind: (make, detail float32 must hold, reference check)
    "gap": (gap, 1e-3),
    "plate": (plate, 1e-3),
    "wall": (wall, 3e-3),
    "flat_square": (flat_square, 0.05),
    "turbid_box_2m": (turbid_box(2.0), 2.0),
    "turbid_box_half_metre": (turbid_box(0.5), 0.5),
    "grid_instances": (voxel_grid("instances"), CELL),
    "grid_one_mesh": (voxel_grid("one_mesh"), CELL),
    "grid_mesh_per_cell": (voxel_grid("mesh_per_cell"), CELL),
    "crown_hotspot": (cubes(False), CELL),
    # Float32 translations round the turned cells apart (gaps and overlaps of their step) but near the origin.
    "rotated_grid": (cubes(True), 1e-6),
}


def float32_holds(site, detail):
    """Whether float32 input at the site holds the scene's detail: four of its steps there, or more."""
    far = max(abs(c) for c in SITES[site]) + 3.0
    return detail >= 4.0 * float(np.spacing(np.float32(far)))


ROWS = [(kind, site, dtype, lane) for kind in KINDS for site in SITES for dtype in ("float64", "float32")
        for lane in ("cpu", "nvidia", "vulkan") if dtype == "float64" or float32_holds(site, KINDS[kind][1])]


def within(a, b, k=4.0):
    """Two (value, standard error) readings agree within k combined standard errors."""
    return abs(a[0] - b[0]) <= k * math.hypot(a[1], b[1])


@pytest.mark.parametrize("kind, site, dtype, lane", ROWS)
def test_a_scene_reads_anywhere_as_at_the_origin(lanes, kind, site, dtype, lane):
    make = KINDS[kind][0]
    got = make(lanes(lane), site, np.dtype(dtype))
    ref = make(lanes(lane), "origin", np.float64) if site != "origin" else got
    if kind in ("gap", "flat_square"):
        want = (0.1 if kind == "gap" else 0.5) / np.pi
        np.testing.assert_allclose(got, (want, want), rtol=1e-5)
        assert got == ref or site == "origin" or np.allclose(got, ref, rtol=1e-5)
    elif kind == "plate":
        assert abs(got[0] - 1.0) < 0.02 and got[1] > 0.5, got
    elif kind == "wall":
        assert got[0] == 3 and got[1] <= 2e-3, got
    elif kind.startswith("turbid_box"):
        beer = 0.2 * math.exp(-1.0)
        assert abs(got[0] - beer) <= 4.0 * got[1] + 1e-3, (got, beer)
        assert within(got, ref), (got, ref)
    elif kind.startswith("grid"):
        beer = grid_beer(grid_cells())
        assert abs(got[0] - beer) <= 4.0 * got[1] + 2e-3, (got, beer)
        assert within(got, ref), (got, ref)
    else:  # the crowns: as the one box at the same site, and as at the origin, at the hotspot and 10 degrees off
        rotated = kind == "rotated_grid"
        box = cubes(rotated, one_box=True)
        for off in (0.0, 10.0):
            a = cubes(rotated)(lanes(lane), site, np.dtype(dtype), off)
            b = box(lanes(lane), site, np.dtype(dtype), off)
            assert within(a, b), (off, a, b)


# Grids as users give them: turned to their plot and held in float32, or along the axes from input rounded to float32
# (given in float32 300 km out, where float steps are 0.03 m, or in float64 from a float32 file, at the mountain site
# 0.5 m a step, two or three cells on one rounded place): each reads as its exact float64 twin at the hotspot and 10
# degrees off, its cells traced at the lattice points the grid makes.
GIVEN_ROWS = [(True, site, "float32") for site in ("3m", "10m", "100m", "1km", "3km")] + [
    (False, "40km", F32_AS_F64), (True, "40km", F32_AS_F64), (False, "300km", "float32"),
    (False, "mountain", F32_AS_F64)]


@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
@pytest.mark.parametrize("rotated, site, dtype", GIVEN_ROWS)
def test_a_grid_reads_as_its_exact_twin_however_turned_and_rounded(lanes, rotated, site, dtype, lane):
    grid = cubes(rotated)
    # A grid along the axes is traced at the lattice points of its twin (within a fitted origin's rounding) and
    # shares its random numbers: the two differ far less than their error (at the rounded places, by 1-2 SE; the
    # mountain grid placed a row off, by 6-17 SE).
    k = 0.5 if not rotated and (dtype == "float32" or site == "mountain") else 4.0
    for off in (0.0, 10.0):
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)  # a grid it can read says nothing
            warnings.filterwarnings("ignore", "untiled")
            got = grid(lanes(lane), site, dtype, off)
        twin = grid(lanes(lane), site, np.dtype("float64"), off)
        assert within(got, twin, k), (off, got, twin)


# A refit finds the lattice of a grid moved cell by cell: the float32 grid 300 km out, built 1 m off and moved into
# place, reads as its exact twin built there (its cells at the moved grid's lattice points).
@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
def test_a_rounded_grid_moved_by_a_refit_reads_as_its_twin_built_there(lanes, lane):
    grid = cubes(False)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        warnings.filterwarnings("ignore", "untiled")
        got = grid(lanes(lane), "300km", np.dtype("float32"), start=(1.0, -0.6, 0.4))
    twin = grid(lanes(lane), "300km", np.dtype("float64"))
    assert within(got, twin, 0.5), (got, twin)


# A hit on a merged grid names the cell hit, as every cell of a grid given as it is: each top cell of the float32
# grid 300 km out, seen from straight above, by its own instance and top face.
@pytest.mark.parametrize("lane", ["cpu", "vulkan"])
def test_a_hit_on_a_merged_grid_names_its_cell(lanes, lane):
    n = (5, 5, 4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        s = cubes(False, n=n)(lanes(lane), "300km", np.dtype("float32"), read=False)
    site = np.asarray(GRID_SITES["300km"])
    cells = [(i, j) for i in range(n[0]) for j in range(n[1])]
    origins = np.float32([site + (CELL * i - 0.4, CELL * j - 0.4, CELL * n[2] + 1.0) for i, j in cells])
    r = s.trace_closest(origins, np.tile(np.float32([0.0, 0.0, -1.0]), (len(cells), 1)))
    assert np.all(r["hit"]), r["hit"]
    want = [1 + (i * n[1] + j) * n[2] + n[2] - 1 for i, j in cells]  # after the soil, cells k fastest
    assert list(r["instance_id"]) == want, (list(r["instance_id"]), want)
    assert np.allclose(r["t"], 1.0, atol=0.05), r["t"]
    # ... and its cell's triangle: the top face (box_mesh's triangles 2 and 3) of a cell whose bottom face, listed
    # first, is left out between it and the cell below; numbered scene-wide after the soil, 12 a cell.
    prim = np.asarray(r["primitive_id"])
    assert set(prim.tolist()) <= {2, 3}, prim
    first = np.asarray(r["global_primitive_id"]) - prim - 12 * (np.asarray(want) - 1)
    assert np.all(first == first[0]) and first[0] >= 0, first


# A structure holds only the faces it traces, and a hit on it still names its mesh's own triangle: the top face of
# each top cell, seen from straight above at two points of it (one in each of its triangles, box_mesh's 2 and 3), in
# a grid of cells copied to world space, one past the budget of such copies (its cells traced as instances), and
# one mesh of cells whose faces between them are left out.
@pytest.mark.parametrize("lane", ["cpu", "vulkan"])
@pytest.mark.parametrize("layout, n", [("instances", (5, 5, 4)), ("instances", (19, 19, 16)), ("one_mesh", (5, 5, 4))])
def test_a_hit_on_a_structure_without_its_left_out_faces_names_the_mesh_s_triangle(lanes, lane, layout, n):
    sc = Scene(lanes(lane), "3m", np.dtype("float64"))
    turbid(sc, lad=1.0)
    cells = grid_cells(False, n)
    v, t = scenes.box_mesh((0, 0, 0), (CELL, CELL, CELL))
    if layout == "instances":
        m = sc.mesh(v, t, 0, at_site=False)
        for i, j, k in cells:
            sc.place(m, (CELL * i, CELL * j, CELL * k))
    else:
        corners = np.concatenate([np.float64(v) + CELL * np.float64(c) for c in cells])
        sc.place(sc.mesh(corners, np.concatenate([t + 8 * q for q in range(len(cells))]), 0, at_site=False))
    sc.s.build()
    tops = [(i, j) for i in range(n[0]) for j in range(n[1])][::max(1, n[0] * n[1] // 40)]
    at = [(i, j, fx, fy) for i, j in tops for fx, fy in ((0.7, 0.2), (0.2, 0.7))]  # in triangle 2, in triangle 3
    origins = np.float32([sc.c + (CELL * (i + fx), CELL * (j + fy), CELL * n[2] + 1.0) for i, j, fx, fy in at])
    r = sc.s.trace_closest(origins, np.tile(np.float32([0.0, 0.0, -1.0]), (len(at), 1)))
    assert np.all(r["hit"]), r["hit"]
    assert np.allclose(r["t"], 1.0, atol=1e-4), r["t"]
    top = [cells.index((i, j, n[2] - 1)) for i, j, _, _ in at]
    side = [2 if fx > fy else 3 for _, _, fx, fy in at]
    if layout == "instances":
        want = ([1 + q for q in top], side)  # after the soil
    else:
        want = ([1] * len(at), [12 * q + s for q, s in zip(top, side)])
    got = (list(r["instance_id"]), list(r["primitive_id"]))
    assert got == want, (got, want)


# Input rounded past what tells a grid's cells apart (float32 steps of 0.5 m against 0.2 m cells at y = 5.6e6) puts
# two or three cells on one rounded place; where a place holds cells of two materials (cell (0, 1, 0) rounds onto
# (0, 2, 0)), which goes where changes the scene and the input cannot say which cells touch: the build warns, naming
# the grid and where it is.
@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
@pytest.mark.parametrize("site, dtype", [("mountain", F32_AS_F64)])
def test_a_grid_whose_rounded_input_cannot_tell_its_cells_warns(lanes, site, dtype, lane):
    other = {(0, 1, 0)}
    with pytest.warns(UserWarning, match="cannot say which cells of a grid touch") as said:
        cubes(False, other=other)(lanes(lane), site, np.dtype(dtype) if dtype == "float32" else dtype, read=False)
    text = next(str(w.message) for w in said if "grid touch" in str(w.message))
    assert "the grid of instance 1 (99 cells of 0.2)" in text and f"{GRID_SITES[site][0]:.6g}"[:5] in text, text
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        warnings.filterwarnings("ignore", "untiled")
        cubes(False, other=other)(lanes(lane), site, np.dtype("float64"), read=False)  # exact input says nothing


# A 0.4 m box of a grid's medium (another material of it) resting on the grid (3 x 3 x 2 cells of 0.2 m), at the
# mountain site: given exactly, the box and the grid are one crown; from float32 values read into float64 (0.5 m
# steps in y) the grid still merges, but the input cannot say whether the box's faces meet the grid's, so they stay
# two crowns and the build says so, naming both and where they are.
@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
def test_instances_whose_rounded_input_cannot_tell_they_touch_warn(lanes, lane):
    for dtype, warns in ((F32_AS_F64, True), (np.dtype("float64"), False)):
        sc = Scene(lanes(lane), "mountain", dtype)
        turbid(sc, soil=1.0, lad=1.0, leaf_size=0.3, sun=sun_direction(HOT_SUN, 90.0))
        sc.s.add_material(13, 0, [0.0, 0.0])
        sc.s.set_optical_turbid_media(np.float32([1.0]), np.zeros(1, np.int32), np.ones(1, np.int32),
                                      np.float32([0.3]), np.int32([0, -1, 0]))
        v, t = scenes.box_mesh((0, 0, 0), (CELL, CELL, CELL))
        cell = sc.mesh(v, t, 0, at_site=False)
        for i, j, k in grid_cells(False, (3, 3, 2)):
            sc.place(cell, (CELL * i, CELL * j, CELL * k))
        v, t = scenes.box_mesh((0, 0, 0), (0.4, 0.4, 0.4))
        box = sc.place(sc.mesh(v, t, 2, at_site=False), (0.1, 0.1, 2 * CELL))
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            sc.s.build()
        said = [str(w.message) for w in said]
        assert not [w for w in said if "cells of a grid" in w], said  # the grid merges either way
        told = [w for w in said if "cannot say which instances of a medium touch" in w]
        assert bool(told) == warns, (dtype, said)
        if warns:
            assert f" and {box} near" in told[0] and f"{GRID_SITES['mountain'][0]:.6g}"[:5] in told[0], told[0]


# ---- the guide's precision table: each row measured on each lane ----
# `python tests/python/test_build_precision.py` scans the gaps again on every lane and writes the table into the guide;
# the test below holds the guide's table to what each lane tells, so the two cannot drift apart.
GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"
GAP_SITES = {"origin": (0.0, 0.0, 0.0), "(2500, 1500, 100)": (2500.0, 1500.0, 100.0),
             "(3000, -2000, 500)": (3000.0, -2000.0, 500.0), "(0, 0, 4900)": (0.0, 0.0, 4900.0),
             "(0, 1e6, 0)": (0.0, 1e6, 0.0), "(4e5, 5e6, 300), survey coordinates": (4e5, 5e6, 300.0)}
GAP_COLUMNS = [("float32", 0), ("float32", 1), ("float64", 0), ("float64", 1)]  # input, view (nadir, 60 degrees)
SCAN = 10.0 ** 0.125  # the scan's step between gaps
TABLE_HEAD = ("| scene site | float32: smallest gap told, nadir | at 60 degrees | float64: nadir | at 60 degrees |"
              " float32 step of the gap's coordinate (z) |")


def gap_told(lane, where, dtype, view, gap):
    """Whether every pixel of two squares `gap` apart (the lower 4 m across, instance 0, reflectance 0.9; the upper
    2 m, 0.1; modelled in world coordinates at `where`, given in `dtype`) seen along VIEWS[view] reads the upper."""
    sc = Scene(lane, where, np.dtype(dtype))
    opaque(sc, (0.9, 0.1))
    for k, (half, z) in enumerate(((2.0, 0.0), (1.0, gap))):
        v, t = scenes.square(half, z)
        sc.place(sc.mesh(np.float64(v), t, k, normals=(0, 0, 1)), at_site=False)
    sc.camera(lane.pixels, 0.5, VIEWS[view])
    sc.s.build()
    img = np.asarray(run(lane, sc.s, 1, 1)["payload"], np.float64)
    return bool(np.allclose(img, 0.1 / np.pi, rtol=1e-5))


def scan_gap(lanes_of, where, dtype, view, names=("cpu", "nvidia", "vulkan")):
    """The smallest gap of the scan (10^(k/8) m) from which every lane tells the squares apart."""
    k = -60
    while not all(gap_told(lanes_of(n), where, dtype, view, 10.0 ** (k / 8.0)) for n in names):
        k += 1
    return 10.0 ** (k / 8.0)


def guide_gap_table():
    """The guide's table: per site, its four gaps (m) and the last column's text."""
    rows, lines = {}, GUIDE.read_text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip() == TABLE_HEAD)
    for line in lines[at + 2:]:
        if not line.strip().startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows[cells[0]] = ([float(c.split()[0]) for c in cells[1:5]], cells[5])
    return rows


def metres(g):
    return f"{g:.1e}".replace("e-0", "e-") + " m"


def write_guide_table(lanes_of):
    lines = GUIDE.read_text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip() == TABLE_HEAD)
    end = at + 2
    while end < len(lines) and lines[end].strip().startswith("|"):
        end += 1
    indent = lines[at][:len(lines[at]) - len(lines[at].lstrip())]
    rows, steps = [], guide_gap_table()
    for site, where in GAP_SITES.items():
        gaps = [scan_gap(lanes_of, where, d, v) for d, v in GAP_COLUMNS]
        rows.append(indent + "| " + " | ".join([site] + [metres(g) for g in gaps] + [steps[site][1]]) + " |")
        print(rows[-1], flush=True)
    lines[at + 2:end] = rows
    GUIDE.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("site", list(GAP_SITES))
def test_the_guides_gap_table_is_the_smallest_gap_every_lane_tells(lanes, site):
    """Each gap of the guide's table is told on every lane, and one scan step under it some lane reads the tie: the
    table holds the thresholds the lanes show, not figures from another rule."""
    gaps, _ = guide_gap_table()[site]
    for (dtype, view), g in zip(GAP_COLUMNS, gaps):
        told = [gap_told(lanes(n), GAP_SITES[site], dtype, view, g) for n in ("cpu", "nvidia", "vulkan")]
        assert all(told), (dtype, view, g, told)
        below = [gap_told(lanes(n), GAP_SITES[site], dtype, view, g / SCAN) for n in ("cpu", "nvidia", "vulkan")]
        assert not all(below), (dtype, view, g / SCAN, below)


if __name__ == "__main__":
    import sys

    class _Request:
        def __init__(self):
            self.made = {}

        def getfixturevalue(self, name):
            import conftest
            if name not in self.made:
                self.made[name] = {"optix_context": lambda: vx.OptiXContext(0), "ptx_dir": lambda: str(conftest.PTX_DIR),
                                   "vk_context": lambda: vx.VulkanContext(0),
                                   "trace_shader": lambda: str(conftest.SHADER_DIR / "trace.spv")}[name]()
            return self.made[name]

    sys.path.insert(0, str(Path(__file__).parent))
    write_guide_table(lanes.__wrapped__(_Request()))
