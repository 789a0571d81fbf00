import numpy as np
import pytest

import vexa_gpu as vx


def test_ground_plane_defaults_and_grid():
    g = vx.make_ground_plane()
    assert list(g) == ["vertices", "normals", "indices"]
    np.testing.assert_array_equal(g["vertices"], [[-50, -50, 0], [50, -50, 0], [-50, 50, 0], [50, 50, 0]])
    np.testing.assert_array_equal(g["normals"], np.tile([0, 0, 1], (4, 1)))
    np.testing.assert_array_equal(g["indices"], [[0, 1, 2], [1, 3, 2]])
    assert g["vertices"].dtype == np.float32 and g["indices"].dtype == np.int32
    g = vx.make_ground_plane(10.0, 5.0, 3, 4.0)
    assert g["vertices"].shape == (24, 3) and g["indices"].shape == (30, 3)
    np.testing.assert_allclose(g["vertices"][:6, 0], [-10, -6, -2, 2, 6, 10])
    assert vx.make_ground_plane(1.0, 1.0, 0, 0.0)["indices"].shape == (2, 3)
    # triangles face +z (counter-clockwise from above)
    v, t = g["vertices"], g["indices"]
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    assert (n[:, 2] > 0).all()


def test_sphere_levels_radius_and_normals():
    ico = vx.make_sphere(1.0, [0, 0, 0], 0)
    assert ico["vertices"].shape == (12, 3) and ico["indices"].shape == (20, 3)
    np.testing.assert_allclose(ico["vertices"], ico["normals"])
    t = (1 + 5 ** 0.5) / 2
    np.testing.assert_allclose(ico["vertices"][0], np.array([-1, t, 0]) / np.sqrt(1 + t * t), rtol=1e-6)
    assert ico["indices"][0].tolist() == [0, 11, 5] and ico["indices"][-1].tolist() == [9, 8, 1]
    c = np.array([1, 2, 3])
    s = vx.make_sphere(2.0, np.array([1, 2, 3], np.float64))
    assert s["vertices"].shape == (312, 3) and s["indices"].shape == (320, 3)
    np.testing.assert_allclose(np.linalg.norm(s["vertices"] - c, axis=1), 2.0, rtol=1e-6)
    np.testing.assert_allclose(s["normals"], (s["vertices"] - c) / 2, atol=1e-6)
    v, tri = s["vertices"], s["indices"]
    n = np.cross(v[tri[:, 1]] - v[tri[:, 0]], v[tri[:, 2]] - v[tri[:, 0]])
    assert (np.einsum("ij,ij->i", n, v[tri[:, 0]] - c) > 0).all()  # outward winding
    # strided centre
    assert vx.make_sphere(1.0, np.arange(6, dtype=np.float32)[::2], 1)["vertices"].shape == (72, 3)
    with pytest.raises(ValueError, match="incorrect number of dimensions"):
        vx.make_sphere(1.0, np.zeros((1, 3)))
    with pytest.raises(ValueError):
        vx.make_sphere(1.0, [0, 0])


def test_cylinder():
    c = vx.make_cylinder(1.0, 2.0)
    assert c["vertices"].shape == (18, 3) and c["indices"].shape == (16, 3)
    np.testing.assert_allclose(c["vertices"][1], [1, 0, 2])
    np.testing.assert_allclose(c["vertices"][16:], c["vertices"][:2], atol=1e-6)
    assert vx.make_cylinder(1.0, 1.0, 3)["indices"].tolist() == [[0, 2, 1], [1, 2, 3], [2, 4, 3], [3, 4, 5],
                                                                  [4, 6, 5], [5, 6, 7]]
    assert vx.make_cylinder(1.0, 1.0, 0)["indices"].shape == (0, 3)
    v = c["vertices"]
    np.testing.assert_allclose(np.hypot(v[:, 0], v[:, 1]), 1.0, rtol=1e-6)
