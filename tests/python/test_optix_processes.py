"""The process chain on the NVIDIA back end through the host provider (physiology solver, static
photosynthesis, SIF finalisation and source assembly), held element by element to the CPU runs.

Tolerance: the kernels run the shared float32 leaf models. The NVIDIA constants (Stefan-Boltzmann
5.67037439e-08, h c N_A = 0.119626559 J m mol-1) differ from the CPU's (5.6703744e-8, 0.11962656) by under
1e-8 relative, less than half a float32 step, so they round to the same float32 values (pinned in the C++
tests) and add nothing. Through the host provider the kernels are compiled by the host compiler like the
CPU runners; results agree to float32 rounding (RTOL), flags exactly. SIF sums are float atomics in any
order against the CPU's double sums (1e-5).
"""
import numpy as np
import pytest

import test_physiology as phys
import test_physiology_sif as sif
import vexa_gpu as vx
from test_vulkan_processes import assert_agree, branch_table, static_table

RTOL = 1e-5
ATOL = 1e-6


@pytest.fixture(scope="module")
def cpu_scene():
    return vx.EmbreeSceneManager()


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


def lane(out, workflow):
    assert out["_execution"] == {"backend": "optix", "workflow": workflow, "executor": "optix.cuda." + workflow,
                                 "native": True}


# ---- Physiology solver ------------------------------------------------------------------------------------

@pytest.mark.parametrize("dynamic", [False, True])
def test_physiology_agrees_with_cpu(cpu_scene, sim, dynamic):
    req = branch_table(dynamic=dynamic)
    cpu = vx.solve_physiology_cpu(cpu_scene, req)
    gpu = vx.solve_physiology_optix(sim, req)
    lane(gpu, "physiology_solver")
    assert_agree(cpu["payload"], gpu["payload"], rtol=RTOL, atol=ATOL)
    p = gpu["payload"]
    kind = np.arange(96) % 4
    assert np.all(p["an"][kind == 0] < 0) and np.mean(p["an"][kind == 2] > 0) > 0.9
    assert np.all(p["phi_f"][np.arange(96) % 3 == 0] == 0) and np.any(p["phi_f"] > 0)
    if dynamic:
        assert np.all((p["temperature"] >= 200) & (p["temperature"] <= 350))


def test_physiology_energy_balance_at_prescribed_temperature_agrees_with_cpu(cpu_scene, sim):
    req = branch_table(n=32, dynamic=True)
    req["max_iterations"] = 1  # one Newton step: the temperature moves by at most 10 K
    cpu = vx.solve_physiology_cpu(cpu_scene, req)["payload"]
    gpu = vx.solve_physiology_optix(sim, req)["payload"]
    assert_agree(cpu, gpu, rtol=RTOL, atol=ATOL)
    assert np.all(np.abs(gpu["temperature"] - req["temperature"]) <= 10.0 + 1e-3)


def test_dark_leaf_respires_and_fluoresces_at_the_dark_yield(sim):
    # At 25 degC every temperature factor is 1: an = -rd25, and with no light phi_f = 0.01 x yield / 0.03.
    req = phys.physiology_request(n=4, nb=2)
    req["apar"][:] = 0.0
    req["temperature"][:] = 298.15
    req["quantum_yield"][:] = [0.0, 0.01, 0.03, 0.05]
    p = vx.solve_physiology_optix(sim, req)["payload"]
    np.testing.assert_allclose(p["an"], -req["rd25"], rtol=1e-5)
    np.testing.assert_allclose(p["phi_f"], 0.01 * req["quantum_yield"] / 0.03, rtol=1e-5)
    np.testing.assert_allclose(p["ci"], req["co2"], rtol=1e-5)  # no assimilation: ci rises to ca


def test_physiology_refusals(sim):
    req = branch_table(n=8)
    req["tolerance"] = 0.0
    with pytest.raises(ValueError, match="tolerance must be finite and positive"):
        vx.solve_physiology_optix(sim, req)
    req = branch_table(n=8)
    req["co2"] = req["co2"][:5]
    with pytest.raises(ValueError, match="co2"):
        vx.solve_physiology_optix(sim, req)
    with pytest.raises(TypeError):
        vx.solve_physiology_optix(None, branch_table(n=8))
    with pytest.raises(TypeError):
        vx.solve_physiology_optix(vx.EmbreeSceneManager(), branch_table(n=8))


# ---- Static photosynthesis ----------------------------------------------------------------------------------

def test_static_photosynthesis_agrees_with_cpu(cpu_scene, sim):
    req = static_table()
    cpu = vx.execute_photosynthesis_process_static_cpu(cpu_scene, req)
    gpu = vx.execute_photosynthesis_process_static_optix(sim, req)
    lane(gpu, "photosynthesis_process_static")
    assert_agree(cpu["payload"], gpu["payload"], rtol=RTOL, atol=ATOL)
    p = gpu["payload"]
    np.testing.assert_array_equal(p["active_mask"], np.tile([1, 1, 0, 0], 16))
    assert np.all(p["phi_f"][1::4] == 0) and np.all(p["phi_f"][::4] > 0)
    inactive = p["active_mask"] == 0
    for k in ("an", "gs", "phi_f", "apar", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "converged"):
        assert not p[k][inactive].any(), k
    f = req["sunlit_fraction"]
    np.testing.assert_allclose(p["temperature"], f * req["temperature_sunlit"] + (1 - f) * req["temperature_shaded"],
                               rtol=1e-6)
    np.testing.assert_array_equal(p["temperature_sunlit"], req["temperature_sunlit"])


def test_static_apar_counts_par_bands_only(sim):
    # One watt per square metre at 550 nm is 550e-9 / 0.119626559 x 1e6 = 4.59764 umol m-2 s-1; 380 and 900 nm
    # lie outside PAR.
    req = static_table(n=4, nb=5)
    req["wavelengths"] = np.array([380, 550, 900, 700, 400], np.float32)
    req["absorbed_top"] = np.tile(np.array([5.0, 1.0, 7.0, 0.0, 0.0], np.float32), (4, 1))
    req["absorbed_bottom"] = np.zeros((4, 5), np.float32)
    req["absorbed_direct"] = np.zeros((4, 5), np.float32)
    p = vx.execute_photosynthesis_process_static_optix(sim, req)["payload"]
    np.testing.assert_allclose(p["apar"][p["active_mask"] == 1], 4.59764, rtol=1e-5)


def test_static_refusals(sim):
    req = static_table(n=8)
    req["material_ids"][3] = 7
    with pytest.raises(ValueError):
        vx.execute_photosynthesis_process_static_optix(sim, req)
    req = static_table(n=8)
    req["absorbed_direct"] = req["absorbed_direct"][:, :2]
    with pytest.raises(ValueError, match="absorbed spectra must share shape"):
        vx.execute_photosynthesis_process_static_optix(sim, req)


# ---- SIF --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("element_phi_f", [None, [0.1, 0.2, 0.3, 0.4]])
@pytest.mark.parametrize("selected", [[2, 7], list(range(10))])
def test_sif_finalization_agrees_with_cpu(cpu_scene, sim, element_phi_f, selected):
    req = sif.finalization_request()
    req["selected_band_indices"] = np.array(selected, np.int32)
    if element_phi_f is not None:
        req["element_phi_f"] = element_phi_f
    cpu = vx.finalize_sif_process_cpu(cpu_scene, req)
    gpu = vx.finalize_sif_process_optix(sim, req)
    lane(gpu, "sif_process_finalization")
    for k in cpu["payload"]:  # copies and table look-ups: exact
        np.testing.assert_array_equal(gpu["payload"][k], cpu["payload"][k], err_msg=k)
    if len(selected) == 10:  # the identity selection returns the spectra unchanged
        np.testing.assert_array_equal(gpu["payload"]["absorbed_top"], np.asarray(req["absorbed_top"], np.float32))


def test_sif_phi_f_precedence(sim):
    req = sif.finalization_request()
    req["material_ids"] = np.array([0, -1, 1, -1], np.int32)
    p = vx.finalize_sif_process_optix(sim, req)["payload"]
    material = np.asarray(req["material_phi_f"], np.float32)
    np.testing.assert_array_equal(p["phi_f"], [material[0], 0.0, material[1], 0.0])
    req["element_phi_f"] = [0.1, 0.2, 0.3, 0.4]  # the element values win over the materials
    np.testing.assert_array_equal(vx.finalize_sif_process_optix(sim, req)["payload"]["phi_f"],
                                  np.float32([0.1, 0.2, 0.3, 0.4]))


@pytest.mark.parametrize("mutate,message", [
    (lambda r: r.update(selected_band_indices=np.array([7, 2], np.int32)),
     "selected_band_indices must be strictly increasing and in range"),
    (lambda r: r.update(material_ids=np.array([0, 1, 2, 1], np.int32)), None),
    (lambda r: r.update(element_phi_f=[0.1, 0.2]), None),
])
def test_sif_finalization_refusals(sim, mutate, message):
    req = sif.finalization_request()
    mutate(req)
    with pytest.raises(ValueError, match=message):
        vx.finalize_sif_process_optix(sim, req)


def assert_assembly_agrees(cpu, gpu):
    lane(gpu, "sif_source_assembly")
    a, b = cpu["payload"], gpu["payload"]
    assert list(b) == list(a)
    for k in a:
        if k.endswith("counts"):
            np.testing.assert_array_equal(b[k], a[k], err_msg=k)
        else:
            np.testing.assert_allclose(b[k], a[k], rtol=1e-5, atol=1e-5, err_msg=k)


@pytest.mark.parametrize("bins", [(2, 4), (1, 1), (3, 5)])
def test_sif_assembly_agrees_with_cpu(cpu_scene, sim, bins):
    req = sif.assembly_request(n=500)
    req["theta_bins"], req["phi_bins"] = bins
    req["normals"][:5] = [[0, 0, 1e30], [0, 0, 1e-30], [1e-30, 0, 0], [0, 0, 0], [0, 0, -1]]
    req["positions"][5] = [50, 50, 50]  # outside its instance's box: dropped
    assert_assembly_agrees(vx.assemble_sif_source_cpu(cpu_scene, req), vx.assemble_sif_source_optix(sim, req))


def test_sif_assembly_edge_samples_and_empty_instance(cpu_scene, sim):
    req = sif.edge_request()
    gpu = vx.assemble_sif_source_optix(sim, req)
    assert_assembly_agrees(vx.assemble_sif_source_cpu(cpu_scene, req), gpu)
    assert gpu["payload"]["spatial_field"][1] == 3.0  # empty cell: the instance mean


def test_sif_assembly_orientation_bins_and_joint_floor(sim):
    # One instance, two cells along x, 2 x 4 orientation bins. Sample 2 lies on the interior cell boundary
    # (upper cell) with a downward normal (the bin of its opposite); sample 1's horizontal normal lands in the
    # last theta bin. Empty joint bins take max(spatial + orientation - instance mean, 0).
    req = {
        "positions": np.array([[0.2, 0.5, 0.5], [0.8, 0.5, 0.5], [0.5, 0.5, 0.5]], np.float32),
        "normals": np.array([[-0.3, -0.2, 1], [1, 0, 0], [0.3, 0.2, -1]], np.float32),
        "instance_ids": np.zeros(3, np.int32),
        "grid_dims": np.array([[2, 1, 1]], np.int32),
        "source": np.array([[0.0, 0.0, 30.0]], np.float32),
        "direct_source": np.array([[1.0, 2.0, 3.0]], np.float32),
        "bounds_min": np.zeros((1, 3), np.float32),
        "bounds_max": np.ones((1, 3), np.float32),
        "cell_stride": 2, "theta_bins": 2, "phi_bins": 4,
    }
    p = vx.assemble_sif_source_optix(sim, req)["payload"]
    np.testing.assert_array_equal(p["orientation_counts"].ravel(), [0, 0, 2, 0, 1, 0, 0, 0])
    np.testing.assert_array_equal(p["spatial_counts"].ravel(), [1, 2])
    np.testing.assert_allclose(p["spatial_field"].ravel(), [0.0, 15.0], rtol=1e-6)
    np.testing.assert_allclose(p["orientation_field"].ravel(), [10, 10, 15, 10, 0, 10, 10, 10], rtol=1e-6)
    joint = p["joint_field"].reshape(2, 8)
    assert joint[0, 2] == 0.0 and joint[1, 2] == pytest.approx(30.0) and joint[1, 4] == 0.0
    assert joint[0, 4] == 0.0  # 0 + 0 - 10, floored
    assert joint[1, 1] == pytest.approx(15.0)  # 15 + 10 - 10
    direct = p["direct_joint_field"].reshape(2, 8)
    assert direct[0, 1] == pytest.approx(2.0) and direct[1, 2] == pytest.approx(3.0)


def test_sif_assembly_refusals(sim):
    req = sif.assembly_request(n=20)
    req["cell_stride"] = 5
    with pytest.raises(ValueError, match="^SIF grid_dims must be positive and fit cell_stride$"):
        vx.assemble_sif_source_optix(sim, req)
    req = sif.assembly_request(n=20)
    req["instance_ids"][3] = 2
    with pytest.raises(ValueError, match="^instance_ids is out of range$"):
        vx.assemble_sif_source_optix(sim, req)


def test_mutated_process_arguments_never_crash(tmp_path, ptx_dir):
    from test_robustness import survive

    survive(tmp_path, "optix_processes", ptx_dir)

