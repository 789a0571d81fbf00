"""Canopy scene shared by the benchmarks, the demo and the tests: spheres-on-cylinders trees over a
ground plane in one periodic tile, crowns and trunks placed by instancing."""
import numpy as np

import vexa_gpu as vx


def look_down(x, y, z):
    """Row-major camera_to_world of a camera at (x, y, z) looking along -z."""
    return np.array([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1], np.float32)


def build_canopy(trees_x=8, trees_y=8, sphere_subdiv=5, spacing=4.0, pixels=512, bands=4, with_sky=True,
                 seed=7, make_scene=vx.EmbreeSceneManager, turbid_crowns=False):
    """Returns (scene, band wavelengths in nm). Triangles: trees * (20 * 4^subdiv + cylinder) + ground.
    `make_scene` builds the empty scene manager of any back end; with `turbid_crowns` the crown spheres bound
    optical Turbid media of two-sided leaves instead of being solid surfaces."""
    size = spacing * max(trees_x, trees_y)
    s = make_scene()
    g = vx.make_ground_plane(size / 2, size / 2, 0, size / 8)
    sph = vx.make_sphere(1.0, np.zeros(3, np.float32), sphere_subdiv)
    cyl = vx.make_cylinder(0.15, 2.0, 12)
    ground = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    crown = s.add_mesh(sph["vertices"], sph["normals"], sph["indices"], 1)
    trunk = s.add_mesh(cyl["vertices"], cyl["normals"], cyl["indices"], 2)
    s.add_instance(ground, size / 2, size / 2, 0.0)
    rng = np.random.default_rng(seed)
    for i in range(trees_x):
        for j in range(trees_y):
            x = (i + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            y = (j + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            scale = rng.uniform(0.8, 1.3)
            s.add_instance(trunk, x, y, 0.0, scale)
            s.add_instance(crown, x, y, 2.8 * scale, 1.3 * scale)
    s.set_num_bands(bands)
    wl = np.linspace(450.0, 850.0, bands)
    soil = (0.1 + 0.2 * (wl - 450) / 400).astype(np.float32)
    leaf_r = np.where(wl > 700, 0.45, 0.08).astype(np.float32)
    leaf_t = np.where(wl > 700, 0.40, 0.05).astype(np.float32)
    bark = np.full(bands, 0.25, np.float32)
    sun_e = np.full(bands, 1.0, np.float32)
    sky_l = np.full(bands, 0.05, np.float32)
    s.add_material(0, 0)                                                      # soil
    s.add_material(13, bands, [float(leaf_r.mean()), float(leaf_t.mean())])  # crowns: reflect and transmit
    s.add_material(0, 4 * bands)                                              # bark
    s.upload_spectral_params(np.concatenate([soil, leaf_r, leaf_r, leaf_t, bark, sun_e, sky_l]).astype(np.float32))
    sun = np.array([0.3, 0.2, 0.93], np.float32)
    s.set_emitter(0, sun / np.linalg.norm(sun), 5 * bands)
    if turbid_crowns:
        # One spherical-leaf medium (leaf area density 1.5, leaves 5 cm) for the crown material.
        s.set_optical_turbid_media(np.array([1.5], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.05], np.float32), np.array([-1, 0, -1], np.int32))
    if with_sky:
        s.set_sky(6 * bands)
    s.set_sensor(0, pixels, pixels, size, size, look_down(size / 2, size / 2, 30.0))
    s.set_repetitive(4, size, size)
    s.build()
    return s, wl
