"""Turbid-leaf reverse transport on the CPU (run_turbid_leaf_rrt_cpu): sunlit probability, absorbed shortwave and
the energy budget of a leaf layer against references computed here, argument checks and edge cases."""
import re

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import box_mesh
from test_vulkan_turbid_rrt import (FURNACE_SLABS, SAMPLE_STARTS, assert_faces, assert_furnace, face_sun,
                                   furnace_request, furnace_slab)

SIZE, HEIGHT = 100.0, 1.0


def leaf_box(lad=2.0, blocker=None):
    """One Turbid box [0, 100]^2 x [0, 1] of spherical leaves (medium 0, instance 0), nothing else unless a
    translucent two-sided leaf square `blocker` = (z, rho, tau) is added above it (instance 1)."""
    s = vx.EmbreeSceneManager()
    v, t = box_mesh((0.0, 0.0, 0.0), (SIZE, SIZE, HEIGHT))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0))
    s.add_material(0, -1)
    mmids = [0]
    if blocker is not None:
        z, rho, tau = blocker
        g = vx.make_ground_plane(SIZE, SIZE)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 1), 0.0, 0.0, z)
        s.add_material(13, -1, [rho, tau])
        mmids.append(-1)
    s.set_num_bands(1)
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.0], np.float32), np.array(mmids, np.int32))
    s.build()
    return s


def spherical_normals(rng, n):
    v = rng.normal(size=(n, 3))
    return (v / np.linalg.norm(v, axis=1, keepdims=True)).astype(np.float32)


def run(s, positions, normals, inside=True, bands=1, sun=(1.0,), sky=(0.0,), rho=0.0, tau=0.0, rays=8, depth=16,
        zenith=30.0, **extra):
    n = len(positions)
    mid = np.full(n, 0 if inside else -1, np.int32)
    optics = np.full((1, bands), rho, np.float32), np.full((1, bands), rho, np.float32), np.full((1, bands), tau, np.float32)
    z = np.radians(zenith)
    args = dict(scene=s, positions=positions, normals=normals, medium_ids=mid, instance_ids=np.zeros(n, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=bands, rays_per_sample=rays, max_depth=depth,
                sun_irradiance=np.asarray(sun, np.float32), sky_diffuse_radiance=np.asarray(sky, np.float32),
                medium_reflectance=optics[0], medium_back_reflectance=optics[1], medium_transmittance=optics[2],
                instance_lw_radiance=np.zeros(s.num_instances(), np.float32),
                instance_emissivity=np.zeros(s.num_instances(), np.float32),
                sun_dir_x=np.sin(z), sun_dir_y=0.0, sun_dir_z=np.cos(z))
    args.update(extra)
    return vx.run_turbid_leaf_rrt_cpu(**args)


def central_samples(rng, n, z_lo=0.02, z_hi=0.98):
    p = np.column_stack([rng.uniform(40, 60, n), rng.uniform(40, 60, n), rng.uniform(z_lo, z_hi, n)])
    return p.astype(np.float32)


def test_sunlit_probability_follows_beer_lambert_with_depth():
    s = leaf_box(lad=2.0)
    rng = np.random.default_rng(1)
    p = central_samples(rng, 200)
    for zenith in (0.0, 30.0, 60.0):
        r = run(s, p, spherical_normals(rng, 200), rays=1, depth=1, zenith=zenith)
        assert r["_execution"] == {"backend": "embree", "workflow": "radiation_field_process",
                                   "executor": "embree.cpu.turbid_leaf_rrt", "native": True}
        top, bottom, dtop, dbot, sunlit = r["payload"]
        # G = 1/2 for spherical leaves: exp(-G LAD (H - z) / cos(theta_s)).
        expected = np.exp(-0.5 * 2.0 * (HEIGHT - p[:, 2]) / np.cos(np.radians(zenith)))
        np.testing.assert_allclose(sunlit, expected, rtol=2e-4, atol=1e-6)


def test_black_leaves_absorb_the_attenuated_direct_sun():
    # Black leaves, no sky: every face gets exactly E |n.s| p_sun(z) on its sunlit side, and the layer absorbs
    # E cos(theta_s) (1 - exp(-G LAI / cos(theta_s))) per unit ground area.
    s = leaf_box(lad=2.0)
    rng = np.random.default_rng(2)
    n, E, zen = 4000, 1.3, 40.0
    p = central_samples(rng, n, 0.0005, 0.9995)
    nrm = spherical_normals(rng, n)
    top, bottom, dtop, dbot, sunlit = run(s, p, nrm, sun=(E,), rays=2, zenith=zen)["payload"]
    sun = np.array([np.sin(np.radians(zen)), 0.0, np.cos(np.radians(zen))])
    c = nrm @ sun
    np.testing.assert_allclose((top + bottom)[0], E * np.abs(c) * sunlit, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(np.where(c >= 0, dtop[0], dbot[0]), E * np.abs(c), rtol=1e-5, atol=1e-7)
    assert np.all(np.where(c >= 0, dbot[0], dtop[0]) == 0)
    absorbed = (top + bottom)[0]
    lai = 2.0 * HEIGHT
    mu = np.cos(np.radians(zen))
    layer = lai * absorbed.mean()
    err = lai * absorbed.std() / np.sqrt(n)
    assert abs(layer - E * mu * (1 - np.exp(-0.5 * lai / mu))) < 4 * err


def test_absorbed_never_exceeds_incident_and_the_box_budget_closes():
    s = leaf_box(lad=2.0)
    rng = np.random.default_rng(3)
    rho, tau, E, L, zen = 0.4, 0.3, 1.0, 0.1, 30.0
    n = 3000
    p = central_samples(rng, n, 0.0005, 0.9995)
    nrm = spherical_normals(rng, n)
    # The sky as a constant directional table: radiance L from above the horizon only.
    table = np.full((1, 16, 32), L, np.float32)
    top, bottom, *_ = run(s, p, nrm, sun=(E,), sky_directional_table=table, rho=rho, tau=tau, rays=16, depth=64,
                          zenith=zen)["payload"]
    alpha = 1 - rho - tau
    absorbed = alpha * (top + bottom)[0]
    # Per sample: never above the absorptance times the free-field irradiance of both faces plus everything the
    # layer could scatter onto them (at most the whole incident flux on each face).
    mu = np.cos(np.radians(zen))
    incident = E * mu + np.pi * L
    sun = np.array([np.sin(np.radians(zen)), 0.0, np.cos(np.radians(zen))])
    free = E * np.abs(nrm @ sun) + 2 * np.pi * L
    assert np.all(absorbed <= alpha * (free + 2 * incident) + 1e-6)
    # Budget per unit ground: leaves + reflected out of the top + transmitted out of the bottom = incident.
    m = 400
    above = np.column_stack([rng.uniform(40, 60, m), rng.uniform(40, 60, m), np.full(m, HEIGHT + 0.01)])
    below = np.column_stack([rng.uniform(40, 60, m), rng.uniform(40, 60, m), np.full(m, -0.01)])
    down = np.tile(np.float32([0, 0, -1]), (m, 1))
    up_flux = run(s, above.astype(np.float32), down, inside=False, sun=(E,), sky_directional_table=table, rho=rho,
                  tau=tau, rays=16, depth=64, zenith=zen)["payload"][0][0]
    down_flux = run(s, below.astype(np.float32), -down, inside=False, sun=(E,), sky_directional_table=table, rho=rho,
                    tau=tau, rays=16, depth=64, zenith=zen)["payload"][0][0]
    lai = 2.0 * HEIGHT
    total = lai * absorbed.mean() + up_flux.mean() + down_flux.mean()
    err = np.sqrt((lai * absorbed.std()) ** 2 / n + up_flux.var() / m + down_flux.var() / m)
    assert abs(total - incident) < 4 * err + 0.01 * incident, (total, incident, err)


def test_translucent_surface_between_sample_and_sun():
    s = leaf_box(lad=1.0, blocker=(1.5, 0.2, 0.5))
    p = np.float32([[50, 50, 0.5]])
    nrm = np.float32([[0, 0, 1]])
    top, bottom, dtop, dbot, sunlit = run(s, p, nrm, sun=(2.0,), rays=1, depth=1, zenith=0.0)["payload"]
    assert sunlit[0] == 0 and dtop[0, 0] == 0 and dbot[0, 0] == 0
    # The direct part of top is the sun through the translucent leaf and the half-metre of medium.
    assert top[0, 0] >= 2.0 * 0.5 * np.exp(-0.5 * 0.5) - 1e-5


@pytest.mark.parametrize("case", ["no_samples", "no_rays", "dark_band0", "depth_one_outside"])
def test_edge_cases(case):
    s = leaf_box()
    rng = np.random.default_rng(4)
    p, nrm = central_samples(rng, 5), spherical_normals(rng, 5)
    if case == "no_samples":
        out = run(s, p[:0], nrm[:0], bands=2, sun=(1, 1), sky=(0, 0))["payload"]
        assert [a.shape for a in out] == [(2, 0)] * 4 + [(0,)]
    elif case == "no_rays":
        # Zero rays used to give zeros without a word; the Vulkan run refused them.
        with pytest.raises(ValueError, match="^Embree turbid leaf RRT rays_per_sample must be positive$"):
            run(s, p, nrm, sky=(1.0,), rays=0)
    elif case == "dark_band0":
        out = run(s, p, nrm, bands=2, sun=(0.0, 1.0), sky=(0, 0))["payload"]
        assert np.all(out[4] == 0) and np.any(out[2][1] + out[3][1] > 0)
    else:
        # Crossing the box's faces is no event (a medium split into cells reads as the medium): at depth 1 the rays
        # of a sample below the box see the sky through it, attenuated by Beer's law over the cosine distribution
        # (pi 2 E3(tau), tau = G LAD H = 1), and the open sky below.
        below = np.float32([[50, 50, -0.5]])
        n = 20000
        out = run(s, below, np.float32([[0, 0, 1]]), inside=False, sun=(0.0,), sky=(1.0,), rays=n, depth=1)["payload"]
        through = np.pi * 2 * 0.10969197  # 2 E3(1)
        se = np.pi * np.sqrt(through / np.pi * (1 - through / np.pi) / n)
        assert abs(out[0][0, 0] - through) <= 4 * se and out[1][0, 0] == pytest.approx(np.pi, rel=1e-5)


def test_thermal_mode_black_body_enclosure():
    # Leaves of emissivity e emitting B everywhere inside an optically thick layer: the irradiance is pi B.
    s = leaf_box(lad=40.0)
    p = np.float32([[50, 50, 0.5]])
    B = 10.0
    out = run(s, p, np.float32([[0, 0, 1]]), sun=(0.0,), sky=(0.0,), rays=64, depth=64, thermal_mode=True,
              instance_lw_radiance=np.float32([B]), instance_emissivity=np.float32([1.0]))["payload"]
    assert out[0][0, 0] == pytest.approx(np.pi * B, rel=0.02)


@pytest.mark.parametrize("lad,height", FURNACE_SLABS)
def test_lossless_slab_furnace(lad, height):
    # Lossless leaves in a slab over a white ground under a uniform radiance of 1: every path ends in that
    # radiance, so no face gets anything but pi, however dense and thin the slab.
    s = furnace_slab(vx.EmbreeSceneManager, lad, height)
    assert_furnace(vx.run_turbid_leaf_rrt_cpu(s, **furnace_request(s, height, n=2000))["payload"])


@pytest.mark.parametrize("case", SAMPLE_STARTS)
def test_sample_rays_start_on_the_right_side(case):
    # Samples inside a dense slab 300 m out within a few 1e-5 m of its faces walk with its medium from the point
    # itself (pi on every face under a uniform radiance of 1); samples on a surface outside media clear it.
    s, req, top, bottom = SAMPLE_STARTS[case](vx.EmbreeSceneManager)
    assert_faces(vx.run_turbid_leaf_rrt_cpu(s, **req)["payload"], top, bottom)


def test_sunlit_probability_near_the_slab_faces():
    # The sun ray of a sample just inside a face crosses the slab above the sample itself, with no sampling; a sun
    # low enough that rounding would move many starts downwards, some across the bottom face.
    s, req, expected = face_sun(vx.EmbreeSceneManager)
    np.testing.assert_allclose(vx.run_turbid_leaf_rrt_cpu(s, **req)["payload"][4], expected, rtol=2e-4)


BAD = [
    (dict(positions=np.zeros((2, 4), np.float32)), "positions must have shape \\[n_leaf_samples, 3\\]"),
    (dict(normals=np.zeros((3, 3), np.float32)), "normals must have the same \\[n_leaf_samples, 3\\] shape"),
    (dict(medium_ids=np.zeros(3, np.int32)), "medium_ids must have shape \\[n_leaf_samples\\]"),
    (dict(instance_ids=np.zeros((2, 1), np.int32)), "instance_ids must have shape \\[n_leaf_samples\\]"),
    (dict(active_medium_offsets=np.zeros(2, np.int32)), "active_medium_offsets must have shape \\[n_leaf_samples \\+ 1\\]"),
    (dict(n_bands=0), "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros((1, 32, 16), np.float32)), "sky_directional_table must have shape"),
    (dict(active_medium_offsets=np.int32([0, 2, 1])), "active_medium_offsets must be non-decreasing"),
    (dict(active_medium_ids=np.zeros(1, np.int32)), "active medium and instance arrays must be matching 1D arrays"),
    (dict(sun_irradiance=np.zeros(0, np.float32)), "sun_irradiance must have shape \\[n_bands\\]"),
    (dict(sky_diffuse_radiance=np.zeros(2, np.float32)), "sky_diffuse_radiance must have shape \\[n_bands\\]"),
    (dict(medium_reflectance=np.zeros((2, 1), np.float32)), "medium_back_reflectance must match medium_reflectance"),
    (dict(medium_transmittance=np.zeros((1, 2), np.float32)), "medium_transmittance must match medium_reflectance"),
    (dict(medium_reflectance=np.zeros((2, 1), np.float32), medium_back_reflectance=np.zeros((2, 1), np.float32),
          medium_transmittance=np.zeros((2, 1), np.float32)), "medium optics row count must match scene media"),
    (dict(thermal_mode=True, instance_emissivity=np.zeros(3, np.float32)),
     "thermal instance arrays must match num_instances"),
]


@pytest.mark.parametrize("bad,text", BAD)
def test_argument_checks(bad, text):
    s = leaf_box()
    bad = dict(bad)
    p = bad.pop("positions", np.float32([[50, 50, 0.5], [50, 50, 0.2]]))
    nrm = bad.pop("normals", np.float32([[0, 0, 1], [0, 0, 1]]))
    with pytest.raises(RuntimeError, match=text):
        run(s, p, nrm, **bad)


@pytest.mark.parametrize("thermal", [False, True])
def test_instance_arrays_are_checked_in_every_mode(thermal):
    # A thermal run reads them: a NaN taken outside thermal mode would wait for the first one. None is no values
    # (NumPy reads it as one NaN), and a finite emissivity outside [0, 1] is clamped by the transport.
    s = leaf_box()
    p, n = np.float32([[50, 50, 0.5]]), np.float32([[0, 0, 1]])
    for name, bad, text in (("instance_lw_radiance", np.nan, "instance_lw_radiance must be finite and non-negative"),
                            ("instance_lw_radiance", -1.0, "instance_lw_radiance must be finite and non-negative"),
                            ("instance_emissivity", np.inf, "instance_emissivity[0] is inf: emissivities (clamped to "
                                                            "[0, 1]) must be finite")):
        with pytest.raises(ValueError, match=re.escape(text)):
            run(s, p, n, thermal_mode=thermal, **{name: np.float32([bad])})
    run(s, p, n, thermal_mode=thermal, instance_emissivity=np.float32([1.5]))
    if not thermal:
        run(s, p, n, instance_lw_radiance=None, instance_emissivity=None)


def test_directional_table_none_passes_and_unbuilt_scene_refused():
    s = leaf_box()
    p = np.float32([[50, 50, 0.5]])
    run(s, p, np.float32([[0, 0, 1]]), sky_directional_table=None)
    table = np.ones((1, 16, 32), np.float32)
    out = run(s, np.float32([[50, 50, 1.5]]), np.float32([[0, 0, 1]]), inside=False, sun=(0.0,),
              sky_directional_table=table, rays=16, depth=1)["payload"]
    assert out[0][0, 0] == pytest.approx(np.pi, rel=1e-4)
    with pytest.raises(RuntimeError, match="build the scene"):
        run(vx.EmbreeSceneManager(), p, np.float32([[0, 0, 1]]), medium_reflectance=np.zeros((0, 1), np.float32),
            medium_back_reflectance=np.zeros((0, 1), np.float32), medium_transmittance=np.zeros((0, 1), np.float32))
