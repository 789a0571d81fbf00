"""Moved instances on the CPU, Vulkan and NVIDIA back ends. A run between `update_instance_transform` and `refit_ias`
is refused on every lane with one text that names `refit_ias` (the scene's structures and its records disagree
until then). A run after the refit reads the scene as a fresh build of it does: a leaf lifted from 0.5 m to 3 m
over a black roof is seen, lit and returned at 3 m, with the same numbers as the scene built there, and a closed
box assembled by moving its faces after the build holds its paths."""
import functools
import pathlib
import re
from types import SimpleNamespace

import numpy as np
import pytest

import scenes
import test_joint_thermo_physiology as tjp
import test_joint_thermo_physiology_vulkan as tjv
import test_optix_joint_thermo_physiology as tjo
import test_optix_microwave as nvm
import test_turbid_processes_vulkan as tpv
import test_vulkan_microwave as vkm
import vexa_gpu as vx
from test_turbid_processes import radiation_contract
from turbid_shapes import boxes_domain, sampling_config

MOVED = "instances were moved after the last build or refit: call refit_ias() (or build()) before a run"
UP = np.float32([0, 0, 1])
LEAF_RHO = 0.6
LAYERS = np.float32([0.0, 1.0, 2.5, 4.0])
NADIR = np.float32([0, 0, -1])


@pytest.fixture(params=["cpu", "vulkan", "nvidia"])
def lane(request):
    """name, make() an empty scene and sim (the NVIDIA Simulator, else None) of one back end."""
    if request.param == "cpu":
        return SimpleNamespace(name="cpu", make=vx.EmbreeSceneManager, sim=None)
    if request.param == "vulkan":
        ctx = request.getfixturevalue("vk_context")
        return SimpleNamespace(name="vulkan", sim=None, ctx=ctx, make=functools.partial(
            vx.VulkanSceneManager, ctx, request.getfixturevalue("trace_shader")))
    ctx = request.getfixturevalue("optix_context")

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)  # the per-primitive tables of the energy-balance launch
        return s
    ptx = request.getfixturevalue("ptx_dir")
    return SimpleNamespace(name="nvidia", make=make, sim=vx.Simulator(ctx, ptx), ctx=ctx, ptx_dir=ptx)


def lift(z):
    return scenes.xform(np.eye(3), [0.0, 0.0, z])


def leaf_scene(make, z):
    """A Lambertian leaf (0.5 m square, reflectance 0.6: instance 0, primitives 0 and 1) at height z over a black
    roof (0.8 m square at 2 m) and a black ground (1 m square), under a unit sky and a unit sun at the zenith; an
    orthographic camera of 8 x 8 pixels looks down on the ground (the leaf fills the central 4 x 4)."""
    s = make()
    for (v, t), mat, place in ((scenes.square(0.25, 0.0), 0, lift(z)), (scenes.square(0.4, 2.0), 1, lift(0.0)),
                               (scenes.square(0.5, 0.0), 1, lift(0.0))):
        s.add_instance_xform(s.add_mesh(v, np.tile(UP, (len(v), 1)), t, mat), place)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.upload_spectral_params(np.float32([LEAF_RHO, 0.0, 1.0, 1.0]))
    s.set_emitter(0, UP, 2)
    s.set_sky(3)
    s.set_sensor(0, 8, 8, 1.0, 1.0, scenes.look_down(0.0, 0.0, 10.0))
    s.build()
    return s


def image(lane, s, depth=2):
    if lane.name == "cpu":
        return vx.simulate_cpu(s, spp=4, max_depth=depth)["payload"]
    if lane.name == "vulkan":
        return s.simulate_backward(spp=4, max_depth=depth)["payload"]
    return lane.sim.simulate(s, spp=4, max_depth=depth)["payload"]


def lidar(lane, s):
    """Direct-mode returns of a nadir pulse from 10 m over the leaf's centre."""
    o = np.float32([0.02, 0.03, 10.0])
    if lane.name == "cpu":
        return vx.simulate_lidar_cpu(s, o, NADIR, 1, direct_mode=True)["points"]
    if lane.name == "vulkan":
        return s.simulate_lidar(o, NADIR, 1, direct_mode=True)["points"]
    return lane.sim.simulate_lidar(s, o, NADIR, 1, direct_mode=True)["points"]


def energy_balance(lane, s):
    """Shortwave (top, bottom) per primitive under a unit sun at the zenith."""
    args = dict(band_type=0, n_samples=4, two_sided=True, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    if lane.name == "cpu":
        r = vx.run_energy_balance_cpu(s, sun_irradiance=np.float32([1.0]), sky_diffuse_radiance=np.float32([0.0]),
                                      **args)
    elif lane.name == "vulkan":
        r = s.run_energy_balance_gpu(sun_irradiance=1.0, sky_diffuse_radiance=0.0, sky_lw_radiance=0.0, **args)
    else:
        r = lane.sim.run_energy_balance(s, sun_irradiance=1.0, sky_diffuse_radiance=0.0, **args)
    return np.concatenate([np.asarray(x).ravel() for x in r[:2]])


def multiband(lane, s):
    args = dict(n_bands=1, n_samples=2, max_depth=2, sun_irradiance=np.float32([1.0]),
                sky_diffuse_radiance=np.float32([0.1]), two_sided=True, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    if lane.name == "cpu":
        return vx.run_energy_balance_multiband_cpu(s, **args)["payload"][0]
    if lane.name == "vulkan":
        return s.run_energy_balance_multiband_gpu(**args)["payload"][0]
    return lane.sim.run_energy_balance_multiband(s, **args)["payload"][0]


def flat(result):
    """The arrays of a run's result dict (or the array itself), in key order, as one float64 vector."""
    if isinstance(result, dict):
        return np.concatenate([flat(result[k]) for k in sorted(result) if not isinstance(result[k], str)]
                              or [np.zeros(0)])
    try:
        return np.asarray(result, np.float64).ravel()
    except (TypeError, ValueError):
        return np.zeros(0)


def forward(lane, s):
    if lane.name == "cpu":
        r = vx.simulate_forward_cpu(s, 1, 1, LAYERS, num_photons=500, num_bands=1)
    elif lane.name == "vulkan":
        r = s.simulate_forward_radiation(1, 1, LAYERS, 500, 1)
    else:
        r = lane.sim.simulate_forward(s, 1, 1, LAYERS, num_photons=500, num_bands=1)
    return flat(r)


def flux(lane, s):
    if lane.name == "cpu":
        return flat(vx.simulate_flux_cpu(s, 1, 1, 500, 1))
    if lane.name == "vulkan":
        return flat(s.simulate_flux(1, 1, 500, 1))
    return flat(lane.sim.simulate_flux(s, 1, 1, 500, 1))


BRF_DIRS = np.float32([0.0, 0.0, 1.0, 0.5, 0.0, 0.866])


def brf(lane, s):
    if lane.name == "cpu":
        return vx.simulate_brf_cpu(s, BRF_DIRS, 64, max_depth=2)["brf"]
    return s.simulate_brf(directions=BRF_DIRS, num_photons=64, max_depth=2)["brf"]


def trace_closest(lane, s):
    o = np.float32([[0.02, 0.03, 10.0], [0.7, 0.1, 10.0]])
    return s.trace_closest(o, np.tile(NADIR, (2, 1)))["t"]


def turbid_leaf(lane, s):
    m, n = s.num_optical_turbid_media(), s.num_instances()
    args = dict(positions=np.float32([[2, 2, 3]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([0]),
                instance_ids=np.int32([2]), active_medium_offsets=np.int32([0, 0]),
                active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
                rays_per_sample=2, max_depth=2, sun_irradiance=np.float32([1]), sky_diffuse_radiance=np.float32([0.2]),
                medium_reflectance=np.full((m, 1), 0.3, np.float32),
                medium_back_reflectance=np.full((m, 1), 0.3, np.float32),
                medium_transmittance=np.full((m, 1), 0.2, np.float32), instance_lw_radiance=np.zeros(n, np.float32),
                instance_emissivity=np.ones(n, np.float32), sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    if lane.name == "cpu":
        return vx.run_turbid_leaf_rrt_cpu(s, **args)["payload"]
    if lane.name == "vulkan":
        return s.run_turbid_leaf_rrt_gpu(**args)["payload"]
    return lane.sim.run_turbid_leaf_rrt(s, **args)["payload"]


def canopy_scene(lane):
    return scenes.canopy(2, 2, sphere_subdiv=1, pixels=4, bands=1, turbid_crowns=True, make_scene=lane.make)[0]


def microwave_scene(lane):
    if lane.name == "vulkan":
        return vkm.scene(lane.make)
    return nvm.build(lane.make, [(*scenes.square(10.0, 0.0), 0)], (0, 0, -1), (0, 0, 0))[0]


def microwave(lane, s):
    if lane.name == "vulkan":
        return vkm.run(s, *vkm.down_rays(vkm.MU), False)
    return lane.sim.simulate_microwave(s, mw_soil_params=nvm.SOIL[None], material_map=np.int32([0]), spp=1)


def turbid_box(lane):
    """A unit Turbid box (instance 0) and its Turbid domain, kept in lane.domain as (domain id, component)."""
    s = tpv.box_scene(lane.make())
    request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=tpv.LAD)
    config = sampling_config(budget=16, per_cell=64)
    if lane.name == "cpu":
        d = vx._build_turbid_domains_embree(s, [dict(request=request, config=config)])[0]["domain_id"]
    elif lane.name == "vulkan":
        d = vx._build_turbid_domain_vulkan(lane.ctx, s, tpv.SAMPLER, request, config)["domain_id"]
    else:
        d = vx._build_turbid_domain_optix(lane.ctx, s, str(pathlib.Path(lane.ptx_dir) / "turbid_sampling.ptx"),
                                          request, config)["domain_id"]
    lane.domain = d, request["components"][0]
    return s


def turbid_process(lane, s):
    d, comp = lane.domain
    contract = radiation_contract(comp)
    if lane.name == "cpu":
        return vx._execute_turbid_radiation_field_embree(s, d, contract)["groups"]
    if lane.name == "vulkan":
        return vx._execute_turbid_radiation_field_vulkan(s, d, contract)["groups"]
    return vx._execute_turbid_radiation_field_optix(lane.sim, s, d, contract)["groups"]


def joint_scene(lane):
    """The joint solve's leaves and Turbid box, its domain kept in lane.domain."""
    if lane.name == "cpu":
        s, lane.domain = tjp.leaf_scene()
    elif lane.name == "vulkan":
        s, lane.domain = tjv.make_vk_leaf_scene(*lane.make.args)
    else:
        s, ids = tjo.joint_scene(lane.ctx, lane.ptx_dir)
        lane.domain = ids[0]
    return s


def joint_solve(lane, s):
    request = tjp.joint_request(lane.domain)
    if lane.name == "cpu":
        return vx._execute_joint_thermo_physiology_embree(s, request)["converged"]
    if lane.name == "vulkan":
        return vx._execute_joint_thermo_physiology_vulkan(s, request)["converged"]
    return vx._execute_joint_thermo_physiology_optix(lane.sim, s, request)["converged"]


# Every run entry point, the lanes that offer it and the scene it runs on.
ALL, GPU, PAIR = ("cpu", "vulkan", "nvidia"), ("vulkan", "nvidia"), ("cpu", "vulkan")
RUNS = [
    ("image", image, ALL, None),
    ("brf", brf, PAIR, None),
    ("forward", forward, ALL, None),
    ("flux", flux, ALL, None),
    ("lidar", lidar, ALL, None),
    ("energy_balance", energy_balance, ALL, None),
    ("energy_balance_multiband", multiband, ALL, None),
    ("trace_closest", trace_closest, PAIR, None),
    ("turbid_leaf", turbid_leaf, ALL, canopy_scene),
    ("microwave", microwave, GPU, microwave_scene),
    ("turbid_process", turbid_process, ALL, turbid_box),
    ("joint_solve", joint_solve, ALL, joint_scene),
]
REFUSAL_CASES = [(lane, name, run, scene) for name, run, lanes, scene in RUNS for lane in lanes]


@pytest.mark.parametrize("lane,name,run,make_scene", REFUSAL_CASES, indirect=["lane"],
                         ids=[f"{c[0]}-{c[1]}" for c in REFUSAL_CASES])
def test_a_run_between_a_move_and_the_refit_is_refused_naming_refit_ias(lane, name, run, make_scene):
    # Before: the CPU read a scene half moved (neither the old image nor the new), NVIDIA the old one, and Vulkan
    # refused saying to build the scene.
    # The refusal comes before any work: the runs themselves after a refit are the next test's.
    s = make_scene(lane) if make_scene else leaf_scene(lane.make, 0.5)
    revision = s.geometry_build_revision()
    s.update_instance_transform(0, lift(0.0) if make_scene else lift(3.0))
    for _ in range(2):  # refused again: nothing half done
        with pytest.raises(RuntimeError, match="^" + re.escape(MOVED) + "$"):
            run(lane, s)
    s.build_reuse_gas()  # the structures of the build do not hold the move
    with pytest.raises(RuntimeError, match="^" + re.escape(MOVED) + "$"):
        run(lane, s)
    s.refit_ias()
    assert s.is_built() and s.geometry_build_revision() == revision + 1


def test_a_run_after_a_build_following_a_move_is_not_refused(lane):
    s = leaf_scene(lane.make, 0.5)
    s.update_instance_transform(0, lift(3.0))
    s.build()
    assert image(lane, s)[3:5, 3:5].min() > 0.0


# Refit then run against a fresh build of the scene as it now is: the same seeds give the same numbers.
REFIT_CASES = [(lane, run) for run, lanes in ((image, ALL), (lidar, ALL), (energy_balance, ALL), (multiband, ALL),
                                              (forward, ALL), (flux, ALL), (brf, PAIR), (trace_closest, PAIR))
               for lane in lanes]


@pytest.mark.parametrize("lane,run", REFIT_CASES, indirect=["lane"],
                         ids=[f"{c[0]}-{c[1].__name__}" for c in REFIT_CASES])
def test_a_run_after_a_refit_reads_the_scene_as_a_fresh_build(lane, run):
    # Before, NVIDIA kept the scene box of the build: camera and LiDAR rays started at its old top (the roof, 2 m)
    # and missed the leaf lifted to 3 m, and its forward photons started under it; its energy balance sampled the
    # leaf where it had been built (in the roof's shadow).
    moved = leaf_scene(lane.make, 0.5)
    moved.update_instance_transform(0, lift(3.0))
    with pytest.raises(RuntimeError, match="^" + re.escape(MOVED) + "$"):
        run(lane, moved)  # refused, and changes nothing
    moved.refit_ias()
    got = run(lane, moved)
    moved.build()  # the same scene built afresh where it now is
    np.testing.assert_array_equal(flat(got), flat(run(lane, moved)))
    if run is image:
        # Sun and sky straight onto a Lambertian leaf with nothing above: rho (E / pi + L), exactly.
        leaf = np.asarray(got)[2:6, 2:6].ravel()
        np.testing.assert_allclose(leaf, LEAF_RHO * (1.0 / np.pi + 1.0), rtol=1e-5)
    elif run is lidar:
        assert len(got) == 1 and got[0][2] == pytest.approx(3.0, abs=1e-5), got
    elif run is energy_balance:
        np.testing.assert_allclose(got[:2], 1.0, rtol=1e-5)  # the leaf's top faces the sun, unshaded


def assembled_box(make, assemble):
    """quad_box's closed 1 m box of six instances of one square under white_walls' set-up (the image is the
    fraction of paths lost); with `assemble`, its faces built lying side by side on a shelf 3 m down and moved into
    place after the build."""
    s = scenes.quad_box(1.0, (0.0, 0.0, 0.0), make_scene=make)
    if assemble:
        for i in range(6):
            s.update_instance_transform(i, scenes.xform(np.eye(3), [1.5 * i, 0.0, -3.0]))
    scenes.white_walls(s, (0.0, 0.0, 0.2), pixels=8)
    if assemble:
        for i, turn in enumerate(scenes.CUBE_FACE_TURNS):
            s.update_instance_transform(i, scenes.xform(turn, [0.0, 0.0, 0.0]))
        s.refit_ias()
    return s


def test_a_box_closed_by_moving_its_faces_after_the_build_holds_its_paths(lane):
    # Before, NVIDIA started the camera rays at the box of the shelf, below the floor: every pixel differed from the
    # fresh build's.
    moved, fresh = (assembled_box(lane.make, a) for a in (True, False))
    got = image(lane, moved, 16)
    np.testing.assert_array_equal(got, image(lane, fresh, 16))
    assert float(np.asarray(got).max()) == 0.0
