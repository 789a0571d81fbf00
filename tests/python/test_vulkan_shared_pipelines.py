"""A context makes each compute program's pipeline once and keeps it for all its scenes: a scene that goes leaves
the pipelines of the others working, programs that differ only in their constants or band count stay apart, and
each context has its own."""
import functools
import gc
import pathlib

import numpy as np

import scenes
import vexa_gpu as vx
from forward_scenes import sunlit_turbid_layer


def plane_runs(make):
    """Images of one band and five (the 4- and 8-band programs) and photon runs (forward radiation and flux) on a
    Lambertian plane, and forward radiation through a Turbid layer (the photon program's constant for media)."""
    one, expected = scenes.lambertian_plane([0.4], pixels=4, make_scene=make)
    five, expected5 = scenes.lambertian_plane(np.full(5, 0.4), pixels=4, make_scene=make)
    np.testing.assert_allclose(one.simulate_backward(spp=1)["payload"], expected[0], rtol=1e-5)
    np.testing.assert_allclose(five.simulate_backward(spp=1)["payload"], np.broadcast_to(expected5, (4, 4, 5)),
                               rtol=1e-5)
    # Every photon lands on the plane, which absorbs 0.6 of its energy and sends 0.4 up and away.
    forward = one.simulate_forward_radiation(1, 1, np.float32([0.0, 5.0]), 256, 1)
    incident = forward["incident"][0]
    np.testing.assert_allclose([forward["grid"].sum(), forward["escaped"][0]], [0.6 * incident, 0.4 * incident],
                               rtol=1e-4)
    flux = one.simulate_flux(1, 1, 256, 1)
    incident = flux["incident"][0]
    np.testing.assert_allclose([flux["downwelling"].sum(), flux["upwelling"].sum(), flux["terrain"][0]],
                               [incident, 0.4 * incident, 0.6 * incident], rtol=1e-4)
    # Black leaves, LAD 1, sun at 30 degrees: the layer absorbs 1 - exp(-0.5 / cos 30) = 0.44 of the light.
    layer = sunlit_turbid_layer(make)
    r = layer.simulate_forward_radiation(1, 1, np.float32([0.0, 1.0, 2.0, 3.0]), 1000, 1)
    assert 0.35 < r["grid"][1].sum() / r["incident"][0] < 0.53
    return one, five, layer


def test_scenes_share_the_programs_and_one_gone_leaves_them_to_the_others(vk_context, trace_shader):
    make = functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)
    first = plane_runs(make)
    del first
    gc.collect()
    plane_runs(make)


def test_each_context_has_its_own_programs(vk_context, trace_shader):
    other = vx.VulkanContext(0)
    plane_runs(functools.partial(vx.VulkanSceneManager, other, trace_shader))
    del other
    gc.collect()
    plane_runs(functools.partial(vx.VulkanSceneManager, vk_context, trace_shader))


def test_turbid_domain_calls_take_the_sampling_pipeline_from_the_context(trace_shader):
    # Made again on every domain build and sample extension, it took lavapipe a quarter of a second of CPU each.
    from turbid_shapes import boxes_domain, sampling_config

    context = vx.VulkanContext(0)
    sampler = str(pathlib.Path(trace_shader).parent / "turbid_sampling.spv")
    request = boxes_domain(((0.0, 0.0, 0.0, 1.0, 1.0, 1.0),), key=11)
    first, second = (vx.VulkanSceneManager(context, trace_shader) for _ in range(2))
    assert vx._debug_vulkan_pipelines_made(context) == 0
    domain = vx._build_turbid_domain_vulkan(context, first, sampler, request, sampling_config())["domain_id"]
    assert vx._debug_vulkan_pipelines_made(context) == 1
    vx._extend_turbid_samples_vulkan(context, first, sampler, domain, sampling_config(budget=24))
    vx._build_turbid_domain_vulkan(context, first, sampler, request, sampling_config(seed=1))
    vx._build_turbid_domains_vulkan(context, second, sampler, [dict(request=request, config=sampling_config())])
    assert vx._debug_vulkan_pipelines_made(context) == 1
