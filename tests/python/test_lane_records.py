"""Every result names its lane in `_execution` by exactly "backend", "workflow", "executor" and "native", in this
order, for every workflow on every back end: the transports on one Turbid box, the leaf and SIF processes, the
closures on a three-leaf cluster and the Turbid sampler. No walk ends in these runs, so no result carries the
"stopped_walks" count (test_stopped_walks.py shows it where walks end)."""
import functools
import pathlib

import numpy as np
import pytest

import scenes
import test_cpu_energy_closures as tc
import test_physiology as tp
import test_physiology_sif as sif
import turbid_shapes as ts
import vexa_gpu as vx
from test_stopped_walks import CENTRE, leaf_rrt_args, nested_boxes

LANE_RECORD = ["backend", "workflow", "executor", "native"]
UP = np.float32([0, 0, 1])
HEIGHTS = np.float32([0.0, 5.0])
LIDAR = dict(pulse_origins=np.float32([CENTRE, CENTRE, 20.0]), pulse_directions=-UP, num_pulses=1,
             beam_samples_per_dim=1, range_resolution=0.5, max_range=30.0, num_wavelengths=1)
CUBE = ts.cube()
SAMPLING = ts.description(*CUBE, [ts.component(1, CUBE[0])])


def requests(n):
    """The process requests: the leaf and SIF processes, and the closures on a cluster of n primitives (two ground
    triangles, then leaves)."""
    ids = [0, 0] + [1] * (n - 2)
    return {"physiology_solver": ("solve_physiology", tp.physiology_request()),
            "photosynthesis_process_static": ("execute_photosynthesis_process_static", tp.static_request()),
            "sif_process_finalization": ("finalize_sif_process", sif.finalization_request()),
            "sif_source_assembly": ("assemble_sif_source", sif.assembly_request(n=20)),
            "energy_balance_process": ("execute_energy_balance_process",
                                       tc.eb_request(np.array(ids, np.int32), n_samples=2, max_iterations=2)),
            "photosynthesis_process_dynamic": ("execute_photosynthesis_process_dynamic",
                                               tc.dynamic_request(n, ids, True, n_samples=2, max_iterations=2,
                                                                  physiology_max_iterations=20))}


CLOSURES = ("energy_balance_process", "photosynthesis_process_dynamic")


def cpu_runs(request):
    s = nested_boxes(vx.EmbreeSceneManager, 1)
    cluster = scenes.leaf_cluster(n_leaves=3)
    runs = {"optical_backward": lambda: vx.simulate_cpu(s, spp=1, max_depth=2),
            "optical_brf": lambda: vx.simulate_brf_cpu(s, UP, 16, max_depth=2),
            "optical_forward": lambda: vx.simulate_forward_cpu(s, 1, 1, HEIGHTS, 100, 1, max_depth=2),
            "optical_flux": lambda: vx.simulate_flux_cpu(s, 1, 1, 100, 1, max_depth=2),
            "lidar_waveform": lambda: vx.simulate_lidar_cpu(s, **LIDAR),
            "lidar_point_cloud": lambda: vx.simulate_lidar_cpu(s, **LIDAR, direct_mode=True),
            "radiation_field_process": lambda: vx.run_turbid_leaf_rrt_cpu(s, **leaf_rrt_args(1)),
            "_turbid_sampling_debug": lambda: vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), SAMPLING,
                                                                              "preview", 1, 16)}
    for workflow, (stem, req) in requests(cluster.n_primitives()).items():
        on = cluster if workflow in CLOSURES else s
        runs[workflow] = functools.partial(getattr(vx, stem + "_cpu"), on, req)
    return runs


def vulkan_runs(request):
    ctx, shader = request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader")
    make = functools.partial(vx.VulkanSceneManager, ctx, shader)
    s, cluster = nested_boxes(make, 1), scenes.leaf_cluster(n_leaves=3, make_scene=make)
    sampler = str(pathlib.Path(shader).parent / "turbid_sampling.spv")
    runs = {"optical_brf": lambda: s.simulate_brf(directions=UP, num_photons=4, max_depth=2),
            "optical_flux": lambda: s.simulate_flux(1, 1, 100, 1, max_depth=2),
            "lidar_waveform": lambda: s.simulate_lidar(**LIDAR),
            "lidar_point_cloud": lambda: s.simulate_lidar(**LIDAR, direct_mode=True),
            "radiation_field_process": lambda: s.run_turbid_leaf_rrt_gpu(**leaf_rrt_args(1)),
            "_turbid_sampling_debug": lambda: vx._debug_turbid_samples_vulkan(ctx, make(), sampler, SAMPLING,
                                                                              "preview", 1, 16)}
    for workflow, (stem, req) in requests(cluster.n_primitives()).items():
        runs[workflow] = functools.partial(getattr(vx, stem + "_vulkan"), cluster if workflow in CLOSURES else s,
                                           req)
    return runs


def optix_runs(request):
    ctx, ptx = request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir")
    sim = vx.Simulator(ctx, ptx)

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)  # the closures read the primitives' table
        return s
    s, cluster = nested_boxes(make, 1), scenes.leaf_cluster(n_leaves=3, make_scene=make)
    sampler = str(pathlib.Path(ptx) / "turbid_sampling.ptx")
    runs = {"optical_backward": lambda: sim.simulate(s, spp=1, max_depth=2),
            "optical_brf": lambda: sim.simulate_forward(s, 1, 1, HEIGHTS, 100, 1, brf_directions=UP, num_brf_dirs=1,
                                                        max_depth=2),
            "optical_forward": lambda: sim.simulate_forward(s, 1, 1, HEIGHTS, 100, 1, max_depth=2),
            "optical_flux": lambda: sim.simulate_flux(s, 1, 1, 100, 1, max_depth=2),
            "lidar_waveform": lambda: sim.simulate_lidar(s, **LIDAR),
            "lidar_point_cloud": lambda: sim.simulate_lidar(s, **LIDAR, direct_mode=True),
            "radiation_field_process": lambda: sim.run_turbid_leaf_rrt(s, **leaf_rrt_args(1)),
            "_turbid_sampling_debug": lambda: vx._debug_turbid_samples_optix(ctx, vx.SceneManager(ctx), sampler,
                                                                             SAMPLING, "preview", 1, 16)}
    for workflow, (stem, req) in requests(cluster.n_primitives()).items():
        fn = getattr(vx, stem + "_optix")
        runs[workflow] = (functools.partial(fn, sim, cluster, req) if workflow in CLOSURES
                          else functools.partial(fn, sim, req))
    return runs


WORKFLOWS = ["optical_backward", "optical_brf", "optical_forward", "optical_flux", "lidar_waveform",
             "lidar_point_cloud", "radiation_field_process", "physiology_solver", "photosynthesis_process_static",
             "photosynthesis_process_dynamic", "energy_balance_process", "sif_process_finalization",
             "sif_source_assembly", "_turbid_sampling_debug"]


# On Vulkan the backward and forward pipelines of a scene with media take minutes to build under the validation
# layer: test_vulkan_backward.py and test_vulkan_forward.py hold those two records on the scenes they build anyway.
ELSEWHERE = {"vulkan": {"optical_backward", "optical_forward"}}


@pytest.mark.parametrize("backend, runs", [("embree", cpu_runs), ("vulkan", vulkan_runs), ("optix", optix_runs)])
def test_every_lane_record_has_exactly_its_four_entries(request, backend, runs):
    table = runs(request)
    workflows = [w for w in WORKFLOWS if w not in ELSEWHERE.get(backend, ())]
    assert sorted(table) == sorted(workflows)
    got = {}
    for workflow, run in table.items():
        r = run()
        got[workflow] = (r["_execution"]["backend"], r["_execution"]["workflow"], list(r["_execution"]),
                         "stopped_walks" in r)
        if workflow == "optical_backward":  # no optional outputs asked for
            assert list(r) == ["payload", "_execution"]
    assert got == {w: (backend, w, LANE_RECORD, False) for w in workflows}
