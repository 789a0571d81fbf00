"""Rays leaving a surface find every neighbour, however close, on the CPU, Vulkan and NVIDIA back ends: closed
white boxes seen from inside lose no paths between their walls (the image of a box of reflectance 1 under a unit
sky and no sun is the fraction of paths that slipped out), the inner sides of a closed box receive only its walls'
longwave, and no forward photon reaches a cell closed by white faces."""
import functools
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import forward_scenes
import scenes
import vexa_gpu as vx


@pytest.fixture(params=["cpu", "vulkan", "optix"])
def back_end(request):
    """One back end: make() an empty scene; image(scene, spp, max_depth, **kw) the backward run; longwave(scene,
    n_samples, sky) the single-band energy balance; paths(scene, n_samples, sky) the multiband one's (top, bottom) of
    one band of Lambertian paths (64 bounces) on walls of albedo 1; forward(scene, heights, photons, max_depth) the forward run;
    leaf_rrt(scene, ...) the Turbid-leaf reverse transport; lidar(scene, origins, directions, ...) the LiDAR run."""
    if request.param == "cpu":
        return SimpleNamespace(
            make=vx.EmbreeSceneManager,
            image=lambda s, spp, depth, **kw: vx.simulate_cpu(s, spp=spp, max_depth=depth, **kw),
            longwave=lambda s, n, sky: vx.run_energy_balance_cpu(s, n_samples=n, band_type=1, sky_lw_radiance=sky),
            paths=lambda s, n, sky: vx.run_energy_balance_multiband_cpu(
                s, 1, n_samples=n, max_depth=64, sun_irradiance=np.zeros(1, np.float32),
                sky_diffuse_radiance=np.full(1, sky, np.float32), sw_albedos=np.ones((1, s.n_primitives()), np.float32)
            )["payload"][:2],
            forward=lambda s, z, n, depth, **kw: vx.simulate_forward_cpu(s, 1, 1, z, n, 1, max_depth=depth, **kw),
            flux=lambda s, n: vx.simulate_flux_cpu(s, 1, 1, n, 1),
            leaf_rrt=lambda s, *a, **kw: vx.run_turbid_leaf_rrt_cpu(s, *a, **kw),
            lidar=lambda s, o, d, **kw: vx.simulate_lidar_cpu(s, o, d, **kw))
    if request.param == "vulkan":
        return SimpleNamespace(
            make=functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                   request.getfixturevalue("trace_shader")),
            image=lambda s, spp, depth, **kw: s.simulate_backward(spp, depth, **kw),
            longwave=lambda s, n, sky: s.run_energy_balance_gpu(1, n, 0.0, 0.0, sky, 0.0, 0.0, 1.0, True),
            paths=lambda s, n, sky: s.run_energy_balance_multiband_gpu(
                1, n, np.zeros(1, np.float32), np.full(1, sky, np.float32), 0.0, 0.0, 1.0, True, max_depth=64,
                sw_albedos=np.ones((1, s.n_primitives()), np.float32))["payload"][:2],
            forward=lambda s, z, n, depth, **kw: s.simulate_forward_radiation(1, 1, z, n, 1, max_depth=depth, **kw),
            flux=lambda s, n: s.simulate_flux(1, 1, n, 1),
            leaf_rrt=lambda s, *a, **kw: s.run_turbid_leaf_rrt_gpu(*a, **kw),
            lidar=lambda s, o, d, **kw: s.simulate_lidar(pulse_origins=o, pulse_directions=d, **kw))
    ctx = request.getfixturevalue("optix_context")
    sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)  # the per-primitive tables of the energy-balance launch
        return s
    return SimpleNamespace(
        make=make,
        image=lambda s, spp, depth, **kw: sim.simulate(s, spp=spp, max_depth=depth, **kw),
        longwave=lambda s, n, sky: sim.run_energy_balance(s, band_type=1, n_samples=n, sky_lw_radiance=sky),
        paths=lambda s, n, sky: sim.run_energy_balance_multiband(
            s, 1, n_samples=n, max_depth=64, sun_irradiance=np.zeros(1, np.float32),
            sky_diffuse_radiance=np.full(1, sky, np.float32), sw_albedos=np.ones(s.n_primitives(), np.float32)
        )["payload"][:2],
        forward=lambda s, z, n, depth, **kw: sim.simulate_forward(s, 1, 1, z, n, 1, max_depth=depth, **kw),
        flux=lambda s, n: sim.simulate_flux(s, 1, 1, n, 1),
        leaf_rrt=sim.run_turbid_leaf_rrt,
        lidar=sim.simulate_lidar)


@pytest.fixture
def lane(back_end):
    """(make_scene, render(scene, spp, max_depth) -> (image, standard_error)) of one back end."""
    def render(s, spp, depth):
        r = back_end.image(s, spp, depth, outputs=("radiance", "standard_error"))
        return r["payload"][..., 0], r["standard_error"][..., 0]
    return back_end.make, render


def paths_and_bounces(make):
    """(paths per pixel, bounces) of a closed-box run: 64 of 64 on 16 x 16 pixels (16,384 paths, 10^6 bounces);
    on Vulkan 256 of 256 (65,536 paths, 1.7 x 10^7 bounces, a few seconds on lavapipe), so that 3 lost paths
    are a leak of 1e-4 per 64 bounces seen 26 times over."""
    return (256, 256) if getattr(make, "func", None) is vx.VulkanSceneManager else (64, 64)


# 16 x 16 pixels x 64 paths = 16,384 paths of 64 bounces (10^6 bounces) per box. Before the closest-hit query
# started at t = 0, a 1 m box lost 4.7-5.0e-5 of its paths per bounce (5 % over 64 bounces) and a 0.05 m box
# twenty times as many; allowed here: under 3e-6 per bounce (3 paths in the run), on Vulkan 3 paths of 65,536.
@pytest.mark.parametrize("size,centre", [(1.0, (0.0, 0.0, 0.0)), (0.05, (0.0, 0.0, 0.0)), (1.0, (10.0, -20.0, 3.0))])
def test_closed_white_box_loses_no_paths(lane, size, centre):
    make, render = lane
    spp, bounces = paths_and_bounces(make)
    img, _ = render(scenes.white_box(size, centre=centre, pixels=16, make_scene=make), spp, bounces)
    lost_paths = float(img.mean()) * img.size * spp
    assert lost_paths <= 3.0, lost_paths


# A closed white unit sphere of `make_sphere`, its own per-vertex normals: directions drawn about a shading normal
# that pointed through the wall lost 5.3e-3 of the paths per bounce at 80 triangles. At the origin and where scenes
# sit: its edges meet at shallow angles, so no rounding of a hit point crosses a neighbour's plane and nothing is
# lost at any centre. The same paths and allowance as the boxes.
@pytest.mark.parametrize("subdivisions,centre", [(1, (0.0, 0.0, 0.0)), (3, (0.0, 0.0, 0.0)), (1, (100.0, -200.0, 30.0)),
                                                 (3, (1000.0, -200.0, 30.0)), (1, (4000.0, 3000.0, 0.0))])
@pytest.mark.long
def test_closed_white_smooth_sphere_loses_no_paths(lane, subdivisions, centre):
    make, render = lane
    spp, bounces = paths_and_bounces(make)
    img, _ = render(scenes.white_sphere(subdivisions, centre=centre, make_scene=make), spp, bounces)
    lost_paths = float(img.mean()) * img.size * spp
    assert lost_paths <= 3.0, lost_paths


# Closed white boxes where scenes sit: away from the origin, turned about a skew axis, built in world coordinates or
# placed by an instance's transform, with flat walls or shared corners and per-vertex normals. Before hit points came
# from the triangles' barycentrics with origins moved along the normal by their error, a turned 1 m box lost 0.2 %
# of its paths at 10 m and 28 % at 1 km. Then a hit point near an edge, rounded across the plane of the wall meeting
# it there, started outside: about half a unit in the last place of the farthest coordinate over the box's edge per
# bounce (310 of 262,144 paths of 64 bounces for a turned 1 m box at 1 km, 720 for a 1 cm box at 10 m). Hit points
# kept off their triangle's edges by their error bound leave nothing: the same allowance as at the origin. Rods
# (faces 50 to 100 times longer than wide) with triangles listed from their right-angled corners, whose two legs
# then differ as much: each edge's margin taken with the other leg's length left 1,245 to 6,657 paths out.
BOX_CASES = [  # size, centre, turned, placed, smooth, corners first; on the GPU lanes, the cases marked True
    (1.0, (0.0, 0.0, 0.0), True, False, False, False, False),
    (0.01, (0.0, 0.0, 0.0), True, False, False, False, False),
    (0.01, (10.0, 0.0, 0.0), True, True, False, False, True),
    (1.0, (10.0, 0.0, 0.0), True, False, False, False, True),
    (0.1, (100.0, 0.0, 0.0), True, False, False, False, True),
    (1.0, (100.0, -50.0, 20.0), True, True, False, False, False),
    (1.0, (1000.0, 0.0, 0.0), True, False, False, False, True),
    (1.0, (1000.0, 0.0, 0.0), False, True, False, False, True),
    (100.0, (1000.0, 0.0, 0.0), True, True, False, False, False),
    (100.0, (4000.0, 3000.0, 0.0), True, False, False, False, True),
    (1.0, (0.0, 0.0, 0.0), True, False, True, False, False),
    (0.1, (100.0, 0.0, 0.0), True, True, True, False, False),
    (1.0, (100.0, -200.0, 30.0), True, False, True, False, True),
    (1.0, (1000.0, -200.0, 30.0), True, True, True, False, True),
    (100.0, (4000.0, 3000.0, 0.0), True, False, True, False, False),
    ((1.0, 0.02, 0.02), (1000.0, 0.0, 0.0), True, False, False, True, False),
    ((1.0, 0.01, 0.01), (100.0, 0.0, 0.0), True, False, False, True, False),
    ((1.0, 0.02, 0.02), (1000.0, -200.0, 30.0), True, True, False, True, False),
]


# Every case on the CPU; the GPU lanes take the ones marked, with fewer paths (Vulkan's longer).
BOX_LANE_CASES = [(lane,) + case[:6] for case in BOX_CASES for lane in ("cpu", "vulkan", "optix")
                  if lane == "cpu" or case[6]]


@pytest.mark.parametrize("back_end,size,centre,turned,placed,smooth,corners_first", BOX_LANE_CASES,
                         indirect=["back_end"])
def test_closed_white_box_keeps_its_paths_wherever_it_sits(back_end, size, centre, turned, placed, smooth,
                                                           corners_first):
    # 16 x 16 pixels: 262,144 paths of 64 bounces; paths_and_bounces on the GPU lanes
    spp, bounces = (1024, 64) if back_end.make is vx.EmbreeSceneManager else paths_and_bounces(back_end.make)
    s = scenes.white_box(size, centre=centre, pixels=16, turned=turned, placed=placed, smooth=smooth,
                         corners_first=corners_first, make_scene=back_end.make)
    img = back_end.image(s, spp, bounces, outputs=("radiance",))["payload"][..., 0]
    lost = float(img.mean()) * img.size * spp
    assert lost <= 3.0, lost


# Closed white surfaces that leaked after the spawn rule landed (fraction of 262,144 paths of 64 bounces lost on
# the CPU): a box of six instances of one square at 3 km (3.5e-3: each instance tested rays in its own object
# space, so neighbours rounded their shared edge differently; instances of small meshes are now traced in world
# space) beside the same faces as one mesh (0); 1 m boxes whose faces have strips 1 mm or 0.2 mm wide along their
# edges (6e-4 at 1 km, 1.3-1.5e-3 at (1000, -800, 600): a hit on a triangle smaller than its margins stayed where
# it was and rounded onto the plane of the face meeting it, which a ray leaving it then found at t = 0 from its
# far side). CPU and NVIDIA 65,536 paths of 64 bounces (the least of those leaks loses some 40 of them), Vulkan
# 16,384: none may leave.
FAR = np.array([-3000.0, 2500.0, 800.0])
CLOSED_SURFACES = {
    "six instances of one square at 3 km": lambda make: scenes.white_walls(
        scenes.quad_box(1.0, FAR, make), FAR + [0.0, 0.0, 0.4], 0.5),
    "six squares of one mesh at 3 km": lambda make: scenes.white_walls(
        scenes.quad_box(1.0, FAR, make, one_mesh=True), FAR + [0.0, 0.0, 0.4], 0.5),
    "1 mm strips at 1 km": lambda make: scenes.bordered_white_box(1.0, 1e-3, (1000.0, 0.0, 0.0), make),
    "1 mm strips at (1000, -800, 600)": lambda make: scenes.bordered_white_box(1.0, 1e-3, (1000.0, -800.0, 600.0),
                                                                               make),
    "0.2 mm slivers at (1000, -800, 600)": lambda make: scenes.bordered_white_box(1.0, 2e-4,
                                                                                  (1000.0, -800.0, 600.0), make),
}
# A flat ellipsoid 0.1 x 2 x 40 m at 3 km, whose faces near its rim meet at 10 degrees and less: with points kept
# off their triangle's edges by once their error bound, the move off a face along its normal crossed the face
# opposite and 4-5 % of the paths left (0 at the origin, 1e-4 at 10 m). An eighth of the CPU lane's paths and a
# quarter of the NVIDIA lane's (8,192 and 16,384) still show such a leak by hundreds of paths.
THIN_SHELLS = {
    "flat ellipsoid at 3 km": lambda make: scenes.white_ellipsoid((0.05, 1.0, 20.0), FAR, False, make_scene=make),
    "smooth ellipsoid at 3 km": lambda make: scenes.white_ellipsoid((0.05, 1.0, 20.0), FAR, True, make_scene=make),
}
CLOSED_SURFACES.update(THIN_SHELLS)


@pytest.mark.parametrize("case", list(CLOSED_SURFACES))
@pytest.mark.long
def test_closed_white_surfaces_lose_no_paths(back_end, case):
    vulkan = getattr(back_end.make, "func", None) is vx.VulkanSceneManager
    spp = 64 if vulkan else 256
    if case in THIN_SHELLS and not vulkan:
        spp //= 8 if back_end.make is vx.EmbreeSceneManager else 4
    img = back_end.image(CLOSED_SURFACES[case](back_end.make), spp, 64, outputs=("radiance",))["payload"][..., 0]
    lost = float(img.mean()) * img.size * spp
    assert lost < 0.5, lost


# lavapipe's traversal tests a ray against each node's box with a plain slab test, whose rounding need not agree
# with the watertight triangle test: a ray through an axis-aligned edge, where both faces' boxes end, can leave the
# box of the face the triangle test gives it. So on Vulkan even the six faces as one mesh let 1 to 2 of 3 x 10^5
# such rays through, and the instances, traced in world space, the same rays.
@pytest.fixture(params=["cpu", pytest.param("vulkan", marks=pytest.mark.xfail(
    strict=True, reason="lavapipe's box test lets rays through axis-aligned edges, within one mesh too"))])
def tracing(request):
    """(make_scene, number of rays) of a back end with trace_closest."""
    if request.param == "cpu":
        return vx.EmbreeSceneManager, 1_000_000
    return functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                             request.getfixturevalue("trace_shader")), 100_000


def edge_ray_misses(make, n, seed, one_mesh=False):
    """Indices of the rays that miss, of n rays from points inside the box of six squares at 3 km (quad_box:
    instances of one square, or one mesh) towards points on its twelve edges: each ray meets a face."""
    s = scenes.quad_box(1.0, FAR, make, one_mesh=one_mesh)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.ones(1, np.float32))
    s.build()
    rng = np.random.default_rng(seed)
    corners = np.array([[x, y, z] for x in (-0.5, 0.5) for y in (-0.5, 0.5) for z in (-0.5, 0.5)])
    edges = [(a, b) for a in range(8) for b in range(a + 1, 8) if np.sum(corners[a] != corners[b]) == 1]
    pick = rng.integers(0, len(edges), n)
    f = rng.uniform(0.0, 1.0, (n, 1))
    ends = np.array(edges)[pick]
    target = corners[ends[:, 0]] * (1.0 - f) + corners[ends[:, 1]] * f
    start = rng.uniform(-0.4, 0.4, (n, 3))
    d = target - start
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    hits = s.trace_closest((start + FAR).astype(np.float32), d.astype(np.float32), 0.0)
    return np.flatnonzero(np.asarray(hits["hit"]) == 0)


def test_rays_aimed_at_the_edges_between_instances_hit_them(tracing):
    # Before instances were traced in world space, 86 of 10^6 passed between two instances on the CPU.
    make, n = tracing
    assert edge_ray_misses(make, n, 5).size == 0


@pytest.mark.parametrize("seed", [5, 6])
def test_instances_meeting_at_an_edge_are_as_tight_as_one_mesh_on_vulkan(vk_context, trace_shader, seed):
    # The six squares as instances traced in world space, and as one mesh, on lavapipe: the same rays pass (those
    # its box test loses, above). When each instance tested rays in its own object space, other rays passed between
    # them too: 3 of 10^5 where one mesh lost 1.
    make = functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)
    one_mesh = edge_ray_misses(make, 300_000, seed, one_mesh=True)
    np.testing.assert_array_equal(edge_ray_misses(make, 300_000, seed), one_mesh)


# A closed white box 2 m wide of 96 instances of one tile of 2,048 triangles (196,608 placed: over the budget of
# world-space copies of any mesh, within that of open meshes), seen from inside. While such instances tested rays in
# their own object space, neighbours rounded their shared edges apart and paths left between them: 4.6e-4 of them at
# 100 m, 4.3e-3 at 1 km, 1.2e-2 at 3 km on the CPU, 4.2e-4, 3.9e-3 and 1.1e-2 on NVIDIA, 1.5e-5, 1.1e-4 and 1.8e-4
# on Vulkan (the same triangles as one mesh: none). Copied to world space they are one mesh's floats: none may leave.
# 65,536 paths of 64 bounces on the CPU, 16,384 on the GPU lanes (on Vulkan too few to see the 100 m leak).
# Traced relative to itself the box sits at the origin at every reach, its tiles' corners exact floats; there
# lavapipe's box test (a slab test of the flat boxes of an axis-aligned wall) can round a crossing 4e-8 m from a
# cell's edge to the other side from its triangle test, and 1 path of 65,536 leaves within one tile: the same path
# as from the same triangles as one mesh. On Vulkan the instances may lose no more than that mesh.
TILED_BOX_AXIS = np.array([-0.75, 0.625, 0.2])


@pytest.mark.parametrize("reach", [100.0, 1000.0, 3000.0])
@pytest.mark.long
def test_a_box_of_instanced_tiles_loses_no_paths(back_end, reach):
    vulkan = getattr(back_end.make, "func", None) is vx.VulkanSceneManager
    spp = {vx.EmbreeSceneManager: 256}.get(back_end.make, 64)
    c = TILED_BOX_AXIS * reach

    def lost_paths(one_mesh):
        s = scenes.white_walls(scenes.tiled_box(2.0, 4, 32, c, back_end.make, one_mesh), c + [0.0, 0.0, 0.4], 0.5)
        assert s.n_primitives() == 196_608
        img = back_end.image(s, spp, 64, outputs=("radiance",))["payload"][..., 0]
        return float(img.mean()) * img.size * spp
    lost = lost_paths(False)
    assert lost < 0.5 + (lost_paths(True) if vulkan else 0.0), lost


def leaf_over_ground(camera_height, make_scene):
    """A two-sided leaf (reflectance 0.4 on both faces, transmittance 0.4) 0.1 mm above a Lambertian ground of
    reflectance 0.5, both filling a periodic tile, under a unit sun at the zenith and no sky, seen at nadir by an
    orthographic camera `camera_height` above. The radiance leaving is (0.4 + 0.4^2 0.5 / (1 - 0.5 0.4)) / pi."""
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(13, 0, [0.4, 0.4])  # scattering weights: reflect, transmit
    s.add_material(0, 3)
    s.upload_spectral_params(np.array([0.4, 0.4, 0.4, 0.5, 1.0, 0.0], np.float32))
    for z, material in ((1e-4, 0), (0.0, 1)):
        v, t = scenes.square(5.0, z, cx=5.0, cy=5.0)
        up = np.tile(np.array([0.0, 0.0, 1.0], np.float32), (len(v), 1))  # flat (Vulkan takes vertex normals)
        s.add_instance(s.add_mesh(v, up, t, material), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 4)
    s.set_sky(5)
    s.set_sensor(0, 16, 16, 8.0, 8.0, scenes.look_down(5.0, 5.0, camera_height))
    s.set_repetitive(4, 10.0, 10.0)
    s.build()
    return s


def test_a_thin_gap_reads_the_same_from_near_and_far(back_end):
    # Before, a hit point rebuilt from the camera ray's travel was allowed 2^-21 of it: 0.95 mm from 2 km, more
    # than the gap, so light transmitted by the leaf started under the ground and was lost (0.127 instead of
    # 0.159). CPU 65,536 paths per height, the GPU lanes 16,384; the means agree within 4 standard errors.
    spp = 256 if back_end.make is vx.EmbreeSceneManager else 64
    exact = (0.4 + 0.4 ** 2 * 0.5 / (1.0 - 0.5 * 0.4)) / np.pi
    for height in (10.0, 100.0, 2000.0):
        r = back_end.image(leaf_over_ground(height, back_end.make), spp, 16, outputs=("radiance", "standard_error"))
        img, se = r["payload"][..., 0], r["standard_error"][..., 0]
        err = float(np.sqrt(np.sum(se ** 2))) / img.size
        assert abs(float(img.mean()) - exact) <= 4.0 * err + 1e-4, (height, float(img.mean()), exact, err)


HOLE, GAP = 3e-3, 1e-3  # the black plate's square hole and its height over the white plate (m)


def plate_under_a_hole(camera_height, make_scene):
    """A white Lambertian plate (reflectance 1) at z = 0 under a black one (reflectance 0) GAP above it with a
    square hole of side HOLE at the centre of a periodic 10 m tile, both filling the tile, under a unit sky and no
    sun, seen at nadir by an orthographic camera `camera_height` above whose 16 x 16 pixels cover the hole."""
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.upload_spectral_params(np.array([1.0, 0.0, 0.0, 1.0], np.float32))  # white, black, sun, sky
    ring = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float64)
    rings = np.vstack([5.0 * ring, HOLE / 2 * ring]) + 5.0
    corners = np.hstack([rings, np.full((8, 1), GAP)])
    around_the_hole = [[0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]]
    s.add_instance(flat_mesh(s, corners, around_the_hole, 1), 0.0, 0.0, 0.0)
    v, t = scenes.square(5.0, 0.0, cx=5.0, cy=5.0)
    s.add_instance(flat_mesh(s, v, t, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 2)
    s.set_sky(3)
    s.set_sensor(0, 16, 16, HOLE, HOLE, scenes.look_down(5.0, 5.0, camera_height))
    s.set_repetitive(4, 10.0, 10.0)
    s.build()
    return s


def view_factor_to_square_above(x, y, half, height):
    """View factor from a horizontal element at (x, y, 0) facing up to the square |X|, |Y| <= half at `height`:
    the closed form for a rectangle with a corner above the element, summed with signs over the four corners."""
    def corner(a, b):
        a, b = a / height, b / height
        ra, rb = np.sqrt(1.0 + a * a), np.sqrt(1.0 + b * b)
        return (a / ra * np.arctan(b / ra) + b / rb * np.arctan(a / rb)) / (2.0 * np.pi)
    return (corner(half - x, half - y) - corner(-half - x, half - y) - corner(half - x, -half - y)
            + corner(-half - x, -half - y))


def test_a_plate_under_a_hole_reads_the_same_from_near_and_far(back_end):
    # Only sky through the hole lights the white plate, and the black plate absorbs what it sends back, so each
    # pixel reads the view factor from its point of the white plate to the hole: 0.5474 over the hole (a 256 x 256
    # midpoint sum of the closed form; rays grazing between the plates past four tiles add under 1e-8). Before, a
    # hit point rebuilt from the camera ray's travel was allowed 2^-21 of it, 0.95 mm from 2 km, so the white
    # plate's rays started just under the hole: 0.561 from 100 m, 0.970 from 2 km. CPU 65,536 paths per height,
    # the GPU lanes 16,384; the means agree within 4 standard errors.
    spp = 256 if back_end.make is vx.EmbreeSceneManager else 64
    u = (np.arange(256) + 0.5) / 256 * HOLE - HOLE / 2
    exact = float(view_factor_to_square_above(u[:, None], u[None, :], HOLE / 2, GAP).mean())
    for height in (10.0, 100.0, 2000.0):
        r = back_end.image(plate_under_a_hole(height, back_end.make), spp, 4, outputs=("radiance", "standard_error"))
        img, se = r["payload"][..., 0], r["standard_error"][..., 0]
        err = float(np.sqrt(np.sum(se ** 2))) / img.size
        assert abs(float(img.mean()) - exact) <= 4.0 * err + 1e-4, (height, float(img.mean()), exact, err)


LEAF_GAP, LEAF_RHO = 5e-5, 0.45  # the leaf's height over the black plate (m), and its reflectance = transmittance


def leaf_over_black_plate(camera_height, make_scene, gap=LEAF_GAP, plate_first=False, tau=LEAF_RHO, lid=False):
    """A two-sided leaf (reflectance LEAF_RHO, transmittance `tau`) `gap` above a black plate at the origin (the
    leaf a 2 m square, the plate 4 m, no tiling; the leaf's instance added first unless `plate_first`) under a unit
    sun at the zenith and no sky, seen at nadir by a 0.5 m orthographic camera `camera_height` above. The leaf
    reflects the sun, the plate absorbs what it transmits: the radiance leaving is exactly LEAF_RHO / pi. With
    `lid`, a black 0.5 m square 0.5 m above faces them as the last instance, and the leaf, plate and lid are at
    300 K, 200 K and 250 K."""
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(13, 0, [0.5, 0.5])  # scattering weights: reflect, transmit
    s.add_material(0, 3)
    s.upload_spectral_params(np.array([LEAF_RHO, LEAF_RHO, tau, 0.0, 1.0, 0.0], np.float32))
    for half, z, material in ((2.0, 0.0, 1), (1.0, gap, 0))[::1 if plate_first else -1]:
        v, t = scenes.square(half, z)
        up = np.tile(np.array([0.0, 0.0, 1.0], np.float32), (len(v), 1))
        s.add_instance(s.add_mesh(v, up, t, material), 0.0, 0.0, 0.0)
    if lid:
        v, t = scenes.square(0.25, 0.5, down=True)
        s.add_instance(s.add_mesh(v, -up, t, 1), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 4)
    s.set_sky(5)
    s.set_sensor(0, 8, 8, 0.5, 0.5, scenes.look_down(0.0, 0.0, camera_height))
    s.build()
    if lid:
        s.set_primitive_temperatures(np.float32([200.0] * 2 + [300.0] * 2 if plate_first else [300.0] * 2 + [200.0] * 2)
                                     .tolist() + [250.0] * 2)
    return s


@pytest.mark.parametrize("height", [10.0, 100.0, 2000.0])
def test_a_leaf_over_a_black_plate_reads_the_same_from_near_and_far(back_end, height):
    # Camera rays start where they enter the scene's box. Before, a ray from 2 km carried its origin's rounding
    # (1.2e-4 m) into both hits, so the 5e-5 m gap could not be told: the plate was seen, 0 instead of 0.1432.
    # The plate is the first instance, so that a tie between the two hits would go to it.
    # The sun seen from the leaf is the only light, so every path reads the same: 4 paths per pixel.
    s = leaf_over_black_plate(height, back_end.make, plate_first=True)
    img = back_end.image(s, 4, 4, outputs=("radiance",))["payload"]
    np.testing.assert_allclose(img[..., 0], LEAF_RHO / np.pi, rtol=1e-5)


# The leaf lying exactly on the plate: the lower instance wins the tie on every lane, the leaf added first (rho /
# pi) or the plate (black). Before, the traversal order chose: the CPU and Vulkan saw the plate through the leaf
# added first, NVIDIA the leaf. From 10 m, and from 2 km where the camera rays start at the scene.
@pytest.mark.parametrize("height", [10.0, 2000.0])
@pytest.mark.parametrize("plate_first,seen", [(False, LEAF_RHO / np.pi), (True, 0.0)], ids=["leaf_first", "plate_first"])
def test_coincident_surfaces_resolve_to_the_lower_instance(back_end, height, plate_first, seen):
    s = leaf_over_black_plate(height, back_end.make, gap=0.0, plate_first=plate_first)
    img = back_end.image(s, 4, 4, outputs=("radiance",))["payload"]
    np.testing.assert_allclose(img[..., 0], seen, rtol=1e-5, atol=1e-9)


def lidar_points(back_end, s, origins, directions, max_range):
    """The direct-mode points (x, y, z, intensity, return, returns, range, pulse) of one pulse per origin."""
    kw = dict(num_pulses=len(origins), beam_samples_per_dim=1, range_resolution=0.01, max_range=max_range,
              num_wavelengths=1, direct_mode=True)
    r = back_end.lidar(s, np.ravel(origins).astype(np.float32), np.ravel(directions).astype(np.float32), **kw)
    return np.asarray(r["points"])


# What each transport reads of the leaf and the plate, and the scene's options: LiDAR the points of pulses over the
# leaf and beside it; forward the power each primitive absorbs; flux the power arriving and leaving (20,000 photons
# each); the energy balance the longwave the lid receives (2,048 samples per side).
COINCIDENT_READINGS = {
    "lidar": (lambda b, s: lidar_points(b, s, [(0.1, 0.2, 10.0), (1.5, -0.3, 10.0)], [(0, 0, -1), (0.1, 0, -1)],
                                        20.0)[:, 3], {}),
    "forward": (lambda b, s: np.asarray(b.forward(s, np.float32([-1.0, 1.0]), 20000, 8, per_leaf=True)["leaf"]), {}),
    "flux": (lambda b, s: np.stack([np.asarray(b.flux(s, 20000)[k]) for k in ("downwelling", "upwelling")]), {}),
    "energy_balance": (lambda b, s: np.stack([np.asarray(x)[-2:] for x in b.longwave(s, 2048, 0.0)]), {"lid": True}),
}


# The leaf lying exactly on the plate reads on every transport as the first instance lying just above the other (the
# leaf LEAF_GAP above the plate, or below it). The leaf transmits nothing, so that what passes it cannot tell the two
# scenes apart.
@pytest.mark.filterwarnings("ignore:untiled")
@pytest.mark.parametrize("transport", list(COINCIDENT_READINGS))
@pytest.mark.parametrize("plate_first", [False, True], ids=["leaf_first", "plate_first"])
def test_coincident_surfaces_read_as_the_lower_instance_on_top(back_end, transport, plate_first):
    read, options = COINCIDENT_READINGS[transport]
    gap = -LEAF_GAP if plate_first else LEAF_GAP
    tied, on_top = (read(back_end, leaf_over_black_plate(10.0, back_end.make, gap=g, plate_first=plate_first, tau=0.0,
                                                         **options)) for g in (0.0, gap))
    np.testing.assert_allclose(tied, on_top, rtol=1e-5, atol=1e-9)


def jittered_ground(half, cells, seed=11):
    """A horizontal square of half-width `half` at z = 0 as `cells` x `cells` quads of two triangles each, its inner
    vertices moved in the plane by up to a third of a cell (a triangulation that shares no edge with a leaf on it)."""
    u = np.linspace(-half, half, cells + 1)
    x, y = np.meshgrid(u, u, indexing="ij")
    inner = (np.abs(x) < half) & (np.abs(y) < half)
    rng = np.random.default_rng(seed)
    x = x + inner * rng.uniform(-1, 1, x.shape) * half / (3 * cells)
    y = y + inner * rng.uniform(-1, 1, y.shape) * half / (3 * cells)
    v = np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)]).astype(np.float32)
    k = np.arange((cells + 1) ** 2).reshape(cells + 1, cells + 1)
    a, b, c, d = k[:-1, :-1].ravel(), k[1:, :-1].ravel(), k[1:, 1:].ravel(), k[:-1, 1:].ravel()
    t = np.vstack([np.column_stack([a, b, c]), np.column_stack([a, c, d])]).astype(np.int32)
    return v, t


# The far site of the coincident-surface rows: placed there by the instances' translation.
FAR_SITE = (2500.0, 1500.0, 100.0)


def leaf_on_ground(make_scene, ground_triangles, site=(0.0, 0.0, 0.0), gap=0.0, ground_first=False, lid=False):
    """The opaque leaf of leaf_over_black_plate (reflectance LEAF_RHO, 2 m square) `gap` above a black 4 m ground of
    `ground_triangles` triangles (2, or 50: jittered_ground), both placed at `site` by a translation, the leaf's
    instance first unless `ground_first`; a unit sun at the zenith, no sky, a 1.8 m orthographic nadir camera of 16 x 16
    pixels 10 m above. With `lid`, a black 0.5 m square 0.5 m above faces them as the last instance, and the leaf,
    ground and lid are at 300 K, 200 K and 250 K."""
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(13, 0, [0.5, 0.5])
    s.add_material(0, 3)
    s.upload_spectral_params(np.array([LEAF_RHO, LEAF_RHO, 0.0, 0.0, 1.0, 0.0], np.float32))
    leaf = scenes.square(1.0, gap)
    ground = scenes.square(2.0, 0.0) if ground_triangles == 2 else jittered_ground(2.0, 5)
    assert len(ground[1]) == ground_triangles
    parts = [(leaf, 0, 300.0), (ground, 1, 200.0)][::-1 if ground_first else 1]
    if lid:
        parts.append((scenes.square(0.25, 0.5, down=True), 1, 250.0))
    temperatures = []
    for (v, t), material, temperature in parts:
        normals = np.tile(np.float32([0.0, 0.0, 1.0 if v[0, 2] < 0.5 else -1.0]), (len(v), 1))
        s.add_instance(s.add_mesh(v, normals, t, material), *site)
        temperatures += [temperature] * len(t)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 4)
    s.set_sky(5)
    s.set_sensor(0, 16, 16, 1.8, 1.8, scenes.look_down(site[0], site[1], site[2] + 10.0))
    s.build()
    if lid:
        s.set_primitive_temperatures(np.float32(temperatures))
    return s


def brf_of(back_end, s):
    """The BRF at nadir and 30 degrees off it (256 photons, 2 bounces)."""
    dirs = np.array([0.0, 0.0, 1.0, 0.5, 0.0, 0.866], np.float32)
    if back_end.make is vx.EmbreeSceneManager:
        return np.asarray(vx.simulate_brf_cpu(s, dirs, 256, max_depth=2)["brf"])
    if hasattr(s, "simulate_brf"):
        return np.asarray(s.simulate_brf(directions=dirs, num_photons=256, max_depth=2)["brf"])
    return np.asarray(back_end.forward(s, np.float32([-1.0, 1.0]), 4096, 2, brf_directions=dirs, num_brf_dirs=2)["brf"])


# What each transport reads of a leaf lying on the ground at `site`: the image; the BRF; forward the power each
# primitive absorbs (the ground's summed); flux the power arriving and leaving; LiDAR the direct-mode intensity of
# nadir and slanted pulses over the leaf; the energy balance the longwave the lid receives (with the lid).
LEAF_ON_GROUND_READINGS = {
    "image": lambda b, s, site: b.image(s, 2, 2, outputs=("radiance",))["payload"][..., 0],
    "brf": lambda b, s, site: brf_of(b, s),
    "forward": lambda b, s, site: (lambda leaf: np.append(leaf[:2], leaf[2:].sum()))(np.asarray(
        b.forward(s, np.float32([site[2] - 1.0, site[2] + 1.0]), 20000, 8, per_leaf=True)["leaf"]).ravel()),
    "flux": lambda b, s, site: np.stack([np.asarray(b.flux(s, 20000)[k]) for k in ("downwelling", "upwelling")]),
    "lidar": lambda b, s, site: lidar_points(
        b, s, [np.add(site, o) for o in ((0.1, 0.2, 10.0), (-0.5, 0.4, 10.0), (0.3, -0.6, 10.0))],
        [(0, 0, -1), (0.05, 0.0, -1.0), (-0.03, 0.04, -1.0)], 20.0)[:, 3],
    "energy_balance": lambda b, s, site: np.stack([np.asarray(x)[-2:] for x in b.longwave(s, 2048, 0.0)]),
}


# A leaf lying on a ground of another triangulation (2 triangles, or 50 that share no edge with the leaf), at the
# origin and at FAR_SITE: every transport reads it as the leaf lying just above the ground (LEAF_GAP at the origin,
# where nothing ties), since the leaf is the first instance; with the ground first, as the leaf just under it.
# Before, ties needed one distance: the CPU read the leaf in 30-45 % of pixels, NVIDIA in 43-67 %, and Vulkan's
# energy balance read 0.397 for 0.410.
@pytest.mark.filterwarnings("ignore:untiled")
@pytest.mark.parametrize("transport", list(LEAF_ON_GROUND_READINGS))
@pytest.mark.parametrize("site", [(0.0, 0.0, 0.0), FAR_SITE], ids=["origin", "far"])
@pytest.mark.parametrize("ground_triangles", [2, 50])
def test_a_leaf_lying_on_a_ground_of_any_triangulation_reads_as_the_first_instance(back_end, transport, site,
                                                                                   ground_triangles):
    if site != (0.0, 0.0, 0.0) and transport in ("brf", "flux"):
        pytest.skip("the BRF and flux runs read a scene around the origin")
    read = LEAF_ON_GROUND_READINGS[transport]
    lid = transport == "energy_balance"
    for ground_first in (False, True):
        apart = leaf_on_ground(back_end.make, ground_triangles, gap=-LEAF_GAP if ground_first else LEAF_GAP,
                               ground_first=ground_first, lid=lid)
        tied = leaf_on_ground(back_end.make, ground_triangles, site, ground_first=ground_first, lid=lid)
        want, got = read(back_end, apart, (0.0, 0.0, 0.0)), read(back_end, tied, site)
        # At the far site the same paths meet the surfaces a rounding apart: a sample drawn at an edge may go either
        # way.
        rtol = 1e-5 if site[0] == 0.0 else 2e-3
        np.testing.assert_allclose(got, want, rtol=rtol, atol=1e-9, err_msg=f"ground first: {ground_first}")


def test_an_instanced_square_and_a_world_space_copy_of_it_read_as_the_first_instance(back_end):
    # The leaf's square as instance 0 of a mesh of 40,000 instances (over the budget of world-space copies: traced as
    # instances; the others far aside) and as the only instance of a second, black mesh (copied to world space) at
    # the same place: the image and trace_closest see instance 0 at every pixel. Before, the CPU's packet tracer
    # read the copy in the image while trace_closest read instance 0.
    s = back_end.make()
    s.set_num_bands(1)
    s.add_material(13, 0, [0.5, 0.5])
    s.add_material(0, 3)
    s.upload_spectral_params(np.array([LEAF_RHO, LEAF_RHO, 0.0, 0.0, 1.0, 0.0], np.float32))
    v, t = scenes.square(1.0, 0.0)
    up = np.tile(np.float32([0.0, 0.0, 1.0]), (len(v), 1))
    leaf, copy = s.add_mesh(v, up, t, 0), s.add_mesh(v, up, t, 1)
    s.add_instance(leaf, 0.0, 0.0, 0.0)
    k = np.arange(1, 40000)
    s.add_instances_xform(leaf, np.column_stack([
        np.ones(k.size), np.zeros(k.size), np.zeros(k.size), 100.0 + 3.0 * (k % 200),
        np.zeros(k.size), np.ones(k.size), np.zeros(k.size), 3.0 * (k // 200),
        np.zeros(k.size), np.zeros(k.size), np.ones(k.size), np.zeros(k.size)]).astype(np.float32))
    assert s.add_instance(copy, 0.0, 0.0, 0.0) == 40000
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 4)
    s.set_sky(5)
    s.set_sensor(0, 16, 16, 1.8, 1.8, scenes.look_down(0.0, 0.0, 10.0))
    s.build()
    img = back_end.image(s, 2, 2, outputs=("radiance",))["payload"][..., 0]
    np.testing.assert_allclose(img, LEAF_RHO / np.pi, rtol=1e-5)
    if hasattr(s, "trace_closest"):
        rng = np.random.default_rng(9)
        o = np.column_stack([rng.uniform(-0.7, 0.7, (256, 2)), np.full(256, 10.0)]).astype(np.float32)
        d = np.column_stack([rng.uniform(-0.02, 0.02, (256, 2)), -np.ones(256)]).astype(np.float32)
        r = s.trace_closest(o, d / np.linalg.norm(d, axis=1, keepdims=True))
        assert np.asarray(r["hit"]).all()
        assert (np.asarray(r["instance_id"]) == 0).all(), np.unique(np.asarray(r["instance_id"]), return_counts=True)


@pytest.mark.parametrize("back_end", ["cpu", "vulkan"], indirect=True)
def test_trace_closest_resolves_coincident_triangles_to_the_lowest_indices(back_end):
    # Five instances at the same place of a mesh holding one square twice (triangles 0, 1 and again 2, 3): rays from
    # 0.1 m to 50 m above it, slightly slanted, all meet five or ten hits at one distance; the first instance and the
    # first copy of each triangle win. Before, the CPU's traversal order gave every ray to the last instance.
    s = back_end.make()
    v, t = scenes.square(1.0, 0.0)
    m = s.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.vstack([t, t]).astype(np.int32), 0)
    for _ in range(5):
        s.add_instance(m, 0.0, 0.0, 0.0)
    s.add_material(0, 0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5]))
    s.build()
    rng = np.random.default_rng(5)
    o = np.column_stack([rng.uniform(-0.9, 0.9, (512, 2)), rng.uniform(0.1, 50.0, 512)]).astype(np.float32)
    d = np.column_stack([rng.uniform(-0.01, 0.01, (512, 2)), -np.ones(512)]).astype(np.float32)
    r = s.trace_closest(o, d / np.linalg.norm(d, axis=1, keepdims=True))
    hit = np.asarray(r["hit"]).astype(bool)
    assert hit.sum() > 400
    assert (np.asarray(r["instance_id"])[hit] == 0).all(), np.bincount(np.asarray(r["instance_id"])[hit])
    assert (np.asarray(r["primitive_id"])[hit] <= 1).all(), np.bincount(np.asarray(r["primitive_id"])[hit])


def seen_straight_down(s, lo, hi, n=512, seed=7):
    """The instance ids trace_closest sees on n rays straight down onto the rectangle lo .. hi (x, y) from 1 m up;
    every ray must hit."""
    rng = np.random.default_rng(seed)
    o = np.column_stack([rng.uniform(lo[0], hi[0], n), rng.uniform(lo[1], hi[1], n), np.ones(n)]).astype(np.float32)
    r = s.trace_closest(o, np.tile(np.float32([0, 0, -1]), (n, 1)))
    assert np.asarray(r["hit"]).all()
    return np.asarray(r["instance_id"])


def lying_on(make, lower, upper):
    """A scene of two meshes at z = 0, each (vertices, triangles) placed as given: instance 0 the lower."""
    s = make()
    for v, t in (lower, upper):
        s.add_instance(s.add_mesh(np.asarray(v, np.float32), np.zeros((0, 3), np.float32), np.asarray(t, np.int32), 0),
                       0.0, 0.0, 0.0)
    s.add_material(0, 0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5]))
    s.build()
    return s


# A leaf lying on a ground of two triangles about the origin, in the far half of the ground's box: the lower instance
# is seen on every ray, whichever was added first. Before, a finder that looked for the ground's triangles near the
# leaf over half the ground's box only missed the pair, and the traversal chose: a 4 cm leaf first on a 2 m ground
# read the ground, and a 20 cm leaf on a 10 m ground added first read the leaf, on every ray.
@pytest.mark.parametrize("back_end", ["cpu", "vulkan"], indirect=True)
@pytest.mark.parametrize("ground_half,leaf_half", [(1.0, 0.02), (1.0, 0.1), (5.0, 0.02), (5.0, 0.1)])
@pytest.mark.parametrize("leaf_first", [False, True], ids=["ground_first", "leaf_first"])
def test_a_leaf_lying_on_a_ground_reads_as_the_lower_instance(back_end, ground_half, leaf_half, leaf_first):
    ground, leaf = scenes.square(ground_half, 0.0), scenes.square(leaf_half, 0.0, cx=0.6, cy=0.6)
    s = lying_on(back_end.make, *((leaf, ground) if leaf_first else (ground, leaf)))
    seen = seen_straight_down(s, np.full(2, 0.6 - 0.95 * leaf_half), np.full(2, 0.6 + 0.95 * leaf_half))
    assert (seen == 0).all(), np.bincount(seen)


def face_among_tiny_triangles(half=5.0, n=10, spread=0.08, size=0.005):
    """One large square (two triangles) at z = 0 and n x n tiny triangles standing upright on it, in x-z planes,
    within `spread` of its centre."""
    v, t = scenes.square(half, 0.0)
    verts, tris = [v], [t]
    at = np.linspace(-spread, spread, n)
    for k, (x, y) in enumerate((x, y) for x in at for y in at):
        verts.append(np.float32([[x, y, 0.0], [x + size, y, 0.0], [x, y, size]]))
        tris.append(np.int32([[0, 1, 2]]) + 4 + 3 * k)
    return np.vstack(verts), np.vstack(tris)


# A 20 cm square lying under a higher instance whose mesh holds one large face and many tiny triangles standing on
# it: the square, the lower instance, is seen on every ray. Before, the large face among the tiny ones was never
# compared with the square, and the large face was seen on every ray.
@pytest.mark.parametrize("back_end", ["cpu", "vulkan"], indirect=True)
def test_a_face_under_a_large_face_among_tiny_triangles_reads_as_the_lower(back_end):
    s = lying_on(back_end.make, scenes.square(0.1, 0.0), face_among_tiny_triangles())
    seen = seen_straight_down(s, (-0.099, -0.099), (0.099, 0.099))
    assert (seen == 0).all(), np.bincount(seen)


def doubled_square(make, transport):
    """A black square 200 m wide facing down at z = 0, held twice in one mesh (triangles 0, 1 and again 2, 3), and a
    Turbid box far away (the run's medium); for the energy balance, a black 0.5 m square 1 cm under it facing up."""
    s = make()
    v, t = scenes.square(100.0, 0.0, down=True)
    none = np.zeros((0, 3), np.float32)
    s.add_instance(s.add_mesh(v, none, np.vstack([t, t]).astype(np.int32), 0), 0.0, 0.0, 0.0)
    b, bt = scenes.box_mesh((500.0, 500.0, 500.0), (501.0, 501.0, 501.0))
    s.add_instance(s.add_mesh(b, none, bt, 1), 0.0, 0.0, 0.0)
    if transport == "energy_balance":
        v, t = scenes.square(0.25, -0.01)
        s.add_instance(s.add_mesh(v, none, t, 0), 0.0, 0.0, 0.0)
    s.add_material(0, 0, [0.0])
    s.add_material(0, 0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1.0 if transport == "image" else 0.0]))  # a thermal image's emissivity
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([-1, 0]))
    if transport == "image":
        s.set_thermal_mode(True, [10000.0])
        s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_along((0.0, 0.0, 1.0), (0.0, 0.0, -10.0)))
    s.build()
    return s


def doubled_square_leaf_rrt(back_end, s):
    # The longwave that 8 points 1 cm under the square receive on their top faces (16 rays each, one event, no sky).
    n = 8
    p = np.column_stack([np.linspace(-50.0, 50.0, n), np.linspace(30.0, -30.0, n), np.full(n, -0.01)])
    zero = np.zeros((1, 1), np.float32)
    r = back_end.leaf_rrt(s, p.astype(np.float32), np.tile(np.float32([0, 0, 1]), (n, 1)), np.full(n, -1, np.int32),
                          np.full(n, -1, np.int32), np.zeros(n + 1, np.int32), np.zeros(0, np.int32),
                          np.zeros(0, np.int32), 1, rays_per_sample=16, max_depth=1,
                          sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.zeros(1, np.float32),
                          medium_reflectance=zero, medium_back_reflectance=zero, medium_transmittance=zero,
                          thermal_mode=True, instance_lw_radiance=np.zeros(2, np.float32),
                          instance_emissivity=np.ones(2, np.float32))
    return np.asarray(r["payload"][0])[0]


SIGMA = 5.6703744e-8
# What each transport reads under the doubled square, and what its first copy at 300 K gives (its second is at
# 250 K): the Turbid-leaf longwave of points under it, a thermal image from 10 m below (10 um), and the longwave the
# small square under it receives (2,048 samples a side).
DOUBLED_SQUARE_READINGS = {
    "leaf_rrt": (doubled_square_leaf_rrt, SIGMA * 300.0**4),
    "image": (lambda b, s: b.image(s, 2, 1, outputs=("radiance",))["payload"][..., 0], scenes.planck_nm(10000.0, 300.0)),
    "energy_balance": (lambda b, s: np.asarray(b.longwave(s, 2048, 0.0)[0])[-2:], SIGMA * 300.0**4),
}


# Triangles of one instance that coincide: the lower primitive is seen, on the CPU and on NVIDIA, which weighs the
# ties in its any-hit programs (the pass over the window), by every transport: what each reads is the first copy's
# temperature, seen by every ray that meets the square (all but those within 0.01 degrees of the horizon).
@pytest.mark.parametrize("transport", list(DOUBLED_SQUARE_READINGS))
@pytest.mark.parametrize("back_end", ["cpu", "optix"], indirect=True)
def test_a_doubled_square_shows_its_first_copy(back_end, transport):
    read, want = DOUBLED_SQUARE_READINGS[transport]
    s = doubled_square(back_end.make, transport)
    P = s.n_primitives()
    s.set_primitive_temperatures(np.float32([300.0, 300.0, 250.0, 250.0] + [0.0] * (P - 4)))
    s.set_primitive_emissivities(np.ones(P, np.float32))
    np.testing.assert_allclose(read(back_end, s), want, rtol=1e-4)


@pytest.mark.parametrize("height", [10.0, 2000.0])
def test_a_leaf_over_a_black_plate_reflects_the_same_brf_from_near_and_far(height, request):
    # The BRF observer stands as far away as the scene's camera: from 2 km it saw the plate through the leaf (0).
    # The leaf is Lambertian: its BRF is its reflectance in every direction.
    dirs = np.array([0.0, 0.0, 1.0, 0.5, 0.0, 0.866], np.float32)
    for lane in ("cpu", "vulkan"):
        if lane == "cpu":
            s = leaf_over_black_plate(height, vx.EmbreeSceneManager, plate_first=True)
            r = vx.simulate_brf_cpu(s, dirs, 256, max_depth=2)
        else:
            make = functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                     request.getfixturevalue("trace_shader"))
            s = leaf_over_black_plate(height, make, plate_first=True)
            r = s.simulate_brf(directions=dirs, num_photons=256, max_depth=2)
        np.testing.assert_allclose(np.asarray(r["brf"])[:, 0], LEAF_RHO, rtol=1e-4, err_msg=lane)


@pytest.mark.parametrize("height", [10.0, 2000.0])
def test_a_pulse_from_far_finds_the_leaf_over_a_black_plate(back_end, height):
    # A nadir pulse and a slanted one: the first return is the leaf's, at the leaf's height, and its range still
    # counts from the sensor. From 2 km the pulse found the black plate (no intensity, z = 0).
    slant = np.array([0.3, 0.0, -1.0]) / np.linalg.norm([0.3, 0.0, -1.0])
    origins = [(0.1, 0.2, height), (0.1, 0.2, 0.0) - slant * height / -slant[2]]
    pts = lidar_points(back_end, leaf_over_black_plate(height, back_end.make, plate_first=True), origins,
                       [(0, 0, -1), slant], 2.0 * height)
    assert len(pts) == 2
    pts = pts[np.argsort(pts[:, 7])]
    np.testing.assert_allclose(pts[:, 2], LEAF_GAP, atol=1e-6)  # the leaf's height
    assert (pts[:, 3] > 0.0).all(), pts[:, 3]
    np.testing.assert_allclose(pts[:, 6], (height - LEAF_GAP) / np.array([1.0, -slant[2]]), rtol=1e-6)


def test_camera_at_an_inside_edge_sees_what_it_sees_at_the_face_centre(lane):
    # A 1 m box, the camera aimed at floor points 3e-5 m from a wall (a film of 1e-6 m): the first bounce leaves
    # that close to the wall, and a third of its rays head into it. 4,096 paths of 4 bounces each.
    make, render = lane
    edge = 0.5 - 3e-5
    at_edge, se_edge = render(scenes.white_box(1.0, target=(edge, 0.0), film=1e-6, make_scene=make), 64, 4)
    at_centre, se_centre = render(scenes.white_box(1.0, film=1e-6, make_scene=make), 64, 4)
    bound = 4 * np.hypot(np.sqrt(np.sum(se_edge ** 2)), np.sqrt(np.sum(se_centre ** 2))) / at_edge.size
    assert abs(at_edge.mean() - at_centre.mean()) <= bound + 1e-4, (at_edge.mean(), at_centre.mean())
    assert at_edge.mean() <= 1e-3


def closed_box(back_end, size, centre, placement):
    """A closed box of edge `size` (box_mesh's 12 triangles, material 0 at 300 K): at the origin's corner when
    `centre` is None, else turned and centred at `centre`, its mesh given in world coordinates (placement None),
    built about the origin and placed by the instance's transform ("turned"), or modelled turned at
    (1000, -800, 600) and moved to `centre` by the instance's translation ("recentred": the mesh's own coordinates
    far larger than the world's, as a site's mesh in survey coordinates brought to the origin), or modelled along
    the axes from the corner (4e5, 5e6, 300), where its coordinates' floats are 0.5 m apart ("survey")."""
    if placement is None:
        v, t = scenes.box_at(size, centre, True) if centre else scenes.box_mesh((0.0, 0.0, 0.0), (size,) * 3)
        return scenes.triangle_parts([(v, t, 0)], [(0, 0, [0, 0, 300.0])], make_scene=back_end.make)
    far = np.array([1000.0, -800.0, 600.0])
    if placement == "survey":
        far = np.array([4e5, 5e6, 300.0])
        v, t = scenes.box_mesh(tuple(far), tuple(far + size))
        place = scenes.xform(np.eye(3), np.asarray(centre) - far - size / 2)
    elif placement == "turned":
        v, t = scenes.box_mesh((-size / 2,) * 3, (size / 2,) * 3)
        place = scenes.xform(scenes.skew_turn(True), centre)
    else:
        v, t = scenes.box_at(size, far, True)
        place = scenes.xform(np.eye(3), np.asarray(centre) - far)
    s = back_end.make()
    s.add_instance_xform(s.add_mesh(v.astype(np.float32), np.zeros((0, 3), np.float32), t.astype(np.int32), 0), place)
    s.set_num_bands(1)
    s.add_material(0, 0, [0, 0, 300.0])
    s.upload_spectral_params(np.ones(4, np.float32))
    s.build()
    return s


# At a corner of the origin, and where boxes sit: turned and 1 km out, where the hit points' and samples' error bounds must take in the
# rounding of the walls' corners (one corner's alone, or none, let rays out), and samples within that rounding of
# an edge must leave it (else they start behind the neighbouring wall); placed by an instance's transform, and a
# mesh far from its own origin placed near the world's, whose traced walls lie its own coordinates' rounding from
# the world corners the samples are drawn on.
@pytest.mark.parametrize("size,centre,placement", [(0.05, None, None), (0.01, None, None),
                                                   (1.0, (1000.0, 0.0, 0.0), None),
                                                   (10.0, (4000.0, 3000.0, 0.0), None),
                                                   (0.1, (1000.0, -200.0, 30.0), None),
                                                   (1.0, (1000.0, -200.0, 30.0), "turned"),
                                                   (1.0, (0.3, 0.3, 0.3), "recentred"),
                                                   (0.5, (0.3, 0.3, 0.3), "survey"),
                                                   (2.0, (0.3, 0.3, 0.3), "survey"),
                                                   (4.0, (0.3, 0.3, 0.3), "survey")])
def test_longwave_inside_a_closed_box_is_the_walls_own(back_end, size, centre, placement):
    # Energy balance, longwave: every ray from the inner side of a wall at 300 K (emissivity 0.97) meets another
    # wall, so each inner side receives 0.97 sigma T^4 exactly (no Monte Carlo spread, only the rounding of 4,096
    # float samples per side); a ray that slipped out between two walls would bring the sky's 90 W m-2 sr-1.
    s = closed_box(back_end, size, centre, placement)
    s.set_primitive_temperatures(np.full(12, 300.0, np.float32))
    top, bottom = back_end.longwave(s, 4096, 90.0)
    np.testing.assert_allclose(top, 90.0 * np.pi, rtol=5e-5)  # the outer sides see the sky
    np.testing.assert_allclose(bottom, 0.97 * 5.6703744e-8 * 300.0 ** 4, rtol=5e-5)


@pytest.mark.parametrize("size,centre,placement", [(1.0, (1000.0, -200.0, 30.0), "turned"),
                                                   (1.0, (0.3, 0.3, 0.3), "recentred"),
                                                   (0.1, (0.3, 0.3, 0.3), "recentred"),
                                                   (0.5, (0.3, 0.3, 0.3), "survey"),
                                                   (2.0, (0.3, 0.3, 0.3), "survey"),
                                                   (4.0, (0.3, 0.3, 0.3), "survey")])
def test_paths_inside_a_closed_white_box_never_leave(back_end, size, centre, placement):
    # Multiband energy balance: Lambertian paths of 64 bounces on walls of albedo 1 under a unit sky. Paths from the
    # inner sides bounce between the walls until they end, so those sides receive nothing; the outer sides see the
    # sky, pi. A hit point whose bound left out its placement started the next ray behind the wall it hit (a
    # fifth of the paths of the recentred box left it). 1,024 samples per side.
    top, bottom = back_end.paths(closed_box(back_end, size, centre, placement), 1024, 1.0)
    np.testing.assert_allclose(top, np.pi, rtol=1e-5)
    assert float(np.max(bottom)) == 0.0, np.asarray(bottom)


@pytest.mark.parametrize("reach", [100.0, 1000.0, 3000.0])
def test_longwave_on_a_lone_tilted_plate_is_the_sky(back_end, reach):
    # A plate of two triangles from the origin out to `reach`, tilted, under a sky of 90 W m-2 sr-1: both sides of
    # each triangle receive 90 pi exactly (no Monte Carlo spread). A sample's bound taken from one corner, the one
    # at the origin, moved rays off the far part too little: they met their own triangle and read its 300 K.
    v = np.array([[0, 0, 0], [reach, 0, 0.3 * reach], [reach, reach, 0.5 * reach], [0, reach, 0.2 * reach]],
                 np.float32)
    s = scenes.triangle_parts([(v, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)], [(0, 0, [0, 0, 300.0])],
                              make_scene=back_end.make)
    s.set_primitive_temperatures(np.full(2, 300.0, np.float32))
    top, bottom = back_end.longwave(s, 4096, 90.0)
    np.testing.assert_allclose(top, 90.0 * np.pi, rtol=5e-5)
    np.testing.assert_allclose(bottom, 90.0 * np.pi, rtol=5e-5)


def flat_mesh(s, corners, triangles, material):
    """Mesh of `triangles` over `corners`, three vertices of its own per triangle with the triangle's normal."""
    v = np.asarray(corners, np.float32)[np.asarray(triangles)]
    n = np.cross(v[:, 1] - v[:, 0], v[:, 2] - v[:, 0])
    n = np.repeat(n / np.linalg.norm(n, axis=1, keepdims=True), 3, axis=0).astype(np.float32)
    return s.add_mesh(v.reshape(-1, 3), n, np.arange(3 * len(v), dtype=np.int32).reshape(-1, 3), material)


def white_cup(size, make_scene):
    """An open white cup (Lambertian, reflectance 1) in a periodic tile twice its width, its walls reaching from
    z = 0 to `size` and its floor at size / 10, over a black square closing the cell under the floor: sunlight
    reaches the black square only through the edges where the cup's faces meet."""
    a, b, z0, z1 = size / 2, 3 * size / 2, size / 10, size  # the tile is [0, 2 size]^2
    corners = [[a, a, 0], [b, a, 0], [b, b, 0], [a, b, 0], [a, a, z1], [b, a, z1], [b, b, z1], [a, b, z1],
               [a, a, z0], [b, a, z0], [b, b, z0], [a, b, z0]]
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(0, 1)
    s.add_material(0, 2)
    s.upload_spectral_params(np.array([1000.0, 1.0, 0.0], np.float32))
    walls_and_floor = [[0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7],
                       [8, 9, 10], [8, 10, 11]]
    s.add_instance(flat_mesh(s, corners, walls_and_floor, 0), 0.0, 0.0, 0.0)
    s.add_instance(flat_mesh(s, corners, [[0, 1, 2], [0, 2, 3]], 1), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.3, 0.2, 0.9327379], np.float32), 0)
    s.set_repetitive(8, 2 * size, 2 * size)
    s.set_measurement_plane(1.5 * size)  # photons start above the cup
    s.build()
    return s


@pytest.mark.parametrize("size", [1.0, 0.05])
def test_photons_stay_out_of_a_cell_closed_by_white_faces(back_end, size):
    # Forward photons: nothing but the black square absorbs, and it lies in a cell the cup's walls and floor
    # close, so the absorbed power is what slipped through their edges: before rays started at t = 0 from offset
    # origins, 2.2e-5 of the incident power (1 m cup) and 3.5e-4 (0.05 m). 10^5 photons, a quarter of them entering
    # the cup.
    r = back_end.forward(white_cup(size, back_end.make), np.array([-1.0, 2.0 * size], np.float32), 100000, 64)
    assert float(r["grid"].sum()) == 0.0, float(r["grid"].sum())


def white_shell(make_scene):
    """A closed white sphere of `make_sphere` (Lambertian, reflectance 1, 80 triangles with their own per-vertex
    normals) of radius 0.9 m around a black cube of 0.6 m, in a periodic 2 m tile under the sun: only photons
    that cross the white shell reach the cube."""
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(0, 1)
    s.add_material(0, 2)
    s.upload_spectral_params(np.array([1000.0, 1.0, 0.0], np.float32))
    g = vx.make_sphere(0.9, np.array([1.0, 1.0, 1.0], np.float32), 1)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 0.0, 0.0, 0.0)
    s.add_instance(s.add_mesh(*scenes.flat_box_mesh((0.7, 0.7, 0.7), (1.3, 1.3, 1.3)), 1), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.3, 0.2, 0.9327379], np.float32), 0)
    s.set_repetitive(8, 2.0, 2.0)
    s.set_measurement_plane(2.0)
    s.build()
    return s


def test_photons_stay_out_of_a_smooth_white_shell(back_end):
    # Forward photons (the walk the flux run shares) on a smooth closed mesh: directions drawn about a shading
    # normal through the shell took photons inside to the black cube: the grid read 25.6 under a sun of 1000.
    # 20,000 photons.
    r = back_end.forward(white_shell(back_end.make), np.array([-1.0, 3.0], np.float32), 20000, 64)
    assert float(r["grid"].sum()) == 0.0, float(r["grid"].sum())


@pytest.mark.long
def test_leaf_samples_inside_a_smooth_white_sphere_see_no_sky(back_end):
    # Turbid-leaf reverse transport from 16 points inside a closed white sphere of `make_sphere` (80 triangles,
    # their own per-vertex normals) under a unit sky, 16 rays of 16 events per side: every ray stays inside, so
    # both sides receive nothing. Directions drawn about a shading normal through the wall, or about its reverse
    # where a ray arrived below its horizon, brought sky in. The rays still step 2e-4 m along their direction off
    # a wall, which lets a few grazing ones out: allowed, 1e-2 W m-2 of an irradiance of pi at most. A Turbid box
    # far outside gives the run its medium.
    s = back_end.make()
    g = vx.make_sphere(1.0, np.zeros(3, np.float32), 1)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 0.0, 0.0, 0.0)
    v, t = scenes.box_mesh((5.0, 5.0, 5.0), (5.5, 5.5, 5.5))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 1), 0.0, 0.0, 0.0)
    s.add_material(0, -1, [1.0])
    s.add_material(0, -1)
    s.set_num_bands(1)
    s.upload_spectral_params(np.zeros(1, np.float32))
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([-1, 0]))
    s.build()
    n = 16
    p = np.random.default_rng(1).uniform(-0.3, 0.3, (n, 3)).astype(np.float32)
    zero = np.zeros((1, 1), np.float32)
    r = back_end.leaf_rrt(s, p, np.tile(np.float32([0, 0, 1]), (n, 1)), np.full(n, -1, np.int32),
                          np.full(n, -1, np.int32), np.zeros(n + 1, np.int32), np.zeros(0, np.int32),
                          np.zeros(0, np.int32), 1, rays_per_sample=16, max_depth=16,
                          sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.ones(1, np.float32),
                          medium_reflectance=zero, medium_back_reflectance=zero, medium_transmittance=zero,
                          instance_lw_radiance=np.zeros(2, np.float32), instance_emissivity=np.zeros(2, np.float32))
    top, bottom = (np.asarray(x, np.float64) for x in r["payload"][:2])
    assert top.mean() < 1e-2 and bottom.mean() < 1e-2, (top.mean(), bottom.mean())


NS = np.array([0.7, 0.0, 0.714], np.float32) / np.float32(np.linalg.norm([0.7, 0.0, 0.714]))


def tilted_plate(sun, make_scene, rpv=False, footprint=0.5):
    """A one-sided white square (reflectance 1) at z = 1 facing up, its per-vertex normals all tilted 44 degrees
    towards +x (NS), lit by a sun of 1 along `sun` under no sky, seen from above by a camera on its centre (an
    orthographic footprint of side `footprint`); `rpv`: an RPV surface (rho0 0.2, k 0.8, Theta -0.15, rho_c 0.2)
    instead."""
    s = make_scene()
    v = np.array([[-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]], np.float32)
    s.add_instance(s.add_mesh(v, np.tile(NS, (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(1 if rpv else 0, 0)
    blocks = [0.2, 0.8, -0.15, 0.2] if rpv else [1.0]
    s.upload_spectral_params(np.array(blocks + [1.0], np.float32))
    s.set_emitter(1, np.asarray(sun, np.float32) / np.float32(np.linalg.norm(sun)), len(blocks))
    s.set_sensor(0, 4, 4, footprint, footprint, scenes.look_down(0.0, 0.0, 3.0))
    s.build()
    return s


# Sun above both horizons, above the triangle but below the shading horizon, and behind the triangle but above
# the shading horizon. The plate sends to l the directions drawn at l and at its mirror in its plane, each where
# it lies on l's side: its sunlight is rho E / pi times the sum of their cosines about NS there (the first case's
# plain cosine, 0.714). Before, the shading cosine alone: 0.546 for the sun behind the plate, which lit its top.
@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (1.0, 0.0, 0.3), (1.0, 0.0, -0.2)], ids=["above", "low", "behind"])
def test_sunlight_on_a_smooth_plate_follows_the_side_rule(lane, sun):
    make, render = lane
    img, _ = render(tilted_plate(sun, make), 4, 1)
    ng = np.array([0.0, 0.0, 1.0])
    sun_d = np.asarray(sun) / np.linalg.norm(sun)
    mirror = sun_d - 2.0 * sun_d[2] * ng
    side = np.sign(sun_d[2])
    cosine = max(0.0, side * sun_d @ NS) + max(0.0, side * mirror @ NS) if side > 0 else 0.0
    np.testing.assert_allclose(img, cosine / np.pi, rtol=1e-5, atol=1e-7)


# The same plate of an RPV surface, whose lobe turns on the cosines the side rule gives, read by the camera (the
# packet and one-ray tracers share its sun event) and by the BRF run towards observers above both horizons, below
# the shading one, and where the mirrored direction adds: each lane as Vulkan's (its own shader code), within the
# RPV twins' float spread. Before, a lobe taken at the raw shading cosine passed every Lambertian case.
OBSERVERS = np.array([[0.0, 0.0, 1.0], [-0.9, 0.0, 0.43589], [0.8, 0.0, 0.6], [0.0, 0.6, 0.8]], np.float32)


@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (1.0, 0.0, 0.3)], ids=["above", "low"])
def test_an_rpv_smooth_plate_reads_as_on_vulkan(lane, vk_context, trace_shader, sun):
    vk = functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)
    make, render = lane
    img, _ = render(tilted_plate(sun, make, rpv=True), 4, 1)
    want = tilted_plate(sun, vk, rpv=True).simulate_backward(4, 1)["payload"][..., 0]
    assert want.max() > 0.0
    np.testing.assert_allclose(img, want, rtol=2e-4)


@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (1.0, 0.0, 0.3)], ids=["above", "low"])
def test_an_rpv_smooth_plate_has_the_brf_it_has_on_vulkan(vk_context, trace_shader, sun):
    vk = functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)
    brf = vx.simulate_brf_cpu(tilted_plate(sun, vx.EmbreeSceneManager, rpv=True), OBSERVERS.ravel(), 4096, 1)["brf"]
    want = tilted_plate(sun, vk, rpv=True).simulate_brf(OBSERVERS.ravel(), 4096, 1)["brf"]
    assert want.max() > 0.0
    np.testing.assert_allclose(brf, want, rtol=2e-4)


def side_rule_cosine(l):
    """The cosine the plate's side rule gives direction l about NS: l's own and its mirror's in the plate's plane,
    each where it lies on l's side of the plate."""
    l = np.asarray(l, np.float64) / np.linalg.norm(l)
    mirror = l * np.array([1.0, 1.0, -1.0])
    return max(0.0, l @ NS) + max(0.0, mirror @ NS) if l[2] > 0 else 0.0


@pytest.mark.parametrize("back_end", ["cpu", "optix"], indirect=True)
@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (1.0, 0.0, 0.3)], ids=["above", "low"])
def test_forward_observers_of_a_smooth_plate_follow_the_side_rule(back_end, sun):
    # The forward transport's observers (brf_directions) on the white plate: every photon meets it once, from the
    # sun, and sends each observer rho / pi times the side rule's cosine there, so the intensities stand to one
    # another as those cosines, whatever the photons carry: nothing below the shading horizon (the second
    # observer), and more than the shading cosine where the mirrored direction adds (the third).
    s = tilted_plate(sun, back_end.make, footprint=2.0)
    r = back_end.forward(s, np.float32([0.0, 2.0]), 4096, 1, brf_directions=OBSERVERS.ravel(),
                         num_brf_dirs=len(OBSERVERS))
    intensity = np.asarray(r["brf"], np.float64).reshape(len(OBSERVERS), -1)[:, 0]
    cosines = np.array([side_rule_cosine(o) for o in OBSERVERS])
    assert intensity[0] > 0.0
    np.testing.assert_allclose(intensity / intensity[0], cosines / cosines[0], rtol=1e-4, atol=1e-7)


# The sites of the precision rows, each scene modelled there (in world coordinates): the origin, 3 km out, and the
# far site of the coincident rows; 3 km out and survey coordinates, where float input cannot hold a millimetre (its
# spacing is 0.5 m in y), with the scene modelled about its own origin and placed there by its instances'
# translation, which holds detail the world's coordinates there cannot (0.1 mm, 4 float steps of 2 m). Every
# scene is traced relative to its own centre, so each reads as it does at the origin: a surface's distance from
# another is told down to a few float steps of the scene's own size. Before, the window of coincident surfaces grew
# with the ray's origin and the hit point (16 roundings of each), about 5 mm at 3 km, and at the survey site the
# surfaces 1 mm apart were one.
PRECISION_SITES = {"origin": (0.0, 0.0, 0.0), "3km": (3000.0, -2000.0, 500.0), "far": FAR_SITE,
                   "3km_placed": (3000.0, -2000.0, 500.0), "survey": (4e5, 5e6, 300.0)}
PLACED_SITES = {"3km_placed", "survey"}  # modelled about the origin, placed by translation
SIXTY = {"along_x": (np.sin(np.pi / 3), 0.0, -0.5), "along_y": (0.0, np.sin(np.pi / 3), -0.5)}


def float_steps(site, n, reach=2.0):
    """n float steps of the largest coordinate of a scene of half-width `reach` at site `site` (its name): of the
    scene's own coordinates where it is placed by translation."""
    at = (0.0, 0.0, 0.0) if site in PLACED_SITES else PRECISION_SITES[site]
    return n * float(np.spacing(np.float32(max(abs(c) for c in at) + reach)))


def add_at_site(s, site, v, n, t, material):
    """Mesh (v, n, t) about the origin put at site `site` (its name): its vertices moved there, or (a placed site)
    kept and placed by its instance's translation. Returns the instance id."""
    c = np.asarray(PRECISION_SITES[site], np.float64)
    if site in PLACED_SITES:
        return s.add_instance(s.add_mesh(np.float32(v), np.float32(n), np.int32(t), material), *c)
    return s.add_instance(s.add_mesh((np.asarray(v, np.float64) + c).astype(np.float32), np.float32(n), np.int32(t),
                                     material), 0.0, 0.0, 0.0)


def white_plate(make_scene, site, thickness, view, crowd=False):
    """A closed plate of Lambertian walls of reflectance 1, 2 m square and `thickness` thick, its top face at
    site `site`, under a unit sky and no sun, seen along `view` by an 8 x 8 orthographic camera (0.4 m film) 10 m
    away. Its bottom face holds its first triangles. Every path leaves the top face for the sky: 1.0. `crowd`: 5,476
    more instances of the plate 10 m under it, so that its mesh is traced as instances of one structure, each
    placed by its transform, not copied into world space."""
    c = np.asarray(PRECISION_SITES[site], np.float64)
    v, n, t = scenes.flat_box_mesh((-1.0, -1.0, -thickness), (1.0, 1.0, 0.0))
    s = make_scene()
    add_at_site(s, site, v, n, t, 0)
    if crowd:
        for x in np.arange(-37, 37) * 2.5:
            for y in np.arange(-37, 37) * 2.5:
                s.add_instance(0, *(c + (x, y, -10.0)))
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([1.0, 0.0, 1.0], np.float32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, 8, 8, 0.4, 0.4, scenes.look_along(view, c - 10.0 * np.asarray(view)))
    s.build()
    return s


def opaque_panels(make_scene, site, panels):
    """Opaque Lambertian panels at site `site`, one instance each in the order given: `panels` lists (vertices
    about the site, triangles, normal, reflectance). A unit sun at the zenith and no sky."""
    s = make_scene()
    s.set_num_bands(1)
    for k in range(len(panels)):
        s.add_material(0, k)
    s.upload_spectral_params(np.float32([p[3] for p in panels] + [1.0, 0.0]))
    for k, (v, t, normal, _) in enumerate(panels):
        add_at_site(s, site, v, np.tile(np.float32(normal), (len(v), 1)), t, k)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), len(panels))
    s.set_sky(len(panels) + 1)
    return s


def two_squares(make_scene, site, gap, view=(0.0, 0.0, -1.0)):
    """Two opaque squares at site `site`: the upper one (reflectance 0.1, 1 m half-width) `gap` above the lower
    one (0.9, 2 m), which is instance 0, so that a tie goes to it; an 8 x 8 orthographic camera (0.5 m film) 10 m
    away along `view`. The upper square reads 0.1 / pi; the lower one, in its shadow, 0."""
    s = opaque_panels(make_scene, site, [(*scenes.square(2.0, 0.0), (0, 0, 1), 0.9),
                                         (*scenes.square(1.0, gap), (0, 0, 1), 0.1)])
    at = np.add(PRECISION_SITES[site], (0.0, 0.0, gap))
    s.set_sensor(0, 8, 8, 0.5, 0.5, scenes.look_along(view, at - 10.0 * np.asarray(view)))
    s.build()
    return s


def double_wall(make_scene, site, gap):
    """Two opaque panels (2 m squares facing -x) at site `site`, the near one (reflectance 0.3) at the site's x
    and the far one (0.9) `gap` behind it; the far one is instance 0, so that a tie goes to it."""
    v = np.array([[0, -1, -1], [0, 1, -1], [0, 1, 1], [0, -1, 1]], np.float64)
    t = [[0, 2, 1], [0, 3, 2]]
    s = opaque_panels(make_scene, site, [(v + (gap, 0.0, 0.0), t, (-1, 0, 0), 0.9), (v, t, (-1, 0, 0), 0.3)])
    s.build()
    return s


@pytest.mark.parametrize("site", list(PRECISION_SITES) + ["survey_instanced"])
def test_a_thin_closed_white_plate_reads_its_sky_wherever_it_sits(back_end, site, request):
    # 1 mm thick (0.1 mm at the origin too), seen at 60 degrees along x and along y: every pixel reads the sky the
    # top face reflects. Before, at 3 km the bottom face (the lower primitive) won the tie with the top, the paths
    # started inside the plate and stayed there: 0 in every pixel on every lane. At the survey site also as one of
    # many instances of its mesh (placed by its instance transform, not copied).
    crowd = site == "survey_instanced"
    site = "survey" if crowd else site
    for thickness in (1e-3, 1e-4) if site == "origin" or site in PLACED_SITES else (1e-3,):
        for name, view in SIXTY.items():
            img = back_end.image(white_plate(back_end.make, site, thickness, view, crowd), 4, 4,
                                 outputs=("radiance",))["payload"][..., 0]
            assert abs(float(img.mean()) - 1.0) < 0.02 and float(img.min()) > 0.5, (thickness, name, img)


@pytest.mark.filterwarnings("ignore:untiled")
@pytest.mark.parametrize("site", list(PRECISION_SITES))
def test_two_squares_a_few_float_steps_apart_are_seen_in_their_order(back_end, site, request):
    # The upper square 4 float steps of the scene's largest coordinate above the lower one (1 mm at 3 km, 1 um at
    # the survey site, placed there): at nadir and at 60 degrees every pixel reads the upper one, and the forward
    # run's upper square absorbs what it does with the squares 1 mm apart at the origin, its layers given at the
    # site's heights. Before, the lower one was read in every pixel for gaps up to 0.9-1.2 mm at nadir and 2-3 mm
    # at 60 degrees at 3 km.
    c, gap = PRECISION_SITES[site], float_steps(site, 4)
    for name, view in {"nadir": (0.0, 0.0, -1.0), **SIXTY}.items():
        img = back_end.image(two_squares(back_end.make, site, gap, view), 2, 2, outputs=("radiance",))["payload"][..., 0]
        np.testing.assert_allclose(img, 0.1 / np.pi, rtol=1e-5, err_msg=name)
    heights = lambda z: np.float32([z - 1.0, z + 1.0])
    absorbed = [np.asarray(back_end.forward(two_squares(back_end.make, at, 1e-3), heights(PRECISION_SITES[at][2]),
                                            20000, 2, per_leaf=True)["leaf"]).ravel() for at in ("origin", site)]
    np.testing.assert_allclose(absorbed[1], absorbed[0], rtol=2e-3, atol=1e-9)


@pytest.mark.parametrize("site", list(PRECISION_SITES))
def test_lidar_on_a_double_wall_answers_from_the_near_panel(back_end, site, request):
    # Two panels 3 mm apart at the site, pulses from 10 m in front, square on and slanted: each returns from the
    # near panel, at its range and with its intensity (as at the origin), its point in the user's coordinates to
    # their float step. Before, at x = 3000 the far panel answered (intensity ratio 0.333). The survey site's pulse
    # origins lie on its float grid (0.5 m in y).
    c = np.asarray(PRECISION_SITES[site], np.float64)
    offsets = np.array([(-10.0, 0.1, 0.2), (-10.0, -0.4, 0.3), (-10.0, 0.5, -0.6)])
    if site == "survey":
        offsets = np.array([(-10.0, 0.5, 0.25), (-10.0, -0.5, 0.25), (-10.0, 0.0, -0.5)])
    dirs = np.array([(1.0, 0.0, 0.0), (1.0, 0.03, 0.0), (1.0, -0.02, 0.04)])
    got, want = (lidar_points(back_end, double_wall(back_end.make, at, 3e-3), PRECISION_SITES[at] + offsets, dirs, 20.0)
                 for at in (site, "origin"))
    assert len(got) == len(want) == 3, (got, want)
    np.testing.assert_allclose(got[:, 3], want[:, 3], rtol=1e-4)
    # The points: the user's, each coordinate to its float step (at the origin exactly as before).
    step = 0.0 if site == "origin" else np.spacing(np.float32(np.abs(c) + 20.0)).astype(np.float64)
    off = np.abs(got[:, :3] - c - want[:, :3])
    assert (off <= step).all(), (off, step)


@pytest.mark.parametrize("back_end", ["cpu", "vulkan"], indirect=True)
@pytest.mark.parametrize("site", list(PRECISION_SITES))
def test_points_in_and_out_are_the_users_wherever_the_scene_sits(back_end, site, request):
    # The two squares 1 mm apart: trace_closest from above the scene,
    # given in the user's coordinates, meets the upper square (instance 1) at its height to the float step of the
    # rays' origins, and from below the lower one; the box and the primitive rows are the user's, as the float input
    # places them (at the origin exactly as before).
    c = np.asarray(PRECISION_SITES[site], np.float64)
    gap = 1e-3
    s = two_squares(back_end.make, site, gap)
    xy = np.array([(0.25, -0.5), (-0.5, 0.5), (0.5, 0.0)])  # on the survey site's float grid
    for dz, inst, z in ((5.0, 1, gap), (-5.0, 0, 0.0)):
        o = np.column_stack([xy, np.full(3, dz)]) + c
        r = s.trace_closest(np.float32(o), np.float32(np.tile((0.0, 0.0, -np.sign(dz)), (3, 1))))
        assert np.asarray(r["hit"]).astype(bool).all(), r
        np.testing.assert_array_equal(np.asarray(r["instance_id"]), inst)
        # The distance from the user's origin: the hit's height to a float step of the origin's coordinates.
        given = np.float32(o).astype(np.float64)
        height = given[:, 2] - np.sign(dz) * np.asarray(r["t"], np.float64)
        step = float(np.spacing(np.float32(abs(c[2]) + 5.0)))
        np.testing.assert_allclose(height, c[2] + z, atol=step if site != "origin" else 1e-6, rtol=0)
    # The box and the rows: the float input's own placement (vertices moved in float, or vertex plus translation).
    v = np.float32(scenes.square(2.0, 0.0)[0])
    placed = v + np.float32(c) if site in PLACED_SITES else np.float32(v + c)
    lo, hi = (np.asarray(x) for x in s.aabb())
    np.testing.assert_array_equal(lo[:2], placed.min(axis=0)[:2])
    np.testing.assert_array_equal(hi[:2], placed.max(axis=0)[:2])
    rows = np.asarray(s.primitive_geometry()["vertices"])
    np.testing.assert_array_equal(rows[0], placed[scenes.square(2.0, 0.0)[1][0]])


@pytest.mark.parametrize("back_end", ["cpu", "vulkan"], indirect=True)
def test_trace_closest_from_close_to_coincident_squares_of_other_triangulations_sees_the_first(back_end):
    # One tilted 2 m square about the origin, its four float corners split along one diagonal (instance 0) and along
    # the other (instance 1): rounded, the corners are not quite in one plane, so the two lie up to about a rounding
    # of the corners apart. 100,000 rays from 1 mm to 1 cm above points within 5 cm of the centre, slanted up to 30
    # degrees: every ray sees instance 0. Before, the window grew with the coordinates of the ray and of the hit
    # point, near the centre about 1e-8 m: lavapipe's hit distances of the two differ by up to 2.2e-8 m, and 881 of
    # 100,000 rays saw instance 1.
    turn = scenes.skew_turn()
    v = (scenes.square(1.0, 0.0)[0].astype(np.float64) @ turn.T).astype(np.float32)
    n = (turn @ np.float64([0.0, 0.0, 1.0]))
    s = back_end.make()
    for t in ([[0, 1, 2], [0, 2, 3]], [[0, 1, 3], [1, 2, 3]]):
        s.add_instance(s.add_mesh(v, np.tile(n.astype(np.float32), (4, 1)), np.int32(t), 0), 0.0, 0.0, 0.0)
    s.add_material(0, 0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5]))
    s.build()
    rng = np.random.default_rng(72)
    count = 100000
    p = rng.uniform(-0.05, 0.05, (count, 2)) @ turn[:, :2].T
    o = (p + rng.uniform(1e-3, 1e-2, (count, 1)) * n).astype(np.float32)
    d = rng.uniform(-0.5, 0.5, (count, 2)) @ turn[:, :2].T - n
    r = s.trace_closest(o, (d / np.linalg.norm(d, axis=1, keepdims=True)).astype(np.float32))
    assert np.asarray(r["hit"]).astype(bool).all()
    inst = np.asarray(r["instance_id"])
    assert (inst == 0).all(), np.bincount(inst)


# A square as 2 triangles (instance 0, reflectance 0.2) lying on a square of the same size as an n x n grid (instance
# 1, reflectance 0.8): flat, both turned about a skew axis, or the grid turned 30 degrees in its plane; seen at 0 to
# 75 degrees. Every query reads instance 0 wherever both lie: the image (its camera rays start at the scene's box,
# on the squares when they are flat), trace_closest from 1 cm and LiDAR pulses from 10 m. Before, the tie window
# came from the nearest hit's triangle alone and counted its rounding across the plane only: a hit on a small
# triangle of the grid did not reach the 2-triangle square's, whose distance rounds at its larger corners (on
# Vulkan a 7 x 7 grid at 60 degrees read instance 1 in 289 of 100,000 rays and 1 of 256 pixels), and a slanted
# ray meets the two a rounding over the cosine apart (on the CPU the skew-turned grid read instance 1 in 1,487 of
# 100,000 rays at 60 degrees and 9,830 at 75).
TIE_TURNS = {"flat": (np.eye(3), 0.0), "skew": (scenes.skew_turn(), 0.0), "grid_turned": (np.eye(3), np.pi / 6)}
TIE_VIEWS = (0.0, 30.0, 60.0, 75.0)


def squares_of_two_triangulations(make_scene, n, turn, view, first_only=False):
    """The two squares of the tie table (the grid n x n, TIE_TURNS[turn]), a unit sun at the zenith and a unit sky,
    a 16 x 16 orthographic camera 10 m away along the view, `view` degrees off the squares' normal, its film
    covering 1.2 m x 1.2 m of them. `first_only`: the 2-triangle square alone (the reference)."""
    linear, grid_turn = TIE_TURNS[turn]
    normal = np.float32(linear @ (0.0, 0.0, 1.0))
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.upload_spectral_params(np.float32([0.2, 0.8, 1.0, 1.0]))
    parts = [scenes.square_grid(1.0, 1), scenes.square_grid(1.0, n, grid_turn)][:1 if first_only else 2]
    for k, (v, t) in enumerate(parts):
        s.add_instance(s.add_mesh(np.float32(v @ linear.T), np.tile(normal, (len(v), 1)), t, k), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 2)
    s.set_sky(3)
    d = tie_view(turn, view)
    s.set_sensor(0, 16, 16, 1.2 * np.cos(np.radians(view)), 1.2, scenes.look_along(d, -10.0 * d))
    s.build()
    return s


def tie_view(turn, view):
    """The direction of the tie table's view `view` degrees off the squares' normal."""
    th = np.radians(view)
    return TIE_TURNS[turn][0] @ np.array([np.sin(th), 0.0, -np.cos(th)])


def tie_points(turn, count, seed):
    """`count` points on the squares of the tie table, within 0.8 m of their centre (inside both, turned or not)."""
    rng = np.random.default_rng(seed)
    r, phi = 0.8 * np.sqrt(rng.uniform(0.0, 1.0, count)), rng.uniform(0.0, 2.0 * np.pi, count)
    return np.column_stack([r * np.cos(phi), r * np.sin(phi), np.zeros(count)]) @ TIE_TURNS[turn][0].T


def tie_image(back_end, s, turn, view):
    return back_end.image(s, 1, 1, outputs=("radiance",))["payload"][..., 0]


def tie_instances(back_end, s, turn, view):
    """The instance trace_closest sees along the view from 1 cm before 20,000 points (every ray hits)."""
    d = tie_view(turn, view)
    o = tie_points(turn, 20000, 81) - 0.01 * d
    r = s.trace_closest(np.float32(o), np.float32(np.tile(d, (len(o), 1))))
    assert np.asarray(r["hit"]).astype(bool).all()
    return np.asarray(r["instance_id"])


def tie_lidar(back_end, s, turn, view):
    """The direct-mode points and the waveforms of 45 pulses along the view from 10 m."""
    d = tie_view(turn, view)
    o = tie_points(turn, 45, 3) - 10.0 * d
    kw = dict(num_pulses=len(o), beam_samples_per_dim=1, range_resolution=0.01, max_range=20.0, num_wavelengths=1)
    args = (np.float32(o).ravel(), np.float32(np.tile(d, (len(o), 1))).ravel())
    points = np.asarray(back_end.lidar(s, *args, direct_mode=True, **kw)["points"])
    return np.concatenate([points.ravel(), np.asarray(back_end.lidar(s, *args, direct_mode=False, **kw)["waveform"]).ravel()])


TIE_QUERIES = {"image": tie_image, "trace_closest": tie_instances, "lidar": tie_lidar}
# Lavapipe is slow: its rows take the grids and views where it rounded apart most (a few roundings of the larger
# corners, at 60 degrees and more), the others every grid and view.
TIE_ROWS = [pytest.param(lane, query, turn, view, id=f"{lane}-{query}-{turn}-{view:g}")
            for lane in ("cpu", "vulkan", "optix") for query in TIE_QUERIES for turn in TIE_TURNS for view in TIE_VIEWS
            if not (lane == "optix" and query == "trace_closest")
            and not (lane == "vulkan" and (turn == "grid_turned" or view in (0.0, 30.0)))]


@pytest.mark.filterwarnings("ignore:untiled")
@pytest.mark.parametrize("back_end,query,turn,view", TIE_ROWS, indirect=["back_end"])
def test_coincident_squares_of_any_triangulation_read_as_the_first_instance(back_end, query, turn, view):
    read = TIE_QUERIES[query]
    grids = (2, 7) if getattr(back_end.make, "func", None) is vx.VulkanSceneManager else range(1, 10)
    for n in grids:
        got = read(back_end, squares_of_two_triangulations(back_end.make, n, turn, view), turn, view)
        if query == "trace_closest":
            assert (got == 0).all(), (n, np.bincount(got))
            continue
        want = read(back_end, squares_of_two_triangulations(back_end.make, n, turn, view, first_only=True), turn, view)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-9, err_msg=f"{n} x {n}")


# Input far out. At y = 5e6 float32 coordinates are 0.5 m apart: a 0.2 m voxel given there in float32 collapses,
# given in float64 (or as Python floats) it keeps its size in the scene's double copy.
COARSE = "float32 input cannot hold the scene's detail"
GIVEN = {"float32": np.float32, "float64": np.float64, "list": lambda a: np.asarray(a, np.float64).tolist()}
SURVEY_Y = 5e6


def coarse_warnings(build):
    """The texts of the coarse-input warnings that build() gives."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        build()
    return [str(w.message) for w in seen if COARSE in str(w.message)]


def voxel_far_out(make_scene, given, how):
    """A closed 0.2 m box reaching y = 5e6, `given` as GIVEN names: modelled there ("vertices"), or modelled at
    the origin and placed there by add_instance_xform, add_instances_xform or update_instance_transform (first
    placed at the origin in float32), or by add_instance's Python floats. Returns build()."""
    v, n, t = scenes.flat_box_mesh((-0.1, -0.1, -0.1), (0.1, 0.1, 0.1))
    place = np.array([1, 0, 0, 0, 0, 1, 0, SURVEY_Y, 0, 0, 1, 0], np.float64)
    s = make_scene()
    if how == "vertices":
        s.add_instance(s.add_mesh(GIVEN[given](v.astype(np.float64) + (0.0, SURVEY_Y, 0.0)), n, t, 0), 0.0, 0.0, 0.0)
    else:
        m = s.add_mesh(v, n, t, 0)
        if how == "add_instance":
            s.add_instance(m, 0.0, SURVEY_Y, 0.0)
        elif how == "add_instance_xform":
            s.add_instance_xform(m, GIVEN[given](place))
        elif how == "add_instances_xform":
            s.add_instances_xform(m, GIVEN[given](np.stack([place, place + np.eye(1, 12, 3)[0]])))
        else:
            s.update_instance_transform(s.add_instance_xform(m, np.eye(3, 4, dtype=np.float32).ravel()),
                                        GIVEN[given](place))
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.5]))
    return s.build


@pytest.mark.parametrize("how", ["vertices", "add_instance_xform", "add_instances_xform", "update_instance_transform"])
@pytest.mark.parametrize("given", list(GIVEN))
def test_a_voxel_given_far_out_in_float32_is_warned_once_per_build(back_end, given, how):
    # One warning per build, naming the spacing and the fix; float64 and Python floats keep the voxel's size in the
    # scene's double copy and are not warned.
    build = voxel_far_out(back_end.make, given, how)
    for _ in range(2):
        texts = coarse_warnings(build)
        if given != "float32":
            assert texts == []
            continue
        assert len(texts) == 1, texts
        assert "0.5 apart" in texts[0] and "triangles of" in texts[0], texts[0]
        assert "model such geometry relative to a local origin and place it by its instance translation" in texts[0]


def test_a_replaced_transform_keeps_the_double_copy_in_step(back_end):
    # Python floats place the voxel at y = 5e6 (no warning); replaced there by float32 (warned: the double copy
    # went with the old transform), then by float64 again (no warning).
    v, n, t = scenes.flat_box_mesh((-0.1, -0.1, -0.1), (0.1, 0.1, 0.1))
    s = back_end.make()
    s.add_instance(s.add_mesh(v, n, t, 0), 0.0, SURVEY_Y, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.5]))
    assert coarse_warnings(s.build) == []
    place = np.array([1, 0, 0, 0, 0, 1, 0, SURVEY_Y, 0, 0, 1, 0], np.float64)
    for dtype, count in ((np.float32, 1), (np.float64, 0), (np.float32, 1)):
        s.update_instance_transform(0, dtype(place))
        assert len(coarse_warnings(s.build)) == count, dtype


ORDINARY_SCENES = {  # name: scene(make_scene), each built in float32 as the earlier tests build them
    "unit box": lambda make: scenes.white_box(1.0, make_scene=make),
    "5 cm box placed at 10 m": lambda make: scenes.white_box(0.05, centre=(10.0, -20.0, 3.0), placed=True,
                                                              make_scene=make),
    "sphere at 1 km": lambda make: scenes.white_sphere(3, centre=(1000.0, -200.0, 30.0), make_scene=make),
    "1 mm plate at 3 km": lambda make: white_plate(make, "3km", 1e-3, SIXTY["along_x"]),
    "squares 4 steps apart far": lambda make: two_squares(make, "far", float_steps("far", 4)),
    "squares placed in survey coordinates": lambda make: two_squares(make, "survey", 2.0),
    "double wall at 3 km": lambda make: double_wall(make, "3km", 3e-3),
    "canopy": lambda make: forward_scenes.canopy_scene(make_scene=make),
    "leaf cluster": lambda make: scenes.leaf_cluster(make_scene=make),
}


@pytest.mark.filterwarnings("ignore:untiled")
def test_ordinary_scenes_are_not_warned_of_coarse_input(back_end):
    for name, scene in ORDINARY_SCENES.items():
        assert coarse_warnings(lambda: scene(back_end.make)) == [], name


def square_seen_from_above(make_scene, site, half, given):
    """An opaque square (reflectance 0.5) of half-width `half` centred at `site`, its vertices `given` as GIVEN
    names, under a unit sun at the zenith and no sky; an 8 x 8 orthographic camera (0.4 m film) 10 m above it."""
    v, t = scenes.square(half, 0.0)
    s = make_scene()
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.5, 1.0, 0.0]))
    s.add_instance(s.add_mesh(GIVEN[given](v.astype(np.float64) + site), np.tile(np.float32([0, 0, 1]), (4, 1)),
                              t, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, 8, 8, 0.4, 0.4, scenes.look_along((0.0, 0.0, -1.0), np.add(site, (0.0, 0.0, 10.0))))
    s.build()
    return s


def test_a_voxel_square_given_in_float64_far_out_reads_as_at_the_origin(back_end):
    # A 0.15 m square at y = 5e6 given in float64: as at the origin, though in float32 its corners (5e6 +- 0.075)
    # round to one y and it vanishes. The camera sits on the float grid (10 m above the square's centre).
    images = [back_end.image(square_seen_from_above(back_end.make, site, 0.075, "float64"), 4, 2,
                             outputs=("radiance",))["payload"][..., 0] for site in ((0.0, 0.0, 0.0), (0.0, SURVEY_Y, 0.0))]
    assert float(images[0].max()) > 0.1
    np.testing.assert_allclose(images[1], images[0], rtol=1e-4, atol=1e-6)
