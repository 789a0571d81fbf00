"""Cells of one medium given as instances of one cell mesh on a lattice (a voxel canopy cell by cell) are traced
merged: the faces between them are left out, walks name the grid by one instance, and each collision reads the
state of the cell it lies in. The grid reads its Beer value and the one-mesh grid's BRF, at the origin and at
3 km; cells given their own SIF spectra read as the same cells shrunk a hair apart (not merged), also after a
cell is moved off the lattice. Rows per lane."""
import functools
import math

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import sun_direction
from test_voxel_canopies import run_counted
from test_voxels_at_height import beer, brf, voxel_grid

CELLS = (10, 10, 5)
LANES = ("cpu", "nvidia", "vulkan")


class LaneTable(dict):
    """Lanes made on first use: a row of one lane opens no other lane's context."""

    def __getitem__(self, lane):
        made = super().__getitem__(lane)
        if callable(made):
            made = made()
            self[lane] = made
        return made


@pytest.fixture(scope="module")
def lanes(request):
    """Per lane, made on first use (a lane's context only where its rows run): the scene maker, the image run
    (scene, samples per pixel), the grid's pixels per side and the samples per pixel (lavapipe is slow: small
    images)."""
    out = ("radiance", "standard_error")

    def nvidia():
        ctx = request.getfixturevalue("optix_context")
        sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
        return (lambda: vx.SceneManager(ctx), lambda s, spp: sim.simulate(s, spp=spp, outputs=out), 16, 64)

    def vulkan():
        make = functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                 request.getfixturevalue("trace_shader"))
        return (make, lambda s, spp: s.simulate_backward(spp, 8, outputs=out), 8, 32)

    return LaneTable({"cpu": lambda: (vx.EmbreeSceneManager, lambda s, spp: vx.simulate_cpu(s, spp=spp, outputs=out),
                                      16, 64),
                      "nvidia": nvidia, "vulkan": vulkan})


@pytest.mark.parametrize("lane, lift", [(lane, lift) for lane in LANES for lift in (0.0, 3000.0)])
def test_merged_cells_read_beer_and_the_one_mesh_brf(lanes, lane, lift):
    # Black leaves: the soil through the grid at its Beer value; leaves 0.45 / 0.45: the BRF of the same cells as
    # one mesh within Monte Carlo error.
    make, image, pixels, spp = lanes[lane]
    b, se = brf(run_counted(image, voxel_grid(lift, CELLS, "instances", make_scene=make, pixels=pixels), spp))
    assert abs(b - beer()) <= 4.0 * se, (b, se, beer())
    lossy = [brf(run_counted(image, voxel_grid(lift, CELLS, layout, leaves=(0.45, 0.45), make_scene=make,
                                               pixels=pixels), spp))
             for layout in ("instances", "one_mesh")]
    (a, sa), (m, sm) = lossy
    assert abs(a - m) <= 4.0 * math.hypot(sa, sm), lossy


TILE, Z0, Z1, LAD = 4.0, 0.5, 2.0, 0.6
NX, NZ = 6, 3


def sif_grid(make_scene, shrink, moved=None):
    """NX x NX x NZ cells of black leaves (LAD 0.6) over a black soil in a tiled 4 m tile, SIF only, each cell
    instance its own SIF spectrum (a pattern over the cells), seen from above at 20 degrees. `shrink`: each cell
    shrunk about its centre by that share of its size (the cells then share no face). `moved`: (cell, dz), that
    cell lifted by dz after the build."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.0, 0.0, 0.0, 0.0, 1.0], np.float32))
    leaves, ground = s.add_material(13, 0, [0.0, 0.0]), s.add_material(0, 3)
    g = vx.make_ground_plane(TILE / 2, TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), TILE / 2, TILE / 2, 0.0)
    size = np.array([TILE / NX, TILE / NX, (Z1 - Z0) / NZ])
    v, t = scenes.box_mesh(tuple(0.5 * shrink * size), tuple((1.0 - 0.5 * shrink) * size))
    mesh = s.add_mesh(v, scenes.box_normals(v), t, leaves)
    cells = [(i, j, k) for k in range(NZ) for j in range(NX) for i in range(NX)]
    for i, j, k in cells:
        s.add_instance(mesh, i * size[0], j * size[1], Z0 + k * size[2])
    s.set_optical_turbid_media(np.array([LAD], np.float32), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.zeros(1, np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, sun_direction(30.0), 4)
    view = -sun_direction(20.0, 200.0)
    s.set_sensor(0, 12, 12, TILE, TILE, scenes.look_along(view, (TILE / 2 + 10 * view[0] / view[2],
                                                                 TILE / 2 + 10 * view[1] / view[2], 10.0)))
    s.set_repetitive(64, TILE, TILE)
    s.set_sif_only_mode(True)
    # The soil emits nothing; the cells 0.1 to 1.0 in a pattern no lattice direction repeats.
    sif = [0.0] + [0.1 + 0.9 * ((3 * i + 5 * j + 7 * k) % 11) / 10 for i, j, k in cells]
    s.set_instance_sif_spectra(np.array(sif, np.float32), 1)
    s.build()
    if moved is not None:
        c, dz = moved
        i, j, k = cells[c]
        s.update_instance_transform(1 + c, np.array([1, 0, 0, i * size[0], 0, 1, 0, j * size[1],
                                                     0, 0, 1, Z0 + k * size[2] + dz], np.float32))
        s.refit_ias()
    return s


# A top cell inside the grid lifted by a third of a cell: off the lattice, out of its group.
MOVED = (NX * NX * (NZ - 1) + 2 * NX + 3, (Z1 - Z0) / NZ / 3)


@pytest.mark.parametrize("lane, moved", [(lane, moved) for lane in LANES for moved in (None, MOVED)])
def test_merged_cells_read_their_own_state_at_collisions(lanes, lane, moved):
    # Each collision reads the SIF spectrum of the cell it lies in: the merged grid's image is the image of the
    # same cells a hair apart (shrunk by 1e-4 of their size, so no face is shared and none is merged), pixel by
    # pixel within Monte Carlo error.
    make, image, _, spp = lanes[lane]
    merged = run_counted(image, sif_grid(make, 0.0, moved), spp)
    apart = run_counted(image, sif_grid(make, 1e-4, moved), spp)
    a, sa = (np.asarray(merged[k], np.float64).ravel() for k in ("payload", "standard_error"))
    b, sb = (np.asarray(apart[k], np.float64).ravel() for k in ("payload", "standard_error"))
    sigma = np.hypot(sa, sb)
    assert b.mean() > 0.05
    assert np.all(np.abs(a - b) <= 5.0 * sigma + 1e-6), np.max(np.abs(a - b) / (sigma + 1e-12))
    assert abs(a.mean() - b.mean()) <= 4.0 * math.sqrt(np.sum(sigma ** 2)) / a.size, (a.mean(), b.mean())


@pytest.fixture(scope="module")
def leaf_lanes(request):
    """Per lane, made on first use: the scene maker and the Turbid-leaf run (scene, request)."""

    def nvidia():
        ctx = request.getfixturevalue("optix_context")
        sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
        return (lambda: vx.SceneManager(ctx), lambda s, a: sim.run_turbid_leaf_rrt(s, **a))

    def vulkan():
        return (functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                  request.getfixturevalue("trace_shader")),
                lambda s, a: s.run_turbid_leaf_rrt_gpu(**a))

    return LaneTable({"cpu": lambda: (vx.EmbreeSceneManager, lambda s, a: vx.run_turbid_leaf_rrt_cpu(s, **a)),
                      "nvidia": nvidia, "vulkan": vulkan})


def longwave_request(points, medium_ids, instance_ids, active, rays):
    """A thermal Turbid-leaf request on the SIF grid: black leaves of emissivity 1, each cell its own longwave
    radiance, samples facing up at `points`, naming `medium_ids` / `instance_ids` and the cells of `active` (per
    sample, a list of instances of medium 0)."""
    n_inst = 1 + NX * NX * NZ
    lw = np.array([0.0] + [0.1 + 0.9 * ((3 * i + 5 * j + 7 * k) % 11) / 10 for k in range(NZ) for j in range(NX)
                           for i in range(NX)], np.float32)
    zero = np.zeros((1, 1), np.float32)
    offsets = np.concatenate([[0], np.cumsum([len(x) for x in active])]).astype(np.int32)
    listed = np.array([c for x in active for c in x], np.int32)
    return dict(positions=np.asarray(points, np.float32), normals=np.tile(np.float32([0, 0, 1]), (len(points), 1)),
                medium_ids=np.asarray(medium_ids, np.int32), instance_ids=np.asarray(instance_ids, np.int32),
                active_medium_offsets=offsets, active_medium_ids=np.zeros(len(listed), np.int32),
                active_instance_ids=listed, n_bands=1, rays_per_sample=rays, max_depth=1,
                sun_irradiance=np.float32([0.0]), sky_diffuse_radiance=np.float32([0.0]), medium_reflectance=zero,
                medium_back_reflectance=zero, medium_transmittance=zero, thermal_mode=True, instance_lw_radiance=lw,
                instance_emissivity=np.ones(n_inst, np.float32), sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)


@pytest.mark.parametrize("lane", LANES)
def test_merged_cells_give_the_turbid_leaf_transport_their_own_longwave(leaf_lanes, lane):
    # Thermal Turbid-leaf samples inside the grid, black leaves of emissivity 1, each cell its own longwave
    # radiance: a sky ray's collision adds the radiance of the cell it lies in, so the sums read as those of the
    # cells a hair apart. A sample names its own cell (any cell of a merged grid names the grid).
    make, run = leaf_lanes[lane]
    rng = np.random.default_rng(5)
    p = np.column_stack([rng.uniform(0.2, TILE - 0.2, 12), rng.uniform(0.2, TILE - 0.2, 12),
                         rng.uniform(Z0 + 0.1, Z1 - 0.1, 12)])
    size = np.array([TILE / NX, TILE / NX, (Z1 - Z0) / NZ])
    ijk = np.floor((p - [0.0, 0.0, Z0]) / size).astype(int)
    cell = 1 + ijk[:, 0] + NX * (ijk[:, 1] + NX * ijk[:, 2])
    rays = 1024
    a = longwave_request(p, np.zeros(len(p), np.int32), cell, [[] for _ in p], rays)
    merged, apart = ([np.asarray(x, np.float64).ravel() for x in run_counted(run, sif_grid(make, shrink), a)["payload"]]
                     for shrink in (0.0, 1e-4))
    for i in range(2):  # top and bottom sums: each ray adds a cell's radiance (at most 1) or nothing
        f, h = merged[i], apart[i]
        assert h.mean() > 0.1
        se = np.sqrt(math.pi * (f + h) / rays)
        assert np.all(np.abs(f - h) <= 5.0 * se), (f, h, se)


@pytest.mark.parametrize("lane", LANES)
def test_a_sample_on_a_face_between_merged_cells_reads_alike_named_by_either_or_both(leaf_lanes, lane):
    # Samples on the faces between the grid's bottom and middle layers, on no surface of their own: named by the
    # cell below, by the cell above, or by both, they start in the one merged grid, so with the same seeds they
    # read alike up to the order of the sums (two cells of one group entering the start set twice would double its
    # leaf area there: 2-3 % less).
    make, run = leaf_lanes[lane]
    size = np.array([TILE / NX, TILE / NX, (Z1 - Z0) / NZ])
    at = [(1, 1), (2, 4), (4, 3), (3, 2)]
    p = np.float32([[(i + 0.37) * size[0], (j + 0.61) * size[1], Z0 + size[2]] for i, j in at])
    below = [1 + i + NX * j for i, j in at]
    above = [c + NX * NX for c in below]
    s = sif_grid(make, 0.0)
    none = -np.ones(len(p), np.int32)
    read = {name: [np.asarray(x) for x in run_counted(run, s, longwave_request(p, none, none, active, 256))["payload"]]
            for name, active in (("below", [[c] for c in below]), ("above", [[c] for c in above]),
                                 ("both", [[c, d] for c, d in zip(below, above)]))}
    assert read["below"][0].mean() > 0.1, read["below"]
    for name in ("above", "both"):
        for k in range(2):  # top and bottom sums
            np.testing.assert_allclose(read[name][k], read["below"][k], rtol=1e-5, err_msg=f"{name}, sum {k}")
