"""CPU backward radiance images and BRF against analytic cases."""
import os
import subprocess
import sys

import numpy as np
import pytest

import vexa_gpu as vx

sys.path.insert(0, os.path.dirname(__file__))
import scenes  # noqa: E402

ALL_OUTPUTS = ("radiance", "standard_error", "event_aov", "scattering_order")


def assert_within_se(value, expected, se, n_se=4.0, floor=1e-5):
    tol = n_se * np.asarray(se) + floor * np.maximum(1.0, np.abs(expected))
    assert np.all(np.abs(np.asarray(value) - expected) <= tol), (value, expected, se)


@pytest.mark.parametrize("rho", [[0.2, 0.6], [0.0, 0.0], [0.9, 0.05]])
def test_lambertian_plane_radiance_every_pixel(rho):
    s, expected = scenes.lambertian_plane(rho)
    r = vx.simulate_cpu(s, spp=4, outputs=ALL_OUTPUTS)
    img = r["payload"]
    assert img.shape == (16, 16, 2)
    assert_within_se(img, expected[None, None, :], r["standard_error"])
    if not any(rho):
        assert np.all(img == 0.0)
    # Every contribution lands in one event plane and one order slot.
    ev = sum(r["event_aov"][k] for k in ("surface", "medium", "environment", "emission"))
    np.testing.assert_allclose(ev, img, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(r["scattering_order"].sum(axis=0), img, rtol=1e-5, atol=1e-7)
    assert r["scattering_order"].shape == (2, 16, 16, 2)
    assert np.all(r["scattering_order"][0] == 0.0)  # the plane hides the sky from the camera
    assert np.all(r["event_aov"]["medium"] == 0.0) and np.all(r["event_aov"]["emission"] == 0.0)
    assert r["_execution"] == {"backend": "embree", "workflow": "optical_backward",
                               "executor": "embree.cpu.optical_backward", "native": True}


def test_canopy_event_and_order_planes_sum_to_radiance():
    s, _ = scenes.canopy(trees_x=2, trees_y=2, sphere_subdiv=2, pixels=16, bands=2)
    r = vx.simulate_cpu(s, spp=4, outputs=ALL_OUTPUTS, max_output_order=1)
    img = r["payload"]
    ev = sum(r["event_aov"][k] for k in ("surface", "medium", "environment", "emission"))
    np.testing.assert_allclose(ev, img, rtol=1e-4, atol=1e-6)
    assert r["scattering_order"].shape == (3, 16, 16, 2)
    np.testing.assert_allclose(r["scattering_order"].sum(axis=0), img, rtol=1e-4, atol=1e-6)
    assert r["scattering_order"][2].sum() > 0.0  # multiple scattering between crowns and soil


@pytest.mark.parametrize("direction", [(0, 0, 1), (1, 0, 1), (3, 4, 100), (-0.4, 0.7, 0.6)])
def test_lambertian_plane_brf_equals_reflectance(direction):
    rho = np.array([0.3, 0.7], np.float32)
    s, _ = scenes.lambertian_plane(rho)
    r = vx.simulate_brf_cpu(s, np.array(direction, np.float32), 1000)
    assert r["brf"].shape == (1, 2)
    np.testing.assert_allclose(r["brf"][0], rho, rtol=1e-4)
    assert set(r) == {"brf", "_execution"}
    assert r["_execution"]["executor"] == "embree.cpu.optical_brf"


def test_brf_progress_and_sensor_restored():
    s, _ = scenes.lambertian_plane([0.5])
    before = s.sensor_config()
    calls = []
    dirs = np.array([0, 0, 1, 0.2, 0.1, 1], np.float32)
    vx.simulate_brf_cpu(s, dirs, 1, progress=lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(1, 1), (1, 1)]  # 16 spp minimum, done capped by num_photons
    assert isinstance(calls[0][2], float)
    after = s.sensor_config()
    for k in before:
        np.testing.assert_array_equal(before[k], after[k])
    # A refused second direction: the first was traced, the caller's sensor is back.
    with pytest.raises(ValueError, match="point upward"):
        vx.simulate_brf_cpu(s, np.array([0, 0, 1, 1, 0, 0.001], np.float32), 100000)
    with pytest.raises(ValueError, match="nonzero"):
        vx.simulate_brf_cpu(s, np.array([0, 0, 0], np.float32), 100000)
    after = s.sensor_config()
    for k in before:
        np.testing.assert_array_equal(before[k], after[k])


@pytest.mark.parametrize("directions,num_photons,max_depth,message", [
    (np.zeros((1, 3), np.float32) + 1, 1000, 16, "^directions must be a flat float3 array$"),
    (np.zeros(0, np.float32), 1000, 16, "^Embree BRF requires at least one observation direction$"),
    (np.ones(4, np.float32), 1000, 16, "^directions must be a flat float3 array$"),
    (np.array([0, 0, 1], np.float32), 0, 16, "^Embree BRF photon count must be positive$"),
    (np.array([0, 0, 1], np.float32), 10, 0, "^Embree BRF maximum path depth must be positive$"),
])
def test_brf_bad_input(directions, num_photons, max_depth, message):
    s, _ = scenes.lambertian_plane([0.5])
    with pytest.raises(ValueError, match=message):
        vx.simulate_brf_cpu(s, directions, num_photons, max_depth)


@pytest.mark.parametrize("leaf_type,view_zenith", [(0, 0.0), (0, 50.0), (1, 0.0), (2, 0.0), (2, 60.0)])
def test_black_leaf_layer_gap_fraction_beer_lambert(leaf_type, view_zenith):
    lad, thickness = 1.5, 1.0
    t = np.radians(view_zenith)
    s = scenes.turbid_layer(lad, leaf_type, (np.sin(t), 0.0, np.cos(t)))
    r = vx.simulate_cpu(s, spp=16, outputs=("standard_error",))
    expected = scenes.beer_lambert_gap(leaf_type, view_zenith, lad, thickness)
    img = r["payload"][..., 0]
    se = np.sqrt(np.sum(r["standard_error"][..., 0] ** 2)) / img.size
    assert abs(img.mean() - expected) <= 4 * se + 1e-4, (img.mean(), expected, se)


def test_max_depth_zero_is_refused_as_on_the_other_lanes():
    s, _ = scenes.lambertian_plane([0.5])
    with pytest.raises(ValueError, match="^maximum path depth must be positive$"):
        vx.simulate_cpu(s, spp=1, max_depth=0)


def test_progress_callback_sequence():
    s, _ = scenes.lambertian_plane([0.5])
    calls = []
    vx.simulate_cpu(s, spp=5, progress=lambda *a: calls.append(a))
    assert [c[0] for c in calls] == [1, 2, 3, 4, 5]
    assert all(c[1] == 5 for c in calls)
    assert all(isinstance(c[0], int) and isinstance(c[1], int) and isinstance(c[2], float) for c in calls)
    assert all(b[2] >= a[2] for a, b in zip(calls, calls[1:]))


def test_progress_exception_reaches_caller_unchanged():
    s, _ = scenes.lambertian_plane([0.5])

    class Stop(Exception):
        pass

    err = Stop("halt")

    def progress(done, total, ms):
        if done == 2:
            raise err

    with pytest.raises(Stop) as info:
        vx.simulate_cpu(s, spp=6, progress=progress)
    assert info.value is err
    # The scene is still usable afterwards.
    assert vx.simulate_cpu(s, spp=1)["payload"].shape == (16, 16, 1)


def test_spp_one_standard_error_zero_and_output_keys():
    s, _ = scenes.lambertian_plane([0.5])
    r = vx.simulate_cpu(s, spp=1, outputs=("standard_error",))
    assert np.all(r["standard_error"] == 0.0)
    assert set(vx.simulate_cpu(s, spp=1, outputs=())) == {"payload", "_execution"}
    vx.simulate_cpu(s, spp=1, outputs=("radiance",), max_output_order=-1)


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(spp=0), ValueError, "samples per pixel must be positive"),
    (dict(spp=-3), ValueError, "samples per pixel must be positive"),
    (dict(outputs=("radiance", "albedo")), ValueError, "unknown optical output name: albedo"),
    (dict(outputs=("scattering_order",), max_output_order=-1), ValueError, "max_output_order must be non-negative"),
    (dict(outputs=("scattering_order",), max_output_order=2**31 - 1), ValueError,
     "max_output_order exceeds native device indexing"),
])
def test_bad_run_arguments(kwargs, exc, message):
    s, _ = scenes.lambertian_plane([0.5])
    with pytest.raises(exc, match=message):
        vx.simulate_cpu(s, **kwargs)


def test_bad_references_raise_before_tracing():
    for s, exc, pattern in scenes.bad_reference_scenes():
        with pytest.raises(exc, match=pattern):
            vx.simulate_cpu(s, spp=1)
    with pytest.raises(TypeError):
        vx.simulate_cpu(None)


DEPTH_SCRIPT = """
import sys, numpy as np, vexa_gpu as vx
sys.path.insert(0, {here!r})
import scenes
s, e = scenes.lambertian_plane([0.5], sky=[0.4])
print("VALUE", float(vx.simulate_cpu(s, spp=1)["payload"].mean()))
"""


@pytest.mark.parametrize("value,echo", [("5", 5), ("1", 1), ("0", None), ("-2", None), ("abc", None), (None, None)])
def test_max_depth_environment_override(value, echo):
    env = dict(os.environ)
    env.pop("VEXA_MAX_DEPTH", None)
    if value is not None:
        env["VEXA_MAX_DEPTH"] = value
    out = subprocess.run([sys.executable, "-c", DEPTH_SCRIPT.format(here=os.path.dirname(__file__))],
                         env=env, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    if echo is None:
        assert not any(l.startswith("[CPU bwd]") for l in lines)
    else:
        assert f"[CPU bwd] VEXA_MAX_DEPTH={echo}" in lines
    value_line = float([l for l in lines if l.startswith("VALUE")][0].split()[1])
    sun_z = 0.9 / np.linalg.norm([0.3, 0.2, 0.9])
    sun_only = 0.5 / np.pi * 1.5 * sun_z
    # Depth 1 keeps the sun's single scattering and drops the sky seen after the bounce.
    expected = sun_only if echo == 1 else sun_only + 0.5 * 0.4
    assert abs(value_line - expected) < 1e-5


@pytest.mark.parametrize("emissivity,temperature,sky", [(0.9, 300.0, 0.0), (0.95, 310.0, 2e-3), (1.0, 280.0, 1e-3)])
def test_thermal_plane_emits_and_reflects_sky(emissivity, temperature, sky):
    # Thermal mode reads block 0 as emissivity: L = e B(T) + (1 - e) L_sky for a Lambertian plane.
    wavelengths = [8000.0, 10000.0]
    s = scenes.thermal_plane(emissivity, temperature, sky, wavelengths)
    r = vx.simulate_cpu(s, spp=2, outputs=("event_aov",))
    expected = np.array([emissivity * scenes.planck_nm(w, temperature) + (1 - emissivity) * sky for w in wavelengths])
    np.testing.assert_allclose(r["payload"], np.broadcast_to(expected, (8, 8, 2)), rtol=1e-4)
    np.testing.assert_allclose(r["event_aov"]["emission"][..., 1], emissivity * scenes.planck_nm(10000.0, temperature),
                               rtol=1e-4)


def test_turbid_layer_with_sun_event_and_order_planes():
    # Bright two-sided leaves in a layer seen from above: medium events carry the sunlight.
    s = scenes.bright_leaf_layer()
    r = vx.simulate_cpu(s, spp=8, outputs=ALL_OUTPUTS, max_output_order=2)
    img = r["payload"]
    ev = r["event_aov"]
    np.testing.assert_allclose(sum(ev[k] for k in ev), img, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(r["scattering_order"].sum(axis=0), img, rtol=1e-4, atol=1e-6)
    assert ev["medium"].mean() > ev["surface"].mean() > 0.0
    assert 0.0 < img.mean() < 1.0


def test_camera_inside_leaf_volume_starts_in_the_medium():
    lad = 2.0
    s = scenes.turbid_layer(lad, 0, (0.0, 0.0, 1.0), bottom=1.0, top=2.0, camera_z=1.6)
    r = vx.simulate_cpu(s, spp=16, outputs=("standard_error",))
    img = r["payload"][..., 0]
    se = np.sqrt(np.sum(r["standard_error"][..., 0] ** 2)) / img.size
    assert abs(img.mean() - np.exp(-0.5 * lad * 0.4)) <= 4 * se + 1e-4


@pytest.mark.parametrize("mode,expected", [("sun", "disk"), ("thermal", "sky"), ("sif", "none")])
def test_looking_at_the_sun(mode, expected):
    s, _ = scenes.lambertian_plane([0.5], sun=(0.0, 0.0, 1.0), irradiance=[2.0], sky=[0.3])
    # An orthographic camera below the plane's tile, looking straight up along the sun direction.
    s.set_sensor(0, 4, 4, 1.0, 1.0, scenes.look_along((0, 0, 1), (50.0, 50.0, 5.0)))
    s.set_repetitive(0, 0, 0)
    if mode == "thermal":
        s.set_thermal_mode(True, [10000.0])
    if mode == "sif":
        s.set_sif_only_mode(True)
    r = vx.simulate_cpu(s, spp=2, outputs=("event_aov", "scattering_order"))
    want = {"disk": 2.0 / 6.794e-5, "sky": 0.3, "none": 0.0}[expected]
    np.testing.assert_allclose(r["payload"], want, rtol=1e-5)
    np.testing.assert_allclose(r["event_aov"]["environment"], want, rtol=1e-5)
    np.testing.assert_allclose(r["scattering_order"][0], want, rtol=1e-5)


def test_brf_under_directional_sky_equals_reflectance():
    # A sky brighter towards the horizon and one azimuth: reflectance factor is still rho.
    rho = np.array([0.25], np.float32)
    s, _ = scenes.lambertian_plane(rho)
    table = np.fromfunction(lambda r, c: 0.05 + 0.02 * r + 0.01 * np.cos(c * np.pi / 16), (16, 32)).astype(np.float32)
    spectral = np.concatenate([rho, [1.5], table.ravel()]).astype(np.float32)
    s.upload_spectral_params(spectral)
    s.set_sky(-1)  # uniform sky off
    s.set_directional_sky(2)
    r = vx.simulate_brf_cpu(s, np.array([0, 0, 1, 0.6, -0.2, 0.8], np.float32), 200000)
    np.testing.assert_allclose(r["brf"], 0.25, rtol=2e-3)


def test_brf_without_footprint_is_zero():
    s, _ = scenes.lambertian_plane([0.5], tiling=False)
    s.set_sensor(0, 8, 8, 0.0, 0.0, scenes.look_down(5, 5, 10))
    r = vx.simulate_brf_cpu(s, np.array([0, 0, 1], np.float32), 100)
    assert np.all(r["brf"] == 0.0)


def test_brf_refuses_a_scene_whose_sun_is_outside_the_spectral_buffer():
    s = vx.EmbreeSceneManager()
    s.build()
    s.set_sensor(0, 4, 4, 10.0, 10.0, np.eye(4, dtype=np.float32).ravel())
    with pytest.raises(IndexError, match="Embree: sun spectrum is outside the spectral parameter buffer"):
        vx.simulate_brf_cpu(s, np.array([0, 0, 1], np.float32), 16)


@pytest.mark.parametrize("direct_joint", [0.0, 2.0])
def test_leaf_sif_from_instance_source_fields(direct_joint):
    # Black spherical leaves in a layer of optical depth k L = 1, SIF only, seen from straight above with
    # the sun behind the camera. The fields split the layer into two x cells and two leaf-normal zenith
    # bins (visible spherical normals fall below and above 45 degrees with equal probability), so each
    # half of the image sees the mean of its cell's two bins times the collision probability. The direct
    # part is weighted by the hotspot excess 1 - exp(-k s) of a collision at depth s.
    s = scenes.sif_field_layer(direct_joint)
    r = vx.simulate_cpu(s, spp=16, outputs=("standard_error", "event_aov"))
    img, se = r["payload"][..., 0], r["standard_error"][..., 0]
    np.testing.assert_array_equal(r["event_aov"]["emission"][..., 0], img)
    hit = 1.0 - np.exp(-1.0)
    excess = hit - (1.0 - np.exp(-2.0)) / 2.0  # mean of k exp(-k s) (1 - exp(-k s)) over the layer
    for cols, mean_joint in ((slice(0, 8), 1.0), (slice(8, 16), 3.0)):
        half = img[:, cols]
        err = np.sqrt(np.sum(se[:, cols] ** 2)) / half.size
        assert abs(half.mean() - (mean_joint * hit + direct_joint * excess)) <= 4 * err + 1e-4, (half.mean(), err)


@pytest.mark.parametrize("sun_zenith", [30.0, 88.0, 89.9])
def test_many_repetitions_neither_darken_nor_slow_the_turbid_sun_path(sun_zenith):
    # Every point of the ground sees the sun through the empty box: L = rho / pi x cos(zenith), whatever the
    # number of repetitions, and a sun path that leaves the scene's top stops there. At 89.9 degrees the path
    # crosses some 230 box faces before it clears the box tops: no count of them may call the sun blocked.
    expected = 0.5 / np.pi * np.cos(np.radians(sun_zenith))
    for n in (8, 125, 126, 1000, 10**9):
        image = vx.simulate_cpu(scenes.ground_under_empty_turbid_box(n, sun_zenith), spp=2, max_depth=1)["payload"]
        np.testing.assert_allclose(image, expected, rtol=1e-4, err_msg=str(n))


def test_shadow_rays_through_a_billion_tiles_stop_above_the_scene():
    # A low sun and 10^9 repetitions: surface shadow rays, bounced camera paths and forward photons that leave
    # the scene's height range stop, with the results of a few repetitions.
    from forward_scenes import canopy_scene

    images, grids = [], []
    for n in (20, 10**9):
        s = canopy_scene(bands=1, sun_zenith=80.0, repetitions=n)
        s.set_sensor(0, 8, 8, 10.0, 10.0, scenes.look_down(5.0, 5.0, 20.0))
        images.append(vx.simulate_cpu(s, spp=1, max_depth=3)["payload"])
        grids.append(vx.simulate_forward_cpu(s, nx=2, ny=2, layer_heights=np.array([0.0, 3.0], np.float32),
                                             num_photons=2000)["grid"])
    np.testing.assert_array_equal(images[0], images[1])
    np.testing.assert_allclose(grids[0], grids[1], rtol=1e-6)


def test_roulette_starts_at_its_depth_in_an_isothermal_box():
    """Inside an isothermal box every event adds e B (1 - e)^k, the same on every path, until the roulette (from
    depth 3) ends or reweights it. With 5 events only the last follows a roulette: the image is B (1 - (1 - e)^5)
    on average and its pixels vary; a roulette starting one depth later would leave every path equal."""
    e, temperature = 0.1, 300.0
    r = vx.simulate_cpu(scenes.isothermal_box(e, temperature), spp=64, max_depth=5, outputs=("standard_error",))
    img, se = r["payload"][..., 0], r["standard_error"][..., 0]
    want = scenes.planck_nm(10000.0, temperature) * (1 - (1 - e) ** 5)
    assert abs(img.mean() - want) <= 4 * np.sqrt(np.sum(se ** 2)) / img.size + 1e-5 * want
    assert np.all(se > 1e-3 * img)
