"""Turbid domains on the NVIDIA lane (host provider): pools drawn by the sampling kernel equal the CPU lane's,
every changed domain is made resident in two device allocations behind numbered fault stages, the commit is all
or nothing under every stage (counters are live and count what a failed commit allocated and freed), unchanged
domains keep their buffers and generations, and the PTX file is read only when a pool must be drawn."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from test_turbid_domains import assert_same, domain_a, domain_b, domain_c, element, relations_for
from turbid_shapes import boxes_domain as req
from turbid_shapes import sampling_config as cfg

LABELS = ("backend", "executor", "residency", "domain_id")
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count"]


class Lane:
    """The _optix functions with the context and the sampling PTX bound."""

    def __init__(self, ctx, ptx_dir):
        self.ctx, self.ptx = ctx, str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")

    def scene(self):
        return vx.SceneManager(self.ctx)

    def sampled(self, name, s, *a, artifact=None):
        return getattr(vx, name + "_optix")(self.ctx, s, artifact or self.ptx, *a)

    def batch(self, s, elements, relations=None, artifact=None):
        return vx._build_turbid_domains_optix(self.ctx, s, artifact or self.ptx, elements, relations)

    def single(self, s, request, config, artifact=None):
        return vx._build_turbid_domain_optix(self.ctx, s, artifact or self.ptx, request, config)

    def extend(self, s, domain_id, config):
        return vx._extend_turbid_samples_optix(self.ctx, s, self.ptx, domain_id, config)


@pytest.fixture(scope="module")
def lane(optix_context, ptx_dir):
    return Lane(optix_context, ptx_dir)


def residency(s):
    return vx._debug_turbid_residency_optix(s)


def counters(s):
    return residency(s)["counters"]


def snapshot(s):
    """Everything the lane shows of its domains but the counters."""
    ids = [r["domain_id"] for r in residency(s)["domains"]]
    return dict(rows=residency(s)["domains"], relations=vx._debug_turbid_scene_relations_optix(s),
                lifecycle={i: vx._turbid_domain_revisions_optix(s, i) for i in ids},
                samples={i: vx._debug_turbid_domain_samples_optix(s, i) for i in ids})


def test_fresh_scene_then_batches_count_buffers_and_generations(lane):
    s = lane.scene()
    assert residency(s) == {"domains": [], "counters": dict.fromkeys(COUNTERS, 0)}
    out = lane.batch(s, [element(domain_a()), element(domain_b())])
    assert [(r["backend"], r["executor"], r["residency"]) for r in out] == [
        ("optix", "optix.cuda.turbid_domain", "optix.cuda.device")] * 2
    res = residency(s)
    assert [(r["resident_revision"], r["buffer_generation_id"]) for r in res["domains"]] == [(1, 1), (1, 2)]
    assert res["counters"] == dict(allocation_count=4, upload_count=4, free_count=0, generation_count=2,
                                   commit_count=1)
    lane.batch(s, [element(domain_a()), element(domain_b())], artifact="/nonexistent/never_read.ptx")
    again = residency(s)
    assert again["domains"] == res["domains"]
    assert again["counters"] == dict(res["counters"], commit_count=2)
    # Re-sampling one domain replaces its two buffers under the next generation.
    lane.batch(s, [element(domain_a(), cfg(seed=9)), element(domain_b())])
    third = residency(s)
    assert [(r["resident_revision"], r["buffer_generation_id"]) for r in third["domains"]] == [(2, 3), (1, 2)]
    assert third["counters"] == dict(allocation_count=6, upload_count=6, free_count=2, generation_count=3,
                                     commit_count=3)
    # New relations covering a only: b's buffers go; an empty batch with empty relations drops a's too.
    lane.batch(s, [element(domain_a(), cfg(seed=9))], relations_for(domain_a()))
    assert counters(s) == dict(allocation_count=6, upload_count=6, free_count=4, generation_count=3,
                               commit_count=4)
    assert lane.batch(s, [], relations_for()) == []
    assert residency(s) == {"domains": [], "counters": dict(
        allocation_count=6, upload_count=6, free_count=6, generation_count=3, commit_count=5)}


def test_pools_lifecycles_and_relations_equal_the_cpu_lane(lane):
    s, e = lane.scene(), vx.EmbreeSceneManager()
    elements = [element(domain_a(), cfg(budget=40, seed=3)), element(req(((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 1, 2)),
                                                                          key=44, first_component=50, medium=7))]
    got = lane.batch(s, elements)
    want = vx._build_turbid_domains_embree(e, elements)

    def strip(d):
        return {k: v for k, v in d.items() if k not in LABELS}

    for g, w in zip(got, want):
        assert strip(g) == strip(w)
        assert_same(vx._debug_turbid_domain_samples_optix(s, g["domain_id"]),
                    vx._debug_turbid_domain_samples_embree(e, w["domain_id"]))
    assert_same(vx._debug_turbid_scene_relations_optix(s), vx._debug_turbid_scene_relations_embree(e))
    steps = [("extend", lambda: (lane.extend(s, got[0]["domain_id"], cfg(budget=64, seed=3)),
                                 vx._extend_turbid_samples_embree(e, want[0]["domain_id"], cfg(budget=64, seed=3)))),
             ("single", lambda: (lane.single(s, domain_c(), cfg(budget=12)),
                                 vx._build_turbid_domain_embree(e, domain_c(), cfg(budget=12))))]
    for name, step in steps:
        g, w = step()
        assert strip(g) == strip(w), name
        assert_same(vx._debug_turbid_domain_samples_optix(s, g["domain_id"]),
                    vx._debug_turbid_domain_samples_embree(e, w["domain_id"]))


def operations(lane):
    return {
        "batch": lambda s: lane.batch(s, [element(domain_a(), cfg(seed=8)), element(domain_b())]),
        "single": lambda s: lane.single(s, domain_c(), cfg()),
        "extend": lambda s: lane.extend(s, residency(s)["domains"][0]["domain_id"], cfg(budget=32)),
    }


# Stage -> (allocations, uploads) the failed commit made first; each operation changes exactly one domain.
STAGES = {"packaging": (0, 0), "derived_prune_stage": (0, 0), "allocation:1": (0, 0), "allocation:2": (1, 0),
          "upload:1": (2, 0), "upload:2": (2, 1), "table_stage": (2, 2), "table_replace": (2, 2), "removal": (2, 2)}


@pytest.mark.parametrize("operation", ["batch", "single", "extend"])
@pytest.mark.parametrize("stage", list(STAGES))
def test_every_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(lane, stage, operation):
    s = lane.scene()
    lane.batch(s, [element(domain_a()), element(domain_b())])
    before, c0 = snapshot(s), counters(s)
    vx._set_turbid_commit_failure_optix(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        operations(lane)[operation](s)
    assert_same(snapshot(s), before)
    made, uploaded = STAGES[stage]
    assert counters(s) == dict(c0, allocation_count=c0["allocation_count"] + made,
                               upload_count=c0["upload_count"] + uploaded, free_count=c0["free_count"] + made)
    operations(lane)[operation](s)  # the stage fired once
    after = residency(s)
    assert after["counters"]["commit_count"] == 2 and after["counters"]["generation_count"] == 3
    assert after["counters"]["allocation_count"] == c0["allocation_count"] + made + 2
    assert sorted(r["buffer_generation_id"] for r in after["domains"])[-1] == 3


def test_unreached_numbered_stage_stays_armed_and_a_missing_ptx_changes_nothing(lane, tmp_path):
    s = lane.scene()
    vx._set_turbid_commit_failure_optix(s, "upload:3")
    lane.single(s, domain_a(), cfg())  # two uploads: never reached
    before, c0 = snapshot(s), counters(s)
    missing = str(tmp_path / "none.ptx")
    with pytest.raises(RuntimeError, match="^OptiX Turbid sampling PTX is missing: .*none.ptx. No fallback"):
        lane.single(s, domain_b(), cfg(), artifact=missing)
    assert_same(snapshot(s), before)
    assert counters(s) == c0
    with pytest.raises(RuntimeError, match="^Injected OptiX Turbid commit failure: upload:3$"):
        lane.batch(s, [element(domain_a(), cfg(seed=2)), element(domain_b())])
    vx._set_turbid_commit_failure_optix(s, "table_stage")
    vx._set_turbid_commit_failure_optix(s, "")
    lane.batch(s, [element(domain_a(), cfg(seed=2)), element(domain_b())])
    assert counters(s)["commit_count"] == 2


def test_diagnostics_refuse_stale_ids_and_check_settings(lane):
    s, other = lane.scene(), lane.scene()
    d = lane.single(s, domain_a(), cfg())
    stale = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
    for fn in (vx._turbid_domain_revisions_optix, vx._debug_turbid_domain_samples_optix):
        with pytest.raises(ValueError, match=f"^{stale}"):
            fn(other, d["domain_id"])
    with pytest.raises(ValueError, match=f"^{stale}"):
        lane.extend(other, d["domain_id"], cfg(budget=30))
    assert vx._preflight_turbid_sampling_optix(s, cfg(budget=512)) == vx.TURBID_MAX_SAMPLE_BUDGET
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: ultra$"):
        vx._preflight_turbid_sampling_optix(s, cfg(quality="ultra"))
    with pytest.raises(TypeError):
        vx._debug_turbid_residency_optix(vx.EmbreeSceneManager())
    samples = vx._debug_turbid_domain_samples_optix(s, d["domain_id"])
    assert np.all(np.abs(np.linalg.norm(samples["normal"].astype(np.float64), axis=1) - 1) < 1e-5)


def test_a_commit_from_inside_a_request_is_refused_and_the_build_stands(lane):
    # The request's mapping access runs Python code that commits to the same scene: refused with the run-guard
    # error, and the outer build commits its own domain alone.
    from test_turbid_reentry import Hook, MappingArg

    s = lane.scene()
    inner = Hook(lambda: lane.single(s, domain_b(), cfg()))
    request = domain_a()
    key = next(iter(request))
    lane.single(s, MappingArg(request, inner, key), cfg())
    assert inner.fired and isinstance(inner.error, RuntimeError)
    assert str(inner.error) == "SceneManager: the scene cannot be changed while a run is using it"
    assert len(residency(s)["domains"]) == 1
