"""Turbid processes on the CPU lane: radiation, static physiology and energy balance on a domain's state (tokens,
stage gates, fault stages, groups), checked against Beer-Lambert and the leaf energy balance; the passive source
contract oracles."""
import numpy as np
import pytest

import vexa_gpu as vx
from scenes import box_mesh
from test_turbid_states_fields import everything, same
from turbid_shapes import boxes_domain, sampling_config

LAD = 2.0


def scene_and_domain(budget=48, build=True):
    """A unit Turbid box of spherical leaves: scene instance 0 whose material maps to optical medium 0, and the
    Turbid domain of the same box (one component)."""
    s = vx.EmbreeSceneManager()
    v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0))
    s.add_material(0, -1)
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    if build:
        s.build()
    request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)
    h = vx._build_turbid_domains_embree(s, [dict(request=request, config=sampling_config(budget=budget, per_cell=64))])[0]
    return s, h["domain_id"], request["components"][0]


def radiation_contract(comp, sun=(0.0, 0.0, 1.0), rho=0.1, tau=0.05, **extra):
    c = {"contract_revision": 1, "workflow_revision": 5, "wavelengths": [550.0, 850.0], "band_widths": [300.0, 300.0],
         "direct_irradiance": [400.0, 300.0], "sky_radiance": [20.0, 10.0], "sun_direction": list(sun),
         "rays_per_sample": 8, "max_depth": 8, "seed": 11,
         "owners": [{"instance_id": comp["instance_id"], "component_id": comp["component_id"],
                     "medium_id": comp["medium_id"], "transport_medium_id": 0, "transport_instance_id": 0,
                     "reflectance": [rho, rho], "back_reflectance": [rho, rho], "transmittance": [tau, tau]}]}
    c.update(extra)
    return c


def physiology_contract(token, **owner):
    o = {"vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.0, "ball_berry_slope": 9.0, "ball_berry_intercept": 0.01,
         "quantum_yield": 0.5, "active": 1, "fluorescent": 1, "temperature_sunlit": 300.0,
         "temperature_shaded": 297.0, "co2": 400.0, "relative_humidity": 0.6}
    o.update(owner)
    return {"contract_revision": 1, "workflow_revision": 6, "radiation_token": token, "max_iterations": 50,
            "tolerance": 0.01, "owners": [o]}


def energy_contract(token, **top):
    c = {"contract_revision": 1, "workflow_revision": 7, "source_token": token, "air_temperature": 298.0,
         "vapor_pressure": 1500.0, "pressure": 101.325, "wind": 1.0, "sky_lw_radiance": 100.0,
         "rays_per_sample": 8, "max_depth": 4, "max_iterations": 60, "convergence_tolerance": 0.01, "damping": 0.7,
         "newton_max_iterations": 50, "newton_tolerance": 1e-4,
         "owners": [{"transport_medium_id": 0, "transport_instance_id": 0, "active": 1, "emissivity": 0.96,
                     "sidedness": 2.0, "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 30.0,
                     "latent_coefficient": 0.01, "ground_heat": 0.0}]}
    c.update(top)
    return c


def chain():
    s, d, comp = scene_and_domain()
    rad = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    phys = vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(rad["state_token"]))
    return s, d, comp, rad, phys


def test_radiation_result_and_sunlit_probability_against_beer_lambert():
    s, d, comp = scene_and_domain()
    r = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    assert list(r) == ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow",
                       "executor", "native"]
    assert r["wavelengths"].dtype == np.float32 and list(r["wavelengths"]) == [550.0, 850.0]
    assert (r["units"], r["diagnostics"], r["backend"], r["workflow"], r["executor"], r["native"]) == (
        "W m-2 leaf area", "components", "embree", "turbid_radiation_field", "embree.cpp.turbid_radiation", True)
    t = r["state_token"]
    assert (t["stage"], t["workflow_revision"], t["state_revision"], t["workflow"]) == (
        "radiation", 5, 1, "turbid_radiation_field")
    (g,) = r["groups"]
    assert list(g) == ["instance_id", "component_id", "leaf_area", "support", "p_sun", "absorbed_sw_direct",
                       "absorbed_sw_diffuse"]
    pool = vx._debug_turbid_domain_samples_embree(s, d)
    w, z = np.asarray(pool["weight"], np.float64), np.asarray(pool["position"])[:, 2]
    assert g["support"] == len(w) and g["leaf_area"] == pytest.approx(w.sum(), rel=1e-6)
    # Zenith sun through the box top: exp(-G LAD (1 - z)), G = 1/2.
    assert g["p_sun"] == pytest.approx(np.sum(w * np.exp(-0.5 * LAD * (1 - z))) / w.sum(), rel=1e-3)
    assert len(g["absorbed_sw_direct"]) == 2 and all(isinstance(v, float) for v in g["absorbed_sw_direct"])
    # The direct-inclusive absorption of a sample never exceeds what its two faces can take from the sun and sky.
    bound = (1 - 0.1 - 0.05) * (np.array([400.0, 300.0]) + 2 * np.pi * np.array([20.0, 10.0]) * 1.5)
    assert np.all(np.array(g["absorbed_sw_direct"]) <= bound)
    assert np.all(np.array(g["absorbed_sw_diffuse"]) <= np.array(g["absorbed_sw_direct"]) + 1e-6)
    # Same contract again: the registered state is returned unchanged.
    again = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    assert again["state_token"]["state_revision"] == 1


def test_stage_gates_and_stale_tokens():
    s, d, comp, rad, phys = chain()
    assert phys["state_token"]["stage"] == "static_physiology"
    assert phys["state_token"]["state_id"] == rad["state_token"]["state_id"]
    assert phys["state_token"]["state_revision"] == 2
    (g,) = phys["groups"]
    assert list(g["fields"]) == ["an", "gs", "ci", "phi_f"] and "p_sun" not in g
    assert list(phys) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    stale = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
    # The consumed radiation token is stale; a static-physiology token is refused by static physiology.
    with pytest.raises(ValueError, match=stale):
        vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(rad["state_token"]))
    with pytest.raises(ValueError, match="StaticPhysiology requires a radiation-stage token"):
        vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(phys["state_token"]))
    eb = vx._execute_turbid_energy_balance_embree(s, d, energy_contract(phys["state_token"]))
    assert list(eb["groups"][0]["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                               "emitted_longwave"]
    assert eb["state_token"]["stage"] == "energy_balance" and eb["state_token"]["state_revision"] == 3
    with pytest.raises(ValueError, match="TurbidEnergyBalance requires a radiation- or static-physiology-stage token"):
        vx._execute_turbid_energy_balance_embree(s, d, energy_contract(eb["state_token"]))
    with pytest.raises(ValueError, match=stale):
        vx._execute_turbid_energy_balance_embree(s, d, energy_contract(phys["state_token"]))
    # Energy balance straight from a radiation token.
    rad2 = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp, workflow_revision=9))
    eb2 = vx._execute_turbid_energy_balance_embree(s, d, energy_contract(rad2["state_token"]))
    assert eb2["state_token"]["workflow_revision"] == 7


def test_energy_balance_closes_per_sample():
    s, d, comp, rad, phys = chain()
    c = energy_contract(phys["state_token"])
    eb = vx._execute_turbid_energy_balance_embree(s, d, c)
    pool = vx._debug_turbid_domain_samples_embree(s, d)
    fields = ["absorbed_sw_direct", "absorbed_lw_top", "temperature", "sensible_heat", "latent_heat",
              "emitted_longwave"]
    out = vx._aggregate_turbid_state_embree(s, eb["state_token"], fields, "samples", list(pool["sample_id"]))
    sm = out["samples"]
    o = c["owners"][0]
    for side in ("sunlit", "shaded"):
        sw, lw, T = (np.asarray(sm[f][side], np.float64) for f in fields[:3])
        H, L, E = (np.asarray(sm[f][side], np.float64) for f in fields[3:])
        # Reference fluxes from the temperatures, computed here.
        np.testing.assert_allclose(E, 2.0 * 0.96 * 5.6703744e-8 * T**4, rtol=1e-4)
        np.testing.assert_allclose(H, (T - 298.0) * 30.0, rtol=1e-3, atol=1e-3)
        es = 610.78 * np.exp(17.27 * (T - 273.15) / (T - 273.15 + 237.3))
        np.testing.assert_allclose(L, (es - 1500.0) * 0.01, rtol=1e-3, atol=1e-3)
        residual = sw + lw - E - H - L - o["ground_heat"]
        scale = sw + lw + E
        assert np.all(np.abs(residual) <= 0.01 * 30.0 + 1e-3 * scale), residual
        assert np.all((T > 250) & (T < 350))
    assert eb["groups"][0]["converged"] == eb["groups"][0]["support"]


PROCESS_STAGES = ["state_packaging", "derived_prune_stage"]


@pytest.mark.parametrize("process", ["radiation", "static_physiology", "energy_balance"])
@pytest.mark.parametrize("stage", PROCESS_STAGES)
def test_every_fault_stage_changes_nothing(process, stage):
    s, d, comp = scene_and_domain()
    rad = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    field = vx._build_turbid_field_embree(s, rad["state_token"], {"source": "absorbed_sw_top", "direct": "absorbed_sw_top",
                                                                  "diffuse": "absorbed_sw_top"}, 1 << 20)
    calls = {"radiation": lambda: vx._execute_turbid_radiation_field_embree(
                 s, d, radiation_contract(comp, workflow_revision=8)),
             "static_physiology": lambda: vx._execute_turbid_static_physiology_embree(
                 s, d, physiology_contract(rad["state_token"])),
             "energy_balance": lambda: vx._execute_turbid_energy_balance_embree(
                 s, d, energy_contract(rad["state_token"]))}
    before = everything(s, d, field)
    vx._set_turbid_commit_failure_embree(s, stage)
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + stage + "$"):
        calls[process]()
    same(everything(s, d, field), before)
    assert calls[process]()["state_token"]["state_revision"] == 2


def test_refusals_before_any_work():
    s, d, comp = scene_and_domain()
    unbuilt, d2, comp2 = scene_and_domain(build=False)
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        vx._execute_turbid_radiation_field_embree(s, 0, radiation_contract(comp))
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        vx._execute_turbid_radiation_field_embree(unbuilt, d, radiation_contract(comp))
    with pytest.raises(RuntimeError, match="Embree Turbid radiation requires a built optical scene"):
        vx._execute_turbid_radiation_field_embree(unbuilt, d2, radiation_contract(comp2))
    for bad in (None, -1, 1.5, "1"):
        with pytest.raises(TypeError):
            vx._execute_turbid_radiation_field_embree(s, bad, radiation_contract(comp))
    for bad in ([], None, "x"):
        with pytest.raises(TypeError):
            vx._execute_turbid_radiation_field_embree(s, d, bad)
    with pytest.raises(TypeError):
        vx._execute_turbid_radiation_field_embree(s, d, contract=radiation_contract(comp))
    with pytest.raises(TypeError):
        vx._execute_turbid_radiation_field_embree(None, d, radiation_contract(comp))


def drop(d, key):
    return {k: v for k, v in d.items() if k != key}


BAD_RADIATION = [
    (dict(contract_revision=2), ValueError, "unsupported Turbid process contract revision"),
    (dict(workflow_revision=0), ValueError, "workflow revision must be non-zero"),
    (dict(wavelengths=[500.0, 500.0]), ValueError, "invalid Turbid radiation spectral input"),
    (dict(band_widths=[300.0]), ValueError, "band_widths must be a one-dimensional float array"),
    (dict(sun_direction=[0, 0, 1.0001]), ValueError, "Turbid radiation sun direction must be normalized"),
    (dict(sun_direction=[0, 0, float("nan")]), ValueError, "sun direction contains a non-finite value"),
    (dict(sun_direction=[[0], [0], [1]]), ValueError, "sun_direction must be a one-dimensional float array"),
    (dict(rays_per_sample=0), ValueError, "Turbid radiation ray and depth budgets must be positive"),
    (dict(contract_revision=1.0), TypeError, "^contract_revision must be an integer"),
    (dict(owners=[]), ValueError, "Turbid radiation owners must match domain components"),
    (dict(owners=5), TypeError, "owners must be a sequence, not int"),
]


@pytest.mark.parametrize("bad,error,text", BAD_RADIATION)
def test_bad_radiation_contracts(bad, error, text):
    s, d, comp = scene_and_domain()
    with pytest.raises(error, match=text):
        vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp, **bad))


@pytest.mark.parametrize("owner,text", [
    (dict(transport_medium_id=-1), "Turbid radiation owner identity mismatch"),
    (dict(transmittance=[0.95, 0.0]), "invalid Turbid radiation owner optics"),
    (dict(transport_medium_id=1), "Turbid transport medium ID is not resident in the scene"),
    (dict(transport_medium_id=99), "Turbid transport medium ID is not resident in the scene"),
    # The scene holds one instance.
    (dict(transport_instance_id=1), "Turbid transport instance ID is not resident in the scene"),
    (dict(transport_instance_id=99), "Turbid transport instance ID is not resident in the scene"),
])
def test_bad_radiation_owners(owner, text):
    s, d, comp = scene_and_domain()
    c = radiation_contract(comp)
    c["owners"][0].update(owner)
    with pytest.raises(ValueError, match=text):
        vx._execute_turbid_radiation_field_embree(s, d, c)


def test_missing_keys_and_bad_process_contracts():
    s, d, comp = scene_and_domain()
    with pytest.raises(KeyError, match="seed"):
        vx._execute_turbid_radiation_field_embree(s, d, drop(radiation_contract(comp), "seed"))
    rad = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    token = rad["state_token"]
    cases = [
        (physiology_contract(token, quantum_yield=1.01), vx._execute_turbid_static_physiology_embree,
         "invalid StaticPhysiology owner parameters"),
        (physiology_contract(token, co2=0.0), vx._execute_turbid_static_physiology_embree,
         "invalid StaticPhysiology scalar input"),
        (dict(physiology_contract(token), tolerance=float("nan")), vx._execute_turbid_static_physiology_embree,
         "StaticPhysiology tolerance must be finite and positive"),
        (energy_contract(token, damping=1.5), vx._execute_turbid_energy_balance_embree,
         "invalid TurbidEnergyBalance convergence scalars"),
        (energy_contract(token, wind=-1.0), vx._execute_turbid_energy_balance_embree,
         "TurbidEnergyBalance microclimate is outside its domain"),
        (energy_contract(token, air_temperature=float("inf")), vx._execute_turbid_energy_balance_embree,
         "TurbidEnergyBalance microclimate must be finite"),
        (energy_contract(token, max_iterations=0), vx._execute_turbid_energy_balance_embree,
         "TurbidEnergyBalance ray/depth/iteration budgets must be positive"),
    ]
    for contract, fn, text in cases:
        with pytest.raises(ValueError, match=text):
            fn(s, d, contract)
    bad_owner = energy_contract(token)
    bad_owner["owners"][0]["sidedness"] = 2.5
    with pytest.raises(ValueError, match="invalid TurbidEnergyBalance owner parameters"):
        vx._execute_turbid_energy_balance_embree(s, d, bad_owner)
    # None of these refusals consumed the token.
    assert vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(token))["state_token"]["state_revision"] == 2


def test_inactive_owner_keeps_contract_temperatures():
    s, d, comp = scene_and_domain()
    rad = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    phys = vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(rad["state_token"], active=0))
    (g,) = phys["groups"]
    assert g["converged"] == g["support"]
    assert all(g["fields"][f]["mean"] == 0.0 for f in ("an", "gs", "ci", "phi_f"))
    t = vx._aggregate_turbid_state_embree(s, phys["state_token"], ["temperature"], "components", None)
    f = t["groups"][0]["fields"]["temperature"]
    assert f["sunlit_mean"] == pytest.approx(300.0) and f["shaded_mean"] == pytest.approx(297.0)


@pytest.mark.parametrize("mode,values,radiance", [
    (1, (0.0, 3.14159274, 0.0), 1.0),
    (1, (0.0, 100.0, 0.0), 31.83098793029785),
    (0, (0.1, 0.0, 0.0), 0.10000000149011612),
    (2, (0.0, 0.0, 2.5), 2.5),
    (0, (-0.0, 0.0, 0.0), 0.0),
])
def test_passive_source_contract_oracles(mode, values, radiance):
    r = vx._test_passive_source_contract_embree(vx.EmbreeSceneManager(), mode, *values)
    assert r == {"backend": "embree", "workflow": "passive_source_evaluation",
                 "executor": "embree.cpp.passive_source_contract", "native": True,
                 "source_mode": ["reflected_solar", "thermal", "sif"][mode], "radiance": radiance}
    # Thermal: L = M / pi for a Lambertian exitance M.
    if mode == 1:
        assert r["radiance"] == pytest.approx(values[1] / np.pi, rel=1e-7)


@pytest.mark.parametrize("mode,values,text", [
    (3, (float("nan"), 0.0, 0.0), "reserved passive source mode"),
    (-1, (0.0, 0.0, 0.0), "reserved passive source mode"),
    (0, (0.0, float("nan"), 0.0), "passive source values must be finite and non-negative"),
    (2, (0.0, 0.0, 1e39), "passive source values must be finite and non-negative"),
    (1, (-1.0, 0.0, 0.0), "passive source values must be finite and non-negative"),
])
def test_passive_source_contract_refusals(mode, values, text):
    with pytest.raises(ValueError, match=text):
        vx._test_passive_source_contract_embree(vx.EmbreeSceneManager(), mode, *values)
    with pytest.raises(TypeError):
        vx._test_passive_source_contract_embree(None, 0, 0.0, 0.0, 0.0)


def test_sources_from_process_states_read_their_channels():
    # SIF from a static-physiology state: the source channel is phi_f, direct and diffuse are APAR; thermal from an
    # energy-balance state reads the temperatures.
    s, d, comp = scene_and_domain(budget=200)
    rad = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(comp))
    phys = vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(rad["state_token"]))
    sif = vx._build_turbid_sif_source_embree(s, phys["state_token"], np.float32([740.0]), np.float32([550.0, 850.0]),
                                             np.ones((1, 2), np.float32), np.ones((1, 2), np.float32), 1 << 20)
    pool = vx._debug_turbid_domain_samples_embree(s, d)
    p, q = np.asarray(pool["position"][:8], np.float32), np.asarray(pool["normal"][:8], np.float32)

    def span(token, field):
        v = vx._aggregate_turbid_state_embree(s, token, [field], "samples", list(pool["sample_id"]))["samples"][field]
        both = np.concatenate([v["sunlit"], v["shaded"]])
        return both.min() - 1e-4, both.max() + 1e-4

    for kind, field in (("source", "phi_f"), ("direct", "apar"), ("diffuse", "apar")):
        lo, hi = span(phys["state_token"], field)
        values = vx._lookup_turbid_field_embree(s, sif, p, q, kind)["values"]
        assert np.all((values >= lo) & (values <= hi)), (kind, values, lo, hi)
    eb = vx._execute_turbid_energy_balance_embree(s, d, energy_contract(phys["state_token"]))
    thermal = vx._build_turbid_thermal_source_embree(s, eb["state_token"], np.float32([8000.0, 10000.0]),
                                                     np.float32([0.97]), 1 << 20)
    lo, hi = span(eb["state_token"], "temperature")
    values = vx._lookup_turbid_field_embree(s, thermal, p, q, "source")["values"]
    assert np.all((values >= lo) & (values <= hi))
