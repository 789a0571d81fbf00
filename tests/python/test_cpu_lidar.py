"""simulate_lidar_cpu: argument checks, point and waveform geometry."""
import math

import numpy as np
import pytest

import vexa_gpu as vx
from forward_scenes import ground_scene, meshed_plane, pulses_aimed_at

NADIR = np.array([0.0, 0.0, -1.0], np.float32)


def plane_at(z_top=None, rho=0.5, plate_half=0.3):
    """Ground (reflectance rho) at z = 0, optionally a small plate of the same material at z_top."""
    s = ground_scene(reflectance=(rho, rho), repetitions=0, half=50.0, build=False)
    if z_top is not None:
        p = vx.make_ground_plane(plate_half, plate_half)
        plate = s.add_mesh(p["vertices"], p["normals"], p["indices"], 0)
        s.add_instance(plate, 0.0, 0.0, z_top)
    s.build()
    return s


@pytest.fixture(scope="module")
def ground():
    return plane_at()


def origin(x=0.0, y=0.0, z=10.0):
    return np.array([x, y, z], np.float32)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(beam_samples_per_dim=0), "beam_samples_per_dim"),
        (dict(beam_samples_per_dim=2**31 - 1), "beam_samples_per_dim exceeds native device indexing"),
        (dict(pulse_origins=np.array([0, np.nan, 10], np.float32)), "pulse_origins contains a non-finite value"),
        (dict(pulse_directions=np.array([0, 0, np.inf], np.float32)), "pulse_directions contains a non-finite value"),
        (dict(range_resolution=0.0), "range_resolution"),
        (dict(range_resolution=-0.1), "range_resolution"),
        (dict(min_range=5.0, max_range=5.0), "max_range"),
        (dict(min_range=5.0, max_range=1.0), "max_range"),
        (dict(pulse_fwhm_ns=0.0), "pulse_fwhm_ns"),
        (dict(num_wavelengths=3), "num_wavelengths"),
        (dict(num_wavelengths=0), "num_wavelengths"),
        (dict(num_pulses=2), "pulse_origins"),
        (dict(pulse_directions=np.array([0, 0], np.float32)), "pulse_directions"),
        (dict(num_pulses=-1), "num_pulses"),
        (dict(pulse_origins=np.zeros((1, 3), np.float32)), "array has incorrect number of dimensions: 2; expected 1"),
    ],
)
def test_lidar_refuses_bad_arguments(ground, kwargs, text):
    args = dict(pulse_origins=origin(), pulse_directions=NADIR, num_pulses=1)
    args.update(kwargs)
    for direct in (False, True):
        with pytest.raises(ValueError, match=text):
            vx.simulate_lidar_cpu(ground, direct_mode=direct, **args)


def test_lidar_refuses_dangling_spectral_offsets():
    s = plane_at()
    s.add_material(0, 999)
    vx.simulate_lidar_cpu(s, origin(), NADIR, 1)  # no mesh reads it
    p = vx.make_ground_plane(0.3, 0.3)
    s.add_instance(s.add_mesh(p["vertices"], p["normals"], p["indices"], 1), 0.0, 0.0, 1.0)
    s.build()
    with pytest.raises(IndexError, match="material 1 spectral offset 999"):
        vx.simulate_lidar_cpu(s, origin(), NADIR, 1)
    with pytest.raises(RuntimeError, match="build the scene"):
        vx.simulate_lidar_cpu(ground_scene(build=False), origin(), NADIR, 1)


def test_lidar_direct_point_on_plane(ground):
    r = vx.simulate_lidar_cpu(ground, origin(1.0, 2.0), NADIR, 1, direct_mode=True)
    assert list(r) == ["waveform", "points", "num_bins", "num_returns", "_execution"]
    assert r["num_bins"] == 667 and r["num_returns"] == 1
    assert r["waveform"].shape == (1, 667, 1) and not r["waveform"].any()
    x, y, z, intensity, ret, nret, rng, pulse = r["points"][0]
    assert (x, y, z, ret, nret, pulse) == pytest.approx((1.0, 2.0, 0.0, 1, 1, 0), abs=1e-5)
    assert rng == pytest.approx(10.0, abs=1e-5)
    assert intensity == pytest.approx(0.5 * 1.0 * 0.1 / (math.pi * 100.0), rel=1e-5)
    assert r["_execution"]["workflow"] == "lidar_point_cloud"
    assert r["_execution"]["executor"] == "embree.cpu.lidar_point_cloud"


def test_lidar_waveform_peak_in_range_bin(ground):
    r = vx.simulate_lidar_cpu(ground, origin(), NADIR, 1)
    assert r["_execution"]["workflow"] == "lidar_waveform"
    assert int(np.argmax(r["waveform"][0, :, 0])) == 66  # 10 m with 0.15 m bins
    assert r["num_returns"] == 1
    point = r["points"][0]
    assert point[6] == pytest.approx(66.5 * 0.15, abs=1e-5)
    assert abs(point[6] - 10.0) <= 0.15
    assert point[2] == pytest.approx(10.0 - point[6], abs=1e-5)


def test_lidar_two_surfaces_separate_when_resolution_allows():
    s = plane_at(z_top=4.0)  # plate 6 m below the sensor, ground 10 m below
    kw = dict(beam_half_angle_rad=0.05, beam_samples_per_dim=16)
    fine = vx.simulate_lidar_cpu(s, origin(), NADIR, 1, **kw)
    ranges = sorted(fine["points"][:, 6])
    assert fine["num_returns"] == 2
    assert ranges == pytest.approx([6.0, 10.0], abs=0.15)
    assert list(fine["points"][:, 4]) == [1.0, 2.0] and list(fine["points"][:, 5]) == [2.0, 2.0]
    # A pulse longer than the gap blurs both surfaces into one return.
    coarse = vx.simulate_lidar_cpu(s, origin(), NADIR, 1, pulse_fwhm_ns=40.0, **kw)
    assert coarse["num_returns"] == 1


def test_lidar_without_returns_and_pulse_order(ground):
    up = np.array([0.0, 0.0, 1.0], np.float32)
    r = vx.simulate_lidar_cpu(ground, origin(), up, 1)
    assert r["points"].shape == (0, 8) and r["num_returns"] == 0
    n = 12
    origins = np.tile(origin(), n)
    origins[0::3] = np.arange(n, dtype=np.float32)
    dirs = np.tile(NADIR, n)
    d = vx.simulate_lidar_cpu(ground, origins, dirs, n, direct_mode=True)
    pts = d["points"]
    assert list(pts[:, 7]) == list(range(n))
    np.testing.assert_allclose(pts[:, 0], np.arange(n), atol=1e-5)


def test_direct_points_come_in_pulse_order_whichever_thread_took_a_pulse(ground):
    """The threads share the pulses out as they go: the points are still listed by pulse, run after run."""
    n = 4096
    origins = np.tile(origin(), n)
    origins[0::3] = np.linspace(-40.0, 40.0, n, dtype=np.float32)
    for _ in range(3):
        pts = vx.simulate_lidar_cpu(ground, origins, np.tile(NADIR, n), n, direct_mode=True)["points"]
        np.testing.assert_array_equal(pts[:, 7], np.arange(n, dtype=np.float32))


def test_pulses_aimed_at_shared_vertices_and_edges_return_the_whole_plane():
    # Every ray of a narrow beam meets the meshed plane, also the central one through a vertex or an edge:
    # each waveform holds rho A E cos / (pi R^2) (missing the central ray of 5 would lose 40 %).
    s, points = meshed_plane()
    o, d, n, energy = pulses_aimed_at(points, [(0.0, 0.0, -1.0), (0.3, 0.2, -1.0)])
    r = vx.simulate_lidar_cpu(s, o, d, n, beam_samples_per_dim=2, min_range=7.0, max_range=13.0)
    np.testing.assert_allclose(r["waveform"].sum(axis=(1, 2)), energy, rtol=1e-4)
