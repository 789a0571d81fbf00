"""TurbidFields on the NVIDIA lane (host provider): the same fields, dumps and lookups as the CPU lane on the same
domain and state, every changed field made resident behind numbered fault stages (all or nothing, retry succeeds),
the instance-map budget, the lifecycle of resident fields under later commits, and the refusals."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from test_turbid_domains import assert_same
from test_turbid_states_fields import BUDGET, STALE_FIELD, TEMPERATURE, state_dict
from turbid_shapes import FIELD_DUMP_KEYS, boxes_domain, sampling_config

IDS = ("field_id", "state_id", "domain_id", "backend", "executor")
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "gs"}
BOXES = ((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 1, 1))


def varied_state(n, seed=6):
    rng = np.random.default_rng(seed)
    st = state_dict(n, value=lambda f, side, j: 0.1 * j + (1.0 if side == "sunlit" else 0.0))
    st["p_sun"] = rng.uniform(0, 1, n).astype(np.float32)
    for side in ("sunlit", "shaded"):
        st[side]["temperature"] = rng.uniform(280, 320, n).astype(np.float32)
    return st


@pytest.fixture(scope="module")
def make(optix_context, ptx_dir):
    ptx = str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")

    def lanes(budget=96, seed=3, boxes=BOXES, scene=None, instance=False):
        request, config = boxes_domain(boxes, key=7), sampling_config(budget=budget, per_cell=8, seed=seed)
        s = scene or vx.SceneManager(optix_context)
        if instance:
            g = vx.make_ground_plane(1.0, 1.0, 1)
            s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0))
        d = vx._build_turbid_domains_optix(optix_context, s, ptx, [dict(request=request, config=config)])[0]
        e = vx.EmbreeSceneManager()
        c = vx._build_turbid_domains_embree(e, [dict(request=request, config=config)])[0]
        return s, d["domain_id"], e, c["domain_id"], d["sample_count"]
    return lanes


def residency(s):
    return vx._debug_turbid_field_residency_optix(s)


def counters(r):
    return tuple(r[k] for k in ("allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
                                "device_assembly_count", "device_lookup_count"))


def test_fields_dumps_and_lookups_equal_the_cpu_lane(make):
    s, d, e, c, n = make()
    st = varied_state(n)
    token, ctoken = vx._build_turbid_state_optix(s, d, st), vx._build_turbid_state_embree(e, c, st)
    f = vx._build_turbid_field_optix(s, token, CHANNELS, BUDGET)
    g = vx._build_turbid_field_embree(e, ctoken, CHANNELS, BUDGET)
    assert (f["backend"], f["workflow"], f["executor"], f["native"]) == (
        "optix", "turbid_field_assembly", "optix.cuda.turbid_field", True)
    assert {k: v for k, v in f.items() if k not in IDS} == {k: v for k, v in g.items() if k not in IDS}
    assert residency(s)["fields"] == [dict(field_id=f["field_id"], domain_id=d, field_revision=1,
                                           buffer_generation_id=1)]
    assert counters(residency(s)) == (3, 2, 0, 1, 1, 1, 0)
    assert vx._build_turbid_field_optix(s, token, CHANNELS, BUDGET) == f  # unchanged: committed, nothing built
    assert counters(residency(s)) == (3, 2, 0, 1, 2, 1, 0)
    dump, want = vx._debug_turbid_field_optix(s, f), vx._debug_turbid_field_embree(e, g)
    assert list(dump) == list(want) == FIELD_DUMP_KEYS
    for k in ("cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
              "max_leaf_samples", "ancestor_fallback_count", "resident_bytes", "fallback_probe_position",
              "fallback_probe_normal", "spectral_band_count", "spectral_source_front", "spectral_source_back"):
        assert_same(dump[k], want[k])
    assert dump["integrated_source"] == pytest.approx(want["integrated_source"], rel=1e-5)
    assert (dump["buffer_generation_id"], dump["commit_count"]) == (1, 2)
    # Each sample's own point and normal, and points spread over both boxes, for the three channels.
    pool = vx._debug_turbid_domain_samples_optix(s, d)
    rng = np.random.default_rng(2)
    # Other points of each owner's box with normals of that owner's samples (populated at its root).
    i = rng.integers(0, n, 60)
    left = pool["position"][:, 0] < 1.5
    j = np.array([rng.choice(np.flatnonzero(left == left[k])) for k in i])
    spread = (np.floor(pool["position"][i]) + rng.uniform(0.05, 0.95, (60, 3))).astype(np.float32)
    for positions, normals in ((pool["position"], pool["normal"]), (spread, pool["normal"][j])):
        for kind in ("source", "direct", "diffuse"):
            got = vx._lookup_turbid_field_optix(s, f, positions, normals, kind)
            ref = vx._lookup_turbid_field_embree(e, g, positions, normals, kind)
            assert got["field_token"] is f
            assert (got["backend"], got["workflow"], got["executor"]) == (
                "optix", "turbid_field_lookup", "optix.cuda.turbid_field_lookup")
            np.testing.assert_allclose(got["values"], ref["values"], rtol=2e-6)
            np.testing.assert_array_equal(got["matched_depth"], ref["matched_depth"])
            np.testing.assert_array_equal(got["fallback_depth"], ref["fallback_depth"])
    assert residency(s)["device_lookup_count"] == 3 * (n + 60)
    if dump["ancestor_fallback_count"]:
        q = vx._lookup_turbid_field_optix(s, f, np.array([dump["fallback_probe_position"]], np.float32),
                                          np.array([dump["fallback_probe_normal"]], np.float32), "direct")
        assert q["fallback_depth"][0] < q["matched_depth"][0]
    # No points: the token is read, not proven.
    looked = residency(s)["device_lookup_count"]
    empty = vx._lookup_turbid_field_optix(s, dict(f, field_revision=9), np.zeros((0, 3)), np.zeros((0, 3)), "source")
    assert empty["values"].shape == (0,) and residency(s)["device_lookup_count"] == looked


# Stage -> (allocations, uploads, device assemblies) the failed field commit made first (no instances, no spectral
# source).
STAGES = {"field_packaging": (0, 0, 0), "field_allocation:1": (0, 0, 0), "field_allocation:2": (1, 0, 0),
          "field_allocation:3": (2, 0, 0), "field_upload:1": (3, 0, 0), "field_upload:2": (3, 1, 0),
          "field_assembly": (3, 2, 0), "field_table_stage": (3, 2, 1), "field_table_replace": (3, 2, 1),
          "field_removal": (3, 2, 1)}


@pytest.mark.parametrize("stage", list(STAGES))
def test_every_field_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(make, stage):
    s, d, _, _, n = make(budget=32)
    token = vx._build_turbid_state_optix(s, d, varied_state(n))
    f = vx._build_turbid_field_optix(s, token, TEMPERATURE, BUDGET)
    pool = vx._debug_turbid_domain_samples_optix(s, d)
    values = vx._lookup_turbid_field_optix(s, f, pool["position"], pool["normal"], "source")["values"]
    before, dump = residency(s), vx._debug_turbid_field_optix(s, f)
    vx._set_turbid_commit_failure_optix(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vx._build_turbid_field_optix(s, token, TEMPERATURE, BUDGET + 8)
    made, uploaded, assembled = STAGES[stage]
    moved = dict(allocation_count=before["allocation_count"] + made, upload_count=before["upload_count"] + uploaded,
                 free_count=before["free_count"] + made,
                 device_assembly_count=before["device_assembly_count"] + assembled)
    assert_same(residency(s), dict(before, **moved))
    assert_same(vx._debug_turbid_field_optix(s, f), dict(dump, **moved))
    again = vx._lookup_turbid_field_optix(s, f, pool["position"], pool["normal"], "source")["values"]
    np.testing.assert_array_equal(again, values)  # the live field still answers
    g = vx._build_turbid_field_optix(s, token, TEMPERATURE, BUDGET + 8)
    assert (g["field_id"], g["field_revision"]) == (f["field_id"], 2)
    r = residency(s)
    assert r["fields"][0]["buffer_generation_id"] == 2 and r["free_count"] == before["free_count"] + made + 3
    with pytest.raises(ValueError, match="^" + STALE_FIELD):
        vx._lookup_turbid_field_optix(s, f, pool["position"][:1], pool["normal"][:1], "source")


def test_instance_map_budget_and_its_stages(make):
    s, d, _, _, n = make(budget=32, instance=True)
    token = vx._build_turbid_state_optix(s, d, varied_state(n))
    f = vx._build_turbid_field_optix(s, token, TEMPERATURE, BUDGET)
    assert counters(residency(s))[:2] == (4, 3)  # cells, bounds, bins, instance map; their uploads
    exact = vx._debug_turbid_field_optix(s, f)["resident_bytes"] + 4
    with pytest.raises(ValueError, match="^OptiX Turbid observation field exceeds its hard resident memory budget$"):
        vx._build_turbid_field_optix(s, token, TEMPERATURE, exact - 1)
    assert residency(s)["fields"][0]["field_revision"] == 1 and counters(residency(s))[:3] == (7, 5, 3)
    for stage, made, uploaded in (("field_allocation:4", 3, 2), ("field_upload:3", 4, 2)):
        vx._set_turbid_commit_failure_optix(s, stage)
        before = residency(s)
        with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
            vx._build_turbid_field_optix(s, token, TEMPERATURE, exact)
        after = residency(s)
        assert (after["allocation_count"] - before["allocation_count"], after["upload_count"] - before["upload_count"],
                after["free_count"] - before["free_count"]) == (made, uploaded, made)
    assert vx._build_turbid_field_optix(s, token, TEMPERATURE, exact)["field_revision"] == 2


def test_resident_fields_follow_state_and_domain_commits(make):
    s, d, _, _, n = make(budget=32)
    st = varied_state(n)
    token = vx._build_turbid_state_optix(s, d, st)
    f = vx._build_turbid_field_optix(s, token, TEMPERATURE, BUDGET)
    vx._build_turbid_state_optix(s, d, st)  # a state commit that leaves the field's state as it is
    assert residency(s)["fields"][0]["field_id"] == f["field_id"]
    vx._debug_turbid_field_optix(s, f)
    make(budget=32, seed=9, scene=s)  # re-sampling the domain drops its state and field
    r = residency(s)
    assert r["fields"] == [] and r["free_count"] == 3
    with pytest.raises(ValueError, match="^" + STALE_FIELD):
        vx._debug_turbid_field_optix(s, f)


def test_refusals(make, optix_context):
    s, d, _, _, n = make(budget=32)
    token = vx._build_turbid_state_optix(s, d, varied_state(n))
    f = vx._build_turbid_field_optix(s, token, TEMPERATURE, BUDGET)
    up = np.float32([[0, 0, 1]])
    inside = np.float32([[0.5, 0.5, 0.5]])
    cases = [
        (lambda: vx._build_turbid_field_optix(s, token, TEMPERATURE, 0), ValueError,
         "Turbid field memory budget must be positive"),
        (lambda: vx._build_turbid_field_optix(s, token, {"source": "gs", "diffuse": "gs"}, 0), ValueError,
         "Turbid field channels are missing direct"),
        (lambda: vx._build_turbid_thermal_source_optix(s, token, np.float32([1e4]), np.float32([0.9]), BUDGET),
         ValueError, "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state "
                     "token"),
        (lambda: vx._build_turbid_sif_source_optix(s, token, np.float32([740]), np.float32([550]),
                                                   np.ones((1, 1), np.float32), np.ones((1, 1), np.float32), BUDGET),
         ValueError, "Turbid SIF source requires a static physiology state token"),
        (lambda: vx._lookup_turbid_field_optix(s, f, inside, up, "Source"), ValueError,
         "unknown Turbid field source kind: Source"),
        (lambda: vx._lookup_turbid_field_optix(s, f, inside[:, :2], up[:, :2], "source"), ValueError,
         "Turbid field lookup positions/normals must be matching [N,3] arrays"),
        (lambda: vx._lookup_turbid_field_optix(s, f, inside, up * 0, "source"), ValueError,
         "Turbid field lookup normal must be non-zero"),
        (lambda: vx._lookup_turbid_field_optix(s, f, inside + 10, up, "source"), ValueError,
         "Turbid field lookup is outside every field owner"),
        (lambda: vx._lookup_turbid_field_optix(s, f, inside, up, "source", owner_ids=[1]), ValueError,
         "Turbid field lookup selector requires owner, medium, and resolved alias arrays"),
        (lambda: vx._lookup_turbid_field_optix(s, dict(f, field_revision=2), inside, up, "source"), ValueError,
         STALE_FIELD),
        (lambda: vx._debug_turbid_field_optix(s, dict(f, field_id=f["field_id"] + 99)), ValueError, STALE_FIELD),
        (lambda: vx._build_turbid_field_optix(vx.EmbreeSceneManager(), token, TEMPERATURE, BUDGET), TypeError, None),
        (lambda: vx._build_turbid_field_optix(vx.SceneManager(optix_context), token, TEMPERATURE, BUDGET), ValueError,
         None),
    ]
    before = residency(s)
    for call, error, text in cases:
        with pytest.raises(error) as e:
            call()
        if text is not None:
            assert str(e.value) == text
    assert counters(residency(s))[:6] == counters(before)[:6]
    # A bin empty up to the root is refused with the device text; the CPU lane refuses it with its own.
    pool = vx._debug_turbid_domain_samples_optix(s, d)
    directions = [np.float32([[np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)]])
                  for t in np.linspace(0.1, 1.5, 4) for p in np.linspace(0.2, 6.1, 8)]
    refused = 0
    for q in directions:
        try:
            vx._lookup_turbid_field_optix(s, f, pool["position"][:1], q, "source")
        except ValueError as err:
            assert str(err) == "Turbid field lookup has no populated spatial/orientation ancestor"
            refused += 1
    assert 0 < refused < len(directions)
