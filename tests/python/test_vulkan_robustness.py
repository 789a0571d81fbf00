"""Mutated arguments on the Vulkan scene manager never crash the process nor trip the validation layer; Ctrl-C
ends its long runs."""
import pytest

from test_robustness import HERE, stops_on_ctrl_c, survive


def test_mutated_vulkan_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan", trace_shader)


@pytest.mark.long
def test_mutated_photon_run_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_photons", trace_shader)


def test_mutated_reverse_transport_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_reverse", trace_shader)


@pytest.mark.long
def test_hostile_call_sequences_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_sequences", trace_shader)


VULKAN_INTERRUPT = r"""
import sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from forward_scenes import ground_scene
from scenes import look_down, square, triangle_parts
from test_robustness import run_case

context = vx.VulkanContext(0)
make = lambda: vx.VulkanSceneManager(context, {shader!r})
s = ground_scene(reflectance=(0.3,), make_scene=make)
s.set_sensor(0, 8, 8, 10.0, 10.0, look_down(5.0, 5.0, 20.0))
before = s.simulate_backward(spp=4, max_depth=3)["payload"]
flux = s.simulate_flux(nx=2, ny=2, num_photons=1000, num_bands=1)["upwelling"]
P = s.n_primitives()
one = np.ones(1, np.float32)
none = np.zeros(0, np.float32)
if sys.argv[1] == "run_microwave_wavefront":
    # 1,000 stacked vegetation layers: every ray crosses each of them.
    layers = [square(5.0, 0.01 * k) for k in range(1000)]
    stack = triangle_parts([(np.concatenate([v for v, _ in layers]),
                             np.concatenate([t + 4 * k for k, (_, t) in enumerate(layers)]), 0)], [(0, 0, [0.0])],
                           make_scene=make)
    rays = 2**19
    origins = np.column_stack([np.linspace(-4, 4, rays), np.zeros(rays), np.full(rays, 20.0), np.ones(rays)])


def leaf_rrt(rays):
    return s.run_turbid_leaf_rrt_gpu(
        positions=np.float32([[5, 5, 1]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([-1]),
        instance_ids=np.int32([-1]), active_medium_offsets=np.int32([0, 0]), active_medium_ids=np.zeros(0, np.int32),
        active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=rays, sun_irradiance=one,
        sky_diffuse_radiance=one, medium_reflectance=np.zeros((0, 1), np.float32),
        medium_back_reflectance=np.zeros((0, 1), np.float32), medium_transmittance=np.zeros((0, 1), np.float32),
        instance_lw_radiance=None, instance_emissivity=None)


if sys.argv[1] == "run_turbid_leaf_rrt_gpu":
    # Its program made before "running", as the image's and the flux's above: the Ctrl-C meets the run, not the
    # making of a large pipeline (a minute on a loaded machine, with no range boundary to stop at).
    leaf_rrt(1)
runs = {{
    "simulate_backward": lambda: s.simulate_backward(spp=2**30, max_depth=3),
    # Samples per pixel and direction are capped, so the run's length comes from its many directions.
    "simulate_brf": lambda: s.simulate_brf(np.tile(np.float32([0, 0, 1]), 10**5), num_photons=2**31 - 1, max_depth=3),
    "simulate_flux": lambda: s.simulate_flux(nx=2, ny=2, num_photons=2**31 - 1, num_bands=1),
    "simulate_forward_radiation": lambda: s.simulate_forward_radiation(
        nx=2, ny=2, layer_heights=np.float32([0, 1]), num_photons=2**31 - 1, num_bands=1),
    # Two primitives of 2^30 samples each: the samples of a primitive span many dispatches.
    "run_energy_balance_gpu": lambda: s.run_energy_balance_gpu(0, 2**30, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, True,
                                                               np.full(P, 0.3, np.float32)),
    "run_energy_balance_multiband_gpu": lambda: s.run_energy_balance_multiband_gpu(
        1, 2**30, one, one, 0.0, 0.0, 1.0, True, np.full(P, 0.3, np.float32)),
    "run_turbid_leaf_rrt_gpu": lambda: leaf_rrt(2**30),
    "run_microwave_wavefront": lambda: stack.run_microwave_wavefront(
        active_mode=False, max_depth=1024, air_temperature=280.0, atmosphere_tau=0.0, soil_count=0,
        vegetation_count=1, trunk_count=0, response_table_size=2, origins=origins.astype(np.float32),
        directions=np.tile(np.float32([0, 0, -1, 0]), (rays, 1)), material_map=np.int32([0]),
        passive_soil_table=none, active_soil_table=none, smooth_soil_table=none,
        vegetation_parameters=np.float32([0.01, 0.1, 280.0, 0, 0, 0, 0, 0]), trunk_parameters=none,
        trunk_response_table=none, trunk_dihedral_scattering=none, dihedral_ground_table=none,
        lut_info=np.zeros(8, np.int32), mueller_lut=none, cosine_cdf=none, azimuth_cdf=none),
    # 65,536 pulses of 128 x 128 beam samples each.
    "simulate_lidar": lambda: s.simulate_lidar(np.tile(np.float32([5, 5, 10]), 2**16),
                                               np.tile(np.float32([0, 0, -1]), 2**16), 2**16,
                                               beam_samples_per_dim=128, max_range=20.0),
}}
run_case(runs)
# The scene is intact: it renders and counts photons as before.
assert np.array_equal(s.simulate_backward(spp=4, max_depth=3)["payload"], before)
assert np.array_equal(s.simulate_flux(nx=2, ny=2, num_photons=1000, num_bands=1)["upwelling"], flux)
print("scene intact", flush=True)
"""


# The BRF runs the image passes of simulate_backward; the flux runs the photon batches of the radiation field;
# the reverse transports, microwave and LiDAR runs go as ranges of primitives and samples, items, rays or pulses.
@pytest.mark.parametrize("run", ["simulate_brf", "simulate_flux", "run_energy_balance_gpu",
                                 "run_energy_balance_multiband_gpu", "run_turbid_leaf_rrt_gpu",
                                 "run_microwave_wavefront", "simulate_lidar"])
def test_ctrl_c_stops_a_vulkan_run_and_leaves_the_scene_intact(trace_shader, vk_context, run):
    # These runs dispatch one range after another for minutes or hours; Ctrl-C ends them in between.
    stops_on_ctrl_c(VULKAN_INTERRUPT.format(here=HERE, shader=trace_shader), run)
