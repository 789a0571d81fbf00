"""Small test scenes described the same way on every scene manager, and rays to query them with."""
import numpy as np

import vexa_gpu


def _rot_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], np.float64)


def _rot_x(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]], np.float64)


def xform(linear, translation):
    m = np.zeros((3, 4), np.float32)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.ravel()


def _add(sm, mesh, material_id=0):
    return sm.add_mesh(mesh["vertices"], mesh["normals"], mesh["indices"], material_id)


def ground_plane(sm):
    _add(sm, vexa_gpu.make_ground_plane(10.0, 10.0, 0, 2.0))
    sm.add_instance(0, 0.0, 0.0, 0.0, 1.0)


def sphere(sm):
    _add(sm, vexa_gpu.make_sphere(4.0, np.array([0.0, 0.0, 4.0], np.float32), 3), 1)
    sm.add_instance(0, 0.0, 0.0, 0.0, 1.0)


def instanced(sm):
    """A ground plane and transformed copies of a sphere: scaled, rotated, stretched, batch-added."""
    _add(sm, vexa_gpu.make_ground_plane(10.0, 10.0, 0, 5.0))
    _add(sm, vexa_gpu.make_sphere(1.0, np.array([0.0, 0.0, 0.0], np.float32), 2), 1)
    sm.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    sm.add_instance(1, -4.0, -4.0, 1.5, 1.5)
    sm.add_instance_xform(1, xform(_rot_z(0.7) @ _rot_x(0.4) * 0.8, [4.0, -3.0, 2.0]))
    sm.add_instance_xform(1, xform(np.diag([2.0, 0.5, 1.0]), [0.0, 4.0, 1.2]))
    batch = np.stack([xform(_rot_z(0.3 * k), [-3.0 + 2.0 * k, 1.0, 3.0 + 0.2 * k]) for k in range(4)])
    sm.add_instances_xform(1, batch)


def repetitive(sm):
    """One tile of small boxes-as-spheres repeated over a grid of instances, with periodic tiling set."""
    _add(sm, vexa_gpu.make_sphere(0.4, np.array([0.0, 0.0, 0.6], np.float32), 1), 1)
    _add(sm, vexa_gpu.make_ground_plane(1.0, 1.0, 0, 2.0))
    tiles = [xform(np.eye(3), [2.0 * i, 2.0 * j, 0.0]) for i in range(-2, 3) for j in range(-2, 3)]
    sm.add_instances_xform(0, np.stack(tiles))
    sm.add_instances_xform(1, np.stack(tiles))
    sm.set_repetitive(3, 10.0, 10.0)


def random_triangles(sm, n=3000, seed=7):
    """n random triangles in a 10 x 10 x 5 box, placed twice (the second copy shifted and rotated)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform([-5, -5, 0], [5, 5, 5], (n, 3))
    verts = (centres[:, None, :] + rng.normal(0.0, 0.4, (n, 3, 3))).reshape(-1, 3).astype(np.float32)
    idx = np.arange(3 * n, dtype=np.int32).reshape(-1, 3)
    sm.add_mesh(verts, np.zeros((0, 3), np.float32), idx, 2)
    sm.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    sm.add_instance_xform(0, xform(_rot_z(1.1), [1.0, 2.0, 6.0]))


SCENES = {
    "ground_plane": ground_plane,
    "sphere": sphere,
    "instanced": instanced,
    "repetitive": repetitive,
    "random_triangles": random_triangles,
}


def rays(n, seed, lo=(-8.0, -8.0, -1.0), hi=(8.0, 8.0, 12.0)):
    """Half the rays aim from above at points inside the box, half are random in direction."""
    rng = np.random.default_rng(seed)
    lo, hi = np.asarray(lo), np.asarray(hi)
    origins = rng.uniform(lo, hi, (n, 3))
    targets = rng.uniform(lo, hi, (n, 3))
    origins[: n // 2, 2] = hi[2] + 2.0
    d = targets - origins
    d[n // 2 :] = rng.normal(size=(n - n // 2, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return origins.astype(np.float32), d.astype(np.float32)
