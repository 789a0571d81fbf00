"""The energy-balance and dynamic photosynthesis closures on the NVIDIA back end through the host provider, held
element by element to the CPU runs (the leaf and SIF processes: test_gpu_processes.py). The closures agree with
the CPU's to the Vulkan closures' tolerance, the longwave and shortwave being traced by each back end's own
radiation.
"""
import numpy as np
import pytest

import vexa_gpu as vx
from test_gpu_processes import assert_agree


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


def lane(out, workflow):
    assert out["_execution"] == {"backend": "optix", "workflow": workflow, "executor": "optix.cuda." + workflow,
                                 "native": True}


def test_mutated_process_arguments_never_crash(tmp_path, ptx_dir):
    from test_robustness import survive

    survive(tmp_path, "optix_processes", ptx_dir)



# ---- Closures (the Simulator's energy-balance radiation) -----------------------------------------------------
import test_cpu_energy_closures as tc  # noqa: E402
from scenes import leaf_cluster  # noqa: E402
from test_vulkan_processes import coplanar_leaves  # noqa: E402


def assert_same_iterations(cpu, gpu):
    """Same iteration count and convergence; the largest changes per iteration agree to a few float32 steps of a
    leaf temperature (3e-5 K at 300 K) or 1e-3 relative."""
    assert gpu["iterations"] == cpu["iterations"] and gpu["converged"] == cpu["converged"]
    if "history" in cpu:
        assert len(gpu["history"]) == len(cpu["history"]) == cpu["iterations"]
        np.testing.assert_allclose([h["max_dT"] for h in gpu["history"]], [h["max_dT"] for h in cpu["history"]],
                                   rtol=1e-3, atol=1e-4)


@pytest.fixture
def nv_make(optix_context):
    def make():
        s = vx.SceneManager(optix_context)
        s.set_populate_primitive_soa(True)  # the per-primitive tables the energy-balance radiation walks
        return s
    return make


def closure_pair(nv_make, sim, build, fn, request):
    """The closure on the CPU and on NVIDIA scenes built alike; the NVIDIA scene keeps the published
    temperatures afterwards."""
    cpu_scene, nv_scene = build(make_scene=vx.EmbreeSceneManager), build(make_scene=nv_make)
    cpu = getattr(vx, fn + "_cpu")(cpu_scene, request(cpu_scene))
    gpu = getattr(vx, fn + "_optix")(sim, nv_scene, request(nv_scene))
    np.testing.assert_array_equal(nv_scene.get_primitive_temperatures(), gpu["payload"]["temperature"])
    return cpu, gpu, nv_scene


def eb_on(s, **over):
    n = s.n_primitives()
    rng = np.random.default_rng(2)
    over.setdefault("absorbed_shortwave_top", rng.uniform(100, 500, n).astype(np.float32))
    over.setdefault("absorbed_shortwave_bottom", rng.uniform(0, 100, n).astype(np.float32))
    return tc.eb_request(np.arange(n, dtype=np.int32) // 2 % 2, **over)


@pytest.mark.parametrize("precomputed", [True, False])
def test_energy_balance_closure_agrees_with_cpu_on_the_same_radiation(nv_make, sim, precomputed):
    cpu, gpu, _ = closure_pair(nv_make, sim, coplanar_leaves, "execute_energy_balance_process",
                               lambda s: eb_on(s, precomputed_shortwave=precomputed))
    lane(gpu, "energy_balance_process")
    p = gpu["payload"]
    assert_agree(cpu["payload"], p, keys=[k for k in cpu["payload"] if k not in ("history", "converged", "iterations")],
                 rtol=2e-4, atol=1e-4)
    assert_same_iterations(cpu["payload"], p)
    inactive = p["active_mask"] == 0
    assert inactive.any() and (~inactive).any()
    for k in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat", "element_converged"):
        assert not p[k][inactive].any(), k
    np.testing.assert_array_equal(p["temperature"][inactive], 295.0)  # initial temperature kept
    one_sided = np.arange(len(inactive)) // 2 % 2 == 0  # material 0: sidedness 1
    for k in ("absorbed_shortwave_bottom", "absorbed_longwave_bottom"):
        assert not p[k][one_sided].any() and p[k][~one_sided].all(), k
    if precomputed:  # the given values, no albedo factor
        req = eb_on(coplanar_leaves(nv_make, build=False))
        np.testing.assert_array_equal(p["absorbed_shortwave_top"], req["absorbed_shortwave_top"])
    assert p["converged"] is True and p["final_max_temperature_change"] < 1e-3


def test_energy_balance_closure_iteration_limits_and_damping(nv_make, sim):
    s = coplanar_leaves(nv_make)
    # No iteration and no damping are refused by the request checks, as on the other back ends.
    for over in ({"max_iterations": 0}, {"damping": 0.0}):
        with pytest.raises(ValueError, match="energy balance scalar is outside its domain"):
            vx.execute_energy_balance_process_optix(sim, s, eb_on(s, precomputed_shortwave=True, **over))
    # The leaves see only the sky, so their longwave does not depend on their temperatures: damping 1 takes
    # the solver's temperatures at once and the next step (whose change the final step's replaces in the
    # history) finds nothing left to change.
    p = vx.execute_energy_balance_process_optix(sim, s, eb_on(s, precomputed_shortwave=True, damping=1.0,
                                                                max_iterations=3, convergence_tolerance=1e-9))["payload"]
    assert p["iterations"] <= 2 and p["history"][-1]["max_dT"] == 0.0 and p["converged"] is True
    q = vx.execute_energy_balance_process_optix(sim, s, eb_on(s, precomputed_shortwave=True))["payload"]
    assert q["converged"] is True and q["iterations"] > 1  # damping 0.7 approaches the same temperatures
    np.testing.assert_allclose(p["temperature"], q["temperature"], atol=0.01)
    # Out of iterations before converging: the last history entry is the final change.
    r = vx.execute_energy_balance_process_optix(sim, s, eb_on(s, precomputed_shortwave=True, damping=0.2,
                                                                max_iterations=2, convergence_tolerance=1e-9))["payload"]
    assert r["iterations"] == 2 and len(r["history"]) == 2 and r["converged"] is False
    assert r["history"][-1]["max_dT"] == pytest.approx(r["final_max_temperature_change"])


def test_energy_balance_closure_on_a_leaf_cluster_agrees_within_monte_carlo(nv_make, sim):
    # Leaves exchange longwave, traced by each back end's own sampler: the temperatures agree within the
    # radiation's Monte Carlo error (a few hundredths of a kelvin at 256 samples).
    cpu, gpu, s = closure_pair(nv_make, sim, leaf_cluster, "execute_energy_balance_process",
                               lambda s: tc.eb_request(tc.cluster_ids(s), n_samples=256))
    a, b = cpu["payload"], gpu["payload"]
    # The scene keeps the request's emissivities: its longwave is that of the scene with them set again.
    emissivity = np.where(tc.cluster_ids(s) == 0, 0.95, 0.97).astype(np.float32)
    lw = sim.run_energy_balance(s, band_type=1, n_samples=16, sky_lw_radiance=110.0)
    s.set_primitive_emissivities(np.full(len(emissivity), 0.5, np.float32))
    assert not np.allclose(sim.run_energy_balance(s, band_type=1, n_samples=16, sky_lw_radiance=110.0)[0], lw[0])
    s.set_primitive_emissivities(emissivity)
    np.testing.assert_allclose(sim.run_energy_balance(s, band_type=1, n_samples=16, sky_lw_radiance=110.0)[0], lw[0],
                               rtol=1e-6)  # float atomics in another order
    np.testing.assert_allclose(b["temperature"], a["temperature"], atol=0.1)
    np.testing.assert_allclose(b["absorbed_shortwave"], a["absorbed_shortwave"], rtol=0.1, atol=5.0)
    np.testing.assert_array_equal(b["active_mask"], a["active_mask"])
    assert b["converged"] is True and a["converged"] is True


@pytest.mark.parametrize("conditional", [False, True])
def test_dynamic_photosynthesis_agrees_with_cpu_on_the_same_radiation(nv_make, sim, conditional):
    def request(s):
        n = s.n_primitives()
        req = tc.dynamic_request(n, [0, 0] + [1] * (n - 2), conditional)
        req["fluorescent"][2::3] = 0
        return req
    cpu, gpu, _ = closure_pair(nv_make, sim, coplanar_leaves, "execute_photosynthesis_process_dynamic", request)
    lane(gpu, "photosynthesis_process_dynamic")
    p = gpu["payload"]
    assert_agree(cpu["payload"], p, keys=[k for k in cpu["payload"] if k not in ("converged", "iterations")],
                 rtol=2e-4, atol=1e-4)
    assert_same_iterations(cpu["payload"], p)
    inactive = p["active_mask"] == 0
    for k in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat", "element_converged"):
        assert not p[k][inactive].any(), k
    non_fluorescent = np.zeros(len(p["an"]), bool)
    non_fluorescent[2::3] = True
    assert not p["phi_f"][non_fluorescent].any() and p["phi_f"][~non_fluorescent & ~inactive].all()
    if not conditional:
        assert p["temperature_sunlit"].size == 0 and p["an_sunlit"].size == 0


def test_dynamic_photosynthesis_single_iteration_runs_the_final_step(nv_make, sim):
    s = coplanar_leaves(nv_make)
    n = s.n_primitives()
    p = vx.execute_photosynthesis_process_dynamic_optix(
        sim, s, tc.dynamic_request(n, [1] * n, max_iterations=1, convergence_tolerance=1e-9))["payload"]
    assert p["iterations"] == 1 and p["converged"] is False
    assert np.all(p["an"] > 0) and np.all(p["temperature"] != 298.0)  # stepped, then evaluated
    with pytest.raises(ValueError, match="dynamic photosynthesis scalar is outside its domain"):
        vx.execute_photosynthesis_process_dynamic_optix(sim, s, tc.dynamic_request(n, [1] * n, max_iterations=0))


@pytest.mark.parametrize("fn,request_of,message", [
    ("execute_energy_balance_process", lambda n: tc.eb_request(np.zeros(n + 1, np.int32)),
     "energy balance element count must match the scene"),
    ("execute_photosynthesis_process_dynamic", lambda n: tc.dynamic_request(n - 1, [1] * (n - 1)),
     "dynamic photosynthesis element count must match the scene"),
])
def test_closure_refuses_a_count_mismatch_before_any_change(nv_make, sim, fn, request_of, message):
    s = coplanar_leaves(nv_make)
    n = s.n_primitives()
    before = np.linspace(280.0, 300.0, n).astype(np.float32)
    s.set_primitive_temperatures(before)
    with pytest.raises(ValueError, match=message):
        getattr(vx, fn + "_optix")(sim, s, request_of(n))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), before)


def test_closure_on_an_empty_or_unbuilt_scene_fails_cleanly(nv_make, sim):
    with pytest.raises(ValueError, match="element count must match the scene"):
        vx.execute_energy_balance_process_optix(sim, nv_make(), tc.eb_request(np.zeros(2, np.int32)))
    s = coplanar_leaves(nv_make, build=False)
    with pytest.raises(RuntimeError, match="build"):
        vx.execute_energy_balance_process_optix(sim, s, tc.eb_request(np.arange(s.n_primitives(), dtype=np.int32) % 2))
    with pytest.raises(TypeError):
        vx.execute_energy_balance_process_optix(sim, vx.EmbreeSceneManager(), tc.eb_request(np.zeros(2, np.int32)))
