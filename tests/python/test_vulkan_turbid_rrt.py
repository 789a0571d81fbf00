"""VulkanSceneManager.run_turbid_leaf_rrt_gpu held to the CPU Turbid-leaf reverse transport on a Turbid box
and a canopy of Turbid crowns.

Agreement: per sample, band and face, |vulkan - cpu| <= 4 sqrt(2 x_max m / R) + 1e-4 m, the Monte Carlo bound
of an R-ray mean of values in [0, x_max] with mean m; the direct parts and sunlit probabilities (one shadow
ray, no sampling) to 1e-4. Both back ends draw ray j of band b of sample s from the same stream, so they
usually agree far closer. Absorbed shortwave, (1 - rho - tau) times the diffuse and direct irradiance the
results hold, never exceeds (1 - rho - tau) times the irradiance: the direct part never exceeds the total.
"""
import functools
import math
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

SUN = (0.35, 0.1, 0.93)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def leaf_box(make_scene, lad=1.5, size=20.0, height=2.0, ground=0.2, corner=0.0, plate=None):
    """A Turbid box [corner, corner + size]^2 x [0, height] of spherical leaves (medium 0, instance 0) over a
    Lambertian ground of reflectance `ground` (instance 1); `plate` = (z, rho, tau): a two-sided transmitting
    square as wide over it (instance 2)."""
    s = make_scene()
    v, t = scenes.box_mesh((corner, corner, 0.0), (corner + size, corner + size, height))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    g, gt = scenes.square(size, -0.01, cx=corner + size / 2, cy=corner + size / 2)
    s.add_instance(s.add_mesh(g, np.zeros((0, 3), np.float32), gt, 1), 0.0, 0.0, 0.0)
    s.add_material(0, -1)
    s.add_material(0, -1, [ground])
    if plate is not None:
        z, rho, tau = plate
        p, pt = scenes.square(size, z, cx=corner + size / 2, cy=corner + size / 2)
        s.add_instance(s.add_mesh(p, np.zeros((0, 3), np.float32), pt, 2), 0.0, 0.0, 0.0)
        s.add_material(13, -1, [rho, tau])
    s.set_num_bands(2)
    s.upload_spectral_params(np.zeros(0, np.float32))
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.0], np.float32), np.array([0, -1] + [-1] * (plate is not None), np.int32))
    s.build()
    return s


def box_samples(n, seed=3, size=20.0, height=2.0):
    rng = np.random.default_rng(seed)
    p = np.column_stack([rng.uniform(0.3, 0.7, n) * size, rng.uniform(0.3, 0.7, n) * size,
                         rng.uniform(0.05, 0.95, n) * height]).astype(np.float32)
    nrm = rng.normal(size=(n, 3))
    nrm = (nrm / np.linalg.norm(nrm, axis=1, keepdims=True)).astype(np.float32)
    return p, nrm, np.zeros(n, np.int32), np.zeros(n, np.int32)


def crown_samples(n_per, trees=2, spacing=4.0, seed=7):
    """Points inside the crowns of scenes.canopy(trees, trees) (its random placement replayed), each with
    medium 0 and its crown's instance (instances: ground, then trunk and crown per tree)."""
    rng = np.random.default_rng(seed)
    pick = np.random.default_rng(11)
    pos, inst = [], []
    k = 1
    for i in range(trees):
        for j in range(trees):
            x = (i + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            y = (j + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            scale = rng.uniform(0.8, 1.3)
            c, r = np.array([x, y, 2.8 * scale]), 1.3 * scale
            d = pick.normal(size=(n_per, 3))
            d /= np.linalg.norm(d, axis=1, keepdims=True)
            pos.append(c + d * r * 0.8 * pick.uniform(0, 1, (n_per, 1)) ** (1 / 3))
            inst += [k + 1] * n_per
            k += 2
    p = np.concatenate(pos).astype(np.float32)
    nrm = pick.normal(size=(len(p), 3))
    nrm = (nrm / np.linalg.norm(nrm, axis=1, keepdims=True)).astype(np.float32)
    return p, nrm, np.zeros(len(p), np.int32), np.array(inst, np.int32)


def both(cpu_scene, vk_scene, samples, bands, rays=32, depth=8, rho=0.3, tau=0.2, sun=800.0, sky=40.0, **extra):
    p, nrm, mid, iid = samples
    n, I = len(p), vk_scene.num_instances()
    optics = (np.full((1, bands), rho, np.float32), np.full((1, bands), rho * 0.8, np.float32),
              np.full((1, bands), tau, np.float32))
    args = dict(positions=p, normals=nrm, medium_ids=mid, instance_ids=iid,
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=bands, rays_per_sample=rays, max_depth=depth,
                sun_irradiance=np.linspace(sun, sun / 2, bands).astype(np.float32),
                sky_diffuse_radiance=np.full(bands, sky, np.float32), medium_reflectance=optics[0],
                medium_back_reflectance=optics[1], medium_transmittance=optics[2],
                instance_lw_radiance=np.zeros(I, np.float32), instance_emissivity=np.full(I, 0.97, np.float32),
                sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])
    args.update(extra)
    cpu = vx.run_turbid_leaf_rrt_cpu(cpu_scene, **args)
    vk = vk_scene.run_turbid_leaf_rrt_gpu(**args)
    assert vk["_execution"] == {"backend": "vulkan", "workflow": "radiation_field_process",
                                "executor": "vulkan.ray_query.turbid_leaf_rrt", "native": True}
    return cpu["payload"], vk["payload"], rays


# Lossless leaves (rho + tau = 1 on both faces) in Turbid slabs of LAI 2 over a white ground, a few hundred metres
# from the origin, under a uniform radiance of 1 from every direction and no sun: every path ends in that
# radiance, so each face of each sample gets exactly pi whatever the leaf area density. A path that steps across
# the slab's face from a leaf collision near it keeps the wrong media and is lost; the thin dense slab (a free
# path of 0.1 m) loses some 0.3 % of its paths that way, the LAD 2 slab some 0.03 %.
FURNACE_SLABS = [(0.2, 10.0), (2.0, 1.0), (20.0, 0.1)]  # leaf area density, height
FURNACE_CORNER, FURNACE_SIZE = 300.0, 10.0


def furnace_slab(make_scene, lad, height):
    return leaf_box(make_scene, lad=lad, size=FURNACE_SIZE, height=height, ground=1.0, corner=FURNACE_CORNER)


def furnace_request(scene, height, n=500, rays=16):
    """Samples well inside the slab, random leaf normals."""
    rng = np.random.default_rng(12)
    lo, hi = FURNACE_CORNER + 0.3 * FURNACE_SIZE, FURNACE_CORNER + 0.7 * FURNACE_SIZE
    p = np.column_stack([rng.uniform(lo, hi, n), rng.uniform(lo, hi, n),
                         rng.uniform(0.02, 0.98, n) * height]).astype(np.float32)
    nrm = rng.normal(size=(n, 3))
    nrm = (nrm / np.linalg.norm(nrm, axis=1, keepdims=True)).astype(np.float32)
    I = scene.num_instances()
    return dict(positions=p, normals=nrm, medium_ids=np.zeros(n, np.int32), instance_ids=np.zeros(n, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=rays, max_depth=256,
                sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.ones(1, np.float32),
                medium_reflectance=np.full((1, 1), 0.6, np.float32),
                medium_back_reflectance=np.full((1, 1), 0.6, np.float32),
                medium_transmittance=np.full((1, 1), 0.4, np.float32), instance_lw_radiance=np.zeros(I, np.float32),
                instance_emissivity=np.zeros(I, np.float32), sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])


def assert_furnace(result):
    top, bottom = result[0][0].astype(np.float64), result[1][0].astype(np.float64)
    lost = 1 - np.concatenate([top, bottom]) / np.pi
    assert np.max(np.abs(lost)) < 2e-5, (lost.mean(), np.count_nonzero(lost > 1e-3))


# Where a sample's rays start. Samples inside the dense furnace slab (its medium given) within a few 1e-5 m of its
# faces, where the coordinates' rounding at 300 m reaches some 1e-4 m: a ray started across a face would walk with
# the slab's medium outside it (or none inside), never reaching the sky, and its face would read 0 instead of pi.
# Samples outside every medium on the top face of a black box, rotated, 300 m out: their rays must clear the face
# they lie on, to see the sky above (pi) and the box below (0).
FACE_DEPTHS = (1e-5, 2e-5, 4e-5)
FACE_SLAB = FURNACE_SLABS[2]


def face_samples(height, n=300, seed=5):
    """Points at FACE_DEPTHS under the slab's top face and above its bottom face, random leaf normals."""
    rng = np.random.default_rng(seed)
    d = np.resize(np.float32(FACE_DEPTHS), n)
    z = np.where(np.arange(n) % 2 == 0, d, np.float32(height) - d)
    lo, hi = FURNACE_CORNER + 0.3 * FURNACE_SIZE, FURNACE_CORNER + 0.7 * FURNACE_SIZE
    p = np.column_stack([rng.uniform(lo, hi, n), rng.uniform(lo, hi, n), z]).astype(np.float32)
    nrm = rng.normal(size=(n, 3))
    return p, (nrm / np.linalg.norm(nrm, axis=1, keepdims=True)).astype(np.float32)


def face_furnace(make_scene, n=300, rays=16):
    """The furnace slab of LAD 20 and samples near its faces: (scene, request, expected top, expected bottom)."""
    lad, height = FACE_SLAB
    s = furnace_slab(make_scene, lad, height)
    req = furnace_request(s, height, n=n, rays=rays)
    req["positions"], req["normals"] = face_samples(height, n)
    return s, req, np.pi, np.pi


def add_far_medium_and_build(s, lo, hi):
    """A black material for the scene's surfaces, a Turbid box [lo, hi] out of the samples' reach (which makes the
    scene one that every lane takes), one band; then the build."""
    m, mt = scenes.box_mesh(lo, hi)
    s.add_instance(s.add_mesh(m, np.zeros((0, 3), np.float32), mt, 1), 0.0, 0.0, 0.0)
    s.add_material(0, -1, [0.0])
    s.add_material(0, -1)
    s.set_num_bands(1)
    s.upload_spectral_params(np.zeros(0, np.float32))
    s.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    s.build()


def black_box_face(make_scene, n=200, rays=16, seed=6, centre=(300.0, 300.0, 5.0), below=1000.0):
    """A black box of side 2 m centred at `centre`, turned about (1, 2, 3) by 0.5 rad, under a uniform radiance of
    1; samples on its top face (medium -1) with its normal. A Turbid box `below` m under it, out of the samples'
    reach, makes the scene one that every lane takes."""
    axis = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rot = np.eye(3) + np.sin(0.5) * k + (1 - np.cos(0.5)) * k @ k
    v, t = scenes.box_mesh((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
    v = (v.astype(np.float64) @ rot.T + centre).astype(np.float32)
    s = make_scene()
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    x, y, z = centre
    add_far_medium_and_build(s, (x - 1.0, y - 1.0, z - below), (x + 1.0, y + 1.0, z - below + 1.0))
    rng = np.random.default_rng(seed)
    a, b, c = (v[t[2:4, i]].astype(np.float64) for i in range(3))  # the top face's two triangles
    u, w = rng.uniform(0, 1, (2, n))
    flip = u + w > 1
    u, w = np.where(flip, 1 - u, u), np.where(flip, 1 - w, w)
    tri = rng.integers(0, 2, n)
    p = a[tri] + u[:, None] * (b[tri] - a[tri]) + w[:, None] * (c[tri] - a[tri])
    nrm = np.tile((rot @ (0.0, 0.0, 1.0)).astype(np.float32), (n, 1))
    I = s.num_instances()
    req = dict(positions=p.astype(np.float32), normals=nrm, medium_ids=np.full(n, -1, np.int32),
               instance_ids=np.full(n, -1, np.int32), active_medium_offsets=np.zeros(n + 1, np.int32),
               active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
               rays_per_sample=rays, max_depth=8, sun_irradiance=np.zeros(1, np.float32),
               sky_diffuse_radiance=np.ones(1, np.float32), medium_reflectance=np.zeros((1, 1), np.float32),
               medium_back_reflectance=np.zeros((1, 1), np.float32), medium_transmittance=np.zeros((1, 1), np.float32),
               instance_lw_radiance=np.zeros(I, np.float32), instance_emissivity=np.zeros(I, np.float32),
               sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])
    return s, req, np.pi, 0.0


FAR = (2100.0, -1700.0, 900.0)  # the far triangles' instance translation


def far_centroids(make_scene, n=400, rays=16, seed=8):
    """n black triangles about 1 m across on 100 m of the plane of normal (0.3, -0.5, 0.81) through the origin, one
    mesh placed by an instance 2.9 km out (FAR), under a uniform radiance of 1; a sample at each triangle's centroid
    as the scene holds it (its world corners, rounded), medium -1, with its normal: a ray that leaves it must not
    meet its own triangle again, so both faces read pi. There a move off the plane by the rounding of the normal
    alone (a float step) leaves some centroids behind it. The triangles lie in one plane, so none sees another. A
    Turbid box far from them makes the scene one that every lane takes."""
    rng = np.random.default_rng(seed)
    nrm = np.array([0.3, -0.5, 0.81])
    nrm /= np.linalg.norm(nrm)
    e1 = np.cross(nrm, (0.0, 0.0, 1.0))
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(nrm, e1)
    centre = rng.uniform(-50.0, 50.0, (n, 1)) * e1 + rng.uniform(-50.0, 50.0, (n, 1)) * e2
    corners = rng.uniform(-0.7, 0.7, (n, 3, 2))
    v = (centre[:, None, :] + corners[..., :1] * e1 + corners[..., 1:] * e2).astype(np.float32)
    # each triangle wound so that its normal is +nrm
    ng = np.cross(v[:, 1].astype(np.float64) - v[:, 0], v[:, 2].astype(np.float64) - v[:, 0])
    flip = ng @ nrm < 0
    v[flip] = v[flip][:, ::-1]
    s = make_scene()
    t = np.arange(3 * n, dtype=np.int32).reshape(n, 3)
    s.add_instance(s.add_mesh(v.reshape(-1, 3), np.zeros((0, 3), np.float32), t, 0), *FAR)
    add_far_medium_and_build(s, (-9000.0, -9000.0, -9000.0), (-8998.0, -8998.0, -8998.0))
    w = (v + np.float32(FAR)).astype(np.float32)  # the world corners, each rounded once as the scene rounds them
    p = (w[:, 0] + w[:, 1] + w[:, 2]) * np.float32(0.33333334)
    I = s.num_instances()
    req = dict(positions=p.astype(np.float32), normals=np.tile(nrm.astype(np.float32), (n, 1)),
               medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
               active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
               active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=rays, max_depth=8,
               sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.ones(1, np.float32),
               medium_reflectance=np.zeros((1, 1), np.float32), medium_back_reflectance=np.zeros((1, 1), np.float32),
               medium_transmittance=np.zeros((1, 1), np.float32), instance_lw_radiance=np.zeros(I, np.float32),
               instance_emissivity=np.zeros(I, np.float32), sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])
    return s, req, np.pi, np.pi


# The black box also as a small scene far out (traced about itself, its medium 10 m under it), 2.5 km out and 3 km
# along x alone: a sample given on its face lies off it by a rounding of its user coordinates (1e-4 m there), which
# its move off the face must cover, not the rounding of its traced ones (most samples started inside the box).
SAMPLE_STARTS = {"in media near the faces": face_furnace, "on a surface outside media": black_box_face,
                 "on a small surface 2.5 km out": functools.partial(black_box_face, centre=(2500.0, 1500.0, 100.0),
                                                                    below=10.0),
                 "on a small surface 3 km along x": functools.partial(black_box_face, centre=(3000.0, 0.0, 0.0),
                                                                      below=10.0),
                 "on surfaces 3 km out": far_centroids}


def face_sun(make_scene, n=300, zenith=70.0):
    """The samples near the slab's faces under a low sun, one ray each: (scene, request, the Beer-Lambert sunlit
    probability from each sample's own point, exp(-G LAD (H - z) / cos(theta_s)) with G = 1/2)."""
    lad, height = FACE_SLAB
    s = furnace_slab(make_scene, lad, height)
    req = furnace_request(s, height, n=n, rays=1)
    p, nrm = face_samples(height, n)
    z = np.radians(zenith)
    req.update(positions=p, normals=nrm, sun_irradiance=np.ones(1, np.float32), max_depth=1,
               sun_dir_x=np.sin(z), sun_dir_y=0.0, sun_dir_z=np.cos(z))
    return s, req, np.exp(-0.5 * lad * (height - p[:, 2].astype(np.float64)) / np.cos(z))


def assert_faces(result, top, bottom):
    """Every sample's faces read the expected values (the sums of R equal radiances times pi / R)."""
    for got, want in ((result[0][0], top), (result[1][0], bottom)):
        wrong = np.abs(got.astype(np.float64) - want) > 2e-5 * np.pi
        assert not np.any(wrong), (np.count_nonzero(wrong), got[wrong][:5])


def assert_agree(cpu, vk, rays, x_max):
    for a, b in zip(cpu[:2], vk[:2]):
        a, b = a.astype(np.float64), b.astype(np.float64)
        assert a.shape == b.shape
        m = np.maximum(np.abs(a), np.abs(b))
        bound = 4 * np.sqrt(2 * x_max * m / rays) + 1e-4 * m + 1e-5
        assert np.all(np.abs(a - b) <= bound), np.max(np.abs(a - b) - bound)
    for a, b in zip(cpu[2:], vk[2:]):
        np.testing.assert_allclose(b, a, rtol=1e-4, atol=1e-5)


def assert_budget(result):
    """The direct part never exceeds the face's total: the diffuse part, and so what a leaf absorbs beyond
    (1 - rho - tau) times the irradiance, is never negative."""
    top, bottom, dtop, dbot, sunlit = result
    assert np.all(top >= 0) and np.all(bottom >= 0)
    assert np.all(sunlit * dtop <= top * (1 + 1e-5) + 1e-5)
    assert np.all(sunlit * dbot <= bottom * (1 + 1e-5) + 1e-5)
    assert np.all((sunlit >= 0) & (sunlit <= 1))


@pytest.mark.parametrize("sky_table", [False, True])
def test_turbid_box_agrees_with_cpu(vk_make, sky_table):
    cpu_s, vk_s = leaf_box(vx.EmbreeSceneManager), leaf_box(vk_make)
    extra = {}
    if sky_table:
        zen = (np.arange(16) + 0.5)[None, :, None] / 16
        extra["sky_directional_table"] = (30.0 * (1 + zen) * np.ones((2, 16, 32))).astype(np.float32)
    cpu, vk, rays = both(cpu_s, vk_s, box_samples(40), 2, **extra)
    assert_agree(cpu, vk, rays, x_max=800.0 + 2 * math.pi * 60.0)
    assert_budget(vk)
    assert np.any(vk[4] > 0.05) and np.any(vk[4] < 0.95)


def test_turbid_box_under_a_translucent_plate_agrees_with_cpu(vk_make):
    # Paths from the leaves reach the plate from below while the sun lights it from above: each such vertex adds
    # the sun the plate transmits, along a sun ray leaving from the sun's side. No sky. The lanes draw the same
    # paths, so each sample's difference is float rounding and the mean difference is held to 4 of its standard
    # errors (before, sun rays from the side the path arrived on crossed the plate: 25 % less, 10 of them).
    plate = (2.5, 0.2, 0.5)
    cpu, vk, rays = both(leaf_box(vx.EmbreeSceneManager, plate=plate), leaf_box(vk_make, plate=plate),
                         box_samples(40), 2, sky=0.0)
    for a, b in zip(cpu[:2], vk[:2]):
        d = a.astype(np.float64) - b
        assert abs(d.mean()) <= 4 * d.std() / np.sqrt(d.size) + 1e-4 * abs(a).mean(), (d.mean(), d.std())
    assert_budget(vk)


def test_turbid_crown_canopy_agrees_with_cpu(vk_make):
    cpu_s = scenes.canopy(2, 2, sphere_subdiv=2, pixels=8, bands=2, turbid_crowns=True)[0]
    vk_s = scenes.canopy(2, 2, sphere_subdiv=2, pixels=8, bands=2, turbid_crowns=True, make_scene=vk_make)[0]
    cpu, vk, rays = both(cpu_s, vk_s, crown_samples(8), 2, rays=32, sun=1.0, sky=0.05)
    assert_agree(cpu, vk, rays, x_max=1.0 + 2 * math.pi * 0.05)
    assert_budget(vk)


def test_thermal_mode_agrees_with_cpu(vk_make):
    cpu_s, vk_s = leaf_box(vx.EmbreeSceneManager), leaf_box(vk_make)
    lw = np.array([120.0, 90.0], np.float32)
    cpu, vk, rays = both(cpu_s, vk_s, box_samples(24), 1, sun=0.0, sky=80.0, thermal_mode=True,
                         instance_lw_radiance=lw, instance_emissivity=np.array([0.95, 0.9], np.float32))
    assert_agree(cpu, vk, rays, x_max=math.pi * 200.0)


@pytest.mark.parametrize("lad,height", FURNACE_SLABS)
def test_lossless_slab_furnace(vk_make, lad, height):
    s = furnace_slab(vk_make, lad, height)
    assert_furnace(s.run_turbid_leaf_rrt_gpu(**furnace_request(s, height))["payload"])


@pytest.mark.parametrize("case", SAMPLE_STARTS)
def test_sample_rays_start_on_the_right_side(vk_make, case):
    s, req, top, bottom = SAMPLE_STARTS[case](vk_make)
    assert_faces(s.run_turbid_leaf_rrt_gpu(**req)["payload"], top, bottom)


def test_sunlit_probability_near_the_slab_faces(vk_make):
    s, req, expected = face_sun(vk_make)
    np.testing.assert_allclose(s.run_turbid_leaf_rrt_gpu(**req)["payload"][4], expected, rtol=2e-4)


def test_bad_input_is_refused(vk_make):
    # The entry point checks its arguments by the rule of the CPU entry point (shapes: RuntimeError with the
    # entry points' texts); what is left to the native run keeps its own texts.
    s = leaf_box(vk_make)
    p, nrm, mid, iid = box_samples(3)
    base = dict(positions=p, normals=nrm, medium_ids=mid, instance_ids=iid,
                active_medium_offsets=np.zeros(4, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=2, rays_per_sample=2, max_depth=2,
                sun_irradiance=np.ones(2, np.float32), sky_diffuse_radiance=np.ones(2, np.float32),
                medium_reflectance=np.full((1, 2), 0.3, np.float32),
                medium_back_reflectance=np.full((1, 2), 0.3, np.float32),
                medium_transmittance=np.full((1, 2), 0.2, np.float32), instance_lw_radiance=np.zeros(0, np.float32),
                instance_emissivity=np.zeros(0, np.float32))
    # No samples: five empty arrays.
    empty = s.run_turbid_leaf_rrt_gpu(**dict(base, positions=np.zeros((0, 3)), normals=np.zeros((0, 3)),
                                             medium_ids=np.zeros(0), instance_ids=np.zeros(0),
                                             active_medium_offsets=np.zeros(1)))["payload"]
    assert [a.shape for a in empty] == [(2, 0)] * 4 + [(0,)]
    three = np.full((3, 2), 0.3, np.float32)
    cases = [
        (dict(positions=p[:, :2]), RuntimeError, "positions must have shape [n_leaf_samples, 3]"),
        (dict(active_medium_offsets=np.zeros(3, np.int32)), RuntimeError,
         "active_medium_offsets must have shape [n_leaf_samples + 1]"),
        (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
        (dict(sky_directional_table=np.ones((2, 32, 16))), RuntimeError,
         "sky_directional_table must have shape [n_bands, 16, 32]"),
        (dict(n_bands=33, sun_irradiance=np.ones(33), sky_diffuse_radiance=np.ones(33),
              **{k: np.full((1, 33), 0.3, np.float32)
                 for k in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance")}),
         ValueError, "Vulkan turbid leaf RRT supports 1 to 32 bands"),
        (dict(rays_per_sample=0), ValueError, "Vulkan turbid leaf RRT rays_per_sample must be positive"),
        (dict(max_depth=0), ValueError, "Vulkan turbid leaf RRT max_depth must be positive"),
        (dict(active_medium_ids=np.zeros(1, np.int32)), RuntimeError,
         "active medium and instance arrays must be matching 1D arrays"),
        (dict(medium_reflectance=np.ones(7, np.float32)), RuntimeError,
         "medium_reflectance must have shape [n_media, n_bands]"),
        # Rows beyond the scene's media used to be passed unread.
        (dict(medium_reflectance=three, medium_back_reflectance=three, medium_transmittance=three), RuntimeError,
         "medium optics row count must match scene media"),
        (dict(sun_irradiance=np.ones(1, np.float32)), RuntimeError, "sun_irradiance must have shape [n_bands]"),
        (dict(thermal_mode=True, instance_lw_radiance=np.ones(3, np.float32)), RuntimeError,
         "thermal instance arrays must match num_instances"),
        (dict(thermal_mode=True, instance_emissivity=np.ones(1, np.float32)), RuntimeError,
         "thermal instance arrays must match num_instances"),
        (dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), ValueError,
         "Vulkan turbid leaf RRT sun direction must be non-zero"),
    ]
    for over, kind, text in cases:
        with pytest.raises(kind, match=re.escape(text)):
            s.run_turbid_leaf_rrt_gpu(**dict(base, **over))
    # Outside thermal mode the instance arrays are not read, whatever their length (as on the CPU).
    out = s.run_turbid_leaf_rrt_gpu(**dict(base, instance_lw_radiance=np.ones(3, np.float32),
                                           medium_ids=np.array([0, -1, -1], np.int32)))
    assert all(np.all(np.isfinite(a)) for a in out["payload"])
    unbuilt = leaf_box(vk_make)
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=re.escape("meshes or instances were added after the last build, which its structures do not hold: call build()")):
        unbuilt.run_turbid_leaf_rrt_gpu(**base)


def test_a_forest_of_ten_thousand_turbid_crowns_needs_no_table_per_placed_triangle(vk_make):
    """10,000 Turbid crowns of 20,480 triangles on a 15 m grid under a uniform sky of 1 and no sun: without surface
    temperatures the run keeps no temperature or emissivity table per placed triangle (two of 0.8 GB, past the
    device's buffer range). Lossless leaves inside a crown, with no ground, see the sky whole: pi on each face."""
    s = vk_make()
    crown = vx.make_sphere(2.0, np.float32([0, 0, 0]), 5)
    s.add_mesh(crown["vertices"], np.zeros((0, 3), np.float32), crown["indices"], 0)
    k = np.arange(10000)
    xf = np.zeros((10000, 12), np.float32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
    xf[:, 3], xf[:, 7], xf[:, 11] = 15.0 * (k % 100), 15.0 * (k // 100), 3.0
    s.add_instances_xform(0, xf)
    s.add_material(0, -1)
    s.set_num_bands(1)
    s.upload_spectral_params(np.zeros(0, np.float32))
    s.set_optical_turbid_media(np.float32([0.5]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    s.build()
    req = furnace_request(s, 1.0, n=16, rays=16)
    rng = np.random.default_rng(5)
    req["positions"] = (rng.uniform(-0.5, 0.5, (16, 3)) + [0.0, 0.0, 3.0]).astype(np.float32)
    top = s.run_turbid_leaf_rrt_gpu(**req)["payload"][0][0].astype(np.float64)
    np.testing.assert_allclose(top, np.pi, rtol=1e-4)
