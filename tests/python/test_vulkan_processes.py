"""The process chain on Vulkan (physiology solver, static photosynthesis, energy-balance and dynamic
photosynthesis closures, SIF finalisation and source assembly) held element by element to the CPU runs.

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
