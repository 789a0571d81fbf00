"""Simulator.run_energy_balance and run_energy_balance_multiband through the host provider, held to analytic
irradiances and to the CPU runs on the same scenes.

Agreement: per primitive and band, |nvidia - cpu| <= 4 combined standard errors + 1e-4 relative, where the standard
error of an n-sample mean of values in [0, x_max] with mean m is bounded by sqrt(x_max m / n); the primitive means
over the scene agree within a tenth of that. Both back ends draw sample i of primitive p from the same stream, so
they usually agree far closer than the bound.
"""
import math
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

SIGMA = 5.6703744e-8
SUN = (0.3, -0.2, 0.93)


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


@pytest.fixture(scope="module")
def nv(optix_context):
    def make():
        s = vx.SceneManager(optix_context)
        s.set_populate_primitive_soa(True)  # the per-primitive tables the energy-balance launch walks
        return s
    return make


def multiband(sim, scene, n_bands, sun, sky, **kw):
    out = sim.run_energy_balance_multiband(scene, n_bands, sun_irradiance=np.asarray(sun, np.float32),
                                           sky_diffuse_radiance=np.asarray(sky, np.float32),
                                           **dict(zip(("sun_dir_x", "sun_dir_y", "sun_dir_z"), kw.pop("sun_dir", SUN))),
                                           **kw)
    assert list(out) == ["payload", "_execution"]
    assert out["_execution"]["executor"] == "optix.cuda.radiation_field_process"
    return out["payload"]


@pytest.mark.parametrize("run", ["single", "multi"])
def test_lone_triangle_under_uniform_sky_and_overhead_sun(sim, nv, run):
    """Nothing is hit: each side gets pi L from the sky; a sun straight above adds E to the top only."""
    s = scenes.lone_triangle(nv)
    L, E = 2.5, 800.0
    if run == "single":
        top, bot = sim.run_energy_balance(s, n_samples=64, sky_diffuse_radiance=L)
        np.testing.assert_allclose([top[0], bot[0]], [math.pi * L] * 2, rtol=1e-5)
        top, bot = sim.run_energy_balance(s, n_samples=16, sun_irradiance=E)
        np.testing.assert_allclose([top[0], bot[0]], [E, 0.0], rtol=1e-5)
        top, bot = sim.run_energy_balance(s, n_samples=16, sun_irradiance=E, two_sided=False)
        assert top.shape == (1,) and bot.shape == (0,)
    else:
        top, bot, sunlit = multiband(sim, s, 2, [E, 2 * E], [L, 3 * L], sun_dir=(0.0, 0.0, 1.0))
        np.testing.assert_allclose(top[:, 0], [E + math.pi * L, 2 * E + 3 * math.pi * L], rtol=1e-5)
        np.testing.assert_allclose(bot[:, 0], [math.pi * L, 3 * math.pi * L], rtol=1e-5)
        assert sunlit[0] == pytest.approx(1.0)
        top, bot, _ = multiband(sim, s, 2, [E, E], [L, L], two_sided=False)
        assert top.shape == (2, 1) and bot.shape == (0, 0)


def test_single_band_agrees_with_cpu(sim, nv):
    """Shortwave with albedos and longwave with primitive temperatures, per primitive and side."""
    n = 256
    cpu, gpu = scenes.warm_leaf_cluster(vx.EmbreeSceneManager), scenes.warm_leaf_cluster(nv)
    P = gpu.n_primitives()
    albedos = np.linspace(0.1, 0.5, P).astype(np.float32)
    E, L = 600.0, 40.0
    sun = dict(sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])
    ref = vx.run_energy_balance_cpu(cpu, n_samples=n, band_type=0, sun_irradiance=[E], sky_diffuse_radiance=[L],
                                    sw_albedos=albedos, **sun)
    # A strided albedo view is read in index order.
    strided = np.repeat(albedos, 2)[::2]
    got = sim.run_energy_balance(gpu, band_type=0, n_samples=n, sun_irradiance=E, sky_diffuse_radiance=L,
                                 sw_albedos=strided, **sun)
    x_max = E + math.pi * L + 0.5 * (L * math.pi + E)
    for r, g in zip(ref, got):
        scenes.assert_within_mc(r, g, n, x_max)
    lw = 300.0
    x_max = math.pi * max(lw, SIGMA * 310.0**4 / math.pi)
    ref = vx.run_energy_balance_cpu(cpu, n_samples=n, band_type=1, sky_lw_radiance=lw)
    got = sim.run_energy_balance(gpu, band_type=1, n_samples=n, sky_lw_radiance=lw)
    for r, g in zip(ref, got):
        scenes.assert_within_mc(r, g, n, x_max)


@pytest.mark.parametrize("optics", ["albedos", "split", "directional_sky", "scene_sky"])
def test_multiband_agrees_with_cpu(sim, nv, optics):
    """Three bands of Lambertian paths (depth 8): albedos alone, split reflectance / transmittance, a directional
    sky table and the scene's own sky; the sunlit fraction too."""
    n, nb = 192, 3
    cpu, gpu = scenes.warm_leaf_cluster(vx.EmbreeSceneManager, False), scenes.warm_leaf_cluster(nv, False)
    P = gpu.n_primitives()
    rng = np.random.default_rng(5)
    sun = np.array([700.0, 300.0, 0.0], np.float32)
    sky = np.array([30.0, 60.0, 10.0], np.float32)
    kw = dict(sw_albedos=rng.uniform(0.05, 0.6, (nb, P)).astype(np.float32).ravel())
    if optics == "split":
        r = rng.uniform(0.05, 0.5, (nb, P)).astype(np.float32)
        kw.update(sw_reflectance=r.ravel(), sw_back_reflectance=(r * 0.7).astype(np.float32).ravel(),
                  sw_transmittance=rng.uniform(0.0, 0.4, (nb, P)).astype(np.float32).ravel())
    if optics == "directional_sky":
        zen = (np.arange(16) + 0.5)[None, :, None] / 16
        kw["sky_directional_table"] = (sky[:, None, None] * (1 + zen) * np.ones((nb, 16, 32))).astype(np.float32)
    cpu_sky, gpu_sky = sky, sky
    if optics == "scene_sky":
        for s in (cpu, gpu):
            s.upload_spectral_params(np.concatenate([np.ones(4, np.float32), sky]))
            s.set_sky(4)
        cpu_sky, gpu_sky = None, []
    ref = vx.run_energy_balance_multiband_cpu(cpu, nb, n_samples=n, max_depth=8, sun_irradiance=sun,
                                              sky_diffuse_radiance=cpu_sky, sun_dir_x=SUN[0], sun_dir_y=SUN[1],
                                              sun_dir_z=SUN[2], **kw)["payload"]
    got = multiband(sim, gpu, nb, sun, gpu_sky, n_samples=n, max_depth=8, **kw)
    x_max = sun.max() + 2 * math.pi * sky.max() * 2
    for r, g in zip(ref[:2], got[:2]):
        scenes.assert_within_mc(r, g, n, x_max)
    scenes.assert_within_mc(ref[2], got[2], n, 1.0)


def test_more_than_64_bands_run_in_chunks(sim, nv):
    """130 bands run as 64 + 64 + 2: a chunk's first band repeats the streams of band 0, so with equal inputs it is
    equal."""
    s = scenes.warm_leaf_cluster(nv, False)
    P = s.n_primitives()
    nb = 130
    albedos = np.tile(np.linspace(0.1, 0.4, P, dtype=np.float32), (nb, 1)).ravel()
    top, bot, sunlit = multiband(sim, s, nb, np.full(nb, 500.0), np.full(nb, 20.0), n_samples=16, sw_albedos=albedos)
    assert top.shape == (nb, P) and bot.shape == (nb, P) and sunlit.shape == (P,)
    for band in (64, 128):
        np.testing.assert_allclose(top[band], top[0], rtol=1e-5)
        np.testing.assert_allclose(bot[band], bot[0], rtol=1e-5)
    # Without a sky argument the chunks run too, each reading the scene's own sky (none here) from its first band.
    top, bot, _ = multiband(sim, s, nb, np.full(nb, 500.0), [], n_samples=4)
    assert top.shape == bot.shape == (nb, P) and np.isfinite(top).all()


def test_bad_input_is_refused_before_any_launch(sim, nv, optix_context):
    s = scenes.warm_leaf_cluster(nv, False)
    P = s.n_primitives()
    one = np.ones(1, np.float32)
    cases = [
        (lambda: sim.run_energy_balance(s, n_samples=0), ValueError, "OptiX energy balance n_samples must be positive"),
        (lambda: sim.run_energy_balance(s, sw_albedos=np.ones(P + 1)), ValueError,
         "sw_albedos must have n_primitives (%d) values, got %d" % (P, P + 1)),
        (lambda: sim.run_energy_balance(s, sw_albedos=np.ones((P, 1))), RuntimeError, "sw_albedos must be 1D"),
        (lambda: sim.run_energy_balance(s, sun_dir_z=float("nan")), ValueError,
         "energy balance sun direction must be finite"),
        (lambda: multiband(sim, s, 0, [], []), ValueError, "OptiX energy balance n_bands must be positive"),
        (lambda: multiband(sim, s, 1, one, one, max_depth=0), ValueError,
         "OptiX energy balance max_depth must be positive"),
        (lambda: multiband(sim, s, 2, one, [1, 1]), ValueError, "sun_irradiance must be 1D with length n_bands"),
        (lambda: multiband(sim, s, 2, [1, 1], np.ones((2, 1))), ValueError,
         "sky_diffuse_radiance must be 1D with length n_bands"),
        (lambda: multiband(sim, s, 1, one, one, sky_directional_table=np.ones((1, 32, 16))), RuntimeError,
         "sky_directional_table must have shape [n_bands, 16, 32]"),
        (lambda: multiband(sim, s, 1, one, one, sw_albedos=np.ones((1, P))), RuntimeError,
         "sw_albedos must be 1D (flattened [n_bands * n_prims])"),
        (lambda: multiband(sim, s, 1, one, one, sw_albedos=np.ones(P + 1)), RuntimeError,
         "run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values"),
        (lambda: multiband(sim, s, 1, one, one, sw_reflectance=np.ones(P)), RuntimeError,
         "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"),
        (lambda: multiband(sim, s, 1, one, one, sw_reflectance=np.ones(P), sw_back_reflectance=np.ones(P),
                           sw_transmittance=np.ones(P - 1)), RuntimeError,
         "split Mesh optics must be flattened arrays with n_bands * n_primitives values"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind, match=re.escape(text)):
            call()
    plain = scenes.leaf_cluster(make_scene=lambda: vx.SceneManager(optix_context))  # no per-primitive tables
    with pytest.raises(RuntimeError, match=re.escape("EB RRT: scene has no geometry. Call scene.build() first.")):
        sim.run_energy_balance(plain)
    with pytest.raises(RuntimeError, match=re.escape("EB multiband RRT: scene has no geometry.")):
        multiband(sim, plain, 1, one, one)
    unbuilt = scenes.leaf_cluster(make_scene=nv)
    unbuilt.add_instance(0, 5.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=re.escape("meshes or instances were added after the last build, which its structures do not hold: call build()")):
        sim.run_energy_balance(unbuilt)
