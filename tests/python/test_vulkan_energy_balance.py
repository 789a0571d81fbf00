"""VulkanSceneManager.run_energy_balance_gpu and run_energy_balance_multiband_gpu held to analytic irradiances
and to the CPU runs on the same scenes.

Agreement: per primitive and band, |vulkan - cpu| <= 4 combined standard errors + 1e-4 relative, where the
standard error of an n-sample mean of values in [0, x_max] with mean m is bounded by sqrt(x_max m / n); the
primitive means over the scene agree within a tenth of that. Both back ends draw sample i of primitive p from
the same stream, so they usually agree far closer than the bound.
"""
import functools
import math
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

SIGMA = 5.6703744e-8
SUN = (0.3, -0.2, 0.93)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def multiband(scene, n_bands, sun, sky, **kw):
    out = scene.run_energy_balance_multiband_gpu(n_bands, kw.pop("n_samples", 64), np.asarray(sun, np.float32),
                                                 np.asarray(sky, np.float32), *kw.pop("sun_dir", SUN),
                                                 kw.pop("two_sided", True), **kw)
    assert list(out) == ["payload", "_execution"]
    assert out["_execution"]["executor"] == "vulkan.ray_query.radiation_field_process"
    return out["payload"]


# ---- Analytic irradiances ------------------------------------------------------------------------------


# One triangle of 32 samples is one dispatch; 34 triangles of 5003 samples take blocks of primitives whose
# samples are split over many dispatches, each carrying its running sums to the next.
@pytest.mark.parametrize("triangles, n", [(1, 32), (34, 5003)])
@pytest.mark.parametrize("run", ["single", "multi"])
def test_lone_triangle_under_uniform_sky_and_overhead_sun(vk_make, run, triangles, n):
    """Every ray escapes: each side gets pi L of the sky; the sun straight above adds E to the top side only."""
    s = scenes.lone_triangle(vk_make, triangles)
    L, E = 2.0, 500.0
    for sun, expect_top in ((0.0, math.pi * L), (E, math.pi * L + E)):
        if run == "single":
            top, bot = s.run_energy_balance_gpu(0, n, sun, L, 0.0, 0.0, 0.0, 1.0, True)
            sunlit = None
        else:
            top, bot, sunlit = multiband(s, 2, [sun, 2 * sun], [L, 2 * L], n_samples=n, sun_dir=(0, 0, 3))
            assert top.shape == (2, triangles) and bot.shape == (2, triangles)
            np.testing.assert_allclose(top[1], 2 * expect_top, rtol=1e-5)
            np.testing.assert_allclose(bot[1], 2 * math.pi * L, rtol=1e-5)
            np.testing.assert_allclose(sunlit, 1.0 if sun > 0 else 0.0, rtol=1e-6)
            top, bot = top[0], bot[0]
        np.testing.assert_allclose(top, expect_top, rtol=1e-5)
        np.testing.assert_allclose(bot, math.pi * L, rtol=1e-5)


def test_longwave_reads_the_sky_longwave_value(vk_make):
    """Band type 1: escaping rays carry the sky longwave radiance; the sky diffuse value is not read."""
    s = scenes.lone_triangle(vk_make)
    top, bot = s.run_energy_balance_gpu(1, 16, 800.0, 99.0, 3.0, 0.0, 0.0, 1.0, True)
    np.testing.assert_allclose(top, [3.0 * math.pi], rtol=1e-5)
    np.testing.assert_allclose(bot, [3.0 * math.pi], rtol=1e-5)
    top, bot = s.run_energy_balance_gpu(1, 16, 0.0, 0.0, 3.0, 0.0, 0.0, 1.0, False)
    assert top.shape == (1,) and bot.shape == (0,)


# ---- Agreement with the CPU ------------------------------------------------------------------------------


def test_single_band_agrees_with_cpu(vk_make):
    """Shortwave with albedos and longwave with primitive temperatures, per primitive and side."""
    n = 256
    cpu, vk = scenes.warm_leaf_cluster(vx.EmbreeSceneManager), scenes.warm_leaf_cluster(vk_make)
    P = vk.n_primitives()
    albedos = np.linspace(0.1, 0.5, P).astype(np.float32)
    E, L = 600.0, 40.0
    ref = vx.run_energy_balance_cpu(cpu, n_samples=n, band_type=0, sun_irradiance=[E], sky_diffuse_radiance=[L],
                                    sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2], sw_albedos=albedos)
    got = vk.run_energy_balance_gpu(0, n, E, L, 0.0, *SUN, True, albedos)
    x_max = E + math.pi * L + 0.5 * (L * math.pi + E)
    for r, g in zip(ref, got):
        scenes.assert_within_mc(r, g, n, x_max)
    lw = 300.0
    x_max = math.pi * max(lw, SIGMA * 310.0**4 / math.pi)
    warm = [scenes.warm_leaf_cluster(m, False) for m in (vx.EmbreeSceneManager, vk_make)]
    for sc in warm:  # temperatures and no emissivities: both back ends take 0.97
        sc.set_primitive_temperatures(np.linspace(280.0, 310.0, P).astype(np.float32))
    for c, v in ((cpu, vk), warm):
        ref = vx.run_energy_balance_cpu(c, n_samples=n, band_type=1, sky_lw_radiance=lw)
        got = v.run_energy_balance_gpu(1, n, 0.0, 0.0, lw, 0.0, 0.0, 1.0, True)
        for r, g in zip(ref, got):
            scenes.assert_within_mc(r, g, n, x_max)


@pytest.mark.parametrize("optics", ["albedos", "split", "directional_sky"])
def test_multiband_agrees_with_cpu(vk_make, optics):
    """Three bands of Lambertian paths (depth 8): albedos alone, split reflectance / transmittance, and a
    directional sky table; the sunlit fraction too."""
    n, nb = 192, 3
    cpu, vk = scenes.warm_leaf_cluster(vx.EmbreeSceneManager, False), scenes.warm_leaf_cluster(vk_make, False)
    P = vk.n_primitives()
    rng = np.random.default_rng(5)
    sun = np.array([700.0, 300.0, 0.0], np.float32)
    sky = np.array([30.0, 60.0, 10.0], np.float32)
    kw = dict(sw_albedos=rng.uniform(0.05, 0.6, (nb, P)).astype(np.float32))
    if optics == "split":
        r = rng.uniform(0.05, 0.5, (nb, P)).astype(np.float32)
        kw.update(sw_reflectance=r, sw_back_reflectance=(r * 0.7).astype(np.float32),
                  sw_transmittance=rng.uniform(0.0, 0.4, (nb, P)).astype(np.float32))
    if optics == "directional_sky":
        zen = (np.arange(16) + 0.5)[None, :, None] / 16
        kw["sky_directional_table"] = (sky[:, None, None] * (1 + zen) * np.ones((nb, 16, 32))).astype(np.float32)
    ref = vx.run_energy_balance_multiband_cpu(cpu, nb, n_samples=n, max_depth=8, sun_irradiance=sun,
                                              sky_diffuse_radiance=sky, sun_dir_x=SUN[0], sun_dir_y=SUN[1],
                                              sun_dir_z=SUN[2], **kw)["payload"]
    got = multiband(vk, nb, sun, sky, n_samples=n, max_depth=8, **kw)
    x_max = sun.max() + 2 * math.pi * sky.max() * 2
    for r, g in zip(ref[:2], got[:2]):
        scenes.assert_within_mc(r, g, n, x_max)
    scenes.assert_within_mc(ref[2], got[2], n, 1.0)


def test_more_than_32_bands_run_in_chunks(vk_make):
    """33 bands run as 32 + 1: band 32 repeats the streams of band 0, so with equal inputs it is equal."""
    s = scenes.warm_leaf_cluster(vk_make, False)
    P = s.n_primitives()
    nb = 33
    albedos = np.tile(np.linspace(0.1, 0.4, P, dtype=np.float32), (nb, 1))
    top, bot, sunlit = multiband(s, nb, np.full(nb, 500.0), np.full(nb, 20.0), n_samples=16, sw_albedos=albedos)
    assert top.shape == (nb, P) and bot.shape == (nb, P) and sunlit.shape == (P,)
    np.testing.assert_array_equal(top[32], top[0])
    np.testing.assert_array_equal(bot[32], bot[0])
    top, bot, _ = multiband(s, nb, np.full(nb, 500.0), np.full(nb, 20.0), n_samples=4, two_sided=False)
    assert top.shape == (nb, P) and bot.shape == (0, 0)


# ---- Refusals ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("sky", ["uniform", "directional"])
def test_an_empty_sky_is_the_scene_sky_and_an_empty_sun_no_sun(vk_make, sky):
    # As on the other back ends (before, Vulkan refused empty arrays): bit for bit the run given the scene's sky
    # and a zero sun, since one seed and one input give one answer.
    s = scenes.leaf_cluster(make_scene=vk_make)
    values = np.float32(scenes.sky_values(sky, bands=1))
    s.upload_spectral_params(np.concatenate([np.ones(4, np.float32), values]))
    scenes.set_sky_model(s, sky, 4, SUN)
    if sky == "directional":
        ref = multiband(s, 1, [0.0], [0.0], max_depth=3, sky_directional_table=values.reshape(1, 16, 32))
    else:
        ref = multiband(s, 1, [0.0], values, max_depth=3)
    got = multiband(s, 1, [], [], max_depth=3)
    assert ref[0].max() > 0.0  # the sky reaches the surfaces
    for a, b in zip(ref, got):
        np.testing.assert_array_equal(a, b)
    # The program has no Hosek-Wilkie model: that sky must come with the run.
    s.upload_spectral_params(np.concatenate([np.ones(4, np.float32), np.float32(scenes.sky_values("hosek_wilkie", 1))]))
    scenes.set_sky_model(s, "hosek_wilkie", 4, SUN)
    with pytest.raises(ValueError, match="Vulkan energy balance reads no Hosek-Wilkie sky: give sky_diffuse_radiance "
                                         "or sky_directional_table"):
        multiband(s, 1, [], [], max_depth=3)


def test_bad_input_is_refused(vk_make):
    s = scenes.warm_leaf_cluster(vk_make, False)
    P = s.n_primitives()
    one = np.ones(1, np.float32)
    cases = [
        (lambda: s.run_energy_balance_gpu(2, 8, 1.0, 1.0, 0.0, 0, 0, 1, True), ValueError,
         "Vulkan energy balance band_type must be 0 or 1"),
        (lambda: s.run_energy_balance_gpu(0, 0, 1.0, 1.0, 0.0, 0, 0, 1, True), ValueError,
         "Vulkan energy balance n_samples must be positive"),
        (lambda: s.run_energy_balance_gpu(0, 8, 1.0, 1.0, 0.0, 0, 0, 0, True), ValueError,
         "Vulkan energy balance sun direction must be non-zero"),
        (lambda: s.run_energy_balance_gpu(0, 8, 1.0, 1.0, 0.0, 0, 0, 1, True, np.ones(P + 1)), ValueError,
         "Vulkan energy balance albedos must have bands * n_primitives values"),
        (lambda: multiband(s, 0, [], []), ValueError, "Vulkan energy balance n_bands must be positive"),
        (lambda: multiband(s, 1, one, one, max_depth=0), ValueError, "Vulkan energy balance max_depth must be positive"),
        (lambda: multiband(s, 2, one, [1, 1]), ValueError, "sun_irradiance must be 1D with length n_bands"),
        (lambda: multiband(s, 1, one, np.ones((1, 1))), ValueError,
         "sky_diffuse_radiance must be 1D with length n_bands"),
        (lambda: multiband(s, 1, one, one, sky_directional_table=np.ones((1, 32, 16))), RuntimeError,
         "sky_directional_table must have shape [n_bands, 16, 32]"),
        (lambda: multiband(s, 1, one, one, sw_reflectance=np.ones(P)), ValueError,
         "Vulkan split optics must have bands * n_primitives values"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind, match=re.escape(text)):
            call()
    unbuilt = scenes.leaf_cluster(make_scene=vk_make)
    unbuilt.add_instance(0, 5.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=re.escape("meshes or instances were added after the last build, which its structures do not hold: call build()")):
        unbuilt.run_energy_balance_gpu(0, 8, 1.0, 1.0, 0.0, 0, 0, 1, True)
