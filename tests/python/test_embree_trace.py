"""trace_closest against answers computed independently in the test (analytic or brute force)."""
import threading

import numpy as np
import pytest

import vexa_gpu as vx
from forward_scenes import meshed_plane


def brute_force(tris, origins, dirs, t_min=1e-4, t_max=1e30):
    """Moller-Trumbore over every triangle in float64: (t, triangle index, geometric normal)."""
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    e1, e2 = b - a, c - a
    best_t = np.full(len(origins), np.inf)
    best_i = np.full(len(origins), -1)
    for k, (o, d) in enumerate(zip(origins, dirs)):
        p = np.cross(d, e2)
        det = np.einsum("ij,ij->i", e1, p)
        ok = np.abs(det) > 1e-12
        inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
        s = o - a
        u = np.einsum("ij,ij->i", s, p) * inv
        q = np.cross(s, e1)
        v = (q @ d) * inv
        t = np.einsum("ij,ij->i", e2, q) * inv
        hit = ok & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > t_min) & (t < t_max)
        if hit.any():
            i = np.flatnonzero(hit)[np.argmin(t[hit])]
            best_t[k], best_i[k] = t[i], i
    return best_t, best_i


def world_triangles(mesh, xform):
    m = np.asarray(xform, np.float64).reshape(3, 4)
    v = mesh["vertices"].astype(np.float64) @ m[:, :3].T + m[:, 3]
    return v[mesh["indices"]]


def random_rays(rng, n, box_lo, box_hi, target_lo, target_hi):
    o = rng.uniform(box_lo, box_hi, size=(n, 3))
    t = rng.uniform(target_lo, target_hi, size=(n, 3))
    d = t - o
    return o, d / np.linalg.norm(d, axis=1, keepdims=True)


def test_ground_plane_from_above_and_below():
    s = vx.EmbreeSceneManager()
    g = vx.make_ground_plane(10.0, 10.0, max_tri_edge=4.0)
    s.add_mesh(g["vertices"], g["normals"], g["indices"], material_id=0)
    s.add_instance(0, 0, 0, 2.0)  # plane at z = 2
    s.build()
    rng = np.random.default_rng(1)
    n = 200
    o = np.column_stack([rng.uniform(-5, 5, n), rng.uniform(-5, 5, n), rng.uniform(3, 10, n)])
    theta = rng.uniform(0, 0.3, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    d = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), -np.cos(theta)])
    r = s.trace_closest(o, d)
    expected = (o[:, 2] - 2.0) / np.cos(theta)
    assert r["hit"].all()
    np.testing.assert_allclose(r["t"], expected, rtol=1e-5)
    np.testing.assert_allclose(r["normal"], np.tile([0, 0, 1], (n, 1)), atol=1e-6)
    assert not r["is_back_face"].any()
    assert (r["instance_id"] == 0).all() and (r["material_id"] == 0).all()
    # from below the plane: back face, normals turned towards the origin
    below = o.copy()
    below[:, 2] = 1.0 - below[:, 2] * 0.1
    rb = s.trace_closest(below, -d)
    np.testing.assert_allclose(rb["t"], (2.0 - below[:, 2]) / np.cos(theta), rtol=1e-5)
    assert rb["is_back_face"].all()
    np.testing.assert_allclose(rb["geometric_normal"], np.tile([0, 0, -1], (n, 1)), atol=1e-6)
    np.testing.assert_allclose(rb["normal"], np.tile([0, 0, -1], (n, 1)), atol=1e-6)


def test_miss_record():
    s = vx.EmbreeSceneManager()
    g = vx.make_ground_plane(1.0, 1.0)
    s.add_mesh(g["vertices"], g["normals"], g["indices"])
    s.add_instance(0)
    s.build()
    r = s.trace_closest(np.array([[5.0, 5.0, 1.0]]), np.array([[0, 0, -1.0]]), t_max=100.0)
    assert not r["hit"][0] and r["t"][0] == 100.0
    assert r["instance_id"][0] == -1 and r["primitive_id"][0] == -1
    assert r["global_primitive_id"][0] == -1 and r["material_id"][0] == -1
    assert not r["is_back_face"][0]
    np.testing.assert_array_equal(r["normal"][0], [0, 0, 1])
    np.testing.assert_array_equal(r["geometric_normal"][0], [0, 0, 1])
    empty = s.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty["t"].shape == (0,) and empty["normal"].shape == (0, 3)
    assert list(empty) == ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face",
                           "normal", "geometric_normal", "material_id"]


@pytest.mark.parametrize("origins,dirs", [
    (np.zeros((3, 4)), np.zeros((3, 3))),
    (np.zeros((3, 3)), np.zeros((2, 3))),
    (np.zeros(3), np.zeros(3)),
])
def test_trace_closest_shape_errors(origins, dirs):
    s = vx.EmbreeSceneManager()
    s.build()
    with pytest.raises(ValueError, match=r"origins and directions must have matching shape \(N, 3\)"):
        s.trace_closest(origins, dirs)


def test_sphere_matches_brute_force_and_analytic_bounds():
    r_s, center = 2.0, np.array([1.0, 2.0, 3.0])
    sph = vx.make_sphere(r_s, center.astype(np.float32), 3)
    s = vx.EmbreeSceneManager()
    s.add_mesh(sph["vertices"], sph["normals"], sph["indices"])
    s.add_instance(0)
    s.build()
    rng = np.random.default_rng(7)
    o, d = random_rays(rng, 300, center - 6, center + 6, center - 1.5, center + 1.5)
    outside = np.linalg.norm(o - center, axis=1) > r_s + 0.01
    o, d = o[outside], d[outside]
    r = s.trace_closest(o, d)
    bt, bi = brute_force(world_triangles(sph, np.eye(3, 4)), o, d)
    hit = np.isfinite(bt)
    assert hit.sum() > 100
    np.testing.assert_array_equal(r["hit"], hit)
    o, d, bt, bi, r = o[hit], d[hit], bt[hit], bi[hit], {k: v[hit] for k, v in r.items()}
    np.testing.assert_allclose(r["t"], bt, rtol=1e-4)
    agree = r["primitive_id"] == bi
    assert agree.mean() > 0.98  # ties only on shared edges
    # analytic sphere: the faceted surface lies between the true sphere and its inner facet bound
    b = np.einsum("ij,ij->i", o - center, d)
    c = np.einsum("ij,ij->i", o - center, o - center) - r_s ** 2
    t_sphere = -b - np.sqrt(b * b - c)
    assert (r["t"] >= t_sphere - 1e-4).all()
    # shading normals interpolate the vertex normals: close to the radial direction
    p = o + r["t"][:, None] * d
    radial = (p - center) / np.linalg.norm(p - center, axis=1, keepdims=True)
    assert (np.einsum("ij,ij->i", r["normal"], radial) > 0.99).all()


def test_instanced_transformed_copies_match_brute_force():
    sph = vx.make_sphere(1.0, np.zeros(3, np.float32), 2)
    cyl = vx.make_cylinder(0.3, 2.0, 12)
    s = vx.EmbreeSceneManager()
    s.add_mesh(sph["vertices"], sph["normals"], sph["indices"], material_id=0)
    s.add_mesh(cyl["vertices"], cyl["normals"], cyl["indices"], material_id=1)
    c, si = np.cos(0.7), np.sin(0.7)
    xforms = [
        np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32),
        np.array([2 * c, -2 * si, 0, 4, 2 * si, 2 * c, 0, 1, 0, 0, 0.5, 0.5], np.float32),  # rotated, non-uniform
        np.array([1, 0, 0, -3, 0, 0, -1, 0, 0, 1, 0, 1], np.float32),  # cylinder lying along y
    ]
    meshes = [sph, sph, cyl]
    s.add_instance_xform(0, xforms[0])
    s.add_instances_xform(0, xforms[1][None, :])
    s.add_instance_xform(1, xforms[2])
    s.build()
    tris = [world_triangles(m, x) for m, x in zip(meshes, xforms)]
    counts = [len(t) for t in tris]
    offsets = np.concatenate([[0], np.cumsum(counts)])
    assert s.get_instance_primitive_offsets() == offsets.tolist()
    rng = np.random.default_rng(3)
    o, d = random_rays(rng, 400, [-8, -8, 6], [8, 8, 9], [-4, -3, -1], [6, 4, 2])
    r = s.trace_closest(o, d)
    bt, bi = brute_force(np.concatenate(tris), o, d)
    hit = np.isfinite(bt)
    assert hit.sum() > 50
    np.testing.assert_array_equal(r["hit"], hit)
    np.testing.assert_allclose(r["t"][hit], bt[hit], rtol=1e-4)
    inst = np.searchsorted(offsets, bi[hit], side="right") - 1
    assert (r["instance_id"][hit] == inst).mean() > 0.99
    np.testing.assert_array_equal(r["global_primitive_id"][hit], offsets[r["instance_id"][hit]] + r["primitive_id"][hit])
    np.testing.assert_array_equal(r["material_id"][hit], np.where(r["instance_id"][hit] == 2, 1, 0))
    # geometric normal of the world triangle, turned to face the ray origin
    ok = r["global_primitive_id"][hit] == bi[hit]
    wt = np.concatenate(tris)[bi[hit]][ok]
    n = np.cross(wt[:, 1] - wt[:, 0], wt[:, 2] - wt[:, 0])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    n *= -np.sign(np.einsum("ij,ij->i", n, d[hit][ok]))[:, None]
    np.testing.assert_allclose(r["geometric_normal"][hit][ok], n, atol=2e-5)


def test_update_instance_transform_takes_effect_after_refit():
    g = vx.make_ground_plane(1.0, 1.0)
    s = vx.EmbreeSceneManager()
    s.add_mesh(g["vertices"], g["normals"], g["indices"])
    s.add_instance(0)
    up = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3], np.float32)
    s.update_instance_transform(0, up)  # before a build: only the row changes
    s.build()
    ray = (np.array([[0.2, 0.1, 10.0]]), np.array([[0, 0, -1.0]]))
    assert s.trace_closest(*ray)["t"][0] == pytest.approx(7.0)
    s.update_instance_transform(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5], np.float32))
    s.refit_ias()
    assert s.trace_closest(*ray)["t"][0] == pytest.approx(5.0)
    assert s.max_height() == pytest.approx(5.0)
    # tilted by 60 degrees about x: the hit's normals turn with it
    c, sn = 0.5, np.sqrt(0.75)
    s.update_instance_transform(0, np.array([1, 0, 0, 0, 0, c, -sn, 0, 0, sn, c, 5], np.float32))
    s.refit_ias()
    r = s.trace_closest(*ray)
    assert r["hit"][0] and not r["is_back_face"][0]
    np.testing.assert_allclose(r["geometric_normal"][0], [0, -sn, c], atol=1e-6)
    np.testing.assert_allclose(r["normal"][0], [0, -sn, c], atol=1e-6)


def test_periodic_tiling_does_not_replicate_closest_hits():
    g = vx.make_ground_plane(5.0, 5.0)
    s = vx.EmbreeSceneManager()
    s.add_mesh(g["vertices"], g["normals"], g["indices"])
    s.add_instance(0, 5.0, 5.0, 0.0)  # covers [0, 10] x [0, 10]
    s.set_repetitive(2, 10.0, 10.0)
    s.build()
    r = s.trace_closest(np.array([[5.0, 5.0, 1.0], [15.0, 5.0, 1.0]]), np.array([[0, 0, -1.0], [0, 0, -1.0]]))
    np.testing.assert_array_equal(r["hit"], [True, False])
    assert r["t"][0] == pytest.approx(1.0)


def test_scene_changes_wait_for_a_running_trace():
    sph = vx.make_sphere(1.0, np.zeros(3, np.float32), 4)
    s = vx.EmbreeSceneManager()
    s.add_mesh(sph["vertices"], sph["normals"], sph["indices"])
    s.add_instance(0)
    s.build()
    rng = np.random.default_rng(0)
    o, d = random_rays(rng, 400_000, [-3, -3, -3], [3, 3, 3], [-1, -1, -1], [1, 1, 1])
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("r", s.trace_closest(o, d)))
    worker.start()
    refusals = 0
    while worker.is_alive():
        try:
            s.add_instance(0, 100.0, 0.0, 0.0)
            s.build()
        except RuntimeError as e:
            assert "cannot be changed while a run is using it" in str(e)
            refusals += 1
    worker.join()
    assert result["r"]["hit"].sum() > 0
    s.build()  # the scene is usable afterwards


def test_invalid_rays_are_misses():
    g = vx.make_ground_plane(1.0, 1.0)
    s = vx.EmbreeSceneManager()
    s.add_mesh(g["vertices"], g["normals"], g["indices"])
    s.add_instance(0)
    s.build()
    nan, big = np.nan, 1e30
    o = np.array([[0, 0, 1], [nan, 0, 1], [0, 0, big], [0, 0, 1]], np.float32)
    d = np.array([[0, 0, -1], [0, 0, -1], [0, 0, -1], [0, nan, -1]], np.float32)
    r = s.trace_closest(o, d)
    np.testing.assert_array_equal(r["hit"], [True, False, False, False])
    with pytest.raises(ValueError, match="trace_closest t_min is nan"):  # a bound of every ray: refused by the call
        s.trace_closest(o[:1], d[:1], t_min=np.nan)


@pytest.mark.parametrize("direction", [(0.0, 0.0, -1.0), (0.3, 0.2, -1.0), (-0.1, 0.05, -1.0)])
def test_rays_through_shared_vertices_and_edges_hit(direction):
    # The plane is closed: a ray aimed at a vertex or an edge between two triangles hits it, at the plane
    # (t in units of the direction given), whichever triangle answers.
    s, points = meshed_plane()
    d = np.array(direction, np.float32)
    o = (points - np.float32(10.0) * d / -d[2]).astype(np.float32)
    r = s.trace_closest(o, np.tile(d, (len(o), 1)))
    assert r["hit"].all(), o[~r["hit"]][:5]
    np.testing.assert_allclose(r["t"], 10.0, rtol=1e-5)


def test_ties_of_a_shared_mesh_made_coincident_by_a_move_follow_the_refit():
    # Three instances of a closed mesh too large to copy to world space (over the 65,536-triangle budget), apart at
    # the build: its scene weighs no ties. Moving instance 1 onto instance 0 turns the tie rule on for the mesh at the
    # refit: rays that meet both return instance 0, as after a fresh build (without the refit's filter update,
    # all 256 returned instance 1).
    g = vx.make_sphere(2.0, np.zeros(3, np.float32), 6)
    assert 3 * len(g["indices"]) > 65536
    s = vx.EmbreeSceneManager()
    m = s.add_mesh(g["vertices"], g["normals"], g["indices"])
    for x in (0.0, 5.0, 10.0):
        s.add_instance(m, x, 0.0, 0.0)
    s.build()
    s.update_instance_transform(1, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    s.refit_ias()
    rng = np.random.default_rng(3)
    o = np.column_stack([rng.uniform(-0.7, 0.7, (256, 2)), rng.uniform(0.1, 20.0, 256)]).astype(np.float32)
    d = np.column_stack([rng.uniform(-0.01, 0.01, (256, 2)), -np.ones(256)]).astype(np.float32)
    r = s.trace_closest(o, d / np.linalg.norm(d, axis=1, keepdims=True))
    assert np.asarray(r["hit"]).all()
    assert (np.asarray(r["instance_id"]) == 0).all(), np.bincount(np.asarray(r["instance_id"]))
