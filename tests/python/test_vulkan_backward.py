"""VulkanSceneManager.simulate_backward and simulate_brf held to the CPU back end on the same scenes.

Agreement: per band, the image means and the pixels agree within 4 combined standard errors (fixed seeds on
both sides); the event and scattering-order planes agree within the same bound of their image; the BRF
agrees with the CPU BRF. Scenes are the shared fixtures of scenes.py, built once per back end.
"""
import functools

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from forward_scenes import (SLAB_BRF_DIRECTIONS, assert_within, leaf_slab_over_ground, slab_backward_brf_error,
                            slab_forward_brf)

ALL = ("radiance", "standard_error", "event_aov", "scattering_order")


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def _mean_se(se):
    """Standard error of the image mean per band from per-pixel standard errors."""
    se = se.reshape(-1, se.shape[-1])
    return np.sqrt(np.sum(se.astype(np.float64) ** 2, axis=0)) / se.shape[0]


def assert_agree(cpu, vk, rtol=1e-4, pixel_share=0.995):
    """Per band: means within 4 combined standard errors; pixels within 4 combined standard errors, at
    least `pixel_share` of them (a 4-sigma bound still fails one pixel in some thousands)."""
    a, b = cpu["payload"].astype(np.float64), vk["payload"].astype(np.float64)
    assert a.shape == b.shape
    nb = a.shape[-1]
    bound = 4 * np.hypot(_mean_se(cpu["standard_error"]), _mean_se(vk["standard_error"]))
    ma, mb = a.reshape(-1, nb).mean(0), b.reshape(-1, nb).mean(0)
    assert np.all(np.abs(ma - mb) <= bound + rtol * np.abs(ma) + 1e-7), (ma, mb, bound)
    pix = 4 * np.hypot(cpu["standard_error"], vk["standard_error"]) + rtol * np.abs(a) + 1e-7
    assert np.mean(np.abs(a - b) <= pix) >= pixel_share
    for key in ("event_aov",):
        if key in cpu:
            for name in cpu[key]:
                ea = cpu[key][name].reshape(-1, nb).mean(0)
                eb = vk[key][name].reshape(-1, nb).mean(0)
                assert np.all(np.abs(ea - eb) <= bound + rtol * np.abs(ma) + 1e-7), (name, ea, eb)
    if "scattering_order" in cpu:
        oa, ob = cpu["scattering_order"], vk["scattering_order"]
        assert oa.shape == ob.shape
        for k in range(oa.shape[0]):
            da, db = oa[k].reshape(-1, nb).mean(0), ob[k].reshape(-1, nb).mean(0)
            assert np.all(np.abs(da - db) <= bound + rtol * np.abs(ma) + 1e-7), (k, da, db)


def both(build, vk_make, spp, outputs=ALL, max_output_order=1, **kw):
    """The scene built by `build` on each back end and its image from each."""
    cpu = build(make_scene=vx.EmbreeSceneManager, **kw)
    vk = build(make_scene=vk_make, **kw)
    cpu = cpu[0] if isinstance(cpu, tuple) else cpu
    vk = vk[0] if isinstance(vk, tuple) else vk
    rc = vx.simulate_cpu(cpu, spp=spp, outputs=outputs, max_output_order=max_output_order)
    rv = vk.simulate_backward(spp=spp, outputs=outputs, max_output_order=max_output_order)
    return rc, rv, vk


@pytest.mark.parametrize("case", ["plane", "black_plane", "plane_18_bands", "thermal", "turbid_layer", "turbid_canopy"])
def test_images_agree_with_cpu(case, vk_make):
    if case == "plane":
        rc, rv, _ = both(scenes.lambertian_plane, vk_make, 8, rho=[0.3, 0.6])
    elif case == "black_plane":
        rc, rv, _ = both(scenes.lambertian_plane, vk_make, 4, rho=[0.0])
        assert np.all(rv["payload"] == 0.0)
    elif case == "plane_18_bands":  # variant of 32 bands, five band groups
        rc, rv, _ = both(scenes.lambertian_plane, vk_make, 4, rho=np.linspace(0.05, 0.9, 18), pixels=8)
    elif case == "thermal":
        rc, rv, _ = both(scenes.thermal_plane, vk_make, 4, emissivity=0.95, temperature=310.0, sky=2e-3)
    elif case == "turbid_layer":
        rc, rv, _ = both(scenes.turbid_layer, vk_make, 32, lad=1.5, view=(0.3, 0.0, 0.95))
    else:
        rc, rv, _ = both(scenes.canopy, vk_make, 16, max_output_order=2, trees_x=2, trees_y=2, sphere_subdiv=2,
                         pixels=24, bands=2, turbid_crowns=True)
        assert rv["event_aov"]["medium"].mean() > 0.0
    assert list(rv["_execution"].items()) == [("backend", "vulkan"), ("workflow", "optical_backward"),
                                              ("executor", "vulkan.ray_query.optical_backward"), ("native", True)]
    assert_agree(rc, rv)
    # The planes split the image: events and orders each sum to the radiance.
    img = rv["payload"]
    np.testing.assert_allclose(sum(rv["event_aov"].values()), img, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(rv["scattering_order"].sum(axis=0), img, rtol=1e-4, atol=1e-6)


def surface_plane(material, sky, sensor, make_scene=vx.EmbreeSceneManager):
    """A two-band plane in one periodic tile with a chosen material, sky and camera model."""
    s = make_scene()
    g = vx.make_ground_plane(5, 5, 0, 2.5)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 5, 5, 0)
    s.set_num_bands(2)
    if material == "rpv":  # rho0, k, Theta, rho_c per band
        s.add_material(1, 0)
        blocks = [0.2, 0.35, 0.8, 0.9, -0.15, 0.1, 0.2, 0.3]
    else:  # front and back reflectance, transmittance
        s.add_material(13, 0, [0.4, 0.3])
        blocks = [0.4, 0.45, 0.3, 0.35, 0.3, 0.25]
    sun = np.array([0.4, -0.3, 0.87], np.float32)
    sun /= np.linalg.norm(sun)
    sky_offset = len(blocks) + 2
    sky_values = scenes.sky_values(sky)
    s.upload_spectral_params(np.array(blocks + [1.5, 1.2] + sky_values, np.float32))
    s.set_emitter(0, sun, len(blocks))
    scenes.set_sky_model(s, sky, sky_offset, sun)
    if sensor == "perspective":
        s.set_sensor(1, 12, 10, 0, 0, scenes.look_along((0.2, 0.1, -0.97), (5.0, 5.0, 6.0)), 50.0)
    elif sensor == "fisheye":
        s.set_sensor(4, 12, 12, 0, 0, scenes.look_along((0.0, 0.0, -1.0), (5.0, 5.0, 3.0)), 150.0, 1)
    else:  # pushbroom
        s.set_sensor(3, 12, 10, 0, 8.0, scenes.look_along((0.0, 0.0, -1.0), (5.0, 5.0, 6.0)), 40.0)
    s.set_repetitive(10, 10, 10)
    s.build()
    return s


@pytest.mark.parametrize("material,sky,sensor", [("rpv", "hosek_wilkie", "perspective"),
                                                 ("two_sided", "directional", "fisheye"),
                                                 ("rpv", "uniform", "pushbroom")])
def test_materials_skies_and_cameras_agree_with_cpu(material, sky, sensor, vk_make):
    rc, rv, _ = both(surface_plane, vk_make, 8, material=material, sky=sky, sensor=sensor)
    assert rv["payload"].mean() > 0.0
    assert_agree(rc, rv)


def test_emission_sources_agree_with_cpu(vk_make):
    def sif_plane(make_scene):
        s, _ = scenes.lambertian_plane([0.3, 0.5], make_scene=make_scene)
        n = s.n_primitives()
        s.set_primitive_sif_spectra(np.linspace(0.1, 0.9, 2 * n).astype(np.float32), 2)
        s.set_sif_only_mode(True)
        return s

    def hot_plane(make_scene):
        s = scenes.thermal_plane(0.9, 300.0, 1e-3, make_scene=make_scene)
        s.set_primitive_temperatures(np.linspace(290.0, 320.0, s.n_primitives()).astype(np.float32))
        return s

    def warm_crowns(make_scene):
        return scenes.crowns_with_instance_sources(make_scene, thermal=True)

    for build, spp in ((sif_plane, 2), (hot_plane, 2), (warm_crowns, 16)):
        rc, rv, _ = both(build, vk_make, spp)
        assert rv["event_aov"]["emission"].mean() > 0.0
        assert_agree(rc, rv)


def test_lambertian_plane_is_exact_and_repeats(vk_make):
    # Every path of a sunlit plane under a uniform sky has the same value: the analytic radiance.
    s, expected = scenes.lambertian_plane([0.2, 0.7], make_scene=vk_make)
    r = s.simulate_backward(spp=3, outputs=("standard_error",))
    np.testing.assert_allclose(r["payload"], np.broadcast_to(expected, (16, 16, 2)), rtol=1e-5)
    assert np.all(r["standard_error"] < 1e-5)
    # The workspace is reused: a second run gives the same image; spp = 1 gives zero standard errors.
    np.testing.assert_array_equal(s.simulate_backward(spp=3)["payload"], r["payload"])
    one = s.simulate_backward(spp=1, outputs=("standard_error",))
    assert np.all(one["standard_error"] == 0.0)
    assert set(s.simulate_backward(spp=1, outputs=())) == {"payload", "_execution"}


def test_passes_of_sixteen_keep_the_running_mean(vk_make):
    # 40 samples run as passes of 16, 16 and 8: the mean over all 40 matches the CPU within its error.
    rc, rv, _ = both(scenes.turbid_layer, vk_make, 40, outputs=("standard_error",), lad=1.0, pixels=8)
    assert_agree(rc, rv)


def test_camera_in_leaf_volume_and_beer_lambert(vk_make):
    lad = 2.0
    s = scenes.turbid_layer(lad, 0, (0.0, 0.0, 1.0), bottom=1.0, top=2.0, camera_z=1.6, make_scene=vk_make)
    r = s.simulate_backward(spp=16, outputs=("standard_error",))
    img = r["payload"][..., 0]
    se = np.sqrt(np.sum(r["standard_error"][..., 0] ** 2)) / img.size
    assert abs(img.mean() - np.exp(-0.5 * lad * 0.4)) <= 4 * se + 1e-4


def test_brf_agrees_with_cpu_and_reflectance(vk_make):
    dirs = np.array([0, 0, 1, 0.6, -0.2, 0.8], np.float32)
    s, _ = scenes.lambertian_plane([0.25, 0.5], make_scene=vk_make)
    calls = []
    r = s.simulate_brf(dirs, 1000, progress=lambda *a: calls.append(a))
    assert r["brf"].shape == (2, 2) and r["_execution"]["executor"] == "vulkan.ray_query.optical_brf"
    np.testing.assert_allclose(r["brf"], [[0.25, 0.5]] * 2, rtol=1e-4)
    # Under a directional sky too the reflectance factor of a Lambertian plane is its reflectance.
    sky = surface_plane("rpv", "directional", "perspective", make_scene=vk_make)
    cpu_sky = surface_plane("rpv", "directional", "perspective")
    np.testing.assert_allclose(sky.simulate_brf(dirs, 2 * 1024 * 64)["brf"],
                               vx.simulate_brf_cpu(cpu_sky, dirs, 2 * 1024 * 64)["brf"], rtol=0.03)
    # 1,000 photons for two directions, progress clamped to the budget; within a direction a report per eighth of
    # its image's rows (one image takes seconds on a CPU device), the direction's own report ending it.
    # Before them, none done while the run makes its pipeline (once or more, the first at once).
    assert calls[0][:2] == (0, 1000) and {c[:2] for c in calls if c[0] == 0} == {(0, 1000)}, calls
    assert [c[:2] for c in calls if c[0] > 0] == [(125 * k, 1000) for k in range(1, 9)] + [(1000, 1000)]
    cpu, _ = scenes.canopy(trees_x=2, trees_y=2, sphere_subdiv=2, pixels=8, bands=2)
    vk, _ = scenes.canopy(trees_x=2, trees_y=2, sphere_subdiv=2, pixels=8, bands=2, make_scene=vk_make)
    bc = vx.simulate_brf_cpu(cpu, dirs, 2 * 1024 * 64)["brf"]
    bv = vk.simulate_brf(dirs, 2 * 1024 * 64)["brf"]
    np.testing.assert_allclose(bv, bc, rtol=0.05)


def test_turbid_slab_brf_agrees_with_forward_brf(vk_make):
    # Leaves in a Turbid slab over a ground: the backward BRF agrees with the CPU forward BRF tally of the same
    # scene within both standard errors (the backward's from the pixel errors of a CPU image of its footprint).
    spp = 32
    backward = leaf_slab_over_ground(make_scene=vk_make).simulate_brf(SLAB_BRF_DIRECTIONS, 3 * 1024 * spp)["brf"][:, 0]
    s = leaf_slab_over_ground()
    forward, forward_se = slab_forward_brf(
        lambda n: vx.simulate_forward_cpu(s, layer_heights=np.array([0.0, 3.0], np.float32), num_photons=n,
                                          prob_sun=0.5, brf_directions=SLAB_BRF_DIRECTIONS, num_brf_dirs=3), 20000)
    assert_within(backward, slab_backward_brf_error(spp), forward, forward_se)


def assert_same_sensor(a, b):
    assert a.keys() == b.keys()
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])


def test_brf_restores_sensor_and_checks_directions(vk_make):
    s, _ = scenes.lambertian_plane([0.5], make_scene=vk_make)
    before = s.sensor_config()
    with pytest.raises(ValueError, match="Vulkan BRF observation directions must point upward"):
        s.simulate_brf(np.array([0, 0, 1, 1, 0, 0.0005], np.float32), 1000)
    assert_same_sensor(s.sensor_config(), before)
    for dirs, photons, depth, message in [
        (np.zeros(0, np.float32), 1000, 16, "Vulkan BRF requires at least one observation direction"),
        (np.array([0, 0, 1], np.float32), 0, 16, "Vulkan BRF photon count must be positive"),
        (np.array([0, 0, 1], np.float32), 10, 0, "Vulkan BRF maximum path depth must be positive"),
        (np.zeros(3, np.float32), 10, 4, "Vulkan BRF observation directions must be nonzero"),
        (np.zeros(4, np.float32), 10, 4, "directions must be a flat float3 array"),
    ]:
        with pytest.raises(ValueError, match=message):
            s.simulate_brf(dirs, photons, depth)
    assert_same_sensor(s.sensor_config(), before)


def test_bad_runs_are_refused(vk_make):
    s, _ = scenes.lambertian_plane([0.5], make_scene=vk_make)
    for kwargs, exc, message in [
        (dict(spp=0), ValueError, "samples per pixel must be positive"),
        (dict(max_depth=0), ValueError, "maximum path depth must be positive"),
        (dict(outputs=("scattering_order",), max_output_order=-1), ValueError, "max_output_order must be non-negative"),
        (dict(outputs=("glow",)), ValueError, "unknown optical output name: glow"),
    ]:
        with pytest.raises(exc, match=message):
            s.simulate_backward(**kwargs)
    # Bands above the largest program variant (refused by set_num_bands on every back end), spectra outside
    # the buffer, a camera of type 2.
    with pytest.raises(RuntimeError, match=r"^num_bands=129 exceeds GPU limit of 128"):
        s.set_num_bands(129)
    s.set_num_bands(1)
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 7)
    with pytest.raises(IndexError, match="Vulkan: sun spectrum is outside the spectral parameter buffer"):
        s.simulate_backward(spp=1)
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
    s.add_material(0, 3)
    s.set_sensor(2, 4, 4, 1, 1, scenes.look_down(0, 0, 5))
    with pytest.raises(RuntimeError, match="supports orthographic, perspective, pushbroom, and fisheye sensors"):
        s.simulate_backward(spp=1)
    unbuilt = vk_make()
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before simulating an image"):
        unbuilt.simulate_backward()
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before simulating BRF"):
        unbuilt.simulate_brf(np.array([0, 0, 1], np.float32), 10)


def test_mesh_material_spectrum_checked_before_dispatch(vk_make):
    s, _ = scenes.lambertian_plane([0.5], make_scene=vk_make)
    s.add_material(1, 0)  # RPV reads four blocks: past the three-float buffer
    g = vx.make_ground_plane(1, 1)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 1), 1, 1, 1)
    s.build()
    with pytest.raises(IndexError, match="Vulkan: material spectrum is outside the spectral parameter buffer"):
        s.simulate_backward(spp=1)


def test_turbid_media_methods(vk_make):
    s = scenes.turbid_layer(1.5, make_scene=vk_make)
    cpu = scenes.turbid_layer(1.5)
    assert s.num_optical_turbid_media() == 1 and s.material_medium_ids() == [0]
    assert s.optical_turbid_medium(0) == cpu.optical_turbid_medium(0)
    args = (np.array([0], np.int32), np.array([0.3, 0.0, 0.95], np.float32), 0.4, 0.2)
    assert s.sample_combined_free_path(*args) == cpu.sample_combined_free_path(*args)
    h = (0, 0.5, 1.0, 0.8, np.array([0, 0, 1], np.float32), np.array([0.1, 0, 0.99], np.float32))
    assert s.conditional_hotspot_transmittance(*h) == cpu.conditional_hotspot_transmittance(*h)


def test_degenerate_normals_trace_nothing_undefined(vk_make):
    # Zero shading normals are finite input but give NaN path directions: such rays report a miss on the
    # device as on the CPU instead of reaching the ray query.
    s = vk_make()
    g = vx.make_ground_plane(5, 5)
    s.add_instance(s.add_mesh(g["vertices"], np.zeros_like(g["normals"]), g["indices"], 0), 5, 5, 0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([0.5, 1.0, 0.2], np.float32))
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, 4, 4, 10, 10, scenes.look_down(5, 5, 10))
    s.build()
    assert s.simulate_backward(spp=2, outputs=ALL)["payload"].shape == (4, 4, 1)


def test_shadow_rays_through_a_billion_tiles_stop_above_the_scene(vk_make):
    # A low sun and 10^9 (or 2^31 - 1) repetitions: sun rays that leave the scene's top stop there, with the image
    # of a few repetitions (each walked every repetition inside one dispatch, which then ran for minutes).
    from forward_scenes import canopy_scene

    images = []
    for n in (20, 10**9, 2**31 - 1):
        s = canopy_scene(bands=1, sun_zenith=80.0, repetitions=n, make_scene=vk_make)
        s.set_sensor(0, 8, 8, 10.0, 10.0, scenes.look_down(5.0, 5.0, 20.0))
        images.append(s.simulate_backward(spp=1, max_depth=3)["payload"])
    np.testing.assert_array_equal(images[0], images[1])
    np.testing.assert_array_equal(images[0], images[2])
    # Below the scene looking down and slanted: camera paths leave through the scene's bottom and stop there.
    images = []
    for n in (20, 2**31 - 1):
        s = canopy_scene(bands=1, sun_zenith=80.0, repetitions=n, make_scene=vk_make)
        s.set_sensor(1, 8, 8, 0, 0, scenes.look_along((0.3, 0.2, -0.93), (5.0, 5.0, -5.0)), 60.0)
        images.append(s.simulate_backward(spp=1, max_depth=3)["payload"])
    np.testing.assert_array_equal(images[0], images[1])


@pytest.mark.parametrize("sun_zenith", [30.0, 88.0, 89.9])
def test_many_repetitions_keep_the_turbid_sun_path_lit(vk_make, sun_zenith):
    # Every point of the ground sees the sun through the empty box: L = rho / pi x cos(zenith), as on the CPU,
    # whatever the number of repetitions. The sun path wraps through empty tiles above the box until it leaves
    # the scene's top, and at 89.9 degrees crosses some 230 box faces on the way.
    expected = 0.5 / np.pi * np.cos(np.radians(sun_zenith))
    for n in (100, 200, 1000, 10**9):
        s = scenes.ground_under_empty_turbid_box(n, sun_zenith, make_scene=vk_make)
        image = s.simulate_backward(spp=2, max_depth=1)["payload"]
        np.testing.assert_allclose(image, expected, rtol=1e-4, err_msg=str(n))


def test_band_count_picks_the_program_file_and_a_missing_file_can_be_supplied(vk_context, trace_shader, tmp_path):
    import shutil

    from conftest import SHADER_DIR

    shutil.copy(trace_shader, tmp_path / "trace.spv")
    shutil.copy(SHADER_DIR / "backward_optical_8.spv", tmp_path)
    make = functools.partial(vx.VulkanSceneManager, vk_context, str(tmp_path / "trace.spv"))
    five, _ = scenes.lambertian_plane(np.full(5, 0.4), pixels=4, make_scene=make)
    assert five.simulate_backward(spp=1)["payload"].shape == (4, 4, 5)  # 5 bands: the 8-band program
    s, expected = scenes.lambertian_plane([0.4], pixels=4, make_scene=make)
    with pytest.raises(RuntimeError, match="Vulkan shader not found: .*backward_optical_4.spv"):
        s.simulate_backward(spp=1)
    shutil.copy(SHADER_DIR / "backward_optical_4.spv", tmp_path)
    np.testing.assert_allclose(s.simulate_backward(spp=1)["payload"], expected[0], rtol=1e-5)


def test_roulette_starts_at_its_depth_in_an_isothermal_box(vk_make):
    # As on the CPU: 5 events, the last after the roulette of depth 3, so the pixels vary about B (1 - (1 - e)^5).
    e, temperature = 0.1, 300.0
    r = scenes.isothermal_box(e, temperature, make_scene=vk_make).simulate_backward(
        64, 5, outputs=("standard_error",))
    img, se = r["payload"][..., 0], r["standard_error"][..., 0]
    want = scenes.planck_nm(10000.0, temperature) * (1 - (1 - e) ** 5)
    assert abs(img.mean() - want) <= 4 * np.sqrt(np.sum(se ** 2)) / img.size + 1e-5 * want
    assert np.all(se > 1e-3 * img)
