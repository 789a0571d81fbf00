"""Scene builders shared by the Python tests and the benchmarks: small scenes described the same way on every
scene manager, rays to query them with, and rendering set-ups for the CPU transports."""
import contextlib
import os
import signal
import subprocess
import sys

import numpy as np

import vexa_gpu
import vexa_gpu as vx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from canopy import build_canopy  # noqa: E402


def ray_counting_shaders(shader_dir, folder):
    """Copies the shader folder `shader_dir` into `folder` with a forward_flux.spv that counts its ray queries: each
    adds one to cell 0 of the photon's band in the flux run's direct-downwelling tally (decompose=True), in place of
    what that cell holds. Returns the copy's trace.spv, for a VulkanSceneManager."""
    import pathlib
    import shutil

    repo, folder = pathlib.Path(__file__).resolve().parents[2], pathlib.Path(folder)
    for f in pathlib.Path(shader_dir).glob("*.spv"):
        shutil.copy(f, folder)
    subprocess.run(["glslc", "--target-env=vulkan1.2", "-O", "-I", str(repo / "shaders" / "common"),
                    "-DVEXA_RAY_COUNTER", str(repo / "shaders" / "forward_flux.comp"), "-o",
                    str(folder / "forward_flux.spv")], check=True)
    return str(folder / "trace.spv")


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


def box_mesh(lo, hi, corners_first=False):
    """Closed axis-aligned box with outward-facing triangles; `corners_first`: each triangle listed from its
    right-angled corner (its first two edges the box's, not a face's diagonal)."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (2, 3, 7, 6), (1, 2, 6, 5), (0, 4, 7, 3)]
    tris = []
    for a, b, c, d in quads:
        tris += [(b, c, a), (d, a, c)] if corners_first else [(a, b, c), (a, c, d)]
    return v, np.array(tris, np.int32)


def flat_box_mesh(lo, hi, corners_first=False):
    """The closed box of box_mesh with flat walls: vertices, normals and indices, three vertices of its own per
    triangle with the triangle's normal (box_normals would tilt the walls' shading normals)."""
    v, t = box_mesh(lo, hi, corners_first)
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    n = np.repeat(n / np.linalg.norm(n, axis=1, keepdims=True), 3, axis=0).astype(np.float32)
    return v[t].reshape(-1, 3), n, np.arange(3 * len(t), dtype=np.int32).reshape(-1, 3)


def lambertian_plane(rho, sun=(0.3, 0.2, 0.9), irradiance=None, sky=None, size=10.0, pixels=16,
                     tiling=True, make_scene=vx.EmbreeSceneManager):
    """Lambertian plane filling one periodic tile [0, size]^2, under sun and a uniform sky; `make_scene` builds
    the (empty) scene manager of any back end."""
    rho = np.asarray(rho, np.float32)
    nb = len(rho)
    irradiance = np.full(nb, 1.5, np.float32) if irradiance is None else np.asarray(irradiance, np.float32)
    sky = np.full(nb, 0.2, np.float32) if sky is None else np.asarray(sky, np.float32)
    s = make_scene()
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


def skew_turn(turned=True):
    """The turn of white_box's `turned` boxes: about a skew axis, so that no wall lies along an axis."""
    return _rot_z(0.5) @ _rot_x(0.3) if turned else np.eye(3)


def box_at(size, centre=(0.0, 0.0, 0.0), turned=False):
    """box_mesh of edge `size` centred at `centre` in world coordinates, turned by skew_turn when `turned`."""
    v, t = box_mesh((-size / 2,) * 3, (size / 2,) * 3)
    return (v.astype(np.float64) @ skew_turn(turned).T + np.asarray(centre)).astype(np.float32), t


def white_box(size, target=None, film=None, pixels=8, centre=(0.0, 0.0, 0.0), make_scene=vx.EmbreeSceneManager,
              turned=False, placed=False, smooth=False, corners_first=False):
    """A closed box of Lambertian walls of reflectance 1 (edge `size`, or its three edges along x, y, z: a rod,
    its faces of very different side lengths, centred at `centre`) under a unit sky and no sun, seen from inside by
    a camera looking down from 0.4 of its height above the centre at the floor point (x, y) of `target` (default
    the centre) with a square film of width `film` (default half its narrower side). Only paths that slip
    out between the walls see the sky: the image is the fraction of paths lost. `turned`: the box turned about a
    skew axis (no wall along an axis); `placed`: its mesh built about the origin and placed by the instance's
    transform rather than in world coordinates; `smooth`: shared corners with normals pointing away from the
    centre (per-vertex normals) rather than flat walls; `corners_first`: box_mesh's triangles listed from their
    right-angled corners."""
    c = np.asarray(centre, np.float64)
    edges = np.broadcast_to(np.asarray(size, np.float64), (3,))
    h = edges / 2
    turn = skew_turn(turned)
    s = make_scene()
    if smooth:
        v, t = box_mesh(-h, h, corners_first)
        mesh = (v, box_normals(v), t)
    else:
        mesh = flat_box_mesh(-h, h, corners_first)
    v, n, t = mesh
    if placed:
        s.add_instance_xform(s.add_mesh(v, n, t, 0), xform(turn, c))
    else:
        world = (v.astype(np.float64) @ turn.T + c).astype(np.float32)
        s.add_instance(s.add_mesh(world, (n @ turn.T).astype(np.float32), t, 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([1.0, 0.0, 1.0], np.float32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_sky(2)
    x, y = (c[0], c[1]) if target is None else target
    f = min(edges[0], edges[1]) / 2 if film is None else film
    s.set_sensor(0, pixels, pixels, f, f, look_down(x, y, c[2] + 0.4 * edges[2]))
    s.build()
    return s


def white_sphere(subdivisions, centre=(0.0, 0.0, 0.0), pixels=16, make_scene=vx.EmbreeSceneManager):
    """white_box's scene with a closed unit sphere of `make_sphere` and its own per-vertex normals for walls (80
    triangles at one subdivision, 1,280 at three), seen from inside looking down from 0.4 above its centre with
    a film 0.5 wide: the image is the fraction of paths lost."""
    c = np.asarray(centre, np.float32)
    g = vx.make_sphere(1.0, c, subdivisions)
    s = make_scene()
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([1.0, 0.0, 1.0], np.float32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, pixels, pixels, 0.5, 0.5, look_down(float(c[0]), float(c[1]), float(c[2]) + 0.4))
    s.build()
    return s


def white_walls(s, eye, film=0.5, pixels=16):
    """The set-up of white_box on a scene `s` whose walls are placed (material 0): Lambertian walls of reflectance
    1 under a unit sky and no sun, a camera at `eye` looking down with a square film `film` wide; builds it."""
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([1.0, 0.0, 1.0], np.float32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, pixels, pixels, film, film, look_down(*(float(x) for x in eye)))
    s.build()
    return s


# The six faces of a cube as turns of its top face (z = 1/2, facing +z): axis permutations and half turns only,
# so every instance places the corners it shares with its neighbours on the same floats.
CUBE_FACE_TURNS = [np.eye(3), np.diag([1.0, -1.0, -1.0]), [[0, 0, 1], [1, 0, 0], [0, 1, 0]],
                   [[0, 0, -1], [-1, 0, 0], [0, 1, 0]], [[0, 1, 0], [0, 0, 1], [1, 0, 0]],
                   [[0, -1, 0], [0, 0, -1], [1, 0, 0]]]


def quad_box(size, centre, make_scene=vx.EmbreeSceneManager, one_mesh=False):
    """An empty scene holding a closed box of edge `size` at `centre` made of six instances of one square (its
    top face, turned by CUBE_FACE_TURNS), or with `one_mesh` the same six faces as one mesh."""
    h = size / 2
    v = np.array([[-h, -h, h], [h, -h, h], [h, h, h], [-h, h, h]], np.float32)
    t = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    up = np.tile(np.float32([0, 0, 1]), (4, 1))
    s = make_scene()
    c = np.asarray(centre, np.float32)
    if one_mesh:
        turns = [np.asarray(m, np.float32) for m in CUBE_FACE_TURNS]
        world = np.vstack([v @ m.T + c for m in turns]).astype(np.float32)
        normals = np.vstack([up @ m.T for m in turns]).astype(np.float32)
        faces = np.vstack([t + 4 * i for i in range(6)]).astype(np.int32)
        s.add_instance(s.add_mesh(world, normals, faces, 0), 0.0, 0.0, 0.0)
        return s
    mesh = s.add_mesh(v, up, t, 0)
    for m in CUBE_FACE_TURNS:
        s.add_instance_xform(mesh, xform(m, c))
    return s


def tiled_box(size, tiles, cells, centre, make_scene=vx.EmbreeSceneManager, one_mesh=False):
    """An empty scene holding a closed box of edge `size` at `centre`, each face `tiles` x `tiles` instances of one
    square tile of `cells` x `cells` cells of two triangles (its top face's piece about the origin, turned by
    CUBE_FACE_TURNS and moved to its place), or with `one_mesh` the same placed triangles as one mesh."""
    h, w = size / 2, size / tiles
    g = np.linspace(-w / 2, w / 2, cells + 1)
    x, y = np.meshgrid(g, g, indexing="ij")
    v = np.column_stack([x.ravel(), y.ravel(), np.full(x.size, h)]).astype(np.float32)
    k = np.arange(cells)
    a = (k[:, None] * (cells + 1) + k[None, :]).ravel()
    t = np.vstack([np.column_stack([a, a + cells + 1, a + cells + 2]),
                   np.column_stack([a, a + cells + 2, a + 1])]).astype(np.int32)
    up = np.tile(np.float32([0, 0, 1]), (len(v), 1))
    offsets = [np.array([(i + 0.5) * w - h, (j + 0.5) * w - h, 0.0]) for i in range(tiles) for j in range(tiles)]
    places = [(np.asarray(m, np.float32), (np.asarray(m, np.float64) @ o + centre).astype(np.float32))
              for m in CUBE_FACE_TURNS for o in offsets]
    s = make_scene()
    if one_mesh:
        world = np.vstack([(v.astype(np.float64) @ m.T + c).astype(np.float32) for m, c in places])
        normals = np.vstack([up @ m.T for m, _ in places]).astype(np.float32)
        faces = np.vstack([t + len(v) * i for i in range(len(places))]).astype(np.int32)
        s.add_instance(s.add_mesh(world, normals, faces, 0), 0.0, 0.0, 0.0)
        return s
    mesh = s.add_mesh(v, up, t, 0)
    for m, c in places:
        s.add_instance_xform(mesh, xform(m, c))
    return s


def bordered_box_mesh(size, strip):
    """A closed box of edge `size` about the origin, each face a 3 x 3 grid of cells whose rows and columns at its
    edges are `strip` wide: strips of two slivers along every edge, squares of two triangles `strip` wide at the
    corners, the rest in the middle; flat, with three vertices of its own per triangle (outward), the vertices
    that faces share the same floats. Vertices, normals and indices."""
    h = size / 2
    g = np.array([-h, -h + strip, h - strip, h])
    tris = []
    for a in range(3):
        b, c = (a + 1) % 3, (a + 2) % 3
        for side in (-1.0, 1.0):
            for i in range(3):
                for j in range(3):
                    cell = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        p = np.zeros(3)
                        p[a], p[b], p[c] = side * h, g[i + di], g[j + dj]
                        cell.append(p)
                    if side < 0:
                        cell = cell[::-1]
                    tris += [[cell[0], cell[1], cell[2]], [cell[0], cell[2], cell[3]]]
    v = np.array(tris, np.float64)
    n = np.cross(v[:, 1] - v[:, 0], v[:, 2] - v[:, 0])
    n = np.repeat(n / np.linalg.norm(n, axis=1, keepdims=True), 3, axis=0).astype(np.float32)
    return v.reshape(-1, 3), n, np.arange(3 * len(v), dtype=np.int32).reshape(-1, 3)


def bordered_white_box(size, strip, centre, make_scene=vx.EmbreeSceneManager, pixels=16):
    """white_box's scene with a bordered_box_mesh placed at `centre` in world coordinates: the image is the
    fraction of paths lost."""
    v, n, t = bordered_box_mesh(size, strip)
    c = np.asarray(centre, np.float64)
    s = make_scene()
    s.add_instance(s.add_mesh((v + c).astype(np.float32), n, t, 0), 0.0, 0.0, 0.0)
    return white_walls(s, c + [0.0, 0.0, 0.4 * size], size / 2, pixels)


def white_ellipsoid(axes, centre, smooth, subdivisions=3, make_scene=vx.EmbreeSceneManager, pixels=16):
    """A closed white ellipsoid with semi-axes `axes`: the unit sphere of `make_sphere` scaled, at `centre` in world
    coordinates, with per-vertex normals (`smooth`) or flat triangles; seen from its centre looking down."""
    g = vx.make_sphere(1.0, np.zeros(3, np.float32), subdivisions)
    a = np.asarray(axes, np.float64)
    c = np.asarray(centre, np.float64)
    v = np.asarray(g["vertices"], np.float64) * a
    t = np.asarray(g["indices"], np.int32)
    s = make_scene()
    if smooth:
        n = np.asarray(g["normals"], np.float64) / a
        n = (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32)
        s.add_instance(s.add_mesh((v + c).astype(np.float32), n, t, 0), 0.0, 0.0, 0.0)
    else:
        n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
        n = np.repeat(n / np.linalg.norm(n, axis=1, keepdims=True), 3, axis=0).astype(np.float32)
        s.add_instance(s.add_mesh((v + c).astype(np.float32)[t].reshape(-1, 3), n,
                                  np.arange(3 * len(t), dtype=np.int32).reshape(-1, 3), 0), 0.0, 0.0, 0.0)
    return white_walls(s, c, float(min(a[0], a[1])), pixels)


def turbid_layer(lad, leaf_angle_type=0, view=(0.0, 0.0, 1.0), size=10.0, bottom=1.0, top=2.0, pixels=16,
                 camera_z=None, make_scene=vx.EmbreeSceneManager):
    """Homogeneous black-leaf Turbid layer filling a periodic tile, seen from below against a unit sky."""
    s = make_scene()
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


def bright_leaf_layer(pixels=16, make_scene=vx.EmbreeSceneManager, sun=(0.3, 0.0, 0.95), repetitions=8, ground=True):
    """Bright two-sided leaves in a Turbid layer over a ground (or none), in a periodic tile, seen from above."""
    s = make_scene()
    v, t = box_mesh((0.0, 0.0, 1.0), (10.0, 10.0, 2.0))
    s.add_instance(s.add_mesh(v, box_normals(v), t, 0), 0.0, 0.0, 0.0)
    if ground:
        g = vx.make_ground_plane(5, 5)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 1), 5, 5, 0)
    s.set_num_bands(1)
    s.add_material(13, 0, [0.5, 0.4])
    s.add_material(0, 3)
    s.upload_spectral_params(np.array([0.5, 0.5, 0.4, 0.2, 1.0, 0.1], np.float32))
    s.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.05], np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, (np.asarray(sun, np.float64) / np.linalg.norm(sun)).astype(np.float32), 4)
    s.set_sky(5)
    s.set_sensor(0, pixels, pixels, 10, 10, look_down(5, 5, 10))
    s.set_repetitive(repetitions, 10, 10)
    s.build()
    return s


def beer_lambert_gap(leaf_type, view_zenith_deg, lad, thickness):
    """Gap fraction exp(-G lad thickness / cos) of a leaf layer, G integrated here from the leaf inclination density
    (spherical 0, planophile 1, erectophile 2), independently of the code."""
    t = np.radians(view_zenith_deg)
    tl = (np.arange(4000) + 0.5) * (np.pi / 2) / 4000
    dens = {0: np.sin(tl), 1: 2 / np.pi * (1 + np.cos(2 * tl)), 2: 2 / np.pi * (1 - np.cos(2 * tl))}[leaf_type]
    if view_zenith_deg == 0.0:
        g = np.sum(np.cos(tl) * dens) * (np.pi / 2) / 4000
    else:
        c, si = np.cos(tl) * np.cos(t), np.sin(tl) * np.sin(t)
        with np.errstate(divide="ignore", invalid="ignore"):
            a = np.where(c >= si, c, 2 / np.pi * (np.sqrt(np.maximum(si * si - c * c, 0))
                                                  + np.arcsin(np.minimum(c / si, 1)) * c))
        g = np.sum(a * dens) * (np.pi / 2) / 4000
    return np.exp(-g * lad * thickness / np.cos(t))


def planck_nm(wavelength_nm, temperature):
    h, c, k = 6.62607015e-34, 299792458.0, 1.380649e-23
    lam = wavelength_nm * 1e-9
    return 2 * h * c * c / lam ** 5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9


def thermal_blocks(material_type, emissivity):
    """Spectral blocks of one band of a material of `material_type` whose block 0 is `emissivity`, its other blocks
    optical values that would scatter otherwise: RPV k, Theta, rho_c; two-sided back reflectance and a
    transmittance."""
    e = emissivity
    return {0: [e], 1: [e, 0.7, -0.2, 0.5], 13: [e, e, (1.0 - e) / 2]}[material_type]


def isothermal_box(emissivity, temperature, wavelength=10000.0, make_scene=vx.EmbreeSceneManager, material_type=0,
                   leaves=None, sphere=None):
    """A closed 4 m box of one temperature and emissivity, seen from inside in thermal mode (block 0 is the
    emissivity): every path stays inside, each event adds e B(T) times the throughput, each wall scales it by
    1 - e. The walls are of `material_type` (thermal_blocks). `leaves` = (emissivity, instance emissivity or None):
    two-sided, transmitting Turbid leaves of the same temperature fill the box (spherical, leaf area density 1) and
    hold the camera; an instance emissivity comes with an instance Turbid thermal state. `sphere` (subdivisions):
    the walls are a sphere of radius 2 m from `make_sphere` with its own per-vertex normals instead."""
    s = make_scene()
    if sphere is None:
        s.add_instance(s.add_mesh(*flat_box_mesh((-2.0, -2.0, -2.0), (2.0, 2.0, 2.0)), 0), 0.0, 0.0, 0.0)
    else:
        g = vx.make_sphere(2.0, np.zeros(3, np.float32), sphere)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    walls = thermal_blocks(material_type, emissivity)
    weights = [walls[0], walls[2]] if material_type == 13 else [0.0, 0.0]  # type 13's sampling weights
    s.add_material(material_type, 0, weights + [temperature])
    spectral = list(walls)
    if leaves is not None:
        v, t = box_mesh((-1.9, -1.9, -1.9), (1.9, 1.9, 1.9))
        s.add_instance(s.add_mesh(v, box_normals(v), t, 1), 0.0, 0.0, 0.0)
        blocks = thermal_blocks(13, leaves[0])
        s.add_material(13, len(spectral), [blocks[0], blocks[2], temperature])
        spectral += blocks
        s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, 0]))
    s.upload_spectral_params(np.array(spectral + [0.0], np.float32))
    s.set_emitter(len(spectral), np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_thermal_mode(True, [wavelength])
    s.set_sensor(0, 8, 8, 2.0, 2.0, look_down(0.0, 0.0, 1.0))
    if leaves is not None and leaves[1] is not None:
        n = np.full(2, 1, np.float32)
        s.set_instance_turbid_thermal_state(n * temperature, n * temperature, n * 0.0, n * leaves[1])
    s.build()
    return s


def thermal_plane(emissivity, temperature, sky, wavelengths=(8000.0, 10000.0), make_scene=vx.EmbreeSceneManager):
    """Lambertian plane in thermal mode: block 0 is the emissivity, the sky a uniform radiance."""
    s = make_scene()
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


def sif_field_layer(direct_joint, make_scene=vx.EmbreeSceneManager):
    """Black spherical leaves in a layer of optical depth 1, SIF only, with instance SIF source fields of two x
    cells and two leaf-normal zenith bins; seen from straight above with the sun behind the camera."""
    s = make_scene()
    v, t = box_mesh((0.0, 0.0, 1.0), (10.0, 10.0, 2.0))
    s.add_instance(s.add_mesh(v, box_normals(v), t, 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(np.array([0.0, 1.0], np.float32))
    s.set_optical_turbid_media(np.array([2.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.1], np.float32), np.array([0], np.int32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    s.set_sif_only_mode(True)
    s.set_instance_sif_spectra(np.array([0.7], np.float32), 1)
    joint = np.array([0.5, 1.5, 2.0, 4.0], np.float32)  # [band][instance][cell][theta bin]
    s.set_instance_sif_source_fields(np.ones(2), np.ones(2), joint, np.full(4, direct_joint),
                                     np.array([0.0, 0.0, 1.0]), np.array([10.0, 10.0, 2.0]),
                                     np.array([2, 1, 1], np.int32), 1, 2, 2, 1)
    s.set_sensor(0, 16, 16, 9.8, 9.8, look_down(5, 5, 10))
    s.build()
    return s


def ground_under_empty_turbid_box(repetitions, sun_zenith, make_scene=vx.EmbreeSceneManager):
    """Ground of reflectance 0.5 on a 10 x 10 tile, an empty (zero density) Turbid box just above it, unit sun."""
    from forward_scenes import sun_direction

    s = make_scene()
    g = vx.make_ground_plane(5.0, 5.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.5, 1.0, 0.0], np.float32))
    ground, leaf = s.add_material(0, 0), s.add_material(0, 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), 5.0, 5.0, 0.0)
    v, t = box_mesh((2.0, 2.0, 0.5), (8.0, 8.0, 2.0))
    s.add_instance(s.add_mesh(v, box_normals(v), t, leaf), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.zeros(1, np.float32), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.zeros(1, np.float32), np.array([-1, 0], np.int32))
    s.set_emitter(0, sun_direction(sun_zenith), 1)
    s.set_sensor(0, 8, 8, 10.0, 10.0, look_down(5.0, 5.0, 20.0))
    s.set_repetitive(repetitions, 10.0, 10.0)
    s.build()
    return s


def bad_reference_scenes(make_scene=vx.EmbreeSceneManager):
    """Built scenes whose description reaches outside its tables, with the error a run must raise before tracing:
    (scene, exception type, message pattern)."""
    s, _ = lambertian_plane([0.5], make_scene=make_scene)
    s.add_material(0, 100)  # offset beyond the spectral buffer, of a material a mesh uses
    g = vx.make_ground_plane(1, 1)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 1), 5.0, 5.0, 1.0)
    s.build()
    yield s, IndexError, "material spectrum is outside the spectral parameter buffer: material 1 spectral offset 100"
    s, _ = lambertian_plane([0.5], make_scene=make_scene)
    s.set_num_bands(4)  # bands beyond the spectral buffer
    yield s, IndexError, None
    s = make_scene()
    g = vx.make_ground_plane(1, 1)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 3))  # material 3 does not exist
    s.set_num_bands(1)
    s.set_sensor(0, 4, 4, 1, 1, look_down(0, 0, 5))
    s.upload_spectral_params(np.ones(4, np.float32))
    s.build()
    yield s, ValueError, "material"


def canopy(trees_x=4, trees_y=4, sphere_subdiv=4, spacing=4.0, pixels=64, bands=4, with_sky=True,
           make_scene=vx.EmbreeSceneManager, turbid_crowns=False):
    """Small version of the benchmark canopy."""
    return build_canopy(trees_x, trees_y, sphere_subdiv, spacing, pixels, bands, with_sky, make_scene=make_scene,
                        turbid_crowns=turbid_crowns)


def crowns_with_instance_sources(make_scene=vx.EmbreeSceneManager, thermal=False, sif_bands=0,
                                 per_primitive=False):
    """The small canopy with Turbid crowns, built in optical mode (with per-primitive work when asked), then given
    per-instance sources: thermal mode with an instance Turbid thermal state (sunlit 305 K, shaded 295 K), and/or
    instance SIF spectra of `sif_bands` bands."""
    s, _ = canopy(trees_x=2, trees_y=2, sphere_subdiv=2, pixels=16, bands=2, make_scene=make_scene, turbid_crowns=True)
    if per_primitive:
        s.set_populate_primitive_soa(True)
        s.build()
    n = s.num_instances()
    if thermal:
        s.set_thermal_mode(True, [8000.0, 10000.0])
        s.set_instance_turbid_thermal_state(np.full(n, 305.0, np.float32), np.full(n, 295.0, np.float32),
                                            np.full(n, 0.5, np.float32), np.full(n, 0.97, np.float32))
    if sif_bands:
        s.set_instance_sif_spectra(np.linspace(0.05, 0.3, sif_bands * n).astype(np.float32), sif_bands)
    return s


def triangle_parts(parts, materials, bands=1, spectral=None, build=True, make_scene=vx.EmbreeSceneManager):
    """Scene of explicit triangles: parts is a list of (vertices [N, 3], indices [M, 3], material id), each one
    mesh placed once, in order (so primitive order follows the list); materials are (type, offset, scalar_params)."""
    s = make_scene()
    for verts, idx, mat in parts:
        m = s.add_mesh(np.asarray(verts, np.float32), np.zeros((0, 3), np.float32), np.asarray(idx, np.int32), mat)
        s.add_instance(m, 0.0, 0.0, 0.0)
    s.set_num_bands(bands)
    for typ, offset, params in materials:
        s.add_material(typ, offset, list(params))
    s.upload_spectral_params(np.ones(4 * bands, np.float32) if spectral is None else np.asarray(spectral, np.float32))
    if build:
        s.build()
    return s


def square(half, z, down=False, cx=0.0, cy=0.0):
    """Horizontal square of half-width `half` at height z facing +z (or -z), as two triangles."""
    v = np.array([[cx - half, cy - half, z], [cx + half, cy - half, z], [cx + half, cy + half, z],
                  [cx - half, cy + half, z]], np.float32)
    t = np.array([[0, 2, 1], [0, 3, 2]] if down else [[0, 1, 2], [0, 2, 3]], np.int32)
    return v, t


def square_grid(half, n, turn=0.0):
    """A horizontal square of half-width `half` at z = 0 facing +z as an n x n grid of quads of two triangles each,
    turned by `turn` radians about z (float64 vertices, int32 triangles)."""
    u = np.linspace(-half, half, n + 1)
    x, y = np.meshgrid(u, u, indexing="ij")
    v = np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)]) @ _rot_z(turn).T
    k = np.arange((n + 1) ** 2).reshape(n + 1, n + 1)
    a, b, c, d = k[:-1, :-1].ravel(), k[1:, :-1].ravel(), k[1:, 1:].ravel(), k[:-1, 1:].ravel()
    return v, np.vstack([np.column_stack([a, b, c]), np.column_stack([a, c, d])]).astype(np.int32)


def leaf_cluster(n_leaves=12, seed=3, ground_half=3.0, make_scene=vx.EmbreeSceneManager):
    """A ground square (material 0) under a cluster of small tilted leaf triangles (material 1) between 0.5 m and
    1.5 m. Ground first: primitives 0 and 1 are the ground."""
    rng = np.random.default_rng(seed)
    parts = [(*square(ground_half, 0.0), 0)]
    for _ in range(n_leaves):
        c = rng.uniform([-0.6, -0.6, 0.5], [0.6, 0.6, 1.5])
        v = (c + rng.normal(0.0, 0.12, (3, 3))).astype(np.float32)
        parts.append((v, np.array([[0, 1, 2]], np.int32), 1))
    return triangle_parts(parts, [(0, 0, [0, 0, 295.0]), (0, 0, [0, 0, 300.0])], make_scene=make_scene)


def sky_values(sky, bands=2):
    """Spectral values of a test sky: "hosek_wilkie" (10 coefficients per band), "directional" (a 16 x 32 table per
    band, brighter towards the horizon) or "uniform"."""
    if sky == "hosek_wilkie":
        return [-1.0, -0.32, 4.0, -1.5, 0.4, 0.3, -2.0, 0.1, 0.2, 0.08] * bands
    if sky == "directional":
        return list(np.fromfunction(lambda b, r, c: 0.05 + 0.02 * r + 0.01 * np.cos(c * np.pi / 16) + 0.03 * b,
                                    (bands, 16, 32)).ravel())
    return [0.2, 0.1][:bands]


def set_sky_model(s, sky, offset, sun):
    """Turns on the test sky of sky_values at `offset` (the Hosek-Wilkie sky with the sun direction)."""
    if sky == "hosek_wilkie":
        s.set_hw_sky(offset, *sun)
    elif sky == "directional":
        s.set_sky(-1)
        s.set_directional_sky(offset)
    else:
        s.set_sky(offset)


def lone_triangle(make_scene=vx.EmbreeSceneManager, count=1):
    """`count` upward unit right triangles side by side in the plane z = 0 (the first at the origin), nothing else:
    every ray from one of them escapes."""
    tris = [(np.array([[2 * k, 0, 0], [2 * k + 1, 0, 0], [2 * k, 1, 0]], np.float32), np.array([[0, 1, 2]], np.int32), 0)
            for k in range(count)]
    return triangle_parts(tris, [(0, 0, [0, 0, 0])], make_scene=make_scene)


def warm_leaf_cluster(make_scene=vx.EmbreeSceneManager, temperatures=True):
    """leaf_cluster with per-primitive temperatures and emissivities (when asked)."""
    s = leaf_cluster(make_scene=make_scene)
    if temperatures:
        P = s.n_primitives()
        s.set_primitive_temperatures(np.linspace(280.0, 310.0, P).astype(np.float32))
        s.set_primitive_emissivities(np.linspace(0.9, 0.99, P).astype(np.float32))
    return s


def assert_within_mc(ref, got, n, x_max):
    """Per element and for the mean, within 4 standard errors of n-sample means of values in [0, x_max] with mean m,
    bounded by sqrt(x_max m / n); the means over all elements within a tenth of that."""
    a, b = np.asarray(ref, np.float64), np.asarray(got, np.float64)
    assert a.shape == b.shape
    m = np.maximum(np.abs(a), np.abs(b))
    bound = 4 * np.sqrt(2 * x_max * m / n) + 1e-4 * m + 1e-6
    assert np.all(np.abs(a - b) <= bound), (a, b, bound)
    assert abs(a.mean() - b.mean()) <= bound.mean() / 10 + 1e-6


# A process started with SIGINT ignored (a script's background job, `make test &`) passes that on to its children,
# and Python then installs no handler of its own: a Ctrl-C test would wait for an interrupt that never comes.
SIGINT_HANDLED = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def ctrl_c_child(code, *args, **popen):
    """A new Python process running `code` (its arguments `args`) with Python's SIGINT handler installed however
    this process was started: the one way the tests start a process they send Ctrl-C to."""
    return subprocess.Popen([sys.executable, "-c", SIGINT_HANDLED + code, *args], **popen)


@contextlib.contextmanager
def ctrl_c_handled():
    """Python's SIGINT handler in this process for a test that trips Ctrl-C in it (_thread.interrupt_main does
    nothing while SIGINT is ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def interrupted_run(code, wait=0.5, timeout=60):
    """Runs the Python program `code` (with this folder on its path) in a new process, which prints "start" before a
    long call; sends it SIGINT `wait` seconds later, as a terminal's Ctrl-C reaches a run that holds the interpreter
    lock, and returns what it printed after "start"."""
    import time

    here = os.path.dirname(os.path.abspath(__file__))
    p = ctrl_c_child(f"import sys\nsys.path.insert(0, {here!r})\n" + code, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "start"
        time.sleep(wait)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=timeout)
    finally:
        p.kill()
    return out


def leaf_box_tile(make, box_lo, box_hi, ground_params, spectral, sun):
    """A 2 m tile's scene, unbuilt: a ground of 2 triangles (material 0 with ground_params) and a Turbid leaf box
    (medium 0, material 1) from box_lo to box_hi, one band, the spectral buffer `spectral` and the sun along `sun`."""
    s = make()
    g = vx.make_ground_plane(1.0, 1.0)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), 1.0, 1.0, 0.0)
    v, t = box_mesh(box_lo, box_hi)
    s.add_instance(s.add_mesh(v, box_normals(v), t, 1), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.add_material(0, 0, ground_params)
    s.add_material(13, 1, [0.5, 0.25, 290.0])
    s.upload_spectral_params(spectral)
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.05]), np.int32([-1, 0]))
    s.set_emitter(0, sun, 4)
    return s
