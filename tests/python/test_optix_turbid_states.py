"""TurbidStates on the NVIDIA lane (host provider): tokens equal the CPU lane's, every new or changed state is
made resident in a values and a convergence allocation behind numbered fault stages, the commit is all or nothing
under every stage with live counters, and a domain commit that drops a state frees its allocations."""
import pathlib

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
