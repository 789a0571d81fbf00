"""A canopy layer split into any number of cells reads as the one box it makes: stacked slabs, a voxel grid with
many cells along every path, tetrahedra (some placed by mirroring transforms), the same cells as one mesh in any
triangle order; backward and forward, without and with the hotspot, on the CPU, NVIDIA and Vulkan lanes; and no
walk stops. A box of zero thickness is no medium at all, and the Turbid-leaf transport wraps at tile walls."""
import functools
import math
import warnings

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from conftest import SHADER_DIR
from forward_scenes import LAYER_TILE, assert_lossless, assert_within, layer_forward_brf, sun_direction

Z0, Z1, LAD = 0.5, 2.0, 0.5
SUN_ZENITH = 50.0
N_FORWARD = 2000

# The six tetrahedra of a cube around its diagonal from corner 0 to corner 6 (box_mesh's corner numbering).
CUBE_TETS = [(0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6)]


def tet_mesh(p):
    """The four outward-facing triangles of the tetrahedron with corners p (4 x 3)."""
    c = p.mean(axis=0)
    tris = []
    for a, b, d in ((0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3)):
        n = np.cross(p[b] - p[a], p[d] - p[a])
        tris.append((a, b, d) if np.dot(n, p[a] - c) > 0 else (a, d, b))
    return np.asarray(p, np.float32), np.array(tris, np.int32)


def layer_pieces(kind):
    """The closed meshes (vertices, triangles) that make the layer [0, 4]^2 x [0.5, 2] for one way of building it."""
    t = LAYER_TILE
    if kind == "box":
        return [scenes.box_mesh((0, 0, Z0), (t, t, Z1))]
    if kind.startswith("slabs"):
        n = int(kind[5:])
        z = np.linspace(Z0, Z1, n + 1)
        return [scenes.box_mesh((0, 0, z[k]), (t, t, z[k + 1])) for k in range(n)]
    if kind in ("grid", "grid_instances", "one_mesh"):
        nx, nz = 10, 8
        x, z = np.linspace(0, t, nx + 1), np.linspace(Z0, Z1, nz + 1)
        return [scenes.box_mesh((x[i], x[j], z[k]), (x[i + 1], x[j + 1], z[k + 1]))
                for i in range(nx) for j in range(nx) for k in range(nz)]
    if kind in ("tets", "tets_mirrored"):
        pieces = []
        for k in range(2):
            v, _ = scenes.box_mesh((0, 0, Z0 + 0.75 * k), (t, t, Z0 + 0.75 * (k + 1)))
            pieces += [tet_mesh(v[list(c)]) for c in CUBE_TETS]
        return pieces
    raise ValueError(kind)


def mirror_x(x0):
    """The 3 x 4 row-major transform mirroring x about the plane x = x0."""
    return np.array([-1, 0, 0, 2 * x0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)


def canopy(kind, make_scene=vx.EmbreeSceneManager, leaf_size=0.0, lossless=False, sun_zenith=SUN_ZENITH, seed=3,
           lad=LAD, soil=None, two_materials=False):
    """The layer built as `kind` (LAD 0.5 spherical, one medium for all its cells) over a Lambertian soil filling
    the periodic tile; band of leaves 0.45 / 0.45 and soil 0.2, or with `lossless` leaves 0.5 / 0.5 and soil 1.
    "one_mesh": the grid's cells as one mesh, its triangles shuffled; "tets_mirrored": every other tetrahedron
    placed by a mirroring transform of its mirror image. `lad` and `soil` replace the layer's LAD and the soil's
    reflectance. `two_materials`: the pieces alternate between two leaf materials of the one medium (instances of
    two materials are never traced merged)."""
    rho, tau, given_soil = (0.5, 0.5, 1.0) if lossless else (0.45, 0.45, 0.2)
    soil = given_soil if soil is None else soil
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([rho, rho, tau, soil, 1.0], np.float32))
    leaves, ground = s.add_material(13, 0, [rho, tau]), s.add_material(0, 3)
    other = s.add_material(13, 0, [rho, tau]) if two_materials else leaves
    g = vx.make_ground_plane(LAYER_TILE / 2, LAYER_TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), LAYER_TILE / 2, LAYER_TILE / 2, 0)
    pieces = layer_pieces(kind)
    if kind == "one_mesh":
        v = np.concatenate([p[0] for p in pieces])
        t = np.concatenate([p[1] + 8 * i for i, p in enumerate(pieces)])
        t = t[np.random.default_rng(seed).permutation(len(t))]
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, leaves), 0.0, 0.0, 0.0)
    elif kind == "grid_instances":
        # The grid's cells as instances of one cell mesh, in the grid's order (traced merged).
        v0 = pieces[0][0] - pieces[0][0].min(axis=0)
        mesh = s.add_mesh(v0, scenes.box_normals(v0), pieces[0][1], leaves)
        for v, _ in pieces:
            s.add_instance(mesh, *(float(c) for c in v.min(axis=0)))
    else:
        for i, (v, t) in enumerate(pieces):
            if kind == "tets_mirrored" and i % 2:
                m = mirror_x(LAYER_TILE / 2)
                mv = v.copy()
                mv[:, 0] = LAYER_TILE - mv[:, 0]
                s.add_instance_xform(s.add_mesh(mv, scenes.box_normals(mv), t, leaves), m)
            else:
                mat = other if i % 2 else leaves
                s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, mat), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.array([lad], np.float32), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.array([leaf_size], np.float32),
                               np.array([0, -1, 0] if two_materials else [0, -1], np.int32))
    s.set_emitter(0, sun_direction(sun_zenith), 4)
    s.set_sensor(0, 8, 8, LAYER_TILE, LAYER_TILE, scenes.look_down(LAYER_TILE / 2, LAYER_TILE / 2, 10.0))
    s.set_repetitive(64, LAYER_TILE, LAYER_TILE)
    s.set_measurement_plane(Z1 + 0.5)
    s.build()
    return s


@pytest.fixture(scope="module")
def lanes(optix_context, ptx_dir):
    """Per lane: the scene maker, the forward run (scene, heights, photons), the backward image (scene, spp) and
    the flux run (scene, photons) with the key of its escaped tally."""
    sim = vx.Simulator(optix_context, ptx_dir)
    dirs = np.concatenate([sun_direction(0.0), sun_direction(40.0), sun_direction(40.0, 180.0)])
    return {
        "cpu": (vx.EmbreeSceneManager,
                lambda s, h, n: vx.simulate_forward_cpu(s, layer_heights=h, num_photons=n, brf_directions=dirs,
                                                        num_brf_dirs=3),
                lambda s, spp: vx.simulate_cpu(s, spp=spp, outputs=("radiance", "standard_error")),
                lambda s, n: vx.simulate_flux_cpu(s, 1, 1, n, 1, max_depth=400, rr_depth=400), "escaped"),
        "nvidia": (lambda: vx.SceneManager(optix_context),
                   lambda s, h, n: sim.simulate_forward(s, 1, 1, h, n, 1, brf_directions=dirs, num_brf_dirs=3),
                   lambda s, spp: sim.simulate(s, spp=spp, outputs=("radiance", "standard_error")),
                   lambda s, n: sim.simulate_flux(s, 1, 1, n, 1, max_depth=400, rr_depth=400), "upwelling"),
    }


def stopped(result):
    """The run's count of stopped walks, wherever the result keeps it."""
    if "stopped_walks" in result:
        return int(result["stopped_walks"])
    return int(result.get("_execution", {}).get("stopped_walks", 0))


def run_counted(f, *args):
    """f(*args), asserting that no walk stopped and no warning says one did."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        r = f(*args)
    assert stopped(r) == 0
    return r


def nadir_brf(image, sun_zenith=SUN_ZENITH):
    """BRF of a backward nadir image of the tile under a unit sun, and its standard error."""
    e = math.cos(math.radians(sun_zenith))
    return (math.pi * image["payload"].mean() / e,
            math.pi * math.sqrt(np.sum(image["standard_error"].astype(np.float64) ** 2)) / image["payload"].size / e)


def forward(lanes, lane, s):
    return layer_forward_brf(lambda h, n: run_counted(lanes[lane][1], s, h, n), n=N_FORWARD)


@functools.lru_cache(maxsize=None)
def one_box(leaf_size):
    s = canopy("box", leaf_size=leaf_size)
    f = layer_forward_brf(lambda h, n: vx.simulate_forward_cpu(
        s, layer_heights=h, num_photons=n, num_brf_dirs=3,
        brf_directions=np.concatenate([sun_direction(0.0), sun_direction(40.0), sun_direction(40.0, 180.0)])),
        n=4 * N_FORWARD)
    return f, nadir_brf(vx.simulate_cpu(s, spp=256, outputs=("radiance", "standard_error")))


KINDS = ["slabs2", "slabs12", "slabs40", "grid", "tets", "tets_mirrored", "one_mesh"]


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
@pytest.mark.parametrize("leaf_size", [0.0, 0.05])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.long
def test_a_layer_of_any_cells_reads_as_the_one_box(lanes, lane, kind, leaf_size):
    # Forward BRF at nadir, 40 degrees towards the sun (the hotspot's side) and away from it, and the albedo; the
    # backward nadir BRF; every one within Monte Carlo error of the one box, and no walk stopped. Before: 12 slabs
    # read 0.106 against 0.25 (the camera's record of crossed cells filled at the ninth), a one-mesh grid lost its
    # media set where an entry face sorted before the exit face it meets, and split cells changed the hotspot.
    s = canopy(kind, make_scene=lanes[lane][0], leaf_size=leaf_size)
    (box_f, box_f_se), (box_b, box_b_se) = one_box(leaf_size)
    f, f_se = forward(lanes, lane, s)
    assert_within(f, f_se, box_f, box_f_se)
    b, b_se = nadir_brf(run_counted(lanes[lane][2], s, 32))
    assert abs(b - box_b) <= 4 * math.hypot(b_se, box_b_se), (b, box_b)


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
@pytest.mark.parametrize("kind", ["slabs12", "grid", "tets_mirrored", "one_mesh"])
def test_a_lossless_layer_of_cells_keeps_every_photon(lanes, lane, kind):
    # Leaves 0.5 / 0.5 and a white soil: what escapes is what came in. Before: 12 slabs kept 0.298 of it.
    s = canopy(kind, make_scene=lanes[lane][0], lossless=True, sun_zenith=30.0)
    assert_lossless(run_counted(lanes[lane][3], s, 20000), escaped_key=lanes[lane][4], area=LAYER_TILE ** 2)


@pytest.mark.parametrize("kind", ["slabs12", "tets", "one_mesh"])
def test_a_layer_of_cells_reads_on_vulkan_as_the_one_box(vk_context, trace_shader, kind):
    # The Vulkan lane's backward walk (lavapipe is slow: a small image).
    s = canopy(kind, make_scene=functools.partial(vx.VulkanSceneManager, vk_context, trace_shader), leaf_size=0.05)
    b, b_se = nadir_brf(run_counted(lambda: s.simulate_backward(8, 8, outputs=("radiance", "standard_error"))))
    box_b, box_b_se = one_box(0.05)[1]
    assert abs(b - box_b) <= 4 * math.hypot(b_se, box_b_se), (b, box_b)


@pytest.fixture(scope="module")
def counting_trace_shader(tmp_path_factory):
    """trace.spv of a shader folder whose forward and flux program counts its ray queries."""
    return scenes.ray_counting_shaders(SHADER_DIR, tmp_path_factory.mktemp("counting_shaders"))


@pytest.mark.parametrize("kind, two_materials, shared_faces", [("slabs12", True, 11), ("slabs12", False, 0),
                                                              ("one_mesh", False, 0), ("grid_instances", False, 0)])
@pytest.mark.long
def test_a_face_shared_by_two_cells_costs_vulkan_one_ray_query_per_walk(vk_context, counting_trace_shader, kind,
                                                                         two_materials, shared_faces):
    """A vertical sun photon through the layer's cells and onto a black soil, against the one box: its start
    counts the media on its way down in one walk, then it walks down; each walk crosses the faces two cells of two
    instances share at one ray query (the first query's pass over its tie window finds both), not two (slabs of
    two materials: not merged), and the faces two cells of one mesh, or of instances merged as one (slabs of one
    material, cells of one mesh instanced), share (11 and 7 on the way down) at none: they are not traced. Leaves
    so sparse that hardly a photon meets one."""
    n = 2000

    def queries(k, two=False):
        s = canopy(k, make_scene=lambda: vx.VulkanSceneManager(vk_context, counting_trace_shader), sun_zenith=0.0,
                   lad=1e-3, soil=0.0, two_materials=two)
        r = run_counted(lambda: s.simulate_flux(1, 1, n, 1, prob_sun=1.0, decompose=True))
        return float(r["downwelling_direct"].sum()) / n

    box = queries("box")
    assert box > 3.0
    assert queries(kind, two_materials) - box == pytest.approx(2 * shared_faces, abs=0.1)


@pytest.fixture(scope="module")
def backward_lanes(optix_context, ptx_dir, vk_context, trace_shader):
    """Per lane: the scene maker and the backward image (scene) of a few samples."""
    sim = vx.Simulator(optix_context, ptx_dir)
    out = ("radiance", "standard_error")
    return {"cpu": (vx.EmbreeSceneManager, lambda s: vx.simulate_cpu(s, spp=16, outputs=out)),
            "nvidia": (lambda: vx.SceneManager(optix_context), lambda s: sim.simulate(s, spp=16, outputs=out)),
            "vulkan": (functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
                       lambda s: s.simulate_backward(4, 2, outputs=out))}


def soil_under_flat_box(make_scene, box):
    """The grey soil (0.2) of the tile under a sun at 50 degrees, seen from above; with `box`, a Turbid box of
    dense leaves whose top and bottom faces coincide (zero thickness, its walls degenerate) at z = 1 over it."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.2, 0.45, 0.45, 0.45, 1.0], np.float32))
    ground, leaves = s.add_material(0, 0), s.add_material(13, 1, [0.45, 0.45])
    g = vx.make_ground_plane(LAYER_TILE / 2, LAYER_TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), LAYER_TILE / 2, LAYER_TILE / 2, 0)
    if box:
        v, t = scenes.box_mesh((0.5, 0.5, 1.0), (3.5, 3.5, 1.0))
        s.add_instance(s.add_mesh(v, np.tile(np.float32([0, 0, 1]), (len(v), 1)), t, leaves), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.array([5.0], np.float32), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.zeros(1, np.float32), np.array([-1, 0], np.int32))
    s.set_emitter(0, sun_direction(50.0), 4)
    s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(LAYER_TILE / 2, LAYER_TILE / 2, 10.0))
    s.set_repetitive(8, LAYER_TILE, LAYER_TILE)
    s.build()
    return s


@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
def test_a_box_of_zero_thickness_is_no_medium(backward_lanes, lane):
    # Its two faces coincide: crossing them leaves the media as they were, and the query of the media around a
    # point on the soil cancels them in either order. Before, walks ended up inside the box after its two faces
    # and the soil under it read 0.0023 against 0.0796.
    make, image = backward_lanes[lane]
    without = nadir_brf(run_counted(image, soil_under_flat_box(make, False)), 50.0)[0]
    with_box = nadir_brf(run_counted(image, soil_under_flat_box(make, True)), 50.0)[0]
    assert abs(without - 0.2) <= 2e-3, without
    assert abs(with_box - without) <= 2e-3, (with_box, without)


def leaf_rrt_request(positions, normals, sun_zenith, sun=True, sky=False, rays=1):
    """Samples of medium 0 (instance 1) with black leaves, under a unit sun at `sun_zenith` towards +x and a unit
    sky as asked."""
    n = len(positions)
    zero = np.zeros((1, 1), np.float32)
    z = math.radians(sun_zenith)
    return dict(positions=np.asarray(positions, np.float32), normals=np.asarray(normals, np.float32),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.ones(n, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=rays, max_depth=1,
                sun_irradiance=np.float32([1.0 if sun else 0.0]), sky_diffuse_radiance=np.float32([1.0 if sky else 0.0]),
                medium_reflectance=zero, medium_back_reflectance=zero, medium_transmittance=zero,
                instance_lw_radiance=np.zeros(2, np.float32), instance_emissivity=np.zeros(2, np.float32),
                sun_dir_x=math.sin(z), sun_dir_y=0.0, sun_dir_z=math.cos(z))


@pytest.fixture(scope="module")
def leaf_rrt_lanes(optix_context, ptx_dir, vk_context, trace_shader):
    """Per lane: the scene maker and the Turbid-leaf run (scene, request)."""
    sim = vx.Simulator(optix_context, ptx_dir)
    return {"cpu": (vx.EmbreeSceneManager, lambda s, a: vx.run_turbid_leaf_rrt_cpu(s, **a)),
            "nvidia": (lambda: vx.SceneManager(optix_context), lambda s, a: sim.run_turbid_leaf_rrt(s, **a)),
            "vulkan": (functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
                       lambda s, a: s.run_turbid_leaf_rrt_gpu(**a))}


@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
def test_the_turbid_leaf_transport_wraps_at_tile_walls(leaf_rrt_lanes, lane):
    # The layer fills the tiled tile: a sample 5 cm from a side wall is as shaded as one at the centre (Beer's law
    # through the layer above it), and its sky rays find the same layer beyond the wall. Before, its sun path left
    # the layer through the wall: sunlit 0.98 against Beer's 0.61.
    s = canopy("box", make_scene=leaf_rrt_lanes[lane][0])
    zen = 45.0
    p = [(3.95, 2.0, 1.0), (2.0, 3.97, 1.2), (2.0, 2.0, 1.0)]
    r = run_counted(leaf_rrt_lanes[lane][1], s, leaf_rrt_request(p, [(0, 0, 1)] * 3, zen))
    sunlit = np.asarray(r["payload"][4], np.float64)
    beer = np.exp(-0.5 * LAD * (Z1 - np.array([x[2] for x in p])) / math.cos(math.radians(zen)))
    np.testing.assert_allclose(sunlit, beer, rtol=2e-4)
    # Sky only: the upper face of the sample by the wall sees the sky through as much layer as the centre's.
    q = [(3.97, 2.0, 1.0), (2.0, 2.0, 1.0)]
    rays = 256 if lane == "vulkan" else 512
    r = run_counted(leaf_rrt_lanes[lane][1], s,
                    leaf_rrt_request(q, [(0, 0, 1)] * 2, zen, sun=False, sky=True, rays=rays))
    free = np.asarray(r["payload"][0], np.float64).ravel() / math.pi  # the share of the sky rays that got out
    se = math.sqrt(2 * free[1] * (1 - free[1]) / rays)
    assert abs(free[0] - free[1]) <= 4 * se, free


def grid_cell(x, y, z):
    """The instance of the grid's cell (canopy "grid") that holds the point (x, y, z)."""
    i, j, k = int(x // (LAYER_TILE / 10)), int(y // (LAYER_TILE / 10)), int((z - Z0) // ((Z1 - Z0) / 8))
    return 1 + (i * 10 + j) * 8 + k


# Samples on faces of the layer's cells, by way of building it: (point, the hair from it into the named cell, the
# named cell's instance). The sun leans towards +x.
HAIR = 1e-4
FACE_SAMPLES = {
    # Between the two slabs (instances 1 below and 2 above); on the layer's top face.
    "slabs2": [((1.0, 2.2, 1.25), (0, 0, HAIR), 2), ((1.0, 2.2, 1.25), (0, 0, -HAIR), 1),
               ((1.0, 2.2, 2.0), (0, 0, -HAIR), 2)],
    # Between cells one above the other, and side by side along x.
    "grid": [((1.0, 2.2, 1.25), (0, 0, HAIR), grid_cell(1.0, 2.2, 1.3)),
             ((1.0, 2.2, 1.25), (0, 0, -HAIR), grid_cell(1.0, 2.2, 1.2)),
             ((1.2, 2.2, 1.0), (HAIR, 0, 0), grid_cell(1.3, 2.2, 1.0)),
             ((1.2, 2.2, 1.0), (-HAIR, 0, 0), grid_cell(1.1, 2.2, 1.0))],
    # The grid's cells as instances of one mesh (merged: no face between them is traced).
    "grid_instances": [((1.0, 2.2, 1.25), (0, 0, HAIR), grid_cell(1.0, 2.2, 1.3)),
                       ((1.0, 2.2, 1.25), (0, 0, -HAIR), grid_cell(1.0, 2.2, 1.2)),
                       ((1.2, 2.2, 1.0), (HAIR, 0, 0), grid_cell(1.3, 2.2, 1.0)),
                       ((1.2, 2.2, 1.0), (-HAIR, 0, 0), grid_cell(1.1, 2.2, 1.0))],
    # The same cells as one mesh: one instance.
    "one_mesh": [((1.0, 2.2, 1.25), (0, 0, HAIR), 1), ((1.2, 2.2, 1.0), (-HAIR, 0, 0), 1)],
}


@pytest.mark.parametrize("lane, kind", [("cpu", "slabs2"), ("cpu", "grid"), ("cpu", "grid_instances"), ("cpu", "one_mesh"),
                                        ("nvidia", "slabs2"), ("nvidia", "grid"), ("nvidia", "grid_instances"),
                                        pytest.param("vulkan", "slabs2", marks=pytest.mark.xfail(
                                            strict=True, reason="lavapipe's query reports no face at t = 0 from the "
                                            "sample itself: the faces through an on-face sample are never met")),
                                        ("vulkan", "one_mesh"), ("vulkan", "grid_instances")])
def test_a_turbid_leaf_sample_on_a_cell_face_reads_as_one_inside_its_cell(leaf_rrt_lanes, lane, kind):
    # A sample on a face between cells of one medium (or on the layer's face) is a point a hair inside the cell it
    # names: its sunlit probability and its sky rays read alike. Before, a sample on the face two cells share, naming
    # the cell its sun ray goes into, left that cell at its own face: sunlit 0.037 against 0.511.
    s = canopy(kind, make_scene=leaf_rrt_lanes[lane][0])
    samples = FACE_SAMPLES[kind]
    on_face = [p for p, _, _ in samples]
    inside = [tuple(np.add(p, h)) for p, h, _ in samples]
    names = np.array([c for _, _, c in samples], np.int32)
    normals = [(0.0, 0.0, 1.0)] * len(samples)
    rays = 128 if lane == "vulkan" else 1024

    def run(points):
        a = leaf_rrt_request(points, normals, 40.0, sky=True, rays=rays)
        a["instance_ids"] = names
        # top, bottom, direct top, direct bottom, sunlit probability
        return [np.asarray(x, np.float64).ravel() for x in run_counted(leaf_rrt_lanes[lane][1], s, a)["payload"]]

    face, hair = run(on_face), run(inside)
    beer = np.exp(-0.5 * LAD * (Z1 - np.array([p[2] for p in on_face])) / math.cos(math.radians(40.0)))
    np.testing.assert_allclose(face[4], beer, rtol=1e-3)
    for f, h in zip(face[2:], hair[2:]):  # the sun's: exact
        np.testing.assert_allclose(f, h, rtol=1e-3)
    for i in range(2):  # the sky's (the sums less the sun's; black leaves: each ray gets out or not)
        f, h = face[i] - face[2 + i], hair[i] - hair[2 + i]
        p = np.clip((f + h) / (2 * math.pi), 0.0, 1.0)
        se = math.pi * np.sqrt(2 * p * (1 - p) / rays)
        assert np.all(np.abs(f - h) <= 4 * se + 1e-3), (f, h, se)


# Cells as one mesh (their shared faces are not traced): (the cells as (lo, hi, medium), the media's LAD). A stack
# of 2 x 2 x 4 cells of one medium; a cell over half of a lower one (the lower's top only partly covered, so both
# faces stay); and 2 x 2 x 4 cells whose layers alternate between two media, each medium one mesh.
_XY = [(0.0, 2.0), (2.0, 4.0)]
_ZS = np.linspace(Z0, Z1, 5)
MESH_CELLS = {
    "stack": ([((x0, y0, _ZS[k]), (x1, y1, _ZS[k + 1]), 0) for x0, x1 in _XY for y0, y1 in _XY for k in range(4)],
              [LAD]),
    "step": ([((0.0, 0.0, Z0), (4.0, 4.0, 1.25), 0), ((0.0, 0.0, 1.25), (2.0, 4.0, Z1), 0)], [LAD]),
    "two_media": ([((x0, y0, _ZS[k]), (x1, y1, _ZS[k + 1]), k % 2) for x0, x1 in _XY for y0, y1 in _XY
                   for k in range(4)], [LAD, 3 * LAD]),
}


def mesh_cells(make_scene, kind):
    """The cells of MESH_CELLS[kind] over a black soil, the cells of each medium one mesh (instance 1 + medium)."""
    cells, lad = MESH_CELLS[kind]
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.0, 0.0, 0.0, 0.0, 1.0], np.float32))
    leaves = [s.add_material(13, 0, [0.0, 0.0]) for _ in lad]
    ground = s.add_material(0, 3)
    g = vx.make_ground_plane(LAYER_TILE / 2, LAYER_TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), LAYER_TILE / 2, LAYER_TILE / 2, 0)
    for m in range(len(lad)):
        boxes = [scenes.box_mesh(lo, hi) for lo, hi, k in cells if k == m]
        v = np.concatenate([b[0] for b in boxes])
        t = np.concatenate([b[1] + 8 * i for i, b in enumerate(boxes)])
        s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, leaves[m]), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.array(lad, np.float32), np.zeros(len(lad), np.int32), np.ones(len(lad), np.int32),
                               np.zeros(len(lad), np.float32), np.array(list(range(len(lad))) + [-1], np.int32))
    s.set_emitter(0, sun_direction(0.0), 4)
    s.build()
    return s


@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
@pytest.mark.parametrize("kind", sorted(MESH_CELLS))
def test_cells_of_one_mesh_give_beer_through_the_volume_they_make(leaf_rrt_lanes, lane, kind):
    # Turbid-leaf samples in the cells, each naming its cell's medium and instance, under a sun at the zenith: the
    # sunlit probability is Beer's law through the cells above, exactly. Leaving out a face only partly covered
    # (the step) leaves the walk counting the cell it left, and a face between two media the wrong medium.
    cells, lad = MESH_CELLS[kind]
    # Off the faces' diagonals, and on them: a vertical through the edge two triangles of a face share (x = y on the
    # cells' tops and bottoms, y = 2 x on the step's upper bottom) crosses that face once. It crossed both, and
    # read the step's upper cell as empty (0.8715 for 0.7225).
    points = [(1.0, 1.3, 0.7), (3.0, 1.3, 0.7), (1.0, 3.3, 1.1), (3.0, 3.3, 1.4), (1.0, 1.3, 1.8),
              (1.0, 1.0, 0.7), (3.0, 3.0, 0.3 + Z0), (1.0, 2.0, 0.7), (1.0, 1.0, 1.8)]
    points = [p for p in points if any(all(lo[i] < p[i] < hi[i] for i in range(3)) for lo, hi, _ in cells)]
    media, depth = [], []
    for p in points:
        media.append(next(k for lo, hi, k in cells if all(lo[i] < p[i] < hi[i] for i in range(3))))
        # The optical depth up the vertical through p: the cells above it, each its part.
        depth.append(sum(0.5 * lad[k] * (hi[2] - max(lo[2], p[2])) for lo, hi, k in cells
                         if lo[0] < p[0] < hi[0] and lo[1] < p[1] < hi[1] and hi[2] > p[2]))
    s = mesh_cells(leaf_rrt_lanes[lane][0], kind)
    a = leaf_rrt_request(points, [(0.0, 0.0, 1.0)] * len(points), 0.0)
    a["medium_ids"] = np.array(media, np.int32)
    a["instance_ids"] = np.array(media, np.int32) + 1
    a["instance_lw_radiance"] = a["instance_emissivity"] = np.zeros(s.num_instances(), np.float32)
    for key in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
        a[key] = np.zeros((len(lad), 1), np.float32)
    sunlit = np.asarray(run_counted(leaf_rrt_lanes[lane][1], s, a)["payload"][4], np.float64).ravel()
    np.testing.assert_allclose(sunlit, np.exp(-np.array(depth)), rtol=2e-4)
