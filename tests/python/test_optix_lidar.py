"""Simulator.simulate_lidar through the host provider, held to the emitted pulse on a plane, to exact ranges on two
separated surfaces and to the CPU LiDAR on a canopy of Turbid crowns.

The beam grid is fixed, so both back ends trace the same sub-rays through the same walk: there is no Monte Carlo
error, and the waveforms agree bin by bin within the float round-off of the accumulation order (rtol 1e-4, atol
1e-5 of the peak, the tolerance of the Vulkan twin's tests); the return ranges, which come from the bins, agree
exactly.
"""
import functools
import math
import os

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from forward_scenes import ground_scene
from test_vulkan_lidar import NADIR, TEN_UP, leaf_layer, plane_at, pulses


def available_memory():
    """What the run's memory check compares with: MemAvailable on Linux, else the free pages; where it cannot be
    told, taken as small (as most machines are)."""
    try:
        with open("/proc/meminfo") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    except (OSError, StopIteration):
        pass
    if hasattr(os, "sysconf") and "SC_AVPHYS_PAGES" in os.sysconf_names:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return 0


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


@pytest.fixture
def nv_make(optix_context):
    return functools.partial(vx.SceneManager, optix_context)


def pulse_kernel(fwhm_ns=4.0, dr=0.15):
    """The emitted pulse in range bins, in float32 as the runs compute it."""
    f = np.float32
    sigma = f(fwhm_ns) * f(0.29979247) * f(0.5) / (f(2.0) * np.sqrt(f(2.0) * np.log(f(2.0))))
    h = int(f(3.0) * sigma / f(dr)) + 1
    x = np.arange(-h, h + 1, dtype=np.float32) * f(dr)
    w = np.exp(f(-0.5) * x * x / (sigma * sigma)).astype(np.float32)
    return h, w / w.sum(dtype=np.float32)


def assert_same_waveforms(nv, cpu):
    assert nv["waveform"].shape == cpu["waveform"].shape
    assert nv["waveform"].max() > 0
    scale = np.abs(cpu["waveform"]).max()
    np.testing.assert_allclose(nv["waveform"], cpu["waveform"], rtol=1e-4, atol=1e-5 * scale)


def by_pulse(points):
    return points[np.lexsort((points[:, 4], points[:, 7]))]


def test_plane_waveform_is_the_emitted_pulse_bin_by_bin(sim, nv_make):
    r = sim.simulate_lidar(plane_at(nv_make), TEN_UP, NADIR, 1)
    assert list(r) == ["waveform", "points", "num_bins", "num_returns", "_execution"]
    assert r["_execution"] == {"backend": "optix", "workflow": "lidar_waveform", "executor": "optix.cuda.lidar_waveform",
                               "native": True}
    assert r["num_bins"] == 667 and r["waveform"].shape == (1, 667, 1)
    # Every sub-ray of the narrow beam ends 10 m away, in bin 66: rho A E / (pi R^2) there, smoothed by the pulse.
    h, taps = pulse_kernel()
    assert h == 6 and len(taps) == 13
    expected = np.zeros(667, np.float32)
    expected[66 - h:66 + h + 1] = 0.5 * 0.1 / (math.pi * 100.0) * taps
    np.testing.assert_allclose(r["waveform"][0, :, 0], expected, rtol=1e-5, atol=1e-12)
    assert r["num_returns"] == 1
    x, y, z, intensity, ret, nret, rng, pulse = r["points"][0]
    assert rng == np.float32(66.5) * np.float32(0.15)
    assert (x, y, ret, nret, pulse) == (0.0, 0.0, 1.0, 1.0, 0.0)
    assert z == np.float32(10.0) - rng
    assert intensity == pytest.approx(expected.max(), rel=1e-5)


def test_two_separated_returns_have_exact_ranges_and_agree_with_cpu(sim, nv_make):
    kw = dict(beam_half_angle_rad=0.05, beam_samples_per_dim=16)
    r = sim.simulate_lidar(plane_at(nv_make, z_top=4.0), TEN_UP, NADIR, 1, **kw)
    cpu = vx.simulate_lidar_cpu(plane_at(vx.EmbreeSceneManager, z_top=4.0), TEN_UP, NADIR, 1, **kw)
    assert r["num_returns"] == 2
    dr = np.float32(0.15)
    assert list(r["points"][:, 6]) == [np.float32(40.5) * dr, np.float32(66.5) * dr]  # the bins of 6 m and 10 m
    assert list(r["points"][:, 4]) == [1.0, 2.0] and list(r["points"][:, 5]) == [2.0, 2.0]
    assert_same_waveforms(r, cpu)
    np.testing.assert_array_equal(r["points"][:, 4:], cpu["points"][:, 4:])
    # Any cap above the peak count gives the same returns.
    many = sim.simulate_lidar(plane_at(nv_make, z_top=4.0), TEN_UP, NADIR, 1, max_returns_per_pulse=2**31 - 1, **kw)
    np.testing.assert_array_equal(many["points"][:, 4:], r["points"][:, 4:])
    # A pulse longer than the gap blurs both surfaces into one return; no return caps to none.
    assert sim.simulate_lidar(plane_at(nv_make, z_top=4.0), TEN_UP, NADIR, 1, pulse_fwhm_ns=40.0, **kw)[
        "num_returns"] == 1
    none = sim.simulate_lidar(plane_at(nv_make), TEN_UP, NADIR, 1, max_returns_per_pulse=0)
    assert none["num_returns"] == 0 and none["points"].shape == (0, 8) and none["waveform"].any()


def turbid_canopy(make_scene):
    return scenes.canopy(2, 2, sphere_subdiv=2, pixels=8, bands=2, turbid_crowns=True, make_scene=make_scene)[0]


def canopy_pulses(n=12, seed=5):
    rng = np.random.default_rng(seed)
    o = np.column_stack([rng.uniform(0.5, 7.5, n), rng.uniform(0.5, 7.5, n), np.full(n, 15.0)]).astype(np.float32)
    d = np.column_stack([rng.uniform(-0.15, 0.15, n), rng.uniform(-0.15, 0.15, n), -np.ones(n)]).astype(np.float32)
    return o.ravel(), d.ravel(), n


def test_canopy_waveforms_agree_with_cpu(sim, nv_make):
    o, d, n = canopy_pulses()
    kw = dict(beam_half_angle_rad=0.02, beam_samples_per_dim=4, num_wavelengths=2, max_range=20.0,
              range_resolution=0.1)
    nv = sim.simulate_lidar(turbid_canopy(nv_make), o, d, n, **kw)
    cpu = vx.simulate_lidar_cpu(turbid_canopy(vx.EmbreeSceneManager), o, d, n, **kw)
    assert_same_waveforms(nv, cpu)
    assert nv["num_bins"] == cpu["num_bins"]
    assert nv["num_returns"] == cpu["num_returns"] > 0
    np.testing.assert_array_equal(nv["points"][:, 4:], cpu["points"][:, 4:])  # return numbers, ranges, pulses
    np.testing.assert_allclose(nv["points"][:, :4], cpu["points"][:, :4], rtol=1e-4, atol=1e-5)


def test_a_nadir_sub_ray_returns_the_known_volume_and_ground_energy(sim, nv_make):
    """One nadir sub-ray through the leaf layer (spherical leaves, LAD 0.8, so extinction 0.4 m-1 and backscatter
    LAD/3 (rho + tau-side reflectance)/(2 pi)): each range bin b of the layer returns bs E A dr / r_b^2 times
    exp(-(optical depth of the bins before it + half its own)), the ground rho A E / (pi d^2) times exp(-tau of the
    layer's bins); the waveform (the pulse spread over bins, its weights summing to 1) sums to their total. A known
    value for the CPU and NVIDIA walks alike, not only their agreement."""
    dr, energy, area, e = 0.15, 1.0, 0.1, 0.4
    bs = 0.8 / 3.0 * 0.5 * (0.4 + 0.45) / math.pi
    first, last = math.ceil(7.0 / dr - 0.5), math.ceil(9.0 / dr - 0.5) - 1
    volume = sum(bs * energy * area * dr / ((b + 0.5) * dr) ** 2 * math.exp(-e * dr * (b - first + 0.5))
                 for b in range(first, last + 1))
    ground = 0.3 * area * energy / (math.pi * 10.0**2) * math.exp(-e * dr * (last - first + 1))
    for run in (lambda: vx.simulate_lidar_cpu(leaf_layer(vx.EmbreeSceneManager), TEN_UP, NADIR, 1,
                                              beam_samples_per_dim=1),
                lambda: sim.simulate_lidar(leaf_layer(nv_make), TEN_UP, NADIR, 1, beam_samples_per_dim=1)):
        assert run()["waveform"].sum(dtype=np.float64) == pytest.approx(volume + ground, rel=1e-5)


def test_canopy_direct_points_agree_with_cpu_and_leave_no_waveform(sim, nv_make):
    o, d, n = canopy_pulses(40)
    s = turbid_canopy(nv_make)
    sim.simulate_lidar(s, o, d, n, num_wavelengths=2)  # fills the run's waveform buffers
    nv = sim.simulate_lidar(s, o, d, n, num_wavelengths=2, direct_mode=True)
    cpu = vx.simulate_lidar_cpu(turbid_canopy(vx.EmbreeSceneManager), o, d, n, num_wavelengths=2, direct_mode=True)
    assert nv["_execution"]["executor"] == "optix.cuda.lidar_point_cloud"
    # Direct mode fills no waveform: the array is zeros, never the buffers of the run before.
    assert nv["waveform"].shape == (n, 667, 2) and not nv["waveform"].any()
    assert nv["num_returns"] == cpu["num_returns"] > 0
    a, b = by_pulse(nv["points"]), by_pulse(cpu["points"])
    np.testing.assert_array_equal(a[:, [4, 5, 7]], b[:, [4, 5, 7]])
    np.testing.assert_allclose(a[:, :4], b[:, :4], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(a[:, 6], b[:, 6], rtol=1e-6)


def test_direct_points_on_a_plane(sim, nv_make):
    ground = plane_at(nv_make)
    n = 5
    o = np.tile(TEN_UP, n)
    o[0::3] = np.arange(n, dtype=np.float32)
    r = by_pulse(sim.simulate_lidar(ground, o, np.tile(NADIR, n), n, direct_mode=True)["points"])
    np.testing.assert_array_equal(r[:, 7], np.arange(n))
    np.testing.assert_allclose(r[:, 0], np.arange(n), atol=1e-6)
    assert np.all(r[:, 6] == 10.0) and np.all(r[:, 4:6] == 1.0)
    np.testing.assert_allclose(r[:, 3], 0.5 * 0.1 / (math.pi * 100.0), rtol=1e-5)
    up = sim.simulate_lidar(ground, TEN_UP, -NADIR, 1, direct_mode=True)
    assert up["points"].shape == (0, 8) and up["num_returns"] == 0


def test_direct_points_come_in_pulse_order(sim, nv_make):
    """Rows arrive in the order the launch's threads finish: the points are still listed by pulse."""
    ground = plane_at(nv_make)
    n = 4096
    o = np.tile(TEN_UP, n)
    o[0::3] = np.linspace(-40.0, 40.0, n, dtype=np.float32)
    r = sim.simulate_lidar(ground, o, np.tile(NADIR, n), n, direct_mode=True)["points"]
    np.testing.assert_array_equal(r[:, 7], np.arange(n, dtype=np.float32))


def test_runs_on_other_scenes_between_lidar_runs_never_leave_their_records(sim, nv_make):
    # The LiDAR launch traces the scene it is given with that scene's hit records, whatever ran in between.
    near = plane_at(nv_make, z_top=4.0)
    far = ground_scene(reflectance=(0.9, 0.9), make_scene=nv_make)
    o, d = pulses(4)
    flux = sim.simulate_flux(far, nx=2, ny=2, num_photons=2000, num_bands=2)
    first = sim.simulate_lidar(near, o, d, 4)
    # The main pipeline with the LiDAR group serves the other runs as before.
    np.testing.assert_array_equal(sim.simulate_flux(far, nx=2, ny=2, num_photons=2000, num_bands=2)["downwelling"],
                                  flux["downwelling"])
    again = sim.simulate_lidar(near, o, d, 4)
    # Equal but for the order of the atomic additions.
    np.testing.assert_allclose(again["waveform"], first["waveform"], rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(again["points"], first["points"], rtol=1e-6)


def test_many_pulses_go_as_several_launches(sim, nv_make):
    # 2^21 sub-rays per launch: 26,000 pulses of 81 sub-rays need two launches; the second starts at its own pulse.
    n = 26000
    o = np.tile(TEN_UP, n)
    o[0::3] = np.linspace(-20.0, 20.0, n, dtype=np.float32)
    r = sim.simulate_lidar(plane_at(nv_make), o, np.tile(NADIR, n), n, max_range=12.0, min_range=8.0)
    assert r["num_returns"] == n
    np.testing.assert_array_equal(r["points"][:, 7], np.arange(n))
    np.testing.assert_allclose(r["points"][:, 0], o[0::3], atol=1e-4)
    np.testing.assert_allclose(r["waveform"].sum(axis=(1, 2)), r["waveform"][0].sum(), rtol=1e-4)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(num_pulses=0, pulse_origins=np.zeros(0, np.float32), pulse_directions=np.zeros(0, np.float32)),
         ValueError, "^OptiX LiDAR num_pulses must be positive$"),
        (dict(num_pulses=-1), ValueError, "^OptiX LiDAR num_pulses must be positive$"),
        (dict(num_pulses=2), ValueError, "pulse_origins must hold num_pulses \\* 3 values \\(6\\), got 3"),
        (dict(pulse_directions=np.zeros(2, np.float32)), ValueError, "pulse_directions must hold num_pulses \\* 3"),
        (dict(pulse_origins=np.zeros((1, 3), np.float32)), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        (dict(pulse_origins=np.array([0, np.nan, 10], np.float32)), ValueError,
         "pulse_origins contains a non-finite value"),
        (dict(beam_samples_per_dim=0), ValueError, "beam_samples_per_dim must be at least 1"),
        (dict(beam_samples_per_dim=-3), ValueError, "beam_samples_per_dim must be at least 1"),
        (dict(pulse_fwhm_ns=0.0), ValueError, "pulse_fwhm_ns must be positive and finite"),
        (dict(pulse_fwhm_ns=-4.0), ValueError, "pulse_fwhm_ns must be positive and finite"),
        (dict(range_resolution=0.0), ValueError, "range_resolution must be positive and finite"),
        (dict(min_range=5.0, max_range=5.0), ValueError, "max_range must be greater than min_range"),
        (dict(num_wavelengths=3), ValueError, "num_wavelengths"),
        # 3 x 2e9 bins: past the device's 32-bit indexing, and past the memory of any machine under 48 GB,
        # which every lane refuses first.
        (dict(num_pulses=3, pulse_origins=np.tile(TEN_UP, 3), pulse_directions=np.tile(NADIR, 3),
              range_resolution=1e-6, max_range=2000.0), ValueError,
         "more than this machine's available memory" if 2 * 4 * 3 * 2e9 > available_memory()
         else "exceed native device indexing"),
    ],
)
def test_bad_runs_are_refused(sim, nv_make, kwargs, error, text):
    s = plane_at(nv_make)
    args = dict(pulse_origins=TEN_UP, pulse_directions=NADIR, num_pulses=1)
    args.update(kwargs)
    for direct in (False, True):
        with pytest.raises(error, match=text):
            sim.simulate_lidar(s, direct_mode=direct, **args)


def test_unbuilt_scenes_and_dangling_references_are_refused(sim, nv_make):
    with pytest.raises(RuntimeError, match="Scene not built."):
        sim.simulate_lidar(nv_make(), TEN_UP, NADIR, 1)
    s = ground_scene(reflectance=(0.5, 0.5), repetitions=0, half=50.0, build=False, make_scene=nv_make)
    s.add_material(0, 999)
    s.build()
    sim.simulate_lidar(s, TEN_UP, NADIR, 1)  # no mesh reads it
    p = vx.make_ground_plane(0.3, 0.3)
    s.add_instance(s.add_mesh(p["vertices"], p["normals"], p["indices"], 1), 0.0, 0.0, 1.0)
    s.build()
    with pytest.raises(IndexError, match="material 1 spectral offset 999"):
        sim.simulate_lidar(s, TEN_UP, NADIR, 1)
    with pytest.raises(TypeError):
        sim.simulate_lidar(None, TEN_UP, NADIR, 1)


def test_ctrl_c_ends_a_long_survey_between_launches(ptx_dir):
    code = (
        "import time, numpy as np, vexa_gpu as vx\n"
        "from test_vulkan_lidar import plane_at, TEN_UP, NADIR\n"
        "ctx = vx.OptiXContext(0)\n"
        "sim = vx.Simulator(ctx, %r)\n"
        "s = plane_at(lambda: vx.SceneManager(ctx))\n"
        "n = 10**5\n"
        "print('start', flush=True)\n"
        "t = time.monotonic()\n"
        "try:\n"
        "    sim.simulate_lidar(s, np.tile(TEN_UP, n), np.tile(NADIR, n), n, beam_samples_per_dim=64,\n"
        "                       min_range=8.0, max_range=12.0, range_resolution=2.0)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t, sim.simulate_lidar(s, TEN_UP, NADIR, 1)['num_returns'],\n"
        "          flush=True)\n"
    ) % ptx_dir
    lines = [line for line in scenes.interrupted_run(code).splitlines() if line.startswith("interrupted")]
    assert lines
    assert float(lines[0].split()[1]) < 30.0
    assert lines[0].split()[2] == "1"
