"""Resident Turbid processes on the NVIDIA lane (host provider): radiation, static physiology and energy balance
staged in device buffers and committed all or nothing, held per sample to the CPU lane on the same scene and
domain (radiation within 4 combined Monte Carlo standard errors, fixed seeds; physiology on black leaves, whose
absorbed light is the deterministic direct part, to 1e-4; the energy balance closed per sample and its mean
absorbed longwave within 4 standard errors of the CPU lane's); stage gates, stale tokens, counters and every
commit fault stage."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import box_mesh
from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract
from turbid_shapes import boxes_domain, sampling_config

STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


def leaf_scene(s, build=True):
    v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0))
    s.add_material(0, -1)
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    if build:
        s.build()
    return s


REQUEST = dict(boxes=[(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)


@pytest.fixture
def nv(optix_context, ptx_dir):
    """The NVIDIA scene (per-primitive tables on, as the process scene build prepares them) and its domain."""
    def make(budget=48, soa=True, build=True):
        s = vx.SceneManager(optix_context)
        if soa:
            s.set_populate_primitive_soa(True)
        leaf_scene(s, build)
        request = boxes_domain(**REQUEST)
        h = vx._build_turbid_domain_optix(optix_context, s, str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx"),
                                          request, sampling_config(budget=budget, per_cell=64))
        return s, h["domain_id"], request["components"][0]
    return make


def cpu(budget=48):
    s = leaf_scene(vx.EmbreeSceneManager())
    request = boxes_domain(**REQUEST)
    h = vx._build_turbid_domains_embree(s, [dict(request=request, config=sampling_config(budget=budget, per_cell=64))])
    return s, h[0]["domain_id"]


def per_sample(aggregate, s, d, token, fields, pool_of):
    ids = list(pool_of(s, d)["sample_id"])
    out = aggregate(s, token, fields, "samples", ids)["samples"]
    return {f: {side: np.asarray(out[f][side], np.float64) for side in ("sunlit", "shaded")} for f in fields}


def nv_samples(s, d, token, fields):
    return per_sample(vx._aggregate_turbid_state_optix, s, d, token, fields, vx._debug_turbid_domain_samples_optix)


def cpu_samples(s, d, token, fields):
    return per_sample(vx._aggregate_turbid_state_embree, s, d, token, fields, vx._debug_turbid_domain_samples_embree)


def residency(s):
    return vx._debug_turbid_state_residency_optix(s)


def test_radiation_agrees_with_the_cpu_lane_per_sample(sim, nv):
    s, d, comp = nv()
    c = radiation_contract(comp, sun=(0.6, 0.0, 0.8), rays_per_sample=32)
    r = vx._execute_turbid_radiation_field_optix(sim, s, d, c)
    es, ed = cpu()
    e = vx._execute_turbid_radiation_field_embree(es, ed, c)
    assert list(r) == list(e)
    assert (r["backend"], r["executor"], r["workflow"], r["units"]) == (
        "optix", "optix.cuda.turbid_radiation", "turbid_radiation_field", "W m-2 leaf area")
    lane = ("state_id", "domain_id", "backend", "executor")
    assert {k: v for k, v in r["state_token"].items() if k not in lane} == {
        k: v for k, v in e["state_token"].items() if k not in lane}
    (g,), (h,) = r["groups"], e["groups"]
    assert (g["support"], g["instance_id"], g["component_id"]) == (h["support"], h["instance_id"], h["component_id"])
    assert g["leaf_area"] == pytest.approx(h["leaf_area"], rel=1e-6)
    assert g["p_sun"] == pytest.approx(h["p_sun"], abs=1e-4)  # one shadow ray per sample on both lanes
    fields = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar"]
    a, b = nv_samples(s, d, r["state_token"], fields), cpu_samples(es, ed, e["state_token"], fields)
    # An R-ray mean of values in [0, x_max] with mean m has variance at most x_max m / R.
    rays = c["rays_per_sample"]
    bound = (1 - 0.1 - 0.05) * (400.0 + 300.0 + 2 * np.pi * (20.0 + 10.0))
    for f in fields:
        scale = bound * (4.6 if f == "apar" else 1.0)
        for side in ("sunlit", "shaded"):
            x, y = a[f][side], b[f][side]
            assert np.all(np.abs(x - y) <= 4 * np.sqrt(scale * (x + y) / rays) + 1e-4 * scale), (f, side)
    # Group spectra: leaf-area means of the per-sample spectra, direct-inclusive above diffuse.
    assert np.allclose(g["absorbed_sw_direct"], h["absorbed_sw_direct"], rtol=0.1)
    assert np.all(np.array(g["absorbed_sw_diffuse"]) <= np.array(g["absorbed_sw_direct"]) + 1e-6)


def black(comp, **extra):
    """Black leaves under a sun alone: the absorbed light is the direct part, the same on both lanes."""
    return radiation_contract(comp, sun=(0.6, 0.0, 0.8), rho=0.0, tau=0.0, sky_radiance=[0.0, 0.0],
                              wavelengths=[550.0, 650.0], **extra)


def test_static_physiology_agrees_with_the_cpu_lane_per_sample(sim, nv):
    s, d, comp = nv()
    es, ed = cpu()
    owners = [dict(), dict(fluorescent=0), dict(active=0)]
    for owner in owners:
        r = vx._execute_turbid_radiation_field_optix(sim, s, d, black(comp))
        e = vx._execute_turbid_radiation_field_embree(es, ed, black(comp))
        p = vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(r["state_token"], **owner))
        q = vx._execute_turbid_static_physiology_embree(es, ed, physiology_contract(e["state_token"], **owner))
        assert p["executor"] == "optix.cuda.turbid_static_physiology" and list(p) == list(q)
        fields = ["apar", "temperature", "an", "gs", "ci", "phi_f"]
        a, b = nv_samples(s, d, p["state_token"], fields), cpu_samples(es, ed, q["state_token"], fields)
        for f in fields:
            for side in ("sunlit", "shaded"):
                np.testing.assert_allclose(a[f][side], b[f][side], rtol=1e-4, atol=1e-5, err_msg=f"{owner} {f}")
        (g,), (h,) = p["groups"], q["groups"]
        assert g["converged"] == h["converged"] and list(g["fields"]) == ["an", "gs", "ci", "phi_f"]
        for f in g["fields"]:
            assert g["fields"][f]["mean"] == pytest.approx(h["fields"][f]["mean"], rel=1e-4, abs=1e-6)
        if not owner:
            assert np.all(a["an"]["sunlit"] != 0) and np.all(a["phi_f"]["sunlit"] > 0)
        if owner.get("active") == 0:
            assert g["converged"] == g["support"] and all(v["mean"] == 0 for v in g["fields"].values())


def test_energy_balance_closes_per_sample_and_agrees_with_the_cpu_lane(sim, nv):
    s, d, comp = nv()
    es, ed = cpu()
    r = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp))
    e = vx._execute_turbid_radiation_field_embree(es, ed, radiation_contract(comp))
    p = vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(r["state_token"]))
    q = vx._execute_turbid_static_physiology_embree(es, ed, physiology_contract(e["state_token"]))
    c = energy_contract(p["state_token"])
    eb = vx._execute_turbid_energy_balance_optix(sim, s, d, c)
    ec = vx._execute_turbid_energy_balance_embree(es, ed, energy_contract(q["state_token"]))
    assert list(eb) == list(ec) and eb["executor"] == "optix.cuda.turbid_energy_balance"
    assert eb["state_token"]["stage"] == "energy_balance" and eb["state_token"]["state_revision"] == 3
    fields = ["absorbed_sw_direct", "absorbed_lw_top", "temperature", "sensible_heat", "latent_heat",
              "emitted_longwave"]
    a, b = nv_samples(s, d, eb["state_token"], fields), cpu_samples(es, ed, ec["state_token"], fields)
    for side in ("sunlit", "shaded"):
        sw, lw, T, H, L, E = (a[f][side] for f in fields)
        np.testing.assert_allclose(E, 2.0 * 0.96 * 5.6703744e-8 * T**4, rtol=1e-4)
        np.testing.assert_allclose(H, (T - 298.0) * 30.0, rtol=1e-3, atol=1e-3)
        es_ = 610.78 * np.exp(17.27 * (T - 273.15) / (T - 273.15 + 237.3))
        np.testing.assert_allclose(L, (es_ - 1500.0) * 0.01, rtol=1e-3, atol=1e-3)
        residual = sw + lw - E - H - L
        assert np.all(np.abs(residual) <= 0.01 * 30.0 + 1e-3 * (sw + lw + E)), residual
        # The traced longwave: the mean per-sample difference within 4 standard errors of it.
        diff = lw - b["absorbed_lw_top"][side]
        assert abs(diff.mean()) <= 4 * diff.std() / np.sqrt(len(diff)) + 1e-3 * lw.mean()
    (g,), (h,) = eb["groups"], ec["groups"]
    assert g["converged"] == g["support"] == h["converged"]
    assert g["fields"]["temperature"]["mean"] == pytest.approx(h["fields"]["temperature"]["mean"], abs=0.5)


def closure_residual(samples, side):
    sw, lw, T, H, L, E = (samples[f][side] for f in
                          ("absorbed_sw_direct", "absorbed_lw_top", "temperature", "sensible_heat", "latent_heat",
                           "emitted_longwave"))
    return sw + lw - E - H - L


def test_the_final_step_updates_the_temperatures_once_more(sim, nv):
    # Damping 1 and one pass: the final solve moves every leaf to the Newton solution at the final longwave, so the
    # balance closes at it to the Newton tolerance (an evaluation without that update would keep the first pass's
    # temperatures, which answer the air-temperature instance sources of the first trace, not the final ones).
    s, d, comp = nv()
    r = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp))
    p = vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(r["state_token"]))
    c = energy_contract(p["state_token"], max_iterations=1, damping=1.0, newton_tolerance=1e-5)
    eb = vx._execute_turbid_energy_balance_optix(sim, s, d, c)
    fields = ["absorbed_sw_direct", "absorbed_lw_top", "temperature", "sensible_heat", "latent_heat",
              "emitted_longwave"]
    a = nv_samples(s, d, eb["state_token"], fields)
    for side in ("sunlit", "shaded"):
        # |f'| is below 45 W m-2 K-1 here: a Newton step under 1e-5 K leaves under 5e-4 W m-2, float rounding aside.
        np.testing.assert_allclose(closure_residual(a, side), 0.0, atol=5e-4 + 2e-6 * a["emitted_longwave"][side].max())


# An inner Turbid box nested in an outer one (a scene instance and an optical medium each); the inner owner
# overlaps the outer, so every inner sample lies in both media.
NESTED = ((0.3, 0.3, 0.3, 0.7, 0.7, 0.7), (0.0, 0.0, 0.0, 1.0, 1.0, 1.0))


def nested_scene(s):
    for i, b in enumerate(NESTED):
        v, t = box_mesh(b[:3], b[3:])
        s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, i))
        s.add_material(0, -1)
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([LAD, LAD]), np.int32([0, 0]), np.int32([1, 1]), np.float32([0, 0]),
                               np.int32([0, 1]))
    s.build()
    return s


def nested_request():
    request = boxes_domain(NESTED, key=3, density=LAD)
    request["overlap_offsets"], request["overlap_medium_ids"] = [0, 1, 1], [request["components"][1]["medium_id"]]
    return request


def nested_radiation(comps, sky):
    """Black leaves under a uniform sky alone: each face absorbs the sky it sees."""
    c = radiation_contract(comps[0], rho=0.0, tau=0.0, sky_radiance=[sky, sky], direct_irradiance=[0.0, 0.0],
                           rays_per_sample=64)
    c["owners"] = [dict(c["owners"][0], instance_id=k["instance_id"], component_id=k["component_id"],
                        medium_id=k["medium_id"], transport_medium_id=i, transport_instance_id=i)
                   for i, k in enumerate(comps)]
    return c


def test_energy_balance_traces_each_owner_in_its_overlap_partners_too(sim, optix_context, ptx_dir):
    # Black leaves held at 300 K (damping 1e-6) under a uniform sky: every longwave ray ends on a leaf (radiance
    # sigma T^4 / pi) or in the sky, so per sample absorbed = 2 sigma T^4 - V (sigma T^4 / pi - L_sky) with V the
    # cosine-weighted sky view of both faces. Two runs with the same seed at two sky radiances give V per sample; it
    # must be the sky view that the CPU lane's radiation (which follows overlaps) measures with its own rays, within
    # 4 standard errors per owner. Without the partner, rays leaving the inner box would be taken into the outer
    # medium where they leave it, and the inner owner would see no sky at all.
    request, config = nested_request(), sampling_config(budget=64, per_cell=64)
    comps = request["components"]
    s = vx.SceneManager(optix_context)
    s.set_populate_primitive_soa(True)
    nested_scene(s)
    d = vx._build_turbid_domain_optix(optix_context, s, str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx"), request,
                                      config)["domain_id"]
    es = nested_scene(vx.EmbreeSceneManager())
    ed = vx._build_turbid_domains_embree(es, [dict(request=request, config=config)])[0]["domain_id"]
    pool = vx._debug_turbid_domain_samples_optix(s, d)
    assert list(pool["sample_id"]) == list(vx._debug_turbid_domain_samples_embree(es, ed)["sample_id"])
    e = vx._execute_turbid_radiation_field_embree(es, ed, nested_radiation(comps, 10.0))
    want = sum(cpu_samples(es, ed, e["state_token"], [f])[f]["sunlit"]
               for f in ("absorbed_sw_top", "absorbed_sw_bottom")) / 20.0  # two bands of radiance 10
    lw, sigma_t4 = {}, 5.670374419e-8 * 300.0**4
    for sky in (0.0, 100.0):
        r = vx._execute_turbid_radiation_field_optix(sim, s, d, nested_radiation(comps, 10.0))
        pc = physiology_contract(r["state_token"], temperature_sunlit=300.0, temperature_shaded=300.0)
        pc["owners"] = pc["owners"] * 2
        p = vx._execute_turbid_static_physiology_optix(sim, s, d, pc)
        c = energy_contract(p["state_token"], sky_lw_radiance=sky, damping=1e-6, max_iterations=1,
                            rays_per_sample=64)
        c["owners"] = [dict(c["owners"][0], transport_medium_id=i, transport_instance_id=i, emissivity=1.0)
                       for i in range(2)]
        eb = vx._execute_turbid_energy_balance_optix(sim, s, d, c)
        lw[sky] = nv_samples(s, d, eb["state_token"], ["absorbed_lw_top"])["absorbed_lw_top"]["sunlit"]
    view = (lw[100.0] - lw[0.0]) / 100.0
    np.testing.assert_allclose(lw[0.0], 2 * sigma_t4 - view * sigma_t4 / np.pi, rtol=1e-4, atol=1e-3)
    offsets = list(pool["owner_offsets"])
    for o in range(2):
        a, b = view[offsets[o]:offsets[o + 1]], want[offsets[o]:offsets[o + 1]]
        assert a.mean() > 0.5  # of 2 pi: both owners see sky
        # Per-sample views of 64 rays each, two independent estimates: the mean difference within 4 standard errors.
        diff = a - b
        assert abs(diff.mean()) <= 4 * diff.std() / np.sqrt(len(diff)) + 1e-3 * b.mean(), (o, a.mean(), b.mean())


def test_stage_gates_stale_tokens_and_counters(sim, nv):
    s, d, comp = nv()
    r0 = residency(s)
    r1 = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp))
    after = residency(s)
    assert (after["allocation_count"] - r0["allocation_count"], after["upload_count"] - r0["upload_count"]) == (4, 0)
    assert (after["commit_count"], after["generation_count"], after["aggregate_download_count"]) == (1, 1, 1)
    r2 = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp, workflow_revision=8))
    assert (r2["state_token"]["state_id"], r2["state_token"]["state_revision"]) == (r1["state_token"]["state_id"], 2)
    assert residency(s)["free_count"] == after["free_count"] + 4  # the replaced state's four buffers
    with pytest.raises(ValueError, match=STALE):
        vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(r1["state_token"]))
    free = residency(s)["free_count"]
    p = vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(r2["state_token"]))
    assert residency(s)["free_count"] == free + 2  # values and convergence; the spectra stay with the new state
    with pytest.raises(ValueError, match="StaticPhysiology requires a radiation-stage token"):
        vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(p["state_token"]))
    with pytest.raises(ValueError, match=STALE):
        vx._execute_turbid_static_physiology_optix(sim, s, d, physiology_contract(r2["state_token"]))
    eb = vx._execute_turbid_energy_balance_optix(sim, s, d, energy_contract(p["state_token"], max_iterations=2))
    with pytest.raises(ValueError, match="TurbidEnergyBalance requires a radiation- or static-physiology-stage token"):
        vx._execute_turbid_energy_balance_optix(sim, s, d, energy_contract(eb["state_token"]))
    with pytest.raises(ValueError, match=STALE):
        vx._execute_turbid_energy_balance_optix(sim, s, d, energy_contract(p["state_token"]))
    # Energy balance straight from a radiation state (its leaves start at the air temperature).
    r3 = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp, workflow_revision=9))
    eb2 = vx._execute_turbid_energy_balance_optix(sim, s, d, energy_contract(r3["state_token"]))
    (g,) = eb2["groups"]
    assert 250 < g["fields"]["temperature"]["mean"] < 350 and g["converged"] == g["support"]
    assert [e["state_revision"] for e in residency(s)["states"]] == [eb2["state_token"]["state_revision"]]


# process -> the call that makes a new state of the domain from its radiation state.
PROCESSES = {
    "radiation": lambda sim, s, d, comp, token: vx._execute_turbid_radiation_field_optix(
        sim, s, d, radiation_contract(comp, workflow_revision=8)),
    "static_physiology": lambda sim, s, d, comp, token: vx._execute_turbid_static_physiology_optix(
        sim, s, d, physiology_contract(token)),
    "energy_balance": lambda sim, s, d, comp, token: vx._execute_turbid_energy_balance_optix(
        sim, s, d, energy_contract(token, max_iterations=2)),
}
STAGES = ["state_packaging", "derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"]


@pytest.mark.parametrize("process", list(PROCESSES))
@pytest.mark.parametrize("stage", STAGES)
def test_every_commit_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(sim, nv, process, stage):
    s, d, comp = nv(budget=16)
    token = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp))["state_token"]
    fields = ["absorbed_sw_direct"]
    kept = vx._aggregate_turbid_state_optix(s, token, fields, "components", None)
    before = residency(s)
    vx._set_turbid_commit_failure_optix(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        PROCESSES[process](sim, s, d, comp, token)
    # The staged buffers are freed without a count; the live state and its token stand.
    assert residency(s) == before
    again = vx._aggregate_turbid_state_optix(s, token, fields, "components", None)
    assert again["groups"] == kept["groups"]
    out = PROCESSES[process](sim, s, d, comp, token)
    assert out["state_token"]["state_revision"] == 2
    assert residency(s)["commit_count"] == before["commit_count"] + 1


def test_refusals(sim, nv, optix_context):
    s, d, comp = nv(soa=False)
    with pytest.raises(RuntimeError, match="^OptiX Turbid radiation requires resident instance lookup tables"):
        vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp))
    u, ud, _ = nv(build=False)
    with pytest.raises(RuntimeError, match="^OptiX Turbid radiation requires a built optical scene. No fallback"):
        vx._execute_turbid_radiation_field_optix(sim, u, ud, radiation_contract(comp))
    s, d, comp = nv(budget=16)
    t = vx._execute_turbid_radiation_field_optix(sim, s, d, radiation_contract(comp))["state_token"]
    before = residency(s)
    bad = energy_contract(t)
    bad["owners"][0]["transport_instance_id"] = 1  # the scene has one instance
    with pytest.raises(ValueError, match="^Turbid transport instance ID is not resident in the scene$"):
        vx._execute_turbid_energy_balance_optix(sim, s, d, bad)
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        vx._execute_turbid_radiation_field_optix(sim, s, d + 10**6, radiation_contract(comp))
    with pytest.raises(TypeError):
        vx._execute_turbid_radiation_field_optix(s, s, d, radiation_contract(comp))
    assert residency(s) == before
    p = vx._test_passive_source_contract_optix(s, 1, 0.0, 100.0, 0.0)
    assert (p["backend"], p["executor"], p["radiance"]) == (
        "optix", "optix.cpp.passive_source_contract", pytest.approx(31.830987, rel=1e-6))


def test_mutated_process_arguments_and_armed_commits_never_crash(tmp_path, ptx_dir):
    from test_robustness import survive

    survive(tmp_path, "optix_turbid_processes", ptx_dir)


def test_process_functions_are_registered_in_order():
    order = ["_test_passive_source_contract_embree", "_execute_turbid_radiation_field_embree",
             "_execute_turbid_static_physiology_embree", "_execute_turbid_energy_balance_embree",
             "_test_passive_source_contract_optix", "_execute_turbid_radiation_field_optix",
             "_execute_turbid_static_physiology_optix", "_execute_turbid_energy_balance_optix",
             "_execute_joint_thermo_physiology_embree", "_execute_joint_thermo_physiology_optix"]
    names = list(vars(vx))
    assert [k for k in names if k in order] == order
