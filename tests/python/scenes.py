"""Scene builders shared by the Python tests and the benchmarks: small scenes described the same way on every
scene manager, rays to query them with, and rendering set-ups for the CPU transports."""
import os
import sys

import numpy as np

import vexa_gpu
import vexa_gpu as vx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from canopy import build_canopy  # noqa: E402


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



def look_down(x, y, z):
    """Row-major camera_to_world of a camera at (x, y, z) looking along -z."""
    return np.array([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1], np.float32)


def look_along(d, position):
    """Camera_to_world of a camera at `position` looking along unit direction d (its -z axis)."""
    d = np.asarray(d, np.float64)
    d = d / np.linalg.norm(d)
    z = -d
    up = np.array([0.0, 1.0, 0.0]) if abs(z[1]) < 0.9 else np.array([1.0, 0.0, 0.0])
    x = np.cross(up, z)
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    m = np.eye(4)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = x, y, z, position
    return m.astype(np.float32).ravel()


def box_mesh(lo, hi):
    """Closed axis-aligned box with outward-facing triangles."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (2, 3, 7, 6), (1, 2, 6, 5), (0, 4, 7, 3)]
    tris = []
    for a, b, c, d in quads:
        tris += [(a, b, c), (a, c, d)]
    return v, np.array(tris, np.int32)


def lambertian_plane(rho, sun=(0.3, 0.2, 0.9), irradiance=None, sky=None, size=10.0, pixels=16,
                     tiling=True, make=vx.EmbreeSceneManager):
    """Lambertian plane filling one periodic tile [0, size]^2, under sun and a uniform sky; `make` builds
    the (empty) scene manager of any back end."""
    rho = np.asarray(rho, np.float32)
    nb = len(rho)
    irradiance = np.full(nb, 1.5, np.float32) if irradiance is None else np.asarray(irradiance, np.float32)
    sky = np.full(nb, 0.2, np.float32) if sky is None else np.asarray(sky, np.float32)
    s = make()
    g = vx.make_ground_plane(size / 2, size / 2)
    mesh = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    s.add_instance(mesh, size / 2, size / 2, 0.0)
    s.set_num_bands(nb)
    s.add_material(0, 0)
    s.upload_spectral_params(np.concatenate([rho, irradiance, sky]).astype(np.float32))
    sun = np.asarray(sun, np.float32)
    sun = sun / np.linalg.norm(sun)
    s.set_emitter(0, sun, nb)
    s.set_sky(2 * nb)
    s.set_sensor(0, pixels, pixels, size, size, look_down(size / 2, size / 2, 10.0))
    if tiling:
        s.set_repetitive(10, size, size)
    s.build()
    expected = rho / np.pi * (irradiance * sun[2] + np.pi * sky)
    return s, expected


def box_normals(v):
    """Unit vertex normals of a box pointing away from its centre (the Vulkan back end needs normals)."""
    n = v - v.mean(axis=0)
    return (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32)


def turbid_layer(lad, leaf_angle_type=0, view=(0.0, 0.0, 1.0), size=10.0, bottom=1.0, top=2.0, pixels=16,
                 camera_z=None, make=vx.EmbreeSceneManager):
    """Homogeneous black-leaf Turbid layer filling a periodic tile, seen from below against a unit sky."""
    s = make()
    v, t = box_mesh((0.0, 0.0, bottom), (size, size, top))
    mesh = s.add_mesh(v, box_normals(v), t, 0)
    s.add_instance(mesh, 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)  # black leaves
    s.upload_spectral_params(np.array([0.0, 0.0, 1.0], np.float32))
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([leaf_angle_type], np.int32),
                               np.array([1], np.int32), np.array([0.0], np.float32), np.array([0], np.int32))
    s.set_emitter(0, np.array([-0.6, 0.0, 0.8], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, pixels, pixels, 2.0, 2.0, look_along(view, (size / 2, size / 2, bottom - 0.5 if camera_z is None else camera_z)))
    s.set_repetitive(64, size, size)
    s.build()
    return s


def canopy(trees_x=4, trees_y=4, sphere_subdiv=4, spacing=4.0, pixels=64, bands=4, with_sky=True,
           make=vx.EmbreeSceneManager, turbid_crowns=False):
    """Small version of the benchmark canopy."""
    return build_canopy(trees_x, trees_y, sphere_subdiv, spacing, pixels, bands, with_sky, make=make,
                        turbid_crowns=turbid_crowns)


def thermal_plane(emissivity, temperature, sky, wavelengths=(8000.0, 10000.0), make=vx.EmbreeSceneManager):
    """Lambertian plane in thermal mode: block 0 is the emissivity, scalar parameter 2 the temperature."""
    s = make()
    g = vx.make_ground_plane(5, 5)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 5, 5, 0)
    s.set_num_bands(2)
    s.add_material(0, 0, [0.0, 0.0, temperature])
    s.upload_spectral_params(np.array([emissivity, emissivity, 0, 0, sky, sky], np.float32))
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 2)
    s.set_sky(4)
    s.set_thermal_mode(True, list(wavelengths))
    s.set_sensor(0, 8, 8, 10, 10, look_down(5, 5, 10))
    s.set_repetitive(10, 10, 10)
    s.build()
    return s
