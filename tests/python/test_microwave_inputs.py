"""Non-finite microwave scalars are refused on every back end before any work, with a ValueError naming the
argument (the shared radiometry check: "<name> must be finite and non-negative"; a frequency must be finite and
positive), instead of an image of NaN: NVIDIA simulate_microwave and simulate_active_microwave, the Vulkan
wavefront and the CPU model evaluators. The same calls with finite values still run."""
import math
import re

import numpy as np
import pytest

import scenes
import test_optix_microwave as nvm
import test_vulkan_microwave as vkm
import vexa_gpu as vx

BAD = [math.nan, math.inf, -math.inf]
TEMPERATURE = "air_temperature must be finite and non-negative"
FREQUENCY = "frequency must be finite and positive"


@pytest.fixture(scope="module")
def grounds(optix_context, ptx_dir, vk_context, trace_shader):
    """A ground square with one soil on NVIDIA and on Vulkan: the Simulator, its scene, the NVIDIA arguments that
    run, the Vulkan scene, its rays and two cosines for the evaluators."""
    sim = vx.Simulator(optix_context, ptx_dir)
    s, _, _ = nvm.build(lambda: vx.SceneManager(optix_context), [(*scenes.square(10.0, 0.0), 0)], (0, 0, -1),
                        (0, 0, 0))
    ok = dict(mw_soil_params=nvm.SOIL[None], material_map=np.array([0], np.int32), spp=1)
    vs = vkm.scene(lambda: vx.VulkanSceneManager(vk_context, trace_shader))
    o, d = vkm.down_rays(vkm.MU)
    return sim, s, ok, vs, o, d, np.array([0.5, 1.0], np.float32)


@pytest.fixture(scope="module")
def entries(grounds):
    """name -> run(**scalars): each back end's microwave entry on a ground square with one soil."""
    sim, s, ok, vs, o, d, cosines = grounds
    return {
        "simulate_microwave": lambda **kw: sim.simulate_microwave(s, **ok, **kw),
        "simulate_active_microwave": lambda **kw: sim.simulate_active_microwave(s, **ok, **kw),
        "run_microwave_wavefront": lambda air_temperature=280.0, **kw: vkm.run(
            vs, o, d, False, air=air_temperature, **{("tau" if k == "atmosphere_tau" else k): v for k, v in kw.items()}),
        "_evaluate_microwave_soil": lambda frequency=1.4e9: vx._evaluate_microwave_soil(
            frequency, vkm.SOIL, cosines),
        "_evaluate_microwave_trunk": lambda frequency=1.4e9: vx._evaluate_microwave_trunk(
            frequency, vkm.TRUNK, cosines),
        "_evaluate_microwave_soil_reflectivity": lambda frequency=1.4e9: vx._evaluate_microwave_soil_reflectivity(
            frequency, vkm.SOIL, cosines),
        "_evaluate_microwave_trunk_ground": lambda frequency=1.4e9: vx._evaluate_microwave_trunk_ground(
            frequency, vkm.SOIL, vkm.TRUNK, np.array([[1, 0, 0]], np.float32), np.array([[0.6, 0, -0.8]], np.float32),
            np.array([[0, 0, 1]], np.float32)),
    }


NVIDIA = ("simulate_microwave", "simulate_active_microwave")
EVALUATORS = ("_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity", "_evaluate_microwave_trunk",
              "_evaluate_microwave_trunk_ground")
CASES = [(run, "air_temperature", TEMPERATURE) for run in NVIDIA + ("run_microwave_wavefront",)] + \
        [(run, "frequency", FREQUENCY) for run in NVIDIA + EVALUATORS] + \
        [(run, "atm_tau", "atm_tau must be finite and non-negative") for run in NVIDIA] + \
        [("run_microwave_wavefront", "atmosphere_tau", "atmosphere_tau must be finite and non-negative")]


@pytest.mark.parametrize("run,argument,text", CASES, ids=[f"{r}-{a}" for r, a, _ in CASES])
def test_non_finite_scalars_are_refused_naming_the_argument(entries, run, argument, text):
    for value in BAD + ([0.0, -1.0] if argument == "frequency" else [-1.0]):
        with pytest.raises(ValueError, match=re.escape(text)):
            entries[run](**{argument: value})
    assert np.all(np.isfinite(entries[run]()))


FREQUENCY_RUNS = NVIDIA + ("_evaluate_microwave_soil", "_evaluate_microwave_trunk")


@pytest.mark.parametrize("run", FREQUENCY_RUNS)
def test_frequencies_without_a_representable_wavelength_are_refused(entries, run):
    # Before: 1e-30 Hz (finite, positive) ran, and with trunks and vegetation the NVIDIA channels came out NaN
    # (the cylinder series and Rayleigh terms overflow); so did 1e-10 Hz. Wavelength and wavenumber fourth powers
    # must stay floats: about 0.07 Hz to 2e17 Hz.
    for value in (1e-30, 1e-10, 0.05, 3e17, 1e30):
        with pytest.raises(ValueError, match=re.escape(FREQUENCY + ", with a representable wavelength 2.998e8 / "
                                                       "frequency (")):
            entries[run](frequency=value)
    for value in (0.1, 1e16):
        assert np.all(np.isfinite(entries[run](frequency=value))), value


def test_the_forest_channels_stay_finite_down_to_the_lowest_frequency(optix_context, ptx_dir):
    sim = vx.Simulator(optix_context, ptx_dir)
    s = nvm.forest(lambda: vx.SceneManager(optix_context), False)
    veg = np.array([[0.3, 0.1, 300.0, 0, 0, 0], [0.6, 0.2, 296.0, 0, 0, 0]], np.float32)
    args = dict(mw_soil_params=np.stack([nvm.SOIL, nvm.SOIL]), mw_veg_params=veg, mw_trunk_params=nvm.TRUNK[None],
                material_map=np.array([1, 4, 3], np.int32), spp=1, max_depth=4)
    assert np.all(np.isfinite(sim.simulate_active_microwave(s, frequency=0.1, **args)))
    with pytest.raises(ValueError, match="representable wavelength"):
        sim.simulate_active_microwave(s, frequency=1e-30, **args)


def with_value(array, index, value):
    a = np.array(array, np.float32)
    a[index] = value
    return a


def lut(mueller=None):
    """One vegetation look-up table tuple: 2 x 2 x 2 Mueller matrices and their cumulative tables."""
    m = np.tile(np.eye(4, dtype=np.float32), (2, 2, 2, 1, 1)) if mueller is None else mueller
    return (m, np.full(4, 0.5, np.float32), np.full(8, 0.5, np.float32))


@pytest.fixture(scope="module")
def array_entries(grounds):
    """(entry, array) -> run(value): each back end's microwave entry with one parameter array or table replaced."""
    sim, s, ok, vs, o, d, cosines = grounds
    veg = np.array([[0.2, 0.1, 290.0, 0.0, 0.0, 0.0]], np.float32)
    directions = [np.array([[1, 0, 0]], np.float32), np.array([[0.6, 0, -0.8]], np.float32),
                  np.array([[0, 0, 1]], np.float32)]
    nvidia = {name: getattr(sim, name) for name in NVIDIA}
    entries = {
        ("_evaluate_microwave_soil", "parameters"): lambda p: vx._evaluate_microwave_soil(1.4e9, p, cosines),
        ("_evaluate_microwave_soil_reflectivity", "parameters"):
            lambda p: vx._evaluate_microwave_soil_reflectivity(1.4e9, p, cosines),
        ("_evaluate_microwave_trunk", "parameters"): lambda p: vx._evaluate_microwave_trunk(1.4e9, p, cosines),
        ("_evaluate_microwave_trunk_ground", "soil_parameters"):
            lambda p: vx._evaluate_microwave_trunk_ground(1.4e9, p, vkm.TRUNK, *directions),
        ("_evaluate_microwave_trunk_ground", "trunk_parameters"):
            lambda p: vx._evaluate_microwave_trunk_ground(1.4e9, vkm.SOIL, p, *directions),
        ("run_microwave_wavefront", "vegetation_parameters"):
            lambda p: vkm.run(vs, o, d, False, vegetation_count=1, vegetation_parameters=p),
        ("run_microwave_wavefront", "trunk_parameters"):
            lambda p: vkm.run(vs, o, d, False, trunk_count=1, trunk_parameters=p),
    }
    for table in ("passive_soil_table", "mueller_lut", "cosine_cdf", "azimuth_cdf"):
        entries[("run_microwave_wavefront", table)] = lambda p, table=table: vkm.run(vs, o, d, False, **{table: p})
    for name, run in nvidia.items():
        entries[(name, "mw_soil_params")] = lambda p, run=run: run(s, **dict(ok, mw_soil_params=p))
        entries[(name, "mw_veg_params")] = lambda p, run=run: run(s, **dict(ok, mw_veg_params=p))
        entries[(name, "mw_trunk_params")] = lambda p, run=run: run(s, **dict(ok, mw_trunk_params=p))
    entries[("simulate_microwave", "mueller_lut")] = lambda m: sim.simulate_microwave(
        s, **dict(ok, mw_veg_params=veg, mw_veg_mueller_luts=[lut(m)]))
    return entries, veg


# (entry, array, valid value, index of a temperature or None, index of another value): NaN anywhere and -5 K in a
# temperature are refused with a ValueError naming the array, its row and column. Before, NVIDIA's image came out
# all NaN for a NaN soil temperature, and every other entry took both.
SOIL_T = (7, 8)
ARRAY_CASES = [
    ("_evaluate_microwave_soil", "parameters", "soil", SOIL_T),
    ("_evaluate_microwave_soil_reflectivity", "parameters", "soil", SOIL_T),
    ("_evaluate_microwave_trunk", "parameters", "trunk", (3,)),
    ("_evaluate_microwave_trunk_ground", "soil_parameters", "soil", SOIL_T),
    ("_evaluate_microwave_trunk_ground", "trunk_parameters", "trunk", (3,)),
    ("run_microwave_wavefront", "vegetation_parameters", "vk_veg", (2,)),
    ("run_microwave_wavefront", "trunk_parameters", "vk_trunk", (3,)),
    *[(run, "mw_soil_params", "soil_row", SOIL_T) for run in NVIDIA],
    *[(run, "mw_veg_params", "veg", (2,)) for run in NVIDIA],
    *[(run, "mw_trunk_params", "trunk_row", (3,)) for run in NVIDIA],
]


def valid(kind, veg):
    return {"soil": vkm.SOIL, "trunk": vkm.TRUNK, "soil_row": nvm.SOIL[None], "trunk_row": nvm.TRUNK[None],
            "veg": veg, "vk_veg": np.concatenate([veg, np.zeros((1, 2), np.float32)], axis=1),
            "vk_trunk": np.concatenate([vkm.TRUNK, [0.0]]).astype(np.float32)[None]}[kind]


@pytest.mark.parametrize("run,name,kind,temperatures", ARRAY_CASES, ids=[f"{r}-{n}" for r, n, _, _ in ARRAY_CASES])
def test_parameter_arrays_refuse_nan_and_negative_temperatures(array_entries, run, name, kind, temperatures):
    entries, veg = array_entries
    base = valid(kind, veg)
    column = lambda c: (0, c) if base.ndim == 2 else c  # noqa: E731
    for c in (0, *temperatures):
        with pytest.raises(ValueError, match=re.escape(f"{name}[0, {c}] is nan: microwave parameters must be finite")):
            entries[(run, name)](with_value(base, column(c), np.nan))
    for c in temperatures:
        with pytest.raises(ValueError, match=re.escape(f"{name}[0, {c}] is -5: temperatures must be above 0 kelvin")):
            entries[(run, name)](with_value(base, column(c), -5.0))


TABLE_CASES = [("run_microwave_wavefront", t) for t in ("passive_soil_table", "mueller_lut", "cosine_cdf",
                                                       "azimuth_cdf")] + [("simulate_microwave", "mueller_lut")]


@pytest.mark.parametrize("run,name", TABLE_CASES, ids=[f"{r}-{n}" for r, n in TABLE_CASES])
def test_microwave_tables_refuse_nan(array_entries, run, name):
    entries, _ = array_entries
    table = lut()[0] if run == "simulate_microwave" else np.ones(16, np.float32)
    with pytest.raises(ValueError, match=re.escape(f"{name}[") + r"\d+" + re.escape("] is nan: microwave tables must "
                                                                                    "be finite")):
        entries[(run, name)](with_value(table, (0,) * table.ndim, np.nan))
