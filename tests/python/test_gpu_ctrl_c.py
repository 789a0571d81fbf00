"""Ctrl-C from outside the process ends the long GPU runs: the NVIDIA reverse transports, microwave images and
the processes that trace through them go as launches of bounded work with the check between them, and a GPU
Turbid sample extension at the maximum budget and a Vulkan Turbid field build of 2^21 samples stop within about a
second, committing nothing."""
import _thread
import functools
import operator
import pathlib

import pytest

import scenes
import vexa_gpu as vx
from test_robustness import HERE, stops_on_ctrl_c
from test_turbid_domains import assert_same
from test_turbid_states_fields import BUDGET, TEMPERATURE, temperatures
from turbid_shapes import boxes_domain, sampling_config

EXTENSION_INTERRUPT = r"""
import pathlib, sys
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from test_robustness import run_case
from test_turbid_domains import assert_same
from turbid_shapes import component, description, icosphere, sampling_config

# A crown of 1,280 triangles: every candidate visits all of them, so the largest budget takes many minutes.
v, t = icosphere(1.0, 3)
crown = description(v, t, [component(1, v)])
lane = sys.argv[1].rsplit("_", 1)[1]
if lane == "vulkan":
    ctx = vx.VulkanContext(0)
    s = vx.VulkanSceneManager(ctx, {trace!r})
    artifact = str(pathlib.Path({trace!r}).parent / "turbid_sampling.spv")
else:
    ctx = vx.OptiXContext(0)
    s = vx.SceneManager(ctx)
    artifact = str(pathlib.Path({ptx!r}) / "turbid_sampling.ptx")
call = lambda name, *a: getattr(vx, name + "_" + lane)(*a)
domain = call("_build_turbid_domain", ctx, s, artifact, crown, sampling_config(budget=16))["domain_id"]
def snapshot():
    ids = [r["domain_id"] for r in call("_debug_turbid_residency", s)["domains"]]
    return dict(residency=call("_debug_turbid_residency", s), relations=call("_debug_turbid_scene_relations", s),
                lifecycle={{i: call("_turbid_domain_revisions", s, i) for i in ids}},
                samples={{i: call("_debug_turbid_domain_samples", s, i) for i in ids}})
before = snapshot()
largest = sampling_config(budget=2**22 - 1)
run_case({{sys.argv[1]: lambda: call("_extend_turbid_samples", ctx, s, artifact, domain, largest)}})
# Nothing was committed: domains, revisions, counters, samples and residency are as before.
assert_same(snapshot(), before)
print("scene intact", flush=True)
"""


@pytest.mark.parametrize("run", ["_extend_turbid_samples_vulkan", "_extend_turbid_samples_optix"])
def test_ctrl_c_stops_a_gpu_sample_extension_within_a_second(trace_shader, ptx_dir, run):
    # The generators run their candidates in the CPU lane's bounded slices, with the check between two of them.
    stops_on_ctrl_c(EXTENSION_INTERRUPT.format(here=HERE, trace=trace_shader, ptx=ptx_dir), run, within=5.0)


FIELD_INTERRUPT = r"""
import sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
from test_gpu_ctrl_c import uncommitted
from test_robustness import run_case
from test_turbid_states_fields import FIELDS
from turbid_shapes import boxes_domain, sampling_config

# 2^21 samples in a box: the field assembly is seconds on lavapipe, most of it in the device programs.
ctx = vx.VulkanContext(0)
s = vx.VulkanSceneManager(ctx, {trace!r})
batch = [dict(request=boxes_domain([(0, 0, 0, 1, 1, 1)], key=7), config=sampling_config(budget=2**21))]
d = vx._build_turbid_domains_vulkan(ctx, s, {sampler!r}, batch)[0]
n = d["sample_count"]
side = lambda: {{**{{f: np.full(n, 290.0 if f == "temperature" else 0.1, np.float32) for f in FIELDS}},
                 "converged": np.ones(n, np.uint8)}}
token = vx._build_turbid_state_vulkan(s, d["domain_id"], dict(p_sun=np.full(n, 0.5, np.float32), sunlit=side(),
                                                             shaded=side()))
before = vx._debug_turbid_field_residency_vulkan(s)
channels = dict(source="temperature", direct="apar", diffuse="an")
run_case({{sys.argv[1]: lambda: vx._build_turbid_field_vulkan(s, token, channels, 1 << 28)}})
uncommitted(before, vx._debug_turbid_field_residency_vulkan(s))
print("scene intact", flush=True)
"""


def uncommitted(before, after):
    """A field residency `after` an interrupted build: no field, commit or generation more than `before`, and every
    buffer the build made freed again (the live counters count its allocations, uploads and assemblies)."""
    made = after["allocation_count"] - before["allocation_count"]
    live = ("allocation_count", "upload_count", "device_assembly_count")
    assert_same(after, dict(before, free_count=before["free_count"] + made, **{k: after[k] for k in live}))


@pytest.mark.long
def test_ctrl_c_stops_a_vulkan_field_build_within_a_second_and_commits_nothing(trace_shader):
    # The field programs run as rows of bounded work, and the host passes over the cells in slices, with the check
    # between two of them.
    sampler = str(pathlib.Path(trace_shader).parent / "turbid_sampling.spv")
    stops_on_ctrl_c(FIELD_INTERRUPT.format(here=HERE, trace=trace_shader, sampler=sampler), "_build_turbid_field_vulkan",
                    within=5.0)


NVIDIA_INTERRUPT = r"""
import pathlib, sys
import numpy as np
sys.path.insert(0, {here!r})
import vexa_gpu as vx
import test_cpu_energy_closures as tc
from scenes import box_mesh, look_down, square, triangle_parts
from test_joint_thermo_physiology import joint_request
from test_optix_joint_thermo_physiology import joint_scene
from test_robustness import run_case
from test_turbid_processes import LAD, radiation_contract
from turbid_shapes import boxes_domain, sampling_config

ctx = vx.OptiXContext(0)
sim = vx.Simulator(ctx, {ptx!r})
sampler = str(pathlib.Path({ptx!r}) / "turbid_sampling.ptx")

def with_tables():
    s = vx.SceneManager(ctx)
    s.set_populate_primitive_soa(True)
    return s

# A ground square under a leaf square, seen by a 64 x 64 sensor.
g = triangle_parts([(*square(5.0, 0.0), 0), (*square(1.0, 1.0), 1)], [(0, 0, [0, 0, 0]), (0, 0, [0, 0, 0])],
                   build=False, make_scene=with_tables)
g.set_sensor(0, 64, 64, 10.0, 10.0, look_down(0, 0, 5))
g.build()
P = g.n_primitives()
one = np.ones(1, np.float32)
soil = np.array([[0.3, 0.2, 0.25, 0.1, 1, 1, 0.1, 295, 290, 0]], np.float32)
energy = sim.run_energy_balance(g, n_samples=4, sky_diffuse_radiance=1.0)

# A Turbid box (one optical medium) with a resident domain and its radiation state.
b = with_tables()
v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
b.add_instance(b.add_mesh(v, np.zeros((0, 3), np.float32), t, 0))
b.add_material(0, -1)
b.set_num_bands(2)
b.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
b.build()
request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)
d = vx._build_turbid_domain_optix(ctx, b, sampler, request, sampling_config(budget=8))["domain_id"]
comp = request["components"][0]
vx._execute_turbid_radiation_field_optix(sim, b, d, radiation_contract(comp))
states = vx._debug_turbid_state_residency_optix(b)

j, ids = joint_scene(ctx, {ptx!r})
temperatures = j.get_primitive_temperatures()
joint_states = vx._debug_turbid_state_residency_optix(j)

runs = {{
    # 2^30 samples of each primitive: 2^32 launch indices, as launches of bounded work.
    "run_energy_balance": lambda: sim.run_energy_balance(g, n_samples=2**30, sky_diffuse_radiance=1.0),
    "run_energy_balance_multiband": lambda: sim.run_energy_balance_multiband(
        g, 1, n_samples=2**30, sun_irradiance=one, sky_diffuse_radiance=one),
    "execute_energy_balance_process_optix": lambda: vx.execute_energy_balance_process_optix(
        sim, g, tc.eb_request(np.int32([0, 0, 1, 1]), n_samples=2**30)),
    # 2^30 samples per pixel: a row of the image is far more than one launch.
    "simulate_microwave": lambda: sim.simulate_microwave(g, spp=2**30, mw_soil_params=soil,
                                                         material_map=np.int32([0, 0])),
    "simulate_active_microwave": lambda: sim.simulate_active_microwave(g, spp=2**30, mw_soil_params=soil,
                                                                       material_map=np.int32([0, 0])),
    # One sample of 2^30 rays.
    "run_turbid_leaf_rrt": lambda: sim.run_turbid_leaf_rrt(
        b, np.float32([[0.5, 0.5, 0.5]]), np.float32([[0, 0, 1]]), np.int32([0]), np.int32([0]), np.int32([0, 0]),
        np.zeros(0, np.int32), np.zeros(0, np.int32), 1, rays_per_sample=2**30, sun_irradiance=one,
        sky_diffuse_radiance=one, medium_reflectance=np.float32([[0.1]]), medium_back_reflectance=np.float32([[0.1]]),
        medium_transmittance=np.float32([[0.05]]), instance_lw_radiance=np.zeros(1, np.float32),
        instance_emissivity=one),
    "_execute_turbid_radiation_field_optix": lambda: vx._execute_turbid_radiation_field_optix(
        sim, b, d, radiation_contract(comp, rays_per_sample=2**26, workflow_revision=9)),
    "_execute_joint_thermo_physiology_optix": lambda: vx._execute_joint_thermo_physiology_optix(
        sim, j, joint_request(ids[0], rays_per_element=2**26)),
}}
run_case(runs)
# Nothing was committed, and the simulator and scenes run again.
assert vx._debug_turbid_state_residency_optix(b) == states
assert vx._debug_turbid_state_residency_optix(j) == joint_states
assert np.array_equal(j.get_primitive_temperatures(), temperatures)
again = sim.run_energy_balance(g, n_samples=4, sky_diffuse_radiance=1.0)
assert all(np.allclose(x, y, rtol=1e-6) for x, y in zip(again, energy))
print("scene intact", flush=True)
"""


@pytest.mark.parametrize("run", ["run_energy_balance", "run_energy_balance_multiband",
                                 "execute_energy_balance_process_optix", "simulate_microwave",
                                 "simulate_active_microwave", "run_turbid_leaf_rrt",
                                 "_execute_turbid_radiation_field_optix", "_execute_joint_thermo_physiology_optix"])
def test_ctrl_c_stops_a_long_nvidia_run_and_leaves_the_scene_intact(ptx_dir, run):
    # Each run is hours long as one launch; it goes as launches of bounded work with the check between them
    # (stopped within half a second on a loaded machine: a run that goes on fails within seconds).
    stops_on_ctrl_c(NVIDIA_INTERRUPT.format(here=HERE, ptx=ptx_dir), run, within=5.0)


@pytest.mark.parametrize("lane", ["vulkan", "optix"])
def test_ctrl_c_pending_when_a_gpu_field_build_starts_stops_it_and_commits_nothing(request, trace_shader, ptx_dir,
                                                                                   lane):
    # Ctrl-C is tripped and the build called in one C-level step (map drives both calls, so no bytecode runs in
    # between and the interpreter cannot handle the signal first): only the build's own checks can see it.
    if lane == "vulkan":
        ctx = request.getfixturevalue("vk_context")
        s = vx.VulkanSceneManager(ctx, trace_shader)
        sampler = str(pathlib.Path(trace_shader).parent / "turbid_sampling.spv")
    else:
        ctx = request.getfixturevalue("optix_context")
        s = vx.SceneManager(ctx)
        sampler = str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")
    call = lambda name, *a: getattr(vx, f"{name}_{lane}")(*a)  # noqa: E731
    batch = [dict(request=boxes_domain([(0, 0, 0, 1, 1, 1)], key=7), config=sampling_config(budget=64, per_cell=4))]
    d = call("_build_turbid_domains", ctx, s, sampler, batch)[0]
    token = call("_build_turbid_state", s, d["domain_id"], temperatures(d["sample_count"]))
    field = call("_build_turbid_field", s, token, TEMPERATURE, BUDGET)
    before, dump = call("_debug_turbid_field_residency", s), call("_debug_turbid_field", s, field)
    build = functools.partial(getattr(vx, f"_build_turbid_field_{lane}"), s, token, TEMPERATURE, BUDGET + 8)
    with scenes.ctrl_c_handled(), pytest.raises(KeyboardInterrupt):
        list(map(operator.call, [_thread.interrupt_main, build]))
    after = call("_debug_turbid_field_residency", s)
    uncommitted(before, after)
    live = ("allocation_count", "upload_count", "free_count", "device_assembly_count")
    assert_same(call("_debug_turbid_field", s, field), dict(dump, **{k: after[k] for k in live}))
    assert build()["field_revision"] == 2
