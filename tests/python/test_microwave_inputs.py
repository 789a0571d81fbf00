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
def entries(optix_context, ptx_dir, vk_context, trace_shader):
    """name -> run(**scalars): each back end's microwave entry on a ground square with one soil."""
    sim = vx.Simulator(optix_context, ptx_dir)
    s, _, _ = nvm.build(lambda: vx.SceneManager(optix_context), [(*scenes.square(10.0, 0.0), 0)], (0, 0, -1),
                        (0, 0, 0))
    ok = dict(mw_soil_params=nvm.SOIL[None], material_map=np.array([0], np.int32), spp=1)
    vs = vkm.scene(lambda: vx.VulkanSceneManager(vk_context, trace_shader))
    o, d = vkm.down_rays(vkm.MU)
    cosines = np.array([0.5, 1.0], np.float32)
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
