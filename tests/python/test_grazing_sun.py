"""A sun at the horizon over a periodic Turbid layer seen from above: every tile's copy of the layer is the medium
the camera path is in, and the walk towards the sun stops once the light is extinguished there, so the image is
the same (and the run as long) with 10^3, 10^6 or 10^9 repetitions, on every back end. Before, such a walk ran
through every repetition (10^9: hours). The layer floats over no ground: every walk starts inside it (a walk
from a ground under it would cross 10^6 tiles of clear air first, as the light does)."""
import functools
import math

import numpy as np
import pytest
import vexa_gpu as vx

from scenes import bright_leaf_layer

# 89.99 degrees, and 1e-7 rad above the horizon (the sun's z component is 1e-7 in float): a walk from inside the
# layer would leave its top only after some 10^3 and 10^6 tiles; the light is extinguished within about 30.
# At 89.99 degrees a walk that starts within some 5 mm of the top (2 % of them) reaches the top face first and
# crosses it at a grazing angle.
GRAZING = math.radians(89.99)
ZENITHS = [pytest.param(GRAZING, id="89.99deg"), pytest.param(math.pi / 2 - 1e-7, id="90deg-1e-7rad")]
REPETITIONS = (10**3, 10**6, 10**9)


def grazing_sun(zenith):
    a = math.radians(30.0)  # through both tile walls
    return (math.sin(zenith) * math.cos(a), math.sin(zenith) * math.sin(a), math.cos(zenith))


def cpu_run(s):
    return vx.simulate_cpu(s, spp=2, max_depth=2)["payload"]


LANES = {
    "cpu": lambda request: (vx.EmbreeSceneManager, cpu_run),
    "vulkan": lambda request: (
        functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                          request.getfixturevalue("trace_shader")),
        lambda s: s.simulate_backward(spp=1, max_depth=2)["payload"]),
    "nvidia": lambda request: (
        functools.partial(vx.SceneManager, request.getfixturevalue("optix_context")),
        functools.partial(_nvidia_run, vx.Simulator(request.getfixturevalue("optix_context"),
                                                    request.getfixturevalue("ptx_dir")))),
}


def _nvidia_run(sim, s):
    return sim.simulate(s, spp=2, max_depth=2)["payload"]


@pytest.mark.parametrize("zenith", ZENITHS)
@pytest.mark.parametrize("lane", list(LANES))
def test_grazing_sun_answer_does_not_depend_on_the_repetitions(request, lane, zenith):
    make, run = LANES[lane](request)
    pixels = 4 if lane == "vulkan" else 8
    images = [run(bright_leaf_layer(pixels, make, sun=grazing_sun(zenith), repetitions=n, ground=False))
              for n in REPETITIONS]
    assert np.all(np.isfinite(images[0])) and images[0].max() > 0.0
    for n, image in zip(REPETITIONS[1:], images[1:]):
        np.testing.assert_array_equal(image, images[0], err_msg=str(n))
