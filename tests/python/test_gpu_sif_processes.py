"""SIF finalisation and SIF source assembly on the two GPU back ends (Vulkan, and NVIDIA through the host
provider), held to the CPU runs: finalisation is copies and table look-ups (exact); assembly sums in float
atomics in any order against the CPU's double sums in sample order (1e-5)."""
import numpy as np
import pytest

import test_physiology_sif as sif
import vexa_gpu as vx

EXECUTOR = {"vulkan": "vulkan.slang.", "optix": "optix.cuda."}


@pytest.fixture(scope="module")
def cpu_scene():
    return vx.EmbreeSceneManager()


@pytest.fixture(params=["vulkan", "optix"])
def gpu(request):
    """run(stem, request) on one GPU back end: a Vulkan scene manager or an NVIDIA Simulator."""
    backend = request.param
    if backend == "vulkan":
        target = vx.VulkanSceneManager(request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader"))
    else:
        target = vx.Simulator(request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir"))

    def run(stem, req, workflow=None):
        out = getattr(vx, f"{stem}_{backend}")(target, req)
        if workflow:
            assert out["_execution"] == {"backend": backend, "workflow": workflow,
                                         "executor": EXECUTOR[backend] + workflow, "native": True}
        return out
    return run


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
