"""One input, one rule, on every scene manager."""
import numpy as np
import pytest

import vexa_gpu as vx


@pytest.fixture(params=["cpu", "vulkan"])
def scene(request, vk_context, trace_shader):
    return vx.EmbreeSceneManager() if request.param == "cpu" else vx.VulkanSceneManager(vk_context, trace_shader)


@pytest.mark.parametrize("sun,message", [
    ((np.nan, 0.0, 1.0), "Hosek-Wilkie sun direction must be finite"),
    ((0.0, np.inf, 1.0), "Hosek-Wilkie sun direction must be finite"),
    ((0.0, 0.0, 0.0), "Hosek-Wilkie sun direction must be a non-zero vector"),
])
def test_hosek_wilkie_sun_is_checked_like_the_emitter(scene, sun, message):
    scene.set_sky(4)
    with pytest.raises(ValueError, match=message):
        scene.set_hw_sky(0, *sun)
    with pytest.raises(ValueError, match=message.replace("Hosek-Wilkie sun", "emitter")):
        scene.set_emitter(0, np.array(sun, np.float32), 0)


def test_hosek_wilkie_sun_is_stored_normalised_and_lights_the_brf():
    from forward_scenes import ground_scene

    s = ground_scene(reflectance=(0.3,), sky=[1.0])
    s.upload_spectral_params(np.concatenate([np.float32([1000.0, 0.3]), np.float32([0, 0, 0, 0, 0, 0, 0, 0, 0, 1])]))
    s.set_hw_sky(2, 0.0, 0.0, 5.0)  # a sun vector of length 5 is the zenith
    s.set_sensor(0, 8, 8, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1], np.float32))
    brf = vx.simulate_brf_cpu(s, np.array([0, 0, 1], np.float32), num_photons=16 * 1024, max_depth=2)["brf"]
    assert np.all(np.isfinite(brf))
    np.testing.assert_allclose(brf, 0.3, rtol=1e-3)
