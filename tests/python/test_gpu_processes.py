"""The leaf and SIF processes on the two GPU back ends (Vulkan, and NVIDIA through the host provider) held
element by element to the CPU runs: physiology solver, static photosynthesis, SIF finalisation and SIF source
assembly.

Tolerance: every back end evaluates the same float32 leaf models. On Vulkan the device's exp and division differ
from glibc's by a few units in the last place, and the stomatal and Newton fixed points may stop one iteration
apart when a step lands on the tolerance: RTOL relative plus ATOL x the field's scale. The NVIDIA kernels run
through the host provider compiled by the host compiler like the CPU runners, and the NVIDIA constants
(Stefan-Boltzmann 5.67037439e-08, h c N_A = 0.119626559 J m mol-1) differ from the CPU's (5.6703744e-8,
0.11962656) by under 1e-8 relative, below half a float32 step: the same float32 values (pinned in the C++
tests), so NVIDIA agrees to float32 rounding (1e-5). Flags and counts agree exactly. SIF finalisation is copies
and look-ups (exact); SIF assembly sums in float atomics in any order against the CPU's double sums (1e-5).
"""
import numpy as np
import pytest

import test_physiology as phys
import test_physiology_sif as sif
import vexa_gpu as vx

RTOL = 2e-4
ATOL = 1e-4
TOLERANCE = {"vulkan": (RTOL, ATOL), "optix": (1e-5, 1e-6)}
EXECUTOR = {"vulkan": "vulkan.slang.", "optix": "optix.cuda."}


@pytest.fixture(scope="module")
def cpu_scene():
    return vx.EmbreeSceneManager()


class Gpu:
    """One GPU back end's process functions on its first argument (Vulkan scene manager or NVIDIA Simulator)."""

    def __init__(self, backend, target):
        self.backend, self.target = backend, target
        self.rtol, self.atol = TOLERANCE[backend]

    def __call__(self, stem, req, workflow=None):
        out = getattr(vx, f"{stem}_{self.backend}")(self.target, req)
        if workflow:
            assert out["_execution"] == {"backend": self.backend, "workflow": workflow,
                                         "executor": EXECUTOR[self.backend] + workflow, "native": True}
        return out

    def agree(self, cpu, gpu, keys=None):
        assert_agree(cpu, gpu, keys, self.rtol, self.atol)


@pytest.fixture(params=["vulkan", "optix"])
def gpu(request):
    if request.param == "vulkan":
        target = vx.VulkanSceneManager(request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader"))
    else:
        target = vx.Simulator(request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir"))
    return Gpu(request.param, target)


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


# ---- Physiology solver ------------------------------------------------------------------------------------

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
def test_physiology_agrees_with_cpu(cpu_scene, gpu, dynamic):
    req = branch_table(dynamic=dynamic)
    cpu = vx.solve_physiology_cpu(cpu_scene, req)
    out = gpu("solve_physiology", req, "physiology_solver")
    gpu.agree(cpu["payload"], out["payload"])
    p = out["payload"]
    # The table reaches each branch: dark leaves respire, light-limited and Rubisco-limited leaves assimilate.
    kind = np.arange(96) % 4
    assert np.all(p["an"][kind == 0] < 0) and np.mean(p["an"][kind == 2] > 0) > 0.9
    assert np.all(p["phi_f"][np.arange(96) % 3 == 0] == 0) and np.any(p["phi_f"] > 0)
    if dynamic:
        assert np.all((p["temperature"] >= 200) & (p["temperature"] <= 350))


def test_physiology_single_newton_step_agrees_with_cpu(cpu_scene, gpu):
    req = branch_table(n=32, dynamic=True)
    req["max_iterations"] = 1  # one Newton step: the temperature moves by at most 10 K
    cpu = vx.solve_physiology_cpu(cpu_scene, req)["payload"]
    p = gpu("solve_physiology", req)["payload"]
    gpu.agree(cpu, p)
    assert np.all(np.abs(p["temperature"] - req["temperature"]) <= 10.0 + 1e-3)


def test_dark_leaf_respires_and_fluoresces_at_the_dark_yield(gpu):
    # At 25 degC every temperature factor is 1: an = -rd25, and with no light phi_f = 0.01 x yield / 0.03.
    req = phys.physiology_request(n=4, nb=2)
    req["apar"][:] = 0.0
    req["temperature"][:] = 298.15
    req["quantum_yield"][:] = [0.0, 0.01, 0.03, 0.05]
    p = gpu("solve_physiology", req)["payload"]
    np.testing.assert_allclose(p["an"], -req["rd25"], rtol=1e-5)
    np.testing.assert_allclose(p["phi_f"], 0.01 * req["quantum_yield"] / 0.03, rtol=1e-5)
    np.testing.assert_allclose(p["ci"], req["co2"], rtol=1e-5)  # no assimilation: ci rises to ca


def test_physiology_refusals(gpu):
    req = branch_table(n=8)
    req["tolerance"] = 0.0
    with pytest.raises(ValueError, match="tolerance must be finite and positive"):
        gpu("solve_physiology", req)
    req = branch_table(n=8)
    req["co2"] = req["co2"][:5]
    with pytest.raises(ValueError, match="co2"):
        gpu("solve_physiology", req)
    for wrong in (None, vx.EmbreeSceneManager()):
        with pytest.raises(TypeError):
            getattr(vx, "solve_physiology_" + gpu.backend)(wrong, branch_table(n=8))



# The last, the largest float, overflows Jmax's temperature response: no Jmax limit is left.
JMAX_SWEEP = np.append(10.0 ** np.arange(3, 39), np.finfo(np.float32).max)


def assert_jmax_sweep(an, rd):
    """Net assimilation over jmax25 = 1e3 .. the largest float of one light-limited leaf: finite, above the dark
    rate, never falling as Jmax grows, and at its Jmax-free limit (J = I to float rounding) from 1e7 on."""
    assert np.all(np.isfinite(an)) and np.all(an > -rd)
    assert np.all(np.diff(an) >= -1e-5 * abs(an[-1]))
    np.testing.assert_allclose(an[4:], an[-1], rtol=1e-5)


# 25 degC, and 30 degC where Jmax's response factor exceeds 1.
@pytest.mark.parametrize("temperature", [298.15, 303.15])
def test_assimilation_tends_to_its_jmax_free_limit(cpu_scene, gpu, temperature):
    # One light-limited leaf per row (APAR 300, Vcmax25 200: the light limit binds at every Jmax).
    n = len(JMAX_SWEEP)
    req = phys.physiology_request(n=n, nb=1)
    for key, value in req.items():
        if isinstance(value, np.ndarray):
            value[:] = value[0]  # one leaf, repeated
    req["apar"][:] = 300.0
    req["temperature"][:] = temperature
    req["co2"][:] = 400.0
    req["vcmax25"][:] = 200.0
    req["rd25"][:] = 1.0
    req["jmax25"] = JMAX_SWEEP.astype(np.float32)
    for p in (vx.solve_physiology_cpu(cpu_scene, req)["payload"], gpu("solve_physiology", req)["payload"]):
        assert_jmax_sweep(p["an"], phys.arrh(1.0, 46390, temperature))
        assert np.all(np.isfinite(p["phi_f"]))
        # The limit in double precision at the returned ci: the light-limited rate with J = I = 0.3 APAR.
        wc, _, rd, _, i2, _ = phys.farquhar(req, p["ci"].astype(np.float64), temperature)
        gstar = phys.arrh(42.7, 37830, temperature)
        ci = p["ci"][-1]
        assert p["an"][-1] == pytest.approx(min(wc[-1], i2[-1] / 4 * (ci - gstar) / (ci + 2 * gstar)) - rd[-1], rel=1e-4)
    gpu.agree(vx.solve_physiology_cpu(cpu_scene, req)["payload"], gpu("solve_physiology", req)["payload"])

# ---- Static photosynthesis ----------------------------------------------------------------------------------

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


def test_static_photosynthesis_agrees_with_cpu(cpu_scene, gpu):
    req = static_table()
    cpu = vx.execute_photosynthesis_process_static_cpu(cpu_scene, req)
    out = gpu("execute_photosynthesis_process_static", req, "photosynthesis_process_static")
    gpu.agree(cpu["payload"], out["payload"])
    p = out["payload"]
    np.testing.assert_array_equal(p["active_mask"], np.tile([1, 1, 0, 0], 16))
    assert np.all(p["phi_f"][1::4] == 0) and np.all(p["phi_f"][::4] > 0)  # material 1 is not fluorescent
    inactive = p["active_mask"] == 0
    for k in ("an", "gs", "phi_f", "apar", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "converged"):
        assert not p[k][inactive].any(), k
    f = req["sunlit_fraction"]
    np.testing.assert_allclose(p["temperature"], f * req["temperature_sunlit"] + (1 - f) * req["temperature_shaded"],
                               rtol=1e-6)
    np.testing.assert_array_equal(p["temperature_sunlit"], req["temperature_sunlit"])


def test_static_single_element_and_band(cpu_scene, gpu):
    req = static_table(n=4, nb=1)
    req["wavelengths"] = np.array([550], np.float32)
    for key in ("absorbed_top", "absorbed_bottom", "absorbed_direct", "sunlit_fraction", "material_ids",
                "temperature_sunlit", "temperature_shaded"):
        req[key] = req[key][:1]
    gpu.agree(vx.execute_photosynthesis_process_static_cpu(cpu_scene, req)["payload"],
              gpu("execute_photosynthesis_process_static", req)["payload"])


def test_static_apar_counts_par_bands_only(gpu):
    # One watt per square metre at 550 nm is 550e-9 / 0.119626559 x 1e6 = 4.59764 umol m-2 s-1; 380 and 900 nm
    # lie outside PAR.
    req = static_table(n=4, nb=5)
    req["wavelengths"] = np.array([380, 550, 900, 700, 400], np.float32)
    req["absorbed_top"] = np.tile(np.array([5.0, 1.0, 7.0, 0.0, 0.0], np.float32), (4, 1))
    req["absorbed_bottom"] = np.zeros((4, 5), np.float32)
    req["absorbed_direct"] = np.zeros((4, 5), np.float32)
    p = gpu("execute_photosynthesis_process_static", req)["payload"]
    np.testing.assert_allclose(p["apar"][p["active_mask"] == 1], 4.59764, rtol=1e-5)


def test_black_shaded_leaves_fluoresce_alike_on_every_lane(cpu_scene, gpu):
    # Black leaves under the sun alone: each element absorbs its sunlit share of the beam and nothing else, so
    # the shade is dark and fluoresces at the dark yield on every lane, whatever each lane's summation leaves.
    rng = np.random.default_rng(5)
    req = static_table(n=256, nb=5)
    req["material_ids"][:] = 0
    req["wavelengths"] = np.array([420, 480, 550, 620, 690], np.float32)
    f = rng.uniform(0.05, 0.95, 256).astype(np.float32)
    direct = rng.uniform(0.0, 300.0, (256, 5)).astype(np.float32)
    req["sunlit_fraction"] = f
    req["absorbed_direct"] = direct
    req["absorbed_top"] = (f[:, None] * direct).astype(np.float32)
    req["absorbed_bottom"] = np.zeros_like(direct)
    cpu = vx.execute_photosynthesis_process_static_cpu(cpu_scene, req)["payload"]
    p = gpu("execute_photosynthesis_process_static", req)["payload"]
    for q in (cpu, p):
        np.testing.assert_array_equal(q["apar_shaded"], 0.0)
    gpu.agree(cpu, p)

def test_static_refusals(gpu):
    req = static_table(n=8)
    req["material_ids"][3] = 7
    with pytest.raises(ValueError):
        gpu("execute_photosynthesis_process_static", req)
    req = static_table(n=8)
    req["absorbed_direct"] = req["absorbed_direct"][:, :2]
    with pytest.raises(ValueError, match="absorbed spectra must share shape"):
        gpu("execute_photosynthesis_process_static", req)


# ---- SIF --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("element_phi_f", [None, [0.1, 0.2, 0.3, 0.4]])
@pytest.mark.parametrize("selected", [[2, 7], list(range(10))])
def test_sif_finalization_agrees_with_cpu(cpu_scene, gpu, element_phi_f, selected):
    req = sif.finalization_request()
    req["selected_band_indices"] = np.array(selected, np.int32)
    if element_phi_f is not None:
        req["element_phi_f"] = element_phi_f
    cpu = vx.finalize_sif_process_cpu(cpu_scene, req)
    out = gpu("finalize_sif_process", req, "sif_process_finalization")
    for k in cpu["payload"]:  # copies and table look-ups: exact
        np.testing.assert_array_equal(out["payload"][k], cpu["payload"][k], err_msg=k)
    assert out["payload"]["absorbed_top"].shape == (4, len(selected))
    if len(selected) == 10:  # the identity selection returns the spectra unchanged
        np.testing.assert_array_equal(out["payload"]["absorbed_top"], np.asarray(req["absorbed_top"], np.float32))


def test_sif_phi_f_precedence(gpu):
    req = sif.finalization_request()
    req["material_ids"] = np.array([0, -1, 1, -1], np.int32)
    p = gpu("finalize_sif_process", req)["payload"]
    material = np.asarray(req["material_phi_f"], np.float32)
    np.testing.assert_array_equal(p["phi_f"], [material[0], 0.0, material[1], 0.0])
    req["element_phi_f"] = [0.1, 0.2, 0.3, 0.4]  # the element values win over the materials
    np.testing.assert_array_equal(gpu("finalize_sif_process", req)["payload"]["phi_f"],
                                  np.float32([0.1, 0.2, 0.3, 0.4]))


@pytest.mark.parametrize("mutate,message", [
    (lambda r: r.update(selected_band_indices=np.array([7, 2], np.int32)),
     "selected_band_indices must be strictly increasing and in range"),
    (lambda r: r.update(material_ids=np.array([0, 1, 2, 1], np.int32)), None),
    (lambda r: r.update(element_phi_f=[0.1, 0.2]), None),
])
def test_sif_finalization_refusals(gpu, mutate, message):
    req = sif.finalization_request()
    mutate(req)
    with pytest.raises(ValueError, match=message):
        gpu("finalize_sif_process", req)


def assert_assembly_agrees(cpu, out):
    a, b = cpu["payload"], out["payload"]
    assert list(b) == list(a)
    for k in a:
        if k.endswith("counts"):
            np.testing.assert_array_equal(b[k], a[k], err_msg=k)
        else:  # float sums in another order than the CPU's double sums
            np.testing.assert_allclose(b[k], a[k], rtol=1e-5, atol=1e-5, err_msg=k)


@pytest.mark.parametrize("bins", [(2, 4), (1, 1), (3, 5)])
def test_sif_assembly_agrees_with_cpu(cpu_scene, gpu, bins):
    req = sif.assembly_request(n=500)
    req["theta_bins"], req["phi_bins"] = bins
    req["normals"][:5] = [[0, 0, 1e30], [0, 0, 1e-30], [1e-30, 0, 0], [0, 0, 0], [0, 0, -1]]
    req["positions"][5] = [50, 50, 50]  # outside its instance's box: dropped
    assert_assembly_agrees(vx.assemble_sif_source_cpu(cpu_scene, req),
                           gpu("assemble_sif_source", req, "sif_source_assembly"))


def test_sif_assembly_edge_samples_and_empty_instance(cpu_scene, gpu):
    req = sif.edge_request()
    out = gpu("assemble_sif_source", req)
    assert_assembly_agrees(vx.assemble_sif_source_cpu(cpu_scene, req), out)
    assert out["payload"]["spatial_field"][1] == 3.0  # empty cell: the instance mean


def test_sif_assembly_orientation_bins_and_joint_floor(gpu):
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
    p = gpu("assemble_sif_source", req)["payload"]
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


def test_sif_assembly_refusals(gpu):
    req = sif.assembly_request(n=20)
    req["cell_stride"] = 5
    with pytest.raises(ValueError, match="^SIF grid_dims must be positive and fit cell_stride$"):
        gpu("assemble_sif_source", req)
    req = sif.assembly_request(n=20)
    req["instance_ids"][3] = 2
    with pytest.raises(ValueError, match="^instance_ids is out of range$"):
        gpu("assemble_sif_source", req)
