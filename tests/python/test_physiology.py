"""Physiology solver and static photosynthesis from Python, checked against independent leaf physics."""
import numpy as np
import pytest
from scipy import constants as sc

import vexa_gpu as v

R = 8.314
TREF = 298.15


@pytest.fixture(scope="module")
def scene():
    return v.EmbreeSceneManager()


def physiology_request(n=6, nb=3, seed=1, dynamic=False):
    rng = np.random.default_rng(seed)
    req = {
        "apar": rng.uniform(0, 400, (n, nb)).astype(np.float32),
        "temperature": rng.uniform(283, 308, n).astype(np.float32),
        "co2": rng.uniform(300, 600, n).astype(np.float32),
        "relative_humidity": rng.uniform(0.3, 0.9, n).astype(np.float32),
        "vpd": rng.uniform(0.5, 2.0, n).astype(np.float32),
        "pressure": np.full(n, 101.3, np.float32),
        "wind": rng.uniform(0.0, 3.0, n).astype(np.float32),
        "vcmax25": rng.uniform(30, 90, n).astype(np.float32),
        "jmax25": rng.uniform(60, 160, n).astype(np.float32),
        "rd25": rng.uniform(0.5, 1.5, n).astype(np.float32),
        "ball_berry_slope": rng.uniform(6, 11, n).astype(np.float32),
        "ball_berry_intercept": rng.uniform(0.005, 0.03, n).astype(np.float32),
        "quantum_yield": rng.uniform(0.0, 0.05, n).astype(np.float32),
        "max_iterations": 200,
        "tolerance": 1e-4,
    }
    if dynamic:
        req.update({
            "dynamic_energy_balance": True,
            "absorbed_shortwave": rng.uniform(50, 600, n).astype(np.float32),
            "absorbed_longwave": rng.uniform(550, 700, n).astype(np.float32),
            "air_temperature": rng.uniform(288, 303, n).astype(np.float32),
            "vapor_pressure": rng.uniform(800, 2000, n).astype(np.float32),
            "emissivity": np.full(n, 0.97, np.float32),
            "sidedness": np.full(n, 2.0, np.float32),
            "leaf_width": np.full(n, 0.05, np.float32),
            "stomata_sides": np.full(n, 1.0, np.float32),
        })
    return req


def peaked(k25, ha, hd, s, t):
    """Peaked Arrhenius response (Medlyn et al. 2002 form) in double precision."""
    return (k25 * np.exp(ha * (t - TREF) / (R * TREF * t)) * (1 + np.exp((s * TREF - hd) / (R * TREF)))
            / (1 + np.exp((s * t - hd) / (R * t))))


def arrh(k25, e, t):
    return k25 * np.exp(e * (t - TREF) / (R * TREF * t))


def farquhar(req, ci, t):
    """Rubisco- and light-limited gross rates and Rd at intercellular CO2 ci (Farquhar, von Caemmerer & Berry)."""
    apar = req["apar"].astype(np.float64).sum(axis=1)
    vcmax = peaked(req["vcmax25"], 65330, 150000, 490, t)
    jmax = peaked(req["jmax25"], 43540, 150000, 490, t)
    gstar = arrh(42.7, 37830, t)
    K = arrh(404.9, 79430, t) * (1 + 209 / arrh(278.4, 36380, t))
    rd = arrh(req["rd25"].astype(np.float64), 46390, t)
    i2 = 0.3 * apar
    theta = 0.7  # curvature of the electron-transport hyperbola
    J = (i2 + jmax - np.sqrt((i2 + jmax) ** 2 - 4 * theta * i2 * jmax)) / (2 * theta)
    wc = vcmax * (ci - gstar) / (ci + K)
    wj = J / 4 * (ci - gstar) / (ci + 2 * gstar)
    return wc, wj, rd, J, i2, jmax


def test_payload_layout_and_lane(scene):
    out = v.solve_physiology_cpu(scene, physiology_request())
    assert list(out) == ["payload", "_execution"]
    assert list(out["payload"]) == ["an", "gs", "ci", "phi_f", "converged"]
    assert out["_execution"] == {"backend": "embree", "workflow": "physiology_solver",
                                 "executor": "embree.cpu.physiology_solver", "native": True}
    for key, arr in out["payload"].items():
        assert arr.shape == (6,)
        assert arr.dtype == (np.uint8 if key == "converged" else np.float32)
    assert set(np.unique(out["payload"]["converged"])) <= {0, 1}
    dyn = v.solve_physiology_cpu(scene=scene, request=physiology_request(dynamic=True))
    assert list(dyn["payload"]) == ["an", "gs", "ci", "phi_f", "converged", "temperature", "net_radiation",
                                    "sensible_heat", "latent_heat"]
    # The energy-balance keys are ignored, even with bad shapes, when the flag is off.
    req = physiology_request()
    req.update({"dynamic_energy_balance": None, "emissivity": np.zeros((2, 2))})
    assert list(v.solve_physiology_cpu(scene, req)["payload"]) == ["an", "gs", "ci", "phi_f", "converged"]


def test_assimilation_at_25C_is_the_smaller_farquhar_limit(scene):
    # One iteration at 25 degC: the temperature responses give their 25-degree parameters and ci = 0.7 ca.
    req = physiology_request(n=40, seed=3)
    req["temperature"][:] = TREF
    req["max_iterations"] = 1
    p = v.solve_physiology_cpu(scene, req)["payload"]
    ci0 = 0.7 * req["co2"].astype(np.float64)
    wc, wj, rd, J, i2, jmax = farquhar(req, ci0, TREF)
    np.testing.assert_allclose(rd, req["rd25"], rtol=1e-12)
    gross = p["an"] + rd
    np.testing.assert_allclose(gross, np.minimum(wc, wj), rtol=2e-5, atol=2e-5)
    assert np.all(gross <= wc * (1 + 1e-5) + 1e-5) and np.all(gross <= wj * (1 + 1e-5) + 1e-5)
    # The electron transport of the curved hyperbola never exceeds either of its limits.
    assert np.all(J <= np.minimum(i2, jmax) + 1e-9)


def test_stomatal_fixed_point_is_consistent(scene):
    req = physiology_request(n=200, seed=5)
    p = v.solve_physiology_cpu(scene, req)["payload"]
    ok = p["converged"] == 1
    assert ok.mean() > 0.9
    an, gs, ci = (p[k].astype(np.float64)[ok] for k in ("an", "gs", "ci"))
    ca = req["co2"][ok].astype(np.float64)
    g0 = req["ball_berry_intercept"][ok].astype(np.float64)
    a_plus = np.maximum(an, 0)
    # Ball-Berry conductance from the returned assimilation.
    np.testing.assert_allclose(gs, np.maximum(g0, a_plus * req["ball_berry_slope"][ok] * req["relative_humidity"][ok] / ca + g0),
                               rtol=1e-5)
    # Diffusion: ci = ca - 1.6 An / gs (bounded to [10, ca]).
    np.testing.assert_allclose(ci, np.clip(ca - 1.6 * a_plus / gs, 10, ca), rtol=1e-5, atol=1e-3)
    # Biochemistry at that ci, within the ci tolerance times the slope dA/dci (< 1).
    wc, wj, rd, *_ = farquhar({k: req[k][ok] for k in req if isinstance(req[k], np.ndarray)}, ci,
                              req["temperature"][ok].astype(np.float64))
    np.testing.assert_allclose(an, np.minimum(wc, wj) - rd, atol=3e-3)


def test_leaf_energy_balance_closes(scene):
    req = physiology_request(n=100, seed=7, dynamic=True)
    p = v.solve_physiology_cpu(scene, req)["payload"]
    ok = p["converged"] == 1
    assert ok.mean() > 0.9
    T = p["temperature"].astype(np.float64)
    emitted = req["emissivity"] * req["sidedness"] * sc.Stefan_Boltzmann * T**4
    net = req["absorbed_shortwave"] + req["absorbed_longwave"] - emitted
    np.testing.assert_allclose(p["net_radiation"], net, rtol=1e-4, atol=0.05)
    # Boundary-layer resistance and heat conductances at the solved temperature.
    rb = 200 * np.sqrt(req["leaf_width"] / np.maximum(req["wind"], 0.1))
    gH = req["sidedness"] * 1.225 * 1005 / rb
    np.testing.assert_allclose(p["sensible_heat"], gH * (T - req["air_temperature"]), rtol=1e-4, atol=0.05)
    # Closure: absorbed = emitted + sensible + latent within |dF/dT| * tolerance (+ float rounding).
    residual = (net - p["sensible_heat"] - p["latent_heat"])[ok]
    assert np.max(np.abs(residual)) < 0.1
    assert np.all((T >= 200) & (T <= 350))


def test_evaluates_without_solving_when_iterations_are_exhausted(scene):
    req = physiology_request(n=4, dynamic=True)
    req["max_iterations"] = 1
    req["tolerance"] = 1e-30
    p = v.solve_physiology_cpu(scene, req)["payload"]
    assert not p["converged"].any()


def _bad(mutate):
    req = physiology_request()
    mutate(req)
    return req


PHYSIOLOGY_ERRORS = [
    (lambda r: r.update(apar=r["apar"][:, 0]), ValueError, r"apar must have shape \[element, band\]"),
    (lambda r: r.update(temperature=np.ones(7, np.float32)), ValueError, r"temperature must have shape \[element\] matching apar"),
    (lambda r: r.update(co2=np.float32(400)), ValueError, "physiology element inputs must be rank one"),
    (lambda r: r.update(co2=np.ones(5)), ValueError, "co2 buffer length mismatch"),
    (lambda r: r.update(apar=np.zeros((0, 3)), temperature=np.zeros(0)), ValueError, "n_elements must be positive"),
    (lambda r: r.update(apar=np.zeros((6, 0))), ValueError, "n_bands must be positive"),
    (lambda r: r.update(max_iterations=0), ValueError, "max_iterations must be positive"),
    (lambda r: r.update(max_iterations=10.0), TypeError, "^max_iterations must be an integer"),
    (lambda r: r.update(tolerance=float("nan")), ValueError, "tolerance must be finite and positive"),
    (lambda r: r.update(tolerance=-1.0), ValueError, "tolerance must be finite and positive"),
    (lambda r: r["quantum_yield"].__setitem__(2, np.nan), ValueError, "quantum_yield contains a non-finite value"),
    (lambda r: r["apar"].__setitem__((1, 1), -1), ValueError, "apar cannot be negative"),
    (lambda r: r["relative_humidity"].__setitem__(0, 1.5), ValueError, "physiology input is outside its physical domain"),
    (lambda r: (r.pop("wind"), r.update(apar=np.ones(3))), KeyError, "wind"),
    (lambda r: r.update(dynamic_energy_balance=True), KeyError, "absorbed_shortwave"),
]


@pytest.mark.parametrize("mutate,exc,message", PHYSIOLOGY_ERRORS)
def test_physiology_refusals(scene, mutate, exc, message):
    with pytest.raises(exc, match=message):
        v.solve_physiology_cpu(scene, _bad(mutate))


def test_dynamic_domain_refusal_and_class_checks(scene):
    req = physiology_request(dynamic=True)
    req["emissivity"][3] = 0.0
    with pytest.raises(ValueError, match=r"^emissivity\[3\]: dynamic physiology input is outside its physical domain$"):
        v.solve_physiology_cpu(scene, req)
    with pytest.raises(TypeError):
        v.solve_physiology_cpu(None, physiology_request())
    with pytest.raises(TypeError):
        v.solve_physiology_cpu(scene, [1, 2])


def test_lists_and_float64_are_converted(scene):
    req = physiology_request(n=2, nb=2)
    ref = v.solve_physiology_cpu(scene, req)["payload"]["an"]
    req = {k: (val.astype(np.float64).tolist() if isinstance(val, np.ndarray) else val) for k, val in req.items()}
    np.testing.assert_array_equal(v.solve_physiology_cpu(scene, req)["payload"]["an"], ref)


# --- static photosynthesis -------------------------------------------------------------------------------------

def static_request(n=5, nb=4, seed=2):
    rng = np.random.default_rng(seed)
    top = rng.uniform(0, 20, (n, nb)).astype(np.float32)
    return {
        "absorbed_top": top,
        "absorbed_bottom": (0.3 * top).astype(np.float32),
        "absorbed_direct": (0.5 * top).astype(np.float32),
        "wavelengths": np.linspace(450, 900, nb).astype(np.float32),
        "sunlit_fraction": rng.uniform(0, 1, n).astype(np.float32),
        "material_ids": np.array([0, 1, -1, 2, 0][:n] + [0] * max(0, n - 5), np.int32),
        "material_active": np.array([1, 1, 0], np.uint8),
        "material_fluorescent": np.array([1, 0, 1], np.uint8),
        "temperature_sunlit": rng.uniform(295, 305, n).astype(np.float32),
        "temperature_shaded": rng.uniform(290, 300, n).astype(np.float32),
        "vcmax25": np.array([60, 40, 50], np.float32),
        "jmax25": np.array([110, 80, 90], np.float32),
        "rd25": np.array([1.0, 0.8, 0.9], np.float32),
        "ball_berry_slope": np.array([9, 8, 7], np.float32),
        "ball_berry_intercept": np.array([0.01, 0.02, 0.01], np.float32),
        "quantum_yield": np.array([0.03, 0.03, 0.02], np.float32),
        "co2": 410.0,
        "relative_humidity": 0.6,
        "max_iterations": 100,
        "tolerance": 1e-3,
    }


STATIC_KEYS = ["temperature", "an", "gs", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
               "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "active_mask", "converged"]


def test_static_photosynthesis_payload(scene):
    req = static_request()
    out = v.execute_photosynthesis_process_static_cpu(scene, req)
    p = out["payload"]
    assert list(p) == STATIC_KEYS
    assert out["_execution"] == {"backend": "embree", "workflow": "photosynthesis_process_static",
                                 "executor": "embree.cpu.photosynthesis_process_static", "native": True}
    for k in STATIC_KEYS:
        assert p[k].shape == (5,) and p[k].dtype == (np.uint8 if k in ("active_mask", "converged") else np.float32)
    np.testing.assert_array_equal(p["active_mask"], [1, 1, 0, 0, 1])
    # Photon flux of absorbed energy in the PAR bands: E * lambda / (h c N_A), in micromoles.
    wl = req["wavelengths"].astype(np.float64)
    par = (wl >= 400) & (wl <= 700)
    conv = wl * 1e-9 / (sc.h * sc.c * sc.N_A) * 1e6 * par
    apar = ((req["absorbed_top"] + req["absorbed_bottom"]) * conv).sum(axis=1)
    direct = (req["absorbed_direct"] * conv).sum(axis=1)
    act = p["active_mask"] == 1
    np.testing.assert_allclose(p["apar"][act], apar[act], rtol=1e-5)
    np.testing.assert_allclose((p["apar_sunlit"] - p["apar_shaded"])[act], direct[act], rtol=1e-4)
    fs = req["sunlit_fraction"]
    np.testing.assert_allclose(p["an"], (1 - fs) * p["an_shaded"] + fs * p["an_sunlit"], rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(p["temperature"], (1 - fs) * req["temperature_shaded"] + fs * req["temperature_sunlit"],
                               rtol=1e-6)
    # Material 1 is not fluorescent.
    assert p["phi_f"][1] == 0 and p["phi_f"][0] > 0
    assert p["an"][2] == 0 and p["apar"][2] == 0


def _static_bad(mutate):
    req = static_request()
    mutate(req)
    return req


STATIC_ERRORS = [
    (lambda r: r.update(absorbed_direct=r["absorbed_direct"][:, :3]), ValueError, r"absorbed spectra must share shape \[element, band\]"),
    (lambda r: r.update(absorbed_top=r["absorbed_top"][0]), ValueError, r"absorbed spectra must share shape \[element, band\]"),
    (lambda r: (r.pop("quantum_yield"), r.update(absorbed_top=np.ones(4))), KeyError, "quantum_yield"),
    (lambda r: (r.pop("co2"), r.update(absorbed_top=np.ones(4))), ValueError, "absorbed spectra must share"),
    (lambda r: r.update(wavelengths=np.ones(5, np.float32)), ValueError, "wavelengths buffer length mismatch"),
    (lambda r: r.update(temperature_sunlit=np.ones(4, np.float32) * 300), ValueError, "element_temperature buffer length mismatch"),
    (lambda r: r.update(material_active=np.zeros(0, np.uint8)), ValueError, "photosynthesis n_materials must be positive"),
    (lambda r: r["material_ids"].__setitem__(0, 3), ValueError, "photosynthesis element input is outside its domain"),
    (lambda r: r["material_ids"].__setitem__(0, -2), ValueError, "photosynthesis element input is outside its domain"),
    (lambda r: r["material_active"].__setitem__(0, 2), ValueError, "photosynthesis material input is outside its domain"),
    (lambda r: (r["vcmax25"].__setitem__(0, np.nan), r["absorbed_bottom"].__setitem__((0, 0), np.nan)), ValueError,
     "vcmax25 contains a non-finite value"),
    (lambda r: r["absorbed_bottom"].__setitem__((0, 0), np.nan), ValueError, "absorbed_bottom contains a non-finite value"),
    (lambda r: r["absorbed_direct"].__setitem__((1, 1), -1.0), ValueError, "photosynthesis absorbed spectra cannot be negative"),
    (lambda r: r.update(relative_humidity=1.5), ValueError, "photosynthesis scalar input is outside its physical domain"),
    (lambda r: r.update(co2=0.0), ValueError, "photosynthesis scalar input is outside its physical domain"),
    (lambda r: r.update(max_iterations=0), ValueError, "photosynthesis scalar input is outside its physical domain"),
    (lambda r: r.update(max_iterations=10.0), TypeError, "^max_iterations must be an integer"),
]


@pytest.mark.parametrize("mutate,exc,message", STATIC_ERRORS)
def test_static_photosynthesis_refusals(scene, mutate, exc, message):
    with pytest.raises(exc, match=message):
        v.execute_photosynthesis_process_static_cpu(scene, _static_bad(mutate))


def test_static_accepts_conversions(scene):
    req = static_request()
    req["material_ids"] = req["material_ids"].astype(np.int64)
    req["material_active"] = np.array([True, True, False])
    req["absorbed_top"] = req["absorbed_top"].astype(np.float64).tolist()
    p = v.execute_photosynthesis_process_static_cpu(scene, req)["payload"]
    np.testing.assert_array_equal(p["active_mask"], [1, 1, 0, 0, 1])


# Requests long enough for the input scans to run on threads, each with two faults: the one an in-order check meets
# first names the refusal, wherever in the arrays the two lie.
LARGE = 70000
LARGE_REFUSALS = [
    (v.solve_physiology_cpu, lambda: physiology_request(n=LARGE), "apar contains a non-finite value",
     lambda r: (r["apar"].__setitem__((LARGE - 1, 2), np.nan), r["quantum_yield"].__setitem__(0, np.inf))),
    (v.solve_physiology_cpu, lambda: physiology_request(n=LARGE), "quantum_yield contains a non-finite value",
     lambda r: (r["quantum_yield"].__setitem__(LARGE - 1, np.nan), r["apar"].__setitem__((0, 0), -1))),
    (v.solve_physiology_cpu, lambda: physiology_request(n=LARGE), "apar cannot be negative",
     lambda r: (r["apar"].__setitem__((LARGE - 1, 1), -1), r["relative_humidity"].__setitem__(0, 1.5))),
    (v.solve_physiology_cpu, lambda: physiology_request(n=LARGE, dynamic=True), "wind contains a non-finite value",
     lambda r: (r["wind"].__setitem__(LARGE - 1, np.nan), r.update(emissivity=np.ones(3, np.float32)))),
    (v.solve_physiology_cpu, lambda: physiology_request(n=LARGE, dynamic=True), "emissivity buffer length mismatch",
     lambda r: (r["sidedness"].__setitem__(0, np.nan), r.update(emissivity=np.ones(3, np.float32)))),
    (v.solve_physiology_cpu, lambda: physiology_request(n=LARGE, dynamic=True), "sidedness contains a non-finite value",
     lambda r: (r["sidedness"].__setitem__(LARGE - 1, np.nan), r["temperature"].__setitem__(0, -1))),
    (v.execute_photosynthesis_process_static_cpu, lambda: static_request(n=LARGE),
     "element_temperature_shaded contains a non-finite value",
     lambda r: (r["temperature_shaded"].__setitem__(LARGE - 1, np.nan), r.update(co2=0.0))),
    (v.execute_photosynthesis_process_static_cpu, lambda: static_request(n=LARGE),
     "relative_humidity: photosynthesis scalar input is outside its physical domain",
     lambda r: (r["absorbed_top"].__setitem__((0, 0), -1), r.update(relative_humidity=1.5))),
    (v.execute_photosynthesis_process_static_cpu, lambda: static_request(n=LARGE),
     r"absorbed_direct\[\d+\]: photosynthesis absorbed spectra cannot be negative",
     lambda r: (r["absorbed_direct"].__setitem__((LARGE - 1, 3), -1), r["material_ids"].__setitem__(0, 7))),
]


@pytest.mark.parametrize("call,make,message,mutate", LARGE_REFUSALS)
def test_large_request_refusal_is_the_first_fault_in_order(scene, call, make, message, mutate):
    req = make()
    mutate(req)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(scene, req)
