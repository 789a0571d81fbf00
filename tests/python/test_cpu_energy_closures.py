"""The coupled processes of the CPU back end from Python: the energy-balance process and the dynamic
photosynthesis process, closed with the CPU longwave radiation over the scene's primitives. Checked against a
leaf energy balance solved here, the energy closure of every active element, the radiation runs themselves,
and the iteration contract (counts, histories, flags)."""
import math

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import leaf_cluster, triangle_parts

SIGMA = 5.6703744e-8
RHO_CP = 1.225 * 1005.0


def es(t):
    tc = t - 273.15
    return 610.78 * np.exp(17.27 * tc / (tc + 237.3))


def des_dt(t):
    tc = t - 273.15
    return es(t) * 17.27 * 237.3 / (tc + 237.3) ** 2


def eb_request(material_ids, **over):
    req = {
        "primitive_material_ids": np.asarray(material_ids, np.int32),
        "material_active": np.array([0, 1], np.uint8),
        "material_initial_temperature": np.array([295.0, 298.0], np.float32),
        "material_emissivity": np.array([0.95, 0.97], np.float32),
        "material_sidedness": np.array([1.0, 2.0], np.float32),
        "material_sensible_derivative": np.array([10.0, 30.0], np.float32),
        "material_latent_coefficient": np.array([0.0, 0.02], np.float32),
        "material_ground_heat": np.array([5.0, 0.0], np.float32),
        "material_sw_albedo": np.array([0.2, 0.25], np.float32),
        "absorbed_shortwave_top": np.zeros(0, np.float32),
        "absorbed_shortwave_bottom": np.zeros(0, np.float32),
        "precomputed_shortwave": False,
        "air_temperature": 298.0, "vapor_pressure": 1500.0, "sky_lw_radiance": 110.0,
        "sw_direct": 600.0, "sw_diffuse_radiance": 30.0,
        "sun_dir_x": 0.3, "sun_dir_y": 0.2, "sun_dir_z": 0.93,
        "n_samples": 64, "max_iterations": 50, "convergence_tolerance": 1e-3, "damping": 0.7,
        "newton_max_iterations": 50, "newton_tolerance": 1e-4,
    }
    req.update(over)
    return req


def cluster_ids(scene):
    return np.array([0, 0] + [1] * (scene.n_primitives() - 2), np.int32)


def dynamic_request(n, active, conditional=False, **over):
    rng = np.random.default_rng(5)
    active = np.asarray(active, np.uint8)
    full = lambda v: np.full(n, v, np.float32)  # noqa: E731
    req = {
        "active": active, "fluorescent": active.copy(),
        "apar": rng.uniform(200, 1200, n).astype(np.float32),
        "absorbed_shortwave": rng.uniform(100, 400, n).astype(np.float32),
        "initial_temperature": full(298.0), "emissivity": full(0.97), "sidedness": full(2.0),
        "leaf_width": full(0.05), "stomata_sides": full(1.0), "vcmax25": full(60.0), "jmax25": full(110.0),
        "rd25": full(1.0), "ball_berry_slope": full(9.0), "ball_berry_intercept": full(0.01),
        "quantum_yield": full(0.03),
        "sunlit_fraction": np.resize(np.array([1.0, 0.0, 0.5], np.float32), n) if conditional else np.zeros(0),
        "apar_sunlit": full(1500.0) if conditional else np.zeros(0),
        "apar_shaded": full(150.0) if conditional else np.zeros(0),
        "shortwave_sunlit": full(450.0) if conditional else np.zeros(0),
        "shortwave_shaded": full(60.0) if conditional else np.zeros(0),
        "conditional": conditional,
        "co2": 400.0, "relative_humidity": 0.6, "air_temperature": 298.0, "vapor_pressure": 1900.0,
        "pressure": 101.3, "wind": 1.5, "sky_lw_radiance": 110.0, "n_samples": 32, "max_iterations": 40,
        "convergence_tolerance": 1e-3, "damping": 0.8, "physiology_max_iterations": 100,
        "physiology_tolerance": 1e-4,
    }
    req.update(over)
    return req


EB_KEYS = ["temperature", "absorbed_shortwave_top", "absorbed_shortwave_bottom", "absorbed_shortwave",
           "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
           "net_radiation", "sensible_heat", "latent_heat", "ground_heat", "active_mask", "element_converged",
           "iterations", "converged", "final_max_temperature_change", "history"]

DYN_KEYS = ["temperature", "an", "gs", "ci", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
            "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "absorbed_longwave_top",
            "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave", "net_radiation", "sensible_heat",
            "latent_heat", "active_mask", "element_converged", "iterations", "converged",
            "final_max_temperature_change"]


def lone_leaf_balance_root(absorbed, e=0.97, h=30.0, lam=0.02):
    """The lone leaf's temperature: the root of absorbed - emitted (both sides) - sensible - latent, by bisection."""
    def balance(t):
        return absorbed - e * 2 * SIGMA * t ** 4 - h * (t - 298.0) - lam * (es(t) - 1500.0)

    lo, hi = 200.0, 350.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if balance(mid) > 0 else (lo, mid)
    return lo


def lone_leaf():
    v = np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1]], np.float32)
    return triangle_parts([(v, np.array([[0, 1, 2]], np.int32), 0)], [(0, 0, [0, 0, 300.0])])


# ---- Energy-balance process ----------------------------------------------------------------------------


def test_energy_balance_of_a_lone_leaf_matches_the_balance_solved_here():
    """Under sky and sun with nothing to hit, the radiation is exact: sw (1 - a)(E cos + pi L) on top and
    (1 - a) pi L below, lw e pi L_lw per side. The temperature is the root of the leaf balance."""
    s = lone_leaf()
    req = eb_request([1], damping=1.0, convergence_tolerance=1e-4, newton_tolerance=1e-5)
    out = vx.execute_energy_balance_process_cpu(s, req)
    assert out["_execution"] == {"backend": "embree", "workflow": "energy_balance_process",
                                 "executor": "embree.cpu.energy_balance_process", "native": True}
    p = out["payload"]
    assert list(p) == EB_KEYS
    a, e, h, lam = 0.25, 0.97, 30.0, 0.02
    sun = np.array([0.3, 0.2, 0.93])
    cos = sun[2] / np.linalg.norm(sun)
    sw_top, sw_bot = (1 - a) * (600 * cos + math.pi * 30), (1 - a) * math.pi * 30
    lw = e * math.pi * 110
    np.testing.assert_allclose([p["absorbed_shortwave_top"][0], p["absorbed_shortwave_bottom"][0]], [sw_top, sw_bot],
                               rtol=1e-5)
    np.testing.assert_allclose([p["absorbed_longwave_top"][0], p["absorbed_longwave_bottom"][0]], [lw, lw], rtol=1e-5)

    assert p["temperature"][0] == pytest.approx(lone_leaf_balance_root(sw_top + sw_bot + 2 * lw), abs=2e-3)
    assert p["converged"] is True and p["element_converged"].tolist() == [1]
    assert p["emitted_longwave"][0] == pytest.approx(e * 2 * SIGMA * p["temperature"][0] ** 4, rel=1e-5)


def test_damped_energy_balance_records_its_damped_changes():
    """The lone leaf's radiation does not depend on its temperature, so every solving step finds the same root T*
    and a damped step moves d of the way there: the changes are d (1 - d)^k |T* - T0|, the iterations end with
    the first step below the tolerance, and the final change is the step the closure would take next,
    d |T* - T_final|."""
    s = lone_leaf()
    d, tol = 0.5, 0.05
    out = vx.execute_energy_balance_process_cpu(s, eb_request([1], damping=d, convergence_tolerance=tol,
                                                              newton_tolerance=1e-5))["payload"]
    sun = np.array([0.3, 0.2, 0.93])
    absorbed = 0.75 * (600 * sun[2] / np.linalg.norm(sun) + 2 * math.pi * 30) + 2 * 0.97 * math.pi * 110
    root = lone_leaf_balance_root(absorbed)
    steps = d * (1 - d) ** np.arange(60) * abs(root - 298.0)
    iterations = int(np.argmax(steps < tol)) + 1
    assert out["converged"] is True and out["iterations"] == iterations
    changes = [h["max_dT"] for h in out["history"]]
    np.testing.assert_allclose(changes[:-1], steps[:iterations - 1], rtol=1e-3)
    assert out["final_max_temperature_change"] == pytest.approx(d * abs(root - out["temperature"][0]), rel=1e-2)
    assert changes[-1] == out["final_max_temperature_change"]


def test_energy_balance_closes_on_a_leaf_cluster():
    s = leaf_cluster()
    req = eb_request(cluster_ids(s))
    out = vx.execute_energy_balance_process_cpu(s, req)["payload"]
    n = s.n_primitives()
    active = out["active_mask"].astype(bool)
    assert active.tolist() == [False, False] + [True] * (n - 2)
    assert out["converged"] is True and 1 <= out["iterations"] <= 50
    assert [h["iteration"] for h in out["history"]] == list(range(1, out["iterations"] + 1))
    assert out["history"][-1]["max_dT"] == pytest.approx(out["final_max_temperature_change"])
    assert out["final_max_temperature_change"] < 1e-3
    assert out["element_converged"].tolist() == active.astype(np.uint8).tolist()

    # Energy closes for every active element within what the tolerances leave.
    t = out["temperature"].astype(np.float64)[active]
    absorbed = (out["absorbed_shortwave"] + out["absorbed_longwave"]).astype(np.float64)[active]
    residual = absorbed - out["emitted_longwave"][active] - out["sensible_heat"][active] - out["latent_heat"][active]
    slope = 4 * 0.97 * 2 * SIGMA * t ** 3 + 30.0 + 0.02 * des_dt(t)
    bound = slope * (1e-3 / 0.7 + 1e-4) + 2e-5 * absorbed
    assert np.all(np.abs(residual) <= bound), (residual, bound)
    np.testing.assert_allclose(out["net_radiation"][active], absorbed - out["emitted_longwave"][active], rtol=1e-4,
                               atol=1e-3)

    # Inactive ground: initial temperature, no heat fluxes, nothing below its one side.
    ground = ~active
    np.testing.assert_array_equal(out["temperature"][ground], 295.0)
    for key in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat", "absorbed_shortwave_bottom",
                "absorbed_longwave_bottom"):
        np.testing.assert_array_equal(out[key][ground], 0.0)

    # The absorbed radiation is that of the radiation runs on the same scene: shortwave once, longwave at
    # the final temperatures that the scene now holds with the request's emissivities.
    emissivity = np.where(active, 0.97, 0.95).astype(np.float32)
    np.testing.assert_array_equal(s.get_primitive_emissivities(), emissivity)
    np.testing.assert_array_equal(s.get_primitive_temperatures(), out["temperature"])
    albedo = np.where(active, 0.25, 0.2).astype(np.float32)
    top, bot = vx.run_energy_balance_cpu(s, n_samples=64, sun_irradiance=np.array([600.0], np.float32),
                                         sky_diffuse_radiance=np.array([30.0], np.float32), sun_dir_x=0.3,
                                         sun_dir_y=0.2, sun_dir_z=0.93, sw_albedos=albedo)
    np.testing.assert_allclose(out["absorbed_shortwave_top"], (1 - albedo) * top, rtol=1e-6)
    np.testing.assert_allclose(out["absorbed_shortwave_bottom"], np.where(active, (1 - albedo) * bot, 0), rtol=1e-6)
    top, bot = vx.run_energy_balance_cpu(s, n_samples=64, band_type=1, sky_lw_radiance=110.0)
    np.testing.assert_allclose(out["absorbed_longwave_top"], emissivity * top, rtol=1e-6)
    np.testing.assert_allclose(out["absorbed_longwave_bottom"], np.where(active, emissivity * bot, 0), rtol=1e-6)


def test_energy_balance_iteration_contract():
    s = leaf_cluster()
    ids = cluster_ids(s)
    # Out of iterations: one entry per iteration, the last being the final measure; not converged.
    out = vx.execute_energy_balance_process_cpu(s, eb_request(ids, max_iterations=2, convergence_tolerance=1e-9,
                                                              damping=0.2))["payload"]
    assert out["iterations"] == 2 and len(out["history"]) == 2 and out["converged"] is False
    assert out["history"][-1]["max_dT"] == pytest.approx(out["final_max_temperature_change"])
    # No active element: converged in the first iteration with initial temperatures and no fluxes.
    out = vx.execute_energy_balance_process_cpu(s, eb_request(ids, material_active=np.zeros(2, np.uint8)))["payload"]
    assert out["iterations"] == 1 and out["converged"] is True
    np.testing.assert_array_equal(out["temperature"], np.where(ids == 1, 298.0, 295.0))
    assert not out["element_converged"].any() and not out["net_radiation"].any()
    # One-sided elements absorb nothing below, also with a precomputed shortwave.
    n = s.n_primitives()
    out = vx.execute_energy_balance_process_cpu(s, eb_request(
        ids, material_sidedness=np.ones(2, np.float32), precomputed_shortwave=True,
        absorbed_shortwave_top=np.full(n, 200.0, np.float32),
        absorbed_shortwave_bottom=np.full(n, 50.0, np.float32)))["payload"]
    np.testing.assert_array_equal(out["absorbed_shortwave_bottom"], 0.0)
    np.testing.assert_array_equal(out["absorbed_longwave_bottom"], 0.0)
    np.testing.assert_array_equal(out["absorbed_shortwave_top"], 200.0)


@pytest.mark.parametrize("change,error,message", [
    (dict(material_active=np.zeros(0, np.uint8)), ValueError, "nonempty rank one arrays"),
    (dict(primitive_material_ids=np.zeros((2, 2), np.int32)), ValueError, "nonempty rank one arrays"),
    (dict(material_sidedness=np.ones((2, 1), np.float32), material_emissivity=np.ones(3, np.float32)), ValueError,
     "material_sidedness must be rank one"),
    (dict(material_emissivity=np.ones(3, np.float32)), ValueError, "must have equal length"),
    (dict(primitive_material_ids=np.array([0, -1], np.int32)), ValueError, "outside material tables"),
    (dict(primitive_material_ids=np.zeros(0, np.int32)), ValueError, "energy balance n_elements must be positive"),
    (dict(n_samples=2.0), TypeError, "^n_samples must be an integer"),
    (dict(damping=1.5), ValueError, "energy balance scalar is outside its domain"),
    (dict(precomputed_shortwave=True, absorbed_shortwave_top=np.ones(3, np.float32)), ValueError,
     "absorbed_shortwave_top"),
    (dict(primitive_material_ids=np.array([0, 1, 1], np.int32)), ValueError,
     "energy balance element count must match the scene"),
])
def test_energy_balance_refusals_leave_the_scene_untouched(change, error, message):
    s = leaf_cluster()
    req = eb_request(cluster_ids(s), **change)
    with pytest.raises(error, match=message):
        vx.execute_energy_balance_process_cpu(s, req)
    assert len(s.get_primitive_emissivities()) == 0 and len(s.get_primitive_temperatures()) == 0


def test_missing_key_raises_key_error():
    req = eb_request([1])
    del req["newton_tolerance"]
    with pytest.raises(KeyError):
        vx.execute_energy_balance_process_cpu(lone_leaf(), req)
    req = dynamic_request(1, [1])
    del req["shortwave_shaded"]
    with pytest.raises(KeyError):
        vx.execute_photosynthesis_process_dynamic_cpu(lone_leaf(), req)


# ---- Dynamic photosynthesis ----------------------------------------------------------------------------


def coupled_fluxes(t, gs, req):
    """Sensible and latent heat of the coupled leaf model at temperature t and conductance gs."""
    rb = 200.0 * np.sqrt(req["leaf_width"].astype(np.float64) / max(req["wind"], 0.1))
    rs = (req["pressure"] * 1000.0 / (8.314 * t)) / np.maximum(gs, 1e-12)
    g_h = req["sidedness"] * RHO_CP / rb
    g_le = req["stomata_sides"] * RHO_CP / 66.0 / (rb + rs)
    return g_h * (t - req["air_temperature"]), g_le * (es(t) - req["vapor_pressure"]), g_h, g_le


@pytest.mark.parametrize("conditional", [False, True])
def test_dynamic_photosynthesis_closes_on_a_leaf_cluster(conditional):
    s = leaf_cluster()
    n = s.n_primitives()
    active = [0, 0] + [1] * (n - 2)
    req = dynamic_request(n, active, conditional)
    out = vx.execute_photosynthesis_process_dynamic_cpu(s, req)
    assert out["_execution"]["workflow"] == "photosynthesis_process_dynamic"
    assert out["_execution"]["executor"] == "embree.cpu.photosynthesis_process_dynamic"
    p = out["payload"]
    assert list(p) == DYN_KEYS
    assert isinstance(p["iterations"], int) and 1 <= p["iterations"] <= 40
    assert p["converged"] is True and p["final_max_temperature_change"] < 1e-3
    on = np.array(active, bool)
    assert p["element_converged"].tolist() == on.astype(np.uint8).tolist()
    t = p["temperature"].astype(np.float64)
    np.testing.assert_allclose(p["emitted_longwave"], 2 * 0.97 * SIGMA * t ** 4, rtol=1e-5)
    np.testing.assert_array_equal(p["apar"], req["apar"])
    np.testing.assert_array_equal(s.get_primitive_emissivities(), req["emissivity"])
    np.testing.assert_array_equal(s.get_primitive_temperatures(), p["temperature"])
    # Elements that do not photosynthesise report zeros, with or without the sunlit/shaded blend.
    for key in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat"):
        np.testing.assert_array_equal(p[key][~on], 0.0, err_msg=key)
    np.testing.assert_array_equal(t[~on], 298.0)
    split = ("temperature_sunlit", "temperature_shaded", "sunlit_fraction", "apar_sunlit", "apar_shaded",
             "an_sunlit", "an_shaded")
    if not conditional:
        assert all(p[k].shape == (0,) for k in split)
        # The energy of every active element closes: absorbed = emitted + sensible + latent.
        absorbed = req["absorbed_shortwave"] + p["absorbed_longwave"].astype(np.float64)
        residual = absorbed[on] - p["emitted_longwave"][on] - p["sensible_heat"][on] - p["latent_heat"][on]
        h, le, g_h, g_le = coupled_fluxes(t, p["gs"].astype(np.float64), req)
        np.testing.assert_allclose(p["sensible_heat"][on], h[on], rtol=2e-3, atol=1e-2)
        np.testing.assert_allclose(p["latent_heat"][on], le[on], rtol=2e-3, atol=1e-2)
        slope = 4 * 0.97 * 2 * SIGMA * t ** 3 + g_h + g_le * des_dt(t)
        bound = slope[on] * (1e-3 / 0.8 + 1e-4) + 2e-5 * absorbed[on]
        assert np.all(np.abs(residual) <= bound), (residual, bound)
        assert np.all(p["an"][on] > 0) and np.all(p["phi_f"][on] > 0)
    else:
        assert all(p[k].shape == (n,) for k in split)
        fs = req["sunlit_fraction"]
        lit, shade = on & (fs == 1.0), on & (fs == 0.0)
        np.testing.assert_array_equal(p["an"][lit], p["an_sunlit"][lit])
        np.testing.assert_array_equal(p["an"][shade], p["an_shaded"][shade])
        assert np.all(p["an_sunlit"][on] > p["an_shaded"][on])


def test_dynamic_photosynthesis_refusals():
    s = leaf_cluster()
    n = s.n_primitives()
    cases = [
        (dynamic_request(n + 1, [1] * (n + 1)), ValueError, "element count must match the scene"),
        (dynamic_request(0, []), ValueError, "n_elements must be positive"),
        (dynamic_request(n, [1] * n, True, shortwave_shaded=np.ones(n - 1, np.float32)), ValueError,
         "shortwave_shaded buffer length mismatch"),
        (dynamic_request(n, [1] * n, emissivity=np.ones((n, 1), np.float32)), ValueError, "emissivity must be rank one"),
        (dynamic_request(n, [1] * n, damping=0.0), ValueError, "scalar is outside its domain"),
        (dynamic_request(n, [1] * n, damping=1.5), ValueError, "scalar is outside its domain"),
        (dynamic_request(n, [1] * n, max_iterations=10.0), TypeError, "^max_iterations must be an integer"),
        (dynamic_request(n, [1] * n, emissivity=np.zeros(n, np.float32)), ValueError,
         "dynamic physiology input is outside its physical domain"),
    ]
    for req, error, message in cases:
        with pytest.raises(error, match=message):
            vx.execute_photosynthesis_process_dynamic_cpu(s, req)
    assert len(s.get_primitive_temperatures()) == n  # the last case failed inside the closure
    np.testing.assert_array_equal(s.get_primitive_emissivities(), 0.0)
