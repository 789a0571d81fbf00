"""Every public entry point x each numeric argument x value class x lane, generated from the interface.

The entry points are read from the module (its public functions and the public methods of its classes) and their
arguments from the committed type stubs. Each numeric argument (an int or float, or an array of numbers) of each
entry is given, in turn, each value class below in place of a valid base value, on every lane that offers the
entry. A cell either refuses at the call, with one exception type and one text on every lane (the lane's name
replaced) and the scene's state as it was, or is a value the guide's Errors section documents as valid and runs to
a finite result. No non-finite value (NaN, infinity, a float past float32 such as 1e39) is ever taken silently.

An entry with a numeric argument that no driver below knows fails `test_every_entry_point_is_driven`: a new entry
point joins the table by existing. Entries whose numbers come inside request dictionaries (the process chains and
the SIF assembly) are held to the mutation fuzzer, whose families must call them.
"""
import ast
import math
import pathlib
import re
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import vexa_gpu as vx
import scenes

REPO = pathlib.Path(__file__).resolve().parents[2]
LABELS = {"cpu": "Embree", "vulkan": "Vulkan", "nvidia": "OptiX"}
NAN, INF = float("nan"), float("inf")

SCALAR_CLASSES = {"nan": NAN, "inf": INF, "-inf": -INF, "-0.0": -0.0, "denormal": 1e-40, "1e39": 1e39,
                  "negative": -1, "zero": 0, "2**31": 2**31, "2**63": 2**63,
                  # Value kinds a careless or hostile caller passes: each refused or taken alike on every lane.
                  "numeric text": "1", "complex": complex(1.0, 0.5), "bool": True, "np.float32": np.float32(1.0),
                  "0-d float array": np.array(1.0), "0-d int array": np.array(1), "Fraction": Fraction(1, 2),
                  "Decimal": Decimal("0.5"), "None": None, "np.int64 2**32 + 1": np.int64(2**32 + 1)}
ARRAY_KINDS = ["text", "complex", "bool", "None", "2**32 + 1", "0.9"]
ARRAY_CLASSES = ([c for c in SCALAR_CLASSES if c in ("nan", "inf", "-inf", "-0.0", "denormal", "1e39", "negative", "zero",
                                                     "2**31", "2**63")]
                 + ["wrong dtype", "wrong shape", "empty", "non-contiguous"] + ARRAY_KINDS)
NON_FINITE = {"nan", "inf", "-inf", "1e39"}
# Values that are no number of the argument's kind: a TypeError on every lane, never read as a number (a string
# read as its number, a complex number without its imaginary part, a float, Fraction or Decimal truncated to an
# integer).
NOT_A_NUMBER = {"numeric text", "complex", "None"}
TYPE_REFUSED = {("int", c) for c in NOT_A_NUMBER | {"np.float32", "0-d float array", "Fraction", "Decimal"}} | \
               {("float", c) for c in NOT_A_NUMBER}
# Arrays never taken: text, complex numbers and None are no numbers; an integer array's values are whole numbers
# that int32 holds, never cut (0.9), wrapped (2**32 + 1) or read from truth values (bool).
ARRAY_REFUSED = ({(k, c) for k in ("array", "int array") for c in ("text", "complex", "None")} |
                 {("int array", c) for c in ("bool", "2**32 + 1", "0.9")})

# Optional arrays whose None the guide documents as absent (no sun; the scene's own sky).
NONE_IS_ABSENT = ({(op, name, "None") for op in ("energy balance", "energy balance multiband")
                   for name in ("sun_irradiance", "sky_diffuse_radiance")} |
                  {("Turbid-leaf reverse transport", name, "None") for name in ("instance_lw_radiance",
                                                                                "instance_emissivity")})

# Texts a lane keeps by its own Part where another lane says the same thing in other words: (lane, its text, the
# other lanes' text), regular expressions on the texts with the lane's name replaced.
LANE_PART_TEXTS = [
    ("vulkan", r"<backend> flux grid dimensions must be positive", r"flux grid dimensions and band count must be positive"),
    ("vulkan", r"<backend> flux band count must match the built scene .*",
     r"flux grid dimensions and band count must be positive"),
    ("vulkan", r"<backend> radiation-field grid is invalid",
     r"forward grid dimensions and band count must be positive|layer_heights must have at least 2 entries"),
    ("vulkan", r"<backend> radiation-field band count must match the built scene .*",
     r"forward grid dimensions and band count must be positive"),
    ("vulkan", r"<backend> radiation-field photon count must be in \[1, 2\^32-1\]",
     r"<backend> radiation-field photon count must be positive"),
    ("vulkan", r"layer_heights must be 1D", r"array has incorrect number of dimensions: \d+; expected 1"),
    ("vulkan", r"pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 values",
     r"array has incorrect number of dimensions: \d+; expected 1|pulse_(origins|directions) must hold num_pulses \* 3 "
     r"values .*|<backend> LiDAR num_pulses must be positive"),
]


# Photon counts past a lane's own limit, which the other lanes start: Vulkan's device counts to 2**32 - 1.
LANE_PHOTON_LIMITS = [
    ("vulkan", r"<backend> (flux currently supports at most 2\^32-1 photons per run|radiation-field photon count must "
               r"be in \[1, 2\^32-1\])"),
]


def same_answer(got):
    """The lanes' answers with each lane's own Part text put back to the others' words where they say the same."""
    out = dict(got)
    for lane, answer in got.items():
        others = {a for other, a in got.items() if other != lane}
        if len(others) != 1 or answer[0] == "taken":
            continue
        other = next(iter(others))
        if other[0] == "StoppedRun":
            if answer[0] == "ValueError" and any(part_lane == lane and re.fullmatch(own, answer[1])
                                                 for part_lane, own in LANE_PHOTON_LIMITS):
                out[lane] = other
            continue
        if other[0] != answer[0]:
            continue
        for part_lane, own, theirs in LANE_PART_TEXTS:
            if part_lane == lane and re.fullmatch(own, answer[1]) and re.fullmatch(theirs, other[1]):
                out[lane] = other
    return out


class StoppedRun(Exception):
    """Raised by the table's progress callback: a run of more photons than a cell needs has started."""


def stop_large_runs(done, total, ms):
    # A photon count the lanes take (int64; Vulkan to 2**32 - 1) starts the run; the first batch proves it.
    if total > 10**6:
        raise StoppedRun(f"started a run of {total} photons")

# Values that are documented as taken though not finite (the guide names them).
# trace_closest answers each ray on its own: a NaN or infinite ray is that ray's miss, not a refusal of the batch.
NON_FINITE_TAKEN = ({("trace_closest", bound, cls) for bound in ("t_min", "t_max") for cls in ("inf", "-inf", "1e39")} |
                    {("trace_closest", rays, cls) for rays in ("origins", "directions") for cls in NON_FINITE})


# ---- the interface -----------------------------------------------------------------------------------------

def _kind(annotation):
    text = ast.unparse(annotation) if annotation is not None else ""
    if "SupportsInt" in text:
        return "int"
    if "SupportsFloat" in text:
        return "float"
    if "ArrayLike" in text:
        return "array"
    if text == "typing.Any":
        return "any"
    return "other"


NO_DEFAULT = object()


def _default(node):
    if node is None:
        return NO_DEFAULT
    try:
        return ast.literal_eval(node)
    except ValueError:
        return NO_DEFAULT  # "...": the stub does not show it


def stub_signatures():
    """{(class name or "", entry name): [(argument, kind, default), ...]} from the committed stubs."""
    tree = ast.parse((REPO / "stubs" / "vexa_gpu.pyi").read_text())
    out = {}

    def args_of(f, skip):
        a = f.args.args[skip:]
        defaults = [None] * (len(f.args.args) - len(f.args.defaults)) + list(f.args.defaults)
        return [(x.arg, _kind(x.annotation), _default(d)) for x, d in zip(a, defaults[skip:])]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[("", node.name)] = args_of(node, 0)
        elif isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    out[(node.name, f.name)] = args_of(f, 1)
    return out


SIGNATURES = stub_signatures()


def public_entries():
    """(class name or "", entry name) of every public function and method of the module, constructors included."""
    entries = []
    for name in dir(vx):
        if name.startswith("_"):
            continue
        obj = getattr(vx, name)
        if isinstance(obj, type):
            entries.append((name, "__init__"))
            entries += [(name, m) for m in vars(obj) if not m.startswith("_") and callable(getattr(obj, m))]
        elif callable(obj):
            entries.append(("", name))
    return entries


# ---- the lanes' tiny scene ---------------------------------------------------------------------------------

SUN = np.float32([0.3, 0.2, 0.9]) / np.float32(np.linalg.norm([0.3, 0.2, 0.9]))
SPECTRAL = np.float32([0.3, 0.5, 0.5, 0.25, 2.0, 0.2])  # ground, leaf (front, back, transmittance), sun, sky
I12 = np.float32([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0])  # the ground's own placement
CAMERA = scenes.look_down(1.0, 1.0, 5.0)


def table_scene(make):
    """A 2 m tile: a ground of 2 triangles and a Turbid leaf box (medium 0) above it, 4 x 4 pixels, one band."""
    s = scenes.leaf_box_tile(make, (0.6, 0.6, 0.2), (1.4, 1.4, 1.0), [], SPECTRAL, SUN)
    s.set_sky(5)
    s.set_sensor(0, 4, 4, 2.0, 2.0, CAMERA)
    s.set_repetitive(2, 2.0, 2.0)
    s.set_populate_primitive_soa(True)
    s.build()
    return s


GETTERS = ("aabb", "band_wavelengths", "geometry_build_revision", "get_instance_primitive_offsets",
           "get_primitive_areas", "get_primitive_emissivities", "get_primitive_mat_ids", "get_primitive_normals",
           "get_primitive_temperatures", "has_meshes", "instance_triangle_counts", "is_built",
           "is_populate_primitive_soa", "material_medium_ids", "max_height", "min_height", "n_primitives",
           "num_emitters", "num_instances", "num_optical_turbid_media", "repetitive_config", "sensor_config",
           "thermal_mode", "total_triangles")


def fingerprint(s):
    """What every getter of the scene reads, as bytes where it is an array."""
    out = {}
    for g in GETTERS:
        if not hasattr(s, g):
            continue
        try:
            v = getattr(s, g)()
        except Exception as e:  # noqa: BLE001 - a getter that refuses is part of the state too
            v = (type(e).__name__, str(e))
        out[g] = np.asarray(v).tobytes() if isinstance(v, np.ndarray) else repr(v)
    if s.num_optical_turbid_media():
        out["medium"] = repr(s.optical_turbid_medium(0))
    return out


# ---- the entry points' drivers -----------------------------------------------------------------------------
# An operation is one call offered by one or more lanes: {lane: (entry, how to call it, base arguments)}. Scene
# methods are called positionally with base arguments in the stub's order (the lanes name some arguments apart);
# runs by keyword. Only the base arguments vary; the others keep their defaults.

def _tri():
    return (np.float32([[0, 0, 3], [0.2, 0, 3], [0, 0.2, 3]]), np.float32([[0, 0, 1]] * 3), np.int32([[0, 1, 2]]))


def _sif_fields(s):
    n = s.num_instances()
    return [np.ones(2 * n, np.float32), np.ones(4 * n, np.float32), np.ones(8 * n, np.float32),
            np.ones(8 * n, np.float32), np.full(3 * n, -1e3, np.float32), np.full(3 * n, 1e3, np.float32),
            np.int32([2, 1, 1] * n), 1, 2, 2, 2]


# Scene methods: name -> base positional arguments on the scene.
SCENE_METHODS = {
    "add_instance": lambda s: [0, 0.5, 0.5, 0.0, 1.0],
    "add_instance_xform": lambda s: [0, I12.copy()],
    "add_instances_xform": lambda s: [0, I12[None].copy()],
    "add_material": lambda s: [0, 0, [0.0, 0.0, 300.0]],
    "add_mesh": lambda s: [*_tri(), 0],
    "conditional_hotspot_transmittance": lambda s: [0, 0.5, 0.1, 1.0, SUN.copy(), np.float32([0, 0, 1])],
    "optical_turbid_medium": lambda s: [0],
    "sample_combined_free_path": lambda s: [np.int32([0]), np.float32([0, 0, -1]), 0.5, 0.5],
    "set_directional_sky": lambda s: [-1],
    "set_emitter": lambda s: [0, SUN.copy(), 4],
    "set_hw_sky": lambda s: [-1, *map(float, SUN)],
    "set_instance_sif_source_fields": _sif_fields,
    "set_instance_sif_spectra": lambda s: [np.ones(s.num_instances(), np.float32), 1],
    "set_instance_turbid_thermal_state": lambda s: [np.float32([v] * s.num_instances()) for v in (305, 295, .5, .9)],
    "set_measurement_plane": lambda s: [0.0],
    "set_num_bands": lambda s: [1],
    "set_optical_turbid_media": lambda s: [np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                           np.int32([-1, 0])],
    "set_primitive_emissivities": lambda s: [np.full(s.n_primitives(), 0.9, np.float32)],
    "set_primitive_sif_spectra": lambda s: [np.full(s.n_primitives(), 0.1, np.float32), 1],
    "set_primitive_temperatures": lambda s: [np.full(s.n_primitives(), 300.0, np.float32)],
    "set_repetitive": lambda s: [2, 2.0, 2.0],
    "set_sensor": lambda s: [0, 4, 4, 2.0, 2.0, CAMERA.copy(), 60.0, 0, False],
    "set_sky": lambda s: [5],
    "set_thermal_mode": lambda s: [False, [10000.0]],
    "trace_closest": lambda s: [np.float32([[1.0, 1.0, 3.0]]), np.float32([[0, 0, -1]]), 1e-4, 1e30],
    "update_emitter_direction": lambda s: [SUN.copy()],
    "update_instance_transform": lambda s: [0, I12.copy()],
    "update_spectral_params": lambda s: [0, np.float32([0.3])],
    "upload_spectral_params": lambda s: [SPECTRAL.copy()],
}
SCENE_CLASSES = {"cpu": "EmbreeSceneManager", "vulkan": "VulkanSceneManager", "nvidia": "SceneManager"}

ONE_DIRECTION = np.float32([0.1, 0.0, 0.99])
LAYERS = np.float32([0.0, 1.0, 2.0])
RRT_SAMPLES = dict(positions=np.float32([[1.0, 1.0, 0.5]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([0]),
                   instance_ids=np.int32([1]), active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([0]),
                   active_instance_ids=np.int32([1]))


def _rrt(n_bands=1):
    # The instance arrays hold one value per instance of the table scene, so that each cell puts its value in.
    one = np.float32([[0.45]])
    return dict(RRT_SAMPLES, n_bands=n_bands, rays_per_sample=4, max_depth=2, sun_irradiance=np.float32([2.0]),
                sky_diffuse_radiance=np.float32([0.2]), medium_reflectance=one, medium_back_reflectance=one,
                medium_transmittance=np.float32([[0.25]]), instance_lw_radiance=np.zeros(2, np.float32),
                instance_emissivity=np.full(2, 0.98, np.float32), sun_dir_x=float(SUN[0]), sun_dir_y=float(SUN[1]),
                sun_dir_z=float(SUN[2]))


SUN_XYZ = dict(sun_dir_x=float(SUN[0]), sun_dir_y=float(SUN[1]), sun_dir_z=float(SUN[2]))
LIDAR = dict(pulse_origins=np.float32([1.0, 1.0, 5.0]), pulse_directions=np.float32([0, 0, -1]), num_pulses=1,
             beam_half_angle_rad=0.0005, beam_samples_per_dim=2, pulse_energy=1.0, sensor_area=0.1,
             range_resolution=0.15, min_range=0.0, max_range=20.0, num_wavelengths=1, pulse_fwhm_ns=4.0,
             peak_threshold=1e-8, max_returns_per_pulse=5)
FLUX = dict(nx=2, ny=2, num_photons=64, num_bands=1, prob_sun=1.0, max_bounces=0, max_depth=4, rr_depth=3)
FORWARD = dict(nx=2, ny=2, layer_heights=LAYERS, num_photons=64, num_bands=1, prob_sun=1.0, max_depth=4,
               terrain_instance_id=-1)

# Runs: name -> {lane: (entry, keyword base arguments)}; the entry is ("", function) with the scene first, a scene
# method ("<scene>", name), or a Simulator method ("Simulator", name) with the scene first.
RUNS = {
    "image": {"cpu": (("", "simulate_cpu"), dict(spp=1, max_depth=2, max_output_order=0)),
              "vulkan": (("<scene>", "simulate_backward"), dict(spp=1, max_depth=2, max_output_order=0)),
              "nvidia": (("Simulator", "simulate"), dict(spp=1, max_depth=2, max_output_order=0))},
    "brf": {"cpu": (("", "simulate_brf_cpu"), dict(directions=ONE_DIRECTION, num_photons=64, max_depth=4)),
            "vulkan": (("<scene>", "simulate_brf"), dict(directions=ONE_DIRECTION, num_photons=64, max_depth=4))},
    "flux": {"cpu": (("", "simulate_flux_cpu"), FLUX), "vulkan": (("<scene>", "simulate_flux"), FLUX),
             "nvidia": (("Simulator", "simulate_flux"), FLUX)},
    "forward": {"cpu": (("", "simulate_forward_cpu"), dict(FORWARD, brf_directions=ONE_DIRECTION, num_brf_dirs=1)),
                "vulkan": (("<scene>", "simulate_forward_radiation"), dict(FORWARD, rr_depth=3)),
                "nvidia": (("Simulator", "simulate_forward"), dict(FORWARD, brf_directions=ONE_DIRECTION,
                                                                   num_brf_dirs=1))},
    "lidar": {"cpu": (("", "simulate_lidar_cpu"), LIDAR), "vulkan": (("<scene>", "simulate_lidar"), LIDAR),
              "nvidia": (("Simulator", "simulate_lidar"), LIDAR)},
    "energy balance": {
        "cpu": (("", "run_energy_balance_cpu"), dict(n_samples=4, max_depth=2, band_type=0,
                                                     sun_irradiance=np.float32([2.0]),
                                                     sky_diffuse_radiance=np.float32([0.2]), sky_lw_radiance=0.0,
                                                     **SUN_XYZ)),
        "vulkan": (("<scene>", "run_energy_balance_gpu"), dict(band_type=0, n_samples=4, sun_irradiance=2.0,
                                                              sky_diffuse_radiance=0.2, sky_lw_radiance=0.0,
                                                              two_sided=True, **SUN_XYZ)),
        "nvidia": (("Simulator", "run_energy_balance"), dict(band_type=0, n_samples=4, sun_irradiance=2.0,
                                                             sky_diffuse_radiance=0.2, sky_lw_radiance=0.0,
                                                             **SUN_XYZ))},
    "energy balance multiband": {
        lane: (entry, dict(n_bands=1, n_samples=4, max_depth=2, sun_irradiance=np.float32([2.0]),
                           sky_diffuse_radiance=np.float32([0.2]), **SUN_XYZ, two_sided=True))
        for lane, entry in (("cpu", ("", "run_energy_balance_multiband_cpu")),
                            ("vulkan", ("<scene>", "run_energy_balance_multiband_gpu")),
                            ("nvidia", ("Simulator", "run_energy_balance_multiband")))},
    "Turbid-leaf reverse transport": {
        "cpu": (("", "run_turbid_leaf_rrt_cpu"), _rrt()),
        "vulkan": (("<scene>", "run_turbid_leaf_rrt_gpu"), _rrt()),
        "nvidia": (("Simulator", "run_turbid_leaf_rrt"), _rrt())},
}

# Calls of no lane's scene: {name: (entry, base keyword arguments)}.
PLAIN = {
    "make_cylinder": (("", "make_cylinder"), dict(radius=1.0, height=2.0, segments=8)),
    "make_ground_plane": (("", "make_ground_plane"), dict(half_w=1.0, half_h=1.0, material_id=0, max_tri_edge=1e30)),
    "make_sphere": (("", "make_sphere"), dict(radius=1.0, center=np.float32([0, 0, 0]), subdivisions=1)),
    "device_info": (("", "device_info"), dict(device_id=0)),
    "VulkanContext": (("VulkanContext", "__init__"), dict(device=0)),
    "OptiXContext": (("OptiXContext", "__init__"), dict(device_id=0)),
}

# Entries whose numbers come inside request dictionaries: the mutation fuzzer's families call them.
FUZZED = ("assemble_sif_source_", "execute_", "finalize_sif_process_", "solve_physiology_")
# Microwave runs: their numbers are tables of models; the fuzzer's microwave families call them.
FUZZED_MICROWAVE = {("VulkanSceneManager", "run_microwave_wavefront"), ("Simulator", "simulate_active_microwave"),
                    ("Simulator", "simulate_microwave")}


def numeric_arguments(entry, base):
    """{argument: kind} of `entry`'s arguments that take numbers: ints, floats and arrays by the stub; those the
    stub types as Any when their base value is an array or a sequence of numbers. Each needs a base value: the
    driver's, else the stub's default (a numeric argument with neither fails the cell table)."""
    out = {}
    for name, kind, default in SIGNATURES[entry]:
        if kind in ("int", "float", "array") or (kind == "any" and name in base and _numbers(base[name])):
            if name not in base and default is NO_DEFAULT:
                raise AssertionError(f"{entry} {name}: a numeric argument without a base value in the table")
            kind = kind if kind != "any" else "array"
            if kind == "array" and np.asarray(base.get(name, default)).dtype.kind in "iu":
                kind = "int array"
            out[name] = kind
    return out


def _numbers(v):
    if isinstance(v, np.ndarray):
        return v.dtype.kind in "biuf"
    return isinstance(v, (list, tuple)) and all(isinstance(x, (int, float)) for x in v)


def driven_entries():
    entries = {}
    for lane, cls in SCENE_CLASSES.items():
        for name in SCENE_METHODS:
            if (cls, name) in SIGNATURES:
                entries[(cls, name)] = lane
    for op in RUNS.values():
        for lane, (entry, _) in op.items():
            entries[(SCENE_CLASSES[lane], entry[1]) if entry[0] == "<scene>" else entry] = lane
    for entry, _ in PLAIN.values():
        entries[entry] = None
    return entries


def test_every_entry_point_is_driven():
    """A public entry with a numeric argument that no driver knows fails here: add it to a table above."""
    missing_stub = [e for e in public_entries() if e not in SIGNATURES]
    assert not missing_stub, f"entries without a stub (run make stubs): {missing_stub}"
    driven = driven_entries()
    fuzz = (REPO / "tests" / "python" / "mutation_fuzz.py").read_text()
    undriven = []
    for entry in public_entries():
        kinds = {k for _, k, _ in SIGNATURES[entry]}
        if entry in driven or not kinds & {"int", "float", "array", "any"}:
            continue
        if entry[1].startswith(FUZZED) or entry in FUZZED_MICROWAVE:
            assert entry[1] in fuzz, f"{entry}: its request numbers are driven by no fuzz family"
            continue
        undriven.append(entry)
    assert not undriven, f"public entries with numeric arguments that the table does not drive: {undriven}"


# ---- cells ---------------------------------------------------------------------------------------------------

def variant(base, cls, kind):
    """The base value with the value class put in: scalars replaced, arrays with their first element replaced (or
    reshaped, emptied, recast, strided)."""
    if kind in ("int", "float"):
        return SCALAR_CLASSES[cls]
    a = np.asarray(base)
    if cls == "text":
        return a.astype(str)
    if cls == "complex":
        return a.astype(np.complex128) + 0.5j
    if cls == "bool":
        return a.astype(bool)
    if cls == "None":
        return None
    if cls == "2**32 + 1":
        out = a.astype(np.int64 if a.dtype.kind in "iub" else np.float64)
        if out.size:
            out.flat[0] = 2**32 + 1
        return out
    if cls == "0.9":
        out = a.astype(np.float64)
        if out.size:
            out.flat[0] = 0.9
        return out
    if cls == "wrong dtype":
        return np.full(a.shape, "x")
    if cls == "wrong shape":
        return a[None, ...]
    if cls == "empty":
        return np.zeros((0,) + a.shape[1:], a.dtype)
    if cls == "non-contiguous":
        return np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a
    value = SCALAR_CLASSES[cls]
    if a.dtype.kind in "iu" and not isinstance(value, float):
        dtype = {"2**31": np.int64, "2**63": np.uint64}.get(cls, a.dtype)
    else:
        dtype = np.float64
    out = a.astype(dtype)
    if out.size == 0:
        return out
    out.flat[0] = value
    return out


def outcome(lane, call):
    """('taken', result) or (exception type, text with the lane's name replaced; TypeError's first line: the
    signature it prints names the lane's arguments)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return ("taken", call())
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        text = str(e).replace(LABELS[lane], "<backend>") if lane else str(e)
        if isinstance(e, TypeError) and "incompatible function arguments" in text:
            text = "incompatible function arguments"  # pybind11's, naming the lane's own function and arguments
        return (type(e).__name__, text)


def finite(r):
    """Every number of a result (arrays, dicts, tuples) finite; of trace_closest's, those of the rays that hit."""
    if isinstance(r, dict) and "hit" in r:
        hit = np.asarray(r["hit"], bool)
        return all(finite(np.asarray(v)[hit]) for k, v in r.items() if np.ndim(v) and len(v) == len(hit))
    if isinstance(r, dict):
        return all(finite(v) for v in r.values())
    if isinstance(r, (list, tuple)):
        return all(finite(v) for v in r)
    if isinstance(r, np.ndarray):
        return r.dtype.kind not in "fc" or bool(np.isfinite(r).all())
    if isinstance(r, float):
        return math.isfinite(r)
    return True


# An array argument given a value of the wrong kind names itself in its refusal, on every lane (pybind11's own
# "incompatible function arguments" names none). Refusals of the values themselves (a count, a non-finite number)
# keep the native members' texts.
NAMED_KINDS = set(ARRAY_KINDS) | {"wrong dtype"}
# Texts the Parts give for an array refusal, naming no argument: kept as they are.
UNNAMED_PART_TEXTS = (r"array has incorrect number of dimensions: \d+; expected \d+",)


def names_argument(text, aliases):
    """Whether a refusal of an array argument names it: as the lane names it or as another lane names the same
    argument (a lane whose stub calls it arg0 names it in the others' words)."""
    return (any(re.search(rf"\b{re.escape(w)}\b", text) for a in aliases for w in (a, a.replace("_", " "))) or
            any(re.fullmatch(t, text) for t in UNNAMED_PART_TEXTS))


def same_name(text, aliases):
    """The text with each lane's own name of the argument put in the first lane's words, so that lanes compare."""
    for a in aliases[1:]:
        text = re.sub(rf"\b{re.escape(a)}\b", aliases[0], text)
    return text


def check_cells(op, table, failures, lane_names=None):
    """table: {lane: (target() -> scene or None, call(scene, argument, value class), {argument: kind})}. Runs every
    cell of every numeric argument on every lane that has it, and records in `failures` what breaks the rule; lanes
    that take an argument as the same kind (a number, an array) must answer each cell alike. Returns the cells."""
    cells = 0
    arguments = {}
    for _, _, kinds in table.values():
        for name, kind in kinds.items():
            arguments.setdefault((name, kind), None)
    for lane, (target, call, kinds) in table.items():
        # The unchanged call runs: else every cell would test the driver, not the entry.
        t = target()
        base = outcome(lane, lambda: call(t, None, None))
        if base[0] != "taken" or not finite(base[1]):
            failures.append(f"{op} [{lane}]: the base call does not run: {base}")
    for name, kind in arguments:
        for cls in (ARRAY_CLASSES if kind in ("array", "int array") else list(SCALAR_CLASSES)):
            got = {}
            for lane, (target, call, kinds) in table.items():
                if kinds.get(name) != kind:
                    continue
                cells += 1
                t = target()
                before = fingerprint(t) if t is not None else None
                res = outcome(lane, lambda: call(t, name, cls))
                if (kind, cls) in TYPE_REFUSED and res[0] != "TypeError":
                    failures.append(f"{op} {name}={cls} [{lane}]: not refused as no {kind}: {res[0]}")
                if (kind, cls) in ARRAY_REFUSED and res[0] == "taken" and (op, name, cls) not in NONE_IS_ABSENT:
                    failures.append(f"{op} {name}={cls} [{lane}]: an array that holds no such numbers was taken")
                if res[0] == "taken":
                    if not finite(res[1]):
                        failures.append(f"{op} {name}={cls} [{lane}]: a non-finite result")
                    if cls in NON_FINITE and (op, name, cls) not in NON_FINITE_TAKEN:
                        failures.append(f"{op} {name}={cls} [{lane}]: a non-finite value was taken")
                    got[lane] = ("taken",)
                else:
                    if t is not None and fingerprint(t) != before:
                        failures.append(f"{op} {name}={cls} [{lane}]: refused {res} but the state changed")
                    aliases = (lane_names or {}).get(name, (name,))
                    if kind in ("array", "int array") and cls in NAMED_KINDS and not names_argument(res[1], aliases):
                        failures.append(f"{op} {name}={cls} [{lane}]: the refusal names no argument: {res}")
                    got[lane] = (res[0], same_name(res[1], aliases))
            if len(set(same_answer(got).values())) > 1:
                failures.append(f"{op} {name}={cls}: lanes differ: {got}")
            CELLS.append((op, name, cls, tuple(got), next(iter(got.values()), None)))
    return cells


# Every cell run in this process: (operation, argument, value class, lanes, answer), for the report.
CELLS = []


def replacing(base_of, names, kinds, fn):
    """call(scene, argument, value class): the base arguments (positional when `names` is given) with one replaced."""
    def call(t, name, cls):
        if names is not None:
            args = dict(zip(names, base_of(t)))
        else:
            args = dict(base_of(t))
        if name is not None:
            args[name] = variant(args[name], cls, kinds[name])
        if names is not None:
            return fn(t, *[args[n] for n in names if n in args])
        return fn(t, **args)
    return call


@pytest.fixture(scope="module")
def lanes(vk_context, trace_shader, optix_context, ptx_dir):
    sim = vx.Simulator(optix_context, ptx_dir)
    makers = {"cpu": vx.EmbreeSceneManager, "vulkan": lambda: vx.VulkanSceneManager(vk_context, trace_shader),
              "nvidia": lambda: vx.SceneManager(optix_context)}
    built = {lane: table_scene(make) for lane, make in makers.items()}
    return dict(sim=sim, makers=makers, built=built)


# Operations whose cells still break the rule: each names what is left. Strict, so that a mended one fails here until
# it is taken off the list.
STILL_OPEN = {
}


def _rows(names):
    return [pytest.param(n, marks=pytest.mark.xfail(strict=True, reason=STILL_OPEN[n])) if n in STILL_OPEN else n
            for n in sorted(names)]


@pytest.mark.parametrize("method", _rows(SCENE_METHODS))
def test_scene_method_cells(lanes, method):
    offered = {lane: cls for lane, cls in SCENE_CLASSES.items() if (cls, method) in SIGNATURES}
    # The lanes name some arguments apart: each lane is called by position, cells named as the first lane names them.
    lane0, cls0 = next(iter(offered.items()))
    names = [n for n, _, _ in SIGNATURES[(cls0, method)]]
    base_of = SCENE_METHODS[method]
    kinds = numeric_arguments((cls0, method), dict(zip(names, base_of(lanes["built"][lane0]))))
    # Each argument's names on the lanes, the first lane's first; unnamed positions (arg0) take the others' names.
    by_position = [[n for n, _, _ in SIGNATURES[(cls, method)]] for cls in offered.values()]
    lane_names = {}
    for k, n in enumerate(names):
        named = [lane_args[k] for lane_args in by_position if k < len(lane_args)]
        lane_names[n] = tuple(dict.fromkeys([n] + [a for a in named if not re.fullmatch(r"arg\d+", a)]))
    table = {}
    for lane in offered:
        # One scene per lane for the method's cells (each compared before and after its own cell).
        scene = table_scene(lanes["makers"][lane])
        target = lambda scene=scene: scene  # noqa: E731
        table[lane] = (target, replacing(base_of, names, kinds, lambda t, *a: getattr(t, method)(*a)), kinds)
    failures = []
    check_cells(method, table, failures, lane_names)
    assert not failures, "\n".join(failures)


def _run_entry(lanes_, lane, entry):
    where, name = entry
    if where == "<scene>":
        return (SCENE_CLASSES[lane], name), lambda t, **kw: getattr(t, name)(**kw)
    if where == "Simulator":
        return entry, lambda t, **kw: getattr(lanes_["sim"], name)(t, **kw)
    return entry, lambda t, **kw: getattr(vx, name)(t, **kw)


@pytest.mark.parametrize("run", _rows(RUNS))
def test_run_cells(lanes, run):
    table = {}
    for lane, (entry, base) in RUNS[run].items():
        entry, fn = _run_entry(lanes, lane, entry)
        kinds = numeric_arguments(entry, base)
        full = dict(base)
        for n, _, d in SIGNATURES[entry]:
            if n in kinds and n not in full:
                full[n] = d
            if n == "progress":
                full[n] = stop_large_runs
        table[lane] = (lambda lane=lane: lanes["built"][lane], replacing(lambda t, b=full: b, None, kinds, fn), kinds)
    failures = []
    check_cells(run, table, failures)
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("name", _rows(PLAIN))
def test_plain_call_cells(name, vk_context, optix_context):
    entry, base = PLAIN[name]
    kinds = numeric_arguments(entry, base)
    fn = getattr(vx, entry[1] if entry[0] == "" else entry[0])
    table = {None: (lambda: None, replacing(lambda t: base, None, kinds, lambda t, **kw: fn(**kw)), kinds)}
    failures = []
    check_cells(name, table, failures)
    assert not failures, "\n".join(failures)


# ---- rows the cells do not reach: the scene's history and a run's callbacks ---------------------------------

def _image(lanes_, lane, s, **kw):
    if lane == "cpu":
        return vx.simulate_cpu(s, spp=1, max_depth=2, **kw)["payload"]
    if lane == "vulkan":
        return s.simulate_backward(spp=1, max_depth=2)["payload"]
    return lanes_["sim"].simulate(s, spp=1, max_depth=2, **kw)["payload"]


ADDS = {"add_mesh": lambda s: s.add_mesh(*_tri(), 0),
        "add_instance": lambda s: s.add_instance(0, 0.5, 0.5, 0.5),
        "add_instance_xform": lambda s: s.add_instance_xform(1, I12),
        "add_instances_xform": lambda s: s.add_instances_xform(1, I12[None])}


@pytest.mark.parametrize("add", sorted(ADDS))
def test_a_run_after_an_add_is_refused_until_build_on_every_lane(lanes, add):
    # Before, the CPU lane ran the old build and left the new geometry out; the others refused, each in its words.
    text = "meshes or instances were added after the last build, which its structures do not hold: call build()"
    for lane, make in lanes["makers"].items():
        s = table_scene(make)
        ADDS[add](s)
        assert outcome(lane, lambda: _image(lanes, lane, s)) == ("RuntimeError", text), lane
        s.build()
        assert np.isfinite(_image(lanes, lane, s)).all(), lane


def test_a_run_from_its_own_progress_callback_is_refused_on_every_lane(lanes):
    # Before, the CPU lane ran the nested run; Vulkan and NVIDIA refused it, each in its own words.
    text = ("a run on this scene or simulator is already in progress: no run may start on them from inside it "
            "(from its progress callback or a signal handler)")
    runs = {"cpu": lambda s, cb: vx.simulate_flux_cpu(s, progress=cb, **FLUX),
            "vulkan": lambda s, cb: s.simulate_flux(progress=cb, **FLUX),
            "nvidia": lambda s, cb: lanes["sim"].simulate(s, spp=2, max_depth=2, progress=cb)}
    for lane, run in runs.items():
        s = lanes["built"][lane]
        seen = []

        def progress(done, total, ms, s=s, lane=lane):
            if not seen:
                seen.append(outcome(lane, lambda: _image(lanes, lane, s)))

        run(s, progress)
        assert seen == [("RuntimeError", text)], lane


def test_a_transform_is_twelve_values_or_three_rows_of_four_on_every_lane(lanes):
    # Before, Vulkan took any array of 12 values ((2, 6) too) and the CPU and NVIDIA lanes refused a (3, 4) one.
    moved = I12.copy()
    moved[3] = 0.25
    for lane, make in lanes["makers"].items():
        flat, matrix = table_scene(make), table_scene(make)
        flat.update_instance_transform(0, moved)
        matrix.update_instance_transform(0, moved.reshape(3, 4))
        for s in (flat, matrix):
            s.refit_ias()
        assert fingerprint(flat) == fingerprint(matrix), lane
        assert np.array_equal(_image(lanes, lane, flat), _image(lanes, lane, matrix)), lane
        for shape in ((2, 6), (4, 4), (12, 1)):
            bad = np.resize(moved, shape).astype(np.float32)
            got = outcome(lane, lambda: flat.update_instance_transform(0, bad))
            text = ("update_instance_transform transform must have shape (12,) or (3, 4), a 3 x 4 row-major matrix, "
                    f"got shape ({shape[0]}, {shape[1]})")
            assert got == ("ValueError", text), (lane, shape)


# ---- photon counts: 64-bit where the lanes' Parts say so ------------------------------------------------------

def _photon_run(lanes_, lane, run, s, n, progress):
    entry, base = RUNS[run][lane]
    _, fn = _run_entry(lanes_, lane, entry)
    return fn(s, **dict(base, num_photons=n, progress=progress))


@pytest.mark.parametrize("run,lane,n,answer", [
    # 10**10 photons start on the CPU and NVIDIA lanes (before, OverflowError at 2**31) and are stopped between
    # batches by the progress callback; Vulkan's device counts to 2**32 - 1 and refuses one more in its own words.
    # (The cells above start 2**31 photons on every run of every lane; these rows hold the counts themselves.)
    ("flux", "cpu", 10**10, "started"), ("flux", "nvidia", 10**10, "started"),
    ("forward", "cpu", 10**10, "started"), ("brf", "vulkan", 10**10, "started"),
    ("flux", "vulkan", 2**32 - 1, "started"),
    ("flux", "vulkan", 2**32, "Vulkan flux currently supports at most 2^32-1 photons per run"),
    ("forward", "vulkan", 2**32 - 1, "started"),
    ("forward", "vulkan", 2**32, "Vulkan radiation-field photon count must be in [1, 2^32-1]"),
    ("forward", "vulkan", 0, "Vulkan radiation-field photon count must be in [1, 2^32-1]"),
    ("forward", "cpu", 0, "Embree radiation-field photon count must be positive"),
])
def test_photon_counts_are_64_bit_and_vulkan_keeps_its_limit(lanes, run, lane, n, answer):
    s = lanes["built"][lane]
    seen = []

    def progress(done, total, ms):
        seen.append((done, total))
        raise StoppedRun("stop")

    got = outcome(lane, lambda: _photon_run(lanes, lane, run, s, n, progress))
    if answer == "started":
        assert got[0] == "StoppedRun" and seen[0][1] == n and 0 <= seen[0][0] <= n, (got, seen)
    else:
        assert got == ("ValueError", answer.replace(LABELS[lane], "<backend>")) and not seen, got


# ---- runs the cells do not reach ------------------------------------------------------------------------------

def test_a_sensor_too_large_for_memory_is_refused_alike_before_allocation(lanes):
    # Before: MemoryError "std::bad_alloc" on the CPU, a device-range ValueError on Vulkan, MemoryError "CUDA: film"
    # on NVIDIA.
    answers = {}
    for lane, make in lanes["makers"].items():
        s = table_scene(make)
        s.set_sensor(0, 100000, 100000, 2.0, 2.0, CAMERA.copy())
        before = fingerprint(s)
        got = outcome(lane, lambda: _image(lanes, lane, s))
        answers[lane] = (got[0], re.sub(r"\(\d+\.\d GB\)", "(<memory>)", got[1]))
        assert fingerprint(s) == before, lane
    assert set(answers.values()) == {("ValueError", "the 100000 x 100000 sensor image with 1 bands needs 240.0 GB, "
                                      "more than this machine's available memory (<memory>): use a smaller sensor, "
                                      "fewer bands or fewer outputs")}, answers


@pytest.mark.parametrize("outputs", ["radiance", "standard_error", b"event_aov"])
def test_a_single_output_name_is_refused_naming_it_on_every_lane(lanes, outputs):
    # Before: "unknown optical output name: r" (the string read letter by letter).
    runs = {"cpu": lambda s: vx.simulate_cpu(s, spp=1, max_depth=2, outputs=outputs),
            "vulkan": lambda s: s.simulate_backward(spp=1, max_depth=2, outputs=outputs),
            "nvidia": lambda s: lanes["sim"].simulate(s, spp=1, max_depth=2, outputs=outputs)}
    for lane, run in runs.items():
        got = outcome(lane, lambda: run(lanes["built"][lane]))
        assert got == ("ValueError", f"outputs must be an iterable of output names, got the single string "
                                     f"{outputs!r}: give ({outputs!r},)"), (lane, got)


def test_energy_balance_bands_past_64_are_each_the_one_band_answer_on_every_lane(lanes):
    # Before, the CPU refused 65 bands ("n_bands must lie in [1, 64]") that the devices ran. Identical bands take
    # identical paths: each of 65 equals the one-band run of the same scene and seeds.
    for lane, (entry, base) in RUNS["energy balance multiband"].items():
        _, fn = _run_entry(lanes, lane, entry)
        s = lanes["built"][lane]
        one = fn(s, **base)["payload"]
        many = fn(s, **dict(base, n_bands=65, sun_irradiance=np.full(65, 2.0, np.float32),
                            sky_diffuse_radiance=np.full(65, 0.2, np.float32)))["payload"]
        assert many[0].shape == (65, one[0].shape[1]), lane
        for b in (0, 63, 64):
            np.testing.assert_allclose(many[0][b], one[0][0], rtol=1e-5, err_msg=f"{lane} band {b}")
            np.testing.assert_allclose(many[1][b], one[1][0], rtol=1e-5, err_msg=f"{lane} band {b}")
        np.testing.assert_allclose(many[2], one[2], rtol=1e-6, err_msg=lane)


def _sky_bands_scene(make, nb):
    """A ground square under a leaf cluster and, 5 m above all, a lone upward triangle that sees only the sky; a
    uniform sky of its own per band, no two bands alike."""
    parts = [(*scenes.square(3.0, 0.0), 0)]
    rng = np.random.default_rng(3)
    for _ in range(6):
        c = rng.uniform([-0.6, -0.6, 0.5], [0.6, 0.6, 1.5])
        parts.append(((c + rng.normal(0.0, 0.12, (3, 3))).astype(np.float32), np.int32([[0, 1, 2]]), 0))
    parts.append((np.float32([[0, 0, 5], [1, 0, 5], [0, 1, 5]]), np.int32([[0, 1, 2]]), 0))
    sky = (0.1 + 0.01 * np.arange(nb)).astype(np.float32)
    s = scenes.triangle_parts(parts, [(0, 0, [0, 0, 295.0])], bands=nb,
                              spectral=np.concatenate([np.full(nb, 0.3, np.float32), sky]), build=False,
                              make_scene=make)
    s.set_sky(nb)
    s.set_populate_primitive_soa(True)
    s.build()
    return s, sky


@pytest.mark.parametrize("nb", [65, 128])
def test_energy_balance_bands_past_64_read_the_scenes_own_sky_band_by_band_on_every_lane(lanes, nb):
    # Before, NVIDIA refused more than 64 bands without a sky argument ("more than 64 bands need ..."), which the CPU
    # ran; its launches of 64 bands each read the scene's sky from band 0. The lone triangle's top sees only the sky:
    # pi L of its own band on every lane; the rest agrees with the CPU lane within Monte Carlo error.
    n = 64
    kw = dict(n_samples=n, max_depth=3, sun_irradiance=None, sky_diffuse_radiance=None, **SUN_XYZ, two_sided=True)
    got = {}
    for lane, (entry, _) in RUNS["energy balance multiband"].items():
        _, fn = _run_entry(lanes, lane, entry)
        s, sky = _sky_bands_scene(lanes["makers"][lane], nb)
        got[lane] = fn(s, n_bands=nb, **kw)["payload"]
        top = got[lane][0]
        assert top.shape == (nb, s.n_primitives()), lane
        np.testing.assert_allclose(top[:, -1], np.pi * sky, rtol=1e-5, err_msg=lane)
    for lane in ("vulkan", "nvidia"):
        for ref, other in zip(got["cpu"][:2], got[lane][:2]):
            scenes.assert_within_mc(ref, other, n, 2 * np.pi * float(sky.max()))


@pytest.mark.parametrize("run,change,text", [
    ("flux", dict(nx=0), "Vulkan flux grid dimensions must be positive"),
    ("forward", dict(ny=0), "Vulkan radiation-field grid is invalid"),
    ("forward", dict(layer_heights=np.float32([1.0])), "Vulkan radiation-field grid is invalid"),
    ("forward", dict(layer_heights=LAYERS[None]), "layer_heights must be 1D"),
    ("lidar", dict(pulse_origins=np.float32([1.0, 1.0, 5.0, 0.0])),
     "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values"),
    ("lidar", dict(pulse_directions=np.float32([[0, 0, -1]])),
     "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values"),
])
def test_vulkan_keeps_its_own_texts(lanes, run, change, text):
    # The other lanes' words had replaced these; each is still a ValueError, as on the other lanes.
    entry, base = RUNS[run]["vulkan"]
    _, fn = _run_entry(lanes, "vulkan", entry)
    s = lanes["built"]["vulkan"]
    before = fingerprint(s)
    assert outcome("vulkan", lambda: fn(s, **dict(base, **change))) == ("ValueError",
                                                                        text.replace("Vulkan", "<backend>"))
    assert fingerprint(s) == before
