"""Turbid domains on the Vulkan lane: pools drawn by the sampling shader equal the CPU lane's, every changed
domain is made resident in two device buffers behind numbered fault stages, the commit is all or nothing under
every stage (counters are live and count what a failed commit created), unchanged domains keep their buffers
and generations, and the shader file is read only when a pool must be drawn."""
import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from test_turbid_domains import assert_same, domain_a, domain_b, domain_c, element, relations_for
from turbid_shapes import boxes_domain as req
from turbid_shapes import sampling_config as cfg

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
LABELS = ("backend", "executor", "residency", "domain_id")


@pytest.fixture(scope="module")
def make(vk_context, trace_shader):
    return lambda: vx.VulkanSceneManager(vk_context, trace_shader)


def batch(ctx, s, elements, artifact=SAMPLER):
    return vx._build_turbid_domains_vulkan(ctx, s, artifact, elements)


def snapshot(s):
    """Everything the Vulkan lane shows of its domains but the counters."""
    res = vx._debug_turbid_residency_vulkan(s)
    ids = [r["domain_id"] for r in res["domains"]]
    return dict(rows=res["domains"], relations=vx._debug_turbid_scene_relations_vulkan(s),
                lifecycle={i: vx._turbid_domain_revisions_vulkan(s, i) for i in ids},
                samples={i: vx._debug_turbid_domain_samples_vulkan(s, i) for i in ids})


def counters(s):
    return vx._debug_turbid_residency_vulkan(s)["counters"]


def test_fresh_scene_then_two_batches_count_buffers_and_generations(vk_context, make):
    s = make()
    assert vx._debug_turbid_residency_vulkan(s) == {"domains": [], "counters": dict.fromkeys(
        ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count"], 0)}
    out = batch(vk_context, s, [element(domain_a()), element(domain_b())])
    assert [(r["backend"], r["executor"], r["residency"]) for r in out] == [
        ("vulkan", "vulkan.slang.turbid_domain", "vulkan.buffer.device_resident")] * 2
    res = vx._debug_turbid_residency_vulkan(s)
    assert [(r["resident_revision"], r["buffer_generation_id"]) for r in res["domains"]] == [(1, 1), (1, 2)]
    assert res["counters"] == dict(allocation_count=4, upload_count=4, free_count=0, generation_count=2,
                                   commit_count=1)
    batch(vk_context, s, [element(domain_a()), element(domain_b())], artifact="/nonexistent/never_read.spv")
    again = vx._debug_turbid_residency_vulkan(s)
    assert again["domains"] == res["domains"]
    assert again["counters"] == dict(res["counters"], commit_count=2)
    # Re-sampling one domain replaces its two buffers under the next generation.
    batch(vk_context, s, [element(domain_a(), cfg(seed=9)), element(domain_b())])
    third = vx._debug_turbid_residency_vulkan(s)
    assert [(r["resident_revision"], r["buffer_generation_id"]) for r in third["domains"]] == [(2, 3), (1, 2)]
    assert third["counters"] == dict(allocation_count=6, upload_count=6, free_count=2, generation_count=3,
                                     commit_count=3)
    # New relations covering a only: b's buffers go; an empty batch with empty relations drops a's too.
    vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, [element(domain_a(), cfg(seed=9))],
                                    relations_for(domain_a()))
    assert counters(s) == dict(allocation_count=6, upload_count=6, free_count=4, generation_count=3,
                               commit_count=4)
    assert vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, [], relations_for()) == []
    assert vx._debug_turbid_residency_vulkan(s) == {"domains": [], "counters": dict(
        allocation_count=6, upload_count=6, free_count=6, generation_count=3, commit_count=5)}


def test_pools_lifecycles_and_relations_equal_the_cpu_lane(vk_context, make):
    s, e = make(), vx.EmbreeSceneManager()
    elements = [element(domain_a(), cfg(budget=40, seed=3)), element(req(((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 1, 2)),
                                                                          key=44, first_component=50, medium=7))]
    got = batch(vk_context, s, elements)
    want = vx._build_turbid_domains_embree(e, elements)
    steps = [("extend", lambda lane, sm, d: lane("_extend_turbid_samples", sm, d, cfg(budget=64, seed=3))),
             ("single", lambda lane, sm, d: lane("_build_turbid_domain", sm, domain_c(), cfg(budget=12)))]
    for g, w in zip(got, want):
        assert {k: v for k, v in g.items() if k not in LABELS} == {k: v for k, v in w.items() if k not in LABELS}
        assert_same(vx._debug_turbid_domain_samples_vulkan(s, g["domain_id"]),
                    vx._debug_turbid_domain_samples_embree(e, w["domain_id"]))
    assert_same(vx._debug_turbid_scene_relations_vulkan(s), vx._debug_turbid_scene_relations_embree(e))

    def vk(name, sm, *a):
        return getattr(vx, name + "_vulkan")(vk_context, sm, SAMPLER, *a)

    def cpu(name, sm, *a):
        return getattr(vx, name + "_embree")(sm, *a)

    for name, step in steps:
        g, w = step(vk, s, got[0]["domain_id"]), step(cpu, e, want[0]["domain_id"])
        assert {k: v for k, v in g.items() if k not in LABELS} == {k: v for k, v in w.items() if k not in LABELS}, name
        assert_same(vx._debug_turbid_domain_samples_vulkan(s, g["domain_id"]),
                    vx._debug_turbid_domain_samples_embree(e, w["domain_id"]))


def operations(ctx):
    return {
        "batch": lambda s: batch(ctx, s, [element(domain_a(), cfg(seed=8)), element(domain_b())]),
        "single": lambda s: vx._build_turbid_domain_vulkan(ctx, s, SAMPLER, domain_c(), cfg()),
        "extend": lambda s: vx._extend_turbid_samples_vulkan(
            ctx, s, SAMPLER, vx._debug_turbid_residency_vulkan(s)["domains"][0]["domain_id"], cfg(budget=32)),
    }


# Stage -> (allocations, uploads) the failed commit made first; each operation changes exactly one domain.
STAGES = {"packaging": (0, 0), "derived_prune_stage": (0, 0), "allocation:1": (0, 0), "allocation:2": (1, 0),
          "upload:1": (2, 0), "upload:2": (2, 1), "table_stage": (2, 2), "table_replace": (2, 2), "removal": (2, 2)}


@pytest.mark.parametrize("operation", ["batch", "single", "extend"])
@pytest.mark.parametrize("stage", list(STAGES))
def test_every_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(vk_context, make, stage, operation):
    s = make()
    batch(vk_context, s, [element(domain_a()), element(domain_b())])
    before, c0 = snapshot(s), counters(s)
    vx._set_turbid_commit_failure_vulkan(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        operations(vk_context)[operation](s)
    assert_same(snapshot(s), before)
    made, uploaded = STAGES[stage]
    assert counters(s) == dict(c0, allocation_count=c0["allocation_count"] + made,
                               upload_count=c0["upload_count"] + uploaded, free_count=c0["free_count"] + made)
    operations(vk_context)[operation](s)  # the stage fired once
    after = vx._debug_turbid_residency_vulkan(s)
    assert after["counters"]["commit_count"] == 2 and after["counters"]["generation_count"] == 3
    assert after["counters"]["allocation_count"] == c0["allocation_count"] + made + 2
    assert sorted(r["buffer_generation_id"] for r in after["domains"])[-1] == 3


def test_unreached_numbered_stage_stays_armed_and_a_missing_shader_changes_nothing(vk_context, make, tmp_path):
    s = make()
    vx._set_turbid_commit_failure_vulkan(s, "allocation:3")
    vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, domain_a(), cfg())  # two buffers: never reached
    before, c0 = snapshot(s), counters(s)
    missing = str(tmp_path / "none.spv")
    with pytest.raises(RuntimeError, match="^Vulkan Turbid sampling shader is missing: "):
        vx._build_turbid_domain_vulkan(vk_context, s, missing, domain_b(), cfg())
    assert_same(snapshot(s), before)
    assert counters(s) == c0
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: allocation:3$"):
        batch(vk_context, s, [element(domain_a(), cfg(seed=2)), element(domain_b())])
    vx._set_turbid_commit_failure_vulkan(s, "table_stage")
    vx._set_turbid_commit_failure_vulkan(s, "")
    batch(vk_context, s, [element(domain_a(), cfg(seed=2)), element(domain_b())])
    assert counters(s)["commit_count"] == 2


def test_diagnostics_refuse_stale_ids_and_check_settings(vk_context, make):
    s, other = make(), make()
    d = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, domain_a(), cfg())
    stale = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
    for fn in (vx._turbid_domain_revisions_vulkan, vx._debug_turbid_domain_samples_vulkan):
        with pytest.raises(ValueError, match=f"^{stale}"):
            fn(other, d["domain_id"])
    with pytest.raises(ValueError, match=f"^{stale}"):
        vx._extend_turbid_samples_vulkan(vk_context, other, SAMPLER, d["domain_id"], cfg(budget=30))
    assert vx._preflight_turbid_sampling_vulkan(s, cfg(budget=512)) == vx.TURBID_MAX_SAMPLE_BUDGET
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: ultra$"):
        vx._preflight_turbid_sampling_vulkan(s, cfg(quality="ultra"))
    samples = vx._debug_turbid_domain_samples_vulkan(s, d["domain_id"])
    assert np.all(np.abs(np.linalg.norm(samples["normal"].astype(np.float64), axis=1) - 1) < 1e-5)


def test_a_commit_from_inside_a_request_is_refused_and_the_build_stands(vk_context, make):
    # The request's mapping access runs Python code that commits to the same scene: refused with the run-guard
    # error, and the outer build commits its own domain alone.
    from test_turbid_reentry import Hook, MappingArg

    s = make()
    inner = Hook(lambda: vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, domain_b(), cfg()))
    request = domain_a()
    key = next(iter(request))
    vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, MappingArg(request, inner, key), cfg())
    assert inner.fired and isinstance(inner.error, RuntimeError)
    assert str(inner.error) == "VulkanSceneManager: the scene cannot be changed while a run is using it"
    assert len(vx._debug_turbid_residency_vulkan(s)["domains"]) == 1
