"""The energy-balance and dynamic photosynthesis closures on Vulkan held element by element to the CPU runs (the
leaf and SIF processes: test_gpu_processes.py).

Tolerance: both back ends evaluate the same float32 leaf models; the device's exp and division differ from
glibc's by a few units in the last place, and the stomatal and Newton fixed points may stop one iteration
apart when a step lands on the tolerance. Results therefore agree within the GPU tolerance of
test_gpu_processes (RTOL relative plus ATOL x the field's scale: an iteration's tolerance for ci and
temperatures); flags and counts agree exactly.
"""
import numpy as np
import pytest

import vexa_gpu as vx
from test_gpu_processes import assert_agree


def lane(out, workflow, executor):
    assert out["_execution"] == {"backend": "vulkan", "workflow": workflow, "executor": executor, "native": True}


def test_mutated_process_arguments_never_crash(tmp_path, trace_shader, vk_context):
    from test_robustness import survive

    survive(tmp_path, "vulkan_processes", trace_shader)


# ---- Closures ---------------------------------------------------------------------------------------------
import test_cpu_energy_closures as tc  # noqa: E402
from scenes import leaf_cluster, square, triangle_parts  # noqa: E402


def coplanar_leaves(make_scene, k=6, build=True):
    """k horizontal squares side by side at one height: no element sees another, so the longwave of both back
    ends is the sky's alone (every sample the same) and the closures iterate on the same radiation."""
    parts = [(*square(0.4, 1.0, cx=1.0 * j), j % 2) for j in range(k)]
    return triangle_parts(parts, [(0, 0, [0, 0, 295.0]), (0, 0, [0, 0, 300.0])], build=build, make_scene=make_scene)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return lambda: vx.VulkanSceneManager(vk_context, trace_shader)


def closure_pair(vk_make, build, fn, request):
    cpu_scene, vk_scene = build(make_scene=vx.EmbreeSceneManager), build(make_scene=vk_make)
    cpu = getattr(vx, fn + "_cpu")(cpu_scene, request(cpu_scene))
    gpu = getattr(vx, fn + "_vulkan")(vk_scene, request(vk_scene))
    np.testing.assert_array_equal(vk_scene.get_primitive_temperatures(), gpu["payload"]["temperature"])
    np.testing.assert_allclose(vk_scene.get_primitive_emissivities(), cpu_scene.get_primitive_emissivities())
    return cpu, gpu


def assert_same_iterations(cpu, gpu):
    assert gpu["iterations"] == cpu["iterations"] and gpu["converged"] == cpu["converged"]
    if "history" in cpu:
        assert len(gpu["history"]) == len(cpu["history"]) == cpu["iterations"]
        np.testing.assert_allclose([h["max_dT"] for h in gpu["history"]], [h["max_dT"] for h in cpu["history"]],
                                   rtol=1e-3, atol=1e-5)


@pytest.mark.parametrize("precomputed", [True, False])
def test_energy_balance_closure_agrees_with_cpu_on_the_same_radiation(vk_make, precomputed):
    def request(s):
        n = s.n_primitives()
        rng = np.random.default_rng(2)
        ids = np.arange(n, dtype=np.int32) // 2 % 2
        return tc.eb_request(ids, precomputed_shortwave=precomputed,
                             absorbed_shortwave_top=rng.uniform(100, 500, n).astype(np.float32),
                             absorbed_shortwave_bottom=rng.uniform(0, 100, n).astype(np.float32))
    cpu, gpu = closure_pair(vk_make, coplanar_leaves, "execute_energy_balance_process", request)
    lane(gpu, "energy_balance_process", "vulkan.slang.energy_balance_process")
    p = gpu["payload"]
    assert_agree(cpu["payload"], p, keys=[k for k in cpu["payload"] if k not in ("history", "converged", "iterations")])
    assert_same_iterations(cpu["payload"], p)
    inactive = p["active_mask"] == 0
    assert inactive.any() and (~inactive).any()
    for k in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat", "element_converged"):
        assert not p[k][inactive].any(), k
    np.testing.assert_array_equal(p["temperature"][inactive], 295.0)  # initial temperature kept
    assert p["converged"] is True and p["final_max_temperature_change"] < 1e-3


def test_a_large_ground_heat_flux_moves_the_vulkan_temperatures_as_the_cpu_ones(vk_make):
    # 100 W m-2 into the ground on the active leaves (the shared request's 5 W m-2 sits on inactive ones) moves
    # their temperatures by several kelvin: the device balance must take it, as the CPU one does.
    def request(s, ground):
        return tc.eb_request(np.arange(s.n_primitives(), dtype=np.int32) // 2 % 2,
                             material_ground_heat=np.float32([5.0, ground]))
    pairs = {g: closure_pair(vk_make, coplanar_leaves, "execute_energy_balance_process",
                             lambda s, g=g: request(s, g)) for g in (0.0, 100.0)}
    cpu, gpu = pairs[100.0]
    assert_agree(cpu["payload"], gpu["payload"],
                 keys=[k for k in cpu["payload"] if k not in ("history", "converged", "iterations")])
    active = gpu["payload"]["active_mask"] == 1
    cooled = pairs[0.0][1]["payload"]["temperature"][active] - gpu["payload"]["temperature"][active]
    assert np.all(cooled > 1.0)
    np.testing.assert_allclose(gpu["payload"]["ground_heat"][active], 100.0)


def test_energy_balance_closure_out_of_iterations(vk_make):
    s = coplanar_leaves(vk_make)
    ids = np.arange(s.n_primitives(), dtype=np.int32) // 2 % 2
    p = vx.execute_energy_balance_process_vulkan(s, tc.eb_request(ids, max_iterations=2, convergence_tolerance=1e-9,
                                                                  damping=0.2))["payload"]
    assert p["iterations"] == 2 and len(p["history"]) == 2 and p["converged"] is False
    assert p["history"][-1]["max_dT"] == pytest.approx(p["final_max_temperature_change"])
    assert not p["final_max_temperature_change"] < 1e-9
    # Converged needs the final change strictly below the tolerance: at a tolerance equal to it, not converged.
    q = vx.execute_energy_balance_process_vulkan(s, tc.eb_request(ids, max_iterations=1, damping=0.2))["payload"]
    r = vx.execute_energy_balance_process_vulkan(s, tc.eb_request(
        ids, max_iterations=1, damping=0.2, convergence_tolerance=q["final_max_temperature_change"]))["payload"]
    assert r["final_max_temperature_change"] == q["final_max_temperature_change"] and r["converged"] is False


def test_energy_balance_closure_on_a_leaf_cluster_agrees_within_monte_carlo(vk_make):
    # Leaves exchange longwave here, traced by each back end's own sampler: the temperatures agree within
    # the radiation's Monte Carlo error (a few hundredths of a kelvin at 64 samples).
    def request(s):
        return tc.eb_request(tc.cluster_ids(s), n_samples=256)
    cpu, gpu = closure_pair(vk_make, leaf_cluster, "execute_energy_balance_process", request)
    a, b = cpu["payload"], gpu["payload"]
    np.testing.assert_allclose(b["temperature"], a["temperature"], atol=0.1)
    np.testing.assert_allclose(b["absorbed_shortwave"], a["absorbed_shortwave"], rtol=0.1, atol=5.0)
    np.testing.assert_array_equal(b["active_mask"], a["active_mask"])
    assert b["converged"] is True and a["converged"] is True


@pytest.mark.parametrize("conditional", [False, True])
def test_dynamic_photosynthesis_agrees_with_cpu_on_the_same_radiation(vk_make, conditional):
    def request(s):
        n = s.n_primitives()
        req = tc.dynamic_request(n, [0, 0] + [1] * (n - 2), conditional)
        req["fluorescent"][2::3] = 0
        return req
    cpu, gpu = closure_pair(vk_make, coplanar_leaves, "execute_photosynthesis_process_dynamic", request)
    lane(gpu, "photosynthesis_process_dynamic", "vulkan.slang.photosynthesis_process_dynamic")
    p = gpu["payload"]
    assert_agree(cpu["payload"], p, keys=[k for k in cpu["payload"] if k not in ("converged", "iterations")])
    assert_same_iterations(cpu["payload"], p)
    inactive = p["active_mask"] == 0
    for k in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat", "element_converged"):
        assert not p[k][inactive].any(), k
    # The quantum yield is zero unless the element is active and fluorescent.
    n = len(p["an"])
    non_fluorescent = np.zeros(n, bool)
    non_fluorescent[2::3] = True
    assert not p["phi_f"][non_fluorescent].any() and p["phi_f"][~non_fluorescent & ~inactive].all()
    if not conditional:
        assert p["temperature_sunlit"].size == 0 and p["an_sunlit"].size == 0


@pytest.mark.parametrize("fn,request_of,message", [
    ("execute_energy_balance_process", lambda n: tc.eb_request(np.zeros(n + 1, np.int32)),
     "energy balance element count must match the scene"),
    ("execute_photosynthesis_process_dynamic", lambda n: tc.dynamic_request(n - 1, [1] * (n - 1)),
     "dynamic photosynthesis element count must match the scene"),
])
def test_closure_refuses_a_count_mismatch_before_any_change(vk_make, fn, request_of, message):
    s = coplanar_leaves(vk_make)
    n = s.n_primitives()
    before = np.linspace(0.9, 0.99, n).astype(np.float32)
    s.set_primitive_emissivities(before)
    with pytest.raises(ValueError, match=message):
        getattr(vx, fn + "_vulkan")(s, request_of(n))
    np.testing.assert_array_equal(s.get_primitive_emissivities(), before)


def test_closure_on_an_empty_or_unbuilt_scene_fails_cleanly(vk_make):
    with pytest.raises(ValueError, match="element count must match the scene"):
        vx.execute_energy_balance_process_vulkan(vk_make(), tc.eb_request(np.zeros(2, np.int32)))
    s = coplanar_leaves(vk_make, build=False)
    with pytest.raises(RuntimeError, match="build the scene"):
        vx.execute_energy_balance_process_vulkan(s, tc.eb_request(np.arange(s.n_primitives(), dtype=np.int32) % 2))
