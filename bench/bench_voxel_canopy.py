"""A voxel canopy against the one box it makes (CPU lane): a tiled 8 m x 8 m layer (z 0.5 to 2.0 m, LAD 0.5,
leaf size 0.05 m) over a soil, built as one box and as nx x ny x nz voxels (default 20 x 20 x 10, one instance
each); backward camera paths per second, forward photons per second and Turbid-leaf reverse-transport samples per
second, side by side, and each voxel rate over the box rate. A cell crossing costs about one ray query, and nothing
grows with the cells already crossed, so the ratio is about the share of ray queries that crossings add.
The machine may be shared: figures vary with its load.
Arguments: nx ny nz (default 20 20 10).
"""
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import vexa_gpu as vx  # noqa: E402
from scenes import box_mesh, look_down  # noqa: E402

TILE, Z0, Z1 = 8.0, 0.5, 2.0


def layer(cells):
    """The layer over a grey soil, as one box (cells None) or as the (nx, ny, nz) voxels."""
    s = vx.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.45, 0.45, 0.45, 0.2, 1.0]))
    leaves, ground = s.add_material(13, 0, [0.45, 0.45]), s.add_material(0, 3)
    g = vx.make_ground_plane(TILE / 2, TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), TILE / 2, TILE / 2, 0.0)
    nx, ny, nz = cells or (1, 1, 1)
    x, y, z = np.linspace(0, TILE, nx + 1), np.linspace(0, TILE, ny + 1), np.linspace(Z0, Z1, nz + 1)
    for i in range(nx):
        for j in range(ny):
            for k in range(nz):
                v, t = box_mesh((x[i], y[j], z[k]), (x[i + 1], y[j + 1], z[k + 1]))
                s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, leaves), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.float32([0.5]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                               np.int32([0, -1]))
    zen = math.radians(50.0)
    s.set_emitter(0, np.float32([math.sin(zen), 0.0, math.cos(zen)]), 4)
    s.set_sensor(0, 64, 64, TILE, TILE, look_down(TILE / 2, TILE / 2, 10.0))
    s.set_repetitive(64, TILE, TILE)
    s.set_measurement_plane(Z1 + 0.5)
    s.build()
    return s


def rate(f, count):
    f()  # warm
    t = time.perf_counter()
    f()
    return count / (time.perf_counter() - t)


def rates(s):
    spp, photons, samples = 8, 200000, 20000
    backward = rate(lambda: vx.simulate_cpu(s, spp=spp), 64 * 64 * spp)
    heights = np.float32([0.0, Z1 + 0.5])
    forward = rate(lambda: vx.simulate_forward_cpu(s, layer_heights=heights, num_photons=photons), photons)
    rng = np.random.default_rng(1)
    p = np.column_stack([rng.uniform(0, TILE, samples), rng.uniform(0, TILE, samples),
                         rng.uniform(Z0, Z1, samples)]).astype(np.float32)
    n = rng.normal(size=(samples, 3))
    n = (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32)
    zero = np.zeros((1, 1), np.float32)
    args = dict(positions=p, normals=n, medium_ids=np.zeros(samples, np.int32),
                instance_ids=np.ones(samples, np.int32), active_medium_offsets=np.zeros(samples + 1, np.int32),
                active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
                rays_per_sample=4, max_depth=4, sun_irradiance=np.float32([1.0]),
                sky_diffuse_radiance=np.float32([0.1]), medium_reflectance=zero + 0.45,
                medium_back_reflectance=zero + 0.45, medium_transmittance=zero + 0.45,
                instance_lw_radiance=np.zeros(s.num_instances(), np.float32),
                instance_emissivity=np.zeros(s.num_instances(), np.float32),
                sun_dir_x=math.sin(math.radians(50.0)), sun_dir_y=0.0, sun_dir_z=math.cos(math.radians(50.0)))
    leaf = rate(lambda: vx.run_turbid_leaf_rrt_cpu(s, **args), samples)
    return backward, forward, leaf


def main():
    cells = tuple(int(a) for a in sys.argv[1:4]) if len(sys.argv) >= 4 else (20, 20, 10)
    box = rates(layer(None))
    vox = rates(layer(cells))
    print(f"voxel canopy {cells[0]} x {cells[1]} x {cells[2]} cells against one box (CPU, tiled {TILE:g} m tile)")
    print(f"{'':28s}{'one box':>14s}{'voxels':>14s}{'voxels / box':>14s}")
    for name, a, b in zip(("backward paths/s", "forward photons/s", "Turbid-leaf samples/s"), box, vox):
        print(f"{name:28s}{a:14.0f}{b:14.0f}{b / a:14.3f}")


if __name__ == "__main__":
    main()
