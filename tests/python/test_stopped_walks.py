"""A walk through Turbid media holds at most 8 media at once and tells apart at most 16 faces at one point. Nested
boxes, one medium each, around the camera's, the pulses', the photons' and the leaf samples' way: with 9 the walks
that reach the innermost box end there; copies of one box, one medium each, each boundary given several times: with
18 faces at one point (6 copies, 3 times) the walks end there, with 16 (8 copies, twice) none does. Every run warns with the count by cause and puts the total under its top-level "stopped_walks" (never
in `_execution`); with 8 (the limit) none ends and the result has no such key, on the CPU, Vulkan and NVIDIA back
ends."""
import functools
import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

MESSAGE = r"walks ended where they could not go on \(\d+ at more than 16 faces at one point, \d+ in more than 8 media at once\)"
CENTRE = 5.0
TOP = 5.0  # the outer box's top; each box lies 0.25 m inside the one around it


def nested_boxes(make, n, copies=False, times=1):
    """n nested boxes of sparse black leaves (LAD 0.01), each its own medium, the outer one [0, 10]^2 x [0, 5] and
    the innermost 2 x 2 x 1 m when n = 9 (with `copies`, n copies of the outer one, each mesh holding its boundary
    `times` over: n * times faces at each point of its boundary); unit sun at the zenith, a 2 x 2 pixel camera
    looking down on the centre."""
    s = make()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1.0, 0.0], np.float32))
    for k in range(n):
        d = 0.0 if copies else 0.25 * k
        v, t = scenes.box_mesh((d, d, d), (10.0 - d, 10.0 - d, TOP - d))
        t = np.concatenate([t] * times)
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, s.add_material(0, 1)), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.full(n, 0.01, np.float32), np.zeros(n, np.int32), np.ones(n, np.int32),
                               np.zeros(n, np.float32), np.arange(n, dtype=np.int32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.set_sensor(0, 2, 2, 1.0, 1.0, scenes.look_down(CENTRE, CENTRE, 20.0))
    s.set_repetitive(2, 10.0, 10.0)
    s.set_measurement_plane(TOP + 0.5)
    s.build()
    return s


def plate_in_boxes(make, ninth):
    """8 nested boxes as in nested_boxes and a grey plate (z = 1.9 to 2) inside the innermost, seen from straight
    above through a 0.2 m square footprint; the sun at 45 degrees towards +x. With `ninth`, a small box beside the
    footprint, inside the 8, lies across every sun ray from the plate and none of the camera's."""
    s = make()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1.0, 0.0, 0.5], np.float32))
    boxes = [((0.25 * k, 0.25 * k, 0.25 * k), (10.0 - 0.25 * k, 10.0 - 0.25 * k, TOP - 0.25 * k)) for k in range(8)]
    boxes += [((5.1, 4.0, 2.2), (5.9, 6.0, 2.8))] if ninth else []
    for lo, hi in boxes:
        v, t = scenes.box_mesh(lo, hi)
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, s.add_material(0, 1)), 0.0, 0.0, 0.0)
    s.add_instance(s.add_mesh(*scenes.flat_box_mesh((4.0, 4.0, 1.9), (5.0, 6.0, 2.0)), s.add_material(0, 2)),
                   0.0, 0.0, 0.0)
    n = len(boxes)
    s.set_optical_turbid_media(np.full(n, 0.01, np.float32), np.zeros(n, np.int32), np.ones(n, np.int32),
                               np.zeros(n, np.float32), np.array(list(range(n)) + [-1], np.int32))
    s.set_emitter(0, np.array([math.sin(math.pi / 4), 0.0, math.cos(math.pi / 4)], np.float32), 0)
    s.set_sensor(0, 2, 2, 0.2, 0.2, scenes.look_down(4.8, CENTRE, 20.0))
    s.set_repetitive(2, 10.0, 10.0)
    s.set_measurement_plane(TOP + 0.5)
    s.build()
    return s


def leaf_rrt_args(n_media):
    """Four leaf samples above the boxes, facing up: their lower sides look down through every box."""
    n = 4
    zero = np.zeros((n_media, 1), np.float32)
    return dict(positions=np.tile(np.float32([CENTRE, CENTRE, TOP + 0.5]), (n, 1)),
                normals=np.tile(np.float32([0, 0, 1]), (n, 1)), medium_ids=np.full(n, -1, np.int32),
                instance_ids=np.full(n, -1, np.int32), active_medium_offsets=np.zeros(n + 1, np.int32),
                active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
                rays_per_sample=16, max_depth=2, sun_irradiance=np.ones(1, np.float32),
                sky_diffuse_radiance=np.ones(1, np.float32), medium_reflectance=zero, medium_back_reflectance=zero,
                medium_transmittance=zero, instance_lw_radiance=np.zeros(n_media, np.float32),
                instance_emissivity=np.zeros(n_media, np.float32))


SLOPE = 0.2  # the wrap scene's walks descend this much per metre along +x


def prisms_across_the_wall(make, n):
    """n nested prisms of sparse black leaves, each its own medium, across the tile's wall x = 0 (from x = -1, where
    no walk in the tile meets them, to the wall x = 10, each 0.05 m short of the one around it so that no two ends
    meet at one point), their tops and bottoms descending SLOPE per metre along +x like the sun's rays and the
    camera's, which so never cross them: z + SLOPE x is constant along such a walk (the innermost prism holds it
    from 1.8 to 2.2) and drops by 2 at each wrap. The camera's rays (4, from (5, 5, 3)) are in no prism until their
    first wrap lands them inside all; photons from the sun (5.1 to 7.1: they start at z = 5.1) in none until their
    second, some then inside all, and their third lands them below every prism. Unit sun; no surface."""
    s = make()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1.0, 0.0], np.float32))
    for k in range(n):
        v, t = scenes.box_mesh((-1.0, 3.0 + 0.1 * k, 1.0 + 0.1 * k), (10.0 - 0.05 * k, 7.0 - 0.1 * k, 3.0 - 0.1 * k))
        v[:, 2] -= SLOPE * v[:, 0]
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, s.add_material(0, 1)), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.full(n, 0.01, np.float32), np.zeros(n, np.int32), np.ones(n, np.int32),
                               np.zeros(n, np.float32), np.arange(n, dtype=np.int32))
    walk = np.array([1.0, 0.0, -SLOPE], np.float32) / math.hypot(1.0, SLOPE)
    s.set_emitter(0, -walk, 0)
    s.set_sensor(0, 2, 2, 0.1, 0.1, scenes.look_along(walk, (5.0, 5.0, 3.0)))
    s.set_repetitive(3, 10.0, 10.0)
    s.set_measurement_plane(5.0)
    s.build()
    return s


LIDAR = dict(num_pulses=2, beam_samples_per_dim=2, range_resolution=0.1, max_range=30.0, num_wavelengths=1)
PULSES = (np.float32([CENTRE, CENTRE, 20.0] * 2), np.float32([0.0, 0.0, -1.0] * 2))
HEIGHTS = np.float32([0.0, TOP])


@pytest.fixture(params=["cpu", "vulkan", "optix"])
def back_end(request):
    """One back end: make() an empty scene, sun(scene) its one-bounce image, its runs (scene) -> result dict by name
    and leaf_rrt(scene, arguments) its Turbid-leaf transport."""
    if request.param == "cpu":
        return SimpleNamespace(make=vx.EmbreeSceneManager, sun=lambda s: vx.simulate_cpu(s, spp=4, max_depth=1),
                               runs={
            "image": lambda s: vx.simulate_cpu(s, spp=2, max_depth=4),
            "brf": lambda s: vx.simulate_brf_cpu(s, np.float32([0, 0, 1]), 16, max_depth=4),
            "forward": lambda s: vx.simulate_forward_cpu(s, 1, 1, HEIGHTS, 4000, 1, max_depth=4),
            "flux": lambda s: vx.simulate_flux_cpu(s, 1, 1, 4000, 1, max_depth=4),
            "lidar": lambda s: vx.simulate_lidar_cpu(s, *PULSES, **LIDAR),
            "leaf_rrt": lambda s: vx.run_turbid_leaf_rrt_cpu(s, **leaf_rrt_args(s.num_optical_turbid_media()))},
                               leaf_rrt=lambda s, a: vx.run_turbid_leaf_rrt_cpu(s, **a))
    if request.param == "vulkan":
        return SimpleNamespace(
            make=functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                   request.getfixturevalue("trace_shader")),
            sun=lambda s: s.simulate_backward(4, 1),
            runs={"image": lambda s: s.simulate_backward(1, 4),
                  "brf": lambda s: s.simulate_brf(directions=np.float32([0, 0, 1]), num_photons=4, max_depth=4),
                  "forward": lambda s: s.simulate_forward_radiation(1, 1, HEIGHTS, 1000, 1, max_depth=4),
                  "flux": lambda s: s.simulate_flux(1, 1, 1000, 1, max_depth=4),
                  "lidar": lambda s: s.simulate_lidar(pulse_origins=PULSES[0], pulse_directions=PULSES[1], **LIDAR),
                  "leaf_rrt": lambda s: s.run_turbid_leaf_rrt_gpu(**leaf_rrt_args(s.num_optical_turbid_media()))},
            leaf_rrt=lambda s, a: s.run_turbid_leaf_rrt_gpu(**a))
    ctx = request.getfixturevalue("optix_context")
    sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
    return SimpleNamespace(make=functools.partial(vx.SceneManager, ctx),
                           sun=lambda s: sim.simulate(s, spp=4, max_depth=1), runs={
        "image": lambda s: sim.simulate(s, spp=2, max_depth=4),
        "forward": lambda s: sim.simulate_forward(s, 1, 1, HEIGHTS, 4000, 1, max_depth=4),
        "flux": lambda s: sim.simulate_flux(s, 1, 1, 4000, 1, max_depth=4),
        "lidar": lambda s: sim.simulate_lidar(s, *PULSES, **LIDAR),
        "leaf_rrt": lambda s: sim.run_turbid_leaf_rrt(s, **leaf_rrt_args(s.num_optical_turbid_media()))},
        leaf_rrt=lambda s, a: sim.run_turbid_leaf_rrt(s, **a))


def assert_lane_record(r):
    # The count is a key of the result beside the lane record, which keeps its four entries.
    assert list(r["_execution"]) == ["backend", "workflow", "executor", "native"]


def stopped_message(faces, media):
    return (f"{faces + media} walks ended where they could not go on ({faces} at more than 16 faces at one point, "
            f"{media} in more than 8 media at once)")


def assert_counted_past_the_limit(name, run, deep, limit, cause="media"):
    # On the scene past the limit: a count above 0 and one warning that says it, all under `cause`. On the one at
    # it: neither.
    with pytest.warns(RuntimeWarning, match=MESSAGE) as caught:
        r = run(deep)
    assert_lane_record(r)
    stopped = r["stopped_walks"]
    assert isinstance(stopped, int) and stopped > 0, (name, stopped)
    assert [str(w.message) for w in caught if w.category is RuntimeWarning and "walks ended" in str(w.message)] \
        == [stopped_message(stopped, 0) if cause == "faces" else stopped_message(0, stopped)], name
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = run(limit)
    assert_lane_record(r)
    assert "stopped_walks" not in r, name
    assert not [w for w in caught if "walks ended" in str(w.message)], name


@pytest.mark.parametrize("cause", ["media", "faces"])
def test_walks_past_eight_media_or_faces_are_counted_and_warned(back_end, cause):
    # Every run on 9 nested media, or on 18 faces at one point (6 copies of one box, each boundary given 3 times), is
    # counted and warned under its cause; on 8 media and 16 faces (the limits) none is.
    if cause == "faces":
        deep, limit = nested_boxes(back_end.make, 6, True, 3), nested_boxes(back_end.make, 8, True, 2)
    else:
        deep, limit = nested_boxes(back_end.make, 9), nested_boxes(back_end.make, 8)
    for name, run in back_end.runs.items():
        assert_counted_past_the_limit(name, run, deep, limit, cause)


def test_sun_walks_past_eight_media_are_counted(back_end):
    # One bounce: each camera path meets the plate inside 8 media and walks towards the sun from there. Across a
    # ninth box every such walk ends (the sun counts as blocked: a black image), counted and warned; without it the
    # plate is sunlit and nothing ends.
    with pytest.warns(RuntimeWarning, match=MESSAGE) as caught:
        r = back_end.sun(plate_in_boxes(back_end.make, True))
    assert r["stopped_walks"] > 0 and np.all(np.asarray(r["payload"]) == 0.0)
    assert [str(w.message) for w in caught if "walks ended" in str(w.message)] == \
        [stopped_message(0, r["stopped_walks"])]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = back_end.sun(plate_in_boxes(back_end.make, False))
    assert "stopped_walks" not in r and np.all(np.asarray(r["payload"]) > 0.0)
    assert not [w for w in caught if "walks ended" in str(w.message)]


def test_walks_landing_in_nine_media_after_a_wrap_are_counted(back_end):
    # The walks never hold more than 8 media themselves: only the media around the point a wrap lands them on are
    # 9. The camera's and the photons' walks that land so end, counted and warned; among 8 prisms none does.
    deep, limit = prisms_across_the_wall(back_end.make, 9), prisms_across_the_wall(back_end.make, 8)
    for name in ("image", "forward"):
        assert_counted_past_the_limit(name, back_end.runs[name], deep, limit)


def test_leaf_samples_given_nine_media_are_counted(back_end):
    # Each of the 4 samples names the first n media as those around it: with 9 no ray of theirs can start (16 rays
    # each, counted one by one), with 8 every ray walks on.
    # Untiled: a ray that wraps at a tile wall walks on in the media truly there and may reach the innermost box,
    # inside all 9.
    s = nested_boxes(back_end.make, 9)
    s.set_repetitive(0, 0.0, 0.0)
    s.build()
    for n, stopped in ((9, 4 * 16), (8, 0)):
        args = leaf_rrt_args(9)
        args.update(active_medium_offsets=np.arange(0, 5 * n, n, dtype=np.int32),
                    active_medium_ids=np.tile(np.arange(n, dtype=np.int32), 4),
                    active_instance_ids=np.tile(np.arange(n, dtype=np.int32), 4))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = back_end.leaf_rrt(s, args)
        assert r.get("stopped_walks", 0) == stopped and ("stopped_walks" in r) == (stopped > 0), n
        assert [str(w.message) for w in caught if "walks ended" in str(w.message)] == \
            ([stopped_message(0, stopped)] if stopped else []), n
