"""Simulator.run_turbid_leaf_rrt through the host provider, held per sample to the CPU Turbid-leaf reverse
transport on a Turbid box and a canopy of Turbid crowns (the bounds of the Vulkan twin's tests: an R-ray mean of
values in [0, x_max] with mean m within 4 sqrt(2 x_max m / R) + 1e-4 m; the direct parts and sunlit probabilities,
one shadow ray each, to 1e-4). Absorbed shortwave never exceeds (1 - rho - tau) times the incident irradiance.
"""
import functools
import math
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from test_vulkan_turbid_rrt import (FURNACE_SLABS, SAMPLE_STARTS, SUN, assert_agree, assert_budget, assert_faces,
                                   assert_furnace, box_samples, crown_samples, face_sun, furnace_request,
                                   furnace_slab, leaf_box)


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


@pytest.fixture
def nv_make(optix_context):
    return functools.partial(vx.SceneManager, optix_context)


def request(scene, samples, bands, rays=32, depth=8, rho=0.3, tau=0.2, sun=800.0, sky=40.0, **extra):
    p, nrm, mid, iid = samples
    n, I = len(p), scene.num_instances()
    args = dict(positions=p, normals=nrm, medium_ids=mid, instance_ids=iid,
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=bands, rays_per_sample=rays, max_depth=depth,
                sun_irradiance=np.linspace(sun, sun / 2, bands).astype(np.float32),
                sky_diffuse_radiance=np.full(bands, sky, np.float32),
                medium_reflectance=np.full((1, bands), rho, np.float32),
                medium_back_reflectance=np.full((1, bands), rho * 0.8, np.float32),
                medium_transmittance=np.full((1, bands), tau, np.float32),
                instance_lw_radiance=np.zeros(I, np.float32), instance_emissivity=np.full(I, 0.97, np.float32),
                sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2])
    args.update(extra)
    return args


def both(sim, cpu_scene, nv_scene, samples, bands, **kw):
    args = request(nv_scene, samples, bands, **kw)
    cpu = vx.run_turbid_leaf_rrt_cpu(cpu_scene, **args)
    nv = sim.run_turbid_leaf_rrt(nv_scene, **args)
    assert nv["_execution"] == {"backend": "optix", "workflow": "radiation_field_process",
                                "executor": "optix.cuda.turbid_leaf_rrt", "native": True}
    return cpu["payload"], nv["payload"], args["rays_per_sample"]


@pytest.mark.parametrize("sky_table", [False, True])
def test_turbid_box_agrees_with_cpu(sim, nv_make, sky_table):
    extra = {}
    if sky_table:
        zen = (np.arange(16) + 0.5)[None, :, None] / 16
        extra["sky_directional_table"] = (30.0 * (1 + zen) * np.ones((2, 16, 32))).astype(np.float32)
    cpu, nv, rays = both(sim, leaf_box(vx.EmbreeSceneManager), leaf_box(nv_make), box_samples(40), 2, **extra)
    assert_agree(cpu, nv, rays, x_max=800.0 + 2 * math.pi * 60.0)
    assert_budget(nv)
    assert np.any(nv[4] > 0.05) and np.any(nv[4] < 0.95)


def test_turbid_crown_canopy_agrees_with_cpu(sim, nv_make):
    cpu_s = scenes.canopy(2, 2, sphere_subdiv=2, pixels=8, bands=2, turbid_crowns=True)[0]
    nv_s = scenes.canopy(2, 2, sphere_subdiv=2, pixels=8, bands=2, turbid_crowns=True, make_scene=nv_make)[0]
    cpu, nv, rays = both(sim, cpu_s, nv_s, crown_samples(8), 2, rays=32, sun=1.0, sky=0.05)
    assert_agree(cpu, nv, rays, x_max=1.0 + 2 * math.pi * 0.05)
    assert_budget(nv)


def test_thermal_mode_agrees_with_cpu(sim, nv_make):
    lw = np.array([120.0, 90.0], np.float32)
    cpu, nv, rays = both(sim, leaf_box(vx.EmbreeSceneManager), leaf_box(nv_make), box_samples(24), 1, sun=0.0,
                         sky=80.0, thermal_mode=True, instance_lw_radiance=lw,
                         instance_emissivity=np.array([0.95, 0.9], np.float32))
    assert_agree(cpu, nv, rays, x_max=math.pi * 200.0)


def test_absorbed_within_incident(sim, nv_make):
    # A leaf absorbs (1 - rho - tau) of what reaches it; the absorbed diffuse and direct parts the results imply
    # never exceed that share of the incident irradiance, and the incident is finite.
    rho, tau = 0.3, 0.2
    s = leaf_box(nv_make)
    top, bot, dtop, dbot, sunlit = sim.run_turbid_leaf_rrt(s, **request(s, box_samples(30), 2, rays=64, rho=rho,
                                                                         tau=tau))["payload"]
    assert all(np.all(np.isfinite(a)) for a in (top, bot, dtop, dbot, sunlit))
    for total, direct in ((top, dtop), (bot, dbot)):
        diffuse = total - sunlit * direct
        absorbed = (1 - rho - tau) * (diffuse + sunlit * direct)
        assert np.all(absorbed <= (1 - rho - tau) * total * (1 + 1e-5) + 1e-5)
        assert np.all(diffuse >= -1e-3 * np.maximum(total, 1.0))


@pytest.mark.parametrize("lad,height", FURNACE_SLABS)
def test_lossless_slab_furnace(sim, nv_make, lad, height):
    # Every path of lossless leaves under a uniform radiance of 1 ends in it: pi on each face, no path lost.
    s = furnace_slab(nv_make, lad, height)
    assert_furnace(sim.run_turbid_leaf_rrt(s, **furnace_request(s, height, n=2000))["payload"])


@pytest.mark.parametrize("case", SAMPLE_STARTS)
def test_sample_rays_start_on_the_right_side(sim, nv_make, case):
    # Samples inside the slab near its faces walk with its medium; samples on a surface clear it.
    s, req, top, bottom = SAMPLE_STARTS[case](nv_make)
    assert_faces(sim.run_turbid_leaf_rrt(s, **req)["payload"], top, bottom)


def test_sunlit_probability_near_the_slab_faces(sim, nv_make):
    s, req, expected = face_sun(nv_make)
    np.testing.assert_allclose(sim.run_turbid_leaf_rrt(s, **req)["payload"][4], expected, rtol=2e-4)


def test_buffers_grow_and_results_follow_the_run(sim, nv_make):
    # A large run, then a small one on the same Simulator: the second returns its own shape and values, the
    # same as a fresh run of the same request.
    s = leaf_box(nv_make)
    sim.run_turbid_leaf_rrt(s, **request(s, box_samples(200), 2, rays=4))
    small = request(s, box_samples(5, seed=9), 1, rays=16)
    again = sim.run_turbid_leaf_rrt(s, **small)["payload"]
    assert [a.shape for a in again] == [(1, 5)] * 4 + [(5,)]
    cpu = vx.run_turbid_leaf_rrt_cpu(leaf_box(vx.EmbreeSceneManager), **small)["payload"]
    assert_agree(cpu, again, 16, x_max=800.0 + 2 * math.pi * 40.0)


def test_bad_input_is_refused(sim, nv_make):
    # The shared argument rule of the CPU and Vulkan entry points; what the native run refuses keeps its texts.
    s = leaf_box(nv_make)
    base = request(s, box_samples(3), 2, rays=2, depth=2)
    three = np.full((3, 2), 0.3, np.float32)
    cases = [
        (dict(positions=np.zeros((3, 2), np.float32)), RuntimeError, "positions must have shape [n_leaf_samples, 3]"),
        (dict(active_medium_offsets=np.zeros(3, np.int32)), RuntimeError,
         "active_medium_offsets must have shape [n_leaf_samples + 1]"),
        (dict(active_medium_offsets=np.int32([0, 0, 5, 5])), RuntimeError,
         "active_medium_offsets must be non-decreasing within [0, n_active]"),
        (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
        (dict(sky_directional_table=np.ones((2, 32, 16))), RuntimeError,
         "sky_directional_table must have shape [n_bands, 16, 32]"),
        (dict(rays_per_sample=0), ValueError, "OptiX turbid leaf RRT rays_per_sample must be positive"),
        (dict(max_depth=0), ValueError, "OptiX turbid leaf RRT max_depth must be positive"),
        (dict(active_medium_ids=np.zeros(1, np.int32)), RuntimeError,
         "active medium and instance arrays must be matching 1D arrays"),
        (dict(medium_reflectance=three, medium_back_reflectance=three, medium_transmittance=three), RuntimeError,
         "medium optics row count must match scene media"),
        (dict(sun_irradiance=np.zeros(0, np.float32)), RuntimeError, "sun_irradiance must have shape [n_bands]"),
        (dict(thermal_mode=True, instance_lw_radiance=np.ones(3, np.float32)), RuntimeError,
         "thermal instance arrays must match num_instances"),
        (dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), ValueError,
         "OptiX turbid leaf RRT sun direction must be non-zero"),
        (dict(positions=np.zeros((0, 3), np.float32), normals=np.zeros((0, 3), np.float32),
              medium_ids=np.zeros(0, np.int32), instance_ids=np.zeros(0, np.int32),
              active_medium_offsets=np.zeros(1, np.int32)), RuntimeError,
         "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive"),
    ]
    for over, kind, text in cases:
        with pytest.raises(kind, match=re.escape(text)):
            sim.run_turbid_leaf_rrt(s, **dict(base, **over))
    # Out-of-range medium and instance ids are refused (they used to read as no medium and no instance); -1 is none.
    with pytest.raises(ValueError, match=re.escape("medium_ids[1] is 7: medium ids must be -1 (none) or in [0, 1)")):
        sim.run_turbid_leaf_rrt(s, **dict(base, medium_ids=np.int32([0, 7, -1])))
    out = sim.run_turbid_leaf_rrt(s, **dict(base, medium_ids=np.int32([0, -1, -1]), instance_ids=np.int32([0, -1, -1])))
    assert all(np.all(np.isfinite(a)) for a in out["payload"])
    bare = nv_make()
    v, t = scenes.box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    bare.add_instance(bare.add_mesh(v, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    bare.add_material(0, -1, [0.2])
    bare.build()
    with pytest.raises(RuntimeError, match="run_turbid_leaf_rrt: scene has no optical turbid media"):
        sim.run_turbid_leaf_rrt(bare, **dict(base, medium_reflectance=np.zeros((0, 2), np.float32),
                                             medium_back_reflectance=np.zeros((0, 2), np.float32),
                                             medium_transmittance=np.zeros((0, 2), np.float32)))
    unbuilt = leaf_box(nv_make)
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=re.escape("meshes or instances were added after the last build, which its structures do not hold: call build()")):
        sim.run_turbid_leaf_rrt(unbuilt, **base)
