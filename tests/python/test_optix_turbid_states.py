"""TurbidStates on the NVIDIA lane (host provider): tokens equal the CPU lane's, every new or changed state is
made resident in a values and a convergence allocation behind numbered fault stages, the commit is all or nothing
under every stage with live counters, and a domain commit that drops a state frees its allocations."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from test_turbid_domains import assert_same
from test_turbid_states_fields import temperatures
from turbid_shapes import boxes_domain, sampling_config

IDS = ("state_id", "domain_id", "backend", "executor")


@pytest.fixture(scope="module")
def make(optix_context, ptx_dir):
    ptx = str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")

    def scene_with_domain(seed=3, scene=None):
        s = scene or vx.SceneManager(optix_context)
        h = vx._build_turbid_domain_optix(optix_context, s, ptx, boxes_domain(((0, 0, 0, 1, 1, 1),), key=7),
                                          sampling_config(budget=16, seed=seed))
        return s, h["domain_id"], h["sample_count"]
    return scene_with_domain


def residency(s):
    return vx._debug_turbid_state_residency_optix(s)


def test_tokens_buffers_and_generations(make):
    s, d, n = make()
    e = vx.EmbreeSceneManager()
    ed = vx._build_turbid_domain_embree(e, boxes_domain(((0, 0, 0, 1, 1, 1),), key=7),
                                        sampling_config(budget=16, seed=3))["domain_id"]
    assert residency(s)["states"] == []
    t1 = vx._build_turbid_state_optix(s, d, temperatures(n))
    c1 = vx._build_turbid_state_embree(e, ed, temperatures(n))
    assert (t1["backend"], t1["workflow"], t1["executor"]) == ("optix", "turbid_state_residency",
                                                               "optix.cuda.turbid_state")
    assert {k: v for k, v in t1.items() if k not in IDS} == {k: v for k, v in c1.items() if k not in IDS}
    r = residency(s)
    assert r["states"] == [dict(state_id=t1["state_id"], domain_id=d, state_revision=1, buffer_generation_id=1)]
    assert (r["allocation_count"], r["upload_count"], r["free_count"], r["generation_count"], r["commit_count"]) == (
        2, 2, 0, 1, 1)
    assert vx._build_turbid_state_optix(s, d, temperatures(n)) == t1  # unchanged: no buffers
    r = residency(s)
    assert (r["allocation_count"], r["upload_count"], r["free_count"], r["commit_count"]) == (2, 2, 0, 2)
    t2 = vx._build_turbid_state_optix(s, d, temperatures(n, 291.0))
    assert (t2["state_id"], t2["state_revision"]) == (t1["state_id"], 2)
    r = residency(s)
    assert r["states"] == [dict(state_id=t1["state_id"], domain_id=d, state_revision=2, buffer_generation_id=2)]
    assert (r["allocation_count"], r["upload_count"], r["free_count"], r["generation_count"]) == (4, 4, 2, 2)
    # Re-sampling the domain prunes its state and frees the state's allocations.
    make(seed=4, scene=s)
    r = residency(s)
    assert r["states"] == [] and r["free_count"] == 4


# Stage -> (allocations, uploads) the failed state commit made first.
STAGES = {"state_packaging": (0, 0), "derived_prune_stage": (0, 0), "state_allocation:1": (0, 0),
          "state_allocation:2": (1, 0), "state_upload:1": (2, 0), "state_upload:2": (2, 1),
          "state_table_stage": (2, 2), "state_table_replace": (2, 2), "state_removal": (2, 2)}


@pytest.mark.parametrize("stage", list(STAGES))
def test_every_state_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(make, stage):
    s, d, n = make()
    token = vx._build_turbid_state_optix(s, d, temperatures(n))
    before = residency(s)
    domains = vx._debug_turbid_residency_optix(s)
    vx._set_turbid_commit_failure_optix(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vx._build_turbid_state_optix(s, d, temperatures(n, 300.0))
    made, uploaded = STAGES[stage]
    assert_same(residency(s), dict(before, allocation_count=before["allocation_count"] + made,
                                   upload_count=before["upload_count"] + uploaded,
                                   free_count=before["free_count"] + made))
    assert_same(vx._debug_turbid_residency_optix(s), domains)
    assert vx._build_turbid_state_optix(s, d, temperatures(n)) == token  # the live state is the old one
    t2 = vx._build_turbid_state_optix(s, d, temperatures(n, 300.0))
    assert t2["state_revision"] == 2 and residency(s)["states"][0]["buffer_generation_id"] == 2


def test_refused_states_commit_nothing(make):
    s, d, n = make()
    before = residency(s)
    bad = temperatures(n)
    bad["p_sun"] = bad["p_sun"][:-1]
    with pytest.raises(ValueError):
        vx._build_turbid_state_optix(s, d, bad)
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        vx._build_turbid_state_optix(s, d + 10**6, temperatures(n))
    with pytest.raises(TypeError):
        vx._build_turbid_state_optix(vx.EmbreeSceneManager(), d, temperatures(n))
    assert residency(s) == before


def random_state(n, seed=4):
    from test_turbid_states_fields import state_dict

    rng = np.random.default_rng(seed)
    st = state_dict(n, value=lambda f, side, j: 0.1 * j + (1.0 if side == "sunlit" else 0.0))
    st["p_sun"] = rng.uniform(0, 1, n).astype(np.float32)
    st["sunlit"]["temperature"] = rng.uniform(280, 320, n).astype(np.float32)
    st["shaded"]["temperature"] = rng.uniform(280, 320, n).astype(np.float32)
    st["shaded"]["converged"][::3] = 0
    return st


def test_device_aggregation_and_sample_values_equal_the_cpu_lane(optix_context, ptx_dir):
    ptx = str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")
    request = boxes_domain(((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 1, 1)), key=9)
    s, e = vx.SceneManager(optix_context), vx.EmbreeSceneManager()
    d = vx._build_turbid_domain_optix(optix_context, s, ptx, request, sampling_config(budget=24, seed=5))
    c = vx._build_turbid_domain_embree(e, request, sampling_config(budget=24, seed=5))
    st = random_state(d["sample_count"])
    token, ctoken = vx._build_turbid_state_optix(s, d["domain_id"], st), vx._build_turbid_state_embree(
        e, c["domain_id"], st)
    fields = ["temperature", "apar", "gs"]
    got = vx._aggregate_turbid_state_optix(s, token, fields, "components", None)
    want = vx._aggregate_turbid_state_embree(e, ctoken, fields, "components", None)
    assert got["state_token"] is token
    assert (got["backend"], got["workflow"], got["executor"], got["native"]) == (
        "optix", "turbid_state_aggregation", "optix.cuda.turbid_state_reduction", True)
    assert list(got) == list(want) and len(got["groups"]) == 2
    for g, w in zip(got["groups"], want["groups"]):
        assert {k: g[k] for k in ("instance_id", "component_id", "support", "converged")} == {
            k: w[k] for k in ("instance_id", "component_id", "support", "converged")}
        assert (g["leaf_area"], g["p_sun"]) == pytest.approx((w["leaf_area"], w["p_sun"]), rel=1e-12)
        assert list(g["fields"]) == fields
        for f in fields:
            assert g["fields"][f] == pytest.approx(w["fields"][f], rel=1e-9, abs=1e-12), f
    ids = vx._debug_turbid_domain_samples_optix(s, d["domain_id"])["sample_id"][[5, 0, 5]]
    got = vx._aggregate_turbid_state_optix(s, token, ["temperature", "apar"], "samples", list(ids))
    want = vx._aggregate_turbid_state_embree(e, ctoken, ["temperature", "apar"], "samples", list(ids))
    for k in ("sample_id", "p_sun"):
        np.testing.assert_array_equal(got["samples"][k], want["samples"][k])
    for f in ("temperature", "apar"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(got["samples"][f][side], want["samples"][f][side])
    empty = vx._aggregate_turbid_state_optix(s, token, ["gs"], "samples", [])
    assert len(empty["samples"]["p_sun"]) == 0 and len(empty["groups"]) == 2
    r = residency(s)
    assert (r["device_reduction_count"], r["aggregate_download_count"], r["sample_download_count"]) == (3, 1, 2)


def test_aggregation_refusals(make):
    s, d, n = make()
    token = vx._build_turbid_state_optix(s, d, temperatures(n))
    cases = [
        (lambda: vx._aggregate_turbid_state_optix(s, token, [], "components", None), ValueError,
         "Turbid aggregation fields cannot be empty"),
        (lambda: vx._aggregate_turbid_state_optix(s, token, ["apar", "apar"], "components", None), ValueError,
         "duplicate Turbid aggregation field"),
        (lambda: vx._aggregate_turbid_state_optix(s, token, ["gs"], "Components", None), ValueError,
         "Turbid diagnostics must be 'components' or 'samples'"),
        (lambda: vx._aggregate_turbid_state_optix(s, token, ["gs"], "samples", None), ValueError,
         "sample diagnostics require explicit requested sample IDs"),
        (lambda: vx._aggregate_turbid_state_optix(s, token, ["gs"], "samples", [12345]), ValueError,
         "requested Turbid diagnostic sample ID is not resident"),
        (lambda: vx._aggregate_turbid_state_optix(s, {**token, "state_revision": 7}, ["gs"], "components", None),
         ValueError, "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."),
    ]
    before = residency(s)
    for call, error, text in cases:
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == text
    after = residency(s)
    assert (after["aggregate_download_count"], after["sample_download_count"]) == (
        before["aggregate_download_count"], before["sample_download_count"])


@pytest.mark.parametrize("values,weights,expected", [
    ([1, 3], [1, 1], (2.0, 5.0, 1.0)), ([1, 2, 3, 4], [1, 1, 1, 1], (2.5, 7.5, 1.25)), ([-3, 1], [1, 3], (0.0, 3.0, 3.0))])
def test_weighted_reduction_on_the_device(optix_context, values, weights, expected):
    s = vx.SceneManager(optix_context)
    r = vx._test_turbid_weighted_reduction_optix(s, values, weights)
    assert (r["mean"], r["second_moment"], r["variance"]) == pytest.approx(expected)
    assert r["sunlit_mean"] == r["shaded_mean"] == r["mean"]
    assert (r["backend"], r["workflow"], r["executor"]) == ("optix", "turbid_state_weighted_reduction_test",
                                                            "optix.cuda.turbid_state_weighted_test")
    cpu = vx._test_turbid_weighted_reduction_embree(vx.EmbreeSceneManager(), values, weights)
    assert [r[k] for k in ("mean", "second_moment", "variance")] == pytest.approx(
        [cpu[k] for k in ("mean", "second_moment", "variance")], rel=1e-12)
    with pytest.raises(ValueError, match="^weighted Turbid reduction input must be finite and positive$"):
        vx._test_turbid_weighted_reduction_optix(s, [1.0], [float("nan")])
