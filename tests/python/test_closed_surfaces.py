"""Rays leaving a surface find every neighbour, however close: closed white boxes seen from inside lose no paths
between their walls, on the CPU, Vulkan and NVIDIA back ends (the image of a box of reflectance 1 under a unit sky
and no sun is the fraction of paths that slipped out)."""
import functools

import numpy as np
import pytest

import scenes
import vexa_gpu as vx


@pytest.fixture(params=["cpu", "vulkan", "optix"])
def lane(request):
    """(make_scene, render(scene, spp, max_depth) -> (image, standard_error)) of one back end."""
    outputs = ("radiance", "standard_error")
    if request.param == "cpu":
        def render(s, spp, depth):
            return vx.simulate_cpu(s, spp=spp, max_depth=depth, outputs=outputs)
        make = vx.EmbreeSceneManager
    elif request.param == "vulkan":
        def render(s, spp, depth):
            return s.simulate_backward(spp, depth, outputs=outputs)
        make = functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                 request.getfixturevalue("trace_shader"))
    else:
        sim = vx.Simulator(request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir"))

        def render(s, spp, depth):
            return sim.simulate(s, spp=spp, max_depth=depth, outputs=outputs)
        make = functools.partial(vx.SceneManager, request.getfixturevalue("optix_context"))
    return make, lambda s, spp, depth: (lambda r: (r["payload"][..., 0], r["standard_error"][..., 0]))(
        render(s, spp, depth))


# 16 x 16 pixels x 64 paths = 16,384 paths of 64 bounces (10^6 bounces) per box. Before the closest-hit query
# started at t = 0, a 1 m box lost 4.7-5.0e-5 of its paths per bounce (5 % over 64 bounces) and a 0.05 m box
# twenty times as many; allowed here: under 3e-6 per bounce (3 paths in the run).
@pytest.mark.parametrize("size,centre", [(1.0, (0.0, 0.0, 0.0)), (0.05, (0.0, 0.0, 0.0)), (1.0, (10.0, -20.0, 3.0))])
def test_closed_white_box_loses_no_paths(lane, size, centre):
    make, render = lane
    img, _ = render(scenes.white_box(size, centre=centre, pixels=16, make_scene=make), 64, 64)
    lost_paths = float(img.mean()) * img.size * 64
    assert lost_paths <= 3.0, lost_paths


def test_camera_at_an_inside_edge_sees_what_it_sees_at_the_face_centre(lane):
    # A 1 m box, the camera aimed at floor points 3e-5 m from a wall (a film of 1e-6 m): the first bounce leaves
    # that close to the wall, and a third of its rays head into it. 4,096 paths of 4 bounces each.
    make, render = lane
    edge = 0.5 - 3e-5
    at_edge, se_edge = render(scenes.white_box(1.0, target=(edge, 0.0), film=1e-6, make_scene=make), 64, 4)
    at_centre, se_centre = render(scenes.white_box(1.0, film=1e-6, make_scene=make), 64, 4)
    bound = 4 * np.hypot(np.sqrt(np.sum(se_edge ** 2)), np.sqrt(np.sum(se_centre ** 2))) / at_edge.size
    assert abs(at_edge.mean() - at_centre.mean()) <= bound + 1e-4, (at_edge.mean(), at_centre.mean())
    assert at_edge.mean() <= 1e-3
