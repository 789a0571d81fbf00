"""Two crowns that are instances of one medium keep their own hotspot correlation: the soil under one crown, whose
sunlight comes through the other, reads as with two different media of the same optics, on every lane, whether
the crowns were built apart or moved apart after the build (they were one crown while they shared a face). Two
instances sharing a face are one crown, as if they were one mesh."""
import functools
import math

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import sun_direction

SUN_ZENITH = 55.0  # towards +y
LAD, LEAF_SIZE = 1.0, 0.5
# Crown A over the imaged soil; crown B on the sun's side, where the sun rays from that soil pass (they miss A).
CROWN_A = ((-2.0, -0.5, 1.0), (2.0, 0.5, 2.0))
CROWN_B = ((-2.0, 1.0, 1.0), (2.0, 2.5, 2.0))
SHIFT_TOUCHING = -0.5  # B moved by this along y shares A's face y = 0.5


def shifted_y(dy):
    return np.array([1, 0, 0, 0, 0, 1, 0, dy, 0, 0, 1, 0], np.float32)


def soil_and_leaves(make_scene, media, half, centre):
    """A scene of one band with a soil (0.5) of half sizes `half` at `centre`, and the dark leaves (0.05 / 0.05) of
    crowns A and B: one material when `media` is 1, two of the same optics when 2. Returns it and both materials."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.05, 0.05, 0.05, 0.5, 1.0], np.float32))
    leaves_a = s.add_material(13, 0, [0.05, 0.05])
    leaves_b = s.add_material(13, 0, [0.05, 0.05]) if media == 2 else leaves_a
    ground = s.add_material(0, 3)
    g = vx.make_ground_plane(*half)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), centre[0], centre[1], 0.0)
    return s, leaves_a, leaves_b


def set_crown_media(s, media):
    """The crowns' media (LAD 1, leaf size 0.5): one for both materials, or one each; and the sun."""
    ids = [0, 1, -1] if media == 2 else [0, -1]
    s.set_optical_turbid_media(np.full(media, LAD, np.float32), np.zeros(media, np.int32), np.ones(media, np.int32),
                               np.full(media, LEAF_SIZE, np.float32), np.array(ids, np.int32))
    s.set_emitter(0, sun_direction(SUN_ZENITH), 4)


def two_crowns(make_scene, media, placed):
    """Soil (0.5) under crowns A and B of dark leaves (0.05 / 0.05), LAD 1, leaf size 0.5; `media` 1: both crowns
    instances of one medium, 2: each its own medium of the same optics. `placed`: "apart" built apart, "touching"
    B moved to share A's face, "one_mesh" the same as one mesh, "moved" built touching and moved apart before
    the run. The camera looks down at the soil under A."""
    s, leaves_a, leaves_b = soil_and_leaves(make_scene, media, (10.0, 10.0), (0.0, 0.0))
    boxes = [scenes.box_mesh(lo, hi) for lo, hi in (CROWN_A, CROWN_B)]
    if placed == "one_mesh":
        (va, ta), (vb, tb) = boxes
        vb = vb + np.float32([0.0, SHIFT_TOUCHING, 0.0])
        boxes = [(np.concatenate([va, vb]), np.concatenate([ta, tb + len(va)]))]
    dy_b = 0.0 if placed in ("apart", "one_mesh") else SHIFT_TOUCHING
    for (v, t), mat, dy in zip(boxes, (leaves_a, leaves_b), (0.0, dy_b)):
        s.add_instance_xform(s.add_mesh(v, scenes.box_normals(v), t, mat), shifted_y(dy))
    set_crown_media(s, media)
    s.set_sensor(0, 8, 4, 2.0, 0.6, scenes.look_down(0.0, 0.0, 10.0))
    s.build()
    if placed == "moved":
        s.update_instance_transform(2, shifted_y(0.0))
        s.refit_ias()
    return s


@pytest.fixture(scope="module")
def lanes(optix_context, ptx_dir, vk_context, trace_shader):
    """Per lane: the scene maker and the backward image (scene, more: the samples a closer comparison needs)."""
    sim = vx.Simulator(optix_context, ptx_dir)
    out = ("radiance", "standard_error")
    return {"cpu": (vx.EmbreeSceneManager, lambda s, more=False: vx.simulate_cpu(s, spp=64, outputs=out)),
            "nvidia": (lambda: vx.SceneManager(optix_context),
                       lambda s, more=False: sim.simulate(s, spp=64, outputs=out)),
            "vulkan": (functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
                       lambda s, more=False: s.simulate_backward(64 if more else 16, 4, outputs=out))}


def soil_brf(image):
    """BRF of the image under the unit sun, and its standard error."""
    e = math.cos(math.radians(SUN_ZENITH))
    se = np.asarray(image["standard_error"], np.float64)
    return (math.pi * np.asarray(image["payload"], np.float64).mean() / e,
            math.pi * math.sqrt(np.sum(se ** 2)) / se.size / e)


@functools.lru_cache(maxsize=None)
def two_media():
    """The reference: two media, on the CPU lane with many samples."""
    s = two_crowns(vx.EmbreeSceneManager, 2, "apart")
    return soil_brf(vx.simulate_cpu(s, spp=256, outputs=("radiance", "standard_error")))


@pytest.mark.parametrize("lane,placed", [("cpu", "apart"), ("cpu", "moved"), ("nvidia", "apart"),
                                         ("nvidia", "moved"), ("vulkan", "moved")])
def test_crowns_of_one_medium_keep_their_own_hotspot(lanes, lane, placed):
    # The camera's last stretch is in A, the sun's first in B: no correlation between them. Keyed by medium alone,
    # the sun path through B read as correlated with the camera path through A, and the soil read about a quarter
    # brighter.
    make, image = lanes[lane]
    brf, se = soil_brf(image(two_crowns(make, 1, placed)))
    ref, ref_se = two_media()
    assert abs(brf - ref) <= 4.0 * math.hypot(se, ref_se), (brf, se, ref, ref_se)


@functools.lru_cache(maxsize=None)
def one_mesh_touching():
    """The reference for crowns joined by a face: A and B touching as one mesh (one instance, one crown), on the
    CPU lane with many samples; and the same two crowns as two media."""
    out = ("radiance", "standard_error")
    s = two_crowns(vx.EmbreeSceneManager, 1, "one_mesh")
    t = two_crowns(vx.EmbreeSceneManager, 2, "touching")
    return soil_brf(vx.simulate_cpu(s, spp=256, outputs=out)), soil_brf(vx.simulate_cpu(t, spp=256, outputs=out))


@pytest.mark.parametrize("lane", ["cpu", "nvidia", "vulkan"])
def test_crowns_joined_by_a_face_are_one_crown(lanes, lane):
    # Touching, A and B are one crown: the sun path's first stretch in it (through B) is correlated with the
    # camera's (through A), as when the two boxes are one mesh, and the soil reads brighter than with two media.
    make, image = lanes[lane]
    brf, se = soil_brf(image(two_crowns(make, 1, "touching"), True))
    (ref, ref_se), (apart, apart_se) = one_mesh_touching()
    assert ref - apart > 6.0 * math.hypot(ref_se, apart_se), (ref, apart)
    assert abs(brf - ref) <= 4.0 * math.hypot(se, ref_se), (brf, se, ref, ref_se)


def tiled_crowns(make_scene, media, one_mesh=False):
    """A periodic 4 m x 3 m tile of the soil under crowns A (y 0 to 1) and B (y 1.5 to 3), z 1 to 2: the sun path
    from the soil under either crown passes through the other (or its copy in the next tile). `media` as in
    two_crowns; `one_mesh`: both boxes one mesh of one medium, one crown (as a record keyed by medium alone)."""
    s, leaves_a, leaves_b = soil_and_leaves(make_scene, media, (2.0, 1.5), (2.0, 1.5))
    boxes = [scenes.box_mesh((0, 0, 1), (4, 1, 2)), scenes.box_mesh((0, 1.5, 1), (4, 3, 2))]
    if one_mesh:
        (va, ta), (vb, tb) = boxes
        boxes = [(np.concatenate([va, vb]), np.concatenate([ta, tb + len(va)]))]
    for (v, t), mat in zip(boxes, (leaves_a, leaves_b)):
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, mat), 0.0, 0.0, 0.0)
    set_crown_media(s, media)
    s.set_sensor(0, 8, 8, 4.0, 3.0, scenes.look_down(2.0, 1.5, 10.0))
    s.set_repetitive(64, 4.0, 3.0)
    s.set_measurement_plane(2.5)
    s.build()
    return s


@pytest.fixture(scope="module")
def forward_lanes(optix_context, ptx_dir):
    """Per lane: the scene maker and the forward nadir BRF of a run of a fixed seed (scene)."""
    sim = vx.Simulator(optix_context, ptx_dir)
    h, n, nadir = np.float32([0.0, 2.5]), 20000, np.float32([0.0, 0.0, 1.0])

    def brf(r):
        return float(np.asarray(r["brf"]).ravel()[0]) * math.pi / (math.cos(math.radians(SUN_ZENITH)) * 12.0)

    return {"cpu": (vx.EmbreeSceneManager,
                    lambda s: brf(vx.simulate_forward_cpu(s, layer_heights=h, num_photons=n, brf_directions=nadir,
                                                          num_brf_dirs=1))),
            "nvidia": (lambda: vx.SceneManager(optix_context),
                       lambda s: brf(sim.simulate_forward(s, 1, 1, h, n, 1, brf_directions=nadir, num_brf_dirs=1)))}


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
def test_forward_crowns_of_one_medium_keep_their_own_hotspot(forward_lanes, lane):
    # The sun photon's first leg through B, the observer's path from the soil under A: uncorrelated. With one seed
    # the photons of the two scenes take the same paths, so one medium in two crowns reads as two media to
    # rounding, while the same boxes as one crown (one mesh) read about 3 % brighter.
    make, brf = forward_lanes[lane]
    one, two, joined = brf(tiled_crowns(make, 1)), brf(tiled_crowns(make, 2)), brf(tiled_crowns(make, 1, True))
    assert abs(one - two) <= 1e-4 * two, (one, two)
    assert joined - two > 0.01 * two, (joined, two)
