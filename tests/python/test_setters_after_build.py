"""Every setter called on a built scene, after `build`, after `refit_ias` and after either reuse of the build
(`build_reuse_gas`, `build_reuse_geometry`), is applied at the next run or refused with a clear error, on the CPU,
Vulkan and NVIDIA back ends. A run after the setter reads the scene as a fresh build of the changed scene does: each
row is held to that build's image with the same seeds, which must give the same numbers. A reuse of a build after
meshes or instances were added is refused on every lane (the build's structures do not hold them)."""
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from test_moved_instances import MOVED, image, lane  # noqa: F401 (lane is a fixture)

UP = np.float32([0, 0, 1])
TILTED = np.float32([0.3, 0.1, 0.95])
SKY_TABLE = 16 * 32  # directional sky values per band
# Offsets: 0 leaf reflectance, 1 black, 2 sun, 3 sky, 4 ground reflectance, 5 a second sun, 6 a second sky,
# 7 on: a directional sky table.
SPECTRA = np.float32([0.6, 0.0, 1.0, 1.0, 0.3, 2.0, 0.5] + list(np.linspace(0.2, 0.8, SKY_TABLE)))
THERMAL_SPECTRA = SPECTRA.copy()
THERMAL_SPECTRA[[0, 4]] = 0.9, 0.7  # emissivities
REUSE = ("build_reuse_gas", "build_reuse_geometry")


def scene(lane, leaf_material=True, thermal=False, crown=False):
    """A Lambertian leaf (0.5 m square, reflectance 0.6, instance 0) at 3 m over a grey ground (1 m square,
    reflectance 0.3), both inside the tile [0, 1) x [0, 1), under a sun and a uniform sky, seen from above by an
    8 x 8 orthographic camera. Without `leaf_material` the leaf's material (id 2) is not added. `thermal`: one band
    at 10 um, blocks 0 and 4 the emissivities, the materials at 300 K. `crown`: a Turbid box of leaf area density 1
    (material 3) between the two."""
    s = lane.make()
    parts = [(scenes.square(0.25, 0.0, cx=0.5, cy=0.5), 2, 3.0), (scenes.square(0.5, 0.0, cx=0.5, cy=0.5), 1, 0.0)]
    for (v, t), mat, z in parts:
        s.add_instance_xform(s.add_mesh(v, np.tile(UP, (len(v), 1)), t, mat), scenes.xform(np.eye(3), [0, 0, z]))
    if crown:
        v, t = scenes.box_mesh((0.3, 0.3, 1.0), (0.7, 0.7, 1.8))
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, 3), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    temperature = [0.0, 0.0, 300.0] if thermal else []
    s.add_material(0, 1, temperature)
    s.add_material(0, 4, temperature)
    if leaf_material:
        s.add_material(0, 0, temperature)
    if crown:
        s.add_material(0, 0, temperature)
        media(s, 1.0)
    s.upload_spectral_params(THERMAL_SPECTRA if thermal else SPECTRA)
    s.set_emitter(0, UP, 2)
    s.set_sky(3)
    if thermal:
        s.set_thermal_mode(True, [10000.0])
    s.set_sensor(0, 8, 8, 1.0, 1.0, scenes.look_down(0.5, 0.5, 10.0))
    return s


def media(s, lad):
    s.set_optical_turbid_media(np.float32([lad]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                               np.int32([-1, -1, -1, 0]))


def temperatures(s):
    # The leaf's two primitives, then the ground's two.
    s.set_primitive_temperatures(np.float32([310.0, 320.0, 280.0, 290.0]))


# (setter, scene arguments, the change made by the setter). The change is applied after the moment of the row.
SETTERS = [
    ("set_emitter", {}, lambda s: s.set_emitter(0, TILTED, 5)),
    ("update_emitter_direction", {}, lambda s: s.update_emitter_direction(TILTED)),
    ("set_sky", {}, lambda s: s.set_sky(6)),
    ("set_directional_sky", {}, lambda s: s.set_directional_sky(7)),
    ("add_material", {"leaf_material": False}, lambda s: s.add_material(0, 0)),
    ("upload_spectral_params", {}, lambda s: s.upload_spectral_params(SPECTRA[::-1].copy() * 0.5)),
    ("update_spectral_params", {}, lambda s: s.update_spectral_params(0, np.float32([0.2, 0.1]))),
    ("set_primitive_temperatures", {"thermal": True}, temperatures),
    ("set_sensor", {}, lambda s: s.set_sensor(0, 6, 4, 0.9, 0.6, scenes.look_down(0.45, 0.5, 10.0))),
    ("set_repetitive", {}, lambda s: s.set_repetitive(3, 1.0, 1.0)),
    ("set_optical_turbid_media", {"crown": True}, lambda s: media(s, 3.0)),
    ("update_instance_transform", {}, lambda s: s.update_instance_transform(0, scenes.xform(np.eye(3), [0, 0, 2]))),
]
# Setters refused until a refit or a build: (setter, the text).
REFUSED = {"update_instance_transform": MOVED}
MOMENTS = ["build", "refit_ias", *REUSE]
# Lavapipe is slow: the Vulkan lane runs each setter after a build and after one reuse, and a few after a refit.
VULKAN_ROWS = {(name, moment) for name, _, _ in SETTERS for moment in ("build", "build_reuse_gas")} | {
    (name, "refit_ias") for name in ("set_emitter", "add_material", "set_optical_turbid_media")}
ABSENT = {("cpu", "update_spectral_params")}  # the CPU class has no such setter
CASES = [(lane, name, kw, change, moment) for name, kw, change in SETTERS for moment in MOMENTS
         for lane in ("cpu", "vulkan", "nvidia")
         if (lane, name) not in ABSENT and (lane != "vulkan" or (name, moment) in VULKAN_ROWS)]

_fresh = {}


def fresh_image(lane, name, kw, change):
    """The image of the changed scene built afresh (kept per lane and setter)."""
    if (lane.name, name) not in _fresh:
        s = scene(lane, **kw)
        change(s)
        s.build()
        _fresh[lane.name, name] = image(lane, s)
    return _fresh[lane.name, name]


@pytest.mark.parametrize("lane,name,kw,change,moment", CASES, indirect=["lane"],
                         ids=[f"{c[0]}-{c[1]}-after-{c[4]}" for c in CASES])
def test_a_setter_after_a_build_is_applied_at_the_next_run(lane, name, kw, change, moment):
    s = scene(lane, **kw)
    s.build()
    if moment != "build":
        getattr(s, moment)()
    change(s)
    if name in REFUSED:
        with pytest.raises(RuntimeError, match="^" + re.escape(REFUSED[name]) + "$"):
            image(lane, s)
        return
    np.testing.assert_array_equal(image(lane, s), fresh_image(lane, name, kw, change))


def test_a_bad_emitter_offset_is_refused_before_any_device_read(lane):
    # Before: NVIDIA checked the scene's new emitter and traced the copy of the last build or reuse, so a bad
    # offset that went to the device through build_reuse_gas was read past the spectral buffer.
    s = scene(lane)
    s.build()
    s.set_emitter(0, UP, 4 + len(SPECTRA))
    for _ in range(2):  # refused at the run, after the setter and again after a reuse that uploads it
        with pytest.raises((ValueError, IndexError), match="(emitter|sun)"):
            image(lane, s)
        s.build_reuse_gas()
    s.set_emitter(0, TILTED, 5)
    good = scene(lane)
    good.set_emitter(0, TILTED, 5)
    good.build()
    np.testing.assert_array_equal(image(lane, s), image(lane, good))


ADDITIONS = [("add_mesh", lambda s: s.add_mesh(scenes.square(0.1, 1.0)[0], np.tile(UP, (4, 1)),
                                                scenes.square(0.1, 1.0)[1], 0)),
             ("add_instance", lambda s: s.add_instance(0, 0.0, 0.0, 1.0)),
             ("add_instance_xform", lambda s: s.add_instance_xform(1, scenes.xform(np.eye(3), [0, 0, 1]))),
             ("add_instances_xform", lambda s: s.add_instances_xform(1, np.eye(3, 4, dtype=np.float32).reshape(1, 12)))]


@pytest.mark.parametrize("reuse", REUSE)
@pytest.mark.parametrize("addition", [a[0] for a in ADDITIONS])
def test_a_reuse_after_added_geometry_is_refused(lane, addition, reuse):
    # Before: NVIDIA's reuse indexed its build's mesh table by the scene's mesh count (a read past its end), and
    # every lane traced the build's structures without the new geometry.
    if lane.name == "vulkan" and reuse != "build_reuse_gas":
        pytest.skip("both names call one member; lavapipe is slow")
    s = scene(lane)
    s.build()
    dict(ADDITIONS)[addition](s)
    for _ in range(2):  # refused again: nothing half done
        with pytest.raises(RuntimeError, match="^" + re.escape(
                "meshes or instances were added after the last build, which its structures do not hold: "
                "call build()") + "$"):
            getattr(s, reuse)()
    s.build()
    getattr(s, reuse)()
    assert s.is_built() and image(lane, s).shape[:2] == (8, 8)
