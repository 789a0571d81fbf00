"""Simulator.simulate_forward and simulate_flux through the host provider, held to the CPU back end and to closed forms.

Agreement: tallies of the same scene agree with the CPU runs within 4 combined standard errors, each side's error
estimated from independent photon chunks (fixed photon streams on both sides). Closed forms: the irradiance of an
open periodic ground, Beer-Lambert absorption of a black-leaf Turbid layer, the reflectance of a Lambertian plane,
and budgets that close band by band.
"""
import math

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from forward_scenes import (LOSSLESS_SLAB_DENSITIES, SLAB_BRF_DIRECTIONS, assert_lossless, assert_within,
                            canopy_scene, chunk_estimates, ground_scene, leaf_slab_over_ground, lossless_leaf_slab,
                            plate_over_ground, slab_backward_brf_error, slab_forward_brf, sun_direction,
                            sunlit_turbid_layer)

HEIGHTS = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], np.float32)


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


@pytest.fixture(scope="module")
def nv(optix_context):
    return lambda: vx.SceneManager(optix_context)


def test_forward_canopy_agrees_with_cpu_and_closes_the_budget(sim, nv):
    """Periodic canopy with sun and sky: fPAR per layer and band, terrain and the split by source agree with the
    CPU; absorbed plus escaped equals the incident energy the sources start."""
    cpu, gpu = canopy_scene(bands=2), canopy_scene(bands=2, make_scene=nv)
    tile, prob_sun = 10.0, 0.6
    incident = (np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0)) + math.pi * np.array([30.0, 40.0])) * tile ** 2

    def run_gpu(n):
        r = sim.simulate_forward(gpu, 2, 2, HEIGHTS, n, 2, prob_sun=prob_sun, max_depth=64, terrain_instance_id=0,
                                 track_incident=True, decompose=True)
        assert list(r) == ["grid", "grid_direct", "grid_diffuse", "terrain", "escaped", "incident", "_execution"]
        np.testing.assert_allclose(r["grid_direct"] + r["grid_diffuse"], r["grid"], rtol=1e-5, atol=1e-3)
        assert r["grid"].shape == (5, 2, 2, 2) and r["terrain"].shape == (2,)
        field = np.concatenate([r["grid"].sum(axis=(1, 2)).ravel(), r["grid"].sum(axis=(0, 1, 2)) + r["terrain"]])
        budget = r["grid"].sum(axis=(0, 1, 2)) + r["terrain"] + r["escaped"] - r["incident"]
        return np.concatenate([field, r["incident"], budget])

    def run_cpu(n):
        r = vx.simulate_forward_cpu(cpu, 2, 2, HEIGHTS, n, 2, prob_sun=prob_sun, max_depth=64, terrain_instance_id=0)
        return np.concatenate([r["grid"].sum(axis=(1, 2)).ravel(), r["grid"].sum(axis=(0, 1, 2)) + r["terrain"]])

    mg, sg = chunk_estimates(run_gpu, 2000, 5)
    mc, sc = chunk_estimates(run_cpu, 2000, 5)
    assert_within(mg[:12], sg[:12], mc, sc)
    assert_within(mg[12:14], sg[12:14], incident, 0.0, rel=1e-3)
    assert np.all(np.abs(mg[14:]) <= 4 * sg[14:] + 1e-4 * incident), (mg[14:], sg[14:])


def test_flux_on_open_periodic_ground_is_sun_plus_sky_irradiance_and_agrees_with_cpu(sim, nv):
    # Downwelling irradiance on an open ground: E cos(theta_s) from the sun plus pi L_sky from the sky.
    E = np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0))
    sky = math.pi * np.array([50.0, 80.0])
    rho = np.array([0.3, 0.6])
    cell = 100.0 / 4
    gpu = ground_scene(reflectance=(0.3, 0.6), sky=(50.0, 80.0), make_scene=nv)
    cpu = ground_scene(reflectance=(0.3, 0.6), sky=(50.0, 80.0))

    def maps(r):
        assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "_execution"]
        assert r["_execution"]["executor"] in ("optix.cuda.optical_flux", "embree.cpu.optical_flux")
        # Every photon hits the ground once and leaves upwards with rho of its power.
        np.testing.assert_allclose(r["upwelling"], r["downwelling"] * rho, rtol=1e-4)
        np.testing.assert_allclose(r["downwelling_direct"] + r["downwelling_diffuse"], r["downwelling"], rtol=1e-5)
        return np.concatenate([r[k].reshape(4, 2) / cell for k in ("downwelling", "downwelling_direct",
                                                                   "downwelling_diffuse", "upwelling")]).ravel()

    mg, sg = chunk_estimates(lambda n: maps(sim.simulate_flux(gpu, 2, 2, n, 2, prob_sun=0.5, decompose=True)), 3000, 5)
    mc, sc = chunk_estimates(lambda n: maps(vx.simulate_flux_cpu(cpu, 2, 2, n, 2, prob_sun=0.5, decompose=True)),
                             3000, 5)
    expected = np.concatenate([np.tile(E + sky, 4), np.tile(E, 4), np.tile(sky, 4), np.tile((E + sky) * rho, 4)])
    assert np.all(np.abs(mg - expected) <= 4 * sg + 1e-4 * expected), (mg, sg)
    assert_within(mg, sg, mc, sc)


@pytest.mark.parametrize("prob_sun", [0.0, 0.5, 1.0])
def test_incident_counts_only_what_the_sources_start(sim, nv, prob_sun):
    """On an open periodic ground every started photon lands once: the incident energy has no sky term when only the
    sun starts photons and no sun term when only the sky does; absorbed plus escaped is the incident energy."""
    s = ground_scene(reflectance=(0.3,), sky=(50.0,), make_scene=nv)
    E, L = 1000.0 * math.cos(math.radians(30.0)), math.pi * 50.0
    expected = 100.0 * ((E if prob_sun > 0 else 0.0) + (L if prob_sun < 1 else 0.0))

    def run(n):
        r = sim.simulate_forward(s, 1, 1, HEIGHTS, n, 1, prob_sun=prob_sun, track_incident=True)
        if prob_sun in (0.0, 1.0):  # one source: every photon carries the same energy
            np.testing.assert_allclose(r["incident"], [expected], rtol=1e-5)
        np.testing.assert_allclose(r["grid"].sum() + r["escaped"][0], r["incident"][0], rtol=1e-5)
        return np.array([r["incident"][0], r["grid"].sum()])

    mean, se = chunk_estimates(run, 2000, 5)
    assert abs(mean[0] - expected) <= 4 * se[0] + 1e-4 * expected
    assert abs(mean[1] - 0.7 * expected) <= 4 * se[1] + 1e-4 * expected


def test_flux_of_periodic_canopy_agrees_with_cpu(sim, nv):
    cpu, gpu = canopy_scene(bands=2), canopy_scene(bands=2, make_scene=nv)

    def run(f):
        return lambda n: np.concatenate([f(n)[k].ravel() for k in ("downwelling", "upwelling")])

    mg, sg = chunk_estimates(run(lambda n: sim.simulate_flux(gpu, 2, 2, n, 2, prob_sun=0.6)), 2000, 5)
    mc, sc = chunk_estimates(run(lambda n: vx.simulate_flux_cpu(cpu, 2, 2, n, 2, prob_sun=0.6)), 2000, 5)
    assert_within(mg, sg, mc, sc)


@pytest.mark.long
def test_forward_brf_of_turbid_slab_agrees_with_backward_brf(sim, nv):
    """Leaves in the slab scatter towards the observer and the slab attenuates what reaches it: the forward BRF
    agrees with the CPU backward BRF run of the same scene within both standard errors."""
    spp = 256
    backward = vx.simulate_brf_cpu(leaf_slab_over_ground(), SLAB_BRF_DIRECTIONS, 3 * 1024 * spp)["brf"][:, 0]
    s = leaf_slab_over_ground(make_scene=nv)
    forward, forward_se = slab_forward_brf(
        lambda n: sim.simulate_forward(s, 1, 1, HEIGHTS, n, 1, prob_sun=0.5, brf_directions=SLAB_BRF_DIRECTIONS,
                                       num_brf_dirs=3), 20000)
    assert_within(forward, forward_se, backward, slab_backward_brf_error(spp))


@pytest.mark.parametrize("lad", LOSSLESS_SLAB_DENSITIES)
def test_photons_keep_their_energy_in_a_turbid_slab_that_absorbs_nothing(sim, nv, lad):
    """Every photon leaves a slab of leaves and a ground that absorb nothing, whatever the slab's density."""
    assert_lossless(sim.simulate_flux(lossless_leaf_slab(lad, make_scene=nv), 1, 1, 100000, 1, max_depth=200,
                                      rr_depth=200), escaped_key="upwelling")


def test_forward_brf_sees_the_ground_through_an_empty_turbid_box(sim, nv):
    """The closed boundary of a Turbid medium hides nothing: the sunlit ground of reflectance 0.5 under an empty box
    has a BRF of 0.5 towards every direction."""
    s = scenes.ground_under_empty_turbid_box(8, 30.0, make_scene=nv)
    dirs = np.concatenate([sun_direction(z, a) for z, a in ((0.0, 0.0), (30.0, 0.0), (50.0, 120.0))])
    r = sim.simulate_forward(s, 1, 1, HEIGHTS, 4000, 1, brf_directions=dirs, num_brf_dirs=3)
    brf = r["brf"].reshape(3, -1)[:, 0] * math.pi / (math.cos(math.radians(30.0)) * 100.0 * dirs[2::3])
    np.testing.assert_allclose(brf, 0.5, rtol=1e-4)


def test_black_leaf_turbid_layer_fpar_is_beer_lambert_and_agrees_with_cpu(sim, nv):
    sun_zenith, lad = 30.0, 1.0
    fpar = 1.0 - scenes.beer_lambert_gap(0, sun_zenith, lad, 1.0)
    gpu, cpu = sunlit_turbid_layer(nv, lad, sun_zenith), sunlit_turbid_layer(vx.EmbreeSceneManager, lad,
                                                                             sun_zenith)
    heights = np.array([0.0, 1.0, 2.0, 3.0], np.float32)
    incident = 100.0 * math.cos(math.radians(sun_zenith))

    def tallies(r):
        layer = r["grid"].sum(axis=(1, 2, 3))
        # Budget: absorbed in the layer plus escaped equals incident.
        return np.array([layer[1] / incident, layer[0], layer[2], r["grid"].sum() + r["escaped"][0] - incident])

    mg, sg = chunk_estimates(lambda n: tallies(sim.simulate_forward(gpu, 2, 2, heights, n, 1)), 2000, 5)
    mc, sc = chunk_estimates(lambda n: tallies(vx.simulate_forward_cpu(cpu, 2, 2, heights, n, 1)), 2000, 5)
    assert abs(mg[0] - fpar) <= 4 * sg[0] + 2e-3, (mg[0], sg[0], fpar)
    assert mg[1] == 0.0 and mg[2] == 0.0  # nothing outside the layer absorbs
    assert abs(mg[3]) <= 1e-3 * incident
    assert_within(mg[:3], sg[:3], mc[:3], sc[:3])
    f = sim.simulate_flux(gpu, 2, 2, 4000, 1)
    assert f["downwelling"].sum() > 0


@pytest.mark.parametrize("sky, prob_sun", [(None, 1.0), ((50.0, 80.0), 0.5)])
def test_forward_brf_of_lambertian_plane_is_its_reflectance_and_agrees_with_cpu(sim, nv, sky, prob_sun):
    rho = np.array([0.3, 0.6])
    gpu, cpu = ground_scene(reflectance=tuple(rho), sky=sky, make_scene=nv), ground_scene(reflectance=tuple(rho), sky=sky)
    views = [(0.0, 0.0), (40.0, 90.0), (60.0, 180.0)]
    dirs = np.concatenate([sun_direction(z, a) for z, a in views]).astype(np.float32)
    cos_v = np.array([math.cos(math.radians(z)) for z, _ in views])
    E = np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0)) + (math.pi * np.array(sky) if sky else 0.0)
    area = 100.0

    def run(f):
        def one(n):
            r = f(layer_heights=HEIGHTS, num_photons=n, num_bands=2, prob_sun=prob_sun, brf_directions=dirs,
                  num_brf_dirs=3)
            assert r["_execution"]["workflow"] == "optical_brf"
            brf = r["brf"] * math.pi / (E[None, :] * area * cos_v[:, None])
            return np.concatenate([brf.ravel(), r["albedo"] / (E * area)])
        return one

    mg, sg = chunk_estimates(run(lambda **k: sim.simulate_forward(gpu, **k)), 2000, 5)
    mc, sc = chunk_estimates(run(lambda **k: vx.simulate_forward_cpu(cpu, **k)), 2000, 5)
    expected = np.concatenate([np.tile(rho, 3), rho])
    assert np.all(np.abs(mg - expected) <= 4 * sg + 2e-5), (mg, sg)
    assert_within(mg, sg, mc, sc)


def test_per_leaf_sums_to_the_leaf_grid(sim, nv):
    s = canopy_scene(bands=2, make_scene=nv)
    r = sim.simulate_forward(s, 1, 1, np.array([-1.0, 100.0], np.float32), 4000, 2, per_leaf=True,
                             terrain_instance_id=0)
    triangles = sum(s.instance_triangle_counts())
    assert r["leaf"].shape == (triangles, 2)
    # Everything that is not the terrain is some instance's triangle.
    np.testing.assert_allclose(r["leaf"].sum(axis=0), r["grid"].sum(axis=(0, 1, 2)), rtol=1e-5)
    assert r["_execution"]["executor"] == "optix.cuda.optical_forward"
    # Directions asked for but not given: refused as on the CPU (before, this lane ran without a BRF).
    with pytest.raises(ValueError, match=r"^brf_directions must hold 3 \* num_brf_dirs values \(6\), got 0$"):
        sim.simulate_forward(s, 1, 1, np.array([-1.0, 100.0], np.float32), 4000, 2, per_leaf=True, num_brf_dirs=2)


def test_refusals_before_any_launch(sim, nv):
    s = ground_scene(reflectance=(0.3, 0.6), make_scene=nv)
    cases = [
        (dict(layer_heights=np.zeros((2, 2), np.float32)), ValueError, "array has incorrect number of dimensions: 2"),
        (dict(layer_heights=[0.0]), ValueError, "^layer_heights must have at least 2 entries$"),
        (dict(layer_heights=HEIGHTS, nx=0), ValueError, "forward grid dimensions and band count must be positive"),
        (dict(layer_heights=HEIGHTS, nx=65536, ny=65536), OverflowError, "forward grid element count exceeds"),
        (dict(layer_heights=HEIGHTS, num_bands=3), ValueError,
         r"^OptiX radiation-field band count must match the built scene \(the run's num_bands=3 must match"),
        (dict(layer_heights=HEIGHTS, num_brf_dirs=2, brf_directions=np.array([0, 0, 1], np.float32)), ValueError,
         r"brf_directions must hold 3 \* num_brf_dirs values \(6\), got 3"),
        (dict(layer_heights=HEIGHTS, num_brf_dirs=1, brf_directions=np.zeros((1, 3), np.float32)), ValueError,
         "array has incorrect number of dimensions: 2"),
    ]
    for kwargs, error, text in cases:
        kwargs.setdefault("num_bands", 2)
        with pytest.raises(error, match=text):
            sim.simulate_forward(s, num_photons=10, **kwargs)
    for args, error, text in [((2, 2, 0, 2), ValueError, "^OptiX flux photon count must be positive$"),
                              ((0, 2, 10, 2), ValueError, "^flux grid dimensions and band count must be positive$"),
                              ((65536, 65536, 10, 2), OverflowError, "flux grid element count exceeds"),
                              ((2, 2, 10, 1), ValueError, r"^OptiX flux band count must match the built scene")]:
        with pytest.raises(error, match=text):
            sim.simulate_flux(s, *args)
    unbuilt = ground_scene(build=False, make_scene=nv)
    with pytest.raises(RuntimeError, match="^Scene not built.$"):
        sim.simulate_forward(unbuilt, layer_heights=HEIGHTS, num_photons=10)
    with pytest.raises(RuntimeError, match="^Scene not built.$"):
        sim.simulate_flux(unbuilt, 2, 2, 10, 1)
    open_scene = ground_scene(repetitions=0, make_scene=nv)
    with pytest.raises(ValueError, match="^flux scene extent must be at least the minimum normalized float$"):
        sim.simulate_flux(open_scene, 2, 2, 10, 1)
    # The forward run covers 30 x 30 where neither a tile nor an orthographic footprint is set.
    r = sim.simulate_forward(open_scene, 3, 3, HEIGHTS, 1000, 1)
    assert r["grid"].shape == (5, 3, 3, 1)


def test_strided_arguments_read_in_index_order(sim, nv):
    s = ground_scene(reflectance=(0.3,), make_scene=nv)
    heights = np.array([5.0, 9.0, 0.0, 9.0, -1.0], np.float32)[::-2]  # -1, 0, 5
    dirs = np.array([[0, 9], [0, 9], [1, 9]], np.float32)[:, 0]
    a = sim.simulate_forward(s, 1, 1, heights, 2000, 1, brf_directions=dirs, num_brf_dirs=1)
    b = sim.simulate_forward(s, 1, 1, np.array([-1.0, 0.0, 5.0], np.float32), 2000, 1,
                             brf_directions=np.array([0, 0, 1], np.float32), num_brf_dirs=1)
    np.testing.assert_array_equal(a["grid"], b["grid"])
    np.testing.assert_array_equal(a["brf"], b["brf"])


def test_progress_per_batch_and_run_guards(sim, nv, capfd):
    s = ground_scene(make_scene=nv)
    calls = []
    sim.simulate_flux(s, 1, 1, 1000, 1, progress=lambda d, t, ms: calls.append((d, t)))
    assert calls == [(1000, 1000)]
    calls.clear()
    s2 = ground_scene(make_scene=nv)
    s2.set_emitter(0, np.array([1.0, 0.0, 0.005], np.float32), 0)  # every photon refused: batches run empty
    sim.simulate_forward(s2, layer_heights=HEIGHTS, num_photons=5_000_000, progress=lambda d, t, ms: calls.append(d))
    assert calls == [2_097_152, 4_194_304, 5_000_000]
    out = capfd.readouterr().out
    assert "Forward: 5000000 photons (3 batches), 1x1x5 grid, 1 bands = " in out
    assert "Forward flux (GPU): 1000 photons, grid 1x1, 1 bands, max_bounces_record=-1" in out

    def boom(*_):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        sim.simulate_forward(s, layer_heights=HEIGHTS, num_photons=100, progress=boom)

    def mutate(*_):
        s.set_num_bands(2)

    with pytest.raises(RuntimeError, match="the scene cannot be changed while a run is using it"):
        sim.simulate_flux(s, 1, 1, 100, 1, progress=mutate)
    with pytest.raises(RuntimeError, match="a run on this scene or simulator is already in progress"):
        sim.simulate_forward(s, layer_heights=HEIGHTS, num_photons=100,
                             progress=lambda *_: sim.simulate_flux(s, 1, 1, 10, 1))
    assert sim.simulate_flux(s, 1, 1, 100, 1)["downwelling"].shape == (1, 1, 1)


@pytest.mark.parametrize("value, depth", [("5", 5), ("  +2x", 2), ("0", None), ("-3", None), ("abc", None)])
def test_flux_reads_max_depth_as_the_cpu_does(sim, nv, capfd, monkeypatch, value, depth):
    s = ground_scene(make_scene=nv)
    monkeypatch.setenv("VEXA_MAX_DEPTH", value)
    sim.simulate_flux(s, 1, 1, 10, 1)
    sim.simulate_forward(s, layer_heights=HEIGHTS, num_photons=10)
    out = capfd.readouterr().out
    lines = [l for l in out.splitlines() if "VEXA_MAX_DEPTH" in l]
    assert lines == ([] if depth is None else ["[GPU flux] VEXA_MAX_DEPTH=%d" % depth])


def test_ctrl_c_ends_a_long_photon_run(ptx_dir):
    code = (
        "import time, vexa_gpu as vx\n"
        "from forward_scenes import canopy_scene\n"
        "ctx = vx.OptiXContext(0)\n"
        "sim = vx.Simulator(ctx, %r)\n"
        "s = canopy_scene(bands=2, make_scene=lambda: vx.SceneManager(ctx))\n"
        "print('start', flush=True)\n"
        "t = time.monotonic()\n"
        "try:\n"
        "    sim.simulate_flux(s, 2, 2, 2**31 - 1, 2)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t, sim.simulate_flux(s, 2, 2, 10, 2)['downwelling'].shape,\n"
        "          flush=True)\n"
    ) % ptx_dir
    lines = [line for line in scenes.interrupted_run(code).splitlines() if line.startswith("interrupted")]
    assert lines
    assert float(lines[0].split()[1]) < 30.0
    assert "(2, 2, 2)" in lines[0]


def test_flux_counts_upwelling_only_when_a_photon_leaves_its_column(sim, nv):
    # One column over a grey plate and a grey ground (both 0.5): photons bounce between them inside the column,
    # which is not upwelling. Up is then what escapes, the incident power less what the interactions absorbed:
    # up = E A - (1 - rho) down. A known value for this back end's upwelling count, not only its twin's agreement.
    s = plate_over_ground(plate_rho=0.5, half=(1.5, 0.25), centre=(1.5, 0.25), make_scene=nv)

    def run(n):
        r = sim.simulate_flux(s, 1, 1, n, 1)
        return (r["upwelling"].sum() + 0.5 * r["downwelling"].sum()) / (1000.0 * 3.0)

    mean, se = chunk_estimates(run, 4000, 5)
    assert abs(mean - 1.0) <= 4 * se + 1e-4, (mean, se)
