"""Rays leaving a surface find every neighbour, however close: closed white boxes seen from inside lose no paths
between their walls, on the CPU, Vulkan and NVIDIA back ends (the image of a box of reflectance 1 under a unit sky
and no sun is the fraction of paths that slipped out)."""
import functools

import numpy as np
import pytest

import scenes
import vexa_gpu as vx


@pytest.fixture(params=["cpu", "vulkan", "optix"])
def back_end(request):
    """(make_scene, render(scene, spp, max_depth) -> result, longwave(scene, n_samples, sky) -> (top, bottom))."""
    if request.param == "cpu":
        return (vx.EmbreeSceneManager, lambda s, spp, depth, **kw: vx.simulate_cpu(s, spp=spp, max_depth=depth, **kw),
                lambda s, n, sky: vx.run_energy_balance_cpu(s, n_samples=n, band_type=1, sky_lw_radiance=sky))
    if request.param == "vulkan":
        return (functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                  request.getfixturevalue("trace_shader")),
                lambda s, spp, depth, **kw: s.simulate_backward(spp, depth, **kw),
                lambda s, n, sky: s.run_energy_balance_gpu(1, n, 0.0, 0.0, sky, 0.0, 0.0, 1.0, True))
    ctx = request.getfixturevalue("optix_context")
    sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)  # the per-primitive tables of the energy-balance launch
        return s
    return (make,
            lambda s, spp, depth, **kw: sim.simulate(s, spp=spp, max_depth=depth, **kw),
            lambda s, n, sky: sim.run_energy_balance(s, band_type=1, n_samples=n, sky_lw_radiance=sky))


@pytest.fixture
def lane(back_end):
    """(make_scene, render(scene, spp, max_depth) -> (image, standard_error)) of one back end."""
    make, simulate, _ = back_end

    def render(s, spp, depth):
        r = simulate(s, spp, depth, outputs=("radiance", "standard_error"))
        return r["payload"][..., 0], r["standard_error"][..., 0]
    return make, render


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


@pytest.mark.parametrize("size", [0.05, 0.01])
def test_longwave_inside_a_closed_box_is_the_walls_own(back_end, size):
    # Energy balance, longwave: every ray from the inner side of a wall at 300 K (emissivity 0.97) meets another
    # wall, so each inner side receives 0.97 sigma T^4 exactly (no Monte Carlo spread, only the rounding of 4,096
    # float samples per side); a ray that slipped out between two walls would bring the sky's 90 W m-2 sr-1.
    make, _, longwave = back_end
    v, t = scenes.box_mesh((0.0, 0.0, 0.0), (size, size, size))
    s = scenes.triangle_parts([(v, t, 0)], [(0, 0, [0, 0, 300.0])], make_scene=make)
    s.set_primitive_temperatures(np.full(12, 300.0, np.float32))
    top, bottom = longwave(s, 4096, 90.0)
    np.testing.assert_allclose(top, 90.0 * np.pi, rtol=5e-5)  # the outer sides see the sky
    np.testing.assert_allclose(bottom, 0.97 * 5.6703744e-8 * 300.0 ** 4, rtol=5e-5)
