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
    ((0.0, 0.0, 0.0), "Hosek-Wilkie sun direction must be non-zero"),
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


@pytest.fixture(params=["cpu", "vulkan"])
def make_scene(request, vk_context, trace_shader):
    if request.param == "cpu":
        return vx.EmbreeSceneManager
    return lambda: vx.VulkanSceneManager(vk_context, trace_shader)


def radiation_runs(make):
    """The sun-lit radiation runs of one back end: (name, run(sun direction))."""
    import scenes

    cpu = make is vx.EmbreeSceneManager
    cluster = scenes.leaf_cluster(make_scene=make)
    P, one, two = cluster.n_primitives(), np.ones(1, np.float32), np.ones(2, np.float32)

    def single(sun):
        args = dict(band_type=0, n_samples=2, sky_lw_radiance=0.0, two_sided=True,
                    sw_albedos=np.full(P, 0.3, np.float32), sun_dir_x=sun[0], sun_dir_y=sun[1], sun_dir_z=sun[2])
        if cpu:
            return vx.run_energy_balance_cpu(cluster, sun_irradiance=one, sky_diffuse_radiance=one, **args)
        return cluster.run_energy_balance_gpu(sun_irradiance=1.0, sky_diffuse_radiance=1.0, **args)

    def multiband(sun):
        args = dict(n_bands=2, n_samples=2, max_depth=2, sun_irradiance=two, sky_diffuse_radiance=two,
                    sky_directional_table=np.ones((2, 16, 32), np.float32), two_sided=True,
                    sw_albedos=np.full(2 * P, 0.3, np.float32), sw_reflectance=np.full(2 * P, 0.3, np.float32),
                    sw_back_reflectance=np.full(2 * P, 0.2, np.float32),
                    sw_transmittance=np.full(2 * P, 0.2, np.float32), sun_dir_x=sun[0], sun_dir_y=sun[1],
                    sun_dir_z=sun[2])
        return vx.run_energy_balance_multiband_cpu(cluster, **args) if cpu else \
            cluster.run_energy_balance_multiband_gpu(**args)

    crowns = scenes.canopy(2, 2, sphere_subdiv=1, pixels=4, bands=1, turbid_crowns=True, make_scene=make)[0]
    m, n = crowns.num_optical_turbid_media(), crowns.num_instances()

    def leaves(sun):
        args = dict(positions=np.float32([[2, 2, 3]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([0]),
                    instance_ids=np.int32([2]), active_medium_offsets=np.int32([0, 0]),
                    active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
                    rays_per_sample=2, max_depth=2, sun_irradiance=one, sky_diffuse_radiance=one,
                    sky_directional_table=None, medium_reflectance=np.full((m, 1), 0.3, np.float32),
                    medium_back_reflectance=np.full((m, 1), 0.3, np.float32),
                    medium_transmittance=np.full((m, 1), 0.2, np.float32), thermal_mode=False,
                    instance_lw_radiance=np.zeros(n, np.float32), instance_emissivity=np.ones(n, np.float32),
                    sun_dir_x=sun[0], sun_dir_y=sun[1], sun_dir_z=sun[2])
        return vx.run_turbid_leaf_rrt_cpu(crowns, **args) if cpu else crowns.run_turbid_leaf_rrt_gpu(**args)

    return [("energy balance", single), ("multiband energy balance", multiband), ("turbid leaf RRT", leaves)]


@pytest.mark.parametrize("sun", [(np.nan, 0.0, 1.0), (0.0, np.inf, 1.0), (0.0, 0.0, 0.0)])
def test_radiation_runs_refuse_an_unusable_sun_direction(make_scene, sun):
    # Before, the CPU runs (and both back ends for an infinite component) left the sun out without a word.
    for name, run in radiation_runs(make_scene):
        run((0.3, 0.0, 0.9))
        with pytest.raises(ValueError, match="sun direction must be"):
            run(sun)
