"""The process chain on Vulkan (physiology solver, static photosynthesis, energy-balance and dynamic
photosynthesis closures; SIF in test_gpu_sif_processes.py) held element by element to the CPU runs.

Tolerance: both back ends evaluate the same float32 leaf models; the device's exp and division differ from
glibc's by a few units in the last place, and the stomatal and Newton fixed points may stop one iteration
apart when a step lands on the tolerance. Results therefore agree within RTOL relative plus an absolute floor
of ATOL x the field's scale (an iteration's tolerance for ci and temperatures); flags and counts agree exactly.
"""
import numpy as np
import pytest

import test_physiology as phys
import vexa_gpu as vx

RTOL = 2e-4
ATOL = 1e-4


@pytest.fixture(scope="module")
def cpu_scene():
    return vx.EmbreeSceneManager()


@pytest.fixture
def vk_scene(vk_context, trace_shader):
    return vx.VulkanSceneManager(vk_context, trace_shader)


def assert_agree(cpu, gpu, keys=None, rtol=RTOL, atol=ATOL):
    keys = list(cpu) if keys is None else keys
    assert list(gpu) == list(cpu)
    for k in keys:
        a, b = cpu[k], gpu[k]
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and a.shape == b.shape, k
            if a.dtype.kind in "ui":
                np.testing.assert_array_equal(b, a, err_msg=k)
            else:
                scale = max(1.0, float(np.max(np.abs(a))) if a.size else 1.0)
                np.testing.assert_allclose(b, a, rtol=rtol, atol=atol * scale, err_msg=k)
        elif isinstance(a, float):
            assert b == pytest.approx(a, rel=rtol, abs=atol), k
        else:
            assert b == a, k


def lane(out, workflow, executor):
    assert out["_execution"] == {"backend": "vulkan", "workflow": workflow, "executor": executor, "native": True}


def branch_table(n=96, nb=3, dynamic=False, seed=11):
    """Physiology request whose rows cover dark, light-limited and Rubisco-limited leaves, with and without
    a fluorescence yield."""
    req = phys.physiology_request(n=n, nb=nb, seed=seed, dynamic=dynamic)
    kind = np.arange(n) % 4
    req["apar"][kind == 0] = 0.0                      # dark
    req["apar"][kind == 1] *= 0.05                    # light limited
    req["apar"][kind == 2] = 900.0                    # Rubisco limited
    req["vcmax25"][kind == 2] = 20.0
    req["quantum_yield"][np.arange(n) % 3 == 0] = 0.0  # not fluorescent
    return req


@pytest.mark.parametrize("dynamic", [False, True])
def test_physiology_agrees_with_cpu(cpu_scene, vk_scene, dynamic):
    req = branch_table(dynamic=dynamic)
    cpu = vx.solve_physiology_cpu(cpu_scene, req)
    gpu = vx.solve_physiology_vulkan(vk_scene, req)
    lane(gpu, "physiology_solver", "vulkan.slang.physiology_solver")
    assert_agree(cpu["payload"], gpu["payload"])
    p = gpu["payload"]
    # The table reaches each branch: dark leaves respire, light-limited and Rubisco-limited leaves assimilate.
    kind = np.arange(96) % 4
    assert np.all(p["an"][kind == 0] < 0) and np.mean(p["an"][kind == 2] > 0) > 0.9
    assert np.all(p["phi_f"][np.arange(96) % 3 == 0] == 0) and np.any(p["phi_f"] > 0)


def test_physiology_vulkan_refusals(vk_scene):
    req = branch_table(n=8)
    req["tolerance"] = 0.0
    with pytest.raises(ValueError, match="tolerance must be finite and positive"):
        vx.solve_physiology_vulkan(vk_scene, req)
    req = branch_table(n=8)
    req["co2"] = req["co2"][:5]
    with pytest.raises(ValueError, match="co2"):
        vx.solve_physiology_vulkan(vk_scene, req)
    with pytest.raises(TypeError):
        vx.solve_physiology_vulkan(None, branch_table(n=8))


def static_table(n=64, nb=5, seed=3):
    """Static request covering active and inactive materials, a missing material, fluorescent or not,
    fully sunlit, fully shaded and mixed elements, bands inside and outside PAR."""
    req = phys.static_request(n=n, nb=nb, seed=seed)
    req["material_ids"] = np.array([0, 1, -1, 2][:4] * (n // 4), np.int32)
    req["sunlit_fraction"][::5] = 0.0
    req["sunlit_fraction"][1::7] = 1.0
    req["wavelengths"] = np.array([380, 450, 550, 680, 900][:nb], np.float32)
    req["absorbed_top"][::9] *= 60.0  # bright, Rubisco-limited elements
    return req


def test_static_photosynthesis_agrees_with_cpu(cpu_scene, vk_scene):
    req = static_table()
    cpu = vx.execute_photosynthesis_process_static_cpu(cpu_scene, req)
    gpu = vx.execute_photosynthesis_process_static_vulkan(vk_scene, req)
    lane(gpu, "photosynthesis_process_static", "vulkan.slang.photosynthesis_process_static")
    assert_agree(cpu["payload"], gpu["payload"])
    p = gpu["payload"]
    np.testing.assert_array_equal(p["active_mask"], np.tile([1, 1, 0, 0], 16))
    assert np.all(p["phi_f"][1::4] == 0) and np.all(p["phi_f"][::4] > 0)  # material 1 is not fluorescent
    assert np.all(p["an"][p["active_mask"] == 0] == 0)


def test_static_single_element_and_band(cpu_scene, vk_scene):
    req = static_table(n=4, nb=1)
    req["wavelengths"] = np.array([550], np.float32)
    for key in ("absorbed_top", "absorbed_bottom", "absorbed_direct", "sunlit_fraction", "material_ids",
                "temperature_sunlit", "temperature_shaded"):
        req[key] = req[key][:1]
    assert_agree(vx.execute_photosynthesis_process_static_cpu(cpu_scene, req)["payload"],
                 vx.execute_photosynthesis_process_static_vulkan(vk_scene, req)["payload"])


def test_static_refusals(vk_scene):
    req = static_table(n=8)
    req["material_ids"][3] = 7
    with pytest.raises(ValueError):
        vx.execute_photosynthesis_process_static_vulkan(vk_scene, req)
    req = static_table(n=8)
    req["absorbed_direct"] = req["absorbed_direct"][:, :2]
    with pytest.raises(ValueError, match="absorbed spectra must share shape"):
        vx.execute_photosynthesis_process_static_vulkan(vk_scene, req)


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
