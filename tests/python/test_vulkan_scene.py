"""VulkanContext, device listing and the VulkanSceneManager set-up surface."""
import numpy as np
import pytest

import vexa_gpu
from scenes import SCENES

KEYS = ["device_index", "physical_index", "name", "vendor_id", "device_id", "device_type", "is_discrete",
        "api_version", "device_local_memory_mb", "has_compute_queue", "has_acceleration_structure", "has_ray_query",
        "has_buffer_device_address", "compatible", "unavailable_reason"]


def test_context_selects_llvmpipe_and_listing_agrees(vk_context):
    assert "llvmpipe" in vk_context.device_name()
    assert vk_context.device_index() == 0
    devices = vexa_gpu.list_vulkan_devices()
    assert all(list(d) == KEYS for d in devices)
    first = devices[0]
    assert first["compatible"] and first["device_index"] == 0 and first["unavailable_reason"] == ""
    assert first["name"] == vk_context.device_name()
    assert first["physical_index"] == vk_context.physical_device_index()
    assert first["api_version"] == vk_context.api_version() >= 0x402000
    assert first["device_local_memory_mb"] == vk_context.total_vram_mb()
    assert first["device_type"] == 4 and not first["is_discrete"]
    assert isinstance(vk_context.queue_family_index(), int)
    compatible = [d for d in devices if d["compatible"]]
    assert [d["device_index"] for d in compatible] == list(range(len(compatible)))
    assert all(d["device_index"] == -1 and d["unavailable_reason"] for d in devices if not d["compatible"])


def test_context_index_errors():
    n = sum(d["compatible"] for d in vexa_gpu.list_vulkan_devices())
    with pytest.raises(IndexError, match="Vulkan device index must be non-negative"):
        vexa_gpu.VulkanContext(-1)
    with pytest.raises(IndexError, match=rf"Vulkan compatible device index {n} is outside \[0, {n}\)"):
        vexa_gpu.VulkanContext(device=n)
    with pytest.raises(TypeError):
        vexa_gpu.VulkanContext(1.0)


def test_scene_manager_keeps_its_context(trace_shader):
    ctx = vexa_gpu.VulkanContext(0)
    sm = vexa_gpu.VulkanSceneManager(context=ctx, trace_shader=trace_shader)
    del ctx
    SCENES["sphere"](sm)
    sm.build()
    assert sm.trace_closest(np.array([[0, 0, 20.0]]), np.array([[0, 0, -1.0]]))["hit"][0]


def test_new_scene_manager_defaults(vk_context, trace_shader):
    sm = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    assert (sm.n_primitives(), sm.num_instances(), sm.has_gpu_meshes(), sm.has_meshes(), sm.is_built()) == (
        0, 0, False, False, False)
    assert sm.geometry_build_revision() == 0 and sm.min_height() == 0 and sm.max_height() == 0
    assert sm.repetitive_config() == (0, 0.0, 0.0)
    assert sm.is_populate_primitive_soa()
    sm.set_populate_primitive_soa(False)
    assert sm.is_populate_primitive_soa()
    assert sm.get_primitive_temperatures().shape == (0,)
    geo = sm.primitive_geometry()
    assert geo["vertices"].shape == (0, 3, 3) and geo["normals"].shape == (0, 3) and geo["areas"].shape == (0,)
    cfg = sm.sensor_config()
    assert cfg["type"] == 0 and not cfg["camera_to_world"].any()
    with pytest.raises(RuntimeError, match="Vulkan: cannot build an empty scene"):
        sm.build()
    with pytest.raises(RuntimeError, match="Vulkan: no acceleration structures to reuse; call build first"):
        sm.build_reuse_gas()
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before tracing rays"):
        sm.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))


def test_geometry_queries_match_embree(vk_context, trace_shader):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    cpu = vexa_gpu.EmbreeSceneManager()
    for sm in (vk, cpu):
        SCENES["instanced"](sm)
    assert vk.instance_triangle_counts() == cpu.instance_triangle_counts()
    assert vk.get_instance_primitive_offsets() == cpu.get_instance_primitive_offsets()
    assert vk.n_primitives() == cpu.n_primitives() and vk.total_triangles() == cpu.total_triangles()
    np.testing.assert_array_equal(vk.get_primitive_areas(), cpu.get_primitive_areas())
    np.testing.assert_array_equal(vk.get_primitive_normals(), cpu.get_primitive_normals())
    np.testing.assert_array_equal(vk.get_primitive_mat_ids(), cpu.get_primitive_mat_ids())
    for k, v in cpu.primitive_geometry().items():
        np.testing.assert_array_equal(vk.primitive_geometry()[k], v)
    for sm in (vk, cpu):
        sm.build()
    np.testing.assert_allclose(np.array(vk.aabb()), np.array(cpu.aabb()), rtol=1e-6)
    assert vk.aabb()[0][2] == vk.min_height()


def test_instances_and_build(vk_context, trace_shader):
    sm = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    tri = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    assert sm.add_instances_xform(7, np.zeros((0, 12), np.float32)) == 0
    sm.add_mesh(tri, np.zeros((0, 3)), [[0, 1, 2]])
    sm.add_mesh(tri.astype(np.float64), np.zeros((0, 3)), np.array([[0.0, 2.0, 1.0]]))
    sm.build()
    assert sm.num_instances() == 2 and sm.geometry_build_revision() == 1
    assert sm.add_instance(0, 1, 2, 3, 2) == 2
    assert sm.primitive_geometry()["vertices"][2][1].tolist() == [3.0, 2.0, 3.0]
    sm.build()
    sm.build()
    assert sm.geometry_build_revision() == 3
    sm.clear_for_reuse()
    assert not sm.is_built() and sm.num_instances() == 3
    sm.build_reuse_geometry()
    assert sm.is_built() and sm.geometry_build_revision() == 3
    with pytest.raises(IndexError, match=r"instance mesh id 5 is outside \[0, 2\)"):
        sm.add_instance(5, 0, 0, 0)
    with pytest.raises(IndexError, match=r"update_instance_transform instance id 3 is outside \[0, 3\)"):
        sm.update_instance_transform(3, np.eye(3, 4, dtype=np.float32).ravel())
    with pytest.raises(ValueError, match=r"transform must have shape \(12,\)"):
        sm.add_instance_xform(0, np.zeros(11, np.float32))
    with pytest.raises(ValueError, match=r"transforms must have shape \(N, 12\)"):
        sm.add_instances_xform(0, np.zeros(12, np.float32))
    with pytest.raises(ValueError, match=r"vertices, normals, and indices must have shape \(N, 3\)"):
        sm.add_mesh(tri, np.zeros(0), [[0, 1, 2]])
    with pytest.raises(ValueError, match="references a vertex outside the vertex buffer"):
        sm.add_mesh(tri, np.zeros((0, 3)), [[0, 1, 3]])
    with pytest.raises(TypeError):
        sm.add_instance(0)  # x, y, z have no defaults on Vulkan


def test_setters(vk_context, trace_shader):
    sm = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    assert sm.add_material(0, 0, [0.5] * 10) == 0
    # One rule on every back end: a flat array (a 2-D one is refused, as on the CPU and NVIDIA).
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        sm.upload_spectral_params(parameters=np.arange(16, dtype=np.float32).reshape(2, 8))
    sm.upload_spectral_params(parameters=np.arange(16, dtype=np.float32))
    sm.update_spectral_params(offset=16, parameters=np.zeros(0, np.float32))
    with pytest.raises(IndexError, match="Vulkan: spectral update is outside the spectral parameter buffer"):
        sm.update_spectral_params(16, np.zeros(1, np.float32))
    sm.set_sensor(1, 64, 32, 1.0, 2.0, camera_transform=np.arange(16, dtype=np.float32), fov=90.0)
    cfg = sm.sensor_config()
    assert cfg["fov"] == pytest.approx(1.5707964) and cfg["camera_to_world"].tolist() == list(range(16))
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        sm.set_sensor(1, 1, 1, 1.0, 1.0, np.eye(4, dtype=np.float32))
    with pytest.raises(ValueError, match="direction must have at least three elements"):
        sm.set_emitter(type=0, direction=np.zeros(2, np.float32), spectral_offset=0)
    sm.set_emitter(0, np.array([0, 0, 1], np.float32), 0)
    sm.update_emitter_direction(direction=np.array([0, 1, 0], np.float32))
    sm.set_repetitive(count=2, scene_x_size=3.0, scene_y_size=4.0)
    assert sm.repetitive_config() == (2, 3.0, 4.0)
    sm.set_sif_only_mode(True)
    sm.set_thermal_mode(True, [8000.0, 10000.0])
    assert sm.thermal_mode() and sm.band_wavelengths() == [8000.0, 10000.0]
    with pytest.raises(TypeError):
        sm.set_thermal_mode(True, "8000")
    with pytest.raises(TypeError):
        sm.set_measurement_plane(height=1.0)
    sm.set_measurement_plane(1.0)
    sm.set_hw_sky(3, 0.0, 0.0, 1.0)
    sm.set_sky(1)
    sm.set_directional_sky(2)
    assert sm.num_optical_turbid_media() == 0 and sm.material_medium_ids() == []


def test_per_primitive_attributes(vk_context, trace_shader):
    sm = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    SCENES["ground_plane"](sm)
    n, ni = sm.n_primitives(), sm.num_instances()
    sm.set_primitive_temperatures(np.full(n, 300.0))
    with pytest.raises(ValueError, match="temperatures must be 1D"):
        sm.set_primitive_temperatures(np.full((n, 1), 300.0))
    with pytest.raises(ValueError, match=r"Vulkan primitive temperature count must equal n_primitives\(\)"):
        sm.set_primitive_temperatures(np.full(n + 1, 1.0))
    assert sm.get_primitive_temperatures().tolist() == [300.0] * n
    sm.set_primitive_emissivities(np.full(n, 0.9, np.float32))
    assert sm.get_primitive_emissivities().shape == (n,)
    with pytest.raises(ValueError, match=r"Vulkan primitive emissivity count must equal n_primitives\(\)"):
        sm.set_primitive_emissivities(np.ones(1))
    sm.set_primitive_sif_spectra(np.zeros((2, n)), 2)
    with pytest.raises(ValueError, match="Vulkan SIF band count must be positive"):
        sm.set_primitive_sif_spectra(np.zeros(n), 0)
    with pytest.raises(ValueError, match=r"Vulkan primitive SIF spectrum size must equal bands \* n_primitives\(\)"):
        sm.set_primitive_sif_spectra(np.zeros(n), 2)
    sm.set_instance_turbid_thermal_state([300.0] * ni, [290.0] * ni, [0.5] * ni, [0.9] * ni)
    with pytest.raises(ValueError, match="every array length must equal num_instances"):
        sm.set_instance_turbid_thermal_state([300.0] * ni, [290.0] * ni, [0.5] * ni, [])
    sm.set_instance_sif_spectra(np.zeros(3 * ni), 3)
    with pytest.raises(ValueError, match=r"Vulkan instance SIF spectrum size must equal bands \* num_instances\(\)"):
        sm.set_instance_sif_spectra(np.zeros(3 * ni + 1), 3)
    args = [np.zeros(2 * ni), np.zeros(2 * ni), np.zeros(4 * ni), np.zeros(4 * ni), np.zeros(3 * ni),
            np.zeros(3 * ni), np.ones(3 * ni, np.int32), 1, 2, 2, 1]
    sm.set_instance_sif_source_fields(*args)
    bad = list(args)
    bad[3] = np.zeros(1)
    with pytest.raises(ValueError, match="Vulkan instance SIF direct joint spectra size mismatch"):
        sm.set_instance_sif_source_fields(*bad)
    with pytest.raises(ValueError, match="dimensions must be positive"):
        sm.set_instance_sif_source_fields(*args[:7], 0, 2, 2, 1)
    for clear in ("clear_primitive_temperatures", "clear_primitive_sif_spectra", "clear_instance_turbid_thermal_state",
                  "clear_instance_sif_spectra", "clear_instance_sif_source_fields"):
        getattr(sm, clear)()
    assert sm.get_primitive_temperatures().shape == (0,)


def test_sun_direction_is_normalised_and_checked(vk_context, trace_shader):
    import numpy as np
    import pytest
    import vexa_gpu

    s = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    s.set_emitter(0, np.array([0.0, 0.0, 2.0], np.float32), 0)
    s.update_emitter_direction(np.array([3.0, 0.0, 4.0], np.float32))
    for bad in ([0.0, 0.0, 0.0], [np.nan, 0, 1]):
        with pytest.raises(ValueError):
            s.set_emitter(0, np.array(bad, np.float32), 0)
        with pytest.raises(ValueError):
            s.update_emitter_direction(np.array(bad, np.float32))


def test_non_finite_geometry_is_refused(vk_context, trace_shader):
    import numpy as np
    import pytest
    import vexa_gpu

    s = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    verts = np.array([[0, 0, 0], [1, 0, 0], [0, np.nan, 0]], np.float32)
    with pytest.raises(ValueError, match="non-finite"):
        s.add_mesh(verts, np.zeros((0, 3), np.float32), np.array([[0, 1, 2]], np.int32))
    s.add_mesh(np.nan_to_num(verts), np.zeros((0, 3), np.float32), np.array([[0, 1, 2]], np.int32))
    bad = np.array([1, 0, 0, np.inf, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)
    for call in (lambda: s.add_instance_xform(0, bad), lambda: s.add_instances_xform(0, bad[None, :]),
                 lambda: s.add_instance(0, np.nan, 0.0, 0.0)):
        with pytest.raises(ValueError, match="non-finite"):
            call()
    assert s.num_instances() == 0
