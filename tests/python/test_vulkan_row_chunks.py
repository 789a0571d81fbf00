"""Vulkan scene row tables held in chunks read as one table.

The vertex, normal and triangle rows (and the merged media block after the triangles) and the instance rows lie in
chunks of device memory the programs address, so that no scene is bounded by one storage buffer's range. A test hook,
VEXA_VULKAN_ROW_CHUNK_BYTES, shrinks the chunks so that a small scene spans hundreds of them: every run that reads
the rows (image, flux, forward radiation, LiDAR, Turbid-leaf transport) returns the same bits as with the default
chunks, as runs sharing a seed share their random numbers. One lean row holds a mesh whose vertex table alone
exceeds lavapipe's 128 MiB storage-buffer range, imaged as its few triangles given in a small mesh.
"""
import functools

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

HOOK = "VEXA_VULKAN_ROW_CHUNK_BYTES"
HEIGHTS = np.array([0.0, 1.5, 3.0, 6.0], np.float32)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def crown_rrt(s):
    p = np.array([[4.0, 4.0, 2.8], [2.0, 6.0, 3.0], [6.0, 2.0, 2.6]], np.float32)
    nrm = np.array([[0.0, 0.0, 1.0], [0.6, 0.0, 0.8], [0.0, -0.6, 0.8]], np.float32)
    n, bands, inst = len(p), 2, s.num_instances()
    return s.run_turbid_leaf_rrt_gpu(
        positions=p, normals=nrm, medium_ids=np.zeros(n, np.int32), instance_ids=np.array([2, 4, 6], np.int32),
        active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
        active_instance_ids=np.zeros(0, np.int32), n_bands=bands, rays_per_sample=16, max_depth=4,
        sun_irradiance=np.float32([800.0, 400.0]), sky_diffuse_radiance=np.float32([40.0, 40.0]),
        medium_reflectance=np.full((1, bands), 0.3, np.float32),
        medium_back_reflectance=np.full((1, bands), 0.25, np.float32),
        medium_transmittance=np.full((1, bands), 0.2, np.float32), instance_lw_radiance=np.zeros(inst, np.float32),
        instance_emissivity=np.full(inst, 0.97, np.float32), sun_dir_x=0.3, sun_dir_y=0.1,
        sun_dir_z=0.95)["payload"]


def runs(s, turbid):
    """Every run of the scene that reads its row tables, as arrays."""
    out = {"image": s.simulate_backward(spp=2)["payload"]}
    flux = s.simulate_flux(2, 2, 3000, 2, prob_sun=0.5)
    out.update({f"flux {k}": v for k, v in flux.items() if isinstance(v, np.ndarray)})
    fwd = s.simulate_forward_radiation(2, 2, HEIGHTS, 3000, 2, max_depth=16)
    out.update({f"forward {k}": v for k, v in fwd.items() if isinstance(v, np.ndarray)})
    o = np.float32([4.0, 4.0, 12.0, 3.0, 5.0, 12.0])
    lidar = s.simulate_lidar(o, np.float32([0.0, 0.0, -1.0, 0.05, 0.0, -1.0]), 2, beam_samples_per_dim=4,
                             beam_half_angle_rad=0.05, max_range=20.0)
    out.update({f"lidar {k}": v for k, v in lidar.items() if isinstance(v, np.ndarray)})
    if turbid:
        out.update({f"rrt {k}": np.asarray(v) for k, v in enumerate(crown_rrt(s))})
    return out


@pytest.mark.parametrize("turbid", [False, True], ids=["solid crowns", "Turbid crowns"])
def test_rows_spread_over_many_chunks_read_as_one_table(vk_make, monkeypatch, turbid):
    s, _ = scenes.canopy(2, 2, sphere_subdiv=2, pixels=8, bands=2, turbid_crowns=turbid, make_scene=vk_make)
    whole = runs(s, turbid)
    monkeypatch.setenv(HOOK, "64")  # four rows a chunk: the canopy's rows span hundreds of chunks
    split = runs(s, turbid)
    assert whole.keys() == split.keys()
    for k in whole:
        assert np.array_equal(whole[k], split[k], equal_nan=True), k
    assert any(np.any(v != 0) for v in whole.values())


@pytest.mark.parametrize("text", ["48", "8", "0", "x", str(1 << 29)])
def test_the_chunk_hook_takes_powers_of_two_only(vk_make, monkeypatch, text):
    s, _ = scenes.lambertian_plane([0.3], pixels=4, make_scene=vk_make)
    monkeypatch.setenv(HOOK, text)
    with pytest.raises(ValueError, match=HOOK):
        s.simulate_backward(spp=1)


def quad_scene(make, spare_vertices):
    """A Lambertian square under the sun; its four corners follow `spare_vertices` unreferenced vertices at its
    centre (inside its box), so that its triangles read rows from the far end of the vertex table."""
    v, t = scenes.square(2.0, 0.0)
    lead = np.zeros((spare_vertices, 3), np.float32)
    s = make()
    up = np.tile(np.float32([[0.0, 0.0, 1.0]]), (spare_vertices + len(v), 1))
    s.add_instance(s.add_mesh(np.concatenate([lead, v]), up, t + spare_vertices, 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.4, 1.0]))
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 1)
    s.set_sensor(0, 8, 8, 3.0, 3.0, scenes.look_down(0.0, 0.0, 5.0))
    s.build()
    return s


def test_a_vertex_table_beyond_one_storage_buffer_images_as_a_small_one(vk_make):
    spare = (1 << 27) // 16 + 4096  # 16 bytes a vertex row: past lavapipe's maxStorageBufferRange of 128 MiB
    big = quad_scene(vk_make, spare).simulate_backward(spp=1)["payload"]
    small = quad_scene(vk_make, 0).simulate_backward(spp=1)["payload"]
    assert np.array_equal(big, small)
    assert np.allclose(small, 0.4 / np.pi, rtol=1e-5)
