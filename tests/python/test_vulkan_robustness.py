"""Mutated arguments on the Vulkan scene manager never crash the process nor trip the validation layer; Ctrl-C
ends its long runs."""
import pytest

from test_robustness import HERE, stops_on_ctrl_c, survive


def test_mutated_vulkan_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan", trace_shader)


def test_mutated_photon_run_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_photons", trace_shader)


def test_mutated_reverse_transport_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_reverse", trace_shader)


def test_hostile_call_sequences_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_sequences", trace_shader)


VULKAN_INTERRUPT = r"""
import sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from forward_scenes import ground_scene
from scenes import look_down

s = ground_scene(reflectance=(0.3,), make_scene=lambda: vx.VulkanSceneManager(vx.VulkanContext(0), {shader!r}))
s.set_sensor(0, 8, 8, 10.0, 10.0, look_down(5.0, 5.0, 20.0))
before = s.simulate_backward(spp=4, max_depth=3)["payload"]
flux = s.simulate_flux(nx=2, ny=2, num_photons=1000, num_bands=1)["upwelling"]
runs = {{
    "simulate_backward": lambda: s.simulate_backward(spp=2**30, max_depth=3),
    # Samples per pixel and direction are capped, so the run's length comes from its many directions.
    "simulate_brf": lambda: s.simulate_brf(np.tile(np.float32([0, 0, 1]), 10**5), num_photons=2**40, max_depth=3),
    "simulate_flux": lambda: s.simulate_flux(nx=2, ny=2, num_photons=2**32 - 1, num_bands=1),
    "simulate_forward_radiation": lambda: s.simulate_forward_radiation(
        nx=2, ny=2, layer_heights=np.float32([0, 1]), num_photons=2**32 - 1, num_bands=1),
}}
print("running", flush=True)
try:
    runs[sys.argv[1]]()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The scene is intact: it renders and counts photons as before.
assert np.array_equal(s.simulate_backward(spp=4, max_depth=3)["payload"], before)
assert np.array_equal(s.simulate_flux(nx=2, ny=2, num_photons=1000, num_bands=1)["upwelling"], flux)
print("scene intact", flush=True)
"""


# The BRF runs the image passes of simulate_backward; the flux runs the photon batches of the radiation field.
@pytest.mark.parametrize("run", ["simulate_brf", "simulate_flux"])
def test_ctrl_c_stops_a_vulkan_run_and_leaves_the_scene_intact(trace_shader, vk_context, run):
    # These runs dispatch passes or photon batches one after another for hours; Ctrl-C ends them in between.
    stops_on_ctrl_c(VULKAN_INTERRUPT.format(here=HERE, shader=trace_shader), run)
