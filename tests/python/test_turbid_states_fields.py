"""TurbidStates and TurbidFields of the CPU lane from Python: state dictionaries and tokens, aggregation against
the formulas, residency counters, field build and lookup, diagnostics, the fault-stage table and refusals."""
import _thread
import functools
import operator

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from turbid_shapes import boxes_domain
from turbid_shapes import sampling_config

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
TOKEN_KEYS = ["state_id", "domain_id", "stage", "workflow_revision", "domain_revision", "geometry_revision",
              "transport_revision", "property_revision", "illumination_revision", "microclimate_revision",
              "sampling_revision", "state_revision"]
STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
STALE_FIELD = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
BUDGET = 1 << 22
TEMPERATURE = {"source": "temperature", "direct": "temperature", "diffuse": "temperature"}


def scene_with_domain(boxes=((0.0, 0.0, 0.0, 1.0, 1.0, 1.0),), budget=16, per_cell=4, key=7, theta=4):
    s = vx.EmbreeSceneManager()
    request = boxes_domain(boxes, key=key)
    h = vx._build_turbid_domains_embree(
        s, [dict(request=request, config=sampling_config(budget=budget, per_cell=per_cell, theta=theta))])[0]
    return s, h["domain_id"], h["sample_count"]


def state_dict(n, p_sun=0.5, value=lambda name, side, j: 0.0, converged=1):
    sides = {}
    for side in ("sunlit", "shaded"):
        d = {f: np.array([value(f, side, j) for j in range(n)], np.float32) for f in FIELDS}
        d["converged"] = np.full(n, converged, np.uint8)
        sides[side] = d
    return {"p_sun": np.full(n, p_sun, np.float32), **sides}


def temperatures(n, base=290.0):
    return state_dict(n, value=lambda f, side, j: base + j % 5 + (2.0 if side == "sunlit" else 0.0)
                      if f == "temperature" else 0.1 * j)


def samples(s, domain_id):
    return vx._debug_turbid_domain_samples_embree(s, domain_id)


def test_state_tokens_revisions_and_residency():
    s, d, n = scene_with_domain()
    empty = vx._debug_turbid_state_residency_embree(s)
    assert empty == {"states": [], "allocation_count": 0, "upload_count": 0, "free_count": 0, "generation_count": 0,
                     "commit_count": 0, "aggregate_download_count": 0, "sample_download_count": 0,
                     "device_reduction_count": 0}
    t1 = vx._build_turbid_state_embree(s, d, temperatures(n))
    assert list(t1) == TOKEN_KEYS + ["backend", "workflow", "executor", "native"]
    assert (t1["stage"], t1["state_revision"], t1["workflow_revision"]) == ("generic", 1, 1)
    assert (t1["backend"], t1["workflow"], t1["executor"]) == ("embree", "turbid_state_residency",
                                                               "embree.cpp.turbid_state")
    assert vx._build_turbid_state_embree(s, d, temperatures(n)) == t1
    r = vx._debug_turbid_state_residency_embree(s)
    assert r["states"] == [dict(state_id=t1["state_id"], domain_id=d, state_revision=1, buffer_generation_id=1)]
    assert (r["generation_count"], r["commit_count"]) == (1, 2)
    t2 = vx._build_turbid_state_embree(s, d, temperatures(n, 291.0))
    assert (t2["state_id"], t2["state_revision"]) == (t1["state_id"], 2)
    with pytest.raises(ValueError, match="^" + STALE_STATE):
        vx._aggregate_turbid_state_embree(s, t1, ["temperature"], "components", None)
    # Another scene manager's functions refuse the token.
    other, _, _ = scene_with_domain(key=8)
    with pytest.raises(ValueError, match="^" + STALE_STATE):
        vx._aggregate_turbid_state_embree(other, t2, ["temperature"], "components", None)


def test_aggregation_matches_the_formulas_and_gathers_samples():
    s, d, n = scene_with_domain(boxes=((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 1, 1)))
    rng = np.random.default_rng(4)
    p = rng.uniform(0, 1, n).astype(np.float32)
    sun = rng.uniform(280, 320, n).astype(np.float32)
    shade = rng.uniform(280, 320, n).astype(np.float32)
    st = state_dict(n)
    st["p_sun"] = p
    st["sunlit"]["temperature"], st["shaded"]["temperature"] = sun, shade
    st["shaded"]["converged"][::3] = 0
    token = vx._build_turbid_state_embree(s, d, st)
    r = vx._aggregate_turbid_state_embree(s, token, ["temperature", "apar"], "components", None)
    assert r["state_token"] is token
    assert list(r) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    pool = samples(s, d)
    w = pool["weight"].astype(np.float64)
    off = pool["owner_offsets"]
    for g, group in enumerate(r["groups"]):
        sl = slice(int(off[g]), int(off[g + 1]))
        a = w[sl] / w[sl].sum()
        pp, sv, hv = p[sl].astype(np.float64), sun[sl].astype(np.float64), shade[sl].astype(np.float64)
        P = (a * pp).sum()
        M = (a * (pp * sv + (1 - pp) * hv)).sum()
        Q = (a * (pp * sv ** 2 + (1 - pp) * hv ** 2)).sum()
        t = group["fields"]["temperature"]
        assert list(group["fields"]) == ["temperature", "apar"]
        assert group["leaf_area"] == pytest.approx(w[sl].sum(), rel=1e-12)
        assert group["support"] == sl.stop - sl.start
        assert group["converged"] == int(np.count_nonzero(st["shaded"]["converged"][sl]))
        assert group["p_sun"] == pytest.approx(P, rel=1e-12)
        assert t["mean"] == pytest.approx(M, rel=1e-12)
        assert t["sunlit_mean"] == pytest.approx((a * pp * sv).sum() / P, rel=1e-12)
        assert t["shaded_mean"] == pytest.approx((a * (1 - pp) * hv).sum() / (1 - P), rel=1e-12)
        assert t["second_moment"] == pytest.approx(Q, rel=1e-12)
        assert t["variance"] == pytest.approx(Q - M * M, rel=1e-6)
    ids = pool["sample_id"][[3, 0, 3]]
    r = vx._aggregate_turbid_state_embree(s, token, ["temperature"], "samples", list(ids))
    np.testing.assert_array_equal(r["samples"]["sample_id"], ids)
    np.testing.assert_array_equal(r["samples"]["p_sun"], p[[3, 0, 3]])
    np.testing.assert_array_equal(r["samples"]["temperature"]["sunlit"], sun[[3, 0, 3]])
    counts = vx._debug_turbid_state_residency_embree(s)
    assert (counts["aggregate_download_count"], counts["sample_download_count"]) == (1, 1)


@pytest.mark.parametrize("values,weights,expected", [
    ([1, 2, 3, 4], [1, 1, 1, 1], (2.5, 7.5, 1.25)), ([5], [2], (5.0, 25.0, 0.0)), ([-3, 1], [1, 3], (0.0, 3.0, 3.0))])
def test_weighted_reduction(values, weights, expected):
    r = vx._test_turbid_weighted_reduction_embree(vx.EmbreeSceneManager(), values, weights)
    w = np.array(weights, np.float64) / np.sum(weights)
    mean = float((w * values).sum())
    assert (mean, float((w * np.square(values)).sum())) == pytest.approx(expected[:2])
    assert (r["mean"], r["second_moment"], r["variance"]) == pytest.approx(expected)
    assert r["sunlit_mean"] == r["shaded_mean"] == r["mean"]
    assert r["workflow"] == "turbid_state_weighted_reduction_test"


def test_field_build_lookup_and_diagnostics():
    s, d, n = scene_with_domain(budget=64, per_cell=8)
    token = vx._build_turbid_state_embree(s, d, temperatures(n))
    f = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET)
    assert (f["field_revision"], f["orientation_theta_bins"], f["orientation_phi_bins"]) == (1, 4, 8)
    assert (f["workflow"], f["executor"]) == ("turbid_field_assembly", "embree.cpp.turbid_field")
    assert vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET) == f
    res = vx._debug_turbid_field_residency_embree(s)
    assert (res["generation_count"], res["commit_count"]) == (1, 2)
    dump = vx._debug_turbid_field_embree(s, f)
    assert dump["cell_count"] > 1 and dump["morton_code"][0] == 0 and dump["parent_index"][0] == 2**32 - 1
    assert dump["owner_cell_offsets"].tolist() == [0, dump["cell_count"]]
    assert dump["buffer_generation_id"] == 1 and dump["spectral_band_count"] == 0
    assert not dump["spectral_source_resident"] and dump["spectral_source_front"].size == 0
    # Each sample's own position and normal: its own leaf, populated bin; the channel mean of that bin.
    pool = samples(s, d)
    r = vx._lookup_turbid_field_embree(s, f, pool["position"], pool["normal"], "source")
    assert r["field_token"] is f
    np.testing.assert_array_equal(r["matched_depth"], r["fallback_depth"])
    assert np.all(r["matched_depth"] == r["matched_depth"].max()) or r["matched_depth"].max() > 0
    assert np.all((r["values"] >= 290) & (r["values"] <= 297))
    # The probe falls back to a shallower cell.
    if dump["ancestor_fallback_count"]:
        q = vx._lookup_turbid_field_embree(s, f, np.array([dump["fallback_probe_position"]]),
                                           np.array([dump["fallback_probe_normal"]]), "direct")
        assert q["fallback_depth"][0] < q["matched_depth"][0]
    # A budget change: same id, next revision; the old token is stale.
    g = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET + 1)
    assert (g["field_id"], g["field_revision"]) == (f["field_id"], 2)
    with pytest.raises(ValueError, match="^" + STALE_FIELD):
        vx._lookup_turbid_field_embree(s, f, pool["position"][:1], pool["normal"][:1], "source")
    # A new state revision makes the field's state stale.
    vx._build_turbid_state_embree(s, d, temperatures(n, 300.0))
    with pytest.raises(ValueError, match="^" + STALE_FIELD):
        vx._debug_turbid_field_embree(s, g)
    assert vx._debug_turbid_field_residency_embree(s)["fields"] == []


def test_overlapping_owners_need_a_selector():
    s, d, n = scene_with_domain(boxes=((0, 0, 0, 2, 1, 1), (1, 0, 0, 3, 1, 1)))
    token = vx._build_turbid_state_embree(s, d, temperatures(n))
    f = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET)
    rel = vx._debug_turbid_scene_relations_embree(s)
    pool = samples(s, d)
    point, up = np.array([[1.5, 0.5, 0.5]], np.float32), pool["normal"][n - 1:]
    with pytest.raises(ValueError, match="ambiguous without a stable owner/medium selector"):
        vx._lookup_turbid_field_embree(s, f, point, up, "source")
    with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
        vx._lookup_turbid_field_embree(s, f, point + 10, up, "source")
    # A large batch is refused for its first refused point in order, whichever refusal follows it.
    rng = np.random.default_rng(3)
    batch = np.column_stack([rng.uniform(0.05, 0.95, 5000), rng.uniform(0.05, 0.95, 5000),
                             rng.uniform(0.05, 0.95, 5000)]).astype(np.float32)
    normals = np.repeat(pool["normal"][:1], 5000, axis=0)  # a normal of the first owner, which holds the batch
    one_by_one = [vx._lookup_turbid_field_embree(s, f, batch[i:i + 1], normals[:1], "source")["values"][0]
                  for i in range(0, 5000, 250)]
    assert list(vx._lookup_turbid_field_embree(s, f, batch, normals, "source")["values"][::250]) == one_by_one
    for first, then, error in ((point + 10, point, "outside every field owner"), (point, point + 10, "ambiguous")):
        bad = batch.copy()
        bad[3100], bad[4200], bad[4900] = first[0], then[0], then[0]
        with pytest.raises(ValueError, match=error):
            vx._lookup_turbid_field_embree(s, f, bad, normals, "source")
    owner = rel["owners"][1]
    r = vx._lookup_turbid_field_embree(s, f, point, up, "source", owner_ids=[owner["owner_id"]],
                                       medium_ids=[owner["medium_id"]], resolved_alias_medium_ids=[2**64 - 1])
    assert r["values"].shape == (1,)


STATE_STAGES = ["state_packaging", "derived_prune_stage"]
FIELD_STAGES = ["field_packaging", "field_table_stage", "field_table_replace", "field_removal"]


def everything(s, d, field=None):
    out = dict(states=vx._debug_turbid_state_residency_embree(s), fields=vx._debug_turbid_field_residency_embree(s),
               domains=vx._debug_turbid_residency_embree(s))
    if field is not None:
        out["dump"] = vx._debug_turbid_field_embree(s, field)
    return out


def same(a, b):
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            same(a[k], b[k])
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    else:
        assert a == b


@pytest.mark.parametrize("stage", STATE_STAGES + FIELD_STAGES)
def test_every_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(stage):
    s, d, n = scene_with_domain()
    token = vx._build_turbid_state_embree(s, d, temperatures(n))
    field = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET)
    before = everything(s, d, field)
    vx._set_turbid_commit_failure_embree(s, stage)
    if stage in STATE_STAGES:
        call = lambda: vx._build_turbid_state_embree(s, d, temperatures(n, 300.0))  # noqa: E731
    else:
        call = lambda: vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET + 8)  # noqa: E731
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + stage + "$"):
        call()
    same(everything(s, d, field), before)
    result = call()
    assert result["state_revision" if stage in STATE_STAGES else "field_revision"] == 2


def test_ctrl_c_pending_when_a_field_build_starts_stops_it_and_commits_nothing():
    # Ctrl-C is tripped and the build called in one C-level step (map drives both calls, so no bytecode runs in
    # between and the interpreter cannot handle the signal first): only the build's own check can see it.
    s, d, n = scene_with_domain(budget=64)
    token = vx._build_turbid_state_embree(s, d, temperatures(n))
    field = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET)
    before = everything(s, d, field)
    build = functools.partial(vx._build_turbid_field_embree, s, token, TEMPERATURE, BUDGET + 8)
    with scenes.ctrl_c_handled(), pytest.raises(KeyboardInterrupt):
        list(map(operator.call, [_thread.interrupt_main, build]))
    assert vx._debug_turbid_field_residency_embree(s) == before["fields"]
    same(everything(s, d, field), before)
    assert build()["field_revision"] == 2


BAD_STATES = [
    (lambda n: {"p_sun": np.zeros(n)}, ValueError, "Turbid state requires p_sun, sunlit, and shaded SoA values"),
    (lambda n: {**state_dict(n), "p_sun": np.zeros(n - 1)}, ValueError, "p_sun must be a one-dimensional sample array"),
    (lambda n: {**state_dict(n), "p_sun": np.zeros((n, 1))}, ValueError, "p_sun must be a one-dimensional sample array"),
    (lambda n: {**state_dict(n), "sunlit": {k: v for k, v in state_dict(n)["sunlit"].items() if k != "converged"}},
     ValueError, "sunlit Turbid state is missing converged"),
    (lambda n: {**state_dict(n), "shaded": {**state_dict(n)["shaded"], "gs": np.zeros(n + 1)}}, ValueError,
     r"shaded\.gs must be a one-dimensional sample array"),
    (lambda n: state_dict(n, converged=2), ValueError, "Turbid convergence flag must be zero or one"),
    (lambda n: state_dict(n, p_sun=1.5), ValueError, r"p_sun must be within \[0, 1\]"),
    (lambda n: state_dict(n, p_sun=np.nan), ValueError, r"p_sun must be within \[0, 1\]"),
    (lambda n: state_dict(n, value=lambda f, side, j: np.inf if f == "an" else 0.0), ValueError,
     "non-finite Turbid state field: an"),
    (lambda n: {**state_dict(n), "sunlit": 5}, TypeError, "not iterable"),
]


@pytest.mark.parametrize("make,error,text", BAD_STATES)
def test_bad_state_dictionaries_are_refused_and_commit_nothing(make, error, text):
    s, d, n = scene_with_domain()
    with pytest.raises(error, match=text):
        vx._build_turbid_state_embree(s, d, make(n))
    assert vx._debug_turbid_state_residency_embree(s)["commit_count"] == 0


def test_lists_and_booleans_are_accepted_and_other_refusals():
    s, d, n = scene_with_domain()
    st = state_dict(n)
    st["p_sun"] = [0.0] * (n - 1) + [1.0]
    st["sunlit"]["converged"] = np.ones(n, bool)
    token = vx._build_turbid_state_embree(s, d, st)
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        vx._build_turbid_state_embree(s, d + 1000, st)
    cases = [
        (lambda: vx._aggregate_turbid_state_embree(s, token, ["temperature", "temperature"], "components", None),
         ValueError, "duplicate Turbid aggregation field"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, "apar", "components", None), ValueError,
         "unknown Turbid state field: a$"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, [], "components", None), ValueError,
         "Turbid aggregation fields cannot be empty"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, ["An"], "components", None), ValueError,
         "unknown Turbid state field: An"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, ["gs"], "Components", None), ValueError,
         "Turbid diagnostics must be 'components' or 'samples'"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, ["gs"], "samples", None), ValueError,
         "sample diagnostics require explicit requested sample IDs"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, ["gs"], "components", [1]), ValueError,
         "requested sample IDs require diagnostics='samples'"),
        (lambda: vx._aggregate_turbid_state_embree(s, token, ["gs"], "samples", [12345]), ValueError,
         "requested Turbid diagnostic sample ID is not resident"),
        (lambda: vx._aggregate_turbid_state_embree(s, {**token, "stage": "physiology"}, ["gs"], "components", None),
         ValueError, "reserved Turbid workflow stage"),
        (lambda: vx._aggregate_turbid_state_embree(s, {**token, "state_revision": 0}, ["gs"], "components", None),
         ValueError, "state revision must be non-zero"),
        (lambda: vx._aggregate_turbid_state_embree(s, {k: v for k, v in token.items() if k != "sampling_revision"},
                                                   ["gs"], "components", None), KeyError, "sampling_revision"),
        (lambda: vx._build_turbid_field_embree(s, token, {"source": "gs", "direct": "gs"}, 0), ValueError,
         "Turbid field channels are missing diffuse"),
        (lambda: vx._build_turbid_field_embree(s, token, TEMPERATURE, 0), ValueError,
         "Turbid field memory budget must be positive"),
        (lambda: vx._build_turbid_field_embree(s, token, TEMPERATURE, 1639), ValueError,
         "Turbid field memory budget cannot hold mandatory roots"),
        (lambda: vx._build_turbid_thermal_source_embree(s, token, np.array([1e4], np.float32),
                                                        np.array([0.9], np.float32), BUDGET), ValueError,
         "requires a temperature-bearing static physiology or energy_balance state token"),
        (lambda: vx._build_turbid_sif_source_embree(s, token, np.array([700], np.float32), np.array([500], np.float32),
                                                    np.ones((1, 1), np.float32), np.ones((1, 1), np.float32), BUDGET),
         ValueError, "Turbid SIF source requires a static physiology state token"),
        (lambda: vx._test_turbid_weighted_reduction_embree(s, [], []), ValueError,
         "weighted Turbid reduction requires equally-sized values/weights"),
        (lambda: vx._test_turbid_weighted_reduction_embree(s, [1.0, np.inf], [1, 1]), ValueError,
         "weighted Turbid reduction input must be finite and positive"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()


def test_lookup_refusals():
    s, d, n = scene_with_domain()
    token = vx._build_turbid_state_embree(s, d, temperatures(n))
    f = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET)
    p, q = np.full((1, 3), 0.5, np.float32), np.array([[0, 0, 1]], np.float32)
    # No points: the token is still proven.
    none = np.zeros((0, 3), np.float32)
    empty = vx._lookup_turbid_field_embree(s, f, none, none, "source")
    assert empty["values"].shape == empty["matched_depth"].shape == empty["fallback_depth"].shape == (0,)
    for made_up in ({**f, "field_revision": 9}, {**f, "field_id": f["field_id"] + 1}, {**f, "state_revision": 2}):
        with pytest.raises(ValueError, match="^" + STALE_FIELD.replace(".", "\\.")):
            vx._lookup_turbid_field_embree(s, made_up, none, none, "source")
    cases = [
        (dict(positions=np.zeros((1, 2))), "Turbid field lookup positions/normals must be matching \\[N,3\\] arrays"),
        (dict(positions=np.full((1, 3), np.nan)), "Turbid field lookup position/normal must be finite"),
        (dict(normals=np.zeros((1, 3))), "Turbid field lookup normal must be non-zero"),
        (dict(kind="Source"), "unknown Turbid field source kind: Source"),
        (dict(owner_ids=[1]), "Turbid field lookup selector requires owner, medium, and resolved alias arrays"),
        (dict(owner_ids=[1, 2], medium_ids=[1, 2], resolved_alias_medium_ids=[3, 3]),
         "Turbid field lookup selector arrays must match query count"),
        (dict(owner_ids=[0], medium_ids=[1], resolved_alias_medium_ids=[3]),
         "Turbid field owner selection requires stable owner and medium IDs"),
        (dict(owner_ids=[77], medium_ids=[1], resolved_alias_medium_ids=[3]),
         "Turbid field owner selector does not belong to this domain"),
        (dict(token={**f, "field_revision": 0}), STALE_FIELD),
    ]
    for change, text in cases:
        args = dict(manager=s, token=f, positions=p, normals=q, kind="source")
        args.update(change)
        with pytest.raises(ValueError, match="^" + text.replace(".", "\\.").replace("\\\\", "\\")):
            vx._lookup_turbid_field_embree(**args)
