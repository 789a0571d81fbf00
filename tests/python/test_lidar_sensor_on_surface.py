"""A LiDAR sensor placed on a surface, on the CPU, Vulkan and NVIDIA back ends: a pulse passes the surfaces within
the blind range (0.1 mm) of its origin, so a sensor on the ground pointing into it sees nothing there and one
pointing up sees what lies above; no output divides by a zero range. A sensor 10 m up reads as before."""
import functools
import math

import numpy as np
import pytest

import vexa_gpu as vx
from test_closed_surfaces import tilted_plate
from test_vulkan_lidar import NADIR, leaf_layer, plane_at

RHO, ENERGY, AREA = 0.5, 1.0, 0.1  # the ground's and the plate's reflectance, the runs' default radiometry


@pytest.fixture(params=["cpu", "vulkan", "nvidia"])
def lane(request):
    """(make_scene, lidar(scene, origins, directions, n, **kw)) of one back end."""
    if request.param == "cpu":
        return vx.EmbreeSceneManager, vx.simulate_lidar_cpu
    if request.param == "vulkan":
        make = functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                 request.getfixturevalue("trace_shader"))
        return make, lambda s, *a, **kw: s.simulate_lidar(*a, **kw)
    ctx = request.getfixturevalue("optix_context")
    sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
    return functools.partial(vx.SceneManager, ctx), sim.simulate_lidar


# (origin height, direction, height of a 0.6 m plate over the ground or None, range of the return or None). Before
# the blind range, the pulses from z = 0 and 1e-30 into the ground gave non-finite waveform bins and direct points.
CASES = [
    (10.0, NADIR, None, 10.0),
    (0.0, NADIR, None, None),
    (1e-30, NADIR, None, None),
    (0.0, -NADIR, 4.0, 4.0),
    (1e-30, -NADIR, 4.0, 4.0),
    # On a plate 3 km up, looking into it: the step past the blind range rounds back onto the plate, which must
    # still be passed rather than returned at a range of zero.
    (3000.0, NADIR, 3000.0, None),
]


@pytest.mark.parametrize("z,direction,plate,expected", CASES,
                         ids=["10m-down", "on-ground-down", "1e-30-down", "on-ground-up", "1e-30-up", "3km-plate-down"])
def test_pulses_from_a_surface_give_finite_returns(lane, z, direction, plate, expected):
    make, lidar = lane
    s = plane_at(make, z_top=plate, rho=RHO)
    o = np.array([0.0, 0.0, z], np.float32)
    for direct in (False, True):
        r = lidar(s, o, direction, 1, direct_mode=direct)
        assert np.all(np.isfinite(r["waveform"])) and np.all(np.isfinite(r["points"])), direct
        if expected is None:
            assert r["num_returns"] == 0 and r["points"].shape == (0, 8) and not r["waveform"].any(), direct
            continue
        assert r["num_returns"] == 1, direct
        point = r["points"][0]
        if direct:
            assert point[6] == np.float32(expected)
            np.testing.assert_allclose(point[3], RHO * ENERGY * AREA / (math.pi * expected ** 2), rtol=1e-5)
        else:
            assert abs(point[6] - expected) <= 0.15, point  # within the return's range bin
            np.testing.assert_allclose(r["waveform"].sum(), RHO * ENERGY * AREA / (math.pi * expected ** 2), rtol=1e-3)


@pytest.mark.parametrize("centre", [(0.0, 0.0, 0.0), (9000.0, 100.0, 50.0)], ids=["origin", "9km"])
def test_sensors_on_a_small_plate_far_out_see_nothing_of_it(lane, centre):
    # Pulses from points on a tilted 2 m plate (the whole scene, so it is traced about itself) into it: each origin
    # lies off the plate by the rounding of its user coordinates (up to 5e-4 m at 9 km), which the blind range must
    # cover however near the traced frame puts the plate. At 9 km 31 of 200 read the plate at about 1e-4 m.
    make, lidar = lane
    n = np.array([0.3, -0.5, 0.81]) / np.linalg.norm([0.3, -0.5, 0.81])
    e1 = np.cross(n, (0.0, 0.0, 1.0))
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(n, e1)
    c = np.array(centre)
    v = np.array([c - e1 - e2, c + e1 - e2, c + e1 + e2, c - e1 + e2], np.float32)
    s = make()
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    s.add_material(0, 0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([RHO]))
    s.build()
    a, b = np.random.default_rng(1).uniform(0.1, 0.9, (2, 200, 1))
    w = v.astype(np.float64)
    o = (w[0] + a * (w[1] - w[0]) + b * (w[3] - w[0])).astype(np.float32)
    d = np.tile(-n.astype(np.float32), (200, 1))
    for direct in (False, True):
        r = lidar(s, o.ravel(), d.ravel(), 200, direct_mode=direct)
        assert r["num_returns"] == 0 and not r["waveform"].any(), (direct, r["points"][:3])


def test_a_pulse_from_a_turbid_face_walks_the_medium_like_the_cpu(lane):
    # A sensor on the top face of a Turbid leaf box (a float over it) looking down into it: the media are those past the blind range,
    # inside the box, as on the CPU: the same bins through the leaves (the first 2 m), the same total (the lanes
    # share the ground's return out among its bins differently); at the face itself they are ambiguous.
    make, lidar = lane
    o, d = np.array([0.3, 0.2, np.nextafter(np.float32(3.0), np.float32(4.0))], np.float32), NADIR  # a float over
    want = vx.simulate_lidar_cpu(leaf_layer(vx.EmbreeSceneManager), o, d, 1)["waveform"]
    got = lidar(leaf_layer(make), o, d, 1)["waveform"]
    assert np.all(np.isfinite(got)) and want.sum() > 0.0
    np.testing.assert_allclose(got[:, :13], want[:, :13], rtol=1e-3)
    np.testing.assert_allclose(got.sum(), want.sum(), rtol=1e-4)


def test_a_grazing_pulse_on_a_smooth_plate_reads_the_same_in_both_modes(lane):
    # A plate whose shading normals lean 44 degrees towards the pulse's heading, hit 18 degrees above its plane:
    # the pulse comes from below the shading horizon, so both modes take the normal of the side rule (here the
    # plate's own, a cosine of 0.31 rather than the raw shading normal's 0.44), and the waveform holds what the
    # direct point reads.
    make, lidar = lane
    d = np.array([0.95, 0.0, -0.3122], np.float32)
    d /= np.linalg.norm(d)
    o = (np.array([0.0, 0.0, 1.0], np.float32) - 5.0 * d).astype(np.float32)
    s = tilted_plate((0.0, 0.0, 1.0), make)
    wave = lidar(s, o, d, 1)["waveform"]
    point = lidar(s, o, d, 1, direct_mode=True)["points"]
    assert point.shape == (1, 8), point
    np.testing.assert_allclose(point[0, 3], abs(d[2]) * ENERGY * AREA / (math.pi * 25.0), rtol=1e-4)
    np.testing.assert_allclose(wave.sum(), point[0, 3], rtol=1e-3)


def one_sided_leaf(make_scene):
    """A leaf 0.6 m across at z = 1 facing up, reflecting 0.8 on its front and 0.2 on its back, transmitting 0."""
    s = make_scene()
    p = vx.make_ground_plane(0.3, 0.3)
    s.add_instance(s.add_mesh(p["vertices"], p["normals"], p["indices"], 0), 0.0, 0.0, 1.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.8, 0.2, 0.0], np.float32))
    s.add_material(13, 0, [0.5, 0.0])
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.build()
    return s


# (pulse origin height, direction, reflectance of the side it hits). Before, the direct point read the front
# reflectance from behind (0.8) while the waveform read the back one.
@pytest.mark.parametrize("z,direction,rho", [(6.0, NADIR, 0.8), (-4.0, -NADIR, 0.2)], ids=["front", "back"])
def test_both_modes_read_the_reflectance_of_the_side_hit(lane, z, direction, rho):
    make, lidar = lane
    s = one_sided_leaf(make)
    o = np.array([0.0, 0.0, z], np.float32)
    want = rho * ENERGY * AREA / (math.pi * 25.0)
    point = lidar(s, o, direction, 1, direct_mode=True)["points"]
    assert point.shape == (1, 8), point
    np.testing.assert_allclose(point[0, 3], want, rtol=1e-5)
    np.testing.assert_allclose(lidar(s, o, direction, 1)["waveform"].sum(), want, rtol=1e-3)


# A leaf of a small mesh (traced in world space: on NVIDIA a placed copy of its own) moved inside the scene's
# bounds by update_instance_transform and refit_ias: a pulse finds it where it now is, and at none of its old
# place. Planted: a copy left where the build placed it.
@pytest.mark.parametrize("lift", [0.0, 1.5], ids=["unmoved", "lifted"])
def test_a_pulse_finds_a_moved_leaf_where_it_now_is(lane, lift):
    make, lidar = lane
    s = make()
    p = vx.make_ground_plane(0.3, 0.3)
    leaf = s.add_mesh(p["vertices"], p["normals"], p["indices"], 0)
    s.add_instance(leaf, 0.0, 0.0, 1.0)
    s.add_instance(leaf, 5.0, 5.0, 3.0)  # holds the bounds up to 3 m
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.5], np.float32))
    s.add_material(0, 0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.build()
    s.update_instance_transform(0, np.array([1, 0, 0, 0.1, 0, 1, 0, 0, 0, 0, 1, 1.0 + lift], np.float32))
    s.refit_ias()
    for x, hit in ((0.35, True), (-0.25, False)):  # over the moved leaf only, then over its old place only
        point = lidar(s, np.array([x, 0.0, 10.0], np.float32), NADIR, 1, direct_mode=True)["points"]
        assert point.shape == ((1, 8) if hit else (0, 8)), (x, point)
        if hit:
            np.testing.assert_allclose(point[0, 2], 1.0 + lift, atol=1e-5)
