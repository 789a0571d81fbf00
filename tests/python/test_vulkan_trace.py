"""Closest-hit queries on Vulkan (lavapipe), checked against the Embree back end on the same scenes."""
import numpy as np
import pytest

import vexa_gpu
from scenes import SCENES, rays, xform


def _pair(vk_context, trace_shader, describe):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    cpu = vexa_gpu.EmbreeSceneManager()
    for sm in (vk, cpu):
        describe(sm)
        sm.build()
    return vk, cpu


def _assert_same_hits(a, b, o, d, world_normals=None):
    np.testing.assert_array_equal(a["hit"], b["hit"])
    h = a["hit"]
    np.testing.assert_array_equal(a["instance_id"][h], b["instance_id"][h])
    np.testing.assert_array_equal(a["primitive_id"][h], b["primitive_id"][h])
    np.testing.assert_array_equal(a["global_primitive_id"], b["global_primitive_id"])
    np.testing.assert_array_equal(a["material_id"], b["material_id"])
    if world_normals is not None:
        # The back face is the side that (B - A) x (C - A) of the world triangle points away from.
        n = world_normals[a["global_primitive_id"][h]]
        np.testing.assert_array_equal(a["is_back_face"][h], np.einsum("ij,ij->i", n, d[h]) > 0)
    np.testing.assert_allclose(a["t"][h], b["t"][h], rtol=1e-4)
    # Geometric normals face the incoming ray on both back ends.
    assert np.all(np.einsum("ij,ij->i", a["geometric_normal"][h], d[h]) <= 1e-6)


@pytest.mark.parametrize("name", sorted(SCENES))
def test_trace_closest_agrees_with_embree(vk_context, trace_shader, name):
    vk, cpu = _pair(vk_context, trace_shader, SCENES[name])
    o, d = rays(3000, seed=11)
    a, b = vk.trace_closest(o, d), cpu.trace_closest(o, d)
    assert a["hit"].sum() > 300, "the scene should be hit by a good share of the rays"
    _assert_same_hits(a, b, o, d, cpu.primitive_geometry()["normals"])
    np.testing.assert_array_equal(a["t"][~a["hit"]], np.float32(1e30))


def test_mirrored_instances_face_as_their_placed_triangles(vk_context, trace_shader):
    # A mirroring transform turns a triangle's winding over: the back face is the side of its placed triangle's
    # (B - A) x (C - A), as on the CPU, for instances of a small mesh (traced in world space) and of one beyond the
    # world-space budget (81,920 triangles), whose facing Vulkan's traversal decides in object space.
    def describe(sm):
        for subdivisions in (2, 6):
            g = vexa_gpu.make_sphere(1.0, np.zeros(3, np.float32), subdivisions)
            sm.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
        sm.add_instance_xform(0, xform(np.diag([-1.5, 1.5, 1.5]), [-4.0, 0.0, 3.0]))
        sm.add_instance_xform(1, xform(np.diag([1.5, -1.5, 1.5]), [4.0, 0.0, 3.0]))
        sm.add_instance_xform(1, xform(np.eye(3) * 1.5, [0.0, 4.0, 3.0]))
    vk, cpu = _pair(vk_context, trace_shader, describe)
    o, d = rays(3000, seed=13)
    a, b = vk.trace_closest(o, d), cpu.trace_closest(o, d)
    assert all(np.any(a["hit"] & (a["instance_id"] == i)) for i in range(3))
    _assert_same_hits(a, b, o, d, cpu.primitive_geometry()["normals"])


def test_refit_and_transform_updates_move_hits(vk_context, trace_shader):
    vk, cpu = _pair(vk_context, trace_shader, SCENES["instanced"])
    o, d = rays(2000, seed=5)
    before = vk.trace_closest(o, d)
    rev = vk.geometry_build_revision()
    moved = xform(np.eye(3) * 1.5, [2.0, 2.0, 6.0])
    for sm in (vk, cpu):
        sm.update_instance_transform(1, moved)
    assert not vk.is_built()
    with pytest.raises(RuntimeError, match=r"call refit_ias\(\) \(or build\(\)\) before a run"):
        vk.trace_closest(o, d)
    for sm in (vk, cpu):
        sm.refit_instances()
    assert vk.is_built() and vk.geometry_build_revision() == rev + 1
    assert vk.max_height() == pytest.approx(7.5, abs=1e-5)
    after = vk.trace_closest(o, d)
    assert np.any(after["instance_id"] != before["instance_id"])
    _assert_same_hits(after, cpu.trace_closest(o, d), o, d)
    # A straight-down ray over the moved sphere's centre meets its top at z = 7.5.
    r = vk.trace_closest(np.array([[2.0, 2.0, 20.0]], np.float32), np.array([[0.0, 0.0, -1.0]], np.float32))
    assert r["instance_id"][0] == 1 and r["t"][0] == pytest.approx(12.5, rel=1e-3)


def test_refit_refuses_mesh_without_structure(vk_context, trace_shader):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before updating instance transforms"):
        vk.refit_ias()
    SCENES["sphere"](vk)
    vk.build()
    # A mesh added after the build has no bottom-level structure: a refit must not reference it.
    g = vexa_gpu.make_ground_plane(1.0, 1.0, 0, 2.0)
    vk.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    vk.add_instance(1, 0.0, 0.0, 0.0, 1.0)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before updating instance transforms"):
        vk.refit_ias()
    vk.build()
    assert vk.trace_closest(np.array([[0.5, 0.5, -1.0]], np.float32), np.array([[0, 0, 1.0]], np.float32))["hit"][0]


def test_failed_rebuild_leaves_scene_unbuilt(vk_context, tmp_path):
    bad = tmp_path / "empty.spv"
    bad.write_bytes(b"")
    vk = vexa_gpu.VulkanSceneManager(vk_context, str(bad))
    SCENES["sphere"](vk)
    with pytest.raises(RuntimeError, match="Invalid SPIR-V shader: "):
        vk.build()
    assert not vk.is_built()
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before tracing rays"):
        vk.trace_closest(np.zeros((1, 3), np.float32), np.ones((1, 3), np.float32))
    missing = vexa_gpu.VulkanSceneManager(vk_context, str(tmp_path / "missing.spv"))
    SCENES["sphere"](missing)
    with pytest.raises(RuntimeError, match="Vulkan shader not found: "):
        missing.build()


def test_miss_fields_normals_and_reflectance(vk_context, trace_shader):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    tri = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    vk.add_mesh(tri, np.zeros((0, 3), np.float32), np.array([[0, 1, 2]], np.int32), 0)
    vk.add_mesh(tri, np.zeros((0, 3), np.float32), np.array([[0, 2, 1]], np.int32), 1)
    vk.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    vk.add_instance(1, 5.0, 0.0, 0.0, 1.0)
    vk.add_material(0, 0)
    vk.add_material(13, 2)
    vk.upload_spectral_params(np.float32([0.1, 0.2, 0.3, 0.4, 0.5, 0.6]))
    vk.set_num_bands(2)
    vk.build()
    o = np.array([[0.2, 0.2, 1], [0.2, 0.2, -1], [5.2, 0.2, 1], [5.2, 0.2, -1], [9, 9, 1]], np.float32)
    d = np.array([[0, 0, -1], [0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, -1]], np.float32)
    r = vk.trace_closest(o, d, t_max=100.0)
    np.testing.assert_array_equal(r["hit"], [True, True, True, True, False])
    np.testing.assert_allclose(r["geometric_normal"][:4], [[0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, -1]], atol=1e-6)
    np.testing.assert_array_equal(r["normal"], r["geometric_normal"])  # meshes without normals
    np.testing.assert_array_equal(r["is_back_face"], [False, True, True, False, False])
    np.testing.assert_array_equal(r["global_primitive_id"], [0, 0, 1, 1, -1])
    np.testing.assert_array_equal(r["material_id"], [0, 0, 1, 1, -1])
    assert r["t"][4] == np.float32(100.0) and r["instance_id"][4] == -1 and r["primitive_id"][4] == -1
    # Material 13 seen from its back face reads the block after the front block.
    np.testing.assert_allclose(r["reflectance"], [[0.1, 0.2], [0.1, 0.2], [0.5, 0.6], [0.3, 0.4], [0, 0]])
    assert vk.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))["reflectance"].shape == (0, 2)
    vk.add_material(0, 5)
    vk2 = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    vk2.add_mesh(tri, np.zeros((0, 3), np.float32), np.array([[0, 1, 2]], np.int32), 2)
    vk2.build()
    for m in range(3):
        vk2.add_material(0, 4)
    vk2.upload_spectral_params(np.zeros(4, np.float32))
    # The error names what the call reads, not the LiDAR transport.
    with pytest.raises(IndexError, match="Vulkan trace_closest reflectance: the material's spectrum lies outside the "
                                         "spectral buffer"):
        vk2.trace_closest(np.array([[0.2, 0.2, 1]], np.float32), np.array([[0, 0, -1]], np.float32))


def test_vertex_normals_follow_inverse_transpose(vk_context, trace_shader):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    tri = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    n = np.tile(np.array([[1.0, 0.0, 1.0]], np.float32) / np.sqrt(2), (3, 1))
    vk.add_mesh(tri, n, np.array([[0, 1, 2]], np.int32), 0)
    vk.add_instance_xform(0, np.array([[2, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], np.float32))  # any shape of 12
    vk.build()
    r = vk.trace_closest(np.array([[0.5, 0.2, 1]], np.float32), np.array([[0, 0, -1]], np.float32))
    expected = np.array([0.5, 0.0, 1.0]) / np.linalg.norm([0.5, 0.0, 1.0])
    np.testing.assert_allclose(r["normal"][0], expected, atol=1e-6)
    # A transform without a usable inverse is refused when it is set, not when a trace needs the normals.
    singular = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1e-8, 0], np.float32)
    with pytest.raises(ValueError, match="instance 0 transform has a singular or nearly singular linear component"):
        vk.update_instance_transform(0, singular)
    r = vk.trace_closest(np.array([[0.5, 0.2, 1]], np.float32), np.array([[0, 0, -1]], np.float32))
    np.testing.assert_allclose(r["normal"][0], expected, atol=1e-6)


def test_large_batches_grow_buffers_and_dispatch_in_two_dimensions(vk_context, trace_shader):
    vk, cpu = _pair(vk_context, trace_shader, SCENES["ground_plane"])
    # 65 rays after 10, then a batch whose 64-wide groups exceed a 65535-group row.
    for n in (10, 65, 100):
        o, d = rays(n, seed=n)
        _assert_same_hits(vk.trace_closest(o, d), cpu.trace_closest(o, d), o, d)
    n = 65536 * 64  # 65536 groups of 64: one more group than a row may hold
    o = np.zeros((n, 3), np.float32)
    o[:, 0] = np.linspace(-9.5, 9.5, n, dtype=np.float32)
    o[:, 2] = 1.0
    d = np.tile(np.array([[0.0, 0.0, -1.0]], np.float32), (n, 1))
    r = vk.trace_closest(o, d)
    assert r["hit"].all() and np.allclose(r["t"], 1.0)


def test_oversized_ray_batch_names_the_limit(vk_context, trace_shader):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    SCENES["sphere"](vk)
    vk.build()
    n = (128 << 20) // 32 + 1  # one ray more than a 128 MiB storage buffer holds on lavapipe
    o = np.zeros((n, 3), np.float32)
    with pytest.raises(ValueError, match="maxStorageBufferRange"):
        vk.trace_closest(o, o)


@pytest.mark.parametrize(
    "origins, directions",
    [(np.zeros((2, 4)), np.zeros((2, 3))), (np.zeros((2, 3)), np.zeros((3, 3))), (np.zeros(3), np.zeros(3))],
)
def test_trace_closest_shape_errors(vk_context, trace_shader, origins, directions):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    with pytest.raises(ValueError, match=r"origins and directions must have matching shape \(N, 3\)"):
        vk.trace_closest(origins, directions)


def test_invalid_rays_report_misses(vk_context, trace_shader):
    vk = vexa_gpu.VulkanSceneManager(vk_context, trace_shader)
    SCENES["ground_plane"](vk)
    vk.build()
    o = np.array([[0, 0, 1], [0, 0, np.nan], [0, 0, 1]], np.float32)
    d = np.array([[0, 0, 0], [0, 0, -1], [0, 0, -1]], np.float32)
    r = vk.trace_closest(o, d, t_min=-1.0)
    assert not r["hit"].any()
    assert vk.trace_closest(o[2:], d[2:], t_min=5.0, t_max=2.0)["hit"].sum() == 0


def test_a_forest_weighing_ties_needs_no_table_per_placed_triangle(vk_context, trace_shader):
    """10,000 crowns of 1,280 triangles on a 5 m grid (12.8 million placed triangles: 205 MB at 16 bytes each, past
    lavapipe's storage-buffer range) and a square placed twice, the second turned a quarter about its centre so that
    their triangles overlap without matching: the scene weighs ties, and the tie window reads the meshes' rows. Hits
    on the crowns and the tied square (the lower instance wins) are Embree's."""
    def describe(sm):
        crown = vexa_gpu.make_sphere(2.0, np.float32([0, 0, 0]), 3)
        sm.add_mesh(crown["vertices"], crown["normals"], crown["indices"], 0)
        k = np.arange(10000)
        xf = np.zeros((10000, 12), np.float32)
        xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
        xf[:, 3], xf[:, 7], xf[:, 11] = 5.0 * (k % 100), 5.0 * (k // 100), 3.0
        sm.add_instances_xform(0, xf)
        v = np.float32([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]])
        sq = sm.add_mesh(v, np.tile(np.float32([[0, 0, 1]]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
        sm.add_instance(sq, 502.5, 2.5, 0.5)
        sm.add_instance_xform(sq, xform(np.float32([[0, -1, 0], [1, 0, 0], [0, 0, 1]]), (502.5, 2.5, 0.5)))
    vk, cpu = _pair(vk_context, trace_shader, describe)
    rng = np.random.default_rng(3)
    o = np.concatenate([rng.uniform([0, 0, 10], [495, 495, 10], (2000, 3)),
                        rng.uniform([501.6, 1.6, 10], [503.4, 3.4, 10], (500, 3))]).astype(np.float32)
    d = np.tile(np.float32([[0, 0, -1]]), (len(o), 1))
    a, b = vk.trace_closest(o, d), cpu.trace_closest(o, d)
    _assert_same_hits(a, b, o, d)
    assert np.all(a["hit"][2000:]) and np.all(a["instance_id"][2000:] == 10000)
    assert a["hit"][:2000].sum() > 500
