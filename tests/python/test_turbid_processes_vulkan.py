"""Turbid processes on the Vulkan lane: radiation, static physiology and energy balance run on resident domains and
states, held to the CPU lane on the same samples (Monte Carlo bound for the absorbed radiation, float tolerance
for the deterministic parts and the leaf models), to Beer-Lambert and to the leaf energy balance; stage gates,
stale tokens and every fault stage of the process commits.

Monte Carlo bound per sample, band side and lane pair: |vulkan - cpu| <= 4 sqrt(2 q x_max m / R) + 1e-4 m, an
R-ray mean of values in [0, x_max] scaled by the leaf absorptance q, m the larger of the two values."""
import math

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from scenes import box_mesh
from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract
from turbid_shapes import boxes_domain, sampling_config

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
RADIATION_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar"]
PHYSIOLOGY_FIELDS = ["an", "gs", "ci", "phi_f", "temperature"]
ENERGY_FIELDS = ["absorbed_sw_direct", "absorbed_lw_top", "temperature", "sensible_heat", "latent_heat",
                 "emitted_longwave"]


def box_scene(s, size=(1.0, 1.0, 1.0), build=True, lad=LAD):
    v, t = box_mesh((0.0, 0.0, 0.0), size)
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    s.add_material(0, -1)
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([lad]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    if build:
        s.build()
    return s


@pytest.fixture(scope="module")
def pair(vk_context, trace_shader):
    """A Vulkan and a CPU scene with the same Turbid box and the same samples."""
    def make(budget=48, size=(1.0, 1.0, 1.0), build=True):
        request = boxes_domain([(0.0, 0.0, 0.0) + size], key=3, density=LAD)
        config = sampling_config(budget=budget, per_cell=64)
        vs = box_scene(vx.VulkanSceneManager(vk_context, trace_shader), size, build)
        vd = vx._build_turbid_domain_vulkan(vk_context, vs, SAMPLER, request, config)["domain_id"]
        cs = box_scene(vx.EmbreeSceneManager(), size, build)
        cd = vx._build_turbid_domains_embree(cs, [dict(request=request, config=config)])[0]["domain_id"]
        return vs, vd, cs, cd, request["components"][0]
    return make


def samples_of(aggregate, s, token, fields, ids):
    out = aggregate(s, token, fields, "samples", ids)["samples"]
    return {f: (np.asarray(out[f]["sunlit"], np.float64), np.asarray(out[f]["shaded"], np.float64)) for f in fields}


def pool_of(s, d):
    return vx._debug_turbid_domain_samples_embree(s, d) if isinstance(s, vx.EmbreeSceneManager) else \
        vx._debug_turbid_domain_samples_vulkan(s, d)


def chain_both(pair, **radiation):
    vs, vd, cs, cd, comp = pair()
    c = radiation_contract(comp, **radiation)
    vr = vx._execute_turbid_radiation_field_vulkan(vs, vd, c)
    cr = vx._execute_turbid_radiation_field_embree(cs, cd, c)
    return vs, vd, cs, cd, comp, c, vr, cr


def test_radiation_agrees_with_the_cpu_lane_per_sample(pair):
    vs, vd, cs, cd, comp, c, vr, cr = chain_both(pair, sun_direction=[0.3, 0.1, math.sqrt(0.9)], rays_per_sample=64)
    assert list(vr) == list(cr)
    assert (vr["backend"], vr["executor"], vr["workflow"]) == ("vulkan", "vulkan.slang.turbid_radiation",
                                                             "turbid_radiation_field")
    tv, tc = vr["state_token"], cr["state_token"]
    assert (tv["backend"], tv["executor"], tv["workflow"]) == ("vulkan", "vulkan.slang.turbid_radiation",
                                                             "turbid_radiation_field")
    lanes = ("state_id", "domain_id", "backend", "executor")
    assert {k: v for k, v in tv.items() if k not in lanes} == {k: v for k, v in tc.items() if k not in lanes}
    pool = pool_of(vs, vd)
    ids = list(pool["sample_id"])
    assert ids == list(pool_of(cs, cd)["sample_id"])
    v = samples_of(vx._aggregate_turbid_state_vulkan, vs, tv, RADIATION_FIELDS, ids)
    k = samples_of(vx._aggregate_turbid_state_embree, cs, tc, RADIATION_FIELDS, ids)
    q = 1 - 0.1 - 0.05
    x_max = max(c["direct_irradiance"]) + 2 * math.pi * max(c["sky_radiance"]) * 1.5
    for f in RADIATION_FIELDS[:3]:
        for a, b in zip(v[f], k[f]):
            m = np.maximum(np.abs(a), np.abs(b))
            bound = 4 * np.sqrt(2 * 2 * q * x_max * m / c["rays_per_sample"]) + 1e-4 * m + 1e-4
            assert np.all(np.abs(a - b) <= bound), (f, np.max(np.abs(a - b) - bound))
    # The sunlit probability is one shadow ray: equal to float tolerance.
    for gv, gc in zip(vr["groups"], cr["groups"]):
        assert (gv["instance_id"], gv["component_id"], gv["support"]) == (
            gc["instance_id"], gc["component_id"], gc["support"])
        assert gv["leaf_area"] == pytest.approx(gc["leaf_area"], rel=1e-5)
        assert gv["p_sun"] == pytest.approx(gc["p_sun"], rel=1e-4)
        for key in ("absorbed_sw_direct", "absorbed_sw_diffuse"):
            assert gv[key] == pytest.approx(gc[key], rel=0.05)


def test_a_sky_within_the_rounding_of_the_sun_leaves_no_shade(vk_context, trace_shader):
    # Black leaves in a box of clear optics under a unit sun at the zenith, one ray per sample under a sky whose ray
    # brings x = 4 float epsilons: the top tally is fl(D + x), D = the leaf's cosine. For D in [0.5, 1) that is 8
    # float steps of D, within the rounding bound of its two summed terms, 2 (2 + 2) steps: no shade (a bound of
    # one term too few, 6 steps, called the sky of leaves with D below 2/3 shade). Below 0.5 the sky is real shade.
    request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)
    s = box_scene(vx.VulkanSceneManager(vk_context, trace_shader), lad=0.0)
    d = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, request, sampling_config(budget=48, per_cell=64))
    x = np.float32(4.0 * 2.0 ** -23)
    sky = float(x / np.float32(math.pi))  # fl(pi sky) == x, the ray's share
    c = radiation_contract(request["components"][0], rho=0.0, tau=0.0, rays_per_sample=1, max_depth=1,
                           direct_irradiance=[1.0, 1.0], sky_radiance=[sky, sky])
    token = vx._execute_turbid_radiation_field_vulkan(s, d["domain_id"], c)["state_token"]
    pool = pool_of(s, d["domain_id"])
    sunlit, shaded = samples_of(vx._aggregate_turbid_state_vulkan, s, token, ["absorbed_sw_top"],
                                list(pool["sample_id"]))["absorbed_sw_top"]
    cosine = np.asarray(pool["normal"], np.float64)[:, 2]
    upper = cosine >= 0.5
    assert upper.any() and (upper & (cosine < 2.0 / 3.0)).any() and not upper.all()
    np.testing.assert_array_equal(shaded[upper], 0.0)
    np.testing.assert_array_equal(shaded[~upper], 2.0 * float(x))  # both bands
    np.testing.assert_allclose(sunlit[upper], 2.0 * cosine[upper], rtol=1e-6)


@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (0.5, 0.0, math.sqrt(0.75))])
def test_sunlit_probability_follows_beer_lambert_and_absorption_stays_bounded(pair, sun):
    vs, vd, cs, cd, comp = pair(budget=200, size=(4.0, 4.0, 1.0))
    c = radiation_contract(comp, sun=sun)
    r = vx._execute_turbid_radiation_field_vulkan(vs, vd, c)
    pool = pool_of(vs, vd)
    ids = list(pool["sample_id"])
    p = np.asarray(vx._aggregate_turbid_state_vulkan(vs, r["state_token"], ["apar"], "samples", ids)["samples"]
                   ["p_sun"], np.float64)
    pos = np.asarray(pool["position"], np.float64)
    z, x = pos[:, 2], pos[:, 0]
    # Spherical leaves: G = 1/2; path to the top (1 - z) / cos(theta); keep samples whose sun path leaves by the top.
    cos_t = sun[2]
    exit_x = x + (1 - z) * sun[0] / cos_t
    inside = (exit_x > 0.0) & (exit_x < 4.0)
    assert inside.sum() > 50
    np.testing.assert_allclose(p[inside], np.exp(-0.5 * LAD * (1 - z[inside]) / cos_t), rtol=2e-3, atol=1e-4)
    # Absorbed shortwave of a leaf never exceeds (1 - rho - tau) times what can reach its two faces.
    s = samples_of(vx._aggregate_turbid_state_vulkan, vs, r["state_token"], ["absorbed_sw_direct"], ids)
    incident = np.array(c["direct_irradiance"]).sum() + 2 * math.pi * np.array(c["sky_radiance"]).sum() * 1.5
    assert np.all(s["absorbed_sw_direct"][0] <= (1 - 0.1 - 0.05) * incident)
    assert np.all(s["absorbed_sw_direct"][1] <= s["absorbed_sw_direct"][0] + 1e-4)
    # Box budget: the leaf-area weighted absorbed direct sunlight of the layer equals what the layer intercepts,
    # (1 - rho - tau) E cos(theta) (1 - exp(-G LAI / cos)) per unit ground, within the Monte Carlo error.
    w = np.asarray(pool["weight"], np.float64)
    direct = c["direct_irradiance"][0]
    absorbed = np.sum(w * p * direct * 0.5 * (1 - 0.1 - 0.05)) / (4.0 * 4.0)
    intercepted = (1 - 0.1 - 0.05) * direct * cos_t * (1 - math.exp(-0.5 * LAD / cos_t))
    assert absorbed == pytest.approx(intercepted, rel=0.06)


def test_static_physiology_and_energy_balance_agree_with_the_cpu_lane(pair):
    # No sky and black leaves: the absorbed light is the direct sun through one shadow ray, the same on both lanes,
    # so photosynthesis agrees per sample to float tolerance.
    vs, vd, cs, cd, comp, c, vr, cr = chain_both(pair, rho=0.0, tau=0.0, sky_radiance=[0.0, 0.0])
    ids = list(pool_of(vs, vd)["sample_id"])
    vp = vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(vr["state_token"]))
    cp = vx._execute_turbid_static_physiology_embree(cs, cd, physiology_contract(cr["state_token"]))
    assert list(vp) == list(cp) and vp["executor"] == "vulkan.slang.turbid_static_physiology"
    assert vp["state_token"]["stage"] == "static_physiology" and vp["state_token"]["state_revision"] == 2
    v = samples_of(vx._aggregate_turbid_state_vulkan, vs, vp["state_token"], RADIATION_FIELDS + PHYSIOLOGY_FIELDS, ids)
    k = samples_of(vx._aggregate_turbid_state_embree, cs, cp["state_token"], RADIATION_FIELDS + PHYSIOLOGY_FIELDS, ids)
    for f in RADIATION_FIELDS + PHYSIOLOGY_FIELDS:
        for side, (a, b) in enumerate(zip(v[f], k[f])):
            # The fluorescence yield switches branch at an APAR of 2.4e-6: shaded leaves here sit at 0 up to
            # rounding, which differs between the lanes.
            lit = (v["apar"][side] > 1e-4) & (k["apar"][side] > 1e-4) if f == "phi_f" else slice(None)
            np.testing.assert_allclose(a[lit], b[lit], rtol=2e-3, atol=2e-3, err_msg=f)
    for gv, gc in zip(vp["groups"], cp["groups"]):
        assert list(gv["fields"]) == ["an", "gs", "ci", "phi_f"] and gv["converged"] == gc["converged"]
        for f in ("an", "gs", "ci"):
            assert gv["fields"][f]["mean"] == pytest.approx(gc["fields"][f]["mean"], rel=2e-3, abs=1e-4)
    ve = vx._execute_turbid_energy_balance_vulkan(vs, vd, energy_contract(vp["state_token"]))
    ce = vx._execute_turbid_energy_balance_embree(cs, cd, energy_contract(cp["state_token"]))
    assert list(ve) == list(ce) and ve["executor"] == "vulkan.slang.turbid_energy_balance"
    assert ve["state_token"]["stage"] == "energy_balance" and ve["state_token"]["state_revision"] == 3
    for gv, gc in zip(ve["groups"], ce["groups"]):
        assert list(gv["fields"]) == list(gc["fields"])
        assert gv["converged"] == gv["support"] == gc["converged"]
        t_v, t_c = gv["fields"]["temperature"]["mean"], gc["fields"]["temperature"]["mean"]
        assert abs(t_v - t_c) < 0.1
        for f in ("absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"):
            assert gv["fields"][f]["mean"] == pytest.approx(gc["fields"][f]["mean"], rel=0.02, abs=0.5)
    # Each sample's energy balance closes at its solved temperature.
    s = samples_of(vx._aggregate_turbid_state_vulkan, vs, ve["state_token"], ENERGY_FIELDS, ids)
    for side in (0, 1):
        sw, lw, T, H, L, E = (s[f][side] for f in ENERGY_FIELDS)
        np.testing.assert_allclose(E, 2.0 * 0.96 * 5.6703744e-8 * T**4, rtol=1e-4)
        np.testing.assert_allclose(H, (T - 298.0) * 30.0, rtol=1e-3, atol=1e-3)
        es = 610.78 * np.exp(17.27 * (T - 273.15) / (T - 273.15 + 237.3))
        np.testing.assert_allclose(L, (es - 1500.0) * 0.01, rtol=1e-3, atol=1e-3)
        assert np.all(np.abs(sw + lw - E - H - L) <= 0.01 * 30.0 + 1e-3 * (sw + lw + E))


STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


def test_stage_gates_and_stale_tokens(pair, vk_context):
    vs, vd, cs, cd, comp = pair()
    rad = vx._execute_turbid_radiation_field_vulkan(vs, vd, radiation_contract(comp))
    phys = vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(rad["state_token"]))
    assert phys["state_token"]["state_id"] == rad["state_token"]["state_id"]
    with pytest.raises(ValueError, match=STALE):  # consumed
        vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(rad["state_token"]))
    with pytest.raises(ValueError, match="StaticPhysiology requires a radiation-stage token"):
        vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(phys["state_token"]))
    eb = vx._execute_turbid_energy_balance_vulkan(vs, vd, energy_contract(phys["state_token"]))
    with pytest.raises(ValueError, match="TurbidEnergyBalance requires a radiation- or static-physiology-stage token"):
        vx._execute_turbid_energy_balance_vulkan(vs, vd, energy_contract(eb["state_token"]))
    with pytest.raises(ValueError, match=STALE):
        vx._execute_turbid_energy_balance_vulkan(vs, vd, energy_contract(phys["state_token"]))
    with pytest.raises(ValueError, match="StaticPhysiology requires a radiation-stage token"):
        vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(eb["state_token"]))
    # Energy balance straight from a radiation token.
    rad2 = vx._execute_turbid_radiation_field_vulkan(vs, vd, radiation_contract(comp, workflow_revision=9))
    assert rad2["state_token"]["state_revision"] == 4
    assert vx._execute_turbid_energy_balance_vulkan(vs, vd, energy_contract(rad2["state_token"]))[
        "state_token"]["workflow_revision"] == 7
    # A host-built state is generic: refused by both stage gates.
    n = len(pool_of(vs, vd)["sample_id"])
    from test_turbid_states_fields import temperatures
    host = vx._build_turbid_state_vulkan(vs, vd, temperatures(n))
    with pytest.raises(ValueError, match="StaticPhysiology requires a radiation-stage token"):
        vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(host))
    with pytest.raises(ValueError, match="TurbidEnergyBalance requires a radiation- or static-physiology-stage token"):
        vx._execute_turbid_energy_balance_vulkan(vs, vd, energy_contract(host))
    # A CPU lane's token names a state this scene does not hold.
    cr = vx._execute_turbid_radiation_field_embree(cs, cd, radiation_contract(comp))
    with pytest.raises(ValueError, match="Stale Turbid"):
        vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(cr["state_token"]))


def test_refusals_before_any_work(pair):
    vs, vd, cs, cd, comp = pair(build=False)
    with pytest.raises(RuntimeError, match="Vulkan Turbid radiation requires a built optical scene. No fallback"):
        vx._execute_turbid_radiation_field_vulkan(vs, vd, radiation_contract(comp))
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        vx._execute_turbid_radiation_field_vulkan(vs, 0, radiation_contract(comp))
    for bad in (None, -1, 1.5, "1"):
        with pytest.raises(TypeError):
            vx._execute_turbid_radiation_field_vulkan(vs, bad, radiation_contract(comp))
    with pytest.raises(TypeError):
        vx._execute_turbid_energy_balance_vulkan(None, vd, {})
    vs2, vd2, _, _, comp2 = pair(build=False)
    vs2.set_num_bands(33)  # the request's bands are the scene's
    vs2.build()
    c = radiation_contract(comp2, wavelengths=[float(400 + i) for i in range(33)])
    for key in ("band_widths", "direct_irradiance", "sky_radiance"):
        c[key] = [1.0] * 33
    for o in c["owners"]:
        for key in ("reflectance", "back_reflectance", "transmittance"):
            o[key] = [0.1] * 33
    with pytest.raises(ValueError, match="Vulkan turbid leaf RRT supports 1 to 32 bands"):
        vx._execute_turbid_radiation_field_vulkan(vs2, vd2, c)
    assert vx._debug_turbid_state_residency_vulkan(vs2)["states"] == []


def tables(s):
    return dict(states=vx._debug_turbid_state_residency_vulkan(s), domains=vx._debug_turbid_residency_vulkan(s))


def values(s, d, token):
    ids = list(pool_of(s, d)["sample_id"])
    return vx._aggregate_turbid_state_vulkan(s, token, ["absorbed_sw_top", "temperature", "an"], "samples", ids)


@pytest.mark.parametrize("process", ["radiation", "static_physiology", "energy_balance"])
@pytest.mark.parametrize("stage", ["state_packaging", "derived_prune_stage", "state_table_stage",
                                   "state_table_replace", "state_removal"])
def test_every_fault_stage_changes_nothing_and_the_retry_succeeds(pair, process, stage):
    vs, vd, cs, cd, comp = pair()
    rad = vx._execute_turbid_radiation_field_vulkan(vs, vd, radiation_contract(comp))
    calls = {"radiation": lambda: vx._execute_turbid_radiation_field_vulkan(
                 vs, vd, radiation_contract(comp, workflow_revision=8)),
             "static_physiology": lambda: vx._execute_turbid_static_physiology_vulkan(
                 vs, vd, physiology_contract(rad["state_token"])),
             "energy_balance": lambda: vx._execute_turbid_energy_balance_vulkan(
                 vs, vd, energy_contract(rad["state_token"], max_iterations=3))}
    before_values = values(vs, vd, rad["state_token"])
    before = tables(vs)  # read after the values, whose reading counts
    vx._set_turbid_commit_failure_vulkan(vs, stage)
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: " + stage + "$"):
        calls[process]()
    assert tables(vs) == before
    after_values = values(vs, vd, rad["state_token"])
    for f, v in before_values["samples"].items():
        for side in ("sunlit", "shaded") if isinstance(v, dict) else ():
            np.testing.assert_array_equal(after_values["samples"][f][side], v[side])
    before = tables(vs)
    r = calls[process]()
    assert r["state_token"]["state_revision"] == 2
    after = vx._debug_turbid_state_residency_vulkan(vs)
    assert after["commit_count"] == before["states"]["commit_count"] + 1
    assert after["aggregate_download_count"] == before["states"]["aggregate_download_count"] + 1


def test_process_commits_keep_spectra_and_count_buffers(pair):
    vs, vd, cs, cd, comp = pair()
    r0 = vx._debug_turbid_state_residency_vulkan(vs)
    rad = vx._execute_turbid_radiation_field_vulkan(vs, vd, radiation_contract(comp))
    r1 = vx._debug_turbid_state_residency_vulkan(vs)
    assert (r1["allocation_count"], r1["generation_count"], r1["commit_count"], r1["device_reduction_count"],
            r1["free_count"]) == (r0["allocation_count"] + 4, 1, 1, 1, 0)
    vx._execute_turbid_static_physiology_vulkan(vs, vd, physiology_contract(rad["state_token"]))
    r2 = vx._debug_turbid_state_residency_vulkan(vs)
    # The radiation values and flags are replaced; its spectra stay with the state.
    assert (r2["allocation_count"], r2["free_count"], r2["generation_count"]) == (r1["allocation_count"] + 2, 2, 2)
    assert r2["states"][0]["state_revision"] == 2


def test_an_owner_whose_instance_maps_to_another_medium_is_refused_before_device_work(vk_context, trace_shader):
    # The box's material maps to medium 0 while the contract gives its owner transport medium 1.
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    s.add_material(0, -1)
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([LAD, LAD]), np.int32([0, 0]), np.int32([1, 1]), np.float32([0.0, 0.0]),
                               np.int32([0]))
    s.build()
    request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)
    d = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, request, sampling_config(budget=8))["domain_id"]
    c = radiation_contract(request["components"][0])
    c["owners"][0]["transport_medium_id"] = 1
    before = vx._debug_turbid_state_residency_vulkan(s)
    with pytest.raises(ValueError, match="Vulkan Turbid radiation owner material-to-medium mapping is stale or "
                                         "inconsistent"):
        vx._execute_turbid_radiation_field_vulkan(s, d, c)
    assert vx._debug_turbid_state_residency_vulkan(s) == before
    c["owners"][0]["transport_medium_id"] = 0
    assert vx._execute_turbid_radiation_field_vulkan(s, d, c)["state_token"]["state_revision"] == 1


TURBID_INTERRUPT = r"""
import sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from test_robustness import run_case
from test_turbid_processes import energy_contract, radiation_contract
from test_turbid_processes_vulkan import box_scene
from turbid_shapes import boxes_domain, sampling_config

context = vx.VulkanContext(0)
request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=2.0)
comp = request["components"][0]


def scene_domain_token():
    s = box_scene(vx.VulkanSceneManager(context, {shader!r}))
    d = vx._build_turbid_domain_vulkan(context, s, {sampler!r}, request, sampling_config(budget=8))["domain_id"]
    return s, d, vx._execute_turbid_radiation_field_vulkan(s, d, radiation_contract(comp))["state_token"]


if sys.argv[1] == "energy_balance":
    # Its programs made before "running" (on a scene of their own; the context keeps them), as the radiation's are
    # below: the Ctrl-C meets the run, not the making of a large pipeline (a minute on a loaded machine, with no
    # range boundary to stop at).
    other = scene_domain_token()
    vx._execute_turbid_energy_balance_vulkan(other[0], other[1], energy_contract(other[2], rays_per_sample=1))
s, d, token = scene_domain_token()
before = vx._debug_turbid_state_residency_vulkan(s)
runs = {{
    # 2^26 rays per sample and band: the leaf transport goes as many bounded dispatches.
    "radiation": lambda: vx._execute_turbid_radiation_field_vulkan(
        s, d, radiation_contract(comp, rays_per_sample=2**26, workflow_revision=9)),
    "energy_balance": lambda: vx._execute_turbid_energy_balance_vulkan(
        s, d, energy_contract(token, rays_per_sample=2**27)),
}}
run_case(runs)
assert vx._debug_turbid_state_residency_vulkan(s) == before
assert vx._execute_turbid_radiation_field_vulkan(s, d, radiation_contract(comp))["state_token"]["state_revision"] == 2
print("scene intact", flush=True)
"""


@pytest.mark.parametrize("run", ["radiation", "energy_balance"])
def test_ctrl_c_stops_a_resident_run_and_commits_nothing(trace_shader, run):
    import os

    from test_robustness import stops_on_ctrl_c
    here = os.path.dirname(os.path.abspath(__file__))
    stops_on_ctrl_c(TURBID_INTERRUPT.format(here=here, shader=trace_shader, sampler=SAMPLER), run)
