"""VulkanSceneManager.simulate_flux and simulate_forward_radiation held to the CPU back end and to closed forms.

Agreement: per band, tallies of the same scene agree with the CPU runs within 4 combined standard errors,
each side's error estimated from independent photon chunks (fixed photon streams on both sides). Closed
forms: the irradiance of an open periodic ground, Beer-Lambert absorption of a black-leaf Turbid layer,
and budgets that close band by band.
"""
import functools
import math

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from forward_scenes import (LOSSLESS_SLAB_DENSITIES, assert_lossless, assert_within, canopy_scene,  # noqa: F401
                            chunk_estimates, grey_cell, ground_scene, lossless_leaf_slab, plate_over_ground,
                            sunlit_turbid_layer)

HEIGHTS = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], np.float32)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def test_forward_field_agrees_with_cpu_and_closes_the_budget(vk_make):
    """Periodic canopy with sun and sky: fPAR per layer and band agrees with the CPU, and absorbed plus escaped
    equals the incident energy that the sources start."""
    cpu, vk = canopy_scene(bands=2), canopy_scene(bands=2, make_scene=vk_make)
    tile, prob_sun = 10.0, 0.6
    incident = (np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0)) + math.pi * np.array([30.0, 40.0])) * tile ** 2

    def run_vk(n):
        r = vk.simulate_forward_radiation(2, 2, HEIGHTS, n, 2, prob_sun=prob_sun, max_depth=64, terrain_instance_id=0)
        np.testing.assert_allclose(r["incident"], incident, rtol=1e-5)
        assert r["grid"].shape == (5, 2, 2, 2) and r["terrain"].shape == (2,)
        # The field tallies what is not the terrain; absorbed everywhere plus escaped is the incident energy.
        return np.concatenate([r["grid"].sum(axis=(1, 2)).ravel(), r["grid"].sum(axis=(0, 1, 2)) + r["terrain"]])

    def run_cpu(n):
        r = vx.simulate_forward_cpu(cpu, 2, 2, HEIGHTS, n, 2, prob_sun=prob_sun, max_depth=64, terrain_instance_id=0)
        return np.concatenate([r["grid"].sum(axis=(1, 2)).ravel(), r["grid"].sum(axis=(0, 1, 2)) + r["terrain"]])

    mv, sv = chunk_estimates(run_vk, 2000, 5)
    mc, sc = chunk_estimates(run_cpu, 2000, 5)
    assert_within(mv, sv, mc, sc)
    # Budget: everything that is not absorbed escapes upwards (max_depth 64 drops nothing measurable).
    r = vk.simulate_forward_radiation(2, 2, HEIGHTS, 20000, 2, prob_sun=prob_sun, max_depth=64, terrain_instance_id=0)
    absorbed = r["grid"].sum(axis=(0, 1, 2)) + r["terrain"]
    np.testing.assert_allclose(absorbed + r["escaped"], incident, rtol=1e-5)
    assert np.all(r["escaped"] > 0)


def test_flux_on_empty_periodic_ground_agrees_with_closed_form_and_cpu(vk_make):
    # Downwelling irradiance on an open ground: E cos(theta_s) from the sun plus pi L_sky from the sky.
    E = np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0))
    sky = math.pi * np.array([50.0, 80.0])
    rho = np.array([0.3, 0.6])
    cell = 100.0 / 4
    vk = ground_scene(reflectance=(0.3, 0.6), sky=(50.0, 80.0), make_scene=vk_make)
    cpu = ground_scene(reflectance=(0.3, 0.6), sky=(50.0, 80.0))

    def maps(r):
        # Every photon hits the ground once and leaves upwards with rho of its power.
        np.testing.assert_allclose(r["upwelling"], r["downwelling"] * rho, rtol=1e-4)
        np.testing.assert_allclose(r["downwelling_direct"] + r["downwelling_diffuse"], r["downwelling"], rtol=1e-5)
        return np.concatenate([r[k].reshape(4, 2) / cell for k in ("downwelling", "downwelling_direct",
                                                                   "downwelling_diffuse", "upwelling")]).ravel()

    mv, sv = chunk_estimates(lambda n: maps(vk.simulate_flux(2, 2, n, 2, prob_sun=0.5, decompose=True)), 3000, 5)
    mc, sc = chunk_estimates(lambda n: maps(vx.simulate_flux_cpu(cpu, 2, 2, n, 2, prob_sun=0.5, decompose=True)),
                             3000, 5)
    expected = np.concatenate([np.tile(E + sky, 4), np.tile(E, 4), np.tile(sky, 4), np.tile((E + sky) * rho, 4)])
    assert np.all(np.abs(mv - expected) <= 4 * sv + 1e-4 * expected), (mv, sv)
    assert_within(mv, sv, mc, sc)


@pytest.mark.parametrize("prob_sun", [0.0, 0.5, 1.0])
def test_flux_incident_counts_only_what_the_sources_start(vk_make, prob_sun):
    """On an open periodic ground every started photon lands once: the downwelling total is the incident
    energy, and what leaves upwards is the escaped energy, for every prob_sun (no sky term when only the sun
    starts photons, no sun term when only the sky does)."""
    s = ground_scene(reflectance=(0.3,), sky=(50.0,), make_scene=vk_make)
    E, L = 1000.0 * math.cos(math.radians(30.0)), math.pi * 50.0
    expected = 100.0 * ((E if prob_sun > 0 else 0.0) + (L if prob_sun < 1 else 0.0))

    def run(n):
        r = s.simulate_flux(1, 1, n, 1, prob_sun=prob_sun)
        np.testing.assert_allclose(r["incident"], [expected], rtol=1e-5)
        return np.array([r["downwelling"].sum(), r["upwelling"].sum(), r["escaped"][0], r["terrain"][0]])

    mean, se = chunk_estimates(run, 2000, 5)
    down, up, escaped, terrain = mean
    assert abs(down - expected) <= 4 * se[0] + 1e-4 * expected
    assert abs(escaped - up) <= 4 * np.hypot(se[1], se[2]) + 1e-4 * expected
    assert terrain + escaped == pytest.approx(expected, rel=1e-5)


def test_black_leaf_turbid_layer_fpar_is_beer_lambert_and_agrees_with_cpu(vk_make):
    sun_zenith, lad = 30.0, 1.0
    fpar = 1.0 - scenes.beer_lambert_gap(0, sun_zenith, lad, 1.0)
    vk = sunlit_turbid_layer(vk_make, lad, sun_zenith)
    cpu = sunlit_turbid_layer(vx.EmbreeSceneManager, lad, sun_zenith)
    heights = np.array([0.0, 1.0, 2.0, 3.0], np.float32)

    def tallies(r):
        # Budget closes on the device tallies: absorbed in the layer plus escaped equals incident.
        np.testing.assert_allclose(r["grid"].sum() + r["escaped"][0], r["incident"][0], rtol=1e-4)
        layer = r["grid"].sum(axis=(1, 2, 3))
        return np.array([layer[1] / r["incident"][0], layer[0], layer[2], r["incident"][0]])

    mv, sv = chunk_estimates(lambda n: tallies(vk.simulate_forward_radiation(2, 2, heights, n, 1)), 2000, 5)
    mc, sc = chunk_estimates(lambda n: tallies(vx.simulate_forward_cpu(cpu, 2, 2, heights, n, 1)), 2000, 5)
    assert abs(mv[0] - fpar) <= 4 * sv[0] + 2e-3, (mv[0], sv[0], fpar)
    assert mv[1] == 0.0 and mv[2] == 0.0  # nothing outside the layer absorbs
    assert mv[3] == pytest.approx(100.0 * math.cos(math.radians(sun_zenith)), rel=1e-4)
    assert_within(mv, sv, mc, sc)
    f = vk.simulate_flux(2, 2, 4000, 1)
    np.testing.assert_allclose(f["grid"].sum() + f["terrain"][0] + f["escaped"][0], f["incident"][0], rtol=1e-4)
    assert f["leaf"].shape == (12 + 1, 1) and f["leaf"][12, 0] == pytest.approx(f["grid"].sum(), rel=1e-5)


def assert_batches(calls, n):
    """Progress before the first batch (none done, while the run makes its pipelines), then after every batch: the
    first of 512 photons, each later one at most twice the last and at most 2^21, the last report the whole run."""
    assert calls and calls[0][0] == 0, calls
    calls = [c for c in calls if c[0] > 0]
    done = [d for d, _ in calls]
    assert all(total == n for _, total in calls) and done[0] == min(n, 512) and done[-1] == n, calls
    batches = np.diff([0] + done)
    assert np.all(batches > 0) and np.all(batches[1:] <= 2 * batches[:-1]) and batches.max() <= 2 ** 21, calls


@pytest.mark.parametrize("kind", ["flux", "forward"])
def test_runs_report_after_small_batches(vk_make, kind):
    """A batch is waited for before the run reports or answers Ctrl-C: 100,000 photons in one batch of 2^21 left a
    CPU device's user a minute without a word. Batches start at 512 photons and at most double, so such a run
    reports at least 8 times (512 x (2^8 - 1) >= 100,000)."""
    s = ground_scene(make_scene=vk_make)
    calls = []
    progress = lambda done, total, ms: calls.append((done, total))  # noqa: E731
    if kind == "flux":
        s.simulate_flux(2, 2, 100_000, 1, progress=progress)
    else:
        s.simulate_forward_radiation(2, 2, HEIGHTS, 100_000, 1, progress=progress)
    assert_batches(calls, 100_000)
    assert len([c for c in calls if c[0] > 0]) >= 8, calls


def test_fixed_point_tallies_lose_nothing(vk_make):
    """Every photon lands on a black periodic ground with exactly 2^-19 of power: 5 x 2^19 photons in many batches
    add up to exactly 5 (tens of thousands of carries between the words), cell by cell a multiple of 2^-19."""
    s = vk_make()
    g = vx.make_ground_plane(2.5, 0.5)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1.0, 0.0], np.float32))
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], s.add_material(0, 1)), 2.5, 0.5, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.set_repetitive(4, 5.0, 1.0)
    s.build()
    n = 5 * 2 ** 19
    calls = []
    r = s.simulate_flux(5, 1, n, 1, progress=lambda *a: calls.append(a[:2]))
    assert_batches(calls, n)
    down = r["downwelling"].astype(np.float64)
    assert down.sum() == 5.0
    counts = down * 2 ** 19
    assert np.all(counts == np.round(counts)) and np.all(counts > 0.15 * n)
    assert r["terrain"][0] == 5.0 and r["escaped"][0] == 0.0
    # A tally beyond 2^32 cannot be held: the run refuses to return it instead of wrapping around.
    s.update_spectral_params(0, np.array([8e8], np.float32))  # 5 m^2 of it: 4e9 on the terrain, just below 2^32
    assert s.simulate_flux(5, 1, 64, 1)["terrain"][0] == pytest.approx(4e9, rel=1e-6)
    s.update_spectral_params(0, np.array([1e9], np.float32))
    with pytest.raises(OverflowError, match="exceeds the 64-bit fixed-point range"):
        s.simulate_flux(5, 1, 64, 1)


def test_layouts_keys_and_lanes(vk_make):
    s = canopy_scene(bands=2, make_scene=vk_make)
    r = s.simulate_flux(3, 2, 500, 2)
    # Absorption per triangle is a flux result only in scenes with Turbid media (as on the CPU): a forest's would
    # outgrow its maps.
    assert list(r) == ["downwelling", "upwelling", "grid", "terrain", "escaped", "incident", "grid_direct",
                       "grid_diffuse", "_execution"]
    assert r["downwelling"].shape == (2, 3, 2)
    assert r["_execution"] == {"backend": "vulkan", "workflow": "optical_flux",
                               "executor": "vulkan.ray_query.optical_flux", "native": True}
    r = s.simulate_flux(3, 2, 500, 2, decompose=True)
    assert list(r)[:4] == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
    assert not r["downwelling_diffuse"].any()  # prob_sun = 1: every photon comes from the sun
    r = s.simulate_forward_radiation(2, 2, np.array([0.0, 2.0], np.float32), 500, 2)
    assert list(r) == ["grid", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    assert r["grid"].shape == (1, 2, 2, 2)
    assert list(r["_execution"].items()) == [("backend", "vulkan"), ("workflow", "optical_forward"),
                                             ("executor", "vulkan.ray_query.optical_forward"), ("native", True)]
    r = s.simulate_forward_radiation(2, 2, HEIGHTS, 500, 2, per_leaf=True, terrain_instance_id=-5)
    assert r["leaf"].shape == (s.n_primitives(), 2) and "terrain" not in r
    np.testing.assert_allclose(r["leaf"].sum(axis=0), r["grid"].sum(axis=(0, 1, 2)), rtol=1e-5)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s: s.simulate_flux(0, 2, 10, 2), ValueError, "^Vulkan flux grid dimensions must be positive$"),
        (lambda s: s.simulate_flux(2, 2, 0, 2), ValueError, "Vulkan flux photon count must be positive"),
        (lambda s: s.simulate_flux(2, 2, 2 ** 32, 2), ValueError,
         "^Vulkan flux currently supports at most 2\\^32-1 photons per run$"),
        (lambda s: s.simulate_flux(2, 2, 10, 3), ValueError, "Vulkan flux band count must match the built scene"),
        (lambda s: s.simulate_flux(65536, 32768, 10, 2), OverflowError, "flux grid element count exceeds"),
        (lambda s: s.simulate_flux(2, 2, 10, 2, max_depth=0), ValueError, "Vulkan flux path depths are invalid"),
        (lambda s: s.simulate_flux(2, 2, 10, 2, rr_depth=-1), ValueError, "Vulkan flux path depths are invalid"),
        (lambda s: s.simulate_forward_radiation(2, 2, np.array([0, 1, 1, 2], np.float32), 10, 2), ValueError,
         "layer heights must be strictly increasing"),
        (lambda s: s.simulate_forward_radiation(2, 2, np.array([0.0], np.float32), 10, 2), ValueError,
         "^Vulkan radiation-field grid is invalid$"),
        (lambda s: s.simulate_forward_radiation(0, 2, HEIGHTS, 10, 2), ValueError,
         "^Vulkan radiation-field grid is invalid$"),
        (lambda s: s.simulate_forward_radiation(2, 2, HEIGHTS, 0, 2), ValueError,
         "photon count must be in \\[1, 2\\^32-1\\]"),
        (lambda s: s.simulate_forward_radiation(2, 2, HEIGHTS, 2 ** 32, 2), ValueError,
         "^Vulkan radiation-field photon count must be in \\[1, 2\\^32-1\\]$"),
        (lambda s: s.simulate_forward_radiation(2, 2, HEIGHTS, 10, 2, terrain_instance_id=1), IndexError,
         "Vulkan terrain instance id is invalid"),
        (lambda s: s.simulate_forward_radiation(2, 2, HEIGHTS.reshape(2, 3), 10, 2), ValueError,
         "^layer_heights must be 1D$"),
    ],
)
def test_bad_runs_are_refused(vk_make, call, error, text):
    s = ground_scene(reflectance=(0.3, 0.6), make_scene=vk_make)
    with pytest.raises(error, match=text):
        call(s)


def test_scene_checks_before_dispatch(vk_make):
    s = vk_make()
    with pytest.raises(RuntimeError, match="build the scene before simulating flux"):
        s.simulate_flux(1, 1, 10, 1)
    with pytest.raises(RuntimeError, match="build the scene before simulating a radiation field"):
        s.simulate_forward_radiation(1, 1, HEIGHTS, 10, 1)
    # A ground without normals, a sun block outside the buffer, an unknown material type, no extent.
    s = ground_scene(build=False, make_scene=vk_make)
    g = vx.make_ground_plane(1.0, 1.0)
    s.add_instance(s.add_mesh(g["vertices"], np.zeros((0, 3), np.float32), g["indices"], 0), 1.0, 1.0, 0.0)
    s.build()
    with pytest.raises(RuntimeError, match="Vulkan flux requires one normal per vertex"):
        s.simulate_flux(1, 1, 10, 1)
    with pytest.raises(RuntimeError, match="Vulkan radiation field requires one normal per vertex"):
        s.simulate_forward_radiation(1, 1, HEIGHTS, 10, 1)
    s = ground_scene(make_scene=vk_make)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 5)
    with pytest.raises(IndexError, match="Vulkan flux sun spectrum is invalid"):
        s.simulate_flux(1, 1, 10, 1)
    s = ground_scene(make_scene=vk_make)
    s.add_material(7, 0)
    with pytest.raises(RuntimeError, match="supports diffuse, RPV, and diffuse-transmitting materials"):
        s.simulate_flux(1, 1, 10, 1)
    s = ground_scene(repetitions=0, make_scene=vk_make)
    with pytest.raises(ValueError, match="flux scene extent must be at least the minimum normalized float"):
        s.simulate_flux(1, 1, 10, 1)
    with pytest.raises(RuntimeError, match="Vulkan radiation-field scene extent is unknown"):
        s.simulate_forward_radiation(1, 1, HEIGHTS, 10, 1)


def test_progress_errors_propagate_and_the_scene_stays_usable(vk_make):
    s = ground_scene(make_scene=vk_make)

    def boom(*_):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        s.simulate_flux(1, 1, 100, 1, progress=boom)
    with pytest.raises(KeyError, match="stop"):
        s.simulate_forward_radiation(1, 1, HEIGHTS, 100, 1, progress=boom)
    assert s.simulate_flux(1, 1, 100, 1)["downwelling"].sum() > 0


def test_without_a_sky_the_incident_follows_the_sun_photons(vk_make):
    """With no sky every photon is a sun photon that still carries 1 / prob_sun of its share (as on the CPU):
    the incident energy counts what they carry, so the budget closes for every prob_sun."""
    E = 100.0 * 1000.0 * math.cos(math.radians(30.0))
    for prob_sun in (1.0, 0.5):
        vk = ground_scene(make_scene=vk_make).simulate_flux(1, 1, 500, 1, prob_sun=prob_sun)
        cpu = vx.simulate_flux_cpu(ground_scene(), 1, 1, 500, 1, prob_sun=prob_sun)
        assert vk["downwelling"].sum() == pytest.approx(E / prob_sun, rel=1e-5)
        assert cpu["downwelling"].sum() == pytest.approx(E / prob_sun, rel=1e-5)
        assert vk["incident"][0] == pytest.approx(E / prob_sun, rel=1e-5)
        assert vk["terrain"][0] + vk["escaped"][0] == pytest.approx(E / prob_sun, rel=1e-5)
    zero = ground_scene(make_scene=vk_make).simulate_flux(1, 1, 500, 1, prob_sun=0.0)
    assert zero["incident"][0] == 0.0 and zero["downwelling"].sum() == 0.0


def sky_scene(make_scene, material, sky, tiled):
    """A ground of RPV or two-sided material with a sphere of two-sided leaves above it, under a Hosek-Wilkie,
    directional or uniform sky; one periodic tile, or an open scene whose photons enter its bounding box."""
    s = make_scene()
    g = vx.make_ground_plane(5.0, 5.0)
    sp = vx.make_sphere(1.5, np.zeros(3, np.float32), 2)
    s.set_num_bands(2)
    if material == "rpv":  # rho0, k, Theta, rho_c per band
        ground = s.add_material(1, 0)
        blocks = [0.2, 0.35, 0.8, 0.9, -0.15, 0.1, 0.2, 0.3]
    else:  # front and back reflectance, transmittance
        ground = s.add_material(13, 0, [0.4, 0.3])
        blocks = [0.4, 0.45, 0.3, 0.35, 0.3, 0.25]
    leaves = s.add_material(13, len(blocks), [0.4, 0.3])
    blocks += [0.1, 0.45, 0.12, 0.4, 0.08, 0.4]
    sun = np.array([0.4, -0.3, 0.87], np.float32)
    sun /= np.linalg.norm(sun)
    sky_offset = len(blocks) + 2
    sky_values = scenes.sky_values(sky)
    s.upload_spectral_params(np.array(blocks + [1.5, 1.2] + sky_values, np.float32))
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), 5, 5, 0)
    s.add_instance(s.add_mesh(sp["vertices"], sp["normals"], sp["indices"], leaves), 4, 6, 2.5)
    s.set_emitter(0, sun, len(blocks))
    scenes.set_sky_model(s, sky, sky_offset, sun)
    s.set_sensor(0, 8, 8, 10.0, 10.0, scenes.look_down(5.0, 5.0, 10.0))
    if tiled:
        s.set_repetitive(10, 10, 10)
    s.set_measurement_plane(4.5)
    s.build()
    return s


@pytest.mark.parametrize("material, sky, tiled", [("rpv", "hosek_wilkie", True), ("two_sided", "directional", False),
                                                  ("two_sided", "uniform", False), ("rpv", "uniform", True)])
def test_skies_materials_and_open_scenes_agree_with_cpu(vk_make, material, sky, tiled):
    """Every sky model, both non-Lambertian materials, and the box entry of open scenes: layered absorption and
    the flux maps agree with the CPU per cell and band."""
    vk, cpu = sky_scene(vk_make, material, sky, tiled), sky_scene(vx.EmbreeSceneManager, material, sky, tiled)
    heights = np.array([0.0, 1.5, 3.0, 4.5], np.float32)

    def vk_run(n):
        f = vk.simulate_flux(2, 2, n, 2, prob_sun=0.5, max_depth=32)
        r = vk.simulate_forward_radiation(2, 2, heights, n, 2, prob_sun=0.5, max_depth=32)
        # The device counts what it starts and what leaves; an RPV surface reflects other than 1 - absorptance.
        if sky != "uniform" and material != "rpv":
            np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)) + r["escaped"], r["incident"], rtol=2e-2)
        return np.concatenate([r["grid"].ravel(), f["downwelling"].ravel(), f["upwelling"].ravel()])

    def cpu_run(n):
        f = vx.simulate_flux_cpu(cpu, 2, 2, n, 2, prob_sun=0.5, max_depth=32)
        r = vx.simulate_forward_cpu(cpu, 2, 2, heights, n, 2, prob_sun=0.5, max_depth=32)
        return np.concatenate([r["grid"].ravel(), f["downwelling"].ravel(), f["upwelling"].ravel()])

    mv, sv = chunk_estimates(vk_run, 1500, 4)
    mc, sc = chunk_estimates(cpu_run, 1500, 4)
    assert mv.max() > 0
    assert_within(mv, sv, mc, sc)


def test_periodic_canopy_budget_closes_on_device_tallies(vk_make):
    """Under a directional sky the device counts what the sources start and what escapes: on the periodic canopy
    over an opaque ground, absorbed + escaped = incident per band within Monte Carlo error, and the escaped energy
    agrees with the CPU's upward escape (its albedo tally)."""
    table = scenes.sky_values("directional")

    def with_table(s):
        base = np.concatenate([[1000.0, 2000.0], [0.2, 0.3], [30.0, 40.0], [0.1, 0.4], [0.15, 0.15]])
        s.upload_spectral_params(np.concatenate([base, table]).astype(np.float32))
        s.set_sky(-1)
        s.set_directional_sky(len(base))
        return s

    vk, cpu = with_table(canopy_scene(bands=2, make_scene=vk_make)), with_table(canopy_scene(bands=2))
    up = np.array([0.0, 0.0, 1.0], np.float32)

    def run_vk(n):
        r = vk.simulate_forward_radiation(2, 2, HEIGHTS, n, 2, prob_sun=0.6, max_depth=64, terrain_instance_id=0)
        absorbed = r["grid"].sum(axis=(0, 1, 2)) + r["terrain"]
        return np.concatenate([absorbed + r["escaped"] - r["incident"], r["escaped"], r["incident"]])

    def run_cpu(n):
        r = vx.simulate_forward_cpu(cpu, 2, 2, HEIGHTS, n, 2, prob_sun=0.6, max_depth=64, brf_directions=up,
                                    num_brf_dirs=1)
        return r["albedo"]

    mv, sv = chunk_estimates(run_vk, 2000, 5)
    mc, sc = chunk_estimates(run_cpu, 2000, 5)
    incident = mv[4:]
    assert np.all(incident > 0)
    assert np.all(np.abs(mv[:2]) <= 4 * sv[:2] + 1e-4 * incident), (mv[:2], sv[:2])
    assert_within(mv[2:4], sv[2:4], mc, sc)


def test_many_bands_play_their_own_roulette_and_agree_with_cpu(vk_make):
    """Beyond 16 bands each band's path plays its own roulette (the CPU plays one on the largest weight): the
    estimates differ photon by photon but agree within Monte Carlo error."""
    bands = 18
    b = np.arange(bands)
    # Sun, ground, sky, leaf and bark blocks of canopy_scene with reflectances below 1 in every band.
    spectral = np.concatenate([1000.0 + 50 * b, 0.1 + 0.02 * b, 30.0 + b, 0.05 + 0.05 * b, np.full(bands, 0.15)])

    def physical(s):
        s.upload_spectral_params(spectral.astype(np.float32))
        return s

    vk, cpu = physical(canopy_scene(bands=bands, make_scene=vk_make)), physical(canopy_scene(bands=bands))

    def totals(r):
        return np.concatenate([r["grid"].sum(axis=(1, 2)).ravel(), r["terrain"]])

    mv, sv = chunk_estimates(lambda n: totals(vk.simulate_forward_radiation(
        2, 2, HEIGHTS, n, bands, prob_sun=0.6, max_depth=64, terrain_instance_id=0)), 1000, 5)
    mc, sc = chunk_estimates(lambda n: totals(vx.simulate_forward_cpu(
        cpu, 2, 2, HEIGHTS, n, bands, prob_sun=0.6, max_depth=64, terrain_instance_id=0)), 1000, 5)
    assert_within(mv, sv, mc, sc)


@pytest.mark.parametrize("turbid", [False, True])
def test_photons_leaving_the_scene_stop_walking_the_tiles(vk_make, turbid):
    # With 2^31 - 1 repetitions a photon above the canopy heading up (or under the Turbid layer heading down)
    # walked every tile inside one dispatch, which then ran for minutes; it leaves there instead, giving the results
    # of a few repetitions.
    results = []
    for n in (20, 2**31 - 1):
        s = (sunlit_turbid_layer(vk_make, 0.5, 80.0) if turbid
             else canopy_scene(bands=1, sun_zenith=80.0, make_scene=vk_make))
        s.set_repetitive(n, 10.0, 10.0)
        s.build()
        flux = s.simulate_flux(nx=2, ny=2, num_photons=4000, num_bands=1)
        forward = s.simulate_forward_radiation(nx=2, ny=2, layer_heights=HEIGHTS, num_photons=4000, num_bands=1)
        results.append([np.asarray(v) for r in (flux, forward) for k, v in sorted(r.items())
                        if isinstance(v, np.ndarray)])
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)


def test_forward_cells_truncate_positions(vk_make):
    # As on the CPU: the black plate over x = 1.55 .. 1.95 lies in column 1 of cells of 1 m.
    r = plate_over_ground(make_scene=vk_make).simulate_forward_radiation(
        3, 1, np.array([0.0, 1.0], np.float32), 4000, 1, terrain_instance_id=0)
    grid = r["grid"].reshape(3, 1)
    assert grid[1, 0] > 0 and grid[0, 0] == grid[2, 0] == 0.0


def test_flux_counts_upwelling_only_when_a_photon_leaves_its_column(vk_make):
    # As on the CPU: in one column up is what escapes, up = E A - (1 - rho) down with grey plate and ground.
    s = plate_over_ground(plate_rho=0.5, half=(1.5, 0.25), centre=(1.5, 0.25), make_scene=vk_make)

    def run(n):
        r = s.simulate_flux(1, 1, n, 1)
        return (r["upwelling"].sum() + 0.5 * r["downwelling"].sum()) / (1000.0 * 3.0)

    mean, se = chunk_estimates(run, 4000, 5)
    assert abs(mean - 1.0) <= 4 * se + 1e-4, (mean, se)


def test_flux_photon_roulette_starts_at_its_depth(vk_make):
    # As on the CPU: inside the grey box every photon records 0.5^k of its power until the roulette, so the first
    # three records vary from photon to photon only through the third.
    s = grey_cell(make_scene=vk_make)

    def run(n):
        return s.simulate_flux(1, 1, n, 1, max_bounces=3, rr_depth=1)["downwelling"].sum() / 300.0

    mean, se = chunk_estimates(run, 4000, 5)
    assert abs(mean - 1.75) <= 4 * se + 1e-5
    assert se > 3e-4


@pytest.mark.parametrize("lad", LOSSLESS_SLAB_DENSITIES)
def test_photons_keep_their_energy_in_a_turbid_slab_that_absorbs_nothing(vk_make, lad):
    """Every photon leaves a slab of leaves and a ground that absorb nothing, whatever the slab's density."""
    s = lossless_leaf_slab(lad, make_scene=vk_make)
    assert_lossless(s.simulate_flux(1, 1, 100000, 1, max_depth=200, rr_depth=200))


def test_forward_and_flux_run_on_a_forest_of_ten_thousand_crowns(vk_make):
    """10,000 crowns of 20,480 triangles (2e8 placed triangles) on a tiled 15 m grid: a tally per placed triangle
    (1.6 GB) was kept for runs that return none and refused by the device's buffer range. Forward and flux run and
    return their maps, the incident power the sun's over the tile."""
    s = vk_make()
    crown = vx.make_sphere(2.0, np.float32([0, 0, 0]), 5)
    s.add_mesh(crown["vertices"], crown["normals"], crown["indices"], 0)
    k = np.arange(10000)
    xf = np.zeros((10000, 12), np.float32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
    xf[:, 3], xf[:, 7], xf[:, 11] = 15.0 * (k % 100) + 7.5, 15.0 * (k // 100) + 7.5, 2.5
    s.add_instances_xform(0, xf)
    s.set_num_bands(1)
    s.add_material(0, 1)
    s.upload_spectral_params(np.float32([1.0, 0.1]))
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_repetitive(1, 1500.0, 1500.0)
    s.build()
    f = s.simulate_forward_radiation(2, 2, np.float32([0.0, 5.0]), 4000, 1)
    assert "leaf" not in f and f["incident"][0] == pytest.approx(1500.0 ** 2, rel=1e-6)
    x = s.simulate_flux(2, 2, 4000, 1)
    assert "leaf" not in x and x["downwelling"].shape == (2, 2, 1)
