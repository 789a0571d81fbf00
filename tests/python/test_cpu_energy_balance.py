"""CPU energy-balance radiation (single-band and multiband reverse Monte Carlo) from Python, held to analytic
irradiances: open primitives under sun and sky, blocked directions, longwave emission of enclosing surfaces,
reflection off a wide Lambertian ground, sunlit fractions, and the refusals of bad input."""
import math

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import square, triangle_parts

SIGMA = 5.6703744e-8


def sun_vector(zenith_deg, azimuth_deg=0.0):
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)], np.float32)


def sun_kwargs(d):
    return dict(sun_dir_x=float(d[0]), sun_dir_y=float(d[1]), sun_dir_z=float(d[2]))


def f32(*values):
    return np.array(values, np.float32)


TRIANGLE = (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), np.array([[0, 1, 2]], np.int32), 0)
TINY = (np.array([[-1e-3, -1e-3, 0], [1e-3, -1e-3, 0], [0, 1e-3, 0]], np.float32), np.array([[0, 1, 2]], np.int32), 0)


def lone_triangle():
    return triangle_parts([TRIANGLE], [(0, 0, [0, 0, 0])])


def half_covered(height=10.0, half=1e4):
    """A tiny upward triangle at the origin (primitive 0) under a downward square covering x > 0 at `height`."""
    v, t = square(half, height, down=True, cx=half)
    return triangle_parts([TINY, (v, t, 1)], [(0, 0, [0, 0, 0]), (0, 0, [0, 0, 0])])


def leaf_over_ground(height=1.0, half=1000.0):
    """A tiny upward leaf (primitive 0) at `height` over a wide upward ground (primitives 1 and 2)."""
    v = TINY[0] + np.array([0, 0, height], np.float32)
    g, gt = square(half, 0.0)
    return triangle_parts([(v, TINY[1], 0), (g, gt, 1)], [(0, 0, [0, 0, 0]), (0, 0, [0, 0, 0])])


def multiband(scene, n_bands, **kw):
    out = vx.run_energy_balance_multiband_cpu(scene, n_bands, **kw)
    assert list(out) == ["payload", "_execution"]
    return out["payload"]


# ---- Analytic irradiances --------------------------------------------------------------------------------


@pytest.mark.parametrize("run", ["single", "multi"])
def test_open_triangle_under_sky_and_sun(run):
    """Nothing is hit: every ray carries the sky, so each side gets pi L; the upper side also E cos(theta_s)."""
    s = lone_triangle()
    L, E, sun = 2.5, 800.0, sun_vector(35.0, 20.0)
    if run == "single":
        top, bot = vx.run_energy_balance_cpu(s, n_samples=64, sky_diffuse_radiance=f32(L))
        np.testing.assert_allclose([top[0], bot[0]], [math.pi * L] * 2, rtol=1e-5)
        top, bot = vx.run_energy_balance_cpu(s, n_samples=64, sun_irradiance=f32(E), sky_diffuse_radiance=f32(L),
                                             **sun_kwargs(sun))
        np.testing.assert_allclose([top[0], bot[0]], [E * sun[2] + math.pi * L, math.pi * L], rtol=1e-5)
        top, bot = vx.run_energy_balance_cpu(s, n_samples=16, sun_irradiance=f32(E))  # sun straight above
        np.testing.assert_allclose([top[0], bot[0]], [E, 0.0], rtol=1e-6)
        # Band types other than 0 and 1 are refused, as on Vulkan.
        with pytest.raises(ValueError, match="^Embree energy balance band_type must be 0 or 1$"):
            vx.run_energy_balance_cpu(s, n_samples=16, band_type=2, sun_irradiance=f32(E), sky_diffuse_radiance=f32(L))
    else:
        top, bot, sunlit = multiband(s, 2, n_samples=64, sun_irradiance=f32(E, 2 * E),
                                     sky_diffuse_radiance=f32(L, 3 * L), **sun_kwargs(sun))
        np.testing.assert_allclose(top[:, 0], [E * sun[2] + math.pi * L, 2 * E * sun[2] + 3 * math.pi * L], rtol=1e-5)
        np.testing.assert_allclose(bot[:, 0], [math.pi * L, 3 * math.pi * L], rtol=1e-5)
        assert sunlit[0] == pytest.approx(1.0)


def test_longwave_from_enclosing_surfaces():
    """Inside a closed box every ray hits a wall: material temperature (scalar 2) and default emissivity 0.97, or
    the scene's primitive tables when set; outside, the sky longwave."""
    from scenes import box_mesh

    v, t = box_mesh((-1, -1, -1), (1, 1, 1))
    s = triangle_parts([(v, t, 0)], [(0, 0, [0, 0, 300.0])])
    top, bot = vx.run_energy_balance_cpu(s, n_samples=32, band_type=1, sky_lw_radiance=90.0)
    np.testing.assert_allclose(top, 90.0 * math.pi, rtol=1e-5)  # outward sides see the sky
    np.testing.assert_allclose(bot, 0.97 * SIGMA * 300.0 ** 4, rtol=1e-5)
    s.set_primitive_temperatures(np.full(12, 310.0, np.float32))
    s.set_primitive_emissivities(np.full(12, 0.9, np.float32))
    _, bot = vx.run_energy_balance_cpu(s, n_samples=32, band_type=1, sky_lw_radiance=90.0)
    np.testing.assert_allclose(bot, 0.9 * SIGMA * 310.0 ** 4, rtol=1e-5)
    # Longwave adds no direct sun, even with one given.
    top, _ = vx.run_energy_balance_cpu(s, n_samples=8, band_type=1, sun_irradiance=f32(1000.0))
    np.testing.assert_allclose(top, 0.0)


@pytest.mark.parametrize("run", ["single", "multi"])
@pytest.mark.parametrize("sun_side", [-1, 1])
def test_black_cover_blocks_its_directions(run, sun_side):
    """A black half-plane over x > 0 blocks half of the cosine-weighted sky of the upper side and, when the sun
    stands over it, the sun; the lower side keeps pi L."""
    s = half_covered()
    L, E, n = 1.0, 500.0, 4096
    sun = sun_vector(40.0, 0.0 if sun_side > 0 else 180.0)
    albedo = f32(0.0, 0.0, 0.0)
    if run == "single":
        top, bot = vx.run_energy_balance_cpu(s, n_samples=n, sun_irradiance=f32(E), sky_diffuse_radiance=f32(L),
                                             sw_albedos=albedo, **sun_kwargs(sun))
        sunlit = None
    else:
        top, bot, sunlit = multiband(s, 1, n_samples=n, sun_irradiance=f32(E), sky_diffuse_radiance=f32(L),
                                     sw_albedos=albedo, **sun_kwargs(sun))
        top, bot = top[0], bot[0]
    direct = E * sun[2] if sun_side < 0 else 0.0
    sigma = math.pi * L * 0.5 / math.sqrt(n)
    assert abs(top[0] - (direct + math.pi * L / 2)) < 5 * sigma
    assert bot[0] == pytest.approx(math.pi * L, rel=1e-5)
    if sunlit is not None:
        assert sunlit[0] == (1.0 if sun_side < 0 else 0.0)


def test_reflection_off_wide_ground_and_multiband_equals_single_band():
    """The underside of a tiny leaf over a wide Lambertian ground of albedo a sees a (pi L + E cos) in both runs;
    on this one-band scene the multiband run (max_depth 1) equals the single-band run primitive by primitive."""
    s = leaf_over_ground()
    L, E, a, sun = 3.0, 700.0, 0.3, sun_vector(25.0, 60.0)
    albedos = f32(0.4, a, a)
    common = dict(n_samples=256, sun_irradiance=f32(E), sky_diffuse_radiance=f32(L), sw_albedos=albedos,
                  **sun_kwargs(sun))
    top1, bot1 = vx.run_energy_balance_cpu(s, **common)
    top_m, bot_m, sunlit = multiband(s, 1, max_depth=1, **common)
    expected_under = a * (math.pi * L + E * float(sun[2]))
    assert bot1[0] == pytest.approx(expected_under, rel=2e-3)
    np.testing.assert_allclose(top_m[0], top1, rtol=2e-3)
    np.testing.assert_allclose(bot_m[0], bot1, rtol=2e-3)
    np.testing.assert_allclose(sunlit, [1.0, 1.0, 1.0])
    # max_depth 0 is refused, as on Vulkan.
    with pytest.raises(ValueError, match="^Embree energy balance max_depth must be positive$"):
        multiband(s, 1, max_depth=0, **common)


def test_multiband_split_optics_transmit_through_a_leaf_sheet():
    """Under a wide leaf sheet that transmits tau and reflects nothing, with the sun straight above, every
    upward ray of a tiny ground triangle meets the sheet's lit underside: the triangle receives tau E. The split
    arrays are used only when all three are given."""
    sheet, st = square(100.0, 1.0)
    s = triangle_parts([TINY, (sheet, st, 1)], [(0, 0, [0, 0, 0])] * 2)
    E = 1000.0
    zeros = np.zeros(3, np.float32)
    tau = f32(0.0, 0.5, 0.5)
    kw = dict(n_samples=64, sun_irradiance=f32(E), sky_diffuse_radiance=f32(0.0))
    top, _, sunlit = multiband(s, 1, sw_reflectance=zeros, sw_back_reflectance=zeros, sw_transmittance=tau, **kw)
    assert top[0, 0] == pytest.approx(0.5 * E, rel=1e-3)
    assert sunlit[0] == 0.0
    # Without the back reflectance the split arrays are ignored: the same as albedos only, draw for draw.
    partial = multiband(s, 1, sw_reflectance=zeros, sw_transmittance=tau, sw_albedos=zeros, **kw)
    albedo_only = multiband(s, 1, sw_albedos=zeros, **kw)
    for a, b in zip(partial, albedo_only):
        np.testing.assert_array_equal(a, b)
    assert albedo_only[0][0, 0] == 0.0


def test_sunlit_fraction_and_one_sided_runs():
    s = half_covered(height=1.0, half=100.0)
    E = 1000.0
    sun = sun_vector(0.0)
    top, bot, sunlit = multiband(s, 2, n_samples=128, sun_irradiance=f32(E, E), two_sided=False, **sun_kwargs(sun))
    assert bot.shape == (0, 0) and top.shape == (2, 3) and sunlit.shape == (3,)
    # The tiny triangle straddles the cover's edge: about half its points see the sun.
    assert 0.3 < sunlit[0] < 0.7
    # The cover faces down: its upper side is away from the sun and there is no lower side in this run.
    np.testing.assert_array_equal(sunlit[1:], 0.0)
    covered = triangle_parts([TINY, (*square(10.0, 1.0, down=True), 1)], [(0, 0, [0, 0, 0])] * 2)
    _, _, sunlit = multiband(covered, 1, n_samples=64, sun_irradiance=f32(E))
    assert sunlit[0] == 0.0
    top, bot = vx.run_energy_balance_cpu(covered, n_samples=8, two_sided=False, sun_irradiance=f32(E))
    assert top.shape == (3,) and bot.shape == (0,)


def test_zero_samples_are_refused_and_empty_scene_gives_empty_arrays():
    # Zero samples or bands used to give zeros without a word; the Vulkan runs refused them.
    s = lone_triangle()
    with pytest.raises(ValueError, match="^Embree energy balance n_samples must be positive$"):
        vx.run_energy_balance_cpu(s, n_samples=0, sky_diffuse_radiance=f32(1.0), sun_irradiance=f32(9.0))
    with pytest.raises(ValueError, match="^Embree energy balance n_samples must be positive$"):
        multiband(s, 3, n_samples=-4, sun_irradiance=f32(1, 2, 3))
    with pytest.raises(ValueError, match="^Embree energy balance n_bands must be positive$"):
        multiband(s, 0)
    empty = vx.EmbreeSceneManager()
    empty.build()
    top, bot = vx.run_energy_balance_cpu(empty)
    assert top.shape == (0,) and bot.shape == (0,)
    top, bot, sunlit = multiband(empty, 2)
    assert top.shape == (2, 0) and bot.shape == (2, 0) and sunlit.shape == (0,)


def test_scene_sky_is_read_at_escape():
    """Without sky arguments the multiband run reads the scene's own uniform sky."""
    s = triangle_parts([TRIANGLE], [(0, 0, [0, 0, 0])], bands=2, spectral=[0.1, 0.2, 4.0, 5.0], build=False)
    s.set_sky(2)
    s.build()
    top, bot, _ = multiband(s, 2, n_samples=16)
    np.testing.assert_allclose(top[:, 0], [4.0 * math.pi, 5.0 * math.pi], rtol=1e-5)
    with pytest.raises(IndexError, match="uniform sky"):
        multiband(s, 3, n_samples=16)  # the sky block of a third band lies outside the buffer
    # A table of the right size but another shape is read as given (16 x 32 per band, C order).
    top, _, _ = multiband(s, 2, n_samples=16, sky_directional_table=np.zeros((2, 32, 16), np.float32))
    assert not top.any()
    table = np.zeros((2, 16, 32), np.float32)
    table[:, :8, :] = 1.0  # lit above 45 degrees of elevation
    top, _, _ = multiband(s, 2, n_samples=4096, sky_directional_table=table)
    assert top[0, 0] == pytest.approx(math.pi * 0.5, rel=0.1)


# ---- Refusals ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs,message", [
    (dict(n_bands=0), "n_bands"),
    (dict(n_bands=-1), "n_bands"),
    (dict(n_bands=2, sun_irradiance=f32(1.0)), "sun_irradiance must be 1D with length n_bands"),
    (dict(n_bands=2, sky_diffuse_radiance=f32(1, 2, 3)), "sky_diffuse_radiance must be 1D with length n_bands"),
    (dict(n_bands=2, sky_directional_table=np.ones((2, 32, 16 - 1), np.float32)), "sky_directional_table"),
    (dict(n_bands=2, sw_albedos=f32(0.1)), "sw_albedos length mismatch"),
    (dict(n_bands=1, sw_reflectance=f32(0.1, 0.1), sw_back_reflectance=f32(0.1), sw_transmittance=f32(0.1)),
     "sw_reflectance length mismatch"),
    (dict(n_bands=1, sw_reflectance=f32(0.1), sw_back_reflectance=f32(0.1), sw_transmittance=f32(0.1, 0.2)),
     "sw_transmittance length mismatch"),
])
def test_multiband_refuses_bad_lengths_before_tracing(kwargs, message):
    with pytest.raises(ValueError, match=message):
        vx.run_energy_balance_multiband_cpu(lone_triangle(), **kwargs)


def test_single_band_refusals():
    s = lone_triangle()
    with pytest.raises(ValueError, match="sw_albedos length mismatch"):
        vx.run_energy_balance_cpu(s, sw_albedos=f32(0.1, 0.2))
    # The split optics are not read by the single-band run.
    vx.run_energy_balance_cpu(s, n_samples=1, sw_reflectance=f32(1, 2, 3))
    unbuilt = triangle_parts([TRIANGLE], [(0, 0, [0, 0, 0])], build=False)
    with pytest.raises(RuntimeError, match="build the scene"):
        vx.run_energy_balance_cpu(unbuilt)
    with pytest.raises(RuntimeError, match="build the scene"):
        vx.run_energy_balance_multiband_cpu(unbuilt, 1)
    with pytest.raises(TypeError):
        vx.run_energy_balance_cpu(None)
    # Text is no number (it was read through NumPy's cast).
    with pytest.raises(TypeError, match="^sun_irradiance must hold real numbers, got an array of <U1$"):
        vx.run_energy_balance_cpu(s, sun_irradiance="x")
