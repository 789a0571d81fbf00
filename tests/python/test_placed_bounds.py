"""The scene's box on every lane is that of its placed, referenced vertices: tight for turned instances (not the
turned box of the mesh's box) and blind to vertices no triangle uses. Untiled forward and flux runs spread their
photons over that box while carrying the footprint's power, so a looser box reads low: turned instances must read
as the same geometry given as world meshes, a ground with a stray vertex must absorb what falls on it, and the
footprint warning must judge the tight box."""
import functools
import math
import re
import warnings

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from test_moved_instances import lane  # noqa: F401  (the fixture: one scene maker per lane)

N_PHOTONS = 20000
LAYERS = np.float32([-5.0, 20.0])


def turn(axis, degrees):
    a = np.asarray(axis, np.float64) / np.linalg.norm(axis)
    t = math.radians(degrees)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + math.sin(t) * k + (1 - math.cos(t)) * k @ k


def xform(linear, shift):
    m = np.zeros((3, 4), np.float64)
    m[:, :3] = linear
    m[:, 3] = shift
    return m.ravel()


def square_mesh(half):
    v = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], np.float64)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def crown_mesh():
    """An ellipsoid crown, longer along x: any turn about z moves its box."""
    s = vx.make_sphere(1.0, np.zeros(3, np.float32), 2)
    return np.asarray(s["vertices"], np.float64) * [2.0, 1.0, 1.5], np.asarray(s["indices"], np.int32)


def normals_of(v):
    return np.tile(np.float32([0, 0, 1]), (len(v), 1))


def optical_scene(make, size, reflectance=0.0):
    """One band: black (or `reflectance`) material 0 under a unit sun at 20 degrees from the zenith; an
    orthographic sensor whose footprint is [0, size) x [0, size)."""
    s = make()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1.0, reflectance]))
    s.add_material(0, 1)
    sun = turn([1, 0, 0], 20.0) @ np.array([0.0, 0.0, 1.0])
    s.set_emitter(0, sun.astype(np.float32), 0)
    s.set_sensor(0, 8, 8, size, size, scenes.look_down(size / 2, size / 2, 50.0))
    return s


def placed(parts, world):
    """parts: (vertices, indices, transform) in float64. `world`: each part's vertices placed and given as a world
    mesh under the identity; else the mesh placed by its instance transform."""
    def fill(s):
        meshes = {}
        for v, t, m in parts:
            if world:
                w = v @ m.reshape(3, 4)[:, :3].T + m.reshape(3, 4)[:, 3]
                s.add_instance_xform(s.add_mesh(w, normals_of(w), t, 0), xform(np.eye(3), [0, 0, 0]))
            else:
                key = id(v)
                if key not in meshes:
                    meshes[key] = s.add_mesh(v, normals_of(v), t, 0)
                s.add_instance_xform(meshes[key], m)
    return fill


def forward(lane, s, **kw):
    if lane.name == "cpu":
        return vx.simulate_forward_cpu(s, 1, 1, LAYERS, N_PHOTONS, 1, **kw)
    if lane.name == "vulkan":
        return s.simulate_forward_radiation(1, 1, LAYERS, N_PHOTONS, 1, **kw)
    return lane.sim.simulate_forward(s, 1, 1, LAYERS, N_PHOTONS, 1, **kw)


def flux(lane, s):
    if lane.name == "cpu":
        return vx.simulate_flux_cpu(s, 1, 1, N_PHOTONS, 1)
    if lane.name == "vulkan":
        return s.simulate_flux(1, 1, N_PHOTONS, 1)
    return lane.sim.simulate_flux(s, 1, 1, N_PHOTONS, 1)


def tilted_square():
    """A square modelled turned 45 degrees in its plane (its box twice its area), turned about a tilted axis."""
    v = np.array([[1.0, 0, 0], [0, 1.0, 0], [-1.0, 0, 0], [0, -1.0, 0]])
    t = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    return [(v, t, xform(turn([1.0, 0.5, 2.0], 45.0) @ turn([1, 0, 0], 45.0), [2.0, 2.0, 3.0]))]


def turned_forest(count=24, seed=4, tilted=True):
    rng = np.random.default_rng(seed)
    v, t = crown_mesh()
    parts = []
    for _ in range(count):
        tilt = turn([rng.normal(), rng.normal(), 4.0], rng.uniform(0, 25) if tilted else 0.0)
        m = tilt @ turn([0, 0, 1], rng.uniform(0, 360)) * rng.uniform(0.7, 1.3)
        parts.append((v, t, xform(m, [rng.uniform(3, 17), rng.uniform(3, 17), rng.uniform(3, 4)])))
    return parts


SCENES = {"45-degree square about a tilted axis": (tilted_square, 4.0),
          "turned, tilted and scaled forest": (turned_forest, 20.0),
          "forest turned about z and scaled": (functools.partial(turned_forest, tilted=False), 20.0)}


def absorbed(lane, fill, size, run):
    s = optical_scene(lane.make, size)
    fill(s)
    s.build()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the footprint covers the scene: no warning
        r = run(lane, s)
    return r, np.concatenate(s.aabb())


@pytest.mark.parametrize("scene", SCENES)
@pytest.mark.parametrize("run,key", [(forward, "grid"), (flux, "downwelling")])
def test_turned_instances_read_as_world_meshes(lane, scene, run, key):
    build, size = SCENES[scene]
    parts = build()
    runs = [absorbed(lane, placed(parts, world), size, run) for world in (False, True)]
    # The same box, to the rounding of the placed vertices.
    np.testing.assert_allclose(runs[0][1], runs[1][1], rtol=0, atol=1e-5 * size)
    got = [float(np.sum(r[key])) for r, _ in runs]
    # One sun photon carries size^2 / N of the footprint's unit power: the absorbed power of a black scene is a
    # binomial count, whose standard error bounds the difference (the two runs' photons are not independent:
    # sharing a seed only narrows it).
    q = size * size / N_PHOTONS
    sigma = math.sqrt(max(got[1], q) * q)
    assert abs(got[0] - got[1]) < 5 * sigma, (lane.name, scene, got)


def test_a_stray_vertex_takes_no_part(lane):
    """A 10 m ground of reflectance 0.006 filling the footprint, with one vertex that no triangle uses 40 m up and
    aside: the box is the ground's, and the ground absorbs 0.994 of the incident light (every photon meets it once:
    the share is exact but for the tallies' rounding)."""
    s = optical_scene(lane.make, 10.0, reflectance=0.006)
    s.set_emitter(0, np.float32([0, 0, 1]), 0)  # at the zenith: every photon over the footprint meets the ground
    v, t = square_mesh(5.0)
    v = np.vstack([v, [[30.0, -30.0, 40.0]]])
    s.add_instance_xform(s.add_mesh(v, normals_of(v), t, 0), xform(np.eye(3), [5.0, 5.0, 0.0]))
    s.build()
    lo, hi = (np.asarray(b, np.float64) for b in s.aabb())
    np.testing.assert_array_equal(np.concatenate([lo, hi]), [0, 0, 0, 10, 10, 0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = forward(lane, s, terrain_instance_id=0)
    share = float(r["terrain"][0]) / 100.0  # the unit sun over the 10 m x 10 m footprint
    assert share == pytest.approx(0.994, abs=1e-4), (lane.name, share)


def test_footprint_warning_judges_the_tight_box(lane):
    """A footprint just wider than the turned square's tight extent draws no warning; one just narrower does, and
    quotes the tight extent."""
    parts = tilted_square()
    v, t, m = parts[0]
    w = v @ m.reshape(3, 4)[:, :3].T + m.reshape(3, 4)[:, 3]
    span = w.max(axis=0) - w.min(axis=0)
    for size, warns in ((max(span[:2]) * 1.01, False), (max(span[:2]) * 0.9, True)):
        s = optical_scene(lane.make, size)
        placed([(v - 0.0, t, xform(m.reshape(3, 4)[:, :3], m.reshape(3, 4)[:, 3] - [*(w.min(axis=0)[:2]), 0]))],
               False)(s)
        s.build()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            forward(lane, s)
        texts = [str(c.message) for c in caught if "footprint" in str(c.message)]
        assert bool(texts) == warns, (lane.name, size, texts)
        if warns:
            quoted = re.search(r"spans ([0-9.e+-]+) x ([0-9.e+-]+)", texts[0])
            np.testing.assert_allclose([float(quoted[1]), float(quoted[2])], span[:2], rtol=1e-3)
