"""Resident TurbidState aggregation on the Vulkan lane: the device reduction equals the CPU lane's statistics on
the same domain and state (counts exactly, float statistics within float32 rounding), sample diagnostics read
the stored values exactly, the weighted-reduction test matches the host reduction, and the pinned shader file
is checked before the scene's pipeline is built."""
import shutil

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from test_turbid_states_fields import FIELDS
from turbid_shapes import boxes_domain, sampling_config

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
BOXES = ((0, 0, 0, 1, 1, 1), (2, 0, 0, 3, 2, 1))
# The device sums float32 products with compensated sums; the CPU lane sums in double. Relative tolerance for
# float statistics (plain float32 sums over 10^6 samples drift by about 1e-4).
RTOL = 1e-6


def mixed_state(n, seed=11):
    """p_sun across [0, 1] with exact 0 and 1, distinct sunlit and shaded values and mixed convergence."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(0, 1, n).astype(np.float32)
    p[::7], p[3::7] = 0.0, 1.0
    state = {"p_sun": p}
    for k, side in enumerate(("sunlit", "shaded")):
        d = {f: rng.normal(10 * (i + 1) + k, 3.0, n).astype(np.float32) for i, f in enumerate(FIELDS)}
        d["converged"] = (rng.uniform(0, 1, n) < 0.8).astype(np.uint8)
        state[side] = d
    return state


@pytest.fixture(scope="module")
def lanes(vk_context, trace_shader):
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    e = vx.EmbreeSceneManager()
    request, config = boxes_domain(BOXES, key=7), sampling_config(budget=64, seed=5)
    d = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, request, config)
    ed = vx._build_turbid_domain_embree(e, request, config)
    assert d["sample_count"] == ed["sample_count"]
    state = mixed_state(d["sample_count"])
    return (s, vx._build_turbid_state_vulkan(s, d["domain_id"], state),
            e, vx._build_turbid_state_embree(e, ed["domain_id"], state), d["domain_id"])


def assert_groups_agree(got, want):
    assert len(got) == len(want) == len(BOXES)
    for g, w in zip(got, want):
        assert {k: g[k] for k in ("instance_id", "component_id", "support", "converged")} == {
            k: w[k] for k in ("instance_id", "component_id", "support", "converged")}
        assert g["leaf_area"] == pytest.approx(w["leaf_area"], rel=RTOL)
        assert g["p_sun"] == pytest.approx(w["p_sun"], rel=RTOL, abs=1e-6)
        assert list(g["fields"]) == list(w["fields"])
        for name, m in g["fields"].items():
            ref = w["fields"][name]
            for key in ("mean", "sunlit_mean", "shaded_mean", "second_moment"):
                assert m[key] == pytest.approx(ref[key], rel=RTOL), (name, key)
            # The variance is a difference of near-equal numbers: held to the rounding of the second moment.
            assert m["variance"] == pytest.approx(ref["variance"], abs=RTOL * ref["second_moment"]), name
            assert m["variance"] >= 0.0


@pytest.mark.parametrize("fields", [["an", "gs"], ["gs", "an"], FIELDS, ["temperature"]])
def test_components_equal_the_cpu_lane(lanes, fields):
    s, token, e, etoken, _ = lanes
    before = vx._debug_turbid_state_residency_vulkan(s)
    got = vx._aggregate_turbid_state_vulkan(s, token, fields, "components", None)
    want = vx._aggregate_turbid_state_embree(e, etoken, fields, "components", None)
    assert got["state_token"] is token
    assert list(got) == list(want)
    assert (got["backend"], got["workflow"], got["executor"], got["native"]) == (
        "vulkan", "turbid_state_aggregation", "vulkan.slang.turbid_state_reduction", True)
    assert_groups_agree(got["groups"], want["groups"])
    assert vx._aggregate_turbid_state_vulkan(s, token, fields, "components", None)["groups"] == got["groups"]
    after = vx._debug_turbid_state_residency_vulkan(s)
    assert after == dict(before, aggregate_download_count=before["aggregate_download_count"] + 2,
                         device_reduction_count=before["device_reduction_count"] + 2)


def test_sample_diagnostics_read_the_stored_values(lanes):
    s, token, e, etoken, d = lanes
    ids = [int(i) for i in vx._debug_turbid_domain_samples_vulkan(s, d)["sample_id"]]
    request = [ids[5], ids[2], ids[5], ids[-1]]
    before = vx._debug_turbid_state_residency_vulkan(s)
    got = vx._aggregate_turbid_state_vulkan(s, token, ["temperature", "apar"], "samples", request)
    want = vx._aggregate_turbid_state_embree(e, etoken, ["temperature", "apar"], "samples", request)
    assert list(got["samples"]) == list(want["samples"]) == ["sample_id", "p_sun", "temperature", "apar"]
    np.testing.assert_array_equal(got["samples"]["sample_id"], want["samples"]["sample_id"])
    np.testing.assert_array_equal(got["samples"]["p_sun"], want["samples"]["p_sun"])
    for f in ("temperature", "apar"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(got["samples"][f][side], want["samples"][f][side])
    after = vx._debug_turbid_state_residency_vulkan(s)
    assert after == dict(before, sample_download_count=before["sample_download_count"] + 1,
                         device_reduction_count=before["device_reduction_count"] + 1)
    empty = vx._aggregate_turbid_state_vulkan(s, token, ["gs"], "samples", [])["samples"]
    assert empty["sample_id"].size == empty["p_sun"].size == empty["gs"]["sunlit"].size == 0
    # A missing id fails after the reduction ran: only the device reduction is counted.
    before = vx._debug_turbid_state_residency_vulkan(s)
    with pytest.raises(ValueError, match="^requested Turbid diagnostic sample ID is not resident$"):
        vx._aggregate_turbid_state_vulkan(s, token, ["gs"], "samples", [max(ids) + 1])
    after = vx._debug_turbid_state_residency_vulkan(s)
    assert after == dict(before, device_reduction_count=before["device_reduction_count"] + 1)


def test_refusals_change_nothing(lanes):
    s, token, _, _, _ = lanes
    before = vx._debug_turbid_state_residency_vulkan(s)
    cases = [
        (["gs", "gs"], "components", None, ValueError, "^duplicate Turbid aggregation field$"),
        (["gs"], "Components", None, ValueError, "^Turbid diagnostics must be 'components' or 'samples'$"),
        (["gs"], "samples", None, ValueError, "^sample diagnostics require explicit requested sample IDs$"),
        (["gs"], "components", [1], ValueError, "^requested sample IDs require diagnostics='samples'$"),
        ([], "components", None, ValueError, "^Vulkan buffer size must be non-zero$"),
    ]
    for fields, mode, ids, kind, text in cases:
        with pytest.raises(kind, match=text):
            vx._aggregate_turbid_state_vulkan(s, token, fields, mode, ids)
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        vx._aggregate_turbid_state_vulkan(s, {**token, "state_revision": token["state_revision"] + 1}, ["gs"],
                                          "components", None)
    assert vx._debug_turbid_state_residency_vulkan(s) == before


WEIGHTED = [([1, 3], [1, 1]), ([1, 2, 3, 4], [1, 1, 1, 1]), ([5], [2]), ([-3, 0.5, 7.25], [0.2, 3, 1.5]),
            (list(np.linspace(-40, 60, 1000)), list(np.linspace(0.1, 2, 1000))),
            (np.random.default_rng(1).normal(300, 20, 400000).astype(np.float32),
             np.random.default_rng(2).uniform(0.01, 2, 400000).astype(np.float32))]


@pytest.mark.parametrize("values, weights", WEIGHTED, ids=range(len(WEIGHTED)))
def test_weighted_reduction_equals_the_host_reduction(vk_context, trace_shader, values, weights):
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    got = vx._test_turbid_weighted_reduction_vulkan(s, values, weights)
    want = vx._test_turbid_weighted_reduction_embree(vx.EmbreeSceneManager(), values, weights)
    assert list(got) == list(want)
    assert (got["backend"], got["workflow"], got["executor"], got["native"]) == (
        "vulkan", "turbid_state_weighted_reduction_test", "vulkan.slang.turbid_state_weighted_test", True)
    for key in ("mean", "sunlit_mean", "shaded_mean", "second_moment"):
        assert got[key] == pytest.approx(want[key], rel=RTOL, abs=1e-6), key
    assert got["variance"] == pytest.approx(want["variance"], abs=RTOL * want["second_moment"] + 1e-6)
    assert vx._debug_turbid_state_residency_vulkan(s)["device_reduction_count"] == 0


@pytest.mark.parametrize("values, weights, text", [
    ([1, 2], [1, 0], "^weighted Turbid reduction input must be finite and positive$"),
    ([1, 2], [1, -1], "^weighted Turbid reduction input must be finite and positive$"),
    ([1, np.inf], [1, 1], "^weighted Turbid reduction input must be finite and positive$"),
    ([np.nan], [1], "^weighted Turbid reduction input must be finite and positive$"),
    ([1], [1, 1], "^weighted Turbid reduction requires equally-sized values/weights$"),
    ([], [], "^weighted Turbid reduction requires equally-sized values/weights$"),
])
def test_weighted_reduction_refusals(vk_context, trace_shader, values, weights, text):
    with pytest.raises(ValueError, match=text):
        vx._test_turbid_weighted_reduction_vulkan(vx.VulkanSceneManager(vk_context, trace_shader), values, weights)


def spirv_other():
    return (SHADER_DIR / "turbid_sampling.spv").read_bytes()


ARTIFACT = "Vulkan resident Turbid artifact 'turbid_state'"
# File content -> the refusal; None deletes the file.
ARTIFACTS = {
    "missing": (None, f"^{ARTIFACT} is missing. No fallback was performed.$"),
    "16 bytes": (b"\x03\x02\x23\x07" + bytes(12), f"^invalid {ARTIFACT}. No fallback was performed.$"),
    "22 bytes": (b"\x03\x02\x23\x07" + bytes(18), f"^invalid {ARTIFACT}. No fallback was performed.$"),
    "big-endian": (b"\x07\x23\x02\x03" + bytes(16), f"^invalid {ARTIFACT}. No fallback was performed.$"),
    "other program": (spirv_other, f"^{ARTIFACT} hash is stale or unpinned. No fallback was performed.$"),
}


@pytest.mark.parametrize("case", list(ARTIFACTS))
def test_changed_state_shader_is_refused_and_the_cache_stays_empty(vk_context, tmp_path, case):
    shipped = SHADER_DIR / "turbid_state.spv"
    for name in ("trace.spv", "turbid_state.spv"):
        shutil.copy(SHADER_DIR / name, tmp_path / name)
    target = tmp_path / "turbid_state.spv"
    content, text = ARTIFACTS[case]
    if content is None:
        target.unlink()
    else:
        target.write_bytes(content() if callable(content) else content)
    s = vx.VulkanSceneManager(vk_context, str(tmp_path / "trace.spv"))
    for _ in range(2):  # nothing was cached: the second call checks again
        with pytest.raises(RuntimeError, match=text):
            vx._test_turbid_weighted_reduction_vulkan(s, [1, 3], [1, 1])
    shutil.copy(shipped, target)
    assert vx._test_turbid_weighted_reduction_vulkan(s, [1, 3], [1, 1])["mean"] == pytest.approx(2.0)
    # Once built, the scene's pipeline no longer reads the file.
    target.write_bytes(spirv_other())
    assert vx._test_turbid_weighted_reduction_vulkan(s, [1, 3], [1, 1])["variance"] == pytest.approx(1.0)
    with pytest.raises(RuntimeError, match=ARTIFACTS["other program"][1]):
        vx._test_turbid_weighted_reduction_vulkan(vx.VulkanSceneManager(vk_context, str(tmp_path / "trace.spv")),
                                                  [1, 3], [1, 1])


def test_a_commit_from_inside_the_sample_ids_is_refused_and_the_aggregation_stands(lanes):
    from test_turbid_reentry import Hook, SequenceArg

    s, token, e, etoken, d = lanes
    n = len(vx._debug_turbid_domain_samples_vulkan(s, d)["sample_id"])
    ids = [int(i) for i in vx._debug_turbid_domain_samples_vulkan(s, d)["sample_id"][:2]]
    inner = Hook(lambda: vx._build_turbid_state_vulkan(s, d, mixed_state(n, seed=99)))
    got = vx._aggregate_turbid_state_vulkan(s, token, ["gs"], "samples", SequenceArg(ids, inner))
    assert inner.fired and isinstance(inner.error, RuntimeError)
    assert str(inner.error) == "VulkanSceneManager: the scene cannot be changed while a run is using it"
    want = vx._aggregate_turbid_state_embree(e, etoken, ["gs"], "samples", ids)
    np.testing.assert_array_equal(got["samples"]["gs"]["sunlit"], want["samples"]["gs"]["sunlit"])
    assert vx._aggregate_turbid_state_vulkan(s, token, ["gs"], "components", None)["groups"] == got["groups"]


def test_a_state_larger_than_one_storage_binding_is_refused_before_dispatch(vk_context, trace_shader):
    # 120 bytes per sample: past the device's maxStorageBufferRange (128 MiB on lavapipe) the values buffer
    # cannot be bound whole.
    limit = 1 << 27
    n = limit // 120 + 1
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    values = np.ones(n, np.float32)
    with pytest.raises(ValueError, match="maxStorageBufferRange"):
        vx._test_turbid_weighted_reduction_vulkan(s, values, values)
    assert vx._test_turbid_weighted_reduction_vulkan(s, [2.0], [1.0])["mean"] == 2.0
