"""Calls the module's entry points with mutated arguments (wrong types, shapes, NaN, extreme values, empty
arrays, unbuilt and reused scenes). Any exception is fine; a crash of this process is a bug.

Usage: python mutation_fuzz.py FAMILY TRACE_FILE   (the trace file names the call in flight)
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vexa_gpu as vx  # noqa: E402
from forward_scenes import canopy_scene, ground_scene  # noqa: E402

MUTATIONS = [0, -1, 1, 3, 2**31 - 1, -2**31, 1e30, -1e30, float("nan"), float("inf"), None, "x",
             np.zeros(0, np.float32), np.zeros((2, 2), np.float32), np.full(5, np.nan, np.float32),
             np.ones(1, np.float32), np.ones(7, np.float32), np.ones((3, 3), np.float32),
             np.full((2, 3), np.nan, np.float32), np.array([1e30] * 6, np.float32), np.array([-1, 5, 2**30], np.int32)]
# Arguments that set the amount of work: huge values are legal and only slow.
WORK = {"spp", "num_photons"}
# Instance transforms at and beyond what the ray-tracing libraries can invert.
TRANSFORMS = [np.array(t, np.float32) for t in (
    [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0], [1e-20, 0, 0, 0, 0, 1e-20, 0, 0, 0, 0, 1e-20, 0],
    [1e-6, 0, 0, 0, 0, 1e-6, 0, 0, 0, 0, 1e-6, 0], [1, 0, 0, 1e30, 0, 1, 0, 0, 0, 0, 1, 0],
    [1e30, 0, 0, 0, 0, 1e30, 0, 0, 0, 0, 1e30, 0], [1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0])]
RNG = np.random.default_rng(0)
TRACE = None


def allowed(key, value):
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    return not (key in WORK and number and (value != value or value > 1000))


def call(fn, args, note):
    TRACE.seek(0)
    TRACE.write(f"{fn.__name__}: {note}\n")
    TRACE.truncate()
    TRACE.flush()
    try:
        fn(**args)
    except Exception:
        pass


def mutate(fn, base, pairs=60):
    keys = list(base)
    for k in keys:
        for m in MUTATIONS:
            if allowed(k, m):
                call(fn, dict(base, **{k: m}), f"{k}={m!r}")
    for _ in range(pairs):
        args = dict(base)
        for k in RNG.choice(keys, size=min(2, len(keys)), replace=False):
            m = MUTATIONS[RNG.integers(len(MUTATIONS))]
            if allowed(k, m):
                args[k] = m
        call(fn, args, repr({k: v for k, v in args.items() if v is not base[k]}))


def cpu_scenes():
    plain = ground_scene(reflectance=(0.3, 0.4))
    unbuilt = vx.EmbreeSceneManager()
    empty = vx.EmbreeSceneManager()
    empty.build()
    reused = ground_scene(reflectance=(0.3, 0.4))
    reused.clear_for_reuse()
    turbid = canopy_scene()
    turbid.set_optical_turbid_media(np.array([1.0, 2.0], np.float32), np.array([0, 1], np.int32),
                                    np.array([1, -1], np.int32), np.array([0.1, 0.0], np.float32),
                                    np.array([-1, 0, 1], np.int32))
    n = turbid.num_instances()
    turbid.set_instance_sif_source_fields(np.ones(2 * n), np.ones(4 * n), np.ones(8 * n), np.ones(8 * n),
                                          np.full(3 * n, -1e30), np.full(3 * n, 1e30),
                                          np.array([2, 1, 1] * n, np.int32), 1, 2, 2, 2)
    turbid.set_instance_sif_spectra(np.ones(n, np.float32), 1)
    sif = canopy_scene()
    sif.set_sif_only_mode(True)
    scenes = [plain, unbuilt, empty, reused, turbid, sif]
    for s in scenes:
        s.set_sensor(0, 4, 4, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1], np.float32))
    return scenes


def fuzz_cpu_transports():
    up = np.array([0, 0, 1], np.float32)
    for s in cpu_scenes():
        mutate(vx.simulate_cpu, dict(scene=s, spp=2, max_depth=3, max_output_order=1,
                                     outputs=("radiance", "event_aov", "scattering_order", "standard_error")))
        mutate(vx.simulate_brf_cpu, dict(scene=s, directions=up, num_photons=4, max_depth=3))
        mutate(vx.simulate_forward_cpu, dict(scene=s, nx=2, ny=2, layer_heights=np.array([0, 1, 2], np.float32),
                                             num_photons=50, num_bands=2, per_leaf=True, brf_directions=up,
                                             num_brf_dirs=1, terrain_instance_id=0))
        mutate(vx.simulate_flux_cpu, dict(scene=s, nx=2, ny=2, num_photons=50, num_bands=2, decompose=True))
        for direct in (False, True):
            mutate(vx.simulate_lidar_cpu, dict(scene=s, pulse_origins=np.array([5, 5, 10], np.float32),
                                               pulse_directions=-up, num_pulses=1, beam_samples_per_dim=2,
                                               max_range=30.0, num_wavelengths=2, direct_mode=direct))


def fuzz_cpu_runs_mutated_during_runs():
    """Progress callbacks, and second threads started from them, call mutating members with mutated arguments
    while a run holds the scene."""
    import threading

    from test_scene_runs import MUTATORS

    names = [name for name, _ in MUTATORS]
    up = np.array([0, 0, 1], np.float32)

    def random_calls(s, count):
        for _ in range(count):
            name = names[RNG.integers(len(names))]
            args = [MUTATIONS[RNG.integers(len(MUTATIONS))] for _ in range(RNG.integers(0, 4))]
            try:
                getattr(s, name)(*args)
            except Exception:
                pass

    for s in cpu_scenes():
        def progress(*_, s=s):
            random_calls(s, 6)
            t = threading.Thread(target=random_calls, args=(s, 6))
            t.start()
            t.join()

        runs = [lambda: vx.simulate_cpu(s, spp=3, max_depth=2, progress=progress),
                lambda: vx.simulate_brf_cpu(s, up, num_photons=2 * 16 * 1024, max_depth=2, progress=progress),
                lambda: vx.simulate_forward_cpu(s, nx=2, ny=2, layer_heights=np.array([0, 1], np.float32),
                                                num_photons=1_000_001, progress=progress),
                lambda: vx.simulate_flux_cpu(s, nx=2, ny=2, num_photons=1_000_001, num_bands=1, progress=progress)]
        for k, run in enumerate(runs):
            TRACE.seek(0)
            TRACE.write(f"run {k} with mutating callbacks\n")
            TRACE.truncate()
            TRACE.flush()
            try:
                run()
            except Exception:
                pass


def fuzz_cpu_scene():
    up = np.array([0, 0, 1], np.float32)
    for s in cpu_scenes():
        mutate(s.trace_closest, dict(origins=np.zeros((2, 3), np.float32), directions=np.ones((2, 3), np.float32)))
        mutate(s.sample_combined_free_path, dict(active_medium_ids=np.array([0], np.int32), direction=up,
                                                 distance_sample=0.5, selection_sample=0.5))
        mutate(s.conditional_hotspot_transmittance, dict(medium_id=0, optical_depth=1.0, initial_medium_distance=0.1,
                                                         observation_distance=0.2, source_direction=up,
                                                         observation_direction=up))
        mutate(s.optical_turbid_medium, dict(medium_id=0))
        mutate(s.add_instances_xform, dict(mesh_id=0, xforms=np.ones((2, 12), np.float32)))
        mutate(s.update_instance_transform, dict(id=0, xform=np.ones(12, np.float32)))
        # Singular, tiny and far instances, then rays far from them and with negative t_min.
        mutate(s.add_instance, dict(mesh_id=0, x=0.0, y=0.0, z=0.0, scale=1e-20), pairs=20)
        for t in TRANSFORMS:
            call(s.add_instance_xform, dict(mesh_id=0, xform=t), "transform")
            call(s.update_instance_transform, dict(id=0, xform=t), "transform")
        try:
            s.build()
        except Exception:
            pass
        mutate(s.trace_closest, dict(origins=np.array([[1e16, 0, 5], [0, 0, 5]], np.float32),
                                     directions=np.array([[-1, 0, 0], [0, 0, -1]], np.float32), t_min=-1.0,
                                     t_max=1e30))


def fuzz_processes():
    import test_physiology as tp
    import test_physiology_sif as ts

    scene = vx.EmbreeSceneManager()
    cases = [(vx.solve_physiology_cpu, tp.physiology_request()),
             (vx.solve_physiology_cpu, tp.physiology_request(dynamic=True)),
             (vx.execute_photosynthesis_process_static_cpu, tp.static_request()),
             (vx.finalize_sif_process_cpu, ts.finalization_request()),
             (vx.assemble_sif_source_cpu, ts.assembly_request())]
    for fn, base in cases:
        def with_request(fn=fn, **request):
            return fn(scene, request)
        with_request.__name__ = fn.__name__
        mutate(with_request, base, pairs=150)
    soil = np.array([0.2, 0.3, 0.4, 1.3, 0.01, 0.1, 290, 285, 0.5, 0.1, 0.0, 0.0], np.float32)
    trunk = np.array([0.2, 10, 0.5, 1.0, 0.4, 290, 0, 0, 0, 0, 0, 0], np.float32)
    cos = np.array([1.0, 0.5], np.float32)
    mutate(vx._evaluate_microwave_soil, dict(frequency=1.4e9, parameters=soil, cosines=cos, active=True))
    mutate(vx._evaluate_microwave_soil_reflectivity, dict(frequency=1.4e9, parameters=soil, cosines=cos,
                                                          allow_hallikainen=True))
    mutate(vx._evaluate_microwave_trunk, dict(frequency=1.4e9, parameters=trunk, cosines=cos))
    mutate(vx._evaluate_microwave_trunk_ground, dict(
        frequency=1.4e9, soil_parameters=soil, trunk_parameters=trunk,
        directions_to_trunk=np.array([[1, 0, 0]], np.float32), directions_to_ground=np.array([[0, 0, -1]], np.float32),
        ground_normals=np.array([[0, 0, 1]], np.float32)))


def fuzz_vulkan(shader):
    ctx = vx.VulkanContext(0)
    for variant in range(4):
        s = vx.VulkanSceneManager(ctx, shader)
        g = vx.make_ground_plane(5.0, 5.0)
        sp = vx.make_sphere(1.0, np.zeros(3, np.float32), 1)
        s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
        s.add_mesh(sp["vertices"], sp["normals"], sp["indices"], 1)
        s.add_instance(0, 0, 0, 0)
        s.add_instance(1, 0, 0, 2)
        s.add_material(0, 0)
        s.add_material(13, 2)
        s.set_num_bands(50 if variant == 2 else 2)  # bands beyond the spectral buffer
        if variant == 3:
            s.add_material(0, 10**6)
        s.upload_spectral_params(np.ones(8, np.float32))
        if variant != 1:
            s.build()
        o = np.array([[0, 0, 10], [3, 3, 10]], np.float32)
        d = np.array([[0, 0, -1], [0, 0, -1]], np.float32)
        mutate(s.trace_closest, dict(origins=o, directions=d, t_min=1e-4, t_max=1e30))
        mutate(s.update_instance_transform, dict(instance_id=1, transform=np.eye(3, 4, dtype=np.float32)))
        mutate(s.add_instances_xform, dict(mesh_id=1, transforms=np.eye(3, 4, dtype=np.float32).reshape(1, 12)))
        mutate(s.update_spectral_params, dict(offset=0, parameters=np.ones(2, np.float32)))
        mutate(s.add_instance, dict(mesh_id=1, x=0.0, y=0.0, z=0.0, scale=1e-20), pairs=20)
        for t in TRANSFORMS:
            call(s.add_instance_xform, dict(mesh_id=1, transform=t), "transform")
        for step in (s.build, s.refit_ias, lambda: s.trace_closest(o, d)):
            try:
                step()
            except Exception:
                pass


if __name__ == "__main__":
    family = sys.argv[1]
    TRACE = open(sys.argv[2], "w")
    if family == "vulkan":
        fuzz_vulkan(sys.argv[3])
    else:
        {"cpu_transports": fuzz_cpu_transports, "cpu_scene": fuzz_cpu_scene, "processes": fuzz_processes,
         "cpu_runs": fuzz_cpu_runs_mutated_during_runs}[family]()
    print("survived", family)
