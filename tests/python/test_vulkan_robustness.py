"""Mutated arguments on the Vulkan scene manager never crash the process nor trip the validation layer."""
from test_robustness import survive


def test_mutated_vulkan_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan", trace_shader)


def test_mutated_photon_run_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_photons", trace_shader)


def test_mutated_reverse_transport_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_reverse", trace_shader)


def test_hostile_call_sequences_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_sequences", trace_shader)
