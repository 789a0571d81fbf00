"""Kirchhoff's law in thermal mode, on every back end. Inside a closed box whose walls and leaves all have one
temperature T, the radiance in every direction is the Planck radiance B(lambda, T), whatever they are made of: in
thermal mode each surface and each Turbid leaf emits e B and scatters 1 - e, diffusely back to the side it is seen
from, transmitting nothing, with e its block 0 (for a leaf with an instance Turbid thermal state, the instance's
emissivity). The walls and leaves below carry optical blocks that would scatter otherwise (RPV parameters,
two-sided reflectances and transmittances), at two emissivities each.

Tolerance: the image mean within 4 standard errors of the mean (from the run's per-pixel standard errors, fixed
seeds), plus 2e-3 B for what those errors cannot see: past the roulette (from the third event) a path at e = 0.9
carries a thousandth of B, and one path in a thousand survives it, so a run of a few thousand paths misses about
1e-4 B without a trace in its errors. The part of B beyond the depth limit, (1 - e_min)^64 B, is below 1e-9 B."""
import numpy as np
import pytest

import scenes
import vexa_gpu as vx

TEMPERATURE, WAVELENGTH = 300.0, 10000.0
SPP, MAX_DEPTH = 256, 64

# (wall material type, wall emissivity, leaves): leaves = (leaf block 0, instance emissivity or None) or no leaves.
CASES = [
    (0, 0.3, None), (0, 0.9, None),
    (1, 0.3, None), (1, 0.9, None),
    (13, 0.3, None), (13, 0.9, None),
    (0, 1.0, (0.3, None)), (0, 1.0, (0.9, None)),
    (13, 0.5, (0.9, None)),
    (1, 0.6, (0.9, 0.4)),
]
IDS = ["type0-e0.3", "type0-e0.9", "type1-e0.3", "type1-e0.9", "type13-e0.3", "type13-e0.9",
       "leaves-e0.3-black-walls", "leaves-e0.9-black-walls", "leaves-e0.9-type13-walls-e0.5",
       "leaves-instance-e0.4-type1-walls-e0.6"]


@pytest.fixture(params=["cpu", "vulkan", "nvidia"])
def lane(request):
    """(scene maker, run(scene) -> result) of one back end."""
    outputs = ("radiance", "standard_error")
    if request.param == "cpu":
        return vx.EmbreeSceneManager, lambda s, **kw: vx.simulate_cpu(s, spp=SPP, max_depth=MAX_DEPTH,
                                                                      **{"outputs": outputs, **kw})
    if request.param == "vulkan":
        ctx, shader = request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader")
        return (lambda: vx.VulkanSceneManager(ctx, shader),
                lambda s, **kw: s.simulate_backward(SPP, MAX_DEPTH, **{"outputs": outputs, **kw}))
    ctx, ptx = request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir")
    sim = vx.Simulator(ctx, ptx)
    return lambda: vx.SceneManager(ctx), lambda s, **kw: sim.simulate(s, spp=SPP, max_depth=MAX_DEPTH,
                                                                      **{"outputs": outputs, **kw})


def box_radiance(lane, material_type, emissivity, leaves, sphere=None):
    """Image mean over B and its standard error over B."""
    make, run = lane
    s = scenes.isothermal_box(emissivity, TEMPERATURE, WAVELENGTH, make_scene=make, material_type=material_type,
                              leaves=leaves, sphere=sphere)
    r = run(s)
    img, se = r["payload"][..., 0].astype(np.float64), r["standard_error"][..., 0].astype(np.float64)
    b = scenes.planck_nm(WAVELENGTH, TEMPERATURE)
    return img.mean() / b, np.sqrt(np.sum(se**2)) / img.size / b


@pytest.mark.parametrize("material_type,emissivity,leaves", CASES, ids=IDS)
def test_isothermal_box_holds_planck_radiance(lane, material_type, emissivity, leaves):
    ratio, se = box_radiance(lane, material_type, emissivity, leaves)
    assert se < 0.02, se  # the test can tell
    assert abs(ratio - 1.0) <= 4 * se + 2e-3, (ratio, se)


# Smooth walls: a sphere of 80 or 1,280 triangles with its own per-vertex normals, emissivity 0.3. Scatter
# directions are drawn about the shading normal; drawn through the wall, they left the enclosure: 0.970 B at 80
# triangles. Before the roulette every path carries exactly e (1 - e)^(k - 1) B in scattering order k (the
# emission of its k-th wall), so orders 1 to 3 are held to float rounding: they read 0.992 and 0.979 of that in
# orders 2 and 3 at 80 triangles and 0.999 in order 3 at 1,280.
@pytest.mark.parametrize("subdivisions", [1, 3])
def test_isothermal_smooth_sphere_holds_planck_radiance(lane, subdivisions):
    e = 0.3
    make, run = lane
    r = run(scenes.isothermal_box(e, TEMPERATURE, WAVELENGTH, make_scene=make, sphere=subdivisions),
            outputs=("radiance", "standard_error", "scattering_order"), max_output_order=3)
    b = scenes.planck_nm(WAVELENGTH, TEMPERATURE)
    img, se = r["payload"][..., 0].astype(np.float64), r["standard_error"][..., 0].astype(np.float64)
    ratio, se = img.mean() / b, np.sqrt(np.sum(se**2)) / img.size / b
    assert se < 0.02, se
    assert abs(ratio - 1.0) <= 4 * se + 2e-3, (ratio, se)
    orders = r["scattering_order"][1:4, ..., 0].astype(np.float64).mean(axis=(1, 2)) / b
    np.testing.assert_allclose(orders, [e, e * (1 - e), e * (1 - e) ** 2], rtol=1e-5)
