"""TurbidFields on the Vulkan lane: the octree assembled on the device from the resident samples and state has the
CPU lane's cells and answers its lookups; the field commit is all or nothing under every fault stage with live
counters; a pinned field program that changed is refused; tables beyond their bindings are refused before
anything is made; fields of a pruned state or domain leave the device."""
import shutil

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from test_turbid_domains import assert_same
from test_turbid_states_fields import STALE_FIELD, temperatures
from turbid_shapes import boxes_domain, sampling_config

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "an"}
BUDGET = 1 << 26
BOXES = ((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 1.5, 1))
# Device sums are float32 with compensation, the host's float64.
RTOL = 2e-6
CELL_KEYS = ("cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
             "max_leaf_samples", "ancestor_fallback_count")


def lanes_with_field(vk_context, trace_shader, budget=200, per_cell=8, boxes=BOXES, seed=3):
    """The same domain, state and field on a Vulkan and an Embree scene manager."""
    request = boxes_domain(boxes, key=7)
    batch = [dict(request=request, config=sampling_config(budget=budget, per_cell=per_cell, seed=seed))]
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    e = vx.EmbreeSceneManager()
    d = vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, batch)[0]
    ed = vx._build_turbid_domains_embree(e, batch)[0]
    n = d["sample_count"]
    token = vx._build_turbid_state_vulkan(s, d["domain_id"], temperatures(n))
    etoken = vx._build_turbid_state_embree(e, ed["domain_id"], temperatures(n))
    return dict(s=s, e=e, d=d["domain_id"], ed=ed["domain_id"], n=n, token=token, etoken=etoken,
                f=vx._build_turbid_field_vulkan(s, token, CHANNELS, BUDGET),
                ef=vx._build_turbid_field_embree(e, etoken, CHANNELS, BUDGET))


@pytest.fixture(scope="module")
def lanes(vk_context, trace_shader):
    return lanes_with_field(vk_context, trace_shader)


def residency(s):
    return vx._debug_turbid_field_residency_vulkan(s)


def test_cells_and_diagnostics_equal_the_cpu_lane(lanes):
    s, f, e, ef = lanes["s"], lanes["f"], lanes["e"], lanes["ef"]
    assert (f["backend"], f["workflow"], f["executor"]) == ("vulkan", "turbid_field_assembly", "vulkan.slang.turbid_field")
    ids = ("field_id", "domain_id", "state_id", "backend", "executor")
    assert {k: v for k, v in f.items() if k not in ids} == {k: v for k, v in ef.items() if k not in ids}
    got, want = vx._debug_turbid_field_vulkan(s, f), vx._debug_turbid_field_embree(e, ef)
    assert got["cell_count"] > 2 * len(BOXES) and got["ancestor_fallback_count"] > 0
    for key in CELL_KEYS:
        assert_same(got[key], want[key], key)
    assert got["integrated_source"] == pytest.approx(want["integrated_source"], rel=RTOL)
    np.testing.assert_allclose(got["fallback_probe_position"], want["fallback_probe_position"], rtol=1e-6)
    np.testing.assert_allclose(got["fallback_probe_normal"], want["fallback_probe_normal"], rtol=1e-6)
    assert got["topology_source"] == "vulkan.slang.device"
    assert (got["device_key_generation_count"], got["device_sort_count"], got["device_split_count"]) == (1, 1, 1)
    assert got["device_classify_invocation_count"] == got["device_fill_invocation_count"] == lanes["n"]
    assert got["spectral_band_count"] == 0 and got["spectral_source_front"].size == 0
    assert not got["spectral_source_resident"] and got["buffer_generation_id"] == 1


def test_lookups_equal_the_cpu_lane(lanes):
    s, f, e, ef = lanes["s"], lanes["f"], lanes["e"], lanes["ef"]
    rng = np.random.default_rng(5)
    pool = vx._debug_turbid_domain_samples_vulkan(s, lanes["d"])
    # Each sample's own point and normal, and random points in the first box with normals of its samples.
    points = np.concatenate([pool["position"], rng.uniform(0.01, 0.99, (300, 3))]).astype(np.float32)
    normals = np.concatenate([pool["normal"], pool["normal"][rng.integers(0, 100, 300)]]).astype(np.float32)
    before = residency(s)["device_lookup_count"]
    for kind in ("source", "direct", "diffuse"):
        got = vx._lookup_turbid_field_vulkan(s, f, points, normals, kind)
        want = vx._lookup_turbid_field_embree(e, ef, points, normals, kind)
        assert got["field_token"] is f
        assert (got["backend"], got["workflow"], got["executor"]) == ("vulkan", "turbid_field_lookup",
                                                                      "vulkan.slang.turbid_field_lookup")
        np.testing.assert_array_equal(got["matched_depth"], want["matched_depth"])
        np.testing.assert_array_equal(got["fallback_depth"], want["fallback_depth"])
        np.testing.assert_allclose(got["values"], want["values"], rtol=RTOL)
    assert residency(s)["device_lookup_count"] == before + 3 * len(points)
    # The probe falls back to a shallower cell.
    dump = vx._debug_turbid_field_vulkan(s, f)
    q = vx._lookup_turbid_field_vulkan(s, f, np.array([dump["fallback_probe_position"]]),
                                       np.array([dump["fallback_probe_normal"]]), "direct")
    assert q["fallback_depth"][0] < q["matched_depth"][0]
    empty = vx._lookup_turbid_field_vulkan(s, {**f, "field_revision": 99}, np.zeros((0, 3)), np.zeros((0, 3)), "source")
    assert empty["values"].shape == (0,)


def test_a_refused_point_stops_the_batch_at_it(lanes):
    s, f = lanes["s"], lanes["f"]
    inside = np.float32([[0.5, 0.5, 0.5]] * 4)
    up = np.float32([[0.0, 0.0, 1.0]] * 4)
    outside = inside.copy()
    outside[2] = (10, 10, 10)
    before = residency(s)["device_lookup_count"]
    with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
        vx._lookup_turbid_field_vulkan(s, f, outside, up, "source")
    # The points before the refused one were looked up.
    assert residency(s)["device_lookup_count"] == before + 2


def test_rebuilds_reuse_or_replace_the_buffers(vk_context, trace_shader):
    x = lanes_with_field(vk_context, trace_shader, budget=40)
    s, token, f = x["s"], x["token"], x["f"]
    r = residency(s)
    assert r["fields"] == [dict(field_id=f["field_id"], domain_id=x["d"], field_revision=1, buffer_generation_id=1)]
    assert (r["allocation_count"], r["upload_count"], r["free_count"], r["generation_count"], r["commit_count"],
            r["device_assembly_count"]) == (3, 2, 0, 1, 1, 1)
    assert vx._build_turbid_field_vulkan(s, token, CHANNELS, BUDGET) == f  # unchanged: nothing made
    r = residency(s)
    assert (r["allocation_count"], r["commit_count"], r["device_assembly_count"]) == (3, 2, 1)
    g = vx._build_turbid_field_vulkan(s, token, CHANNELS, BUDGET + 1)
    assert (g["field_id"], g["field_revision"]) == (f["field_id"], 2)
    r = residency(s)
    assert r["fields"][0]["buffer_generation_id"] == 2
    assert (r["allocation_count"], r["free_count"], r["generation_count"], r["device_assembly_count"]) == (6, 3, 2, 2)
    with pytest.raises(ValueError, match="^" + STALE_FIELD):
        vx._debug_turbid_field_vulkan(s, f)
    # A new state prunes the field and frees its buffers; so does re-sampling the domain.
    vx._build_turbid_state_vulkan(s, x["d"], temperatures(x["n"], 300.0))
    r = residency(s)
    assert r["fields"] == [] and r["free_count"] == 6
    with pytest.raises(ValueError, match="^" + STALE_FIELD):
        vx._lookup_turbid_field_vulkan(s, g, np.ones((1, 3)), np.ones((1, 3)), "source")


# Stage -> (allocations, uploads, assemblies) the failed field commit made first.
STAGES = {"field_packaging": (0, 0, 0), "field_allocation:1": (0, 0, 0), "field_allocation:2": (1, 0, 0),
          "field_allocation:3": (2, 0, 0), "field_upload:1": (3, 0, 0), "field_upload:2": (3, 1, 0),
          "field_assembly": (3, 2, 0), "field_table_stage": (3, 2, 1), "field_table_replace": (3, 2, 1),
          "field_removal": (3, 2, 1)}


@pytest.mark.parametrize("stage", list(STAGES))
def test_every_field_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(vk_context, trace_shader, stage):
    x = lanes_with_field(vk_context, trace_shader, budget=24)
    s, token, f = x["s"], x["token"], x["f"]
    points = vx._debug_turbid_domain_samples_vulkan(s, x["d"])
    before = residency(s)
    dump = vx._debug_turbid_field_vulkan(s, f)
    values = vx._lookup_turbid_field_vulkan(s, f, points["position"], points["normal"], "source")["values"]
    vx._set_turbid_commit_failure_vulkan(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vx._build_turbid_field_vulkan(s, token, CHANNELS, BUDGET + 8)
    made, uploaded, assembled = STAGES[stage]
    lookups = before["device_lookup_count"] + len(values)
    assert_same(residency(s), dict(before, allocation_count=before["allocation_count"] + made,
                                   upload_count=before["upload_count"] + uploaded,
                                   free_count=before["free_count"] + made,
                                   device_assembly_count=before["device_assembly_count"] + assembled,
                                   device_lookup_count=lookups))
    assert_same(vx._debug_turbid_field_vulkan(s, f), dict(dump, device_lookup_count=lookups, **{
        k: residency(s)[k] for k in ("allocation_count", "upload_count", "free_count", "device_assembly_count")}))
    again = vx._lookup_turbid_field_vulkan(s, f, points["position"], points["normal"], "source")["values"]
    np.testing.assert_array_equal(again, values)
    g = vx._build_turbid_field_vulkan(s, token, CHANNELS, BUDGET + 8)
    assert g["field_revision"] == 2 and residency(s)["fields"][0]["buffer_generation_id"] == 2


def test_budgets_too_small_are_refused_and_change_nothing(lanes):
    s, token = lanes["s"], lanes["token"]
    owners = len(BOXES)
    before = residency(s)
    roots = 32 * owners + 1048 * owners  # no scene instances: the owner bounds and one cell per root
    cases = [(roots - 1, "^Vulkan Turbid field hard budget cannot hold mandatory roots$"),
             (roots, "^Vulkan Turbid field hard budget cannot hold adaptive topology$"),
             (0, "^Turbid field memory budget must be positive$")]
    for budget, text in cases:
        with pytest.raises(ValueError, match=text):
            vx._build_turbid_field_vulkan(s, token, CHANNELS, budget)
    after = residency(s)
    made = after["allocation_count"] - before["allocation_count"]  # the topology run failed after its buffers
    assert made == 3 and after == dict(before, allocation_count=before["allocation_count"] + made,
                                       upload_count=before["upload_count"] + 2, free_count=before["free_count"] + made)
    assert vx._lookup_turbid_field_vulkan(s, lanes["f"], np.float32([[0.5, 0.5, 0.5]]), np.float32([[0, 0, 1]]),
                                          "source")["values"].shape == (1,)


@pytest.mark.long
def test_every_budget_above_the_bound_windows_builds_the_cpu_lanes_field(vk_context, trace_shader):
    # 1024 bytes of bins per cell, bound as eight windows of 2^17 cells. 105,000 samples plan one root per owner
    # and ten cells per sample at most, past the 2^20 cells the windows hold once the budget allows it (2 GiB and
    # up): the plan is capped at the windows, and the field, of far fewer cells, builds at every budget with the
    # CPU lane's cells.
    batch = [dict(request=boxes_domain(BOXES[:1], key=7), config=sampling_config(budget=105000, per_cell=64))]
    e = vx.EmbreeSceneManager()
    ed = vx._build_turbid_domains_embree(e, batch)[0]
    etoken = vx._build_turbid_state_embree(e, ed["domain_id"], temperatures(ed["sample_count"]))
    want = vx._debug_turbid_field_embree(e, vx._build_turbid_field_embree(e, etoken, CHANNELS, 1 << 30))
    assert want["cell_count"] < 1 << 17
    for budget in (1 << 30, 1 << 31, 1 << 40):
        s = vx.VulkanSceneManager(vk_context, trace_shader)
        d = vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, batch)[0]
        assert d["sample_count"] == ed["sample_count"] > (1 << 20) // 10
        token = vx._build_turbid_state_vulkan(s, d["domain_id"], temperatures(d["sample_count"]))
        got = vx._debug_turbid_field_vulkan(s, vx._build_turbid_field_vulkan(s, token, CHANNELS, budget))
        for key in CELL_KEYS:
            assert_same(got[key], want[key], f"{key} at a budget of {budget} bytes")
        del s


def spirv_other():
    return (SHADER_DIR / "turbid_sampling.spv").read_bytes()


@pytest.mark.parametrize("program", ["turbid_field_assemble", "turbid_field_lookup"])
def test_a_changed_field_program_is_refused(vk_context, tmp_path, program):
    for name in ("trace.spv", "turbid_field_assemble.spv", "turbid_field_lookup.spv"):
        shutil.copy(SHADER_DIR / name, tmp_path / name)
    x = lanes_with_field(vk_context, str(tmp_path / "trace.spv"), budget=16)
    s = x["s"]
    (tmp_path / f"{program}.spv").write_bytes(spirv_other())
    text = f"^Vulkan resident Turbid artifact '{program}' hash is stale or unpinned. No fallback was performed.$"
    with pytest.raises(RuntimeError, match=text):
        if program == "turbid_field_assemble":
            vx._build_turbid_field_vulkan(s, x["token"], CHANNELS, BUDGET + 1)
        else:
            vx._lookup_turbid_field_vulkan(s, x["f"], np.float32([[0.5, 0.5, 0.5]]), np.float32([[0, 0, 1]]), "source")
    shutil.copy(SHADER_DIR / f"{program}.spv", tmp_path / f"{program}.spv")
    vx._build_turbid_field_vulkan(s, x["token"], CHANNELS, BUDGET + 1)


def test_source_builders_check_their_stage_on_the_vulkan_lane(lanes):
    s, token = lanes["s"], lanes["token"]
    with pytest.raises(ValueError, match="requires a temperature-bearing static physiology or energy_balance state"):
        vx._build_turbid_thermal_source_vulkan(s, token, np.float32([1e4]), np.float32([0.9]), BUDGET)
    with pytest.raises(ValueError, match="Turbid SIF source requires a static physiology state token"):
        vx._build_turbid_sif_source_vulkan(s, token, np.float32([700]), np.float32([500]), np.ones((1, 1), np.float32),
                                           np.ones((1, 1), np.float32), BUDGET)


def test_overlapping_owners_are_answered_with_a_selector(vk_context, trace_shader):
    x = lanes_with_field(vk_context, trace_shader, budget=40, boxes=((0, 0, 0, 2, 1, 1), (1, 0, 0, 3, 1, 1)))
    s, f, e, ef = x["s"], x["f"], x["e"], x["ef"]
    point, up = np.float32([[1.5, 0.5, 0.5]]), vx._debug_turbid_domain_samples_vulkan(s, x["d"])["normal"][-1:]
    with pytest.raises(ValueError, match="ambiguous without a stable owner/medium selector"):
        vx._lookup_turbid_field_vulkan(s, f, point, up, "source")
    for k in range(2):
        owner = vx._debug_turbid_scene_relations_vulkan(s)["owners"][k]
        eowner = vx._debug_turbid_scene_relations_embree(e)["owners"][k]
        got = vx._lookup_turbid_field_vulkan(s, f, point, up, "source", owner_ids=[owner["owner_id"]],
                                             medium_ids=[owner["medium_id"]], resolved_alias_medium_ids=[2**64 - 1])
        want = vx._lookup_turbid_field_embree(e, ef, point, up, "source", owner_ids=[eowner["owner_id"]],
                                              medium_ids=[eowner["medium_id"]], resolved_alias_medium_ids=[2**64 - 1])
        np.testing.assert_allclose(got["values"], want["values"], rtol=RTOL)
        np.testing.assert_array_equal(got["matched_depth"], want["matched_depth"])


def bin_centre(k):
    theta, phi = ((k >> 3) + 0.5) * np.pi / 8, ((k & 7) + 0.5) * np.pi / 4
    return np.float32([[np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)]])


def test_an_orientation_no_cell_has_is_refused_as_on_the_cpu_lane(vk_context, trace_shader):
    # Six samples per owner leave most of the 32 orientation bins of every cell empty.
    x = lanes_with_field(vk_context, trace_shader, budget=6, per_cell=2)
    s, f, e, ef = x["s"], x["f"], x["e"], x["ef"]
    point = np.float32([[0.5, 0.5, 0.5]])
    refused = 0
    for k in range(32):
        try:
            want = vx._lookup_turbid_field_embree(e, ef, point, bin_centre(k), "source")
        except ValueError as error:
            assert "no populated ancestor" in str(error)
            before = residency(s)["device_lookup_count"]
            with pytest.raises(ValueError, match="^Turbid field lookup has no populated spatial/orientation ancestor$"):
                vx._lookup_turbid_field_vulkan(s, f, point, bin_centre(k), "source")
            assert residency(s)["device_lookup_count"] == before
            refused += 1
            continue
        got = vx._lookup_turbid_field_vulkan(s, f, point, bin_centre(k), "source")
        np.testing.assert_allclose(got["values"], want["values"], rtol=RTOL)
        assert (got["matched_depth"][0], got["fallback_depth"][0]) == (want["matched_depth"][0],
                                                                       want["fallback_depth"][0])
    assert 0 < refused < 32
