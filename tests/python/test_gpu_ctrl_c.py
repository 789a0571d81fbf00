"""Ctrl-C from outside the process ends the long GPU runs: the NVIDIA reverse transports, microwave images and
the processes that trace through them go as launches of bounded work with the check between them, and a GPU
Turbid sample extension at the maximum budget stops within about a second, committing nothing."""
import pytest

from test_robustness import HERE, stops_on_ctrl_c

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
