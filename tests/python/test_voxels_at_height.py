"""A voxel canopy reads the same wherever it stands: a grid of cells (one mesh, one instance per cell, two media
alternating from cell to cell) lifted to 2, 3 and 10 km, or lying that far from a scene's centre (a marker as far
the other way), gives the Beer transmittance it gives at the origin, and with lossy leaves the same BRF, with no
walk stopped; on the CPU, NVIDIA and Vulkan lanes."""
import functools
import math

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import sun_direction
from test_voxel_canopies import run_counted

TILE, Z0, Z1, LAD = 4.0, 0.5, 2.5, 0.5
SUN, VIEW = 45.0, 40.0
GRID, COLUMNS = (20, 20, 10), (20, 20, 1)


def voxel_grid(lift, cells, layout="one_mesh", media=1, far=False, leaves=(0.0, 0.0), make_scene=vx.EmbreeSceneManager,
               pixels=16):
    """Leaves (LAD 0.5, spherical, no leaf size; reflectance and transmittance `leaves`) in `cells` (nx, ny, nz)
    cells filling the tile from z 0.5 to 2.5 over a white soil, all lifted by `lift`. `layout`: the cells of each
    medium as one mesh in world coordinates ("one_mesh") or one box each placed by its translation ("instances");
    with `media` 2, cells alternate between two media of one density, so every face between cells stays a face
    between media. `far`: a small box as far below the origin as the grid stands above it, so that the scene's
    centre lies at the origin. Sun at 45 degrees towards +x, the camera looking at 40 degrees towards +x."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([leaves[0], leaves[0], leaves[1], 1.0, 1.0], np.float32))
    mats = [s.add_material(13, 0, list(leaves)) for _ in range(media)]
    ground = s.add_material(0, 3)
    g = vx.make_ground_plane(TILE / 2, TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), TILE / 2, TILE / 2, lift)
    if far:
        v, t = scenes.box_mesh((-0.1, -0.1, -0.1), (0.1, 0.1, 0.1))
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, ground), TILE / 2, TILE / 2, -lift)
    nx, ny, nz = cells
    x, y, z = np.linspace(0, TILE, nx + 1), np.linspace(0, TILE, ny + 1), np.linspace(Z0, Z1, nz + 1)
    index = [(i, j, k) for i in range(nx) for j in range(ny) for k in range(nz)]
    for m in range(media):
        mine = [c for c in index if sum(c) % media == m]
        if layout == "instances":
            v, t = scenes.box_mesh((0, 0, 0), (x[1], y[1], z[1] - z[0]))
            mesh = s.add_mesh(v, scenes.box_normals(v), t, mats[m])
            for i, j, k in mine:
                s.add_instance(mesh, x[i], y[j], z[k] + lift)
            continue
        pieces = [scenes.box_mesh((x[i], y[j], z[k]), (x[i + 1], y[j + 1], z[k + 1])) for i, j, k in mine]
        v = np.concatenate([p[0] for p in pieces]).astype(np.float64)
        v[:, 2] += lift
        v = v.astype(np.float32)
        t = np.concatenate([p[1] + 8 * i for i, p in enumerate(pieces)])
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, mats[m]), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.full(media, LAD, np.float32), np.zeros(media, np.int32), np.ones(media, np.int32),
                               np.zeros(media, np.float32), np.array(list(range(media)) + [-1], np.int32))
    s.set_emitter(0, sun_direction(SUN, 90.0), 4)
    view = -sun_direction(VIEW, 270.0)
    s.set_sensor(0, pixels, pixels, TILE, TILE, scenes.look_along(view, (TILE / 2 + 10 * view[0] / view[2], TILE / 2,
                                                                         lift + 10.0)))
    s.set_repetitive(64, TILE, TILE)
    s.build()
    return s


def brf(image):
    """The soil's BRF seen through the layer under a unit sun, and its standard error."""
    e = math.cos(math.radians(SUN))
    p = image["payload"].astype(np.float64)
    return (math.pi * p.mean() / e,
            math.pi * math.sqrt(np.sum(image["standard_error"].astype(np.float64) ** 2)) / p.size / e)


def beer():
    # Black leaves: Beer along the view and along the sun (spherical leaves, G = 0.5; no hotspot).
    k = 0.5 * LAD * (Z1 - Z0)
    return math.exp(-k / math.cos(math.radians(VIEW)) - k / math.cos(math.radians(SUN)))


@pytest.fixture(scope="module")
def lanes(optix_context, ptx_dir, vk_context, trace_shader):
    """Per lane: the scene maker, the image run (scene, samples per pixel) and the pixels per side."""
    sim = vx.Simulator(optix_context, ptx_dir)
    out = ("radiance", "standard_error")
    return {"cpu": (vx.EmbreeSceneManager, lambda s, spp: vx.simulate_cpu(s, spp=spp, outputs=out), 16),
            "nvidia": (lambda: vx.SceneManager(optix_context), lambda s, spp: sim.simulate(s, spp=spp, outputs=out),
                       16),
            "vulkan": (functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
                       lambda s, spp: s.simulate_backward(spp, 8, outputs=out), 6)}


LAYOUTS = [("one_mesh", 1), ("instances", 1), ("one_mesh", 2)]
PLACES = [(0.0, False)] + [(lift, far) for lift in (2000.0, 3000.0, 10000.0) for far in (False, True)]
# The grid far from its scene's centre, and the thin columns, on the device lanes too (lavapipe is slow: small
# images of the one-mesh grid, the columns, the grid's cells as instances at 2 and 10 km and in two media at 10 km).
ROWS = ([("cpu", GRID, layout, media, lift, far) for layout, media in LAYOUTS for lift, far in PLACES] +
        [(lane, GRID, layout, media, 3000.0, True) for layout, media in LAYOUTS for lane in ("nvidia",)] +
        [("nvidia", GRID, "one_mesh", 1, 10000.0, True)] +
        [(lane, COLUMNS, layout, 1, lift, far) for lane in ("cpu", "nvidia") for layout in ("one_mesh", "instances")
         for lift, far in ((3000.0, False), (3000.0, True), (10000.0, True))] +
        [("vulkan", GRID, "one_mesh", 1, 3000.0, True), ("vulkan", COLUMNS, "one_mesh", 1, 3000.0, True),
         ("vulkan", COLUMNS, "instances", 2, 3000.0, True), ("vulkan", GRID, "instances", 1, 10000.0, True),
         ("vulkan", GRID, "one_mesh", 2, 10000.0, True), ("vulkan", GRID, "instances", 1, 2000.0, False)])


@pytest.mark.parametrize("lane, cells, layout, media, lift, far", ROWS)
def test_a_voxel_grid_reads_its_beer_value_anywhere(lanes, lane, cells, layout, media, lift, far):
    # Before: the grid read 0.246 at 3 and 10 km against 0.257, and 400 columns as one mesh or as instances at 3 km
    # read 0 (a walk crossing a face went on from the hit's point, which is kept off the triangle's edges by a reach
    # that grows with the coordinates: the walk drifted off its ray at every face near an edge, along the thin
    # faces of the columns down into the layer, and never left it). Going on from its own ray's point instead, the
    # grid at 10 km stopped walks (the new origin rounded across an edge it crossed near: the face's other triangle
    # or a neighbour in its plane met again).
    make, image, pixels = lanes[lane]
    s = voxel_grid(lift, cells, layout, media, far, make_scene=make, pixels=pixels)
    b, se = brf(run_counted(image, s, 64 if lane != "vulkan" else 16))
    assert abs(b - beer()) <= 4.0 * se, (b, se, beer())


@functools.lru_cache(maxsize=None)
def lossy_at_origin(layout, media):
    return brf(vx.simulate_cpu(voxel_grid(0.0, GRID, layout, media, leaves=(0.45, 0.45)), spp=64,
                               outputs=("radiance", "standard_error")))


@pytest.mark.parametrize("lane, layout, media, lift", [
    ("cpu", "one_mesh", 1, 3000.0), ("cpu", "instances", 1, 3000.0), ("cpu", "one_mesh", 2, 10000.0),
    ("nvidia", "instances", 1, 3000.0)])
def test_a_voxel_grid_of_lossy_leaves_reads_as_at_the_origin(lanes, lane, layout, media, lift):
    # Leaves 0.45 / 0.45: the BRF far from the scene's centre within Monte Carlo error of the same grid at the
    # origin. Before: 3 % above it at 3 km.
    make, image, pixels = lanes[lane]
    b, se = brf(run_counted(image, voxel_grid(lift, GRID, layout, media, far=True, leaves=(0.45, 0.45),
                                              make_scene=make, pixels=pixels), 64))
    b0, se0 = lossy_at_origin(layout, media)
    assert abs(b - b0) <= 4.0 * math.hypot(se, se0), (b, se, b0, se0)
