"""One rule on both back ends for the instance transforms a scene may hold and the rays a query traces: a
transform that would make an instance-space ray invalid is refused when it is set (naming the instance), and
rays outside the limits (negative t_min, NaN, zero or huge directions, origins beyond 1e10) report a miss."""
import numpy as np
import pytest

import vexa_gpu as vx
from scenes import xform

EYE = np.eye(3)


@pytest.fixture(params=["cpu", "vulkan"])
def make_scene(request, vk_context, trace_shader):
    def make():
        if request.param == "cpu":
            return vx.EmbreeSceneManager()
        return vx.VulkanSceneManager(vk_context, trace_shader)
    return make


def plate(s, half=1.0):
    # Two triangles at any size: make_ground_plane tessellates a wide plane (8 million triangles at half-width 1e5).
    g = vx.make_ground_plane(1.0, 1.0)
    return s.add_mesh(g["vertices"] * np.float32(half), g["normals"], g["indices"], 0)


REFUSED = [
    ("scale 1e-20", lambda s: s.add_instance(0, 0.0, 0.0, 0.0, 1e-20), 1),
    ("scale 0", lambda s: s.add_instance(0, 0.0, 0.0, 0.0, 0.0), 1),
    ("flattened", lambda s: s.add_instance_xform(0, xform(np.diag([1.0, 1.0, 0.0]), [0, 0, 0])), 1),
    ("nearly flat", lambda s: s.add_instance_xform(0, xform(np.diag([1.0, 1.0, 1e-7]), [0, 0, 0])), 1),
    ("rank one", lambda s: s.add_instance_xform(0, xform(np.ones((3, 3)), [0, 0, 0])), 1),
    ("far away", lambda s: s.add_instance(0, 1e30, 0.0, 0.0, 1.0), 1),
    ("second of a batch", lambda s: s.add_instances_xform(
        0, np.stack([xform(EYE, [0, 0, 1]), xform(EYE * 1e-9, [0, 0, 2])])), 2),
    ("update", lambda s: s.update_instance_transform(0, xform(EYE * 1e-12, [0, 0, 0])), 0),
]


@pytest.mark.parametrize("case,call,instance", REFUSED, ids=[c[0] for c in REFUSED])
def test_unusable_transforms_are_refused_at_the_setter(make_scene, case, call, instance):
    s = make_scene()
    plate(s)
    s.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    with pytest.raises(ValueError, match=f"^instance {instance} transform "):
        call(s)
    assert s.num_instances() == 1
    s.build()
    r = s.trace_closest(np.array([[0.2, 0.3, 5.0]], np.float32), np.array([[0, 0, -1]], np.float32))
    assert r["hit"][0] and r["t"][0] == pytest.approx(5.0)


def test_small_instances_are_traced_alike(vk_context, trace_shader):
    # A millimetre-sized plate (scale 1e-3, determinant 1e-9) is a legal instance on both back ends.
    hits = []
    for s in (vx.EmbreeSceneManager(), vx.VulkanSceneManager(vk_context, trace_shader)):
        plate(s)
        s.add_instance_xform(0, xform(EYE * 1e-3, [1.0, 2.0, 0.5]))
        s.build()
        r = s.trace_closest(np.array([[1.0002, 2.0003, 3.0], [1.01, 2.0, 3.0]], np.float32),
                            np.array([[0, 0, -1], [0, 0, -1]], np.float32))
        hits.append(r)
    for r in hits:
        np.testing.assert_array_equal(r["hit"], [True, False])
        assert r["t"][0] == pytest.approx(2.5)
        np.testing.assert_allclose(r["normal"][0], [0, 0, 1], atol=1e-6)


# (origin, direction, t_min, t_max, traced): rays at the edge of and beyond the ray limits. A NaN t_min or t_max is
# refused by the call itself (test_shared_refusals), on both back ends.
RAYS = [
    ([0.2, 0.3, 5.0], [0, 0, -1], 1e-4, 1e30, True),
    ([0.2, 0.3, 5.0], [0, 0, -1], -1.0, 1e30, False),  # negative t_min
    ([0.2, 0.3, 5.0], [0, 0, -1], 6.0, 2.0, False),  # reversed interval
    ([0.2, 0.3, 5.0], [0, 0, -1], 0.0, np.inf, True),  # an open interval is traced
    ([0.2, 0.3, 5.0], [0, 0, 0], 1e-4, 1e30, False),  # zero direction
    ([0.2, 0.3, 5.0], [0, 0, -1e12], 1e-4, 1e30, False),  # direction beyond 1e11
    ([0.2, 0.3, 5.0], [0, 0, -1e10], 0.0, 1e30, True),
    ([1e16, 0.3, 5.0], [-1, 0, 0], 1e-4, 1e30, False),  # origin beyond 1e10
    ([1e18, 0.3, 5.0], [-1, 0, 0], 1e-4, 1e30, False),
    ([1e9, 0.001, 5.0], [0, 0, -1], 1e-4, 1e30, True),  # the far plate
    ([np.inf, 0.3, 5.0], [0, 0, -1], 1e-4, 1e30, False),
]


@pytest.mark.parametrize("scale", [1.0, 0.5, 1e-5])
@pytest.mark.long
def test_rays_outside_the_limits_miss_on_both_back_ends(vk_context, trace_shader, scale):
    results = []
    for s in (vx.EmbreeSceneManager(), vx.VulkanSceneManager(vk_context, trace_shader)):
        plate(s, half=1.0 / scale)
        s.add_instance(0, 0.0, 0.0, 0.0, scale)  # world plate of half-width 1 at z = 0
        s.add_instance(0, 1e9, 0.0, 0.0, 1000.0 * scale)  # a far plate of half-width 1000 for the far ray
        s.build()
        rows = []
        for o, d, t_min, t_max, _ in RAYS:
            r = s.trace_closest(np.array([o], np.float32), np.array([d], np.float32), t_min=t_min, t_max=t_max)
            rows.append((bool(r["hit"][0]), float(r["t"][0])))
        results.append(rows)
    cpu, vk = results
    for (o, d, t_min, t_max, traced), (hit_c, t_c), (hit_v, t_v) in zip(RAYS, cpu, vk):
        assert hit_c == hit_v == traced, (o, d, t_min, t_max)
        if not traced:
            # A ray that is not traced reports its t_max, as any miss does.
            np.testing.assert_array_equal(np.float32([t_c, t_v]), np.float32([t_max, t_max]))
