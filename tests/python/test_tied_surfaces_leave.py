"""What the tie rule takes for one surface stays one for every ray that leaves it: two squares that are one plane as
users give them (turned by float64 rotations, modelled y-up and stood upright, corners a nanometre off, a leaf a
micrometre above the ground, a ground doubled just above itself) read as the exactly coplanar pair does, on every
lane, by their sun's shadow rays and their bounces to the sky alike, and never above the albedo. Normals given tiny
and triangles a few picometres across read as their scaled-up twins. A forward run warns that it observes empty
space only when its tallies can see nothing."""
import functools
import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import vexa_gpu as vx

import scenes

LANES = ("cpu", "nvidia", "vulkan")


@pytest.fixture(scope="module")
def lanes(request):
    """Per lane, made on first use: make() an empty scene, image(scene) its backward radiance (one sample a pixel,
    depth 2)."""
    made = {}

    def lane(name):
        if name not in made:
            if name == "cpu":
                made[name] = SimpleNamespace(make=vx.EmbreeSceneManager,
                                             image=lambda s: vx.simulate_cpu(s, spp=1, max_depth=2))
            elif name == "vulkan":
                made[name] = SimpleNamespace(
                    make=functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                           request.getfixturevalue("trace_shader")),
                    image=lambda s: s.simulate_backward(1, 2))
            else:
                ctx = request.getfixturevalue("optix_context")
                sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
                made[name] = SimpleNamespace(make=lambda: vx.SceneManager(ctx), sim=sim,
                                             image=lambda s: sim.simulate(s, spp=1, max_depth=2))
        return made[name]

    return lane


def turn(axis, angle):
    """The float64 rotation by `angle` about `axis`."""
    a = np.asarray(axis, np.float64) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def xform(linear=np.eye(3), offset=(0.0, 0.0, 0.0)):
    m = np.zeros((3, 4))
    m[:, :3], m[:, 3] = linear, offset
    return m.ravel()


SQUARE = scenes.square(1.0, 0.0)
GRID = scenes.square_grid(1.0, 3)


def lifted(v, dz):
    v = np.float64(v).copy()
    v[:, 2] += dz
    return v


def y_up():
    """The square modelled in the xz plane (normal +y) and stood upright by 90 degrees about x (cos = 6e-17)."""
    v = np.float64(SQUARE[0])[:, [0, 2, 1]] * [1.0, 1.0, -1.0]
    a = math.pi / 2
    return v, SQUARE[1], xform(np.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])), (0, 1, 0)


def tilted(v, t, axis, angle):
    """The mesh modelled turned about a tilted axis and placed back at z = 0 by the float64 rotation."""
    r = turn(axis, angle)
    return np.float64(v) @ r, t, xform(r), r.T @ (0.0, 0.0, 1.0)


def off_plane(dz):
    v = np.float64(SQUARE[0]).copy()
    v[:, 2] = dz
    return v


POST = scenes.box_mesh((3.0, 3.0, 0.0), (3.1, 3.1, 10.0))

# Per case: the meshes in instance order, (vertices, triangles, transform or None, normal), materials 0 (0.9) and 1
# (0.1) in turn (the post takes 0.9), and what a pixel may read.
CASES = {
    "tilted_rotations": ([tilted(*SQUARE, (1, 2, 3), 0.7), tilted(*GRID, (-2, 1, 0.5), 1.1)], (0.9,)),
    "y_up_stood_upright": ([y_up(), (*GRID, None, (0, 0, 1))], (0.9,)),
    "corners_1e-9_below": ([(off_plane(-1e-9), SQUARE[1], None, (0, 0, 1)), (*GRID, None, (0, 0, 1))], (0.9,)),
    "corners_1e-9_off": ([(off_plane([1e-9, -1e-9, 1e-9, -1e-9]), SQUARE[1], None, (0, 0, 1)),
                          (*GRID, None, (0, 0, 1))], (0.9,)),
    # The leaf may be seen or the ground, never darkness.
    "leaf_1e-6_above_ground": ([(np.float64(scenes.square(5.0, 0.0)[0]), SQUARE[1], None, (0, 0, 1)),
                                (lifted(scenes.square(0.5, 0.0)[0], 1e-6), SQUARE[1], None, (0, 0, 1)),
                                (np.float64(POST[0]), POST[1], None, None)], (0.9, 0.1)),
    **{f"ground_doubled_{dz:g}_above": ([(np.float64(SQUARE[0]), SQUARE[1], None, (0, 0, 1)),
                                         (lifted(SQUARE[0], dz), SQUARE[1], None, (0, 0, 1))],
                                        (0.9,) if dz < 1e-6 else (0.9, 0.1))
       for dz in (1e-12, 1e-9, 1e-7, 1e-6)},
}


def opaque_scene(lane, meshes, sun, sky, pixels=8, film=1.0, height=10.0, normal_scale=1.0):
    """The meshes under a zenith sun of `sun` times pi and a uniform sky of `sky`, seen at nadir from `height`."""
    s = lane.make()
    s.set_num_bands(1)
    for k in range(2):
        s.add_material(0, k)
    s.upload_spectral_params(np.float32([0.9, 0.1, sun * math.pi, sky]))
    s.set_emitter(0, np.float32([0, 0, 1]), 2)
    s.set_sky(3)
    for k, (v, t, m, normal) in enumerate(meshes):
        n = scenes.box_normals(np.float32(v)) if normal is None else np.tile(np.float32(normal), (len(v), 1))
        mesh = s.add_mesh(np.asarray(v), n * np.float32(normal_scale), np.int32(t), k % 2 if normal is not None else 0)
        s.add_instance_xform(mesh, np.asarray(xform() if m is None else m))
    s.set_sensor(0, pixels, pixels, film, film, scenes.look_along(np.array([0, 0, -1.0]), np.array([0, 0, height])))
    s.build()
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "untiled")
        return np.asarray(lane.image(s)["payload"], np.float64).ravel()


# The sun alone (its shadow rays) and the sky alone (the bounce leaving the hit): either reads the albedo exactly
# (but the sky past the leaf, which the post may hide).
ROWS = [(lane, case, light) for lane in LANES for case in CASES for light in ("sun", "sky")
        if light == "sun" or not case.startswith("leaf")]


@pytest.mark.parametrize("lane, case, light", ROWS)
def test_a_ray_leaving_a_tied_hit_never_stops_on_its_partner(lanes, lane, case, light):
    meshes, allowed = CASES[case]
    img = opaque_scene(lanes(lane), meshes, sun=1.0 if light == "sun" else 0.0, sky=1.0 if light == "sky" else 0.0)
    near = np.min(np.abs(img[:, None] - np.float64(allowed)[None, :]), axis=1)
    assert np.all(near <= 1e-5), (img.min(), img.max(), int(np.sum(near > 1e-5)))


# The other transports leaving a tied hit: forward photons (their escape and their BRF tallies), LiDAR returns (direct
# and waveform) and Turbid-leaf reverse transport rays (from leaves in a box on the ground) meet a ground doubled just
# above itself, listed after it, as they meet the exactly coplanar pair: the tie takes the ground (0.9), and no ray
# leaving it stops on the copy (0.1). Each lane against its own coplanar twin, and the escape against the albedo.
def ground_pair(lane, dz, leaves=False):
    s = lane.make()
    s.set_num_bands(1)
    for k in range(2):
        s.add_material(0, k)
    s.upload_spectral_params(np.float32([0.9, 0.1, 1.0]))
    s.set_emitter(0, np.float32([0, 0, 1]), 2)
    for k, z in enumerate((0.0,) if dz is None else (0.0, dz)):
        s.add_instance_xform(s.add_mesh(lifted(scenes.square(2.0, 0.0)[0], z), np.tile(np.float32([0, 0, 1]), (4, 1)),
                                        SQUARE[1], k), xform())
    if leaves:
        s.add_material(0, -1)
        v, t = scenes.box_mesh((-1.0, -1.0, 0.0), (1.0, 1.0, 1.0))
        s.add_instance_xform(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 2), xform())
        s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, -1, 0]))
    s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(0.0, 0.0, 10.0))
    s.build()
    return s


def leave_forward(lanes, lane, s):
    heights = np.float32([-1.0, 1.0])
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "untiled")
        if lane == "vulkan":
            return s.simulate_forward_radiation(1, 1, heights, 4000, 1)
        run = vx.simulate_forward_cpu if lane == "cpu" else lanes(lane).sim.simulate_forward
        return run(s, 1, 1, heights, num_photons=4000, num_bands=1, brf_directions=np.float32([0, 0, 1]),
                   num_brf_dirs=1)


def leave_lidar(lanes, lane, s, direct):
    o = np.float32([[0.3, 0.2, 10.0], [-0.5, 0.4, 10.0], [1.2, -1.5, 10.0]]).ravel()
    d = np.float32([[0.0, 0.0, -1.0]] * 3).ravel()
    kw = dict(num_pulses=3, beam_samples_per_dim=4, range_resolution=0.01, max_range=20.0, num_wavelengths=1,
              direct_mode=direct)
    if lane == "cpu":
        return vx.simulate_lidar_cpu(s, o, d, **kw)
    if lane == "vulkan":
        return s.simulate_lidar(pulse_origins=o, pulse_directions=d, **kw)
    return lanes(lane).sim.simulate_lidar(s, o, d, **kw)


def leave_leaves(lanes, lane, s):
    """Turbid-leaf reverse transport from leaves in the box (white leaves, no sky: all they get comes by the ground)."""
    rng = np.random.default_rng(4)
    n = 64
    p = np.column_stack([rng.uniform(-0.8, 0.8, n), rng.uniform(-0.8, 0.8, n), rng.uniform(0.05, 0.5, n)])
    nrm = rng.normal(size=(n, 3))
    args = dict(positions=np.float32(p), normals=np.float32(nrm / np.linalg.norm(nrm, axis=1, keepdims=True)),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.full(n, 2, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=16, max_depth=4,
                sun_irradiance=np.float32([1000.0]), sky_diffuse_radiance=np.float32([0.0]),
                medium_reflectance=np.float32([[0.45]]), medium_back_reflectance=np.float32([[0.45]]),
                medium_transmittance=np.float32([[0.45]]), instance_lw_radiance=np.zeros(3, np.float32),
                instance_emissivity=np.zeros(3, np.float32), sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    if lane == "cpu":
        return vx.run_turbid_leaf_rrt_cpu(s, **args)
    if lane == "vulkan":
        return s.run_turbid_leaf_rrt_gpu(**args)
    return lanes(lane).sim.run_turbid_leaf_rrt(s, **args)


def tallies(r):
    def flat(v):
        return np.concatenate([flat(x) for x in v]) if isinstance(v, (tuple, list)) else np.asarray(v, np.float64).ravel()
    return {k: flat(v) for k, v in r.items() if not k.startswith("_")}


@pytest.mark.parametrize("lane", LANES)
@pytest.mark.parametrize("transport", ["forward", "lidar_direct", "lidar_waveform", "turbid_leaves"])
def test_every_transport_leaving_a_tied_hit_reads_as_the_coplanar_pair(lanes, lane, transport):
    got = {}
    for dz in (0.0, 1e-9):
        s = ground_pair(lanes(lane), dz, leaves=transport == "turbid_leaves")
        if transport == "forward":
            got[dz] = tallies(leave_forward(lanes, lane, s))
        elif transport == "turbid_leaves":
            got[dz] = tallies(leave_leaves(lanes, lane, s))
        else:
            got[dz] = tallies(leave_lidar(lanes, lane, s, transport == "lidar_direct"))
    if transport == "forward":  # every photon meets the ground (4 m2 under a unit sun) and 0.9 of it escapes
        np.testing.assert_allclose(got[1e-9]["albedo" if lane == "cpu" else "escaped"].sum(), 0.9 * 4.0, rtol=1e-4)
    if transport.startswith("lidar"):
        assert got[1e-9]["num_returns"].sum() == 3, got[1e-9]["num_returns"]
    if transport.startswith("lidar"):  # and as the ground alone
        got["alone"] = tallies(leave_lidar(lanes, lane, ground_pair(lanes(lane), None), transport == "lidar_direct"))
    assert got[0.0].keys() == got[1e-9].keys()
    for k in got[0.0]:
        for twin in [t for t in got if t != 1e-9]:
            np.testing.assert_allclose(got[1e-9][k], got[twin][k], rtol=1e-5, atol=1e-12, err_msg=(k, twin))


# Vertex normals given tiny, and a square a few picometres across seen from as close: each reads as its twin at
# ordinary size (0.9 under the zenith sun).
@pytest.mark.parametrize("tiny", ["normals_1e-25", "normals_1e-30", "normals_1e-40", "square_5e-12"])
@pytest.mark.parametrize("lane", LANES)
def test_tiny_normals_and_triangles_read_as_their_scaled_up_twins(lanes, lane, tiny):
    if tiny.startswith("normals"):  # tilted vertex normals: a reading the geometric normal cannot give
        square = [(np.float64(SQUARE[0]), SQUARE[1], None, (0.3, 0.0, 1.0))]
        img = opaque_scene(lanes(lane), square, 1.0, 0.0, normal_scale=float(tiny.split("_")[1]))
        twin = opaque_scene(lanes(lane), square, 1.0, 0.0, normal_scale=1.0 / math.hypot(0.3, 1.0))
        assert abs(twin[0] - 0.9) > 1e-3, twin[0]
        np.testing.assert_allclose(img, twin, rtol=1e-5)
        return
    else:
        half = 2.5e-12
        img = opaque_scene(lanes(lane), [(np.float64(scenes.square(half, 0.0)[0]), SQUARE[1], None, (0, 0, 1))], 1.0,
                           0.0, film=half, height=4 * half)
    np.testing.assert_allclose(img, 0.9, rtol=1e-5)


# An untiled forward run with BRF directions counts every photon wherever the scene sits: a square in survey
# coordinates tallies as the same square near the origin, and neither warns that it observes empty space.
@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
def test_an_untiled_forward_run_with_brf_directions_sees_a_scene_anywhere(lanes, lane):
    up = np.float32([0.0, 0.0, 1.0])
    got = []
    for site in ((1.0, 1.0, 0.0), (4e5, 5e6, 300.0)):
        ln = lanes(lane)
        s = ln.make()
        s.set_num_bands(1)
        s.add_material(0, 0)
        s.upload_spectral_params(np.float32([0.5, 1.0]))
        s.set_emitter(0, np.float32([0, 0, 1]), 1)
        g = vx.make_ground_plane(1.0, 1.0)
        s.add_instance_xform(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), xform(offset=site))
        s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(1.0, 1.0, 10.0))
        s.build()
        heights = np.float32([site[2] - 1.0, site[2] + 1.0])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if lane == "cpu":
                r = vx.simulate_forward_cpu(s, 1, 1, heights, num_photons=2000, num_bands=1, brf_directions=up,
                                            num_brf_dirs=1)
            else:
                r = ln.sim.simulate_forward(s, 1, 1, heights, num_photons=2000, num_bands=1, brf_directions=up,
                                            num_brf_dirs=1)
        assert not [w for w in caught if "observes empty space" in str(w.message)], [str(w.message) for w in caught]
        got.append(np.asarray(r["brf"], np.float64))
    assert got[0].sum() > 0.0
    np.testing.assert_array_equal(got[0], got[1])
