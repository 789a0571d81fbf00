"""VulkanSceneManager.simulate_lidar held to the CPU LiDAR on the same scenes.

The beam grid is fixed, so both back ends trace the same rays: waveforms agree bin by bin within float
round-off of the accumulation order (far inside any Monte Carlo error), and the return ranges, which come
from the bins, agree exactly.
"""
import functools
import math

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from forward_scenes import ground_scene, meshed_plane, pulses_aimed_at

NADIR = np.array([0.0, 0.0, -1.0], np.float32)
TEN_UP = np.array([0.0, 0.0, 10.0], np.float32)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def plane_at(make_scene, z_top=None, rho=0.5):
    """Ground (reflectance rho) at z = 0 and optionally a small plate of the same material at z_top."""
    s = ground_scene(reflectance=(rho, rho), repetitions=0, half=50.0, build=False, make_scene=make_scene)
    if z_top is not None:
        p = vx.make_ground_plane(0.3, 0.3)
        s.add_instance(s.add_mesh(p["vertices"], p["normals"], p["indices"], 0), 0.0, 0.0, z_top)
    s.build()
    return s


def leaf_layer(make_scene):
    """Two-sided bright leaves in a Turbid box between z = 1 and 3 over a Lambertian ground."""
    s = make_scene()
    v, t = scenes.box_mesh((-5.0, -5.0, 1.0), (5.0, 5.0, 3.0))
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1000.0, 0.4, 0.45, 0.05, 0.3], np.float32))
    s.add_material(13, 1)  # leaves: reflectance front, back, transmittance
    ground = s.add_material(0, 4)
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, 0), 0.0, 0.0, 0.0)
    g = vx.make_ground_plane(20.0, 20.0)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.array([0.8], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.0], np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.build()
    return s


def pulses(n):
    origins = np.tile(TEN_UP, n)
    origins[0::3] = np.linspace(-2.0, 2.0, n, dtype=np.float32)
    dirs = np.tile(NADIR, n)
    dirs[1::3] = np.linspace(-0.2, 0.2, n, dtype=np.float32)  # slanted, not normalised
    return origins, dirs


def both(build, vk_make, *args, **kw):
    return vx.simulate_lidar_cpu(build(vx.EmbreeSceneManager), *args, **kw), build(vk_make).simulate_lidar(*args, **kw)


@pytest.mark.parametrize("build", [functools.partial(plane_at, z_top=4.0), leaf_layer], ids=["plate", "turbid"])
def test_waveforms_and_points_agree_with_cpu(vk_make, build):
    o, d = pulses(6)
    kw = dict(beam_half_angle_rad=0.05, beam_samples_per_dim=6, num_wavelengths=1, max_range=15.0)
    cpu, vk = both(build, vk_make, o, d, 6, **kw)
    assert vk["waveform"].shape == cpu["waveform"].shape == (6, cpu["num_bins"], 1)
    assert vk["waveform"].max() > 0
    scale = np.abs(cpu["waveform"]).max()
    np.testing.assert_allclose(vk["waveform"], cpu["waveform"], rtol=1e-4, atol=1e-5 * scale)
    assert vk["num_returns"] == cpu["num_returns"] > 0
    np.testing.assert_array_equal(vk["points"][:, 4:], cpu["points"][:, 4:])  # return numbers, ranges, pulses
    np.testing.assert_allclose(vk["points"][:, :3], cpu["points"][:, :3], atol=1e-5)
    assert vk["_execution"] == {"backend": "vulkan", "workflow": "lidar_waveform",
                                "executor": "vulkan.ray_query.lidar_waveform", "native": True}


def test_plane_and_two_separated_returns_have_exact_ranges(vk_make):
    s = plane_at(vk_make, z_top=4.0)  # plate 6 m below the sensor, ground 10 m below
    r = s.simulate_lidar(TEN_UP, NADIR, 1, beam_half_angle_rad=0.05, beam_samples_per_dim=16)
    assert r["num_returns"] == 2
    dr = np.float32(0.15)
    assert sorted(r["points"][:, 6]) == [np.float32(40.5) * dr, np.float32(66.5) * dr]  # the bins of 6 m and 10 m
    assert list(r["points"][:, 4]) == [1.0, 2.0] and list(r["points"][:, 5]) == [2.0, 2.0]
    # Direct mode: the first hit, its exact range and the Lambertian intensity, listed by pulse.
    ground = plane_at(vk_make)
    n = 5
    o = np.tile(TEN_UP, n)
    o[0::3] = np.arange(n, dtype=np.float32)
    d = ground.simulate_lidar(o, np.tile(NADIR, n), n, direct_mode=True)
    assert d["waveform"].shape == (n, 667, 1) and not d["waveform"].any()
    np.testing.assert_array_equal(d["points"][:, 7], np.arange(n))
    np.testing.assert_allclose(d["points"][:, 0], np.arange(n), atol=1e-6)
    assert np.all(d["points"][:, 6] == 10.0)
    np.testing.assert_allclose(d["points"][:, 3], 0.5 * 0.1 / (math.pi * 100.0), rtol=1e-5)
    assert d["_execution"]["executor"] == "vulkan.ray_query.lidar_point_cloud"
    up = ground.simulate_lidar(TEN_UP, -NADIR, 1)
    assert up["points"].shape == (0, 8) and up["num_returns"] == 0
    none = ground.simulate_lidar(TEN_UP, NADIR, 1, max_returns_per_pulse=0)
    assert none["num_returns"] == 0 and none["waveform"].any()


# Vulkan's own text for pulse arrays of another rank or length (the other back ends name the array and its length).
PULSE_ARRAYS = r"pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 values"


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(num_pulses=0, pulse_origins=np.zeros(0, np.float32), pulse_directions=np.zeros(0, np.float32)),
         ValueError, "Vulkan LiDAR num_pulses must be positive"),
        (dict(num_pulses=2), ValueError, f"^{PULSE_ARRAYS}$"),
        (dict(pulse_origins=np.zeros(6, np.float32)), ValueError, f"^{PULSE_ARRAYS}$"),
        (dict(pulse_origins=np.zeros((1, 3), np.float32)), ValueError, f"^{PULSE_ARRAYS}$"),
        (dict(num_wavelengths=0), ValueError, "^num_wavelengths must be at least 1$"),
        (dict(range_resolution=0.0), ValueError, "^range_resolution must be positive and finite$"),
        (dict(min_range=5.0, max_range=5.0), ValueError, "^max_range must be greater than min_range$"),
        (dict(beam_samples_per_dim=0), ValueError, "beam_samples_per_dim"),
        (dict(pulse_origins=np.array([0, np.nan, 10], np.float32)), ValueError,
         "pulse_origins contains a non-finite value"),
        (dict(pulse_fwhm_ns=0.0), ValueError, "pulse_fwhm_ns"),
        (dict(num_wavelengths=3), ValueError, "num_wavelengths"),
    ],
)
def test_bad_runs_are_refused(vk_make, kwargs, error, text):
    s = plane_at(vk_make)
    args = dict(pulse_origins=TEN_UP, pulse_directions=NADIR, num_pulses=1)
    args.update(kwargs)
    with pytest.raises(error, match=text):
        s.simulate_lidar(**args)


def test_unbuilt_and_empty_scenes_are_refused(vk_make):
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before LiDAR simulation"):
        vk_make().simulate_lidar(TEN_UP, NADIR, 1)
    s = vk_make()
    g = vx.make_ground_plane(5.0, 5.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.5], np.float32))
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(g["vertices"], np.zeros((0, 3), np.float32), g["indices"], 0), 0.0, 0.0, 0.0)
    s.build()
    assert s.simulate_lidar(TEN_UP, NADIR, 1)["num_returns"] == 1  # flat triangles, as on the other lanes
    bare = vk_make()  # a mesh but no materials
    bare.set_num_bands(1)
    bare.upload_spectral_params(np.array([0.5], np.float32))
    bare.add_instance(bare.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 0.0, 0.0, 0.0)
    bare.build()
    with pytest.raises(IndexError, match="Vulkan: buffer upload is outside allocation"):
        bare.simulate_lidar(TEN_UP, NADIR, 1)


def test_pulses_aimed_at_shared_vertices_and_edges_return_the_whole_plane(vk_make):
    # As on the CPU: the central ray through a vertex or an edge of the meshed plane hits it.
    s, points = meshed_plane(make_scene=vk_make)
    o, d, n, energy = pulses_aimed_at(points, [(0.0, 0.0, -1.0), (0.3, 0.2, -1.0)])
    r = s.simulate_lidar(o, d, n, beam_samples_per_dim=2, min_range=7.0, max_range=13.0)
    np.testing.assert_allclose(r["waveform"].sum(axis=(1, 2)), energy, rtol=1e-4)
