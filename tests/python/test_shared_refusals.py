"""The same bad request on every back end: the same exception type and text.

Texts that name the back end ("Embree", "Vulkan", "OptiX") are compared with that name replaced; the NVIDIA
back end offers the scene-manager calls, the image run and the energy-balance runs (whose count texts are its own);
the Turbid-leaf runs are on the CPU and Vulkan.
"""
import functools
import re
import warnings

import numpy as np
import pytest

import vexa_gpu as vx
import scenes

LABELS = {"cpu": "Embree", "vulkan": "Vulkan", "nvidia": "OptiX"}
SUN = np.array([0.3, 0.2, 0.9], np.float32) / np.float32(np.linalg.norm([0.3, 0.2, 0.9]))
NAN, INF = float("nan"), float("inf")


@pytest.fixture
def makers(vk_context, trace_shader, optix_context):
    return {"cpu": vx.EmbreeSceneManager,
            "vulkan": functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
            "nvidia": functools.partial(vx.SceneManager, optix_context)}


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


def outcome(backend, call):
    """(exception type, text with the back end's name replaced), or None when the call is accepted."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return type(e).__name__, str(e).replace(LABELS[backend], "<backend>")
    return None


def assert_one_rule(call_by_backend, expected):
    got = {b: outcome(b, call) for b, call in call_by_backend.items()}
    assert got == {b: expected for b in call_by_backend}


def plane(make):
    return scenes.lambertian_plane([0.5], make_scene=make)[0]


def image(backend, s, sim):
    if backend == "cpu":
        return vx.simulate_cpu(s, spp=2, max_depth=2)["payload"]
    if backend == "vulkan":
        return s.simulate_backward(spp=2, max_depth=2)["payload"]
    return sim.simulate(s, spp=2, max_depth=2)["payload"]


# ---- scene managers -------------------------------------------------------------------------------------

TABLE = np.full(512, 0.1, np.float32)
HW = np.float32([0, 0, 0, 0, 0, 0, 0, 0, 0, 1])

# Scene-manager calls on the built plane of lambertian_plane([0.5]) (buffer: reflectance, sun, sky).
SETTER_CASES = [
    ("no bands", lambda s: s.set_num_bands(0), ("ValueError", "num_bands must be positive")),
    ("negative bands", lambda s: s.set_num_bands(-1), ("ValueError", "num_bands must be positive")),
    ("2^31 - 1 bands", lambda s: s.set_num_bands(2**31 - 1),
     ("RuntimeError", "num_bands=2147483647 exceeds GPU limit of 128. Use spectral batching to simulate more bands.")),
] + [
    (f"camera of {n} values", lambda s, n=n: s.set_sensor(0, 4, 4, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel()[:n]
                                                         if n <= 16 else np.ones(n, np.float32)),
     ("ValueError", f"camera transform must have 16 values (a flattened 4 x 4 matrix), got {n}"))
    for n in (9, 12, 15, 17, 20)
] + [
    # NaN and infinite values are refused by the upload itself (naming the offset), negative ones by the setter.
    (f"sun spectrum {bad}", lambda s, bad=bad: (s.upload_spectral_params(np.float32([0.5, bad, 0.2])),
                                                 s.set_emitter(0, SUN, 1)),
     ("ValueError", text))
    for bad, text in ((np.nan, "spectral parameters must be finite: offset 1 holds nan"),
                      (np.inf, "spectral parameters must be finite: offset 1 holds inf"),
                      (-1.0, "emitter spectrum must be finite and non-negative"))
] + [
    (f"sky spectrum {bad}", lambda s, bad=bad: (s.upload_spectral_params(np.float32([0.5, 1.5, bad])), s.set_sky(2)),
     ("ValueError", text))
    for bad, text in ((np.nan, "spectral parameters must be finite: offset 2 holds nan"),
                      (-np.inf, "spectral parameters must be finite: offset 2 holds -inf"),
                      (-0.5, "uniform sky spectrum must be finite and non-negative"))
] + [
    ("directional sky table", lambda s: (s.upload_spectral_params(np.concatenate([[0.5, 1.5], TABLE[:-1], [-1.0]])
                                                                  .astype(np.float32)), s.set_directional_sky(2)),
     ("ValueError", "directional sky table must be finite and non-negative")),
    ("directional sky table inf", lambda s: (s.upload_spectral_params(
        np.concatenate([[0.5, 1.5], TABLE[:-1], [np.inf]]).astype(np.float32)), s.set_directional_sky(2)),
     ("ValueError", "spectral parameters must be finite: offset 513 holds inf")),
    ("Hosek-Wilkie coefficient", lambda s: (s.upload_spectral_params(np.concatenate([[0.5, 1.5], [np.nan], HW[1:]])
                                                                     .astype(np.float32)), s.set_hw_sky(2, *SUN)),
     ("ValueError", "spectral parameters must be finite: offset 2 holds nan")),
    ("Hosek-Wilkie radiance scale", lambda s: (s.upload_spectral_params(np.concatenate([[0.5, 1.5], HW[:-1], [-1]])
                                                                        .astype(np.float32)), s.set_hw_sky(2, *SUN)),
     ("ValueError", "Hosek-Wilkie sky coefficients must be finite with a non-negative radiance scale")),
] + [
    # The plane is instance 0 of one: the last id moves it, the next is past the table's end on every lane.
    ("the last instance id", lambda s: s.update_instance_transform(s.num_instances() - 1, np.eye(3, 4, dtype=np.float32)
                                                                   .ravel()), None),
    ("one past the last instance id", lambda s: s.update_instance_transform(s.num_instances(), np.eye(3, 4,
                                                                            dtype=np.float32).ravel()),
     ("IndexError", "update_instance_transform instance id 1 is outside [0, 1)")),
    ("a negative instance id", lambda s: s.update_instance_transform(-1, np.eye(3, 4, dtype=np.float32).ravel()),
     ("IndexError", "update_instance_transform instance id -1 is outside [0, 1)")),
] + [
    # Before, Vulkan took any shape (a scalar as one value, a 2-D array flattened).
    (f"spectral parameters of {a.ndim} dimensions", lambda s, a=a: s.upload_spectral_params(a),
     ("ValueError", f"array has incorrect number of dimensions: {a.ndim}; expected 1"))
    for a in (np.float32(0.5), np.full((1, 3), 0.5, np.float32))
] + [
    # Before, a NaN wavelength passed the unit check and every band read 0; 0 and negative ones did the same.
    (f"thermal wavelength {bad}", lambda s, bad=bad: s.set_thermal_mode(True, [10000.0, bad]),
     ("ValueError", f"set_thermal_mode wavelengths[1] is {text}: thermal wavelengths must be finite and positive, "
                    "in nanometres (nm)"))
    for bad, text in ((np.nan, "nan"), (np.inf, "inf"), (0.0, "0"), (-10000.0, "-10000"))
] + [
    # Before, stored as given: an infinite temperature gave an infinite (CPU) or NaN image, a NaN one 0.
    (f"material parameter {bad}", lambda s, bad=bad: s.add_material(0, 0, [0.0, 0.0, bad]),
     ("ValueError", f"add_material scalar_params[2] is {text}: scalar parameters must be finite"))
    for bad, text in ((np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf"))
]


@pytest.mark.parametrize("name,call,expected", SETTER_CASES, ids=[c[0] for c in SETTER_CASES])
def test_scene_manager_refusals(makers, name, call, expected):
    # Before: Vulkan and NVIDIA stored 0 bands, CPU and Vulkan 2^31 - 1; cameras of other lengths were zero-filled
    # or cut short; NaN, infinite and negative sun and sky spectra gave NaN, infinite or negative images.
    assert_one_rule({b: functools.partial(call, plane(make)) for b, make in makers.items()}, expected)


def test_refused_material_parameters_add_no_material(makers):
    for b, make in makers.items():
        s = plane(make)
        with pytest.raises(ValueError):
            s.add_material(0, 0, [np.nan])
        assert s.add_material(0, 0, [0.0, 0.0, 300.0]) == 1, b  # the plane's material is 0; nothing was appended


# ---- refused calls change nothing ------------------------------------------------------------------------

def warm_tile(make):
    """A thermal 2 m tile (tiled twice): a ground of 2 triangles (emissivity 0.9) and a Turbid leaf box near its
    edge, with primitive temperatures and emissivities and an instance Turbid thermal state, seen by 4 x 4 pixels."""
    s = scenes.leaf_box_tile(make, (1.3, 0.3, 0.2), (1.9, 1.7, 1.0), [0.0, 0.0, 300.0],
                             np.float32([0.9, 0.5, 0.5, 0.25, 0.0, 2.0]), SUN)
    s.set_sky(5)
    s.set_thermal_mode(True, [10000.0])
    s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(1.0, 1.0, 5.0))
    s.set_repetitive(2, 2.0, 2.0)
    s.set_populate_primitive_soa(True)  # the NVIDIA per-primitive tables
    s.build()
    P = s.n_primitives()
    s.set_primitive_temperatures(np.linspace(280.0, 320.0, P).astype(np.float32))
    s.set_primitive_emissivities(np.full(P, 0.85, np.float32))
    s.set_instance_turbid_thermal_state(*(np.float32([v, v]) for v in (305.0, 295.0, 0.5, 0.9)))
    return s


def scene_state(b, s, sim):
    """What a refused call must leave as it was: the image and every stored value that a getter reads."""
    state = {"image": image(b, s, sim).tobytes(), "temperatures": np.asarray(s.get_primitive_temperatures()).tobytes()}
    for getter in ("get_primitive_emissivities", "repetitive_config"):
        if hasattr(s, getter):
            state[getter] = repr(getattr(s, getter)())
    return state


def per_primitive(bad):
    """set_primitive_temperatures / set_primitive_emissivities argument: `bad` first, then valid values."""
    return lambda s, fill: np.concatenate([[bad], np.full(s.n_primitives() - 1, fill)]).astype(np.float32)


def instance_state(**bad):
    def call(s):
        arrays = dict(temperature_sunlit=305.0, temperature_shaded=295.0, sunlit_fraction=0.5, emissivity=0.9)
        arrays = {k: np.float32([bad.get(k, v)] * 2) for k, v in arrays.items()}  # the ground and the leaf box
        s.set_instance_turbid_thermal_state(**arrays)
    return call


TEMPERATURE_RULE = "temperatures must be finite, from 0 to 1e9 kelvin (0 emits nothing)"
NOT_A_FLOAT32 = "scalar_params must be numbers that a float32 holds"
TILE_RULE = "tile sizes must be finite, and 0 (0 turns tiling off) or at least 1.17549435e-38 (the smallest normal float)"
OFFSET_RULE = "spectral offsets must be -1 (none) or at least 0"

UNCHANGED_CASES = [
    # Before, each of these was refused but left a material row behind (the next id was 3).
    ("material parameter 'x'", lambda s: s.add_material(0, 0, [300.0, "x"]),
     ("RuntimeError", f"add_material scalar_params[1] is 'x' (str): {NOT_A_FLOAT32}")),
    ("material parameter None", lambda s: s.add_material(0, 0, [1, None]),
     ("RuntimeError", f"add_material scalar_params[1] is None (NoneType): {NOT_A_FLOAT32}")),
    ("material parameter 10**400", lambda s: s.add_material(0, 0, [10**400]),
     ("RuntimeError", f"add_material scalar_params[0] is {str(10**400)[:40]}... (int): {NOT_A_FLOAT32}")),
    ("material parameter 1e39", lambda s: s.add_material(0, 0, [0.0, 0.0, 1e39]),
     ("ValueError", "add_material scalar_params[2] is inf: scalar parameters must be finite")),
] + [
    # Before, stored and emitted as 0 (three lanes) or as infinity and NaN.
    (f"primitive temperature {bad}", lambda s, bad=bad: s.set_primitive_temperatures(per_primitive(bad)(s, 300.0)),
     ("ValueError", f"set_primitive_temperatures temperatures[0] is {text}: {TEMPERATURE_RULE}"))
    for bad, text in ((-300.0, "-300"), (NAN, "nan"), (INF, "inf"), (1e20, "1.00000002e+20"), (-1e-30, "-1e-30"))
] + [
    (f"primitive emissivity {bad}", lambda s, bad=bad: s.set_primitive_emissivities(per_primitive(bad)(s, 0.9)),
     ("ValueError", f"set_primitive_emissivities emissivities[0] is {text}: emissivities must be finite and in [0, 1]"))
    for bad, text in ((-1.0, "-1"), (5.0, "5"), (NAN, "nan"))
] + [
    # Before, all stored: an emissivity of -1 gave negative radiance.
    (f"instance state {name}={bad}", instance_state(**{name: bad}),
     ("ValueError", f"set_instance_turbid_thermal_state {name}[0] is {text}: {rule}"))
    for name, bad, text, rule in (
        ("temperature_sunlit", -300.0, "-300", TEMPERATURE_RULE),
        ("temperature_shaded", NAN, "nan", TEMPERATURE_RULE),
        ("temperature_sunlit", 1e20, "1.00000002e+20", TEMPERATURE_RULE),
        ("sunlit_fraction", 2.0, "2", "sunlit fractions must be finite and in [0, 1]"),
        ("sunlit_fraction", -1.0, "-1", "sunlit fractions must be finite and in [0, 1]"),
        ("emissivity", 5.0, "5", "emissivities must be finite and in [0, 1]"),
        ("emissivity", -1.0, "-1", "emissivities must be finite and in [0, 1]"))
] + [
    # Before, a NaN size was stored and turned tiling off without a word.
    ("tile size nan", lambda s: s.set_repetitive(3, NAN, 10.0), ("ValueError", f"set_repetitive scene_x_size is nan: {TILE_RULE}")),
    ("tile size inf", lambda s: s.set_repetitive(3, 10.0, INF), ("ValueError", f"set_repetitive scene_y_size is inf: {TILE_RULE}")),
    ("tile size -1", lambda s: s.set_repetitive(3, -1.0, 10.0), ("ValueError", f"set_repetitive scene_x_size is -1: {TILE_RULE}")),
    ("repetitions -1", lambda s: s.set_repetitive(-1, 2.0, 2.0),
     ("ValueError", "set_repetitive count is -1: the number of repetitions must be at least 0")),
    # Before, a tile below float's normal range was stored and every image turned to sky.
    ("tile size 1e-40", lambda s: s.set_repetitive(3, 2.0, 1e-40),
     ("ValueError", f"set_repetitive scene_y_size is {np.float32(1e-40):.9g}: {TILE_RULE}")),
] + [
    # Offsets and temperatures wrong by their value alone are refused by the call that takes them, on every lane
    # (before, -2 and 1e38 K were stored and each lane's run met them its own way).
    ("material offset -2", lambda s: s.add_material(0, -2), ("ValueError", f"add_material offset is -2: {OFFSET_RULE}")),
    ("material temperature 1e38", lambda s: s.add_material(0, 0, [0.0, 0.0, 1e38]),
     ("ValueError", f"add_material scalar_params[2] is {np.float32(1e38):.9g}: {TEMPERATURE_RULE}")),
    ("material shaded temperature -1", lambda s: s.add_material(0, 0, (0.0, 0.0, 300.0, 310.0, -1.0)),
     ("ValueError", f"add_material scalar_params[4] is -1: {TEMPERATURE_RULE}")),
    ("sun offset -1", lambda s: s.set_emitter(0, SUN, -1),
     ("ValueError", "set_emitter spectral_offset is -1: spectral offsets must be at least 0")),
    ("sky offset -2", lambda s: s.set_sky(-2), ("ValueError", f"set_sky spectral_offset is -2: {OFFSET_RULE}")),
    ("directional sky offset -3", lambda s: s.set_directional_sky(-3),
     ("ValueError", f"set_directional_sky spectral_offset is -3: {OFFSET_RULE}")),
    ("Hosek-Wilkie sky offset -2", lambda s: s.set_hw_sky(-2, *SUN),
     ("ValueError", f"set_hw_sky spectral_offset is -2: {OFFSET_RULE}")),
] + [
    # Before, cast: '300' read as 300 K, an imaginary part dropped, objects converted one by one.
    (f"primitive temperatures of {kind}", lambda s, kind=kind: s.set_primitive_temperatures(
        np.full(s.n_primitives(), 300, dtype=kind)),
     ("TypeError", f"set_primitive_temperatures temperatures must hold real numbers, got an array of {np.dtype(kind)}"))
    for kind in ("U3", "complex64", "object")
] + [
    ("instance temperatures of complex numbers", lambda s: s.set_instance_turbid_thermal_state(
        np.complex64([305.0, 305.0]), np.float32([295.0] * 2), np.float32([0.5] * 2), np.float32([0.9] * 2)),
     ("TypeError", "set_instance_turbid_thermal_state temperature_sunlit must hold real numbers, got an array of "
                   "complex64")),
]


@pytest.fixture(scope="module")
def warm_tiles(vk_context, trace_shader, optix_context, sim):
    """One warm tile per lane and its state, shared by the table below: each refused call must leave it as it was
    (and the Vulkan lane compiles its thermal Turbid program once)."""
    makes = {"cpu": vx.EmbreeSceneManager, "vulkan": functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
             "nvidia": functools.partial(vx.SceneManager, optix_context)}
    tiles = {b: warm_tile(make) for b, make in makes.items()}
    return {b: (s, scene_state(b, s, sim), makes[b]) for b, s in tiles.items()}


@pytest.mark.parametrize("name,call,expected", UNCHANGED_CASES, ids=[c[0] for c in UNCHANGED_CASES])
def test_refused_calls_change_nothing(warm_tiles, sim, name, call, expected):
    try:
        assert_one_rule({b: functools.partial(call, s) for b, (s, _, _) in warm_tiles.items()}, expected)
    finally:
        # The next run is bit-identical, the stored values the same. A tile this row changed is made again, so
        # that the rows after it fail for their own faults only.
        changed = [b for b, (s, before, _) in warm_tiles.items() if scene_state(b, s, sim) != before]
        for b in changed:
            _, before, make = warm_tiles[b]
            warm_tiles[b] = (warm_tile(make), before, make)
    assert not changed, changed
    for b, (s, before, make) in warm_tiles.items():
        if name.startswith("material"):
            fresh = make()
            outcome(b, functools.partial(call, fresh))
            assert fresh.add_material(0, 0) == 0, b  # no material row was added


def test_the_warm_tile_shows_every_value_the_refusals_keep(warm_tiles, sim):
    # What the table above relies on: the stored values reach the image on every lane, and putting them back gives
    # the image back bit for bit (primitive emissivities, which the longwave energy balance reads, are compared
    # through their getter where a lane has one).
    P = warm_tiles["cpu"][0].n_primitives()
    temperatures = np.linspace(280.0, 320.0, P).astype(np.float32)
    changes = [(lambda s: s.set_primitive_temperatures(np.full(P, 250.0, np.float32)),
                lambda s: s.set_primitive_temperatures(temperatures)),
               (instance_state(emissivity=0.2, temperature_sunlit=350.0), instance_state()),
               (lambda s: s.set_repetitive(0, 0.0, 0.0), lambda s: s.set_repetitive(2, 2.0, 2.0))]
    for b, (s, before, _) in warm_tiles.items():
        for k, (change, restore) in enumerate(changes):
            change(s)
            assert scene_state(b, s, sim)["image"] != before["image"], (b, k)
            restore(s)
            assert scene_state(b, s, sim) == before, (b, k)


# ---- instance SIF source fields: one rule, and a refused call keeps the fields set before ------------------

def sif_fields(**bad):
    """The fields of scenes.sif_field_layer (one instance, 2 cells, 2 x 1 bins), with `bad` put in."""
    args = dict(spatial_spectra=np.ones(2), orientation_spectra=np.ones(2),
                joint_spectra=np.float32([0.5, 1.5, 2.0, 4.0]), direct_joint_spectra=np.full(4, 2.0),
                bounds_min=np.array([0.0, 0.0, 1.0]), bounds_max=np.array([10.0, 10.0, 2.0]),
                grid_dims=np.array([2, 1, 1], np.int32), n_sif_bands=1, spatial_cell_stride=2,
                orientation_theta_bins=2, orientation_phi_bins=1)
    args.update(bad)
    return lambda s: s.set_instance_sif_source_fields(*args.values())


SIF_FIELD_RULE = "SIF spectra must be finite and non-negative"
SIF_FIELD_CASES = [
    # Before, NaN, infinite and negative values were stored and emitted on every lane.
    ("joint nan", sif_fields(joint_spectra=np.float32([0.5, NAN, 2.0, 4.0])),
     ("ValueError", f"set_instance_sif_source_fields joint_spectra[1] is nan: {SIF_FIELD_RULE}")),
    ("spatial -1", sif_fields(spatial_spectra=np.float32([1.0, -1.0])),
     ("ValueError", f"set_instance_sif_source_fields spatial_spectra[1] is -1: {SIF_FIELD_RULE}")),
    ("direct joint inf", sif_fields(direct_joint_spectra=np.float32([2.0, 2.0, INF, 2.0])),
     ("ValueError", f"set_instance_sif_source_fields direct_joint_spectra[2] is inf: {SIF_FIELD_RULE}")),
    ("bounds nan", sif_fields(bounds_max=np.array([10.0, NAN, 2.0])),
     ("ValueError", "set_instance_sif_source_fields bounds_max[1] is nan: field bounds must be finite")),
    # Before, Vulkan stored a grid of more cells than the stride holds, which the walks read past.
    ("grid past the stride", sif_fields(grid_dims=np.array([2, 2, 1], np.int32)),
     ("ValueError", "<backend> instance SIF source fields: invalid instance grid")),
    # Before, worded three ways (NVIDIA: RuntimeError).
    ("spatial of 1 value", sif_fields(spatial_spectra=np.ones(1)),
     ("ValueError", "<backend> instance SIF spatial spectra size mismatch")),
    ("no phi bins", sif_fields(orientation_phi_bins=0),
     ("ValueError", "<backend> instance SIF source fields: dimensions must be positive")),
]


def test_instance_sif_source_fields_one_rule_and_kept_on_refusal(makers, sim):
    # A refusal stores nothing: the image of the fields set before is bit-identical (before, NVIDIA cleared them
    # first, and the layer fell back to its instance spectrum).
    # The Vulkan image run does not read the fields it stores: its images are not compared.
    layers = {b: scenes.sif_field_layer(2.0, make) for b, make in makers.items()}
    before = {b: image(b, s, sim) for b, s in layers.items() if b != "vulkan"}
    for name, call, expected in SIF_FIELD_CASES:
        assert_one_rule({b: functools.partial(call, s) for b, s in layers.items()}, expected)
        for b in before:
            np.testing.assert_array_equal(image(b, layers[b], sim), before[b], err_msg=f"{name} [{b}]")
    # The fields reach those images: other values give another one.
    for b in before:
        sif_fields(joint_spectra=np.float32([4.0, 4.0, 4.0, 4.0]))(layers[b])
        assert not np.array_equal(image(b, layers[b], sim), before[b]), b


# The one temperature rule of every lane: from 0 to 1e9 K. At the cap a black surface shows B(10 um, 1e9 K) on each.
def black_plane_at(temperature, make):
    s = make()
    g = vx.make_ground_plane(1.0, 1.0)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 1.0, 1.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0, [0.0, 0.0, temperature])
    s.upload_spectral_params(np.float32([1.0, 0.0, 0.0]))
    s.set_emitter(0, SUN, 1)
    s.set_sky(2)
    s.set_thermal_mode(True, [10000.0])
    s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(1.0, 1.0, 5.0))
    s.set_repetitive(2, 2.0, 2.0)
    s.build()
    return s


def test_temperatures_up_to_1e9_kelvin_emit_one_finite_answer(makers, sim):
    # Before, 1e20 K gave infinity (CPU), NaN (NVIDIA) and 1.4e17 (Vulkan).
    for b, make in makers.items():
        got = image(b, black_plane_at(1e9, make), sim)
        np.testing.assert_allclose(got, scenes.planck_nm(10000.0, 1e9), rtol=1e-3, err_msg=b)
    assert_one_rule({b: functools.partial(black_plane_at, 1e20, make) for b, make in makers.items()},
                    ("ValueError", f"add_material scalar_params[2] is 1.00000002e+20: {TEMPERATURE_RULE}"))


def test_medium_ids_outside_the_table_name_the_id(makers):
    # Before: IndexError "vector::_M_range_check: __n (which is 4294967295) >= this->size() (which is 1)".
    for call in (lambda s: s.optical_turbid_medium(-1), lambda s: s.optical_turbid_medium(1),
                 lambda s: s.conditional_hotspot_transmittance(7, 1.0, 0.1, 1.0, SUN, SUN)):
        calls = {}
        for b, make in makers.items():
            s = make()
            s.add_material(0, 0)
            s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                       np.int32([0]))
            calls[b] = functools.partial(call, s)
        got = {b: outcome(b, c) for b, c in calls.items()}
        assert len(set(got.values())) == 1 and next(iter(got.values()))[0] == "IndexError", got
        text = next(iter(got.values()))[1]
        assert text.startswith("medium_id ") and text.endswith(" is outside the optical Turbid media [0, 1)"), text


def test_hosek_wilkie_shape_terms_may_be_negative(makers, sim):
    # p0 = -0.9, p1 = -0.2, the other shape terms 0: L(mu) = p9 (1 - 0.9 exp(-0.2 / mu)) / (1 - 0.9 exp(-0.2)),
    # positive everywhere. The plane (rho 0.5, sun 1.5) then shows rho / pi (E sun_z + 2 pi int L mu dmu); the
    # image mean over 256 pixels x 64 paths is within 2 % of it on every back end.
    mu = (np.arange(200000) + 0.5) / 200000
    sky = 2 * np.pi * np.mean((1 - 0.9 * np.exp(-0.2 / mu)) / (1 - 0.9 * np.exp(-0.2)) * mu)
    expected = 0.5 / np.pi * (1.5 * SUN[2] + sky)
    for b, make in makers.items():
        s = plane(make)
        s.upload_spectral_params(np.concatenate([[0.5, 1.5], [-0.9, -0.2], HW[2:]]).astype(np.float32))
        s.set_hw_sky(2, *SUN)
        got = {"cpu": lambda: vx.simulate_cpu(s, spp=64, max_depth=2), "vulkan": lambda: s.simulate_backward(
            spp=64, max_depth=2), "nvidia": lambda: sim.simulate(s, spp=64, max_depth=2)}[b]()["payload"]
        assert float(np.mean(got)) == pytest.approx(expected, rel=0.02), b


def test_spectra_changed_after_the_setters_are_refused_by_the_run(makers, sim):
    runs = {}
    for b, make in makers.items():
        s = plane(make)
        s.upload_spectral_params(np.float32([0.5, -1.0, 0.2]))  # the emitter (offset 1) now reads -1
        runs[b] = functools.partial(image, b, s, sim)
    assert_one_rule(runs, ("ValueError", "emitter spectrum must be finite and non-negative"))


def with_second_plane(material):
    """Arrangement of the built plane: a second, smaller plane of material 1 = add_material(*material), built again."""
    def arrange(s):
        s.add_material(*material)
        g = vx.make_ground_plane(1.0, 1.0)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 1), 5.0, 5.0, 1.0)
        s.build()
    return arrange


def outside(what, field, offset, count):
    return ("IndexError", f"<backend>: {what} is outside the spectral parameter buffer: {field} spectral offset {offset} "
                          f"with {count} values lies outside the spectral buffer of 3 values")


# One rule for the spectral blocks a run reads, on every lane: those of the materials in use (the meshes' and the
# media's), of the sun and of every sky that is on; an image run checks the sun's also where it does not read it (in
# thermal mode), as every lane's image program takes it. Before: an unused material at -1 or 1e9 failed every CPU and
# NVIDIA run and could not be removed, while Vulkan ran; a thermal image with the sun at 99 ran on CPU and NVIDIA and
# was refused on Vulkan; the types and texts differed per lane.
SPAN_CASES = [
    ("unused material at -1", lambda s: s.add_material(0, -1), None),
    ("unused leaf at 1e9", lambda s: s.add_material(13, 10**9), None),
    ("used material at -1", with_second_plane((0, -1)), outside("material spectrum", "material 1", -1, 1)),
    ("used leaf at 1", with_second_plane((13, 1)), outside("material spectrum", "material 1", 1, 3)),
    ("thermal image, sun at 99", lambda s: (s.set_emitter(0, SUN, 99), s.set_thermal_mode(True, [10000.0])),
     outside("sun spectrum", "emitter", 99, 1)),
    ("sun at 3", lambda s: s.set_emitter(0, SUN, 3), outside("sun spectrum", "emitter", 3, 1)),
    ("sky at 3", lambda s: s.set_sky(3), outside("sky spectrum", "uniform sky", 3, 1)),
    ("directional sky at 0", lambda s: s.set_directional_sky(0), outside("directional sky table", "directional sky", 0, 512)),
]


@pytest.mark.parametrize("run", ["radiation-field", "flux"])
def test_photon_runs_check_the_materials_in_use_only(makers, sim, run):
    # Before: refused on every lane for the unused rows, with the lanes' own types and texts.
    runs = photon_runs(sim)
    calls = {}
    for b, make in makers.items():
        s = plane(make)
        s.add_material(0, -1)
        s.add_material(1, 10**9)
        assert runs[b][run](s, 1) is not None, b
        s = plane(make)
        with_second_plane((0, 7))(s)
        calls[b] = functools.partial(runs[b][run], s, 1)
    assert_one_rule(calls, outside("material spectrum", "material 1", 7, 1))


@pytest.mark.parametrize("scale", [1e20, 1e-39])
def test_sun_directions_beyond_float_squares_are_directions(makers, sim, scale):
    # Before, the squared length overflowed (x 1e20) or underflowed (x 1e-39) and the direction was refused as zero.
    for b, make in makers.items():
        s = plane(make)
        expected = image(b, s, sim)
        s.set_emitter(0, SUN * np.float32(scale), 1)
        np.testing.assert_allclose(image(b, s, sim), expected, rtol=1e-5, atol=1e-7)
        s.update_emitter_direction(SUN * np.float32(scale))
        s.set_hw_sky(2, *(SUN * np.float32(scale)))


# ---- energy-balance and Turbid-leaf runs (CPU and Vulkan) -------------------------------------------------

def single_band(backend, make, sim=None):
    """run(**over) of the single-band energy balance; sun, sky and lw are scalars on both back ends here."""
    s = scenes.leaf_cluster(make_scene=make)
    P = s.n_primitives()

    def run(sun=1.0, sky=0.2, lw=0.0, sun_dir=SUN, **over):
        args = dict(band_type=0, n_samples=2, sky_lw_radiance=lw, two_sided=True,
                    sw_albedos=np.full(P, 0.3, np.float32), sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1],
                    sun_dir_z=sun_dir[2])
        args.update(over)
        if backend == "cpu":
            return vx.run_energy_balance_cpu(s, sun_irradiance=np.float32([sun]),
                                             sky_diffuse_radiance=np.float32([sky]), **args)
        if backend == "nvidia":
            return sim.run_energy_balance(s, sun_irradiance=sun, sky_diffuse_radiance=sky, **args)
        return s.run_energy_balance_gpu(sun_irradiance=sun, sky_diffuse_radiance=sky, **args)
    run.scene = s
    return run


def multiband(backend, make, sim=None):
    s = scenes.leaf_cluster(make_scene=make)
    P = s.n_primitives()

    def run(sun_dir=SUN, **over):
        args = dict(n_bands=2, n_samples=2, max_depth=2, sun_irradiance=np.float32([1, 2]),
                    sky_diffuse_radiance=np.float32([0.1, 0.2]), two_sided=True,
                    sw_albedos=np.full(2 * P, 0.3, np.float32), sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1],
                    sun_dir_z=sun_dir[2])
        args.update(over)
        if backend == "cpu":
            return vx.run_energy_balance_multiband_cpu(s, **args)["payload"]
        if backend == "nvidia":
            return sim.run_energy_balance_multiband(s, **args)["payload"]
        return s.run_energy_balance_multiband_gpu(**args)["payload"]
    return run


def turbid_leaves(backend, make, sim=None):
    s = scenes.canopy(2, 2, sphere_subdiv=1, pixels=4, bands=1, turbid_crowns=True, make_scene=make)[0]
    m, n = s.num_optical_turbid_media(), s.num_instances()

    def run(sun_dir=SUN, **over):
        args = dict(positions=np.float32([[2, 2, 3]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([0]),
                    instance_ids=np.int32([2]), active_medium_offsets=np.int32([0, 0]),
                    active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
                    rays_per_sample=2, max_depth=2, sun_irradiance=np.float32([1]),
                    sky_diffuse_radiance=np.float32([0.2]), sky_directional_table=None,
                    medium_reflectance=np.full((m, 1), 0.3, np.float32),
                    medium_back_reflectance=np.full((m, 1), 0.3, np.float32),
                    medium_transmittance=np.full((m, 1), 0.2, np.float32), thermal_mode=False,
                    instance_lw_radiance=np.zeros(n, np.float32), instance_emissivity=np.ones(n, np.float32),
                    sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2])
        args.update({k: v(m) if callable(v) else v for k, v in over.items()})
        if backend == "cpu":
            return vx.run_turbid_leaf_rrt_cpu(s, **args)["payload"]
        if backend == "nvidia":
            return sim.run_turbid_leaf_rrt(s, **args)["payload"]
        return s.run_turbid_leaf_rrt_gpu(**args)["payload"]
    run.instances = n
    run.media = m
    return run


def media_optics(value, fill):
    """An [n_media, 1] optics array (given n_media) of `fill` with `value` at [0, 0]."""
    def make(m):
        a = np.full((m, 1), fill, np.float32)
        a[0, 0] = value
        return a
    make.__name__ = f"{value}"
    return make


def medium_optics_text(name, value):
    return "ValueError", f"{name}[0, 0] is {value}: medium optics must be finite and in [0, 1]"


def finite_and_non_negative(name):
    return "ValueError", f"{name} must be finite and non-negative"


def positive(run, name):
    return "ValueError", f"<backend> {run} {name} must be positive"



RUN_CASES = [
    # Before, the CPU returned zeros for no samples and ran an unnamed mode for band types -1 and 7.
    (single_band, dict(n_samples=0), positive("energy balance", "n_samples")),
    (single_band, dict(n_samples=-3), positive("energy balance", "n_samples")),
    (single_band, dict(band_type=-1), ("ValueError", "<backend> energy balance band_type must be 0 or 1")),
    (single_band, dict(band_type=7), ("ValueError", "<backend> energy balance band_type must be 0 or 1")),
    # Before, these gave NaN, infinite or negative energy on both.
    (single_band, dict(sun=NAN), finite_and_non_negative("sun_irradiance")),
    (single_band, dict(sun=INF), finite_and_non_negative("sun_irradiance")),
    (single_band, dict(sun=-1.0), finite_and_non_negative("sun_irradiance")),
    (single_band, dict(sky=NAN), finite_and_non_negative("sky_diffuse_radiance")),
    (single_band, dict(sky=-0.1), finite_and_non_negative("sky_diffuse_radiance")),
    (single_band, dict(band_type=1, lw=INF), finite_and_non_negative("sky_lw_radiance")),
    (single_band, dict(band_type=1, lw=-300.0), finite_and_non_negative("sky_lw_radiance")),
    # Before, a NaN sun read "must be finite" on the CPU and "must be non-zero" on Vulkan.
    (single_band, dict(sun_dir=(NAN, 0.0, 1.0)), ("ValueError", "<backend> energy balance sun direction must be finite")),
    (single_band, dict(sun_dir=(0.0, 0.0, 0.0)), ("ValueError", "<backend> energy balance sun direction must be non-zero")),
    (multiband, dict(n_bands=0, sun_irradiance=np.zeros(0, np.float32), sky_diffuse_radiance=np.zeros(0, np.float32),
                     sw_albedos=np.zeros(0, np.float32)), positive("energy balance", "n_bands")),
    (multiband, dict(n_samples=0), positive("energy balance", "n_samples")),
    (multiband, dict(max_depth=0), positive("energy balance", "max_depth")),
    (multiband, dict(sun_irradiance=np.float32([1, NAN])), finite_and_non_negative("sun_irradiance")),
    (multiband, dict(sky_diffuse_radiance=np.float32([-1, 0.2])), finite_and_non_negative("sky_diffuse_radiance")),
    (multiband, dict(sky_directional_table=np.full((2, 16, 32), INF, np.float32)),
     finite_and_non_negative("sky_directional_table")),
    (multiband, dict(sun_dir=(0.0, INF, 1.0)), ("ValueError", "<backend> energy balance sun direction must be finite")),
    # Before, Vulkan took scalars and raised ValueError with its own texts for shapes the CPU refused with these.
    (turbid_leaves, dict(sun_irradiance=1.0), ("RuntimeError", "sun_irradiance must have shape [n_bands]")),
    (turbid_leaves, dict(sky_diffuse_radiance=0.2), ("RuntimeError", "sky_diffuse_radiance must have shape [n_bands]")),
    (turbid_leaves, dict(medium_reflectance=np.float32([0.3])),
     ("RuntimeError", "medium_reflectance must have shape [n_media, n_bands]")),
    (turbid_leaves, dict(active_medium_ids=np.int32([0])),
     ("RuntimeError", "active medium and instance arrays must be matching 1D arrays")),
    (turbid_leaves, dict(thermal_mode=True, instance_emissivity=np.ones(1, np.float32)),
     ("RuntimeError", "thermal instance arrays must match num_instances")),
    # Before, the CPU took these and returned zeros.
    (turbid_leaves, dict(rays_per_sample=0), positive("turbid leaf RRT", "rays_per_sample")),
    (turbid_leaves, dict(max_depth=0), positive("turbid leaf RRT", "max_depth")),
    (turbid_leaves, dict(sun_irradiance=np.float32([NAN])), finite_and_non_negative("sun_irradiance")),
    (turbid_leaves, dict(sky_diffuse_radiance=np.float32([-1])), finite_and_non_negative("sky_diffuse_radiance")),
    (turbid_leaves, dict(sky_directional_table=np.full((1, 16, 32), NAN, np.float32)),
     finite_and_non_negative("sky_directional_table")),
    # Before, NaN normals or positions ran and returned non-finite irradiance.
    (turbid_leaves, dict(normals=np.float32([[NAN, 0, 1]])),
     ("ValueError", "<backend> turbid leaf RRT normals contain a non-finite value")),
    (turbid_leaves, dict(positions=np.float32([[2, INF, 3]])),
     ("ValueError", "<backend> turbid leaf RRT positions contain a non-finite value")),
    (turbid_leaves, dict(sun_dir=(NAN, 0.0, 1.0)), ("ValueError", "<backend> turbid leaf RRT sun direction must be finite")),
    (turbid_leaves, dict(sun_dir=(0.0, 0.0, 0.0)), ("ValueError", "<backend> turbid leaf RRT sun direction must be non-zero")),
    # Before, optics outside [0, 1] were clamped by the transports (NaN read as 0), ids outside the scene's tables
    # ran as if the sample had no medium or instance, and a zero normal ran: on all three back ends, no word.
    (turbid_leaves, dict(medium_reflectance=media_optics(NAN, 0.3)), medium_optics_text("medium_reflectance", "nan")),
    (turbid_leaves, dict(medium_reflectance=media_optics(1.5, 0.3)), medium_optics_text("medium_reflectance", "1.5")),
    (turbid_leaves, dict(medium_back_reflectance=media_optics(-0.5, 0.3)),
     medium_optics_text("medium_back_reflectance", "-0.5")),
    (turbid_leaves, dict(medium_transmittance=media_optics(INF, 0.2)), medium_optics_text("medium_transmittance", "inf")),
    (turbid_leaves, dict(medium_reflectance=media_optics(0.9, 0.3)),
     ("ValueError", "medium_reflectance[0, 0] + medium_transmittance[0, 0] is 0.899999976 + 0.200000003, above 1")),
    (turbid_leaves, dict(medium_back_reflectance=media_optics(0.85, 0.3)),
     ("ValueError", "medium_back_reflectance[0, 0] + medium_transmittance[0, 0] is 0.850000024 + 0.200000003, above 1")),
    (turbid_leaves, dict(normals=np.float32([[0, 0, 0]])),
     ("ValueError", "<backend> turbid leaf RRT normals[0] is (0, 0, 0): leaf normals must be non-zero")),
    (turbid_leaves, dict(medium_ids=np.int32([99])),
     ("ValueError", "medium_ids[0] is 99: medium ids must be -1 (none) or in [0, 1)")),
    (turbid_leaves, dict(medium_ids=np.int32([-5])),
     ("ValueError", "medium_ids[0] is -5: medium ids must be -1 (none) or in [0, 1)")),
    (turbid_leaves, dict(instance_ids=np.int32([99])),
     ("ValueError", "instance_ids[0] is 99: instance ids must be -1 (none) or in [0, 9)")),
    (turbid_leaves, dict(instance_ids=np.int32([-5])),
     ("ValueError", "instance_ids[0] is -5: instance ids must be -1 (none) or in [0, 9)")),
    (turbid_leaves, dict(active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([-1]),
                         active_instance_ids=np.int32([2])),
     ("ValueError", "active_medium_ids[0] is -1: medium ids must be in [0, 1)")),
    (turbid_leaves, dict(active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([0]),
                         active_instance_ids=np.int32([9])),
     ("ValueError", "active_instance_ids[0] is 9: instance ids must be -1 (none) or in [0, 9)")),
    # Before, ids of other types were cast: uint32 0xFFFFFFFF and int64 2^32 ran as -1 and 0, float 0.9 as 0.
    (turbid_leaves, dict(medium_ids=np.uint32([0xFFFFFFFF])),
     ("ValueError", "medium_ids[0] is 4294967295: ids must be integers from -2147483648 to 2147483647")),
    (turbid_leaves, dict(instance_ids=np.int64([2**32])),
     ("ValueError", "instance_ids[0] is 4294967296: ids must be integers from -2147483648 to 2147483647")),
    (turbid_leaves, dict(active_medium_offsets=np.uint64([0, 2**63])),
     ("ValueError", "active_medium_offsets[1] is 9223372036854775808: ids must be integers from -2147483648 to "
                    "2147483647")),
    (turbid_leaves, dict(medium_ids=np.float64([0.9])),
     ("ValueError", "medium_ids[0] is 0.9: ids must be integers from -2147483648 to 2147483647")),
    (turbid_leaves, dict(medium_ids=np.float64([np.nan])),
     ("ValueError", "medium_ids[0] is nan: ids must be integers from -2147483648 to 2147483647")),
    (turbid_leaves, dict(medium_ids=np.array(["0"])),
     ("TypeError", "medium_ids must hold integer ids, got an array of <U1")),
    # What the transports define stays accepted: -1 as no medium or instance, a leaf that conserves energy (and
    # integer ids of any integer type, test_turbid_leaf_ids_of_other_integer_types_arrive_unchanged).
    (turbid_leaves, dict(medium_ids=np.int32([-1]), instance_ids=np.int32([-1])), None),
    (turbid_leaves, dict(active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([0]),
                         active_instance_ids=np.int32([-1])), None),
    (turbid_leaves, dict(medium_reflectance=media_optics(0.8, 0.3), medium_back_reflectance=media_optics(0.8, 0.3)),
     None),
]


def run_case_id(case):
    runner, over, _ = case
    return runner.__name__ + "-" + ",".join(
        f"{k}={v if np.isscalar(v) or isinstance(v, (tuple, list)) else v.__name__ if callable(v) else f'{v.dtype}{v.tolist()}' if v.size <= 4 else 'array'}"
        for k, v in over.items())


@pytest.fixture
def two_makers(makers):
    return {b: makers[b] for b in ("cpu", "vulkan")}


@pytest.mark.parametrize("runner,over,expected", RUN_CASES, ids=[run_case_id(c) for c in RUN_CASES])
def test_run_refusals(two_makers, runner, over, expected):
    runs = {b: runner(b, make) for b, make in two_makers.items()}
    for run in runs.values():
        run()  # the request without the fault is accepted
    assert_one_rule({b: functools.partial(run, **over) for b, run in runs.items()}, expected)


# The NVIDIA energy-balance runs keep their own texts for counts; radiometry, band types and sun directions
# go through the shared checks.
NVIDIA_RUN_CASES = [c for c in RUN_CASES if c[0] in (single_band, multiband) and "must be positive" not in c[2][1]]


@pytest.mark.parametrize("runner,over,expected", NVIDIA_RUN_CASES, ids=[run_case_id(c) for c in NVIDIA_RUN_CASES])
def test_nvidia_energy_balance_refusals(optix_context, sim, runner, over, expected):
    def make():
        s = vx.SceneManager(optix_context)
        s.set_populate_primitive_soa(True)  # the per-primitive tables the energy-balance launch walks
        return s
    run = runner("nvidia", make, sim)
    run()
    assert_one_rule({"nvidia": functools.partial(run, **over)}, expected)


# The NVIDIA Turbid-leaf run checks its arguments by the same rule as the CPU and Vulkan ones.
NVIDIA_TURBID_CASES = [c for c in RUN_CASES if c[0] is turbid_leaves]


@pytest.mark.parametrize("runner,over,expected", NVIDIA_TURBID_CASES, ids=[run_case_id(c) for c in NVIDIA_TURBID_CASES])
def test_nvidia_turbid_leaf_refusals(optix_context, sim, runner, over, expected):
    run = runner("nvidia", functools.partial(vx.SceneManager, optix_context), sim)
    run()
    assert_one_rule({"nvidia": functools.partial(run, **over)}, expected)


def test_thermal_instance_radiance_is_checked(two_makers):
    runs = {b: turbid_leaves(b, make) for b, make in two_makers.items()}
    calls = {}
    for b, run in runs.items():
        lw = np.zeros(run.instances, np.float32)
        lw[-1] = np.inf
        calls[b] = functools.partial(run, thermal_mode=True, instance_lw_radiance=lw)
    assert_one_rule(calls, finite_and_non_negative("instance_lw_radiance"))


@pytest.mark.parametrize("scale", [1e20, 1e-30, 1e-40])
def test_turbid_leaf_normals_beyond_float_squares_are_directions(makers, sim, scale):
    # Before, the top irradiance of a normal x 1e20 or x 1e-30 (or denormal) read 0.3975 instead of 0.5504.
    unit = np.float32([[0.6, 0.0, 0.8]])
    for b, make in makers.items():
        run = turbid_leaves(b, make, sim)
        expected = run(normals=unit)
        got = run(normals=unit * np.float32(scale))
        for e, g in zip(expected, got):
            np.testing.assert_allclose(g, e, rtol=1e-5, atol=1e-7, err_msg=b)


def test_turbid_leaf_ids_of_other_integer_types_arrive_unchanged(makers, sim):
    for b, make in makers.items():
        run = turbid_leaves(b, make, sim)
        expected = run(medium_ids=np.int32([0]), instance_ids=np.int32([2]))
        for m, i in ((np.uint8([0]), np.int64([2])), (np.uint64([0]), np.int16([2])), ([0], [2]),
                     (np.float64([0.0]), np.float32([2.0]))):
            for e, g in zip(expected, run(medium_ids=m, instance_ids=i, active_medium_ids=[])):
                np.testing.assert_array_equal(g, e, err_msg=b)


@pytest.mark.parametrize("scale", [1e20, 1e-39])
def test_runs_take_sun_directions_beyond_float_squares(two_makers, scale):
    for b, make in two_makers.items():
        for runner in (single_band, multiband, turbid_leaves):
            run = runner(b, make)
            unit = run()
            scaled = run(sun_dir=tuple(float(np.float32(c) * np.float32(scale)) for c in SUN))
            for u, v in zip(unit, scaled):
                np.testing.assert_allclose(v, u, rtol=1e-5, atol=1e-6)


# ---- spectral values, material optics and thermal wavelengths ---------------------------------------------

def with_two_sided(front, back, tau):
    """The built plane with a second plane of a two-sided material whose blocks follow the sky: every run checks the
    optics of the materials in use."""
    def arrange(s):
        s.upload_spectral_params(np.float32([0.5, 1.5, 0.2, front, back, tau]))
        with_second_plane((13, 3, [0.5, 0.5]))(s)
    return arrange


def thermal(wavelengths, bands=1):
    def arrange(s):
        if bands == 2:
            s.set_num_bands(2)
            s.upload_spectral_params(np.float32([0.5, 0.5, 1.5, 1.5, 0.2, 0.2]))
            s.set_emitter(0, SUN, 2)
            s.set_sky(4)
        s.set_thermal_mode(True, wavelengths)
    return arrange


# (name, arrangement of the built plane, outcome of the image run that follows). The arrangement itself may be
# refused (the outcome is then that of the arrangement). Before: NaN and infinite values gave NaN bands, optics
# outside [0, 1] or a leaf that reflects and transmits more than it receives gave negative or excess radiance, and
# a thermal scene with fewer wavelengths than bands left the other bands dark without a word.
OPTICS_CASES = [
    ("NaN outside any block", lambda s: s.upload_spectral_params(np.float32([0.5, np.nan, 0.2])),
     ("ValueError", "spectral parameters must be finite: offset 1 holds nan")),
    ("inf in a material block", lambda s: s.upload_spectral_params(np.float32([np.inf, 1.5, 0.2])),
     ("ValueError", "spectral parameters must be finite: offset 0 holds inf, in the block of material 0")),
    ("-inf in the sky", lambda s: s.upload_spectral_params(np.float32([0.5, 1.5, -np.inf])),
     ("ValueError", "spectral parameters must be finite: offset 2 holds -inf")),
    ("negative reflectance", lambda s: s.upload_spectral_params(np.float32([-0.5, 1.5, 0.2])),
     ("ValueError", "material 0 (Lambertian) band 0: reflectance -0.5 is outside [0, 1]")),
    ("reflectance above 1", lambda s: s.upload_spectral_params(np.float32([1.5, 1.5, 0.2])),
     ("ValueError", "material 0 (Lambertian) band 0: reflectance 1.5 is outside [0, 1]")),
    ("front reflectance + transmittance > 1", with_two_sided(0.6, 0.3, 0.5),
     ("ValueError", "material 1 (two-sided) band 0: front reflectance 0.600000024 + transmittance 0.5 exceeds 1")),
    ("back reflectance + transmittance > 1", with_two_sided(0.3, 0.9, 0.2),
     ("ValueError", "material 1 (two-sided) band 0: back reflectance 0.899999976 + transmittance 0.200000003 exceeds 1")),
    ("negative transmittance", with_two_sided(0.3, 0.3, -0.1),
     ("ValueError", "material 1 (two-sided) band 0: transmittance -0.100000001 is negative")),
    ("one thermal wavelength for two bands", thermal([10000.0], bands=2),
     ("ValueError", "<backend>: thermal mode requires one wavelength per band (set_thermal_mode gave 1, the scene has "
                    "2 bands: the counts differ)")),
    ("three thermal wavelengths for two bands", thermal(np.float32([8000, 10000, 12000]), bands=2),
     ("ValueError", "<backend>: thermal mode requires one wavelength per band (set_thermal_mode gave 3, the scene has "
                    "2 bands: the counts differ)")),
    # What the types define as valid stays accepted.
    ("reflectance 0 and 1", lambda s: (s.add_material(0, 1), s.upload_spectral_params(np.float32([0.0, 1.0, 0.2]))),
     None),
    ("a leaf that conserves energy", with_two_sided(0.6, 0.6, 0.4), None),
    ("RPV with a negative asymmetry", lambda s: (s.add_material(1, 3), s.upload_spectral_params(
        np.float32([0.5, 1.5, 0.2, 0.1, 0.8, -0.3, -0.2]))), None),
    ("thermal wavelengths as a NumPy array", thermal(np.float32([9000.0, 11000.0]), bands=2), None),
    # Before, a negative temperature gave a silent 0 (Planck's law of a negative temperature); then the thermal run
    # refused it. Slots 2 to 4 are temperatures wherever they are read, so add_material refuses it, in any mode.
    ("a temperature of -300 K", lambda s: (s.add_material(0, 0, [0.0, 0.0, -300.0]), thermal([10000.0])(s)),
     ("ValueError", "add_material scalar_params[2] is -300: temperatures must be finite, from 0 to 1e9 kelvin (0 "
                    "emits nothing)")),
    ("-300 outside thermal mode", lambda s: s.add_material(0, 0, [0.0, 0.0, -300.0]),
     ("ValueError", "add_material scalar_params[2] is -300: temperatures must be finite, from 0 to 1e9 kelvin (0 "
                    "emits nothing)")),
    ("0 K in thermal mode", lambda s: (s.add_material(0, 0, [0.0, 0.0, 0.0]), thermal([10000.0])(s)), None),
]


@pytest.mark.parametrize("name,arrange,expected", OPTICS_CASES + SPAN_CASES, ids=[c[0] for c in OPTICS_CASES + SPAN_CASES])
def test_spectral_values_and_optics_are_checked(makers, sim, name, arrange, expected):
    def call(b, s):
        arrange(s)
        image(b, s, sim)
    assert_one_rule({b: functools.partial(call, b, plane(make)) for b, make in makers.items()}, expected)


def test_spectral_updates_are_checked(makers):
    calls = {b: functools.partial(lambda s: s.update_spectral_params(1, np.float32([0.2, np.nan])), plane(make))
             for b, make in makers.items() if b != "cpu"}  # the CPU scene has no partial update
    assert_one_rule(calls, ("ValueError", "spectral parameters must be finite: offset 2 holds nan"))


@pytest.mark.parametrize("wavelengths,unit_slip", [([10.0], True), (np.float32([10e-6]), True), ([8e6], True),
                                                   ([10000.0], False), (np.float32([3500.0, 14000.0]), False)])
def test_thermal_wavelengths_far_outside_the_infrared_warn(makers, wavelengths, unit_slip):
    # Before: 10.0 (micrometres) or 1e-5 (metres) were taken as nanometres and the thermal image came out zero.
    for b, make in makers.items():
        s = make()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            s.set_thermal_mode(True, wavelengths)
        texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
        if unit_slip:
            assert len(texts) == 1 and "far outside the thermal infrared" in texts[0], b
            assert "nanometres (nm)" in texts[0], b
        else:
            assert texts == [], b
        assert s.band_wavelengths() == pytest.approx(list(np.asarray(wavelengths, np.float32))), b  # stored as given


# add_material's parameters and set_thermal_mode's wavelengths: any sequence of numbers. Before, add_material took
# lists only (a tuple or an array raised TypeError) and set_thermal_mode lists and arrays (arrays of text cast).
SEQUENCES = [list, tuple, np.float32, np.float64, lambda v: np.asarray(v, np.int64), lambda v: memoryview(np.float64(v))]
NOT_SEQUENCES = [
    ("a 2-D array", lambda v: np.float32([v, v]), "ValueError",
     "{call} {name} must be a one-dimensional array of numbers, got shape (2, 3)"),
    ("text", lambda v: "300", "TypeError",
     "{call} {name} must be a sequence of numbers (a list, a tuple or a one-dimensional array), got str"),
    ("a dict", lambda v: {0: 300.0}, "TypeError",
     "{call} {name} must be a sequence of numbers (a list, a tuple or a one-dimensional array), got dict"),
    ("a number", lambda v: 300.0, "TypeError",
     "{call} {name} must be a sequence of numbers (a list, a tuple or a one-dimensional array), got float"),
    ("complex numbers", lambda v: np.complex64(v), "TypeError", "{call} {name} must hold real numbers, got an array of complex64"),
    ("numbers as text", lambda v: np.asarray(v).astype(str), "TypeError",
     "{call} {name} must hold real numbers, got an array of <U32"),
]


def test_material_parameters_and_wavelengths_take_any_sequence_of_numbers(makers, sim):
    # The thermal image of a black plane at 300 K, its temperature in slot 2 and its wavelengths given as each kind of
    # sequence, is bit for bit that of the lists.
    def thermal_plane(make, seq):
        s = make()
        g = vx.make_ground_plane(1.0, 1.0)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 1.0, 1.0, 0.0)
        s.set_num_bands(3)
        s.add_material(0, 0, seq([0.0, 0.0, 300.0]))
        s.upload_spectral_params(np.float32([1.0] * 3 + [0.0] * 6))
        s.set_emitter(0, SUN, 3)
        s.set_sky(6)
        s.set_thermal_mode(True, seq([8000.0, 10000.0, 12000.0]))
        s.set_sensor(0, 2, 2, 2.0, 2.0, scenes.look_down(1.0, 1.0, 5.0))
        s.build()
        return s
    for b, make in makers.items():
        want = image(b, thermal_plane(make, list), sim)
        assert np.all(want > 0), b
        for seq in SEQUENCES[1:]:
            np.testing.assert_array_equal(image(b, thermal_plane(make, seq), sim), want, err_msg=f"{b} {seq}")
    for name, bad, kind, text in NOT_SEQUENCES:
        for call, arg, f in (("add_material", "scalar_params", lambda s, v: s.add_material(0, 0, v)),
                             ("set_thermal_mode", "wavelengths", lambda s, v: s.set_thermal_mode(True, v))):
            expected = (kind, text.format(call=call, name=arg))
            assert_one_rule({b: functools.partial(f, plane(make), bad([8000.0, 10000.0, 12000.0]))
                             for b, make in makers.items()}, expected)


@pytest.mark.parametrize("direction", [(np.nan, 0.0, 1.0), (0.0, np.inf, 1.0), (0.0, 0.0, -np.inf)])
def test_brf_directions_must_be_finite(makers, direction):
    # Before: "... must be nonzero" for a NaN direction (an infinite one passed that test and gave NaN).
    d = np.float32(direction)
    with pytest.raises(ValueError, match="^Embree BRF observation directions must be finite$"):
        vx.simulate_brf_cpu(plane(makers["cpu"]), d, 1000, 2)
    with pytest.raises(ValueError, match="^Vulkan BRF observation directions must be finite$"):
        plane(makers["vulkan"]).simulate_brf(d, 1000, 2)


@pytest.mark.parametrize("scale", [1e20, 1e-39])
def test_brf_directions_beyond_float_squares_are_directions(makers, scale):
    # Before: refused as "must point upward" (x 1e20: the squared length overflowed) or "must be nonzero" (x 1e-39).
    d = np.float32([0.3, 0.2, 0.9])
    runs = {"cpu": lambda s, v: vx.simulate_brf_cpu(s, v, 1000, 2)["brf"],
            "vulkan": lambda s, v: s.simulate_brf(v, 1000, 2)["brf"]}
    for b, run in runs.items():
        s = plane(makers[b])
        np.testing.assert_allclose(run(s, d * np.float32(scale)), run(s, d), rtol=1e-6, err_msg=b)


def test_longwave_energy_balance_reads_material_temperatures_as_temperatures(makers, sim):
    # Before, -300 K in a material's temperature slot gave no emission without a word; then the longwave run refused
    # it while the shortwave run took it. Now add_material refuses it on every lane, and both runs go on.
    def nvidia_scene():
        s = makers["nvidia"]()
        s.set_populate_primitive_soa(True)
        return s
    calls, runs = {}, []
    for b, make in makers.items():
        run = single_band(b, nvidia_scene if b == "nvidia" else make, sim)
        calls[b] = functools.partial(run.scene.add_material, 0, 0, [0.0, 0.0, -300.0])
        runs.append(run)
    assert_one_rule(calls, ("ValueError", "add_material scalar_params[2] is -300: temperatures must be finite, from 0 "
                                          "to 1e9 kelvin (0 emits nothing)"))
    for run in runs:
        run(band_type=0)
        run(band_type=1)


def test_lidar_checks_material_optics(makers, sim):
    # Before, the Vulkan LiDAR run took a reflectance of 1.5 that the CPU and NVIDIA runs refuse.
    up, nadir = np.float32([5, 5, 10]), np.float32([0, 0, -1])
    runs = {"cpu": lambda s: vx.simulate_lidar_cpu(s, up, nadir, 1), "vulkan": lambda s: s.simulate_lidar(up, nadir, 1),
            "nvidia": lambda s: sim.simulate_lidar(s, up, nadir, 1)}
    calls = {}
    for b, make in makers.items():
        s = plane(make)
        runs[b](s)
        s.upload_spectral_params(np.float32([1.5, 1.5, 0.2]))
        calls[b] = functools.partial(runs[b], s)
    assert_one_rule(calls, ("ValueError", "material 0 (Lambertian) band 0: reflectance 1.5 is outside [0, 1]"))


def lidar(b, s, sim, directions, origins=np.float32([5, 5, 10])):
    n = len(directions) // 3
    origins = np.tile(origins, n)
    args = dict(beam_samples_per_dim=2)
    if b == "cpu":
        return vx.simulate_lidar_cpu(s, origins, directions, n, **args)
    if b == "vulkan":
        return s.simulate_lidar(origins, directions, n, **args)
    return sim.simulate_lidar(s, origins, directions, n, **args)


@pytest.mark.parametrize("scale", [1e20, 1e-30, 1e-40])
def test_lidar_pulse_directions_beyond_float_squares_are_directions(makers, sim, scale):
    # Before, (0, 0, -1e20) and (0, 0, -1e-30) gave empty waveforms on all three lanes.
    d = np.float32([0.1, 0.0, -1.0, 0.0, 0.0, -1.0])
    for b, make in makers.items():
        s = plane(make)
        expected = lidar(b, s, sim, d)
        got = lidar(b, s, sim, d * np.float32(scale))
        assert expected["num_returns"] == got["num_returns"] == 2, b
        for key in ("waveform", "points"):
            # A denormal scale keeps only about five digits of the direction itself.
            np.testing.assert_allclose(got[key], expected[key], rtol=1e-4, atol=1e-12, err_msg=f"{b} {key}")


def test_zero_lidar_pulse_directions_are_refused(makers, sim):
    # Before, accepted with an empty waveform.
    assert_one_rule({b: functools.partial(lidar, b, plane(make), sim, np.float32([0, 0, -1, 0, 0, 0]))
                     for b, make in makers.items()},
                    ("ValueError", "pulse_directions[1] is (0, 0, 0): pulse directions must be finite and non-zero"))


def test_lidar_pulse_arrays_of_another_length_are_refused(makers, sim):
    # Before, the CPU and NVIDIA lanes traced the first pulses of a longer array and Vulkan refused it in its words.
    nadir = np.float32([0, 0, -1, 0, 0, -1])
    for b, make in makers.items():
        s = plane(make)
        run = {"cpu": lambda o, d: vx.simulate_lidar_cpu(s, o, d, 1), "vulkan": lambda o, d: s.simulate_lidar(o, d, 1),
               "nvidia": lambda o, d: sim.simulate_lidar(s, o, d, 1)}[b]
        # Vulkan keeps its own text for both, a ValueError as on the other lanes.
        own = "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values"
        assert outcome(b, lambda: run(np.float32([5, 5, 10, 5, 5, 10]), nadir[:3])) == (
            "ValueError", own if b == "vulkan" else "pulse_origins must hold num_pulses * 3 values (3), got 6"), b
        assert outcome(b, lambda: run(np.float32([5, 5, 10]), nadir)) == (
            "ValueError", own if b == "vulkan" else "pulse_directions must hold num_pulses * 3 values (3), got 6"), b


def test_lidar_waveform_beyond_memory_is_refused(makers, sim):
    # Before, a legal window this large (each bin and pulse stored, raw and smoothed) was allocated and the kernel
    # ended the process. 100,000 pulses of 2^31 bins are hundreds of TB: beyond any machine.
    n = 100_000
    origins, directions = np.tile(np.float32([5, 5, 10]), n), np.tile(np.float32([0, 0, -1]), n)
    args = dict(range_resolution=1.0, min_range=0.0, max_range=2.0e9)
    runs = {"cpu": lambda s: vx.simulate_lidar_cpu(s, origins, directions, n, **args),
            "vulkan": lambda s: s.simulate_lidar(origins, directions, n, **args),
            "nvidia": lambda s: sim.simulate_lidar(s, origins, directions, n, **args)}
    got = {b: outcome(b, functools.partial(runs[b], plane(make))) for b, make in makers.items()}
    for b, (kind, text) in got.items():
        assert kind == "ValueError", (b, text)
        assert text.startswith("the LiDAR waveform needs 1600000.0 GB (pulses x range bins x wavelengths, raw and "
                               "smoothed), more than this machine's available memory ("), (b, text)
        assert text.endswith(" GB): use fewer pulses, a coarser range_resolution or a shorter range window"), (b, text)
    # The available memory it names moves between the calls: the lanes agree on the rest.
    assert len({(kind, re.sub(r"\([0-9.]+ GB\)", "(N GB)", text)) for kind, text in got.values()}) == 1


def test_lidar_runs_on_meshes_without_normals(makers, sim):
    # Before, Vulkan raised "Vulkan: buffer upload is outside allocation"; the other lanes ran. The flat triangles
    # return the same waveform on every lane.
    got = {}
    for b, make in makers.items():
        s = make()
        s.add_instance(s.add_mesh(GROUND["vertices"], np.zeros((0, 3), np.float32), GROUND["indices"], 0), 5.0, 5.0,
                       0.0)
        s.set_num_bands(1)
        s.add_material(0, 0)
        s.upload_spectral_params(np.float32([0.5, 1.5, 0.2]))
        s.set_emitter(0, SUN, 1)
        s.build()
        got[b] = lidar(b, s, sim, np.float32([0.05, 0.0, -1.0]))
    for b in ("vulkan", "nvidia"):
        assert got[b]["num_returns"] == got["cpu"]["num_returns"] == 1, b
        np.testing.assert_allclose(got[b]["waveform"], got["cpu"]["waveform"], rtol=1e-4, atol=1e-12, err_msg=b)


LAYERS = np.float32([-1.0, 1.0])


def photon_runs(sim):
    """Per back end, the forward (radiation-field) and flux runs of a scene with `n` bands."""
    return {"cpu": {"radiation-field": lambda s, n: vx.simulate_forward_cpu(s, 1, 1, LAYERS, num_photons=1000,
                                                                            num_bands=n),
                    "flux": lambda s, n: vx.simulate_flux_cpu(s, 1, 1, 1000, n)},
            "vulkan": {"radiation-field": lambda s, n: s.simulate_forward_radiation(1, 1, LAYERS, 1000, n),
                       "flux": lambda s, n: s.simulate_flux(1, 1, 1000, n)},
            "nvidia": {"radiation-field": lambda s, n: sim.simulate_forward(s, 1, 1, LAYERS, num_photons=1000,
                                                                            num_bands=n),
                       "flux": lambda s, n: sim.simulate_flux(s, 1, 1, 1000, n)}}


@pytest.mark.parametrize("run", ["radiation-field", "flux"])
@pytest.mark.parametrize("bands", [1, 3])
def test_photon_runs_take_the_scene_band_count_only(makers, sim, run, bands):
    # Before, the CPU returned the first band alone for num_bands=1 on a two-band scene, and read the sun's and the
    # sky's blocks as reflectance for 3 when the buffer held them.
    runs = photon_runs(sim)
    scene = {b: scenes.lambertian_plane([0.5, 0.4], make_scene=make)[0] for b, make in makers.items()}
    for b, s in scene.items():
        assert runs[b][run](s, 2) is not None, b
    assert_one_rule({b: functools.partial(runs[b][run], scene[b], bands) for b in scene},
                    ("ValueError", f"<backend> {run} band count must match the built scene (the run's num_bands={bands} "
                                   "must match the scene's bands, set_num_bands(2))"))


UNTILED = ("untiled {label}: the scene spans 10 x 10 but the sensor footprint (ortho_w x ortho_h) is 5 x 5; photons "
           "enter over the whole scene while carrying the footprint's power, so every value comes out scaled by about "
           "0.25. Make the footprint cover the scene (set_sensor), or tile the scene (set_repetitive)")
OUTSIDE_TILE = ("tiled {label}: the scene spans x from 0 to 10 and y from 0 to 10 but its tile is [0, 5) x [0, 5); "
                "geometry outside the tile is not repeated into it and paths wrap at the tile walls. Place the scene "
                "inside the tile (e.g. add_instance(mesh, X / 2, Y / 2, 0)) or give the tile the scene's size "
                "(set_repetitive)")


# (footprint, tile, warning) over the 10 m plane. Before, a 10 m plane under a 5 m footprint gave every value at a
# quarter of the truth without a word, and under a 5 m tile was cut at the tile's walls without a word (a warning,
# not a refusal: a ground wider than its tile may be meant).
@pytest.mark.parametrize("footprint,tile,warning", [(5.0, None, UNTILED), (10.0, None, None), (5.0, 10.0, None),
                                                    (10.0, 5.0, OUTSIDE_TILE)])
def test_photon_runs_warn_when_the_scene_exceeds_the_area_they_observe(makers, sim, footprint, tile, warning):
    runs = photon_runs(sim)
    for b, make in makers.items():
        s = scenes.lambertian_plane([0.5], tiling=False, make_scene=make)[0]
        s.set_sensor(0, 4, 4, footprint, footprint, scenes.look_down(5.0, 5.0, 10.0))
        if tile:
            s.set_repetitive(10, tile, tile)
        for name, run in runs[b].items():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                run(s, 1)
            texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
            label = "forward run" if name == "radiation-field" else "flux run"
            assert texts == ([warning.format(label=label)] if warning else []), (b, name)


MISSED = ("{tiling} {label}: the scene spans x from 95 to 105 and y from 95 to 105 but the observation area ({area}) "
          "is [0, 10) x [0, 10) from the world origin and holds none of it; the run observes empty space. Place the "
          "scene inside that area (e.g. add_instance(mesh, X / 2, Y / 2, 0)){fix}")
MISSED_UNTILED = dict(tiling="untiled", area="the sensor footprint ortho_w x ortho_h", fix=" or tile it there (set_repetitive)")
MISSED_TILED = dict(tiling="tiled", area="the tile", fix="")


def area_runs(sim):
    """Per back end, the runs that read the observation area: the BRF run (NVIDIA's forward run with BRF directions,
    tiled) and the flux run; and the forward run without BRF directions, which tallies by leaf and column as well."""
    up = np.float32([0.0, 0.0, 1.0])
    runs = photon_runs(sim)
    return {"cpu": {"BRF run": lambda s: vx.simulate_brf_cpu(s, up, 1024, max_depth=1),
                    "flux run": lambda s: runs["cpu"]["flux"](s, 1),
                    "forward run": lambda s: runs["cpu"]["radiation-field"](s, 1)},
            "vulkan": {"BRF run": lambda s: s.simulate_brf(up, 1024, 1),
                       "flux run": lambda s: runs["vulkan"]["flux"](s, 1),
                       "forward run": lambda s: runs["vulkan"]["radiation-field"](s, 1)},
            "nvidia": {"forward run": lambda s: sim.simulate_forward(s, 1, 1, LAYERS, num_photons=1000, num_bands=1,
                                                                     brf_directions=up, num_brf_dirs=1),
                       "flux run": lambda s: runs["nvidia"]["flux"](s, 1)}}


# A 10 m plane placed by its instance's translation at (100, 100), or at the survey site given in float64, beside an
# observation area of 10 m at the origin (untiled, the sensor's footprint; tiled, the tile): the BRF and flux runs
# warn that they observe empty space, on every lane, where before they read bare ground (the BRF) or zeros (flux)
# without a word. Tiled, the warning stands for the one of a scene reaching outside its tile. A forward run without
# BRF directions is warned as before; the plane inside the area warns of nothing.
@pytest.mark.parametrize("site,tile,missed", [((100.0, 100.0), None, MISSED_UNTILED), ((100.0, 100.0), 10.0, MISSED_TILED),
                                              ((4e5, 5e6), None, MISSED_UNTILED), ((5.0, 5.0), None, None)],
                         ids=["untiled", "tiled", "survey", "inside"])
def test_runs_observing_an_area_warn_when_it_holds_none_of_the_scene(makers, sim, site, tile, missed):
    for b, make in makers.items():
        s = make()
        g = vx.make_ground_plane(5.0, 5.0)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), site[0], site[1], 300.0 * (site[0] > 1e3))
        s.set_num_bands(1)
        s.add_material(0, 0)
        s.upload_spectral_params(np.float32([0.5, 1.5, 0.2]))
        s.set_emitter(0, SUN, 1)
        s.set_sky(2)
        s.set_sensor(0, 4, 4, 10.0, 10.0, scenes.look_down(5.0, 5.0, 10.0))
        if tile:
            s.set_repetitive(10, tile, tile)
        s.build()
        for label, run in area_runs(sim)[b].items():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                run(s)
            texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
            # A forward run's BRF tallies count every photon, and untiled photons enter over the scene's own bounds:
            # only tiled can it see nothing.
            brf = label == "BRF run" or b == "nvidia" and label == "forward run" and tile is not None
            if missed is None:
                assert texts == [], (b, label, texts)
            elif site[0] > 1e3:
                want = [f"untiled {label}: the scene spans x from "] if brf or label == "flux run" else []
                assert [t[:len(want[0])] for t in texts] == want and all("holds none of it" in t for t in texts), (
                    b, label, texts)
            elif brf or label == "flux run":
                assert texts == [MISSED.format(label=label, **missed)], (b, label, texts)
            else:
                assert texts == ([OUTSIDE_TILE.replace("from 0 to 10", "from 95 to 105").replace(
                    "[0, 5) x [0, 5)", "[0, 10) x [0, 10)").format(label=label)] if tile else []), (b, label, texts)


def test_vulkan_runs_name_the_mesh_without_normals(makers):
    # Before: "Vulkan optical prototype requires one normal per vertex", naming no mesh. Building the scene stays
    # allowed: trace_closest, Turbid-leaf reverse transport and the processes take meshes without normals.
    s = makers["vulkan"]()
    for normals in (GROUND["normals"], np.zeros((0, 3), np.float32)):
        s.add_instance(s.add_mesh(GROUND["vertices"], normals, GROUND["indices"], 0), 1.0, 1.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.5, 1.5, 0.2]))
    s.set_emitter(0, SUN, 1)
    s.set_sky(2)
    s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(1.0, 1.0, 5.0))
    s.build()
    tail = (": mesh 1 was added without normals (add_mesh normals of shape (0, 3)); give add_mesh one normal per "
            "vertex, as the mesh generators return them")
    # Before, the BRF's refusal called itself "Vulkan image run".
    for call, head in ((lambda: s.simulate_backward(spp=1), "Vulkan image run"),
                       (lambda: s.simulate_brf(np.float32([0.0, 0.0, 1.0]), 1000, 2), "Vulkan BRF"),
                       (lambda: s.simulate_flux(1, 1, 100, 1), "Vulkan flux"),
                       (lambda: s.simulate_forward_radiation(1, 1, LAYERS, 100, 1), "Vulkan radiation field")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == head + " requires one normal per vertex" + tail


# ---- messages that name what is wrong ----------------------------------------------------------------------

MESH_SHAPE = "vertices, normals, and indices must have shape (N, 3): "
GROUND = vx.make_ground_plane(1.0, 1.0)
MESH_CASES = [
    (dict(indices=np.zeros((3, 32), np.int32)), MESH_SHAPE + "indices has shape (3, 32), expected (N, 3)"),
    (dict(vertices=np.zeros(12, np.float32)), MESH_SHAPE + "vertices has shape (12,), expected (N, 3)"),
    (dict(normals=np.zeros((4, 3, 1), np.float32)), MESH_SHAPE + "normals has shape (4, 3, 1), expected (N, 3)"),
]


@pytest.mark.parametrize("over,text", MESH_CASES, ids=[next(iter(c[0])) for c in MESH_CASES])
def test_mesh_arrays_name_the_array_and_its_shape(makers, over, text):
    # Before: only "vertices, normals, and indices must have shape (N, 3)", whichever array was wrong.
    args = {k: GROUND[k] for k in ("vertices", "normals", "indices")}
    args.update(over)
    assert_one_rule({b: functools.partial(lambda m: m().add_mesh(**args), make) for b, make in makers.items()},
                    ("ValueError", text))


def test_material_ids_outside_the_table_name_mesh_and_id(makers, sim):
    def scene(make):
        s = make()
        s.add_mesh(GROUND["vertices"], GROUND["normals"], GROUND["indices"], 0)
        s.add_mesh(GROUND["vertices"], GROUND["normals"], GROUND["indices"], 5)
        s.add_instance(1, 0.0, 0.0, 0.0)
        s.set_num_bands(1)
        s.add_material(0, 0)
        s.upload_spectral_params(np.float32([0.5, 1.5, 0.2]))
        s.set_emitter(0, SUN, 1)
        s.set_sensor(0, 4, 4, 2.0, 2.0, scenes.look_down(0.0, 0.0, 5.0))
        try:
            s.build()
        except Exception:  # noqa: BLE001 - a lane may refuse at build; the text is what is compared
            pass
        return s
    got = {b: outcome(b, functools.partial(image, b, scene(make), sim)) for b, make in makers.items()}
    # Before, Vulkan said "Vulkan: mesh material id is outside the material table" without mesh or id.
    assert got["cpu"][1] == got["nvidia"][1] == "mesh 1 material_id 5 is outside [0, 1)"
    assert got["vulkan"] == ("IndexError",
                             "<backend>: mesh material id is outside the material table: mesh 1 material_id 5 is "
                             "outside [0, 1)")


def test_optical_outputs_say_what_they_take(makers, sim):
    # Before: pybind's RuntimeError "Unable to cast Python instance of type <class 'numpy.float64'> ...".
    runs = {"cpu": lambda s, o: vx.simulate_cpu(s, spp=1, outputs=o),
            "vulkan": lambda s, o: s.simulate_backward(spp=1, outputs=o),
            "nvidia": lambda s, o: sim.simulate(s, spp=1, outputs=o)}
    head = ('outputs must be an iterable of output names (str): "radiance", "standard_error", "event_aov", '
            '"scattering_order"; got ')
    for bad, tail in ((np.zeros(3), "an element of type 'float64'"), ([None], "an element of type 'NoneType'"),
                      (7, "'int'")):
        assert_one_rule({b: functools.partial(runs[b], plane(make), bad) for b, make in makers.items()},
                        ("TypeError", head + tail))
    for b, make in makers.items():  # an array of names is an iterable of str
        assert "standard_error" in runs[b](plane(make), np.array(["radiance", "standard_error"])), b


def test_missing_program_files_name_the_argument_that_sets_them(vk_context, optix_context, tmp_path):
    missing = str(tmp_path / "missing.spv")
    vk = vx.VulkanSceneManager(vk_context, missing)
    vk.add_mesh(GROUND["vertices"], GROUND["normals"], GROUND["indices"], 0)
    vk.add_instance(0, 0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^Vulkan shader not found: .*missing\.spv \(the compute shaders are read "
                                           r"from the directory of the trace_shader path given to VulkanSceneManager\)$"):
        vk.build()
    s = plane(functools.partial(vx.SceneManager, optix_context))
    with pytest.raises(RuntimeError, match=r"\(the OptiX programs are read from the ptx_dir given to Simulator\)$"):
        vx.Simulator(optix_context, str(tmp_path)).simulate(s)


def test_forward_band_count_mismatch_says_num_bands_must_match(makers):
    # Before (CPU): only "uniform sky spectral offset 2 with 2 values lies outside the spectral buffer of 3 values".
    with pytest.raises(ValueError, match=r"the run's num_bands=2 must match the scene's bands, set_num_bands\(1\)"):
        vx.simulate_forward_cpu(plane(makers["cpu"]), 1, 1, np.float32([0, 1]), num_photons=1000, num_bands=2)


def test_trace_closest_refuses_nan_bounds(makers):
    # Before, t_max = NaN answered every ray with a NaN distance. An infinite t_max is no limit.
    origin, down = np.float32([[5, 5, 3]]), np.float32([[0, 0, -1]])
    for bound in ("t_min", "t_max"):
        assert_one_rule({b: functools.partial(lambda s, k: s.trace_closest(origin, down, **{k: NAN}), plane(make), bound)
                         for b, make in makers.items() if b != "nvidia"},
                        ("ValueError", f"trace_closest {bound} is nan: t_min and t_max must be numbers (t_max may be inf)"))
    for b in ("cpu", "vulkan"):
        assert plane(makers[b]).trace_closest(origin, down, t_max=INF)["t"][0] == pytest.approx(3.0), b


@pytest.mark.parametrize("leg", [4e9, 1e15])
def test_huge_triangles_report_their_area_and_normal(makers, leg):
    # Before, from legs of 4e9 m the squared cross product overflowed: area inf, normal (0, 0, 0).
    for b, make in makers.items():
        s = make()
        s.set_populate_primitive_soa(True)
        v = np.float32([[0, 0, 0], [leg, 0, 0], [0, leg, 0]])
        s.add_instance(s.add_mesh(v, np.float32([[0, 0, 1]] * 3), np.int32([[0, 1, 2]]), 0), 0.0, 0.0, 0.0)
        s.add_material(0, 0)
        s.build()
        assert np.asarray(s.get_primitive_areas())[0] == pytest.approx(0.5 * np.float32(leg) ** 2, rel=1e-6), b
        np.testing.assert_array_equal(np.asarray(s.get_primitive_normals()).reshape(-1, 3)[0], [0, 0, 1], err_msg=b)


# ---- Turbid process requests against the scene -------------------------------------------------------------
def turbid_lane(backend, make, vk_context, optix_context, ptx_dir, sim):
    """A unit Turbid box (2 bands, one optical medium, one instance) and its domain; returns the scene, the domain
    id, the component and the lane's process caller."""
    from test_turbid_processes_vulkan import SAMPLER, box_scene
    from turbid_shapes import boxes_domain, sampling_config
    s = make()
    if backend == "nvidia":
        s.set_populate_primitive_soa(True)
    box_scene(s)
    request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=2.0)
    config = sampling_config(budget=8, per_cell=64)
    if backend == "cpu":
        d = vx._build_turbid_domain_embree(s, request, config)
    elif backend == "vulkan":
        d = vx._build_turbid_domain_vulkan(vk_context, s, SAMPLER, request, config)
    else:
        d = vx._build_turbid_domain_optix(optix_context, s, str(ptx_dir) + "/turbid_sampling.ptx", request, config)
    suffix = {"cpu": "embree", "vulkan": "vulkan", "nvidia": "optix"}[backend]

    def run(process, contract):
        fn = getattr(vx, f"_execute_turbid_{process}_{suffix}")
        return fn(sim, s, d["domain_id"], contract) if backend == "nvidia" else fn(s, d["domain_id"], contract)
    return request["components"][0], run


def one_band_radiation(comp):
    from test_turbid_processes import radiation_contract
    c = radiation_contract(comp, wavelengths=[550.0], band_widths=[300.0], direct_irradiance=[400.0],
                           sky_radiance=[20.0], rays_per_sample=1, max_depth=1)
    c["owners"][0].update(reflectance=[0.1], back_reflectance=[0.1], transmittance=[0.05])
    return c


def three_band_radiation(comp):
    from test_turbid_processes import radiation_contract
    c = radiation_contract(comp, wavelengths=[450.0, 550.0, 850.0], band_widths=[100.0] * 3,
                           direct_irradiance=[400.0] * 3, sky_radiance=[20.0] * 3, rays_per_sample=1, max_depth=1)
    c["owners"][0].update(reflectance=[0.1] * 3, back_reflectance=[0.1] * 3, transmittance=[0.05] * 3)
    return c


def radiation_owner(comp, **owner):
    from test_turbid_processes import radiation_contract
    c = radiation_contract(comp, rays_per_sample=1, max_depth=1)
    c["owners"][0].update(owner)
    return c


def energy_owner(token, **owner):
    from test_turbid_processes import energy_contract
    c = energy_contract(token, rays_per_sample=1, max_depth=1, max_iterations=1)
    c["owners"][0].update(owner)
    return c


NOT_RESIDENT = "Turbid transport {} ID is not resident in the scene"
# Every index a Turbid process request makes into the scene's tables (the spectral bands, the optical media, the
# instances), one past the scene's last entry: refused with the field named before anything is read, on every lane.
# Before, a band count above the scene's read past the ground's spectral block, and an energy-balance medium or
# instance id past the table was read as it stood.
INDEX_CASES = [
    ("radiation_field", lambda comp, token: one_band_radiation(comp),
     "wavelengths length must equal the scene's band count (the request gives 1 bands, the scene has 2)"),
    ("radiation_field", lambda comp, token: three_band_radiation(comp),
     "wavelengths length must equal the scene's band count (the request gives 3 bands, the scene has 2)"),
    ("radiation_field", lambda comp, token: radiation_owner(comp, transport_medium_id=1), NOT_RESIDENT.format("medium")),
    ("radiation_field", lambda comp, token: radiation_owner(comp, transport_instance_id=1),
     NOT_RESIDENT.format("instance")),
    ("energy_balance", lambda comp, token: energy_owner(token, transport_medium_id=1), NOT_RESIDENT.format("medium")),
    ("energy_balance", lambda comp, token: energy_owner(token, transport_instance_id=1),
     NOT_RESIDENT.format("instance")),
]


def test_turbid_process_indices_past_the_scene_are_refused_on_every_lane(makers, vk_context, optix_context, ptx_dir,
                                                                         sim):
    from test_turbid_processes import radiation_contract
    for backend, make in makers.items():
        comp, run = turbid_lane(backend, make, vk_context, optix_context, ptx_dir, sim)
        token = run("radiation_field", radiation_contract(comp, rays_per_sample=1, max_depth=1))["state_token"]
        for process, contract, text in INDEX_CASES:
            assert outcome(backend, lambda: run(process, contract(comp, token))) == ("ValueError", text), (
                backend, process, text)
        # The same token still runs once the ids are in the table: nothing was consumed by the refusals.
        assert run("energy_balance", energy_owner(token))["state_token"]["stage"] == "energy_balance", backend
