"""NVIDIA scene and backward image through the host provider, held to analytic values and to simulate_cpu."""
import gc
import os

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from scenes import canopy, lambertian_plane


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


def nvidia_scene(ctx):
    return lambda: vx.SceneManager(ctx)


def band_means(result, n_pixels):
    """Per-band image mean and its standard error from the per-pixel standard errors."""
    mean = result["payload"].reshape(-1, result["payload"].shape[-1]).mean(axis=0)
    se = np.sqrt((result["standard_error"].reshape(mean.size and -1, mean.size) ** 2).sum(axis=0)) / n_pixels
    return mean, se


@pytest.mark.parametrize("rho", [[0.0], [0.3, 0.7], [1.0, 0.5, 0.05]])
def test_lambertian_plane_is_reflectance_over_pi_times_irradiance(optix_context, sim, rho):
    s, expected = lambertian_plane(rho, make_scene=nvidia_scene(optix_context))
    r = sim.simulate(s, spp=8, max_depth=4)
    img = r["payload"]
    assert img.shape == (16, 16, len(rho))
    np.testing.assert_allclose(img, np.broadcast_to(expected, img.shape), rtol=2e-5, atol=1e-7)
    assert r["_execution"]["executor"] == "optix.cuda.optical_backward"


def test_canopy_agrees_with_cpu_within_four_standard_errors(optix_context, sim):
    outputs = ("radiance", "standard_error", "event_aov", "scattering_order")
    gpu_scene, _ = canopy(pixels=32, make_scene=nvidia_scene(optix_context))
    cpu_scene, _ = canopy(pixels=32)
    g = sim.simulate(gpu_scene, spp=64, outputs=outputs, max_output_order=2)
    c = vx.simulate_cpu(cpu_scene, spp=64, outputs=outputs, max_output_order=2)
    n = 32 * 32
    gm, gs = band_means(g, n)
    cm, cs = band_means(c, n)
    assert np.all(gs > 0) and np.all(cs > 0)
    assert np.all(np.abs(gm - cm) <= 4 * np.sqrt(gs**2 + cs**2)), (gm, cm, gs, cs)
    # The per-pixel standard errors describe the same spread on both back ends.
    np.testing.assert_allclose(g["standard_error"].mean(), c["standard_error"].mean(), rtol=0.1)
    for key in ("event_aov", "scattering_order"):
        if key == "event_aov":
            assert list(g[key]) == list(c[key]) == ["surface", "medium", "environment", "emission"]
            g[key], c[key] = np.stack(list(g[key].values())), np.stack(list(c[key].values()))
        assert g[key].shape == c[key].shape
        # Plane by plane (surface, medium, environment, emission; orders 0, 1, 2+) the image means agree.
        gp = g[key].reshape(g[key].shape[0], -1).mean(axis=1)
        cp = c[key].reshape(c[key].shape[0], -1).mean(axis=1)
        assert np.all(np.abs(gp - cp) <= 4 * np.sqrt(2) * gs.max() + 1e-7), (key, gp, cp)
        np.testing.assert_allclose(g[key].sum(axis=0), g["payload"], rtol=1e-4, atol=1e-6)


def test_progress_per_sixteen_sample_pass_and_spp_one(optix_context, sim):
    s, _ = lambertian_plane([0.5], make_scene=nvidia_scene(optix_context))
    calls = []
    sim.simulate(s, spp=17, progress=lambda d, t, ms: calls.append((d, t, ms)))
    assert [(d, t) for d, t, _ in calls] == [(16, 17), (17, 17)]
    assert all(ms >= 0.0 for _, _, ms in calls)
    r = sim.simulate(s, spp=1, outputs=("radiance", "standard_error"))
    assert np.all(r["standard_error"] == 0.0)

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop()

    with pytest.raises(Stop):
        sim.simulate(s, spp=40, progress=stop)


def test_refusals(optix_context, ptx_dir, sim):
    s, _ = lambertian_plane([0.5], make_scene=nvidia_scene(optix_context))
    for spp in (0, -3):
        with pytest.raises(ValueError, match="samples per pixel must be positive"):
            sim.simulate(s, spp=spp)
    fresh = vx.SceneManager(optix_context)
    with pytest.raises(RuntimeError, match=r"^Scene not built. Call scene.build\(\) first.$"):
        sim.simulate(fresh)
    with pytest.raises(RuntimeError, match="^Scene is empty, nothing to build$"):
        fresh.build()
    missing = os.path.join(ptx_dir, "no_such_dir")
    # The text names the path and the argument that set it.
    with pytest.raises(RuntimeError, match="^Cannot open PTX: " + missing.replace(".", r"\.") +
                       r"/raygen_backward\.ptx \(the OptiX programs are read from the ptx_dir given to Simulator\)$"):
        vx.Simulator(optix_context, missing).simulate(s)
    with pytest.raises(TypeError):
        vx.Simulator(optix_context, ptx_dir=ptx_dir)
    with pytest.raises(TypeError):
        vx.SceneManager(context=optix_context)
    with pytest.raises(TypeError):
        vx.SceneManager(None)
    with pytest.raises(TypeError):
        s.upload_spectral_params(parameters=np.zeros(3, np.float32))


def test_scene_set_up_and_build_rules(optix_context):
    s = vx.SceneManager(optix_context)
    g = vx.make_ground_plane(1.0, 1.0)
    m = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    assert s.add_instances_xform(m, np.zeros((0, 12), np.float32)) == 0
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([0.5, 1.0], np.float32))
    s.set_num_bands(1)
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
    assert s.num_emitters() == 0
    s.build()  # meshes without instances get one identity instance each
    assert s.num_instances() == 1 and s.is_built() and s.has_meshes() and s.num_emitters() == 1
    s.build()
    assert s.geometry_build_revision() == 2
    s.refit_ias()
    assert s.geometry_build_revision() == 3
    s.build_reuse_gas()
    assert s.geometry_build_revision() == 3
    with pytest.raises(IndexError, match=r"^update_instance_transform instance id 1 is outside \[0, 1\)$"):
        s.update_instance_transform(1, np.eye(3, 4, dtype=np.float32).ravel())
    with pytest.raises(RuntimeError, match="^num_bands=129 exceeds GPU limit of 128"):
        s.set_num_bands(129)
    s.set_num_bands(128)
    assert len(s.get_instance_primitive_offsets()) == 0  # per-primitive work is off
    s.set_populate_primitive_soa(True)
    s.build()
    np.testing.assert_array_equal(s.get_instance_primitive_offsets(), [0, 2])
    np.testing.assert_allclose(s.get_primitive_areas(), [2.0, 2.0])
    s.update_spectral_params(1, np.array([2.0], np.float32))
    with pytest.raises(IndexError):
        s.update_spectral_params(1, np.array([2.0, 3.0], np.float32))
    with pytest.raises(ValueError, match=r"^OptiX primitive SIF spectrum size must equal bands \* n_primitives\(\)$"):
        s.set_primitive_sif_spectra(np.zeros(3, np.float32), 2)
    s.add_instance(m, 1.0, 2.0, 3.0, 2.0)
    assert not s.is_built()
    with pytest.raises(RuntimeError, match="^refit_ias: scene not built"):
        s.refit_ias()
    s.clear_for_reuse()
    assert s.num_instances() == 2 and s.num_emitters() == 0 and not s.is_built()


def test_context_kept_alive_by_scene_and_simulator(ptx_dir):
    ctx = vx.OptiXContext(0)
    s, expected = lambertian_plane([0.4], make_scene=lambda: vx.SceneManager(ctx))
    sim = vx.Simulator(ctx, ptx_dir)
    del ctx
    gc.collect()
    r = sim.simulate(s, spp=2)
    np.testing.assert_allclose(r["payload"].mean(), expected[0], rtol=1e-4)


# ---- Turbid media, thermal and SIF emission ----

def agree(g, c, n_sigma=4.0):
    """Per-band image means of two runs agree within n combined standard errors."""
    n = g["payload"][..., 0].size
    gm, gs = band_means(g, n)
    cm, cs = band_means(c, n)
    assert np.all(np.abs(gm - cm) <= n_sigma * np.sqrt(gs**2 + cs**2) + 1e-7), (gm, cm, gs, cs)
    return gs


@pytest.mark.parametrize("leaf_type,view_zenith", [(0, 0.0), (1, 0.0), (2, 60.0)])
def test_turbid_layer_gap_fraction_beer_lambert(optix_context, sim, leaf_type, view_zenith):
    lad = 1.5
    t = np.radians(view_zenith)
    s = scenes.turbid_layer(lad, leaf_type, (np.sin(t), 0.0, np.cos(t)), make_scene=nvidia_scene(optix_context))
    r = sim.simulate(s, spp=32, outputs=("standard_error",))
    img = r["payload"][..., 0]
    se = np.sqrt(np.sum(r["standard_error"][..., 0] ** 2)) / img.size
    expected = scenes.beer_lambert_gap(leaf_type, view_zenith, lad, 1.0)
    assert abs(img.mean() - expected) <= 4 * se + 1e-4, (img.mean(), expected, se)


def test_bright_leaf_layer_agrees_with_cpu(optix_context, sim):
    outputs = ("radiance", "standard_error", "event_aov", "scattering_order")
    g = sim.simulate(scenes.bright_leaf_layer(make_scene=nvidia_scene(optix_context)), spp=128, outputs=outputs,
                     max_output_order=2)
    c = vx.simulate_cpu(scenes.bright_leaf_layer(), spp=128, outputs=outputs, max_output_order=2)
    gs = agree(g, c)
    for part in ("surface", "medium", "environment"):
        assert abs(g["event_aov"][part].mean() - c["event_aov"][part].mean()) <= 4 * np.sqrt(2) * gs[0] + 1e-7, part
    assert g["event_aov"]["medium"].mean() > g["event_aov"]["surface"].mean() > 0.0
    np.testing.assert_allclose(g["scattering_order"].sum(axis=0), g["payload"], rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("emissivity,temperature,sky", [(0.9, 300.0, 0.0), (1.0, 280.0, 1e-3)])
def test_thermal_plane_emits_and_reflects_sky(optix_context, sim, emissivity, temperature, sky):
    wavelengths = [8000.0, 10000.0]
    s = scenes.thermal_plane(emissivity, temperature, sky, wavelengths, make_scene=nvidia_scene(optix_context))
    r = sim.simulate(s, spp=2, outputs=("event_aov",))
    expected = np.array([emissivity * scenes.planck_nm(w, temperature) + (1 - emissivity) * sky for w in wavelengths])
    np.testing.assert_allclose(r["payload"], np.broadcast_to(expected, (8, 8, 2)), rtol=1e-4)
    np.testing.assert_allclose(r["event_aov"]["emission"][..., 1], emissivity * scenes.planck_nm(10000.0, temperature),
                               rtol=1e-4)


@pytest.mark.parametrize("direct_joint", [0.0, 2.0])
def test_leaf_sif_from_instance_source_fields_agrees_with_cpu(optix_context, sim, direct_joint):
    outputs = ("radiance", "standard_error", "event_aov")
    g = sim.simulate(scenes.sif_field_layer(direct_joint, make_scene=nvidia_scene(optix_context)), spp=64,
                     outputs=outputs)
    c = vx.simulate_cpu(scenes.sif_field_layer(direct_joint), spp=64, outputs=outputs)
    np.testing.assert_allclose(g["event_aov"]["emission"], g["payload"], rtol=1e-5, atol=1e-7)
    for cols in (slice(0, 8), slice(8, 16)):
        agree({k: g[k][:, cols] for k in ("payload", "standard_error")},
              {k: c[k][:, cols] for k in ("payload", "standard_error")})
    assert g["payload"][:, 8:].mean() > 2 * g["payload"][:, :8].mean() > 0.0


def optical_sif_field_layer(make_scene):
    s = scenes.sif_field_layer(2.0, make_scene=make_scene)
    s.set_sif_only_mode(False)
    s.build()
    return s


@pytest.mark.parametrize("build", [
    lambda mk: scenes.crowns_with_instance_sources(mk, thermal=True),
    lambda mk: scenes.crowns_with_instance_sources(mk, sif_bands=1),
    lambda mk: scenes.crowns_with_instance_sources(mk, sif_bands=2, per_primitive=True),
    optical_sif_field_layer,
], ids=["thermal-state-after-optical-build", "one-sif-band-optical", "two-sif-bands-per-primitive",
        "one-band-sif-fields-optical"])
def test_instance_sources_of_turbid_leaves_agree_with_cpu(optix_context, sim, build):
    # Instance Turbid thermal states and instance SIF spectra and fields reach the leaves of an NVIDIA image as on
    # the CPU, also in scenes built without per-primitive work (thermal mode switched on after an optical build,
    # SIF of one band in optical mode).
    outputs = ("radiance", "standard_error", "event_aov")
    g = sim.simulate(build(nvidia_scene(optix_context)), spp=16, outputs=outputs)
    c = vx.simulate_cpu(build(vx.EmbreeSceneManager), spp=16, outputs=outputs)
    gs = agree(g, c)
    ge = g["event_aov"]["emission"].reshape(-1, gs.size).mean(axis=0)
    ce = c["event_aov"]["emission"].reshape(-1, gs.size).mean(axis=0)
    assert ce[0] > 4 * np.sqrt(2) * gs[0] + 1e-7, (ce, gs)
    assert np.all(np.abs(ge - ce) <= 4 * np.sqrt(2) * gs + 1e-7), (ge, ce, gs)


@pytest.mark.parametrize("mode,expected", [("sun", 2.0 / 6.794e-5), ("thermal", 0.3), ("sif", 0.0)])
def test_looking_at_the_sun(optix_context, sim, mode, expected):
    s, _ = lambertian_plane([0.5], sun=(0.0, 0.0, 1.0), irradiance=[2.0], sky=[0.3],
                            make_scene=nvidia_scene(optix_context))
    s.set_sensor(0, 4, 4, 1.0, 1.0, scenes.look_along((0, 0, 1), (50.0, 50.0, 5.0)))
    s.set_repetitive(0, 0, 0)
    if mode == "thermal":
        s.set_thermal_mode(True, [10000.0])
    if mode == "sif":
        s.set_sif_only_mode(True)
    s.build()
    r = sim.simulate(s, spp=2, outputs=("event_aov", "scattering_order"))
    np.testing.assert_allclose(r["payload"], expected, rtol=1e-5)
    np.testing.assert_allclose(r["event_aov"]["environment"], expected, rtol=1e-5)
    np.testing.assert_allclose(r["scattering_order"][0], expected, rtol=1e-5)


def plate_above_plane(mk):
    # A 1 m plate flattened 1e5-fold (determinant 1e-7, well inside the transform rule of every back end).
    s, _ = lambertian_plane([0.4], make_scene=mk)
    s.add_instance_xform(0, scenes.xform(np.diag([0.1, 0.1, 1e-5]), [4.0, 5.0, 1.0]))
    s.build()
    return s


@pytest.mark.parametrize("build", [lambda mk: canopy(pixels=24, make_scene=mk)[0],
                                   lambda mk: scenes.bright_leaf_layer(make_scene=mk),
                                   lambda mk: scenes.sif_field_layer(2.0, make_scene=mk), plate_above_plane])
def test_same_random_streams_give_the_cpu_image(optix_context, sim, build):
    # Both back ends draw the stream of (pixel, sample) with the backward-image salt: the paths are the same, so
    # the images agree to float rounding, pixel by pixel (a stricter check than the statistical ones). Both accept
    # the same instance transforms.
    outputs = ("radiance", "event_aov", "scattering_order")
    g = sim.simulate(build(nvidia_scene(optix_context)), spp=5, outputs=outputs, max_output_order=1)
    c = vx.simulate_cpu(build(vx.EmbreeSceneManager), spp=5, outputs=outputs, max_output_order=1)
    np.testing.assert_allclose(g["payload"], c["payload"], rtol=2e-4, atol=1e-6)
    np.testing.assert_allclose(g["scattering_order"], c["scattering_order"], rtol=2e-4, atol=1e-6)
    for part in c["event_aov"]:
        np.testing.assert_allclose(g["event_aov"][part], c["event_aov"][part], rtol=2e-4, atol=1e-6)


def test_runs_hold_scene_and_simulator(optix_context, sim):
    s, _ = lambertian_plane([0.5], make_scene=nvidia_scene(optix_context))

    def mutate_scene(*_):
        s.set_num_bands(2)

    with pytest.raises(RuntimeError, match="the scene cannot be changed while a run is using it"):
        sim.simulate(s, spp=20, progress=mutate_scene)

    def nested_run(*_):
        sim.simulate(s, spp=1)

    with pytest.raises(RuntimeError, match="a run on this scene or simulator is already in progress"):
        sim.simulate(s, spp=20, progress=nested_run)
    # Both stay usable afterwards.
    assert sim.simulate(s, spp=1)["payload"].shape == (16, 16, 1)
    s.set_num_bands(1)


def test_oversized_images_and_spectral_updates_are_refused(optix_context, sim):
    s, _ = lambertian_plane([0.5], make_scene=nvidia_scene(optix_context))
    s.set_sensor(0, 2**31 - 1, 2**31 - 1, 10.0, 10.0, scenes.look_down(5, 5, 10))
    with pytest.raises(ValueError, match="^radiance image size exceeds device addressing$"):
        sim.simulate(s, spp=1)
    s.clear_for_reuse()
    with pytest.raises(RuntimeError, match="^Spectral params not uploaded yet$"):
        s.update_spectral_params(0, np.ones(1, np.float32))


def test_ctrl_c_ends_a_long_run(ptx_dir):
    code = (
        "import time, vexa_gpu as vx\n"
        "from scenes import canopy\n"
        "ctx = vx.OptiXContext(0)\n"
        "sim = vx.Simulator(ctx, %r)\n"
        "s, _ = canopy(pixels=32, make_scene=lambda: vx.SceneManager(ctx))\n"
        "print('start', flush=True)\n"
        "t = time.monotonic()\n"
        "try:\n"
        "    sim.simulate(s, spp=10**7)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t, sim.simulate(s, spp=1)['payload'].shape, flush=True)\n"
    ) % ptx_dir
    out = scenes.interrupted_run(code)
    assert out.startswith("interrupted"), out
    assert float(out.split()[1]) < 30.0
    assert "(32, 32, 4)" in out


def test_per_primitive_rank_refusal_is_a_value_error(optix_context):
    s, _ = lambertian_plane([0.5], make_scene=nvidia_scene(optix_context))
    for name, text in (("set_primitive_temperatures", "temperatures must be 1D"),
                       ("set_primitive_emissivities", "emissivities must be 1D")):
        with pytest.raises(ValueError, match="^" + text + "$"):
            getattr(s, name)(np.ones((2, 1), np.float32))
    # A one-dimensional float64 array of the right length is converted and accepted.
    s.set_primitive_temperatures(np.full(s.n_primitives(), 300.0))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), np.full(2, 300.0, np.float32))


@pytest.mark.parametrize("sun_zenith", [30.0, 88.0, 89.9])
def test_many_repetitions_keep_the_turbid_sun_path_lit(optix_context, sim, sun_zenith):
    expected = 0.5 / np.pi * np.cos(np.radians(sun_zenith))
    for n in (8, 126, 10**9):
        s = scenes.ground_under_empty_turbid_box(n, sun_zenith, make_scene=nvidia_scene(optix_context))
        np.testing.assert_allclose(sim.simulate(s, spp=2, max_depth=1)["payload"], expected, rtol=1e-4, err_msg=str(n))


def test_shadow_rays_through_a_billion_tiles_stop_above_the_scene(optix_context, sim):
    from forward_scenes import canopy_scene

    images = []
    for n in (20, 10**9):
        s = canopy_scene(bands=1, sun_zenith=80.0, repetitions=n, make_scene=nvidia_scene(optix_context))
        s.set_sensor(0, 8, 8, 10.0, 10.0, scenes.look_down(5.0, 5.0, 20.0))
        images.append(sim.simulate(s, spp=1, max_depth=3)["payload"])
    np.testing.assert_array_equal(images[0], images[1])


def test_bad_references_raise_before_any_launch(optix_context, sim):
    # The programs index the spectral buffer and the material rows as the description gives them: a description
    # that reaches outside them is refused first (on a device such reads would return garbage, on the host crash).
    for s, exc, pattern in scenes.bad_reference_scenes(nvidia_scene(optix_context)):
        with pytest.raises(exc, match=pattern):
            sim.simulate(s, spp=1)
    s, _ = lambertian_plane([0.5], make_scene=nvidia_scene(optix_context))
    with pytest.raises(ValueError, match="^num_bands must be positive$"):
        s.set_num_bands(0)
    s.clear_for_reuse()  # leaves no band count
    s.build()
    with pytest.raises(ValueError):
        sim.simulate(s, spp=1)
    with pytest.raises(TypeError):
        sim.simulate(None)


def test_sun_direction_is_normalised(optix_context, sim):
    # A sun given with any length lights the scene as the unit vector does (the shared emitter rule).
    images = []
    for scale in (1.0, 3.5):
        s, expected = lambertian_plane([0.4], make_scene=nvidia_scene(optix_context))
        sun = np.array([0.3, 0.2, 0.9], np.float32)
        s.set_emitter(0, sun / np.linalg.norm(sun) * scale, 1)
        s.build_reuse_gas()
        images.append(sim.simulate(s, spp=2)["payload"])
    np.testing.assert_array_equal(images[0], images[1])
    np.testing.assert_allclose(images[0], expected[0], rtol=2e-5)
