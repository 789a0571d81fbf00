"""Scene builders shared by the Python tests and the benchmarks."""
import numpy as np

import vexa_gpu as vx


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
                     tiling=True):
    """Lambertian plane filling one periodic tile [0, size]^2, under sun and a uniform sky."""
    rho = np.asarray(rho, np.float32)
    nb = len(rho)
    irradiance = np.full(nb, 1.5, np.float32) if irradiance is None else np.asarray(irradiance, np.float32)
    sky = np.full(nb, 0.2, np.float32) if sky is None else np.asarray(sky, np.float32)
    s = vx.EmbreeSceneManager()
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


def turbid_layer(lad, leaf_angle_type=0, view=(0.0, 0.0, 1.0), size=10.0, bottom=1.0, top=2.0, pixels=16):
    """Homogeneous black-leaf Turbid layer filling a periodic tile, seen from below against a unit sky."""
    s = vx.EmbreeSceneManager()
    v, t = box_mesh((0.0, 0.0, bottom), (size, size, top))
    mesh = s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0)
    s.add_instance(mesh)
    s.set_num_bands(1)
    s.add_material(0, 0)  # black leaves
    s.upload_spectral_params(np.array([0.0, 0.0, 1.0], np.float32))
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([leaf_angle_type], np.int32),
                               np.array([1], np.int32), np.array([0.0], np.float32), np.array([0], np.int32))
    s.set_emitter(0, np.array([-0.6, 0.0, 0.8], np.float32), 1)
    s.set_sky(2)
    s.set_sensor(0, pixels, pixels, 2.0, 2.0, look_along(view, (size / 2, size / 2, bottom - 0.5)))
    s.set_repetitive(64, size, size)
    s.build()
    return s


def canopy(trees_x=4, trees_y=4, sphere_subdiv=4, spacing=4.0, pixels=64, bands=4, with_sky=True):
    """Spheres-on-cylinders trees over a ground plane in one periodic tile."""
    size = spacing * max(trees_x, trees_y)
    s = vx.EmbreeSceneManager()
    g = vx.make_ground_plane(size / 2, size / 2, 0, size / 8)
    sph = vx.make_sphere(1.0, np.zeros(3, np.float32), sphere_subdiv)
    cyl = vx.make_cylinder(0.15, 2.0, 12)
    ground = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    crown = s.add_mesh(sph["vertices"], sph["normals"], sph["indices"], 1)
    trunk = s.add_mesh(cyl["vertices"], cyl["normals"], cyl["indices"], 2)
    s.add_instance(ground, size / 2, size / 2, 0.0)
    rng = np.random.default_rng(7)
    for i in range(trees_x):
        for j in range(trees_y):
            x = (i + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            y = (j + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            scale = rng.uniform(0.8, 1.3)
            s.add_instance(trunk, x, y, 0.0, scale)
            s.add_instance(crown, x, y, 2.0 * scale + 0.8 * scale, 1.3 * scale)
    s.set_num_bands(bands)
    wl = np.linspace(450.0, 850.0, bands)
    soil = 0.1 + 0.2 * (wl - 450) / 400
    leaf_r = np.where(wl > 700, 0.45, 0.08).astype(np.float32)
    leaf_t = np.where(wl > 700, 0.40, 0.05).astype(np.float32)
    bark = np.full(bands, 0.25, np.float32)
    sun_e = np.full(bands, 1.0, np.float32)
    sky_l = np.full(bands, 0.05, np.float32)
    spectral = np.concatenate([soil, leaf_r, leaf_r, leaf_t, bark, sun_e, sky_l]).astype(np.float32)
    s.add_material(0, 0)                                                  # soil
    s.add_material(13, bands, [float(leaf_r.mean()), float(leaf_t.mean())])  # crowns: reflect and transmit
    s.add_material(0, 4 * bands)                                          # bark
    s.upload_spectral_params(spectral)
    sun = np.array([0.3, 0.2, 0.93], np.float32)
    s.set_emitter(0, sun / np.linalg.norm(sun), 5 * bands)
    if with_sky:
        s.set_sky(6 * bands)
    s.set_sensor(0, pixels, pixels, size, size, look_down(size / 2, size / 2, 30.0))
    s.set_repetitive(4, size, size)
    s.build()
    return s, wl
