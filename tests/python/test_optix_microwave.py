"""Simulator.simulate_microwave and simulate_active_microwave through the host provider, held to the CPU microwave
model functions and to the Vulkan microwave wavefront.

One sample per pixel traces the pixel's centre ray, so every image pixel is one ray whose value the models give
directly. Bare soil and a trunk on soil evaluate the CPU models on the device itself: agreement to float rounding of
the ray (1e-5; 1e-4 for the double bounce, whose cylinder series amplifies it). A small forest is compared with the
Vulkan wavefront on the same centre rays: Vulkan reads the models from response tables of R = 257 incidence nodes
(linear between them) and evaluates the trunk factor in single precision, so passive values agree to 5e-5 and active
ones to 3e-3 (the Vulkan trunk factor's own precision). The Vulkan program has no sky beyond the atmosphere, so its
soil and trunk tables carry the reflected 2.725 K background the NVIDIA miss record adds (atmosphere off there).
"""
import math
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

F = 1.4e9
T_SKY = 2.725
SOIL = np.array([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.04], np.float32)
OTHER_SOIL = np.array([0.6, 0.1, 0.05, 0.3, 1.0, 1.0, 0.1, 270.0, 275.0, 0.0, 0.02, 0.1], np.float32)
TRUNK = np.array([0.15, 8.0, 0.5, 293.0, 0.0, 0.0, 1.0], np.float32)
EMPTY = np.zeros((0, 0), np.float32)


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


@pytest.fixture(scope="module")
def nv(optix_context):
    return lambda: vx.SceneManager(optix_context)


def view_rays(direction, target, size, pixels):
    """Camera (orthographic, size x size m, pixels^2) looking along `direction` at `target`, 10 m back, with the
    origins and directions of its pixel-centre rays in row-major order."""
    d = np.asarray(direction, np.float64) / np.linalg.norm(direction)
    position = np.asarray(target, np.float64) - 10.0 * d
    cam = scenes.look_along(d, position)
    m = cam.reshape(4, 4).astype(np.float64)
    xn = (np.arange(pixels) + 0.5) / pixels - 0.5
    ys, xs = np.meshgrid(xn, xn, indexing="ij")
    o = position + (xs * size)[..., None] * m[:3, 0] + (ys * size)[..., None] * m[:3, 1]
    dirs = np.broadcast_to(-m[:3, 2], o.shape)
    dirs = dirs / np.linalg.norm(dirs, axis=-1, keepdims=True)
    return cam, o.reshape(-1, 3), dirs.reshape(-1, 3)


def build(nv, parts, direction, target, size=0.4, pixels=2):
    s = scenes.triangle_parts(parts, [(0, 0, [0, 0, 0])] * 3, build=False, make_scene=nv)
    cam, o, d = view_rays(direction, target, size, pixels)
    s.set_sensor(0, pixels, pixels, size, size, cam)
    s.build()
    return s, o, d


def trunk_facet():
    v = np.array([[0, -1, 0], [0, 1, 0], [0, 1, 8], [0, -1, 8]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 1


@pytest.mark.parametrize("twin", [False, True], ids=["alone", "under_a_coincident_twin"])
@pytest.mark.parametrize("mu", [1.0, 0.75, 0.5])
def test_bare_soil_gives_the_soil_model(sim, nv, mu, twin):
    """Passive: soil_emission_row with the reflected sky, (TB + r down) g + T_air (1 - g), down = T_air (1 - g) +
    2.725 g, g = exp(-tau / mu); the channel layouts; atmosphere off is optical depth 0. Active: oh_soil_backscatter.
    With `twin`, another soil (the first soil row) lies exactly on it as the later instance: the first instance is
    the one seen."""
    parts = [(*scenes.square(10.0, 0.0), 0)] + ([(*scenes.square(10.0, 0.0), 1)] if twin else [])
    s, o, d = build(nv, parts, (0.0, -math.sqrt(1 - mu * mu), -mu), (0, 0, 0))
    soils = np.stack([OTHER_SOIL, SOIL]) if twin else SOIL[None]
    rows = dict(material_map=np.array([1, 0] if twin else [0], np.int32))
    cpu = vx._evaluate_microwave_soil(F, SOIL, np.array([mu], np.float32))[0]
    run = lambda **k: sim.simulate_microwave(s, mw_soil_params=soils, spp=1, **rows, **k)
    tau, air = 0.05, 280.0
    g = math.exp(-tau / mu)
    down = air * (1 - g) + T_SKY * g
    tb = (cpu[:2] + cpu[2:] * down) * g + air * (1 - g)
    out = run(atm_tau=tau, air_temperature=air)
    assert out.shape == (2, 2, 2) and out.dtype == np.float32
    np.testing.assert_allclose(out.reshape(-1, 2), np.tile(tb, (4, 1)), rtol=1e-5)
    np.testing.assert_allclose(run(atm_tau=tau, air_temperature=air, n_channels=1)[..., 0], tb.mean(), rtol=1e-5)
    stokes = run(atm_tau=tau, air_temperature=air, n_channels=4).reshape(-1, 4)
    np.testing.assert_allclose(stokes, np.tile([tb.mean(), (tb[1] - tb[0]) / 2, 0, 0], (4, 1)), rtol=1e-5, atol=1e-4)
    off = run(atm_tau=tau, air_temperature=air, include_atmosphere=False).reshape(-1, 2)
    np.testing.assert_allclose(off, np.tile(cpu[:2] + cpu[2:] * T_SKY, (4, 1)), rtol=1e-5)
    np.testing.assert_array_equal(off, run(atm_tau=0.0, air_temperature=air).reshape(-1, 2))

    back = vx._evaluate_microwave_soil(F, SOIL, np.array([mu], np.float32), active=True)[0]
    act = sim.simulate_active_microwave(s, frequency=F, mw_soil_params=soils, spp=1, **rows)
    np.testing.assert_allclose(act.reshape(-1, 4), np.tile(back, (4, 1)), rtol=1e-5)
    total = sim.simulate_active_microwave(s, frequency=F, mw_soil_params=soils, spp=3, n_channels=1, **rows)
    np.testing.assert_allclose(total[..., 0], back.sum(), rtol=1e-5)
    # A ten-value soil row gets the roughness defaults 0.008 and 0.04.
    short = sim.simulate_active_microwave(s, frequency=F, mw_soil_params=soils[:, :10], spp=1, **rows)
    expect = vx._evaluate_microwave_soil(F, np.append(SOIL[:10], [0.008, 0.04]).astype(np.float32),
                                         np.array([mu], np.float32), active=True)[0]
    np.testing.assert_allclose(short.reshape(-1, 4), np.tile(expect, (4, 1)), rtol=1e-5)


@pytest.mark.parametrize("mu", [1.0, 0.75, 0.5])
def test_vegetation_layer_attenuates_and_emits(sim, nv, mu):
    """tau-omega over the soil (sky reflected, atmosphere off): passive TB = (TB_soil + r 2.725) g +
    (1 - omega)(1 - g) T_veg, active sigma g^2, g = exp(-tau / mu); a known value, not only the Vulkan twin's."""
    parts = [(*scenes.square(10.0, 0.0), 0), (*scenes.square(10.0, 2.0), 1)]
    s, _, _ = build(nv, parts, (0.0, -math.sqrt(1 - mu * mu), -mu), (0, 0, 0))
    veg = np.array([[0.3, 0.1, 300.0, 0, 0, 0]], np.float32)
    args = dict(mw_soil_params=SOIL[None], mw_veg_params=veg, material_map=np.array([0, 1], np.int32), spp=1,
                max_depth=4)
    g = math.exp(-0.3 / mu)
    soil = vx._evaluate_microwave_soil(F, SOIL, np.array([mu], np.float32))[0]
    tb = (soil[:2] + soil[2:] * T_SKY) * g + 0.9 * (1 - g) * 300.0
    np.testing.assert_allclose(sim.simulate_microwave(s, include_atmosphere=False, **args).reshape(-1, 2),
                               np.tile(tb, (4, 1)), rtol=1e-5)
    back = vx._evaluate_microwave_soil(F, SOIL, np.array([mu], np.float32), active=True)[0]
    np.testing.assert_allclose(sim.simulate_active_microwave(s, frequency=F, **args).reshape(-1, 4),
                               np.tile(back * g * g, (4, 1)), rtol=1e-5)


@pytest.mark.parametrize("radius", [0.05, 0.15])
def test_single_trunk_on_soil_gives_the_cpu_double_bounce(sim, nv, radius):
    """A ray at 60 degrees meets the trunk facet, is reflected down to the soil: hh and vv are the CPU trunk-ground
    double bounce, hv and vh zero; passive, the trunk wood's emission row at the facet cosine."""
    trunk = TRUNK.copy()
    trunk[0] = radius
    direction = np.array([math.sin(math.pi / 3), 0.0, -0.5])
    s, o, d = build(nv, [(*scenes.square(10.0, 0.0), 0), trunk_facet()], direction, (0, 0, 4))
    args = dict(mw_soil_params=SOIL[None], mw_trunk_params=trunk[None], material_map=np.array([0, 1], np.int32),
                spp=1)
    act = sim.simulate_active_microwave(s, frequency=F, **args).reshape(-1, 4)
    d32 = d.astype(np.float32)
    cpu = vx._evaluate_microwave_trunk_ground(F, SOIL, trunk, d32, d32 * np.array([-1, 1, 1], np.float32),
                                              np.tile(np.array([0, 0, 1], np.float32), (len(d), 1)))
    np.testing.assert_allclose(act[:, [0, 3]], cpu, rtol=1e-4)
    assert np.all(act[:, 1:3] == 0)
    rows = vx._evaluate_microwave_trunk(F, trunk, np.abs(d32[:, 0]))
    out = sim.simulate_microwave(s, include_atmosphere=False, **args).reshape(-1, 2)
    np.testing.assert_allclose(out, rows[:, :2] + rows[:, 2:] * T_SKY, rtol=1e-5)


def forest(make, vulkan):
    """Soil ground (material 0), three box trunks (material 1) and two partial vegetation layers (material 2)."""
    parts = [(*scenes.square(12.0, 0.0), 0)]
    for x, y in [(-2.1, 1.3), (1.7, -0.6), (0.4, 2.9)]:
        parts.append((*scenes.box_mesh((x - 0.2, y - 0.2, 0.0), (x + 0.2, y + 0.2, 6.0)), 1))
    parts.append((*scenes.square(2.6, 4.5, cx=-1.0, cy=0.7), 2))
    parts.append((*scenes.square(1.9, 6.5, cx=1.2, cy=-0.8), 2))
    s = scenes.triangle_parts(parts, [(0, 0, [0, 0, 0])] * 3, build=False, make_scene=make)
    if not vulkan:
        cam, _, _ = view_rays(FOREST_VIEW, (0.1, 0.2, 1.0), 9.0, 12)
        s.set_sensor(0, 12, 12, 9.0, 9.0, cam)
    s.build()
    return s


FOREST_VIEW = (0.55, 0.3, -0.75)


def test_small_forest_agrees_with_the_vulkan_wavefront(sim, nv, vk_context, trace_shader):
    soils = np.stack([SOIL, SOIL * np.array([1, 1, 1.4] + [1] * 9, np.float32)])
    veg = np.array([[0.3, 0.1, 300.0, 0, 0, 0], [0.6, 0.2, 296.0, 0, 0, 0]], np.float32)
    trunk = TRUNK.copy()
    trunk[0] = 0.2
    material_map = np.array([1, 4, 3], np.int32)  # ground: second soil; boxes: trunk; layers: second vegetation
    gpu = forest(nv, False)
    _, o, d = view_rays(FOREST_VIEW, (0.1, 0.2, 1.0), 9.0, 12)
    args = dict(mw_soil_params=soils, mw_veg_params=veg, mw_trunk_params=trunk[None], material_map=material_map,
                spp=1, max_depth=4)
    passive = sim.simulate_microwave(gpu, include_atmosphere=False, **args).reshape(-1, 2)
    active = sim.simulate_active_microwave(gpu, frequency=F, **args).reshape(-1, 4)

    R = 257
    nodes = np.linspace(0.0, 1.0, R).astype(np.float32)
    k0 = 2 * math.pi * F / 2.998e8
    passive_soil = np.stack([vx._evaluate_microwave_soil(F, s, nodes) for s in soils])
    passive_soil[..., :2] += passive_soil[..., 2:] * T_SKY
    smooth = np.stack([vx._evaluate_microwave_soil_reflectivity(F, s, nodes, True) for s in soils])
    g = np.exp(-(2 * k0 * soils[:, 10:11].astype(np.float64) * np.maximum(nodes, 1e-3)) ** 2)
    trunk_rows = vx._evaluate_microwave_trunk(F, trunk, nodes)[None]
    trunk_rows[..., :2] += trunk_rows[..., 2:] * T_SKY
    vk = forest(lambda: vx.VulkanSceneManager(vk_context, trace_shader), True)
    rays = lambda a: np.hstack([a, np.ones((len(a), 1))]).astype(np.float32)
    wavefront = lambda active_mode: vk.run_microwave_wavefront(
        active_mode=active_mode, max_depth=4, air_temperature=293.0, atmosphere_tau=0.0, soil_count=2,
        vegetation_count=2, trunk_count=1, response_table_size=R, origins=rays(o), directions=rays(d),
        material_map=material_map, passive_soil_table=passive_soil,
        active_soil_table=np.stack([vx._evaluate_microwave_soil(F, s, nodes, active=True) for s in soils]),
        smooth_soil_table=smooth,
        vegetation_parameters=np.hstack([veg, np.zeros((2, 2), np.float32)]),
        trunk_parameters=np.append(trunk, F).astype(np.float32)[None], trunk_response_table=trunk_rows,
        trunk_dihedral_scattering=np.zeros(0x20200, np.float32), dihedral_ground_table=(smooth * g[..., None]).astype(np.float32),
        lut_info=np.zeros(24, np.int32), mueller_lut=np.zeros(0, np.float32), cosine_cdf=np.zeros(0, np.float32),
        azimuth_cdf=np.zeros(0, np.float32))
    ref_passive, ref_active = wavefront(False), wavefront(True)
    # The scene holds every kind: soil seen through vegetation, trunk faces and trunk-ground double bounces.
    assert np.sum(ref_active[:, 0] > 0) > 100 and np.ptp(ref_passive[:, 0]) > 5.0
    np.testing.assert_allclose(passive, ref_passive[:, :2], rtol=5e-5)
    np.testing.assert_allclose(active, ref_active, rtol=3e-3, atol=1e-7)


def test_runs_keep_their_buffers_and_ignore_tables_they_do_not_read(sim, nv):
    """Default arguments, a change of channel count (buffers reallocated), lookup tables carried but not read, and
    _mw_veg_lut_dims accepted whatever it is."""
    s, _, _ = build(nv, [(*scenes.square(10.0, 0.0), 0), (*scenes.square(3.0, 2.0), 1)], (0, 0, -1), (0, 0, 0),
                    size=4.0, pixels=4)
    assert sim.simulate_microwave(s, spp=2).shape == (4, 4, 2)
    args = dict(mw_soil_params=SOIL[None], mw_veg_params=np.array([[0.4, 0.1, 300, 0, 0, 0]], np.float32),
                mw_trunk_params=TRUNK[None], material_map=np.array([0, 1], np.int32), spp=4)
    plain = sim.simulate_microwave(s, n_channels=4, **args)
    lut = (np.ones((2, 3, 4, 4, 4), np.float32), np.ones(6, np.float32), np.ones(24, np.float32))
    with_luts = sim.simulate_microwave(s, n_channels=4, mw_veg_mueller_luts=[lut],
                                       mw_trunk_mueller_luts=[lut + (np.ones((5, 4, 4), np.float32),)],
                                       _mw_veg_lut_dims=object(), **args)
    assert with_luts.shape == (4, 4, 4)
    # The pixel generators carry on between runs; a uniform view makes the jitter irrelevant.
    np.testing.assert_allclose(with_luts, plain, rtol=1e-6)
    np.testing.assert_allclose(plain[..., 0], sim.simulate_microwave(s, n_channels=1, **args)[..., 0], rtol=1e-6)
    act = sim.simulate_active_microwave(s, mw_veg_mueller_luts=[lut], **args)
    assert act.shape == (4, 4, 4) and np.all(act[..., 0] > 0)


def test_bad_input_is_refused_and_the_simulator_keeps_working(sim, nv):
    s, _, _ = build(nv, [(*scenes.square(10.0, 0.0), 0)], (0, 0, -1), (0, 0, 0))
    ok = dict(mw_soil_params=SOIL[None], material_map=np.array([0], np.int32), spp=1)
    lut3 = (np.ones((2, 3, 4, 4, 4), np.float32), np.ones(6, np.float32), np.ones(24, np.float32))
    both = [sim.simulate_microwave, sim.simulate_active_microwave]
    cases = [
        (both, dict(material_map=np.zeros(0, np.int32)), ValueError, "material_map must map the optical materials"),
        (both, dict(material_map=np.array([1], np.int32)), ValueError, "material_map[0] = 1 is not a microwave"),
        (both, dict(material_map=np.array([-2], np.int32)), ValueError, "material_map[0] = -2"),
        (both, dict(material_map=np.zeros((1, 1), np.int32)), ValueError, "array has incorrect number of dimensions"),
        (both, dict(spp=0), ValueError, "samples per pixel must be positive"),
        (both, dict(n_channels=3), ValueError, "n_channels must be"),
        ([sim.simulate_active_microwave], dict(n_channels=2), ValueError, "n_channels must be 1 or 4"),
        (both, dict(mw_soil_params=SOIL[:9][None]), ValueError, "mw_soil_params must have at least 10 columns"),
        (both, dict(mw_soil_params=SOIL), ValueError, "array has incorrect number of dimensions"),
        (both, dict(mw_veg_params=np.ones((1, 5), np.float32)), ValueError, "mw_veg_params must have at least 6"),
        ([sim.simulate_microwave], dict(mw_trunk_params=np.ones((2, 6), np.float32)), RuntimeError,
         "mw_trunk_params must have 7 columns (radius, length, moisture, temperature, ax_x, ax_y, ax_z)"),
        ([sim.simulate_active_microwave], dict(mw_trunk_params=np.ones((2, 6), np.float32)), RuntimeError,
         "mw_trunk_params must have 7 columns (active path)"),
        ([sim.simulate_microwave], dict(mw_veg_params=np.ones((1, 6), np.float32),
                                        mw_veg_mueller_luts=[(np.ones((2, 3, 4, 16)),) + lut3[1:]]),
         RuntimeError, "mueller_lut must be 5-D (cti,cts,dphi,4,4)"),
        ([sim.simulate_microwave], dict(mw_trunk_params=TRUNK[None],
                                        mw_trunk_mueller_luts=[(np.ones((2, 3, 4, 16)),) + lut3[1:]]),
         RuntimeError, "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"),
        ([sim.simulate_active_microwave], dict(mw_veg_params=np.ones((1, 6), np.float32),
                                               mw_veg_mueller_luts=[(np.ones((2, 3)),) + lut3[1:]]),
         IndexError, None),
        (both, dict(mw_veg_params=np.ones((1, 6), np.float32), mw_veg_mueller_luts=[lut3[:2]]), IndexError, None),
        ([sim.simulate_microwave], dict(mw_veg_params=np.ones((1, 6), np.float32),
                                        mw_veg_mueller_luts=[(np.ones((2, 3, 4, 4, 3)),) + lut3[1:]]),
         ValueError, "mueller_lut must end in 4 x 4 matrices"),
        (both, dict(mw_veg_params=np.ones((1, 6), np.float32), mw_veg_mueller_luts=[lut3[:1] + (np.ones(5),) + lut3[2:]]),
         ValueError, "cosine table holds 5 values, needs 6"),
        (both, dict(mw_veg_params=np.ones((1, 6), np.float32), mw_veg_mueller_luts=[lut3[:2] + (np.ones(23),)]),
         ValueError, "azimuth table holds 23 values, needs 24"),
        ([sim.simulate_active_microwave], dict(mw_veg_params=np.ones((1, 6), np.float32),
                                               mw_veg_mueller_luts=[(np.ones((2, 3, 4)),) + lut3[1:]]),
         ValueError, "mueller_lut holds 24 values, needs 384"),
        (both, dict(mw_trunk_params=TRUNK[None], mw_trunk_mueller_luts=[lut3 + (np.ones((5, 4, 3)),)]), RuntimeError,
         "trunk specular_mueller must be 3-D (n_cos, 4, 4)"),
    ]
    for runs, over, kind, text in cases:
        for run in runs:
            with pytest.raises(kind, match=None if text is None else re.escape(text)):
                run(s, **{**ok, **over})
            assert run(s, **ok).shape[:2] == (2, 2)
    # Rows of other lengths are accepted: a trunk LUT of three items or a None fourth has no specular table.
    for luts in ([lut3], [lut3 + (None,)], [None]):
        sim.simulate_microwave(s, mw_trunk_params=TRUNK[None], mw_trunk_mueller_luts=luts, **ok)
    unbuilt = scenes.triangle_parts([(*scenes.square(10.0, 0.0), 0)], [(0, 0, [0, 0, 0])], build=False, make_scene=nv)
    for run in both:
        with pytest.raises(RuntimeError, match=re.escape("Scene not built. Call scene.build() first.")):
            run(unbuilt, **ok)


def test_ctrl_c_ends_a_long_microwave_run(ptx_dir):
    code = (
        "import time, numpy as np, vexa_gpu as vx, scenes\n"
        "ctx = vx.OptiXContext(0)\n"
        "sim = vx.Simulator(ctx, %r)\n"
        "s = scenes.triangle_parts([(*scenes.square(10.0, 0.0), 0)], [(0, 0, [0, 0, 0])], build=False,\n"
        "                          make_scene=lambda: vx.SceneManager(ctx))\n"
        "s.set_sensor(0, 64, 4096, 8.0, 8.0, scenes.look_down(0, 0, 5))\n"
        "s.build()\n"
        "soil = np.array([[0.3, 0.2, 0.25, 0.1, 1, 1, 0.1, 295, 290, 0]], np.float32)\n"
        "print('start', flush=True)\n"
        "t = time.monotonic()\n"
        "try:\n"
        "    sim.simulate_active_microwave(s, spp=1024, mw_soil_params=soil, material_map=np.array([0], np.int32))\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t, sim.simulate_microwave(s, spp=1).shape, flush=True)\n"
    ) % ptx_dir
    lines = [line for line in scenes.interrupted_run(code).splitlines() if line.startswith("interrupted")]
    assert lines
    assert float(lines[0].split()[1]) < 30.0
    assert "(4096, 64, 2)" in lines[0]
