"""Calls the module's entry points with mutated arguments (wrong types, shapes, NaN, extreme values, empty
arrays, unbuilt and reused scenes). Any exception is fine; a crash of this process is a bug.

Usage: python mutation_fuzz.py FAMILY TRACE_FILE   (the trace file names the call in flight)

Longer campaigns outside the test suite (each read only when set; the suite's sample stays the same):
  VEXA_FUZZ_SEED     seed of the mutation choices (default 0; the suite adds fresh seeds on every run, see
                     test_robustness.py, and prints the seed of a failure)
  VEXA_FUZZ_SEEDS    several seeds (separated by spaces or commas) run one after another in this one process, which
                     then starts up once: each is named on stderr before it starts ("FAMILY: VEXA_FUZZ_SEED=..."), so a
                     crash names its seed, and "survived FAMILY seed N" follows on stdout; the generator is seeded
                     afresh and the family builds its own scenes for each (on the process's one Vulkan context)
  VEXA_FUZZ_PAIRS    factor on the number of random combinations per entry point (default 1)
  VEXA_FUZZ_ARITY    most arguments mutated together in one combination (default 2)
  VEXA_FUZZ_RANDOM_ONLY=1  only the random combinations: skips the sweeps of each mutation alone, which are the
                     same for every seed (the suite's fresh seeds run so)
  VEXA_FUZZ_EXTRA=1  adds more hostile values (denormals, -0.0, 64-bit extremes, lists, wrong dtypes)
  VEXA_FUZZ_LOG      file that collects suspicious calls which did not crash: results holding NaN or
                     infinity, C++ library texts in errors, MemoryError, slow calls and memory growth

Reach check (test_fuzz_reach.py): with VEXA_FUZZ_REACH=FILE every entry point gets only its unmutated base call,
and each one refused while its arguments were bound (a TypeError about the call's form, not the function's own
check) is written to FILE: mutations of such a call never reach the function.
"""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vexa_gpu as vx  # noqa: E402
from forward_scenes import canopy_scene, ground_scene  # noqa: E402

MUTATIONS = [0, -1, 1, 3, 2**31 - 1, -2**31, 1e30, -1e30, float("nan"), float("inf"), None, "x",
             np.zeros(0, np.float32), np.zeros((2, 2), np.float32), np.full(5, np.nan, np.float32),
             np.ones(1, np.float32), np.ones(7, np.float32), np.ones((3, 3), np.float32),
             np.full((2, 3), np.nan, np.float32), np.array([1e30] * 6, np.float32), np.array([-1, 5, 2**30], np.int32),
             np.array([0xFFFFFFFF, 0, 1], np.uint32), 10**400]
# Arguments that set the amount of work: huge values are legal and only slow.
WORK = {"spp", "num_photons", "n_samples", "max_iterations", "rays_per_sample", "rays_per_element",
        "physiology_max_iterations"}
# Instance transforms at and beyond what the ray-tracing libraries can invert.
TRANSFORMS = [np.array(t, np.float32) for t in (
    [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0], [1e-20, 0, 0, 0, 0, 1e-20, 0, 0, 0, 0, 1e-20, 0],
    [1e-6, 0, 0, 0, 0, 1e-6, 0, 0, 0, 0, 1e-6, 0], [1, 0, 0, 1e30, 0, 1, 0, 0, 0, 0, 1, 0],
    [1e30, 0, 0, 0, 0, 1e30, 0, 0, 0, 0, 1e30, 0], [1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0])]
# Transforms given in double (float64 arrays, Python floats, integers): kept exact beside their float32 rounding,
# which can overflow (1e300) or lose the detail (a translation of 5e6 + 0.2).
TRANSFORMS += [np.array([1, 0, 0, 1e300, 0, 1, 0, 0, 0, 0, 1, 0], np.float64),
               [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 5e6 + 0.2, 0.0, 0.0, 1.0, 0.0],
               np.array([1e-300, 0, 0, 0, 0, 1e-300, 0, 0, 0, 0, 1e-300, 0], np.float64),
               np.array([1, 0, 0, 2**62, 0, 1, 0, 0, 0, 0, 1, 0], np.int64), np.full(12, np.nan, np.float64)]
# Vertices given in double, far out: one 0.2 m triangle at y = 5e6.
FAR_VERTICES = np.array([[0.0, 5e6, 0.0], [0.2, 5e6, 0.0], [0.0, 5e6 + 0.2, 0.0]])
if os.environ.get("VEXA_FUZZ_EXTRA"):
    MUTATIONS += [-0.0, 1e-45, 1e-30, 2**32, 2**63 - 1, -2**63, 2**64, True, [1.0, 2.0, 3.0], [], {},
                  np.float64(np.nan), np.ones(3, np.float64), np.ones(3, np.int64), np.ones(12, np.float32) * 1e-38,
                  np.array([np.inf, -np.inf, 0], np.float32), np.zeros((1, 0), np.float32), np.arange(9, dtype=np.int32),
                  np.full(4, -1, np.int32), np.full(2**16, 0.5, np.float32)]
# The texts of the mutations, made once: printing NumPy arrays for every call's note took most of a run's time.
SHOWN = {id(m): repr(m) for m in MUTATIONS}


def show(value):
    return SHOWN.get(id(value)) or repr(value)


SEED = int(os.environ.get("VEXA_FUZZ_SEED", "0"))
RNG = np.random.default_rng(SEED)
PAIRS = float(os.environ.get("VEXA_FUZZ_PAIRS", "1"))
ARITY = int(os.environ.get("VEXA_FUZZ_ARITY", "2"))
SWEEPS = not os.environ.get("VEXA_FUZZ_RANDOM_ONLY")
TRACE = None
LOG = open(os.environ["VEXA_FUZZ_LOG"], "a") if os.environ.get("VEXA_FUZZ_LOG") else None
JUDGE_RESULTS = [True]
REACH = open(os.environ["VEXA_FUZZ_REACH"], "a") if os.environ.get("VEXA_FUZZ_REACH") else None
# Texts of pybind11's and CPython's argument binding errors.
BINDING = re.compile(r"incompatible (function|constructor) arguments|unexpected keyword argument|required "
                     r"(positional|keyword-only) argument|positional arguments? but|multiple values for argument|"
                     r"takes no keyword arguments|positional-only arguments? passed as keyword")


def allowed(key, value):
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    return not (key in WORK and number and (value != value or value > 1000))


def in_flight(text):
    TRACE.seek(0)
    TRACE.write(text + "\n")
    TRACE.truncate()
    TRACE.flush()


def call(fn, args, note):
    in_flight(f"{fn.__name__}: {note}")
    if REACH is not None:
        try:
            fn(**args)
        except TypeError as e:
            if BINDING.search(str(e)):
                REACH.write(f"{sys.argv[1]} {fn.__name__}: {' '.join(note.split())[:200]} -> "
                            f"{' '.join(str(e).split())[:600]}\n")
                REACH.flush()
        except Exception:
            pass
        return
    if LOG is None:
        try:
            fn(**args)
        except Exception:
            pass
        return
    import resource
    import time
    rss, start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, time.monotonic()
    try:
        suspicious(fn, note, fn(**args))
    except Exception as e:
        text = f"{type(e).__name__}: {e}"
        if isinstance(e, (MemoryError, SystemError)) or any(
                w in text for w in ("vector::", "_M_", "std::", "bad_alloc", "Unknown C++", "::at", "basic_string")):
            report(fn, note, text[:300])
    seconds, grown = time.monotonic() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
    if seconds > 20 or grown > 1 << 20:
        report(fn, note, f"took {seconds:.1f} s, peak memory grew by {grown / 1024:.0f} MB")


def report(fn, note, what):
    LOG.write(f"{sys.argv[1]} seed={SEED} {getattr(fn, '__name__', fn)}: "
              f"{' '.join(note.split())[:400]} -> {what}\n")
    LOG.flush()


def suspicious(fn, note, result, path="result"):
    """Reports NaN or infinity in a result: a finished call should have refused the input instead."""
    if not JUDGE_RESULTS[0]:
        return
    if isinstance(result, dict):
        for k, v in result.items():
            suspicious(fn, note, v, f"{path}[{k!r}]")
    elif isinstance(result, (list, tuple)):
        for i, v in enumerate(result[:64]):
            suspicious(fn, note, v, f"{path}[{i}]")
    elif isinstance(result, np.ndarray) and result.dtype.kind == "f" and result.size and not np.isfinite(result).all():
        report(fn, note, f"{path} has {np.count_nonzero(~np.isfinite(result))}/{result.size} non-finite")
    elif isinstance(result, float) and not np.isfinite(result):
        report(fn, note, f"{path} = {result}")


def mutate(fn, base, pairs=60):
    if REACH is not None:
        call(fn, base, "base")
        return
    keys = list(base)
    for k in keys if SWEEPS else ():
        for m in MUTATIONS:
            if allowed(k, m):
                call(fn, dict(base, **{k: m}), f"{k}={show(m)}")
    for _ in range(int(pairs * PAIRS)):
        args = dict(base)
        arity = 2 if ARITY == 2 else int(RNG.integers(2, ARITY + 1))
        for k in RNG.choice(keys, size=min(arity, len(keys)), replace=False):
            m = MUTATIONS[RNG.integers(len(MUTATIONS))]
            if allowed(k, m):
                args[k] = m
        call(fn, args, "{" + ", ".join(f"{k!r}: {show(v)}" for k, v in args.items() if v is not base[k]) + "}")


def by_position(fn):
    """fn taking the base dict's values by position, in its order: for functions without keyword names."""
    wrapped = lambda **kw: fn(*kw.values())  # noqa: E731
    wrapped.__name__ = fn.__name__
    return wrapped


# Members that start a run are fuzzed with working arguments above; the sweep covers the rest.
RUNS = ("simulate", "run_", "trace_closest", "build", "refit_ias", "lidar_material_value", "sample_combined")


def sweep_members(obj):
    """Every other public member of obj with each mutation in every argument (signatures read from the docstrings)."""
    if REACH is not None:
        return  # every call here is mutated
    for name in sorted(dir(obj)):
        if name.startswith("_") or name.startswith(RUNS):
            continue
        fn = getattr(obj, name)
        if not callable(fn) or not fn.__doc__:
            continue
        head = fn.__doc__.strip().splitlines()[0]
        params = [p.split(":")[0].strip() for p in head[head.index("(") + 1:head.rindex(")")].split(",")]
        params = [p for p in params if p and p != "self" and not p.startswith("*")]
        for m in MUTATIONS if SWEEPS else ():
            call(lambda _m=m: fn(*([_m] * len(params))), {}, f"{name}(all={show(m)})")
        for _ in range(int(10 * PAIRS) if params else 0):
            args = [MUTATIONS[RNG.integers(len(MUTATIONS))] for _ in params]
            call(lambda _a=args: fn(*_a), {}, f"{name}({', '.join(map(show, args))}{',' if len(args) == 1 else ''})")


_VULKAN_CONTEXT = []


def vulkan_context():
    """The process's one Vulkan context. A context makes each program's pipeline on its first use, which takes
    lavapipe seconds even from its shader cache (some 10 s for the photon program): the seeds of one process
    (VEXA_FUZZ_SEEDS) share it, each still on scenes of its own, so that they do not pay that again and again."""
    if not _VULKAN_CONTEXT:
        _VULKAN_CONTEXT.append(vx.VulkanContext(0))
    return _VULKAN_CONTEXT[0]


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
        nb, n = 2, s.n_primitives()
        mutate(vx.run_energy_balance_cpu, dict(scene=s, n_samples=2, band_type=0, sun_irradiance=np.ones(1, np.float32),
                                               sky_diffuse_radiance=np.ones(1, np.float32), sky_lw_radiance=100.0,
                                               sun_dir_z=0.8, two_sided=True, sw_albedos=np.full(n, 0.3, np.float32)))
        mutate(vx.run_energy_balance_multiband_cpu, dict(
            scene=s, n_bands=nb, n_samples=2, max_depth=3, sun_irradiance=np.ones(nb, np.float32),
            sky_diffuse_radiance=np.ones(nb, np.float32), sky_directional_table=np.ones((nb, 16, 32), np.float32),
            sun_dir_x=0.2, two_sided=True, sw_albedos=np.full(nb * n, 0.3, np.float32),
            sw_reflectance=np.full(nb * n, 0.3, np.float32), sw_back_reflectance=np.full(nb * n, 0.2, np.float32),
            sw_transmittance=np.full(nb * n, 0.4, np.float32)))
        nm, ni = s.num_optical_turbid_media(), s.num_instances()
        mutate(vx.run_turbid_leaf_rrt_cpu, dict(
            scene=s, positions=np.float32([[5, 5, 1], [4, 4, 2]]), normals=np.float32([[0, 0, 1], [1, 0, 0]]),
            medium_ids=np.int32([0, 1]), instance_ids=np.int32([1, 2]), active_medium_offsets=np.int32([0, 2, 2]),
            active_medium_ids=np.int32([0, 1]), active_instance_ids=np.int32([1, 1]), n_bands=nb, rays_per_sample=2,
            max_depth=3, sun_irradiance=np.ones(nb, np.float32), sky_diffuse_radiance=np.ones(nb, np.float32),
            sky_directional_table=np.ones((nb, 16, 32), np.float32), medium_reflectance=np.full((nm, nb), 0.4, np.float32),
            medium_back_reflectance=np.full((nm, nb), 0.3, np.float32),
            medium_transmittance=np.full((nm, nb), 0.4, np.float32), thermal_mode=True,
            instance_lw_radiance=np.ones(ni, np.float32), instance_emissivity=np.full(ni, 0.9, np.float32),
            sun_dir_x=0.3))
        for direct in (False, True):
            mutate(vx.simulate_lidar_cpu, dict(scene=s, pulse_origins=np.array([5, 5, 10], np.float32),
                                               pulse_directions=-up, num_pulses=1, beam_samples_per_dim=2,
                                               max_range=30.0, num_wavelengths=2, direct_mode=direct))


def fuzz_cpu_runs_mutated_during_runs():
    """Progress callbacks, second threads started from them and a thread going on beside the run (which lets the
    interpreter lock go) call mutating members with mutated arguments while a run or a build holds the scene."""
    import threading
    import time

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
                lambda: vx.simulate_flux_cpu(s, nx=2, ny=2, num_photons=1_000_001, num_bands=1, progress=progress),
                lambda: vx.simulate_cpu(s, spp=3, max_depth=2), s.build]
        for k, run in enumerate(runs):
            in_flight(f"run {k} with mutating callbacks and a mutating thread beside it")
            stop = threading.Event()

            def beside(s=s, stop=stop):
                while not stop.is_set():
                    random_calls(s, 1)
                    time.sleep(0)

            t = threading.Thread(target=beside)
            t.start()
            try:
                run()
            except Exception:
                pass
            finally:
                stop.set()
                t.join()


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
        mutate(s.add_instances_xform, dict(mesh_id=0, xforms=np.tile(np.eye(3, 4, dtype=np.float32).ravel(), (2, 1))))
        mutate(s.add_instances_xform, dict(mesh_id=0, xforms=np.tile(np.eye(3, 4).ravel(), (2, 1))))
        mutate(s.update_instance_transform, dict(id=0, xform=np.eye(3, 4, dtype=np.float32).ravel()))
        mutate(s.add_mesh, dict(vertices=FAR_VERTICES, normals=np.zeros((0, 3), np.float32),
                                indices=np.array([[0, 1, 2]], np.int32), material_id=0))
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
        sweep_members(s)
    for fn in (vx.make_cylinder, vx.make_sphere, vx.make_ground_plane):
        sweep_members(type("Module", (), {fn.__name__: staticmethod(fn)}))


def fuzz_processes():
    import test_cpu_energy_closures as tc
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
    cluster = tc.leaf_cluster(n_leaves=3)
    n = cluster.n_primitives()
    coupled = [(vx.execute_energy_balance_process_cpu,
                tc.eb_request(tc.cluster_ids(cluster), n_samples=4, max_iterations=8)),
               (vx.execute_photosynthesis_process_dynamic_cpu,
                tc.dynamic_request(n, [0, 0] + [1] * (n - 2), True, n_samples=4, max_iterations=4,
                                   physiology_max_iterations=20))]
    for fn, base in coupled:
        def on_cluster(fn=fn, **request):
            return fn(cluster, request)
        on_cluster.__name__ = fn.__name__
        mutate(on_cluster, base, pairs=100)
    mutate(vx._request_forms, {})  # the key tables' test hook takes nothing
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


def fuzz_turbid_domains():
    from turbid_shapes import boxes_domain, sampling_config

    s = vx.EmbreeSceneManager()
    request, config = boxes_domain([(0, 0, 0, 1, 1, 1)], key=11), sampling_config(budget=4)
    domain_id = vx._build_turbid_domain_embree(s, request, config)["domain_id"]
    relations = dict(contract_revision=1, relation_revision=1, owners=[], parts=[], overlaps=np.zeros((0, 2)),
                     vertices=np.zeros((0, 3)), triangles=np.zeros((0, 3)))
    owner = dict(owner_id=1, instance_id=1, component_id=10, medium_id=100, domain_key=11)
    part = dict(part_id=2, owner_id=1, medium_id=100, alias_medium_id=2**64 - 1, domain_key=11, backend_instance_id=0,
                shift=[0, 0, 0], bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0, vertex_offset=0,
                vertex_count=8, triangle_offset=0, triangle_count=12)
    full = dict(relations, owners=[owner], parts=[part], vertices=request["vertices"], triangles=request["triangles"])

    def named(fn, name):
        fn.__name__ = name
        return fn

    build = vx._build_turbid_domain_embree
    mutate(build, dict(scene=s, request=request, config=config))
    mutate(named(lambda **c: build(s, request, c), "config"), config)
    mutate(named(lambda **r: build(s, r, config), "request"), request, pairs=150)
    mutate(named(lambda **c: build(s, dict(request, components=[c]), config), "component"), request["components"][0],
           pairs=150)
    batch = vx._build_turbid_domains_embree
    mutate(batch, dict(scene=s, descriptions=[dict(request=request, config=config)], scene_relations=full))
    mutate(named(lambda **r: batch(s, [dict(request=request, config=config)], r), "relations"), full, pairs=100)
    mutate(named(lambda **o: batch(s, [dict(request=request, config=config)], dict(full, owners=[o])), "owner"), owner)
    mutate(named(lambda **p: batch(s, [dict(request=request, config=config)], dict(full, parts=[p])), "part"), part,
           pairs=150)
    mutate(vx._extend_turbid_samples_embree, dict(scene=s, domain_id=domain_id, config=sampling_config(budget=6)))
    mutate(vx._preflight_turbid_sampling_embree, dict(scene=s, config=config))
    for fn in (vx._turbid_domain_revisions_embree, vx._debug_turbid_domain_samples_embree):
        mutate(named(lambda scene, value, fn=fn: fn(scene, value), fn.__name__), dict(scene=s, value=domain_id))
    mutate(by_position(vx._set_turbid_commit_failure_embree), dict(scene=s, stage="upload:1"))
    vx._set_turbid_commit_failure_embree(s, "")
    for fn in (vx._debug_turbid_residency_embree, vx._debug_turbid_scene_relations_embree):
        mutate(named(lambda scene, fn=fn: fn(scene), fn.__name__), dict(scene=s))


def fuzz_turbid_states_fields():
    from test_turbid_states_fields import BUDGET, TEMPERATURE, scene_with_domain, state_dict, temperatures

    def named(fn, name):
        fn.__name__ = name
        return fn

    def positional(fn):
        # The Turbid state and field functions take their arguments by position, in the base dict's order.
        return named(lambda **kw: fn(*kw.values()), fn.__name__)

    s, d, n = scene_with_domain()
    state = temperatures(n)
    mutate(positional(vx._build_turbid_state_embree), dict(scene=s, domain_id=d, state=state))
    mutate(named(lambda **st: vx._build_turbid_state_embree(s, d, st), "state"), state)
    mutate(named(lambda **side: vx._build_turbid_state_embree(s, d, dict(state, sunlit=side)), "sunlit"),
           state_dict(n)["sunlit"], pairs=100)
    # Tokens made after the builds above: each build that succeeded made the earlier tokens stale.
    token = vx._build_turbid_state_embree(s, d, state)
    pool = vx._debug_turbid_domain_samples_embree(s, d)
    aggregate = vx._aggregate_turbid_state_embree
    mutate(positional(aggregate), dict(scene=s, token=token, fields=["temperature"], diagnostics="samples",
                                       sample_ids=[int(i) for i in pool["sample_id"][:2]]))
    mutate(named(lambda **t: aggregate(s, t, ["gs"], "components", None), "token"), token, pairs=100)
    mutate(positional(vx._test_turbid_weighted_reduction_embree),
           dict(scene=s, values=[1.0, 2.0], weights=[1.0, 1.0]))
    mutate(positional(vx._build_turbid_field_embree),
           dict(scene=s, token=token, channels=TEMPERATURE, budget=BUDGET))
    mutate(named(lambda **c: vx._build_turbid_field_embree(s, token, c, BUDGET), "channels"), TEMPERATURE)
    field = vx._build_turbid_field_embree(s, token, TEMPERATURE, BUDGET)
    p, q = pool["position"][:2], pool["normal"][:2]  # points on the leaves: the lookups find populated cells
    mutate(vx._lookup_turbid_field_embree, dict(manager=s, token=field, positions=p, normals=q, kind="source",
                                                owner_ids=None, medium_ids=None, resolved_alias_medium_ids=None))
    mutate(named(lambda **t: vx._lookup_turbid_field_embree(s, t, p, q, "source"), "field_token"), field, pairs=100)
    mutate(positional(vx._debug_turbid_field_embree), dict(scene=s, token=field))
    # The sources take the tokens of energy-balance and physiology states (a token's stage is part of its identity).
    from test_turbid_processes import energy_contract, physiology_contract, radiation_contract, scene_and_domain

    ps, pd, comp = scene_and_domain(budget=8)

    def physiology():
        radiation = vx._execute_turbid_radiation_field_embree(ps, pd, radiation_contract(comp))["state_token"]
        return vx._execute_turbid_static_physiology_embree(ps, pd, physiology_contract(radiation))["state_token"]

    energy = vx._execute_turbid_energy_balance_embree(ps, pd, energy_contract(physiology(), rays_per_sample=2,
                                                                               max_iterations=3))["state_token"]
    mutate(positional(vx._build_turbid_thermal_source_embree),
           dict(scene=ps, token=energy, wavelengths=np.float32([8e3, 1e4]), emissivity=np.float32([0.9]),
                budget=BUDGET))
    mutate(positional(vx._build_turbid_sif_source_embree),
           dict(scene=ps, token=physiology(), emission=np.float32([740]), excitation=np.float32([550, 850]),
                front=np.ones((1, 2), np.float32), back=np.ones((1, 2), np.float32), budget=BUDGET))
    for fn in (vx._debug_turbid_state_residency_embree, vx._debug_turbid_field_residency_embree):
        mutate(named(lambda scene, fn=fn: fn(scene), fn.__name__), dict(scene=s))


def fuzz_turbid_processes():
    from test_turbid_processes import energy_contract, physiology_contract, radiation_contract, scene_and_domain

    def named(fn, name):
        fn.__name__ = name
        return fn

    s, d, comp = scene_and_domain(budget=8)
    unbuilt, d2, _ = scene_and_domain(budget=8, build=False)
    radiation = vx._execute_turbid_radiation_field_embree
    for scene, domain in ((s, d), (unbuilt, d2)):
        mutate(named(lambda **c: radiation(scene, domain, c), "radiation_contract"), radiation_contract(comp))
        mutate(named(lambda **o: radiation(scene, domain, radiation_contract(comp, owners=[o])), "radiation_owner"),
               radiation_contract(comp)["owners"][0])
    mutate(named(lambda **a: radiation(*a.values()), "radiation_args"),
           dict(scene=s, domain_id=d, contract=radiation_contract(comp)))
    token = radiation(s, d, radiation_contract(comp))["state_token"]
    physiology = vx._execute_turbid_static_physiology_embree
    energy = vx._execute_turbid_energy_balance_embree

    # Every process call reads a radiation token of its own: a process that commits makes the token it read stale.
    def fresh(**contract):
        return radiation(s, d, radiation_contract(comp, **contract))["state_token"]

    def renew(mutated, base, new):
        # A mutated token with its unmutated entries from a fresh one.
        return {k: new[k] if k in base and (v is base[k] or type(v) is type(base[k]) and isinstance(v, (int, str))
                                            and v == base[k]) else v for k, v in mutated.items()}

    mutate(named(lambda **c: physiology(s, d, dict(c, radiation_token=fresh()) if c["radiation_token"] is token else c),
                 "physiology_contract"), physiology_contract(token))
    mutate(named(lambda **o: physiology(s, d, dict(physiology_contract(fresh()), owners=[o])), "physiology_owner"),
           physiology_contract(token)["owners"][0])
    mutate(named(lambda **t: physiology(s, d, physiology_contract(renew(t, token, fresh()))), "radiation_token"), token)
    token = fresh(workflow_revision=99)
    base = energy_contract(token, rays_per_sample=2, max_iterations=3)
    mutate(named(lambda **c: energy(s, d, dict(c, source_token=fresh(workflow_revision=99))
                                    if c["source_token"] is token else c), "energy_contract"), base)
    mutate(named(lambda **o: energy(s, d, dict(base, source_token=fresh(workflow_revision=99), owners=[o])),
                 "energy_owner"), base["owners"][0])
    from test_joint_thermo_physiology import joint_request, leaf_scene
    js, jd = leaf_scene()
    joint = vx._execute_joint_thermo_physiology_embree
    base = joint_request(jd, max_iterations=3, rays_per_element=2)
    mutate(named(lambda **r: joint(js, r), "joint_request"), base)
    mutate(named(lambda **m: joint(js, dict(base, microclimate=m)), "joint_microclimate"), base["microclimate"])
    mutate(named(lambda **a: joint(*a.values()), "joint_args"), dict(scene=js, request=base))
    mutate(named(lambda **a: vx._test_passive_source_contract_embree(*a.values()), "passive_source"),
           dict(scene=s, mode=1, reflected=0.1, exitance=100.0, fluorescence=0.5))


def fuzz_turbid_sampling():
    import turbid_shapes as ts

    v, t = ts.cube()
    comp = ts.component(1, v)
    request = ts.description(v, t, [comp])
    mutate(vx._debug_turbid_samples_embree, dict(scene=vx.EmbreeSceneManager(), request=request, quality="preview",
                                                 seed=1, sample_budget=16, max_candidates=0))

    def with_request(**r):
        return vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), r, "preview", 1, 16)

    def with_component(**c):
        return vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), ts.description(v, t, [c]), "preview", 1, 16)

    with_request.__name__ = with_component.__name__ = "_debug_turbid_samples_embree"
    mutate(with_request, dict(request, component_vertex_offsets=[0, 8], component_triangle_offsets=[0, 12],
                              overlap_offsets=[0, 0], overlap_medium_ids=[], domain_revision=1), pairs=150)
    mutate(with_component, dict(comp, sidedness=1, closed_orientation=1, property_ids=[1, 2, 3, 4]), pairs=150)


def fuzz_vulkan(shader):
    ctx = vulkan_context()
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
        mutate(s.update_instance_transform, dict(instance_id=1, transform=np.eye(3, 4, dtype=np.float32).ravel()))
        mutate(s.add_instances_xform, dict(mesh_id=1, transforms=np.eye(3, 4, dtype=np.float32).reshape(1, 12)))
        mutate(s.add_instances_xform, dict(mesh_id=1, transforms=np.eye(3, 4).reshape(1, 12)))
        mutate(s.add_mesh, dict(vertices=FAR_VERTICES.tolist(), normals=np.zeros((0, 3), np.float32),
                                indices=np.array([[0, 1, 2]], np.int32), material_id=0))
        mutate(s.update_spectral_params, dict(offset=0, parameters=np.ones(2, np.float32)))
        mutate(s.add_instance, dict(mesh_id=1, x=0.0, y=0.0, z=0.0, scale=1e-20), pairs=20)
        for t in TRANSFORMS:
            call(s.add_instance_xform, dict(mesh_id=1, transform=t), "transform")
        fuzz_vulkan_backward(s, variant)
        for step in (s.build, s.refit_ias, lambda: s.trace_closest(o, d)):
            try:
                step()
            except Exception:
                pass
        sweep_members(s)
    sweep_members(ctx)
    call(vx.list_vulkan_devices, {}, "list")


def fuzz_vulkan_photons(shader):
    """Flux, radiation field and LiDAR on plain, canopy, Turbid, unbuilt and inconsistent Vulkan scenes."""
    import functools

    import scenes

    ctx = vulkan_context()
    make = functools.partial(vx.VulkanSceneManager, ctx, shader)
    up = np.array([0, 0, 1], np.float32)
    turbid = scenes.turbid_layer(1.0, make_scene=make)
    odd = ground_scene(reflectance=(0.3, 0.6), build=False, make_scene=make)
    odd.add_material(13, 10**6)  # spectral block far outside the buffer
    odd.build()
    for s in (ground_scene(reflectance=(0.3, 0.6), sky=(10.0, 20.0), make_scene=make),
              canopy_scene(bands=2, make_scene=make), turbid, odd, make()):
        mutate(s.simulate_flux, dict(nx=2, ny=2, num_photons=50, num_bands=2, prob_sun=0.5, max_bounces=1,
                                     max_depth=4, rr_depth=1, decompose=True, progress=None), pairs=30)
        mutate(s.simulate_forward_radiation, dict(nx=2, ny=2, layer_heights=np.array([0, 1, 2], np.float32),
                                                  num_photons=50, num_bands=2, per_leaf=True, prob_sun=0.5,
                                                  max_depth=4, rr_depth=1, terrain_instance_id=0, decompose=True,
                                                  progress=None), pairs=30)
        for direct in (False, True):
            mutate(s.simulate_lidar, dict(pulse_origins=np.array([5, 5, 10], np.float32), pulse_directions=-up,
                                          num_pulses=1, beam_samples_per_dim=2, range_resolution=0.5, max_range=30.0,
                                          num_wavelengths=1, direct_mode=direct), pairs=30)


def fuzz_vulkan_reverse(shader):
    """Energy-balance radiation (single band and multiband), the microwave wavefront and the Turbid-leaf reverse
    transport on cluster, Turbid-crown, unbuilt and empty scenes."""
    import functools

    import scenes

    ctx = vulkan_context()
    make = functools.partial(vx.VulkanSceneManager, ctx, shader)
    unbuilt = scenes.leaf_cluster(make_scene=make)
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    warm = scenes.leaf_cluster(make_scene=make)
    warm.set_primitive_temperatures(np.full(warm.n_primitives(), 300.0, np.float32))
    for s in (scenes.leaf_cluster(make_scene=make), warm, unbuilt, make()):
        P = max(s.n_primitives(), 1)
        two = np.ones(2, np.float32)
        mutate(s.run_energy_balance_gpu, dict(band_type=0, n_samples=4, sun_irradiance=500.0,
                                              sky_diffuse_radiance=20.0, sky_lw_radiance=300.0, sun_dir_x=0.3,
                                              sun_dir_y=0.0, sun_dir_z=0.9, two_sided=True,
                                              sw_albedos=np.full(P, 0.3, np.float32)), pairs=30)
        mutate(s.run_energy_balance_multiband_gpu,
               dict(n_bands=2, n_samples=4, sun_irradiance=two, sky_diffuse_radiance=two, sun_dir_x=0.3,
                    sun_dir_y=0.0, sun_dir_z=0.9, two_sided=True, sw_albedos=np.full(2 * P, 0.3, np.float32),
                    sky_directional_table=np.ones((2, 16, 32), np.float32), max_depth=3,
                    sw_reflectance=np.full(2 * P, 0.3, np.float32), sw_back_reflectance=np.full(2 * P, 0.2, np.float32),
                    sw_transmittance=np.full(2 * P, 0.2, np.float32)), pairs=40)
        rays = np.array([[0, 0, 5, 1], [0.3, 0.2, 5, 1]], np.float32)
        down = np.array([[0, 0, -1, 0], [0.1, 0, -1, 0]], np.float32)
        mutate(s.run_microwave_wavefront,
               dict(active_mode=True, max_depth=2, air_temperature=280.0, atmosphere_tau=0.01, soil_count=1,
                    vegetation_count=1, trunk_count=1, response_table_size=3, origins=rays, directions=down,
                    material_map=np.array([0, 2], np.int32), passive_soil_table=np.ones(12, np.float32),
                    active_soil_table=np.ones(12, np.float32), smooth_soil_table=np.ones(6, np.float32),
                    vegetation_parameters=np.ones(8, np.float32),
                    trunk_parameters=np.array([0.1, 5, 0.5, 290, 0, 0, 1, 1.4e9], np.float32),
                    trunk_response_table=np.ones(12, np.float32),
                    trunk_dihedral_scattering=np.zeros(0x20200, np.float32),
                    dihedral_ground_table=np.ones(6, np.float32), lut_info=np.zeros(16, np.int32),
                    mueller_lut=np.zeros(0, np.float32), cosine_cdf=np.zeros(0, np.float32),
                    azimuth_cdf=np.zeros(0, np.float32)), pairs=40)
    turbid = scenes.canopy(2, 2, sphere_subdiv=1, pixels=4, bands=2, turbid_crowns=True, make_scene=make)[0]
    for s in (turbid, unbuilt, make()):
        I = max(s.num_instances(), 1)
        M = max(s.num_optical_turbid_media(), 1)
        mutate(s.run_turbid_leaf_rrt_gpu,
               dict(positions=np.array([[2, 2, 3], [6, 2, 3], [2, 6, 100]], np.float32),
                    normals=np.array([[0, 0, 1], [1, 0, 0], [0, 0, 0]], np.float32),
                    medium_ids=np.array([0, 0, 5], np.int32), instance_ids=np.array([2, 4, -1], np.int32),
                    active_medium_offsets=np.array([0, 1, 1, 2], np.int32), active_medium_ids=np.array([0, 9], np.int32),
                    active_instance_ids=np.array([2, 2], np.int32), n_bands=2, rays_per_sample=2, max_depth=4,
                    sun_irradiance=np.ones(2, np.float32), sky_diffuse_radiance=np.ones(2, np.float32),
                    sky_directional_table=np.ones((2, 16, 32), np.float32),
                    medium_reflectance=np.full((M, 2), 0.3, np.float32),
                    medium_back_reflectance=np.full((M, 2), 0.3, np.float32),
                    medium_transmittance=np.full((M, 2), 0.2, np.float32), thermal_mode=True,
                    instance_lw_radiance=np.ones(I, np.float32), instance_emissivity=np.full(I, 0.9, np.float32),
                    sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=0.9), pairs=40)


def fuzz_vulkan_processes(shader):
    """The Vulkan process chain: leaf processes on an empty scene, the closures on a leaf cluster, an unbuilt
    scene and an empty one."""
    import test_physiology as tp
    import test_physiology_sif as ts

    ctx = vulkan_context()
    scene = vx.VulkanSceneManager(ctx, shader)
    cases = [(vx.solve_physiology_vulkan, tp.physiology_request()),
             (vx.solve_physiology_vulkan, tp.physiology_request(dynamic=True)),
             (vx.execute_photosynthesis_process_static_vulkan, tp.static_request()),
             (vx.finalize_sif_process_vulkan, ts.finalization_request()),
             (vx.assemble_sif_source_vulkan, ts.assembly_request())]
    for fn, base in cases:
        def with_request(fn=fn, **request):
            return fn(scene, request)
        with_request.__name__ = fn.__name__
        mutate(with_request, base, pairs=150)
    import functools

    import scenes
    import test_cpu_energy_closures as tc

    make = functools.partial(vx.VulkanSceneManager, ctx, shader)
    unbuilt = scenes.leaf_cluster(n_leaves=3, make_scene=make)
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    for s in (scenes.leaf_cluster(n_leaves=3, make_scene=make), unbuilt, make()):
        n = max(s.n_primitives(), 3)
        coupled = [(vx.execute_energy_balance_process_vulkan,
                    tc.eb_request(np.array([0, 0] + [1] * (n - 2), np.int32), n_samples=4, max_iterations=6)),
                   (vx.execute_photosynthesis_process_dynamic_vulkan,
                    tc.dynamic_request(n, [0, 0] + [1] * (n - 2), True, n_samples=4, max_iterations=4,
                                       physiology_max_iterations=20))]
        for fn, base in coupled:
            def on_scene(fn=fn, s=s, **request):
                return fn(s, request)
            on_scene.__name__ = fn.__name__
            mutate(on_scene, base, pairs=60)


def fuzz_vulkan_turbid(shader):
    """The Vulkan Turbid sampler: mutated arguments, descriptions and components, bad shader files, then a
    normal call that must still give the CPU sampler's samples."""
    import os
    import tempfile

    import turbid_shapes as ts

    ctx = vulkan_context()
    scene = vx.VulkanSceneManager(ctx, shader)
    sampler = os.path.join(os.path.dirname(shader), "turbid_sampling.spv")
    v, t = ts.cube()
    comp = ts.component(1, v)
    request = ts.description(v, t, [comp])
    mutate(vx._debug_turbid_samples_vulkan, dict(context=ctx, scene=scene, shader_path=sampler, request=request,
                                                 quality="preview", seed=1, sample_budget=16, max_candidates=0))

    def with_request(**r):
        return vx._debug_turbid_samples_vulkan(ctx, scene, sampler, r, "preview", 1, 16)

    def with_component(**c):
        return vx._debug_turbid_samples_vulkan(ctx, scene, sampler, ts.description(v, t, [c]), "preview", 1, 16)

    with_request.__name__ = with_component.__name__ = "_debug_turbid_samples_vulkan"
    mutate(with_request, dict(request, component_vertex_offsets=[0, 8], component_triangle_offsets=[0, 12],
                              overlap_offsets=[0, 0], overlap_medium_ids=[], domain_revision=1), pairs=60)
    mutate(with_component, dict(comp, sidedness=1, closed_orientation=1, property_ids=[1, 2, 3, 4]), pairs=60)
    with tempfile.TemporaryDirectory() as d:
        for name, data in (("empty", b""), ("short", b"\x03\x02\x23\x07" * 4), ("odd", b"\x03\x02\x23\x07" * 5 + b"xx"),
                           ("magic", b"\x00" * 20), ("header", b"\x03\x02\x23\x07" + b"\x00" * 60)):
            path = os.path.join(d, name + ".spv")
            with open(path, "wb") as f:
                f.write(data)
            call(vx._debug_turbid_samples_vulkan, dict(context=ctx, scene=scene, shader_path=path, request=request,
                                                       quality="preview", seed=1), f"shader {name}")
    got = vx._debug_turbid_samples_vulkan(ctx, scene, sampler, request, "preview", 1, 16)["payload"]
    want = vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), request, "preview", 1, 16)["payload"]
    assert all(np.array_equal(got[k], want[k]) for k in ("sample_id", "position", "normal")), "samples changed"
    fuzz_vulkan_turbid_domains(ctx, shader, sampler)
    fuzz_vulkan_turbid_processes(ctx, shader, sampler)


def fuzz_vulkan_turbid_processes(ctx, shader, sampler):
    """The Vulkan Turbid processes: mutated contracts, owners, tokens and arguments on a built and an unbuilt
    scene, then every process fault stage armed before each process, each followed by a normal chain."""
    from test_turbid_processes import energy_contract, physiology_contract, radiation_contract
    from test_turbid_processes_vulkan import box_scene
    from turbid_shapes import boxes_domain, sampling_config

    def named(fn, name):
        fn.__name__ = name
        return fn

    def scene_and_domain(build=True):
        s = box_scene(vx.VulkanSceneManager(ctx, shader), build=build)
        request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=2.0)
        d = vx._build_turbid_domain_vulkan(ctx, s, sampler, request, sampling_config(budget=8, per_cell=64))
        return s, d["domain_id"], request["components"][0]

    s, d, comp = scene_and_domain()
    unbuilt, d2, _ = scene_and_domain(build=False)
    radiation = vx._execute_turbid_radiation_field_vulkan
    physiology = vx._execute_turbid_static_physiology_vulkan
    energy = vx._execute_turbid_energy_balance_vulkan
    for scene, domain in ((s, d), (unbuilt, d2)):
        mutate(named(lambda **c: radiation(scene, domain, c), "radiation_contract"), radiation_contract(comp), pairs=40)
        mutate(named(lambda **o: radiation(scene, domain, radiation_contract(comp, owners=[o])), "radiation_owner"),
               radiation_contract(comp)["owners"][0], pairs=40)
    mutate(named(lambda **a: radiation(*a.values()), "radiation_args"),
           dict(scene=s, domain_id=d, contract=radiation_contract(comp)), pairs=30)
    token = radiation(s, d, radiation_contract(comp))["state_token"]
    mutate(named(lambda **c: physiology(s, d, c), "physiology_contract"), physiology_contract(token), pairs=40)
    mutate(named(lambda **o: physiology(s, d, dict(physiology_contract(token), owners=[o])), "physiology_owner"),
           physiology_contract(token)["owners"][0], pairs=40)
    mutate(named(lambda **t: physiology(s, d, physiology_contract(t)), "radiation_token"), token, pairs=40)
    token = radiation(s, d, radiation_contract(comp, workflow_revision=99))["state_token"]
    base = energy_contract(token, rays_per_sample=2, max_iterations=2)
    mutate(named(lambda **c: energy(s, d, c), "energy_contract"), base, pairs=40)
    mutate(named(lambda **o: energy(s, d, dict(base, owners=[o])), "energy_owner"), base["owners"][0], pairs=40)
    mutate(named(lambda **a: vx._test_passive_source_contract_vulkan(*a.values()), "passive_source"),
           dict(scene=s, mode=1, reflected=0.1, exitance=100.0, fluorescence=0.5), pairs=30)
    stages = ["state_packaging", "derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"]
    for k, stage in enumerate(stages):
        for process in ("radiation", "physiology", "energy"):
            rad = radiation(s, d, radiation_contract(comp, workflow_revision=100 + k))["state_token"]
            calls = {"radiation": lambda: radiation(s, d, radiation_contract(comp, workflow_revision=200 + k)),
                     "physiology": lambda: physiology(s, d, physiology_contract(rad)),
                     "energy": lambda: energy(s, d, energy_contract(rad, rays_per_sample=2, max_iterations=2))}
            vx._set_turbid_commit_failure_vulkan(s, stage)
            call(named(lambda **_: calls[process](), process), {}, f"armed {stage}")
            vx._set_turbid_commit_failure_vulkan(s, "")
            phys = physiology(s, d, physiology_contract(rad))["state_token"]
            energy(s, d, energy_contract(phys, rays_per_sample=2, max_iterations=2))
            vx._debug_turbid_state_residency_vulkan(s)
    from test_joint_thermo_physiology import joint_request
    from test_joint_thermo_physiology_vulkan import make_vk_leaf_scene
    js, jd = make_vk_leaf_scene(ctx, shader)
    joint = vx._execute_joint_thermo_physiology_vulkan
    base = joint_request(jd, max_iterations=2, rays_per_element=2)
    mutate(named(lambda **r: joint(js, r), "joint_request"), base, pairs=40)
    mutate(named(lambda **m: joint(js, dict(base, microclimate=m)), "joint_microclimate"), base["microclimate"],
           pairs=20)
    mutate(named(lambda **a: joint(*a.values()), "joint_args"), dict(scene=js, request=base), pairs=20)
    request = boxes_domain([(5.0, 5.0, 0.0, 6.0, 6.0, 1.0)], key=9, density=1.5)
    for k, stage in enumerate(("packaging", "allocation:1", "upload:2", "table_replace")):
        # A domain re-sampling that fails between solves leaves the domain resident for the next solve.
        vx._set_turbid_commit_failure_vulkan(js, stage)
        call(vx._build_turbid_domain_vulkan, dict(context=ctx, scene=js, artifact=sampler, request=request,
                                                  config=sampling_config(budget=24, seed=20 + k)), f"armed {stage}")
        vx._set_turbid_commit_failure_vulkan(js, "")
        joint(js, base)


def fuzz_vulkan_turbid_domains(ctx, shader, sampler):
    """The Vulkan domain functions: mutated arguments, then every fault stage armed before a build, each
    followed by normal builds, extensions and diagnostics that must still work."""
    from turbid_shapes import boxes_domain, sampling_config

    scene = vx.VulkanSceneManager(ctx, shader)
    request, config = boxes_domain(((0.0, 0.0, 0.0, 1.0, 1.0, 1.0),), key=11), sampling_config()
    mutate(vx._build_turbid_domain_vulkan, dict(context=ctx, scene=scene, artifact=sampler, request=request,
                                                config=config), pairs=40)
    mutate(vx._build_turbid_domains_vulkan, dict(context=ctx, scene=scene, artifact=sampler,
                                                 descriptions=[dict(request=request, config=config)],
                                                 scene_relations=None), pairs=40)
    # Only a batch build makes the scene relations the fields below need; a mutated batch seldom succeeds.
    vx._build_turbid_domains_vulkan(ctx, scene, sampler, [dict(request=request, config=config)])
    did = vx._build_turbid_domain_vulkan(ctx, scene, sampler, request, config)["domain_id"]
    mutate(vx._extend_turbid_samples_vulkan, dict(context=ctx, scene=scene, artifact=sampler, domain_id=did,
                                                  config=sampling_config(budget=20)), pairs=40)
    for fn in (vx._turbid_domain_revisions_vulkan, vx._debug_turbid_domain_samples_vulkan):
        mutate(by_position(fn), dict(scene=scene, domain_id=did), pairs=10)
    for fn in (vx._debug_turbid_residency_vulkan, vx._debug_turbid_scene_relations_vulkan):
        mutate(by_position(fn), dict(scene=scene), pairs=5)
    mutate(vx._preflight_turbid_sampling_vulkan, dict(scene=scene, config=config), pairs=20)
    mutate(by_position(vx._debug_vulkan_pipelines_made), dict(context=ctx), pairs=5)
    mutate(by_position(vx._set_turbid_commit_failure_vulkan), dict(scene=scene, stage="upload:1"), pairs=10)
    vx._set_turbid_commit_failure_vulkan(scene, "")
    for seed, stage in enumerate(["packaging", "derived_prune_stage", "allocation:1", "allocation:2", "upload:1",
                                  "upload:2", "table_stage", "table_replace", "removal", "allocation:0", "x"]):
        vx._set_turbid_commit_failure_vulkan(scene, stage)
        changed = sampling_config(seed=seed + 10)
        call(vx._build_turbid_domain_vulkan, dict(context=ctx, scene=scene, artifact=sampler, request=request,
                                                  config=changed), f"armed {stage}")
        vx._set_turbid_commit_failure_vulkan(scene, "")
        did = vx._build_turbid_domain_vulkan(ctx, scene, sampler, request, changed)["domain_id"]
        vx._extend_turbid_samples_vulkan(ctx, scene, sampler, did, sampling_config(seed=seed + 10, budget=24))
        vx._debug_turbid_domain_samples_vulkan(scene, did)
        vx._debug_turbid_residency_vulkan(scene)
    from test_turbid_states_fields import temperatures

    n = vx._turbid_domain_revisions_vulkan(scene, did)["sample_count"]
    mutate(by_position(vx._build_turbid_state_vulkan), dict(scene=scene, domain_id=did, state=temperatures(n)),
           pairs=40)
    def with_state(**st):
        return vx._build_turbid_state_vulkan(scene, did, st)

    with_state.__name__ = "_build_turbid_state_vulkan"
    mutate(with_state, temperatures(n), pairs=40)
    mutate(by_position(vx._debug_turbid_state_residency_vulkan), dict(scene=scene), pairs=5)
    for k, stage in enumerate(["state_packaging", "derived_prune_stage", "state_allocation:1", "state_allocation:2",
                               "state_upload:1", "state_upload:2", "state_table_stage", "state_table_replace",
                               "state_removal"]):
        vx._set_turbid_commit_failure_vulkan(scene, stage)
        call(by_position(vx._build_turbid_state_vulkan),
             dict(scene=scene, domain_id=did, state=temperatures(n, 280.0 + k)), f"armed {stage}")
        vx._set_turbid_commit_failure_vulkan(scene, "")
        vx._build_turbid_state_vulkan(scene, did, temperatures(n, 280.0 + k))
        vx._debug_turbid_state_residency_vulkan(scene)
    fuzz_vulkan_turbid_aggregation(scene, did, temperatures(n))
    fuzz_vulkan_turbid_fields(scene, did, temperatures(n))


def fuzz_vulkan_turbid_aggregation(scene, did, state):
    """Device aggregation and the weighted-reduction test with mutated arguments, then after every armed state
    fault stage: normal aggregations and reductions must still work."""
    def positional(fn):
        return named(lambda **kw: fn(*kw.values()), fn.__name__)

    def named(fn, name):
        fn.__name__ = name
        return fn

    token = vx._build_turbid_state_vulkan(scene, did, state)
    ids = [int(i) for i in vx._debug_turbid_domain_samples_vulkan(scene, did)["sample_id"][:3]]
    aggregate = vx._aggregate_turbid_state_vulkan
    mutate(positional(aggregate),
           dict(scene=scene, token=token, fields=["temperature", "gs"], diagnostics="samples", sample_ids=ids))
    mutate(positional(aggregate),
           dict(scene=scene, token=token, fields=["apar"], diagnostics="components", sample_ids=None), pairs=30)
    mutate(named(lambda **t: aggregate(scene, t, ["gs"], "components", None), "_aggregate_turbid_state_vulkan"),
           token, pairs=100)
    mutate(positional(vx._test_turbid_weighted_reduction_vulkan),
           dict(scene=scene, values=[1.0, -2.0, 3.5], weights=[1.0, 0.5, 2.0]))
    for k, stage in enumerate(["state_packaging", "state_allocation:2", "state_upload:1", "state_table_replace"]):
        vx._set_turbid_commit_failure_vulkan(scene, stage)
        call(positional(vx._build_turbid_state_vulkan),
             dict(scene=scene, domain_id=did, state=dict(state, p_sun=state["p_sun"] * 0.5)), f"armed {stage}")
        vx._set_turbid_commit_failure_vulkan(scene, "")
        aggregate(scene, token, ["temperature"], "samples", ids)
        aggregate(scene, token, ["an", "temperature"], "components", None)
        vx._test_turbid_weighted_reduction_vulkan(scene, [1.0, 2.0 + k], [1.0, 1.0])
        vx._debug_turbid_state_residency_vulkan(scene)


def fuzz_vulkan_turbid_fields(scene, did, state):
    """Field build, lookup, dump, residency and the source builders with mutated arguments, then after every armed
    field fault stage: normal builds, lookups and dumps must still work."""
    def positional(fn):
        return named(lambda **kw: fn(*kw.values()), fn.__name__)

    def named(fn, name):
        fn.__name__ = name
        return fn

    channels = {"source": "temperature", "direct": "apar", "diffuse": "an"}
    budget = 1 << 24
    token = vx._build_turbid_state_vulkan(scene, did, state)
    field = vx._build_turbid_field_vulkan(scene, token, channels, budget)
    pool = vx._debug_turbid_domain_samples_vulkan(scene, did)
    p, q = pool["position"][:2].copy(), pool["normal"][:2].copy()
    mutate(positional(vx._build_turbid_field_vulkan), dict(scene=scene, token=token, channels=channels, budget=budget))
    mutate(named(lambda **c: vx._build_turbid_field_vulkan(scene, token, c, budget), "channels"), channels)
    field = vx._build_turbid_field_vulkan(scene, token, channels, budget)
    mutate(vx._lookup_turbid_field_vulkan, dict(manager=scene, token=field, positions=p, normals=q, kind="source",
                                                owner_ids=None, medium_ids=None, resolved_alias_medium_ids=None))
    mutate(named(lambda **t: vx._lookup_turbid_field_vulkan(scene, t, p, q, "source"), "field_token"), field,
           pairs=100)
    mutate(positional(vx._debug_turbid_field_vulkan), dict(scene=scene, token=field))
    mutate(named(lambda scene: vx._debug_turbid_field_residency_vulkan(scene), "_debug_turbid_field_residency_vulkan"),
           dict(scene=scene), pairs=5)
    mutate(positional(vx._build_turbid_thermal_source_vulkan),
           dict(scene=scene, token=dict(token, stage="energy_balance"), wavelengths=np.float32([8e3, 1e4]),
                emissivity=np.float32([0.9]), budget=budget))
    mutate(positional(vx._build_turbid_sif_source_vulkan),
           dict(scene=scene, token=dict(token, stage="static_physiology"), emission=np.float32([700]),
                excitation=np.float32([500]), front=np.ones((1, 1), np.float32), back=np.ones((1, 1), np.float32),
                budget=budget))
    for k, stage in enumerate(["field_packaging", "field_allocation:1", "field_allocation:3", "field_upload:2",
                               "field_assembly", "field_table_stage", "field_table_replace", "field_removal"]):
        vx._set_turbid_commit_failure_vulkan(scene, stage)
        call(positional(vx._build_turbid_field_vulkan),
             dict(scene=scene, token=token, channels=channels, budget=budget + 1 + k), f"armed {stage}")
        vx._set_turbid_commit_failure_vulkan(scene, "")
        field = vx._build_turbid_field_vulkan(scene, token, channels, budget + 1 + k)
        vx._lookup_turbid_field_vulkan(scene, field, p, q, "direct")
        vx._debug_turbid_field_vulkan(scene, field)
        vx._debug_turbid_field_residency_vulkan(scene)


def fuzz_optix_turbid(ptx_dir):
    """The NVIDIA Turbid sampler: mutated arguments, descriptions and components, unusable PTX files, then a
    normal call that must still give the CPU sampler's samples."""
    import os
    import tempfile

    import turbid_shapes as ts

    ctx = vx.OptiXContext(0)
    scene = vx.SceneManager(ctx)
    sampler = os.path.join(ptx_dir, "turbid_sampling.ptx")
    v, t = ts.cube()
    comp = ts.component(1, v)
    request = ts.description(v, t, [comp])
    mutate(vx._debug_turbid_samples_optix, dict(context=ctx, scene=scene, ptx_path=sampler, request=request,
                                                quality="preview", seed=1, sample_budget=16, max_candidates=0))

    def with_request(**r):
        return vx._debug_turbid_samples_optix(ctx, scene, sampler, r, "preview", 1, 16)

    def with_component(**c):
        return vx._debug_turbid_samples_optix(ctx, scene, sampler, ts.description(v, t, [c]), "preview", 1, 16)

    with_request.__name__ = with_component.__name__ = "_debug_turbid_samples_optix"
    mutate(with_request, dict(request, component_vertex_offsets=[0, 8], component_triangle_offsets=[0, 12],
                              overlap_offsets=[0, 0], overlap_medium_ids=[], domain_revision=1), pairs=60)
    mutate(with_component, dict(comp, sidedness=1, closed_orientation=1, property_ids=[1, 2, 3, 4]), pairs=60)
    header = ".version 8.0\n.target sm_75\n"
    with tempfile.TemporaryDirectory() as d:
        for name, data in (("empty", ""), ("text", "turbidSamplingCandidates"), ("header", header),
                           ("entry", header + ".entry x()\n"), ("raygen", open(os.path.join(ptx_dir, "miss.ptx")).read()),
                           ("nul", header + "\0.entry turbidSamplingCandidates(")):
            path = os.path.join(d, name + ".ptx")
            with open(path, "w") as f:
                f.write(data)
            call(vx._debug_turbid_samples_optix, dict(context=ctx, scene=scene, ptx_path=path, request=request,
                                                      quality="preview", seed=1), f"ptx {name}")
    got = vx._debug_turbid_samples_optix(ctx, scene, sampler, request, "preview", 1, 16)["payload"]
    want = vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), request, "preview", 1, 16)["payload"]
    assert all(np.array_equal(got[k], want[k]) for k in ("sample_id", "position", "normal")), "samples changed"
    fuzz_optix_turbid_domains(ctx, sampler)
    fuzz_optix_turbid_fields(ctx, sampler)


def fuzz_optix_turbid_domains(ctx, sampler):
    """The NVIDIA domain functions: mutated arguments, then every fault stage armed before a build, each
    followed by normal builds, extensions and diagnostics that must still work."""
    from turbid_shapes import boxes_domain, sampling_config

    def positional(fn):
        # Functions without keyword names get the base dict's values by position.
        wrapped = lambda **kw: fn(*kw.values())  # noqa: E731
        wrapped.__name__ = fn.__name__
        return wrapped

    scene = vx.SceneManager(ctx)
    request, config = boxes_domain(((0.0, 0.0, 0.0, 1.0, 1.0, 1.0),), key=11), sampling_config()
    mutate(vx._build_turbid_domain_optix, dict(context=ctx, scene=scene, artifact=sampler, request=request,
                                               config=config), pairs=40)
    mutate(vx._build_turbid_domains_optix, dict(context=ctx, scene=scene, artifact=sampler,
                                                descriptions=[dict(request=request, config=config)],
                                                scene_relations=None), pairs=40)
    did = vx._build_turbid_domain_optix(ctx, scene, sampler, request, config)["domain_id"]
    mutate(vx._extend_turbid_samples_optix, dict(context=ctx, scene=scene, artifact=sampler, domain_id=did,
                                                 config=sampling_config(budget=20)), pairs=40)
    for fn in (vx._turbid_domain_revisions_optix, vx._debug_turbid_domain_samples_optix):
        mutate(positional(fn), dict(scene=scene, domain_id=did), pairs=10)
    for fn in (vx._debug_turbid_residency_optix, vx._debug_turbid_scene_relations_optix):
        mutate(positional(fn), dict(scene=scene), pairs=5)
    mutate(vx._preflight_turbid_sampling_optix, dict(scene=scene, config=config), pairs=20)
    mutate(positional(vx._set_turbid_commit_failure_optix), dict(scene=scene, stage="upload:1"), pairs=10)
    vx._set_turbid_commit_failure_optix(scene, "")
    for seed, stage in enumerate(["packaging", "derived_prune_stage", "allocation:1", "allocation:2", "upload:1",
                                  "upload:2", "table_stage", "table_replace", "removal", "allocation:0", "x"]):
        vx._set_turbid_commit_failure_optix(scene, stage)
        changed = sampling_config(seed=seed + 10)
        call(vx._build_turbid_domain_optix, dict(context=ctx, scene=scene, artifact=sampler, request=request,
                                                 config=changed), f"armed {stage}")
        vx._set_turbid_commit_failure_optix(scene, "")
        did = vx._build_turbid_domain_optix(ctx, scene, sampler, request, changed)["domain_id"]
        vx._extend_turbid_samples_optix(ctx, scene, sampler, did, sampling_config(seed=seed + 10, budget=24))
        vx._debug_turbid_domain_samples_optix(scene, did)
        vx._debug_turbid_residency_optix(scene)
    from test_turbid_states_fields import temperatures

    n = vx._turbid_domain_revisions_optix(scene, did)["sample_count"]
    mutate(positional(vx._build_turbid_state_optix), dict(scene=scene, domain_id=did, state=temperatures(n)), pairs=40)

    def with_state(**st):
        return vx._build_turbid_state_optix(scene, did, st)

    with_state.__name__ = "_build_turbid_state_optix"
    mutate(with_state, temperatures(n), pairs=40)
    mutate(positional(vx._debug_turbid_state_residency_optix), dict(scene=scene), pairs=5)
    for k, stage in enumerate(["state_packaging", "derived_prune_stage", "state_allocation:1", "state_allocation:2",
                               "state_upload:1", "state_upload:2", "state_table_stage", "state_table_replace",
                               "state_removal"]):
        vx._set_turbid_commit_failure_optix(scene, stage)
        call(positional(vx._build_turbid_state_optix), dict(scene=scene, domain_id=did,
                                                            state=temperatures(n, 280.0 + k)), f"armed {stage}")
        vx._set_turbid_commit_failure_optix(scene, "")
        vx._build_turbid_state_optix(scene, did, temperatures(n, 280.0 + k))
        vx._debug_turbid_state_residency_optix(scene)
    token = vx._build_turbid_state_optix(scene, did, temperatures(n, 300.0))
    ids = list(vx._debug_turbid_domain_samples_optix(scene, did)["sample_id"][:3])
    mutate(positional(vx._aggregate_turbid_state_optix), dict(scene=scene, token=token, fields=["temperature", "apar"],
                                                  diagnostics="samples", sample_ids=ids), pairs=60)
    mutate(positional(vx._test_turbid_weighted_reduction_optix), dict(scene=scene, values=[1.0, 3.0], weights=[1.0, 1.0]),
           pairs=30)
    got = vx._aggregate_turbid_state_optix(scene, token, ["temperature"], "components", None)["groups"]
    assert got and all(np.isfinite(g["fields"]["temperature"]["mean"]) for g in got), "aggregation changed"
    assert vx._test_turbid_weighted_reduction_optix(scene, [1.0, 3.0], [1.0, 1.0])["variance"] == 1.0


def fuzz_optix_turbid_fields(ctx, sampler):
    """The NVIDIA field functions: mutated arguments, then every field commit stage armed before a build, each
    followed by normal builds, lookups and diagnostics that must still work."""
    from test_turbid_states_fields import BUDGET, TEMPERATURE, temperatures
    from turbid_shapes import boxes_domain, sampling_config

    def named(fn, name):
        fn.__name__ = name
        return fn

    def positional(fn):
        return named(lambda **kw: fn(*kw.values()), fn.__name__)

    scene = vx.SceneManager(ctx)
    request = boxes_domain(((0.0, 0.0, 0.0, 1.0, 1.0, 1.0), (2.0, 0.0, 0.0, 3.0, 1.0, 1.0)), key=12)
    h = vx._build_turbid_domains_optix(ctx, scene, sampler, [dict(request=request, config=sampling_config(budget=32))])
    did = h[0]["domain_id"]
    token = vx._build_turbid_state_optix(scene, did, temperatures(h[0]["sample_count"]))
    field = vx._build_turbid_field_optix(scene, token, TEMPERATURE, BUDGET)
    mutate(positional(vx._build_turbid_field_optix), dict(scene=scene, token=token, channels=TEMPERATURE, budget=BUDGET),
           pairs=40)
    mutate(named(lambda **c: vx._build_turbid_field_optix(scene, token, c, BUDGET), "_build_turbid_field_optix"),
           TEMPERATURE, pairs=30)
    field = vx._build_turbid_field_optix(scene, token, TEMPERATURE, BUDGET)
    pool = vx._debug_turbid_domain_samples_optix(scene, did)
    p, q = np.ascontiguousarray(pool["position"][:2]), np.ascontiguousarray(pool["normal"][:2])
    mutate(vx._lookup_turbid_field_optix, dict(manager=scene, token=field, positions=p, normals=q, kind="source",
                                               owner_ids=None, medium_ids=None, resolved_alias_medium_ids=None),
           pairs=60)
    mutate(named(lambda **t: vx._lookup_turbid_field_optix(scene, t, p, q, "source"), "_lookup_turbid_field_optix"),
           field, pairs=60)
    mutate(positional(vx._debug_turbid_field_optix), dict(scene=scene, token=field), pairs=30)
    mutate(positional(vx._debug_turbid_field_residency_optix), dict(scene=scene), pairs=5)
    mutate(positional(vx._build_turbid_thermal_source_optix),
           dict(scene=scene, token=dict(token, stage="energy_balance"), wavelengths=np.float32([8e3, 1e4]),
                emissivity=np.float32([0.9]), budget=BUDGET), pairs=30)
    mutate(positional(vx._build_turbid_sif_source_optix),
           dict(scene=scene, token=dict(token, stage="static_physiology"), emission=np.float32([700]),
                excitation=np.float32([500]), front=np.ones((1, 1), np.float32), back=np.ones((1, 1), np.float32),
                budget=BUDGET), pairs=30)
    stages = ["field_packaging", "field_allocation:1", "field_allocation:2", "field_allocation:3", "field_upload:1",
              "field_upload:2", "field_assembly", "field_table_stage", "field_table_replace", "field_removal"]
    for k, stage in enumerate(stages):
        vx._set_turbid_commit_failure_optix(scene, stage)
        call(positional(vx._build_turbid_field_optix),
             dict(scene=scene, token=token, channels=TEMPERATURE, budget=BUDGET + 1 + k), f"armed {stage}")
        vx._set_turbid_commit_failure_optix(scene, "")
        field = vx._build_turbid_field_optix(scene, token, TEMPERATURE, BUDGET + 1 + k)
        got = vx._lookup_turbid_field_optix(scene, field, p, q, "source")["values"]
        assert np.all(np.isfinite(got)), "field lookup changed"
        vx._debug_turbid_field_optix(scene, field)
        vx._debug_turbid_field_residency_optix(scene)


def fuzz_optix_turbid_processes(ptx_dir):
    """The resident Turbid processes of the NVIDIA lane: mutated contracts, owners, tokens and arguments, then every
    commit fault stage armed before each process, each followed by normal calls."""
    import turbid_shapes as ts
    from test_optix_turbid_processes import REQUEST, leaf_scene
    from test_turbid_processes import energy_contract, physiology_contract, radiation_contract

    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    sampler = os.path.join(ptx_dir, "turbid_sampling.ptx")

    def named(fn, name):
        fn.__name__ = name
        return fn

    def domain(build=True):
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        leaf_scene(s, build)
        request = ts.boxes_domain(**REQUEST)
        h = vx._build_turbid_domain_optix(ctx, s, sampler, request, ts.sampling_config(budget=8, per_cell=64))
        return s, h["domain_id"], request["components"][0]

    s, d, comp = domain()
    unbuilt, d2, _ = domain(build=False)
    radiation = vx._execute_turbid_radiation_field_optix
    physiology = vx._execute_turbid_static_physiology_optix
    energy = vx._execute_turbid_energy_balance_optix
    base = radiation_contract(comp, rays_per_sample=2)
    for scene, did in ((s, d), (unbuilt, d2)):
        mutate(named(lambda **c: radiation(sim, scene, did, c), "optix_radiation_contract"), base)
        mutate(named(lambda **o: radiation(sim, scene, did, dict(base, owners=[o])), "optix_radiation_owner"),
               base["owners"][0])
    mutate(named(lambda **a: radiation(*a.values()), "optix_radiation_args"),
           dict(simulator=sim, scene=s, domain_id=d, contract=base))
    token = radiation(sim, s, d, base)["state_token"]
    mutate(named(lambda **c: physiology(sim, s, d, c), "optix_physiology_contract"), physiology_contract(token))
    mutate(named(lambda **o: physiology(sim, s, d, dict(physiology_contract(token), owners=[o])),
                 "optix_physiology_owner"), physiology_contract(token)["owners"][0])
    mutate(named(lambda **t: physiology(sim, s, d, physiology_contract(t)), "optix_radiation_token"), token)
    mutate(named(lambda **a: physiology(*a.values()), "optix_physiology_args"),
           dict(simulator=sim, scene=s, domain_id=d, contract=physiology_contract(token)), pairs=20)
    token = radiation(sim, s, d, radiation_contract(comp, rays_per_sample=2, workflow_revision=99))["state_token"]
    eb = energy_contract(token, rays_per_sample=2, max_iterations=3)
    mutate(named(lambda **c: energy(sim, s, d, c), "optix_energy_contract"), eb)

    def fresh_energy(**o):  # a new source state per call, so that valid owner rows reach the device solve
        t = radiation(sim, s, d, radiation_contract(comp, rays_per_sample=2))["state_token"]
        return energy(sim, s, d, dict(energy_contract(t, rays_per_sample=2, max_iterations=3), owners=[o]))

    mutate(named(fresh_energy, "optix_energy_owner"), eb["owners"][0])
    mutate(named(lambda **a: energy(*a.values()), "optix_energy_args"),
           dict(simulator=sim, scene=s, domain_id=d, contract=eb), pairs=20)
    mutate(named(lambda **a: vx._test_passive_source_contract_optix(*a.values()), "optix_passive_source"),
           dict(scene=s, mode=1, reflected=0.1, exitance=100.0, fluorescence=0.5))

    from test_joint_thermo_physiology import joint_request
    from test_optix_joint_thermo_physiology import joint_scene
    js, (jd,) = joint_scene(ctx, ptx_dir)
    joint = vx._execute_joint_thermo_physiology_optix
    jbase = joint_request(jd, max_iterations=3, rays_per_element=2)
    mutate(named(lambda **r: joint(sim, js, r), "optix_joint_request"), jbase)
    mutate(named(lambda **m: joint(sim, js, dict(jbase, microclimate=m)), "optix_joint_microclimate"),
           jbase["microclimate"])
    mutate(named(lambda **a: joint(*a.values()), "optix_joint_args"), dict(simulator=sim, scene=js, request=jbase))
    assert joint(sim, js, joint_request(jd))["converged"], "joint solve"

    # Arguments that call the module while they are read: scene and Turbid changes, an armed commit.
    fresh = lambda: radiation(sim, s, d, radiation_contract(comp, rays_per_sample=2))["state_token"]  # noqa: E731
    actions = [lambda: s.build(), lambda: s.set_num_bands(int(RNG.integers(1, 3))), fresh,
               lambda: vx._build_turbid_domain_optix(ctx, s, sampler, ts.boxes_domain(**REQUEST),
                                                     ts.sampling_config(budget=int(RNG.integers(4, 12)), per_cell=64)),
               lambda: vx._set_turbid_commit_failure_optix(s, "state_table_replace")]
    joint_actions = [lambda: js.build(), lambda: js.set_primitive_temperatures(np.full(js.n_primitives(), 300.0,
                                                                                       np.float32))]

    def tables_whole(note):
        for probe in (vx._debug_turbid_residency_optix, vx._debug_turbid_state_residency_optix):
            try:
                probe(s)
            except Exception as e:
                raise SystemExit(f"Turbid tables broken after {note}: {type(e).__name__}: {e}")

    for name, make, acts in [
            ("_execute_turbid_radiation_field_optix",
             lambda: (radiation, [sim, s, d, radiation_contract(comp, rays_per_sample=2)]), actions),
            ("_execute_turbid_static_physiology_optix",
             lambda: (physiology, [sim, s, d, physiology_contract(fresh())]), actions),
            ("_execute_turbid_energy_balance_optix",
             lambda: (energy, [sim, s, d, energy_contract(fresh(), rays_per_sample=2, max_iterations=2)]), actions),
            ("_execute_joint_thermo_physiology_optix", lambda: (joint, [sim, js, jbase]), joint_actions)]:
        fuzz_reentrant_call(name, make, acts, tables_whole, trials=6)
    vx._set_turbid_commit_failure_optix(s, "")
    s.set_num_bands(2)  # the contracts name two bands
    s.build()
    js.build()

    def chain(armed=None, process=None):
        t = radiation(sim, s, d, radiation_contract(comp, rays_per_sample=2))["state_token"]
        steps = [("radiation", lambda: radiation(sim, s, d, radiation_contract(comp, rays_per_sample=2,
                                                                                workflow_revision=7))),
                 ("static_physiology", lambda: physiology(sim, s, d, physiology_contract(t))),
                 ("energy_balance", lambda: energy(sim, s, d, energy_contract(t, rays_per_sample=2, max_iterations=2)))]
        for name, step in steps:
            if name == process:
                vx._set_turbid_commit_failure_optix(s, armed)
                call(named(lambda: step(), "armed_" + name), {}, f"armed {armed}")
                vx._set_turbid_commit_failure_optix(s, "")
                return

    for stage in ["state_packaging", "derived_prune_stage", "state_table_stage", "state_table_replace",
                  "state_removal"]:
        for process in ("radiation", "static_physiology", "energy_balance"):
            chain(stage, process)
            t = radiation(sim, s, d, radiation_contract(comp, rays_per_sample=2))["state_token"]
            p = physiology(sim, s, d, physiology_contract(t))["state_token"]
            out = energy(sim, s, d, energy_contract(p, rays_per_sample=2, max_iterations=2))
            assert all(np.isfinite(g["fields"]["temperature"]["mean"]) for g in out["groups"]), "energy balance"
            vx._debug_turbid_state_residency_optix(s)


def fuzz_optix(ptx_dir):
    """The NVIDIA classes through the host provider."""
    from scenes import bright_leaf_layer, lambertian_plane

    mutate(vx.OptiXContext, dict(device_id=0))
    mutate(vx.device_info, dict(device_id=0))
    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    for variant in range(5):
        if variant == 4:
            s = bright_leaf_layer(pixels=4, make_scene=lambda: vx.SceneManager(ctx))
        else:
            s, _ = lambertian_plane([0.3, 0.6], make_scene=lambda: vx.SceneManager(ctx))
        if variant == 1:
            s.set_num_bands(50)  # bands beyond the spectral buffer
        if variant == 2:
            s.add_material(0, 10**6)
        if variant == 3:
            s.add_instance(0, 1.0, 1.0, 1.0)  # unbuilt
        mutate(sim.simulate, dict(scene=s, spp=2, max_depth=3, max_output_order=1,
                                  outputs=("radiance", "event_aov", "scattering_order", "standard_error")))
        mutate(s.add_instances_xform, dict(mesh_id=0, xforms=np.tile(np.eye(3, 4, dtype=np.float32).ravel(), (2, 1))))
        mutate(s.update_instance_transform, dict(id=0, xform=np.eye(3, 4, dtype=np.float32).ravel()))
        mutate(s.set_primitive_temperatures, dict(temperatures=np.ones(2, np.float32)))
        mutate(s.set_primitive_sif_spectra, dict(spectra=np.ones(4, np.float32), n_sif_bands=2))
        mutate(s.set_sensor, dict(type=0, width=4, height=4, ortho_w=10.0, ortho_h=10.0,
                                  cam_xform=np.eye(4, dtype=np.float32).ravel()))
        mutate(s.set_repetitive, dict(num_repetitions=2, scene_x_size=10.0, scene_y_size=10.0))
        mutate(s.set_optical_turbid_media, dict(leaf_area_density=np.ones(1, np.float32),
                                                leaf_angle_types=np.zeros(1, np.int32),
                                                orientations=np.ones(1, np.int32),
                                                leaf_characteristic_lengths=np.ones(1, np.float32),
                                                material_medium_ids=np.zeros(1, np.int32)))
        mutate(s.set_instance_sif_spectra, dict(spectra=np.ones(2, np.float32), n_sif_bands=2))
        mutate(s.set_thermal_mode, dict(enabled=True, wavelengths=[1000.0]))
        mutate(by_position(s.update_spectral_params), dict(offset=0, parameters=np.ones(2, np.float32)))
        mutate(s.set_hw_sky, dict(spectral_offset=0, sun_x=0.0, sun_y=0.0, sun_z=1.0))
        mutate(by_position(s.update_emitter_direction), dict(direction=np.array([0, 0, 1], np.float32)))
        mutate(s.set_instance_turbid_thermal_state, dict(temperature_sunlit=np.ones(1, np.float32),
                                                         temperature_shaded=np.ones(1, np.float32),
                                                         sunlit_fraction=np.ones(1, np.float32),
                                                         emissivity=np.ones(1, np.float32)))
        mutate(s.set_instance_sif_source_fields, dict(
            spatial_spectra=np.ones(2, np.float32), orientation_spectra=np.ones(2, np.float32),
            joint_spectra=np.ones(4, np.float32), direct_joint_spectra=np.ones(4, np.float32),
            bounds_min=np.zeros(3, np.float32), bounds_max=np.ones(3, np.float32), grid_dims=np.array([2, 1, 1], np.int32),
            n_sif_bands=1, spatial_cell_stride=2, orientation_theta_bins=2, orientation_phi_bins=1))
        mutate(s.add_mesh, dict(vertices=np.zeros((3, 3), np.float32), normals=np.zeros((0, 3), np.float32),
                                indices=np.array([[0, 1, 2]], np.int32), material_id=0))
        mutate(s.add_mesh, dict(vertices=FAR_VERTICES, normals=np.zeros((0, 3), np.float32),
                                indices=np.array([[0, 1, 2]], np.int32), material_id=0))
        mutate(s.add_instances_xform, dict(mesh_id=0, xforms=np.tile(np.eye(3, 4).ravel(), (2, 1))))
        for t in TRANSFORMS[-5:]:
            call(s.add_instance_xform, dict(mesh_id=0, xform=t), "transform")
            call(s.update_instance_transform, dict(id=0, xform=t), "transform")
        for step in (s.build, s.refit_ias, s.build_reuse_gas, lambda: sim.simulate(s, spp=1), s.clear_for_reuse,
                     s.build_reuse_gas, lambda: sim.simulate(s, spp=1)):
            try:
                step()
            except Exception:
                pass
        sweep_members(s)
    sweep_members(ctx)
    sweep_members(sim)


def fuzz_optix_photons(ptx_dir):
    """Forward, BRF and flux photons and LiDAR on plain, canopy, Turbid, unbuilt and inconsistent NVIDIA scenes;
    energy-balance radiation with and without the per-primitive tables."""
    import scenes

    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    make = lambda: vx.SceneManager(ctx)  # noqa: E731
    odd = ground_scene(reflectance=(0.3, 0.6), build=False, make_scene=make)
    odd.add_material(13, 10**6)  # spectral block far outside the buffer
    odd.build()
    for s in (ground_scene(reflectance=(0.3, 0.6), sky=(10.0, 20.0), make_scene=make),
              canopy_scene(bands=2, make_scene=make), scenes.turbid_layer(1.0, make_scene=make), odd, make()):
        mutate(sim.simulate_flux, dict(scene=s, nx=2, ny=2, num_photons=50, num_bands=2, prob_sun=0.5, max_bounces=1,
                                       max_depth=4, rr_depth=1, decompose=True, progress=None), pairs=30)
        mutate(sim.simulate_forward, dict(scene=s, nx=2, ny=2, layer_heights=np.array([0, 1, 2], np.float32),
                                          num_photons=50, num_bands=2, per_leaf=True,
                                          brf_directions=np.array([0, 0, 1, 0.5, 0, 0.8], np.float32), num_brf_dirs=2,
                                          prob_sun=0.5, max_depth=4, terrain_instance_id=0, track_incident=True,
                                          decompose=True, progress=None), pairs=30)
        for direct in (False, True):
            mutate(sim.simulate_lidar, dict(scene=s, pulse_origins=np.array([5, 5, 10, 2, 2, 10], np.float32),
                                            pulse_directions=np.array([0, 0, -1, 0.1, 0, -1], np.float32),
                                            num_pulses=2, beam_samples_per_dim=2, range_resolution=0.5,
                                            max_range=30.0, num_wavelengths=2, direct_mode=direct), pairs=30)
    for populate in (True, False):
        def make_eb():
            s = vx.SceneManager(ctx)
            s.set_populate_primitive_soa(populate)
            return s
        s = scenes.leaf_cluster(make_scene=make_eb)
        P = s.n_primitives()
        mutate(sim.run_energy_balance, dict(scene=s, band_type=0, n_samples=4, sun_irradiance=500.0,
                                            sky_diffuse_radiance=20.0, sky_lw_radiance=300.0, sun_dir_x=0.3,
                                            sun_dir_y=0.0, sun_dir_z=0.9, two_sided=True,
                                            sw_albedos=np.full(P, 0.3, np.float32)), pairs=30)
        mutate(sim.run_energy_balance_multiband, dict(
            scene=s, n_bands=2, n_samples=4, max_depth=3, sun_irradiance=np.array([500, 300], np.float32),
            sky_diffuse_radiance=np.array([20, 10], np.float32), sky_directional_table=np.ones((2, 16, 32), np.float32),
            sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=0.9, two_sided=True, sw_albedos=np.full(2 * P, 0.3, np.float32),
            sw_reflectance=np.full(2 * P, 0.2, np.float32), sw_back_reflectance=np.full(2 * P, 0.2, np.float32),
            sw_transmittance=np.full(2 * P, 0.1, np.float32)), pairs=30)


def fuzz_optix_reverse(ptx_dir):
    """Turbid-leaf reverse transport on Turbid, plain, unbuilt and empty NVIDIA scenes."""
    import scenes

    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    make = lambda: vx.SceneManager(ctx)  # noqa: E731
    turbid = scenes.canopy(2, 2, sphere_subdiv=1, pixels=4, bands=2, turbid_crowns=True, make_scene=make)[0]
    unbuilt = scenes.canopy(1, 1, sphere_subdiv=1, pixels=4, bands=2, turbid_crowns=True, make_scene=make)[0]
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    for s in (turbid, unbuilt, ground_scene(reflectance=(0.3, 0.6), make_scene=make), make()):
        I = max(s.num_instances(), 1)
        M = max(s.num_optical_turbid_media(), 1)
        mutate(sim.run_turbid_leaf_rrt,
               dict(scene=s, positions=np.array([[2, 2, 3], [6, 2, 3], [2, 6, 100]], np.float32),
                    normals=np.array([[0, 0, 1], [1, 0, 0], [0, 0, 0]], np.float32),
                    medium_ids=np.array([0, 0, 5], np.int32), instance_ids=np.array([2, 4, -1], np.int32),
                    active_medium_offsets=np.array([0, 1, 1, 2], np.int32),
                    active_medium_ids=np.array([0, 9], np.int32), active_instance_ids=np.array([2, 2], np.int32),
                    n_bands=2, rays_per_sample=2, max_depth=4, sun_irradiance=np.ones(2, np.float32),
                    sky_diffuse_radiance=np.ones(2, np.float32), sky_directional_table=np.ones((2, 16, 32), np.float32),
                    medium_reflectance=np.full((M, 2), 0.3, np.float32),
                    medium_back_reflectance=np.full((M, 2), 0.3, np.float32),
                    medium_transmittance=np.full((M, 2), 0.2, np.float32), thermal_mode=True,
                    instance_lw_radiance=np.ones(I, np.float32), instance_emissivity=np.full(I, 0.9, np.float32),
                    sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=0.9), pairs=40)


def fuzz_optix_microwave(ptx_dir):
    """Passive and active microwave on a soil-trunk-vegetation scene, a scene without a sensor, an unbuilt and an
    empty NVIDIA scene, with lookup tables of every shape."""
    import scenes

    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    make = lambda: vx.SceneManager(ctx)  # noqa: E731

    def stand(build=True, sensor=True):
        s = scenes.triangle_parts([(*scenes.square(5.0, 0.0), 0), (*scenes.box_mesh((0, 0, 0), (0.4, 0.4, 5)), 1),
                                   (*scenes.square(2.0, 3.0), 2)], [(0, 0, [0, 0, 0])] * 3, build=False,
                                  make_scene=make)
        if sensor:
            s.set_sensor(0, 3, 2, 6.0, 6.0, scenes.look_along((0.5, 0.2, -0.8), (-4.0, -1.0, 8.0)))
        if build:
            s.build()
        return s

    soil = np.array([[0.3, 0.2, 0.25, 0.1, 1, 1, 0.1, 295, 290, 0, 0.01, 0.04]], np.float32)
    lut = (np.ones((2, 2, 3, 4, 4), np.float32), np.ones(4, np.float32), np.ones(12, np.float32))
    for s in (stand(), stand(sensor=False), stand(build=False), make()):
        base = dict(scene=s, frequency=1.4e9, n_channels=2, spp=2, max_depth=3, air_temperature=290.0,
                    atm_tau=0.02, mw_soil_params=soil, mw_veg_params=np.array([[0.3, 0.1, 300, 0, 0, 0]], np.float32),
                    mw_trunk_params=np.array([[0.2, 5, 0.5, 293, 0, 0, 1]], np.float32),
                    material_map=np.array([0, 2, 1], np.int32), mw_veg_mueller_luts=[lut],
                    mw_trunk_mueller_luts=[lut + (np.ones((3, 4, 4), np.float32),)])
        mutate(sim.simulate_microwave, dict(base, include_atmosphere=False, _mw_veg_lut_dims=None), pairs=30)
        mutate(sim.simulate_active_microwave, dict(base, n_channels=4), pairs=30)


def fuzz_vulkan_backward(s, variant):
    """Backward image, BRF and optical Turbid media on a small scene (sun, sky, 4 x 4 sensor)."""
    s.upload_spectral_params(np.ones(8, np.float32))  # mutated updates may have left NaN where the sun reads
    s.set_emitter(0, np.array([0.3, 0.2, 0.9], np.float32), 4)
    s.set_sky(6)
    s.set_sensor(0, 4, 4, 6.0, 6.0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1], np.float32))
    ids = np.array([-1, 0], np.int32)
    media = dict(leaf_area_density=np.ones(1, np.float32), leaf_angle_types=np.zeros(1, np.int32),
                 orientations=np.ones(1, np.int32), leaf_characteristic_lengths=np.full(1, 0.05, np.float32),
                 material_medium_ids=ids)
    mutate(s.set_optical_turbid_media, media, pairs=20)
    if variant == 0:
        s.set_optical_turbid_media(**media)
    if variant != 1:  # the instances added above left the scene unbuilt; the runs should reach their transports
        try:
            s.build()
        except Exception:
            pass
    mutate(s.simulate_backward, dict(spp=1, max_depth=3, outputs=("radiance", "standard_error", "event_aov",
                                                                  "scattering_order"), max_output_order=1), pairs=30)
    mutate(s.simulate_brf, dict(directions=np.array([0, 0, 1], np.float32), num_photons=1000, max_depth=2), pairs=20)
    mutate(s.optical_turbid_medium, dict(medium_id=0), pairs=5)
    mutate(s.sample_combined_free_path, dict(active_medium_ids=np.zeros(1, np.int32),
                                             direction=np.array([0, 0, 1], np.float32), distance_sample=0.5,
                                             selection_sample=0.5), pairs=20)
    mutate(s.conditional_hotspot_transmittance, dict(medium_id=0, optical_depth=0.5, initial_medium_distance=1.0,
                                                     observation_distance=0.5,
                                                     source_direction=np.array([0, 0, 1], np.float32),
                                                     observation_direction=np.array([0.1, 0, 1], np.float32)),
           pairs=20)


def hostile_sequences(make_scenes, runs, steps=40):
    """Random sequences of plausible calls on whole scenes: builds, clears and rebuilds, runs after
    clear_for_reuse, setters between runs, band counts changed after the materials were uploaded. Now and then a
    run is repeated around a rebuild that changes nothing; its result must not change either."""
    def pick(values):
        return values[RNG.integers(len(values))]

    def xform():
        c, t = np.cos(RNG.uniform(0, 6.3)), pick([0.0, 2.0, -3.0, 1e4])
        scale = pick([1.0, 0.5, 3.0, 1e-3])
        return np.array([c * scale, -np.sqrt(1 - c * c) * scale, 0, t, np.sqrt(1 - c * c) * scale, c * scale, 0, 1,
                         0, 0, scale, pick([0.0, 1.0])], np.float32)

    def mesh(s):
        m = pick([vx.make_sphere(1.0, np.zeros(3, np.float32), 1), vx.make_ground_plane(5.0, 5.0),
                  vx.make_cylinder(0.2, 2.0, 6)])
        return s.add_mesh(m["vertices"], m["normals"], m["indices"], pick([0, 1, 2, 5]))

    def sizes(s, per):
        return np.full(max(s.n_primitives() * per + pick([0, 0, 0, 1, -1]), 0), pick([0.5, 300.0]), np.float32)

    def spectral_values(v):
        # Now and then a value no material can use: NaN, infinite, negative or above 1.
        if len(v) and pick([False, False, True]):
            v[pick(range(len(v)))] = pick([np.nan, np.inf, -0.5, 1.5])
        return v

    def media(s):
        n = len(s.material_medium_ids()) + pick([0, 0, 1])
        k = pick([1, 2])
        s.set_optical_turbid_media(np.full(k, pick([0.5, 2.0]), np.float32), np.full(k, pick([0, 3]), np.int32),
                                   np.full(k, pick([1, -1]), np.int32), np.full(k, pick([0.0, 0.1]), np.float32),
                                   np.array([pick([-1, 0, k - 1]) for _ in range(n)], np.int32))

    ops = {
        "set_num_bands": lambda s: s.set_num_bands(pick([1, 2, 3, 8, 50])),
        "upload_spectral_params": lambda s: s.upload_spectral_params(
            spectral_values(np.abs(RNG.normal(pick([0.3, 500.0]), 0.1, pick([1, 4, 12, 40]))).astype(np.float32))),
        "update_spectral_params": lambda s: s.update_spectral_params(pick([0, 3, 11, 100]),
                                                                     np.full(pick([1, 4]), 0.5, np.float32)),
        "add_material": lambda s: s.add_material(pick([0, 1, 13]), pick([0, 2, 4, 6, 100, -1, -2, 10**9]),
                                                 pick([list, tuple, np.float32, np.complex64])(
                                                     pick([[], [0.5], [0.1, 0.2, 0.3], [0.5, 0.2, 0.1, 0.3],
                                                           [0.0, 0.0, 1e20], [0.0, 0.0, -300.0]]))
                                                 if RNG.random() < 0.8 else pick([[300.0, "x"], [10**400], "x", {}])),
        "add_mesh": mesh,
        "add_instance": lambda s: s.add_instance(pick([0, 1, 2, 7]), *RNG.uniform(0, 10, 2), pick([0.0, 1.0, 5.0]),
                                                 pick([1.0, 0.5, 1e-3])),
        "add_instance_xform": lambda s: s.add_instance_xform(pick([0, 1, 2]), xform()),
        "update_instance_transform": lambda s: s.update_instance_transform(pick([0, 1, 2, 9]), xform()),
        "refit_ias": lambda s: s.refit_ias(),
        "refit_instances": lambda s: s.refit_instances(),
        "build": lambda s: s.build(),
        "clear_for_reuse": lambda s: s.clear_for_reuse(),
        "build_reuse_gas": lambda s: s.build_reuse_gas(),
        "build_reuse_geometry": lambda s: s.build_reuse_geometry(),
        "set_emitter": lambda s: s.set_emitter(pick([0, 4]), np.array([RNG.uniform(-1, 1), 0.2, pick([0.9, 0.05, -0.5])],
                                                                      np.float32), pick([0, 2, 9, 99, -1])),
        "update_emitter_direction": lambda s: s.update_emitter_direction(np.array([0.1, 0.3, pick([1.0, 0.01])],
                                                                                  np.float32)),
        "set_sky": lambda s: s.set_sky(pick([0, 2, 4, 39, -1, -2])),
        "set_directional_sky": lambda s: s.set_directional_sky(pick([0, 4])),
        "set_hw_sky": lambda s: s.set_hw_sky(pick([0, 4]), 0.3, 0.1, pick([0.9, 0.01])),
        "set_sensor": lambda s: s.set_sensor(pick([0, 1, 3, 4]), pick([1, 4, 5]), pick([1, 3, 4]), pick([10.0, 1e-3]),
                                             10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, pick([20, 0.5]),
                                                             0, 0, 0, 1], np.float32)),
        "set_repetitive": lambda s: s.set_repetitive(pick([0, 1, 2, 8, 300, -1]), pick([10.0, 1e-3, 1e4, float("nan"),
                                                                                        1e-40]),
                                                     pick([10.0, 5.0])),
        "set_thermal_mode": lambda s: s.set_thermal_mode(pick([True, False]), pick([list, tuple, np.float32])(
            [pick([10.0, 1e-5, 1e4]) + k for k in range(pick([0, 1, 2, 3]))])),
        "set_optical_turbid_media": media,
        "set_primitive_temperatures": lambda s: s.set_primitive_temperatures(
            (sizes(s, 1) * pick([300.0, 300.0, -1.0, 1e20, float("nan")])).astype(pick([np.float32, np.float32, np.complex64,
                                                                                      str, object]))),
        "clear_primitive_temperatures": lambda s: s.clear_primitive_temperatures(),
        "set_primitive_emissivities": lambda s: s.set_primitive_emissivities(sizes(s, 1) * 0 + 0.9),
        "set_primitive_sif_spectra": lambda s: s.set_primitive_sif_spectra(sizes(s, 2), 2),
        "clear_primitive_sif_spectra": lambda s: s.clear_primitive_sif_spectra(),
        "set_instance_sif_spectra": lambda s: s.set_instance_sif_spectra(
            np.ones(s.num_instances() * 2 + pick([0, 1]), np.float32), 2),
        "clear_instance_sif_spectra": lambda s: s.clear_instance_sif_spectra(),
        "set_instance_turbid_thermal_state": lambda s: s.set_instance_turbid_thermal_state(
            *[np.full(s.num_instances() + pick([0, 0, 1]), v, np.float32)
              for v in (300.0, 290.0, pick([0.5, 0.5, 2.0]), pick([0.95, 0.95, -1.0]))]),
        "clear_instance_turbid_thermal_state": lambda s: s.clear_instance_turbid_thermal_state(),
        "set_sif_only_mode": lambda s: s.set_sif_only_mode(pick([True, False])),
        "set_measurement_plane": lambda s: s.set_measurement_plane(pick([0.0, 1.0, 3.0, -5.0, 1e6])),
        "set_populate_primitive_soa": lambda s: s.set_populate_primitive_soa(pick([True, False])),
    }
    names = sorted(ops)
    run_names = sorted(runs)
    hosek_wilkie = {}
    for scene_index, s in enumerate(make_scenes()):
        if REACH is not None:  # every step and run once
            for name in names + run_names:
                if name in runs or hasattr(s, name):
                    call(lambda: (runs.get(name) or ops[name])(s), {}, f"scene {scene_index}: {name}")
            continue
        for step in range(int(steps * PAIRS)):
            if RNG.random() < 0.3:
                name = pick(run_names)
                call(lambda: runs[name](s), {}, f"scene {scene_index} step {step}: run {name}")
            elif RNG.random() < 0.08:
                # A rebuild of an unchanged scene leaves a run's result unchanged.
                name, rebuild = pick(run_names), pick(["build", "refit_ias", "build_reuse_gas", "build_reuse_geometry"])
                in_flight(f"scene {scene_index} step {step}: {name} around {rebuild}")
                try:
                    ops["build"](s)
                    before = runs[name](s)
                    ops[rebuild](s)
                    after = runs[name](s)
                except Exception:
                    continue
                if LOG and not same(before, after):
                    report(runs[name], f"scene {scene_index} step {step}: {name}", f"result changed across {rebuild}")
            else:
                name = pick(names)
                if hasattr(s, name):
                    call(lambda: ops[name](s), {}, f"scene {scene_index} step {step}: {name}")
                    # The Hosek-Wilkie sky overflows to infinity near the horizon when it reads arbitrary values
                    # as coefficients (a positive second one): results are then not judged.
                    if name in ("set_hw_sky", "set_sky", "set_directional_sky", "clear_for_reuse"):
                        hosek_wilkie[scene_index] = name == "set_hw_sky" or (
                            hosek_wilkie.get(scene_index, False) and name == "set_directional_sky")
                    JUDGE_RESULTS[0] = not hosek_wilkie.get(scene_index, False)


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    return a == b or (a != a and b != b)


def fuzz_cpu_sequences():
    up = np.array([0, 0, 1], np.float32)
    runs = {
        "simulate_cpu": lambda s: vx.simulate_cpu(s, spp=2, max_depth=3, max_output_order=1,
                                                  outputs=("radiance", "event_aov", "scattering_order",
                                                           "standard_error")),
        "simulate_brf_cpu": lambda s: vx.simulate_brf_cpu(s, up, num_photons=64, max_depth=3),
        "simulate_forward_cpu": lambda s: vx.simulate_forward_cpu(s, nx=2, ny=2,
                                                                  layer_heights=np.array([0, 1, 2], np.float32),
                                                                  num_photons=200, num_bands=2, per_leaf=True,
                                                                  brf_directions=up, num_brf_dirs=1),
        "simulate_flux_cpu": lambda s: vx.simulate_flux_cpu(s, nx=2, ny=2, num_photons=200, num_bands=2,
                                                            decompose=True),
        "simulate_lidar_cpu": lambda s: vx.simulate_lidar_cpu(s, np.array([5, 5, 10], np.float32), -up, 1,
                                                              beam_samples_per_dim=2, max_range=30.0,
                                                              num_wavelengths=2),
        "trace_closest": lambda s: s.trace_closest(np.array([[5, 5, 10], [1, 2, 10]], np.float32),
                                                   np.array([[0, 0, -1], [0.1, 0, -1]], np.float32),
                                                   t_max=pick([1e30, 1e30, float("inf"), float("nan")])),
        "run_energy_balance_cpu": lambda s: vx.run_energy_balance_cpu(
            s, n_samples=2, band_type=0, sun_irradiance=np.ones(1, np.float32),
            sky_diffuse_radiance=np.ones(1, np.float32), sky_lw_radiance=100.0, sun_dir_z=0.8, two_sided=True,
            sw_albedos=np.full(s.n_primitives(), 0.3, np.float32)),
        "primitive_geometry": lambda s: s.primitive_geometry(),
    }

    def scenes():
        empty = vx.EmbreeSceneManager()
        return [canopy_scene(), ground_scene(reflectance=(0.3, 0.4)), empty, canopy_scene(bands=1)]
    hostile_sequences(scenes, runs)


def fuzz_vulkan_sequences(shader):
    import functools

    ctx = vulkan_context()
    make = functools.partial(vx.VulkanSceneManager, ctx, shader)
    up = np.array([0, 0, 1], np.float32)
    runs = {
        "simulate_backward": lambda s: s.simulate_backward(spp=1, max_depth=3, max_output_order=1,
                                                           outputs=("radiance", "standard_error", "event_aov",
                                                                    "scattering_order")),
        "simulate_brf": lambda s: s.simulate_brf(directions=up, num_photons=64, max_depth=2),
        "simulate_flux": lambda s: s.simulate_flux(nx=2, ny=2, num_photons=50, num_bands=2, decompose=True),
        "simulate_forward_radiation": lambda s: s.simulate_forward_radiation(
            nx=2, ny=2, layer_heights=np.array([0, 1, 2], np.float32), num_photons=50, num_bands=2, per_leaf=True),
        "simulate_lidar": lambda s: s.simulate_lidar(pulse_origins=np.array([5, 5, 10], np.float32),
                                                     pulse_directions=-up, num_pulses=1, beam_samples_per_dim=2,
                                                     max_range=30.0, num_wavelengths=1),
        "trace_closest": lambda s: s.trace_closest(np.array([[5, 5, 10], [1, 2, 10]], np.float32),
                                                   np.array([[0, 0, -1], [0.1, 0, -1]], np.float32),
                                                   t_max=pick([1e30, 1e30, float("inf"), float("nan")])),
        "run_energy_balance_gpu": lambda s: s.run_energy_balance_gpu(
            band_type=0, n_samples=2, sun_irradiance=500.0, sky_diffuse_radiance=20.0, sky_lw_radiance=300.0,
            sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=0.9, two_sided=True,
            sw_albedos=np.full(max(s.n_primitives(), 1), 0.3, np.float32)),
        "primitive_geometry": lambda s: s.primitive_geometry(),
    }
    hostile_sequences(lambda: [canopy_scene(make_scene=make), ground_scene(reflectance=(0.3, 0.4), make_scene=make),
                               make(), canopy_scene(bands=1, make_scene=make)], runs, steps=25)


def fuzz_optix_processes(ptx_dir):
    """The NVIDIA process chain through the host provider: the leaf and SIF processes on a Simulator, the
    closures on a leaf cluster, an unbuilt scene and an empty one."""
    import test_physiology as tp
    import test_physiology_sif as ts

    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    cases = [(vx.solve_physiology_optix, tp.physiology_request()),
             (vx.solve_physiology_optix, tp.physiology_request(dynamic=True)),
             (vx.execute_photosynthesis_process_static_optix, tp.static_request()),
             (vx.finalize_sif_process_optix, ts.finalization_request()),
             (vx.assemble_sif_source_optix, ts.assembly_request())]
    for fn, base in cases:
        def with_request(fn=fn, **request):
            return fn(sim, request)
        with_request.__name__ = fn.__name__
        mutate(with_request, base, pairs=150)
    import scenes
    import test_cpu_energy_closures as tc

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        return s
    unbuilt = scenes.leaf_cluster(n_leaves=3, make_scene=make)
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    for s in (scenes.leaf_cluster(n_leaves=3, make_scene=make), unbuilt, make()):
        n = max(s.n_primitives(), 3)
        coupled = [(vx.execute_energy_balance_process_optix,
                    tc.eb_request(np.array([0, 0] + [1] * (n - 2), np.int32), n_samples=4, max_iterations=6)),
                   (vx.execute_photosynthesis_process_dynamic_optix,
                    tc.dynamic_request(n, [0, 0] + [1] * (n - 2), True, n_samples=4, max_iterations=4,
                                       physiology_max_iterations=20))]
        for fn, base in coupled:
            def on_scene(fn=fn, s=s, **request):
                return fn(sim, s, request)
            on_scene.__name__ = fn.__name__
            mutate(on_scene, base, pairs=60)


def fuzz_optix_sequences(ptx_dir):
    import functools

    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, ptx_dir)
    up = np.array([0, 0, 1], np.float32)
    runs = {"simulate": lambda s: sim.simulate(s, spp=2, max_depth=3, max_output_order=1,
                                               outputs=("radiance", "event_aov", "scattering_order",
                                                        "standard_error")),
            "simulate_microwave": lambda s: sim.simulate_microwave(
                s, spp=1, mw_veg_params=np.ones((1, 6), np.float32), material_map=np.zeros(4, np.int32)),
            "simulate_active_microwave": lambda s: sim.simulate_active_microwave(s, spp=1),
            "simulate_lidar": lambda s: sim.simulate_lidar(s, np.array([5, 5, 10], np.float32), -up, 1,
                                                           beam_samples_per_dim=2, max_range=30.0)}
    make = functools.partial(vx.SceneManager, ctx)
    hostile_sequences(lambda: [canopy_scene(make_scene=make), ground_scene(reflectance=(0.3, 0.4), make_scene=make),
                               make(), canopy_scene(bands=1, make_scene=make)], runs)


# ---------------------------------------------------------------------------------------------------------------
# Re-entrant arguments (family "turbid_reentry"): an argument object of every Turbid and process entry point calls
# the module while the module reads it (`__array__`, `__len__`, `__getitem__`, `__iter__`, `__float__`,
# `__index__`, mapping access): commits, builds, scene changes, reads, or an exception of its own. After every
# call the Turbid tables must still pass their own checks.
# ---------------------------------------------------------------------------------------------------------------
class ReentrantSequence:
    def __init__(self, value, act):
        self.value, self.act = value, act

    def __array__(self, dtype=None, copy=None):
        self.act()
        return np.asarray(self.value, dtype=dtype)

    def __len__(self):
        self.act()
        return len(self.value)

    def __getitem__(self, i):
        self.act()
        return self.value[i]

    def __iter__(self):
        self.act()
        return iter(self.value)


class ReentrantNumber:
    def __init__(self, value, act):
        self.value, self.act = value, act

    def __float__(self):
        self.act()
        return float(self.value)

    def __index__(self):
        self.act()
        return int(self.value)

    __int__ = __index__


class ReentrantMapping(dict):
    def __init__(self, value, act):
        super().__init__(value)
        self.act = act

    def __getitem__(self, key):
        self.act()
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.act()
        return super().get(key, default)


def reentrant(value, act):
    if isinstance(value, dict):
        return ReentrantMapping(value, act)
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, float, np.integer, np.floating)):
        return ReentrantNumber(value, act)
    return ReentrantSequence(value, act)


def argument_paths(value, path=()):
    """Every argument and every item of its dicts and lists of dicts, as index paths."""
    yield path
    if isinstance(value, dict):
        for k, v in value.items():
            yield from argument_paths(v, path + (k,))
    elif isinstance(value, (list, tuple)) and value and all(isinstance(v, dict) for v in value):
        for i, v in enumerate(value):
            yield from argument_paths(v, path + (i,))


def with_reentrant(value, path, act):
    if not path:
        return reentrant(value, act)
    copy = dict(value) if isinstance(value, dict) else list(value)
    copy[path[0]] = with_reentrant(value[path[0]], path[1:], act)
    return copy


class TurbidReentry:
    """A Turbid scene with one domain and fresh tokens on demand; the entry points with working arguments; the
    calls an argument makes while it is read."""

    def __init__(self):
        from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract
        from test_turbid_processes import scene_and_domain
        from test_turbid_states_fields import TEMPERATURE, state_dict, temperatures
        from turbid_shapes import boxes_domain, sampling_config

        self.radiation_contract, self.physiology_contract = radiation_contract, physiology_contract
        self.energy_contract, self.temperatures, self.state_dict = energy_contract, temperatures, state_dict
        self.channels, self.sampling_config = TEMPERATURE, sampling_config
        self.s, self.d, self.comp = scene_and_domain(budget=8)
        self.request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD)
        self.other = boxes_domain([(3.0, 0.0, 0.0, 4.0, 1.0, 1.0)], key=99, first_component=90, medium=190)
        self.revision = 100

    def next_revision(self):
        self.revision += 1
        return self.revision

    def n(self):
        return vx._debug_turbid_domain_samples_embree(self.s, self.d)["sample_id"].size

    def radiation(self):
        c = self.radiation_contract(self.comp, workflow_revision=self.next_revision(), rays_per_sample=2, max_depth=2)
        return vx._execute_turbid_radiation_field_embree(self.s, self.d, c)["state_token"]

    def physiology(self):
        return vx._execute_turbid_static_physiology_embree(self.s, self.d, self.physiology_contract(self.radiation()))[
            "state_token"]

    def field(self):
        return vx._build_turbid_field_embree(self.s, self.physiology(), self.channels, 1 << 22)

    def actions(self):
        s, d = self.s, self.d
        small = self.sampling_config(budget=4)
        return [
            lambda: vx._build_turbid_domain_embree(s, self.other, small),
            lambda: vx._build_turbid_domains_embree(s, [dict(request=self.request, config=self.sampling_config(
                budget=int(RNG.integers(4, 12))))]),
            lambda: vx._build_turbid_domains_embree(s, []),
            lambda: vx._extend_turbid_samples_embree(s, d, self.sampling_config(budget=int(RNG.integers(8, 16)))),
            lambda: vx._build_turbid_state_embree(s, d, self.temperatures(self.n(), float(RNG.uniform(280, 300)))),
            lambda: self.radiation(),
            lambda: self.field(),
            lambda: vx._aggregate_turbid_state_embree(s, self.radiation(), ["apar"], "components", None),
            lambda: s.set_num_bands(int(RNG.integers(1, 3))),
            lambda: s.build(),
            lambda: s.set_optical_turbid_media(np.float32([2.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                               np.int32([0])),
        ]

    def entries(self):
        """(name, arguments maker): each maker returns the function and fresh working positional arguments."""
        s, d = self.s, self.d
        n = lambda: self.n()  # noqa: E731
        pool = lambda: vx._debug_turbid_domain_samples_embree(s, d)  # noqa: E731
        return [
            ("_build_turbid_domain_embree", lambda: (vx._build_turbid_domain_embree, [
                s, self.other, self.sampling_config(budget=4)])),
            ("_build_turbid_domains_embree", lambda: (vx._build_turbid_domains_embree, [
                s, [dict(request=self.request, config=self.sampling_config(budget=8))], None])),
            ("_extend_turbid_samples_embree", lambda: (vx._extend_turbid_samples_embree, [
                s, d, self.sampling_config(budget=int(RNG.integers(8, 16)))])),
            ("_preflight_turbid_sampling_embree", lambda: (vx._preflight_turbid_sampling_embree, [
                s, self.sampling_config()])),
            ("_debug_turbid_samples_embree", lambda: (vx._debug_turbid_samples_embree, [
                s, self.request, "preview", 1, 8])),
            ("_turbid_domain_revisions_embree", lambda: (vx._turbid_domain_revisions_embree, [s, d])),
            ("_debug_turbid_domain_samples_embree", lambda: (vx._debug_turbid_domain_samples_embree, [s, d])),
            ("_build_turbid_state_embree", lambda: (vx._build_turbid_state_embree, [s, d, self.temperatures(n())])),
            ("_aggregate_turbid_state_embree samples", lambda: (vx._aggregate_turbid_state_embree, [
                s, self.radiation(), ["apar", "absorbed_sw_top"], "samples", list(pool()["sample_id"][:3])])),
            ("_aggregate_turbid_state_embree components", lambda: (vx._aggregate_turbid_state_embree, [
                s, self.radiation(), ["apar"], "components", None])),
            ("_build_turbid_field_embree", lambda: (vx._build_turbid_field_embree, [
                s, self.physiology(), self.channels, 1 << 22])),
            ("_lookup_turbid_field_embree", lambda: (vx._lookup_turbid_field_embree, [
                s, self.field(), pool()["position"][:2], pool()["normal"][:2], "source",
                [self.owner()] * 2, [self.comp["medium_id"]] * 2, [2**64 - 1] * 2])),
            ("_debug_turbid_field_embree", lambda: (vx._debug_turbid_field_embree, [s, self.field()])),
            ("_build_turbid_thermal_source_embree", lambda: (vx._build_turbid_thermal_source_embree, [
                s, self.physiology(), np.float32([8e3, 1e4]), np.float32([0.97]), 1 << 22])),
            ("_build_turbid_sif_source_embree", lambda: (vx._build_turbid_sif_source_embree, [
                s, self.physiology(), np.float32([740.0]), np.float32([550.0, 850.0]), np.ones((1, 2), np.float32),
                np.ones((1, 2), np.float32), 1 << 22])),
            ("_execute_turbid_radiation_field_embree", lambda: (vx._execute_turbid_radiation_field_embree, [
                s, d, self.radiation_contract(self.comp, workflow_revision=self.next_revision(), rays_per_sample=2,
                                              max_depth=2)])),
            ("_execute_turbid_static_physiology_embree", lambda: (vx._execute_turbid_static_physiology_embree, [
                s, d, self.physiology_contract(self.radiation())])),
            ("_execute_turbid_energy_balance_embree", lambda: (vx._execute_turbid_energy_balance_embree, [
                s, d, self.energy_contract(self.physiology(), rays_per_sample=2, max_depth=2, max_iterations=3)])),
            ("_test_passive_source_contract_embree", lambda: (vx._test_passive_source_contract_embree, [
                s, 1, 0.1, 100.0, 0.5])),
            ("run_turbid_leaf_rrt_cpu", lambda: (vx.run_turbid_leaf_rrt_cpu, [
                s, np.float32([[0.5, 0.5, 0.5]]), np.float32([[0, 0, 1]]), np.int32([0]), np.int32([0]),
                np.int32([0, 1]), np.int32([0]), np.int32([0]), 1, 2, 2, np.ones(1, np.float32),
                np.ones(1, np.float32), None, np.full((1, 1), 0.3, np.float32), np.full((1, 1), 0.3, np.float32),
                np.full((1, 1), 0.2, np.float32), False, np.ones(1, np.float32), np.ones(1, np.float32)])),
        ]

    def owner(self):
        return vx._debug_turbid_scene_relations_embree(self.s)["owners"][0]["owner_id"]

    def check_tables(self, note):
        """The residency snapshots re-validate every live domain, state and field: they must pass."""
        for probe in (vx._debug_turbid_residency_embree, vx._debug_turbid_state_residency_embree,
                      vx._debug_turbid_field_residency_embree):
            try:
                probe(self.s)
            except Exception as e:
                raise SystemExit(f"Turbid tables broken after {note}: {type(e).__name__}: {e}")


def process_entries():
    """The process-chain and joint entry points with working requests, on their own scenes."""
    import test_cpu_energy_closures as tc
    import test_physiology as tp
    import test_physiology_sif as ts
    from test_joint_thermo_physiology import joint_request, leaf_scene

    scene = vx.EmbreeSceneManager()
    cluster = tc.leaf_cluster(n_leaves=3)
    n = cluster.n_primitives()
    js, jd = leaf_scene()
    entries = [
        ("solve_physiology_cpu", scene, lambda: (vx.solve_physiology_cpu, [scene, tp.physiology_request()])),
        ("solve_physiology_cpu dynamic", scene,
         lambda: (vx.solve_physiology_cpu, [scene, tp.physiology_request(dynamic=True)])),
        ("execute_photosynthesis_process_static_cpu", scene,
         lambda: (vx.execute_photosynthesis_process_static_cpu, [scene, tp.static_request()])),
        ("finalize_sif_process_cpu", scene, lambda: (vx.finalize_sif_process_cpu, [scene, ts.finalization_request()])),
        ("assemble_sif_source_cpu", scene, lambda: (vx.assemble_sif_source_cpu, [scene, ts.assembly_request(n=20)])),
        ("execute_energy_balance_process_cpu", cluster, lambda: (vx.execute_energy_balance_process_cpu, [
            cluster, tc.eb_request(tc.cluster_ids(cluster), n_samples=2, max_iterations=2)])),
        ("execute_photosynthesis_process_dynamic_cpu", cluster, lambda: (
            vx.execute_photosynthesis_process_dynamic_cpu, [
                cluster, tc.dynamic_request(n, [0, 0] + [1] * (n - 2), True, n_samples=2, max_iterations=2,
                                            physiology_max_iterations=10)])),
        ("_execute_joint_thermo_physiology_embree", js, lambda: (vx._execute_joint_thermo_physiology_embree, [
            js, joint_request(jd, max_iterations=2, rays_per_element=2)])),
    ]
    return entries


def scene_actions(s):
    return [lambda: s.set_num_bands(int(RNG.integers(1, 3))), lambda: s.build(), lambda: s.refit_ias(),
            lambda: s.set_primitive_temperatures(np.full(s.n_primitives(), 300.0, np.float32)),
            lambda: s.add_instance(0, 1.0, 1.0, 0.0)]


def fuzz_reentrant_call(name, make, actions, check, trials):
    if REACH is not None:  # the working arguments, plainly
        made = []
        call(lambda: made.append(make()), {}, f"{name}: arguments")
        if made:
            call(lambda: made[0][0](*made[0][1]), {}, f"{name}: base")
        return
    for _ in range(int(trials * PAIRS)):
        try:
            fn, args = make()
        except Exception:
            continue  # the tables moved on (an earlier call refused or changed them): skip this draw
        paths = [p for i, a in enumerate(args[1:]) for p in argument_paths(a, (i,))]
        path = paths[RNG.integers(len(paths))]
        pick = int(RNG.integers(len(actions) + 1))
        action = actions[pick] if pick < len(actions) else None  # None: the argument raises
        fired = [0]

        def act(action=action):
            # Each read of the argument may call the module (a few times per call at most) or raise.
            if fired[0] >= 3 or RNG.random() < 0.3:
                return
            fired[0] += 1
            if action is None:
                raise RuntimeError("raised by an argument while the module read it")
            try:
                action()
            except Exception:
                pass

        hostile = [args[0]] + with_reentrant(args[1:], path, act)
        call(lambda: fn(*hostile), {}, f"{name}: argument {path} reentrant")
        check(f"{name} with argument {path} reentrant")


def fuzz_turbid_reentry():
    t = TurbidReentry()
    for name, make in t.entries():
        fuzz_reentrant_call(name, make, t.actions(), t.check_tables, trials=8)
    for name, scene, make in process_entries():
        # Process-chain functions read their whole request before they run: scene changes from inside are allowed.
        fuzz_reentrant_call(name, make, scene_actions(scene) + t.actions()[:3], lambda note: None, trials=5)


# Signal handlers and progress callbacks that call the module mid-run (families "signal_reentry",
# "vulkan_signal_reentry", "optix_signal_reentry"): SIGALRM every 2 ms during each Turbid process, joint solve,
# closure and photon transport of the lane, its handler making a few random hostile calls (a Turbid domain build or
# extension, a nested run and its commit, a scene build or change); the transports' progress callbacks do the same.
# Nothing may crash, and the Turbid tables must still pass their own checks afterwards.
# ---------------------------------------------------------------------------------------------------------------
def fuzz_signal_reentry(lane_name, arg=None):
    import functools
    import signal

    import test_turbid_handler_reentry as hr

    if lane_name == "vulkan":
        lane = hr.vulkan_lane(vulkan_context(), arg)
        make = functools.partial(vx.VulkanSceneManager, vulkan_context(), arg)
        residency = [vx._debug_turbid_residency_vulkan, vx._debug_turbid_state_residency_vulkan,
                     vx._debug_turbid_field_residency_vulkan]
        flux = lambda s, cb: s.simulate_flux(2, 2, 20000, 1, progress=cb)  # noqa: E731
    elif lane_name == "optix":
        ctx = vx.OptiXContext(0)
        lane = hr.nvidia_lane(ctx, arg)
        make = functools.partial(vx.SceneManager, ctx)
        residency = [vx._debug_turbid_residency_optix, vx._debug_turbid_state_residency_optix,
                     vx._debug_turbid_field_residency_optix]
        flux = lambda s, cb: lane.runs[0].simulate_flux(s, 2, 2, 20000, 1, progress=cb)  # noqa: E731
    else:
        lane = hr.embree_lane()
        make = vx.EmbreeSceneManager
        residency = [vx._debug_turbid_residency_embree, vx._debug_turbid_state_residency_embree,
                     vx._debug_turbid_field_residency_embree]
        flux = lambda s, cb: vx.simulate_flux_cpu(s, nx=2, ny=2, num_photons=20000, num_bands=1,  # noqa: E731
                                                  progress=cb)

    def flux_scene():
        # A sunlit periodic ground (the Turbid box has no spectra and no extent: every lane refuses its flux) with a
        # Turbid domain of its own for the hostile calls.
        s = ground_scene(reflectance=(0.3,), build=False, make_scene=make)
        if hasattr(s, "set_populate_primitive_soa"):
            s.set_populate_primitive_soa(True)  # the NVIDIA lane's Turbid domains need the primitive tables
        s.build()
        return s, lane.build_domain(s, hr.BOX)["domain_id"]

    runs = dict(hr.RUNS, flux=("flux", lambda lane, s, d: None, lambda lane, s, d, cb: lambda: flux(s, cb), None))
    for run_name, (kind, prepare, run, _) in runs.items():
        for trial in range(1 if REACH is not None else max(1, int(2 * PAIRS))):  # reach: one base call
            try:
                s, d = flux_scene() if kind == "flux" else lane.scene(kind)
                argument = prepare(lane, s, d)
            except Exception as e:
                report(run, f"{lane_name} {run_name}: scene", f"{type(e).__name__}: {e}"[:300])
                continue
            actions = [change for _, change in hr.changes(lane, s, d)] + [
                lambda: s.set_num_bands(int(RNG.integers(1, 3))), lambda: s.refit_ias()]
            fired = [0]

            def hostile(*_):
                if fired[0] >= 4 or RNG.random() < 0.5:
                    return
                fired[0] += 1
                try:
                    actions[int(RNG.integers(len(actions)))]()
                except Exception:
                    pass

            progressed = [0]
            if run_name == "flux":
                argument = lambda *_: (progressed.__setitem__(0, progressed[0] + 1), hostile())  # noqa: E731
            if REACH is None:
                previous = signal.signal(signal.SIGALRM, hostile)
                signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
            try:
                call(lambda: run(lane, s, d, argument)(), {}, f"{lane_name} {run_name} trial {trial} with a hostile "
                     "handler")
            finally:
                if REACH is None:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    signal.signal(signal.SIGALRM, previous)
            for probe in residency:
                try:
                    probe(s)
                except Exception as e:
                    raise SystemExit(f"Turbid tables broken after {lane_name} {run_name}: {type(e).__name__}: {e}")
            if run_name == "flux" and not progressed[0]:
                raise SystemExit(f"{lane_name} flux never reached its transport: its progress callback never ran")


def run_family(family):
    if family == "vulkan":
        fuzz_vulkan(sys.argv[3])
    elif family == "vulkan_photons":
        fuzz_vulkan_photons(sys.argv[3])
    elif family == "vulkan_reverse":
        fuzz_vulkan_reverse(sys.argv[3])
    elif family == "vulkan_processes":
        fuzz_vulkan_processes(sys.argv[3])
    elif family == "vulkan_turbid":
        fuzz_vulkan_turbid(sys.argv[3])
    elif family == "optix":
        fuzz_optix(sys.argv[3])
    elif family == "optix_processes":
        fuzz_optix_processes(sys.argv[3])
    elif family == "optix_photons":
        fuzz_optix_photons(sys.argv[3])
    elif family == "optix_reverse":
        fuzz_optix_reverse(sys.argv[3])
    elif family == "optix_microwave":
        fuzz_optix_microwave(sys.argv[3])
    elif family == "optix_turbid":
        fuzz_optix_turbid(sys.argv[3])
    elif family == "optix_turbid_processes":
        fuzz_optix_turbid_processes(sys.argv[3])
    elif family in ("vulkan_sequences", "optix_sequences"):
        globals()["fuzz_" + family](sys.argv[3])
    elif family == "vulkan_signal_reentry":
        fuzz_signal_reentry("vulkan", sys.argv[3])
    elif family == "optix_signal_reentry":
        fuzz_signal_reentry("optix", sys.argv[3])
    elif family == "signal_reentry":
        fuzz_signal_reentry("embree")
    else:
        {"cpu_transports": fuzz_cpu_transports, "cpu_scene": fuzz_cpu_scene, "processes": fuzz_processes,
         "cpu_runs": fuzz_cpu_runs_mutated_during_runs, "cpu_sequences": fuzz_cpu_sequences, "turbid_sampling": fuzz_turbid_sampling,
         "turbid_domains": fuzz_turbid_domains, "turbid_states_fields": fuzz_turbid_states_fields,
         "turbid_processes": fuzz_turbid_processes, "turbid_reentry": fuzz_turbid_reentry}[family]()


if __name__ == "__main__":
    family = sys.argv[1]
    TRACE = open(sys.argv[2], "w")
    seeds = os.environ.get("VEXA_FUZZ_SEEDS", "").replace(",", " ").split()
    for seed in [int(s) for s in seeds] or [SEED]:
        SEED, RNG = seed, np.random.default_rng(seed)
        # A crash ends the process without a word of its own: the seed comes first, so the run can be replayed.
        print(f"{family}: VEXA_FUZZ_SEED={seed} VEXA_FUZZ_PAIRS={PAIRS}{'' if SWEEPS else ' VEXA_FUZZ_RANDOM_ONLY=1'}",
              file=sys.stderr, flush=True)
        run_family(family)
        if seeds:
            print(f"survived {family} seed {seed}", flush=True)
    print("survived", family)
