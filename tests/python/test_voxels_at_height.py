"""A voxel canopy reads the same wherever it stands: the grid of cells (one mesh) at 2, 3 and 10 km gives the Beer
transmittance it gives at the origin, with no walk stopped."""
import math

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import sun_direction

TILE, Z0, Z1, LAD = 4.0, 0.5, 2.5, 0.5
SUN, VIEW = 45.0, 40.0


def voxel_grid(lift, cells):
    """Black leaves (LAD 0.5, spherical, no leaf size) in `cells` (nx, ny, nz) cells as one mesh filling the tile from
    z 0.5 to 2.5 over a white soil, all lifted by `lift`; sun at 45 degrees towards +x, the camera looking at 40
    degrees towards +x."""
    s = vx.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.0, 0.0, 0.0, 1.0, 1.0], np.float32))
    leaves, ground = s.add_material(13, 0, [0.0, 0.0]), s.add_material(0, 3)
    g = vx.make_ground_plane(TILE / 2, TILE / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), TILE / 2, TILE / 2, lift)
    nx, ny, nz = cells
    x, y, z = np.linspace(0, TILE, nx + 1), np.linspace(0, TILE, ny + 1), np.linspace(Z0, Z1, nz + 1)
    pieces = [scenes.box_mesh((x[i], y[j], z[k]), (x[i + 1], y[j + 1], z[k + 1]))
              for i in range(nx) for j in range(ny) for k in range(nz)]
    v = np.concatenate([p[0] for p in pieces])
    v[:, 2] += lift
    t = np.concatenate([p[1] + 8 * i for i, p in enumerate(pieces)])
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, leaves), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.array([LAD], np.float32), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.zeros(1, np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, sun_direction(SUN, 90.0), 4)
    view = -sun_direction(VIEW, 270.0)
    s.set_sensor(0, 16, 16, TILE, TILE, scenes.look_along(view, (TILE / 2 + 10 * view[0] / view[2], TILE / 2,
                                                                 lift + 10.0)))
    s.set_repetitive(64, TILE, TILE)
    s.build()
    return s


# The cells' shared faces are not traced (one mesh, one medium), so no faces meet at a point inside the grid.
@pytest.mark.parametrize("cells, lift", [
    ((20, 20, 10), 0.0), ((20, 20, 10), 2000.0), ((20, 20, 10), 3000.0), ((20, 20, 10), 10000.0),
    ((20, 20, 1), 2000.0), ((20, 20, 1), 3000.0)])
def test_a_voxel_grid_reads_its_beer_value_at_any_height(cells, lift):
    # The soil's BRF seen through the layer: Beer along the view and along the sun (leaves black, no hotspot).
    # Measured before: 0.246 at 3 and 10 km against 0.257, and 400 columns as one mesh at 3 km read 0.
    r = vx.simulate_cpu(voxel_grid(lift, cells), spp=64, outputs=("radiance", "standard_error"))
    assert int(r.get("_execution", {}).get("stopped_walks", 0)) == 0
    e = math.cos(math.radians(SUN))
    p = r["payload"].astype(np.float64)
    brf = math.pi * p.mean() / e
    se = math.pi * math.sqrt(np.sum(r["standard_error"].astype(np.float64) ** 2)) / p.size / e
    k = 0.5 * LAD * (Z1 - Z0)
    beer = math.exp(-k / math.cos(math.radians(VIEW)) - k / math.cos(math.radians(SUN)))
    assert abs(brf - beer) <= 4.0 * se, (brf, se, beer)
