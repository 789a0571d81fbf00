"""Joint thermo-physiology solve on the Vulkan lane (_execute_joint_thermo_physiology_vulkan): convergence on leaf
meshes plus a resident Turbid owner, agreement with the CPU lane on the same scene and samples (temperatures within
the spread the longwave Monte Carlo leaves), per-element energy closure, installation and counters only on
convergence, refusals in the precondition order, and a failed or non-converged solve changing nothing."""
import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from scenes import box_mesh
from test_joint_thermo_physiology import AIR, SIGMA, VAPOR, es, joint_request
from turbid_shapes import boxes_domain, sampling_config

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")


def make_vk_leaf_scene(vk_context, trace_shader, turbid=True, build=True):
    """The CPU test's scene on Vulkan: two leaf squares and a Turbid box (instance 2, medium 0) with its domain."""
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    g = vx.make_ground_plane(0.5, 0.5)
    leaf = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    s.add_instance(leaf, 0.0, 0.0, 3.0)
    s.add_instance(leaf, 3.0, 0.0, 2.5)
    s.add_material(0, -1, [0.1])
    if turbid:
        v, t = box_mesh((5.0, 5.0, 0.0), (6.0, 6.0, 1.0))
        s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 1), 0.0, 0.0, 0.0)
        s.add_material(0, -1)
        s.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, 0]))
    s.set_num_bands(1)
    if build:
        s.build()
    domain = None
    if turbid:
        request = boxes_domain([(5.0, 5.0, 0.0, 6.0, 6.0, 1.0)], key=9, density=1.5)
        domain = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, request, sampling_config(budget=24))["domain_id"]
    return s, domain


@pytest.fixture(scope="module")
def vk_leaf_scene(vk_context, trace_shader):
    return lambda **kw: make_vk_leaf_scene(vk_context, trace_shader, **kw)


def residency(out):
    return out["residency"]


def test_converges_agrees_with_the_cpu_lane_and_closes(vk_leaf_scene):
    from test_joint_thermo_physiology import leaf_scene
    s, d = vk_leaf_scene()
    req = joint_request(d, rays_per_element=64)
    out = vx._execute_joint_thermo_physiology_vulkan(s, req)
    assert out["converged"] and 1 < out["iterations"] < 80
    assert (out["backend"], out["workflow"], out["executor"]) == ("vulkan", "joint_thermo_physiology",
                                                                  "vulkan.slang.joint_thermo_physiology")
    assert list(out)[-3:] == ["mesh", "turbid", "residency"] and "stopped_walks" not in out
    assert residency(out) == {"joint_generation": 1, "mesh_generation": 1, "turbid_generation": 1,
                              "iteration_dispatches": out["iterations"], "scalar_downloads": out["iterations"],
                              "element_downloads": 0}
    cs, cd = leaf_scene()
    ref = vx._execute_joint_thermo_physiology_embree(cs, joint_request(cd, rays_per_element=64))
    assert ref["converged"]
    # The longwave is a 64-ray Monte Carlo estimate on both lanes: a leaf's temperature moves by about
    # dL / (4 eps sigma T^3 + h) per W m-2 of absorbed longwave, well under 0.5 K here.
    np.testing.assert_allclose(out["temperature"], ref["temperature"], atol=0.5)
    np.testing.assert_allclose(out["absorbed_longwave"], ref["absorbed_longwave"], rtol=0.05)
    for side in ("sunlit", "shaded"):
        residual = out["net_radiation_" + side] - out["sensible_heat_" + side] - out["latent_heat_" + side]
        assert np.all(np.abs(residual[req["dynamic"]]) <= 0.5)
    lw = out["absorbed_longwave"]
    sw = {"sunlit": 400.0, "shaded": 150.0}
    for i in (0, 3):
        for side in ("sunlit", "shaded"):
            T = float(out["temperature_" + side][i])
            assert out["sensible_heat_" + side][i] == pytest.approx(25.0 * (T - AIR), abs=0.05)
            assert out["latent_heat_" + side][i] == pytest.approx(0.02 * (es(T) - VAPOR), abs=0.05)
            assert out["net_radiation_" + side][i] == pytest.approx(sw[side] + lw[i] - 2 * 0.96 * SIGMA * T**4, abs=0.5)
    assert out["temperature"][2] == 300.0 and out["an"][1] > 0 and np.all(lw > 0)
    # Installed: a second converged solve moves every generation to 2 and adds its iterations.
    again = vx._execute_joint_thermo_physiology_vulkan(s, req)
    assert residency(again)["joint_generation"] == 2
    assert residency(again)["iteration_dispatches"] == out["iterations"] + again["iterations"]
    # The scene's own thermal inputs are not the solve's.
    assert list(s.get_primitive_temperatures()) == []


def test_non_converged_and_failed_solves_change_nothing(vk_leaf_scene):
    s, d = vk_leaf_scene()
    domains = vx._debug_turbid_residency_vulkan(s)
    out = vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d, max_iterations=2))
    assert not out["converged"] and out["iterations"] == 2
    # Reported, not stored: the generation stays 0 while the dispatches are counted in the report.
    assert residency(out) == {"joint_generation": 0, "mesh_generation": 0, "turbid_generation": 0,
                              "iteration_dispatches": 2, "scalar_downloads": 2, "element_downloads": 0}
    again = vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d, max_iterations=1))
    assert residency(again)["iteration_dispatches"] == 1
    with pytest.raises(IndexError, match="invalid vector subscript"):
        vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d, local_indices=np.int32([0, 2, 99, 0])))
    assert vx._debug_turbid_residency_vulkan(s) == domains
    assert list(s.get_primitive_temperatures()) == []
    conv = vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d))
    assert conv["converged"] and residency(conv)["joint_generation"] == 1
    assert residency(conv)["iteration_dispatches"] == conv["iterations"]


def test_refusals_in_precondition_order(vk_leaf_scene):
    unbuilt, d0 = vk_leaf_scene(build=False)
    with pytest.raises(RuntimeError, match="Vulkan joint_thermo_physiology requires a built scene"):
        vx._execute_joint_thermo_physiology_vulkan(unbuilt, joint_request(d0))
    s, d = vk_leaf_scene()
    with pytest.raises(ValueError, match="damping must be in"):
        vx._execute_joint_thermo_physiology_vulkan(unbuilt, joint_request(d0, damping=1.5))
    with pytest.raises(RuntimeError, match="Vulkan joint_thermo_physiology requires a resident Turbid domain"):
        vx._execute_joint_thermo_physiology_vulkan(s, joint_request(None))
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d, domain_ids=np.uint64([0, 0, 0, 12345])))
    with pytest.raises(ValueError, match="Vulkan joint Turbid instance is outside the scene"):
        vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d, transport_instance_ids=np.int32([-1, -1, -1, 9])))
    with pytest.raises(IndexError, match="invalid vector subscript"):
        vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d, transport_medium_ids=np.int32([-1, -1, -1, 3])))
    for bad in ([], None, "x"):
        with pytest.raises(TypeError):
            vx._execute_joint_thermo_physiology_vulkan(s, bad)


def test_an_owner_left_out_is_refused(vk_context, trace_shader):
    # Owners no element names would keep medium -1: the solve refuses them instead of indexing with -1.
    s = vx.VulkanSceneManager(vk_context, trace_shader)
    v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    s.add_material(0, -1)
    s.set_num_bands(1)
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    s.build()
    two = boxes_domain([(0, 0, 0, 0.4, 1, 1), (0.5, 0, 0, 1, 1, 1)], key=4)
    d = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, two, sampling_config(budget=8))["domain_id"]
    one = {k: (v[:1] if isinstance(v, np.ndarray) and k != "terrain_primitive_indices" else v)
           for k, v in joint_request(d).items()}
    one.update(representation_codes=np.uint8([1]), mode_codes=np.uint8([1]), local_indices=np.int32([0]),
               farquhar_indices=np.int32([-1]), dynamic=np.ones(1, bool), transport_medium_ids=np.int32([0]),
               transport_instance_ids=np.int32([0]))
    with pytest.raises(ValueError, match="joint request does not cover every resident Turbid owner"):
        vx._execute_joint_thermo_physiology_vulkan(s, one)
