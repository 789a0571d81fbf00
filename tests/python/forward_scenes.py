"""Small scenes and statistics helpers for the CPU forward, flux and LiDAR tests."""
import math

import numpy as np

import vexa_gpu as vx


def sun_direction(zenith_deg, azimuth_deg=0.0):
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(t) * math.sin(p), math.sin(t) * math.cos(p), math.cos(t)], np.float32)


def ground_scene(reflectance=(0.3,), irradiance=None, sun_zenith=30.0, sky=None, tile=10.0, repetitions=8,
                 half=None, build=True, make_scene=vx.EmbreeSceneManager):
    """A Lambertian ground plane at z = 0 (instance 0) covering one periodic tile of `tile` x `tile` metres
    (or a square of half-width `half`). Geometry outside the tile would be lit without the shadows of the
    neighbouring tiles, so periodic scenes keep their ground inside the tile.

    Spectral layout: sun irradiance [B], ground reflectance [B], optional uniform sky radiance [B].
    """
    bands = len(reflectance)
    irradiance = irradiance if irradiance is not None else [1000.0 * (b + 1) for b in range(bands)]
    s = make_scene()
    g = vx.make_ground_plane(half or tile / 2, half or tile / 2)
    values = list(irradiance) + list(reflectance) + (list(sky) if sky is not None else [])
    s.set_num_bands(bands)
    s.upload_spectral_params(np.array(values, np.float32))
    ground_mat = s.add_material(0, bands)
    mesh = s.add_mesh(g["vertices"], g["normals"], g["indices"], ground_mat)
    s.add_instance(mesh, tile / 2, tile / 2, 0.0)
    s.set_emitter(0, sun_direction(sun_zenith), 0)
    if sky is not None:
        s.set_sky(2 * bands)
    if repetitions:
        s.set_repetitive(repetitions, tile, tile)
    if build:
        s.build()
    return s


def canopy_scene(bands=2, sun_zenith=30.0, sky=True, tile=10.0, trees_per_side=3, repetitions=8,
                 make_scene=vx.EmbreeSceneManager):
    """Spheres on cylinders over a ground plane, periodic; trees share one crown and one trunk mesh."""
    s = ground_scene(reflectance=[0.2 + 0.1 * b for b in range(bands)], sun_zenith=sun_zenith,
                     sky=[30.0 + 10 * b for b in range(bands)] if sky else None, tile=tile,
                     repetitions=repetitions, build=False, make_scene=make_scene)
    spectral = np.concatenate([np.array([1000.0 * (b + 1) for b in range(bands)], np.float32),
                               np.array([0.2 + 0.1 * b for b in range(bands)], np.float32),
                               np.array([30.0 + 10 * b for b in range(bands)], np.float32),
                               np.array([0.1 + 0.3 * b for b in range(bands)], np.float32),
                               np.array([0.15] * bands, np.float32)])
    s.upload_spectral_params(spectral)
    leaf = s.add_material(0, 3 * bands)
    bark = s.add_material(0, 4 * bands)
    crown = vx.make_sphere(1.0, np.array([0.0, 0.0, 0.0], np.float32), 2)
    trunk = vx.make_cylinder(0.15, 2.0, 8)
    crown_id = s.add_mesh(crown["vertices"], crown["normals"], crown["indices"], leaf)
    trunk_id = s.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark)
    step = tile / trees_per_side
    for i in range(trees_per_side):
        for j in range(trees_per_side):
            x, y = (i + 0.5) * step, (j + 0.5) * step
            s.add_instance(trunk_id, x, y, 0.0)
            s.add_instance(crown_id, x, y, 2.8)
    s.set_measurement_plane(4.0)
    s.build()
    return s


def chunk_estimates(run, n, k):
    """Independent estimates of a per-photon mean from disjoint photon index ranges.

    run(num_photons) returns the tally of one run (a sum over photons scaled by 1 / num_photons); runs of
    n, 2n, ..., kn photons give the chunks [0, n), [n, 2n), ... whose means are independent samples.
    """
    totals = [np.asarray(run(n * (i + 1)), np.float64) * (n * (i + 1)) for i in range(k)]
    chunks = [totals[0]] + [totals[i] - totals[i - 1] for i in range(1, k)]
    chunks = np.array(chunks) / n
    return chunks.mean(axis=0), chunks.std(axis=0, ddof=1) / math.sqrt(k)


def assert_within(mean_a, se_a, mean_b, se_b, rel=1e-4):
    """Chunk estimates of two runs agree within 4 combined standard errors (plus a relative floor)."""
    bound = 4 * np.sqrt(se_a ** 2 + se_b ** 2) + rel * np.abs(mean_b)
    assert np.all(np.abs(mean_a - mean_b) <= bound), (mean_a, mean_b, bound)


def sunlit_turbid_layer(make_scene, lad=1.0, sun_zenith=30.0):
    """Black-leaf spherical Turbid layer between z = 1 and 2 filling a periodic 10 m tile, lit by the sun only."""
    import scenes

    s = make_scene()
    v, t = scenes.box_mesh((0.0, 0.0, 1.0), (10.0, 10.0, 2.0))
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, 0), 0.0, 0.0, 0.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1.0, 0.0], np.float32))
    s.add_material(0, 1)  # black leaves
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.0], np.float32), np.array([0], np.int32))
    z = math.radians(sun_zenith)
    s.set_emitter(0, np.array([math.sin(z), 0.0, math.cos(z)], np.float32), 0)
    s.set_repetitive(64, 10.0, 10.0)
    s.set_measurement_plane(2.5)
    s.build()
    return s
