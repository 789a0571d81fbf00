"""Small scenes and statistics helpers for the CPU forward, flux and LiDAR tests."""
import math

import numpy as np

import scenes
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


def leaf_slab_over_ground(make_scene=vx.EmbreeSceneManager, lad=1.0, leaf_length=0.05, sun_zenith=30.0):
    """Two-sided leaves (reflectance 0.45 front, 0.3 back, transmittance 0.2) in a spherical Turbid slab between
    z = 1 and 2 over a ground of reflectance 0.2, filling a periodic 10 m tile, under a unit sun and a uniform sky of
    0.1; photons start at the measurement plane 2.5 above the slab."""
    import scenes

    s = make_scene()
    v, t = scenes.box_mesh((0.0, 0.0, 1.0), (10.0, 10.0, 2.0))
    g = vx.make_ground_plane(5.0, 5.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.45, 0.3, 0.2, 0.2, 1.0, 0.1], np.float32))
    leaf, ground = s.add_material(13, 0, [0.45, 0.2]), s.add_material(0, 3)
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, leaf), 0.0, 0.0, 0.0)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), 5.0, 5.0, 0.0)
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([leaf_length], np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, sun_direction(sun_zenith), 4)
    s.set_sky(5)
    s.set_sensor(0, 8, 8, 10.0, 10.0, scenes.look_down(5.0, 5.0, 10.0))
    s.set_repetitive(8, 10.0, 10.0)
    s.set_measurement_plane(2.5)
    s.build()
    return s


def lossless_leaf_slab(lad, make_scene=vx.EmbreeSceneManager, lai=2.0):
    """Leaves that absorb nothing (reflectance 0.5, transmittance 0.5 on both sides) in a spherical Turbid slab of
    leaf area index `lai` and density `lad` (its thickness lai / lad from z = 1) over a white ground, filling a
    periodic 10 m tile under a unit sun at 30 degrees: every photon leaves the scene again."""
    import scenes

    top = 1.0 + lai / lad
    s = make_scene()
    v, t = scenes.box_mesh((0.0, 0.0, 1.0), (10.0, 10.0, top))
    g = vx.make_ground_plane(5.0, 5.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.5, 0.5, 0.5, 1.0, 1.0], np.float32))
    leaf, ground = s.add_material(13, 0, [0.5, 0.5]), s.add_material(0, 3)
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, leaf), 0.0, 0.0, 0.0)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), 5.0, 5.0, 0.0)
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.0], np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, sun_direction(30.0), 4)
    s.set_repetitive(64, 10.0, 10.0)
    s.set_measurement_plane(top + 0.5)
    s.build()
    return s


def assert_lossless(flux, escaped_key="escaped", area=100.0):
    """Without roulette (its depth beyond the run's) a walk through leaves and a ground that absorb nothing keeps
    each photon's weight, so what escapes is what the sun sends into the tile, photon by photon: what falls short
    was lost on the way. A run without an escaped tally gives the upward map (one column: every photon escapes
    upwards from the column of its last bounce). The sun at 30 degrees lights a tile of `area`."""
    incident = math.cos(math.radians(30.0)) * area
    if "incident" in flux:
        assert abs(float(np.sum(flux["incident"])) / incident - 1.0) <= 1e-6
    for absorbed in ("grid", "terrain"):
        assert not np.any(flux.get(absorbed, 0.0)), absorbed
    escaped = float(np.sum(flux[escaped_key], dtype=np.float64))
    assert abs(escaped / incident - 1.0) <= 1e-4, escaped / incident


LOSSLESS_SLAB_DENSITIES = (0.2, 2.0, 20.0)


# Nadir, the hotspot (the sun's direction in leaf_slab_over_ground) and the forward-scattering side.
SLAB_BRF_DIRECTIONS = np.concatenate([sun_direction(0.0), sun_direction(30.0), sun_direction(40.0, 180.0)])


def slab_forward_brf(simulate, n, k=5):
    """Chunk mean and standard error of the forward BRF of leaf_slab_over_ground towards SLAB_BRF_DIRECTIONS:
    simulate(num_photons) runs a forward transport of the scene with those directions and returns its result."""
    irradiance = sun_direction(30.0)[2] + math.pi * 0.1
    cos_v = SLAB_BRF_DIRECTIONS.reshape(-1, 3)[:, 2]

    def brf(num_photons):
        tally = np.asarray(simulate(num_photons)["brf"], np.float64).reshape(len(cos_v), -1)[:, 0]
        return tally * math.pi / (irradiance * 100.0 * cos_v)

    return chunk_estimates(brf, n, k)


def slab_backward_brf_error(spp, sample_spp=64):
    """Standard error of a backward BRF of leaf_slab_over_ground towards SLAB_BRF_DIRECTIONS at `spp` samples a
    pixel: the BRF runs average a 32 x 32 orthographic image of the tile seen along each direction, whose per-pixel
    errors one CPU image of `sample_spp` samples a pixel gives (scaled by sqrt(sample_spp / spp))."""
    s = leaf_slab_over_ground()
    irradiance = sun_direction(30.0)[2] + math.pi * 0.1
    out = []
    for v in SLAB_BRF_DIRECTIONS.reshape(-1, 3):
        t = 7.5 / v[2]
        camera = np.array([1, 0, v[0], v[0] * t + 5.0, 0, 1, v[1], v[1] * t + 5.0, 0, 0, v[2], v[2] * t + 2.5,
                           0, 0, 0, 1], np.float32)
        s.set_sensor(0, 32, 32, 10.0, 10.0, camera)
        se = vx.simulate_cpu(s, spp=sample_spp, outputs=("radiance", "standard_error"))["standard_error"]
        out.append(math.pi * math.sqrt(np.sum(se.astype(np.float64) ** 2)) / se.size / irradiance)
    return np.array(out) * math.sqrt(sample_spp / spp)


def meshed_plane(edge=0.1, offset=(0.82, -4.06), rho=0.5, make_scene=vx.EmbreeSceneManager):
    """A 6 m x 6 m Lambertian plane at z = 0, meshed into triangles of `edge` metres and placed at `offset`, and the
    world positions of its interior vertices and of the midpoints of its interior edges (float32, as a ray
    aimed at them would be written). Rays through a shared vertex or edge may fall between the triangles of a
    test that is not watertight; this mesh and offset make some of them do so."""
    g = vx.make_ground_plane(3.0, 3.0, 0, edge)
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1000.0, rho], np.float32))
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], s.add_material(0, 1)), *offset, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.build()
    v = np.asarray(g["vertices"], np.float32)
    tri = np.asarray(g["indices"])
    mids = np.concatenate([(v[tri[:, a]] + v[tri[:, b]]) / np.float32(2) for a, b in ((0, 1), (1, 2), (2, 0))])
    points = np.concatenate([v, mids])
    inside = np.all(np.abs(points[:, :2]) < 3.0 - 0.5 * edge, axis=1)
    return s, points[inside] + np.array([*offset, 0.0], np.float32)


def pulses_aimed_at(points, directions, rho=0.5, height=10.0, pulse_energy=1.0, sensor_area=0.1):
    """LiDAR pulses from `height` above a horizontal Lambertian plane at z = 0, one per point and direction, aimed
    at the point; and the energy of each pulse's waveform: rho A E cos(theta) / (pi R^2) at range R (a narrow beam
    meets the plane at one range and angle)."""
    d = np.repeat(np.asarray(directions, np.float32), len(points), axis=0)
    p = np.tile(points, (len(directions), 1))
    o = (p - np.float32(height) * d / -d[:, 2:3]).astype(np.float32)
    length = np.linalg.norm(d.astype(np.float64), axis=1)
    cos = -d[:, 2] / length
    energy = rho * sensor_area * pulse_energy * cos / (math.pi * (height / cos) ** 2)
    return o.ravel(), d.ravel(), len(o), energy


def plate_over_ground(plate_rho=0.0, half=(0.2, 0.3), centre=(1.75, 0.5), make_scene=vx.EmbreeSceneManager):
    """A Lambertian plate (reflectance plate_rho, both sides) at z = 0.5, of half-widths `half` around `centre`, in a
    periodic 3 m x 1 m tile over a ground of reflectance 0.5 (instance 0) at z = 0; sun of irradiance 1000 at the
    zenith. By default a black plate over x = 1.55 .. 1.95: in cells of 1 m it lies in column 1."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1000.0, 0.5, plate_rho], np.float32))
    for (hx, hy), material, at in (((1.5, 0.5), s.add_material(0, 1), (1.5, 0.5, 0.0)),
                                   (half, s.add_material(0, 2), (*centre, 0.5))):
        g = vx.make_ground_plane(hx, hy)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], material), *at)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.set_repetitive(8, 3.0, 1.0)
    s.set_measurement_plane(1.0)
    s.build()
    return s


def grey_cell(rho=0.5, make_scene=vx.EmbreeSceneManager):
    """A closed box of reflectance rho filling a periodic 30 m x 10 m tile from z = 0 to 5, with photons starting
    inside it (measurement plane 2), sun of irradiance 1 at the zenith: every photon keeps bouncing inside, its k-th
    interaction carrying rho^k of its power (and a photon's weight falls below the roulette's 0.95 at once)."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([1.0, rho], np.float32))
    s.add_instance(s.add_mesh(*scenes.flat_box_mesh((0.0, 0.0, 0.0), (30.0, 10.0, 5.0)), s.add_material(0, 1)),
                   0.0, 0.0, 0.0)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    s.set_repetitive(8, 30.0, 10.0)
    s.set_measurement_plane(2.0)
    s.build()
    return s


# The canopy layer z 0.5 .. 2 of a 4 m tile built from Turbid cells in several ways (voxels_graded: the voxel layers
# of LAD 0.25, 0.5, 0.75 from the bottom, the same leaf area as the others), and a layer z 0 .. 2 resting on the soil.
LAYER_TILE = 4.0
LAYER_KINDS = ("box", "columns", "stacked", "voxels", "voxels_graded", "on_soil")


def layer_cells(kind):
    """Boxes (lo, hi) and their leaf area densities for one way of building the layer (LAD 0.5)."""
    t, z0 = LAYER_TILE, 0.5
    if kind == "box":
        cells = [((0, 0, z0), (t, t, 2.0))]
    elif kind == "columns":
        cells = [((i * 2, j * 2, z0), (i * 2 + 2, j * 2 + 2, 2.0)) for i in range(2) for j in range(2)]
    elif kind == "stacked":
        cells = [((0, 0, z0 + k * 0.5), (t, t, z0 + k * 0.5 + 0.5)) for k in range(3)]
    elif kind in ("voxels", "voxels_graded"):
        cells = [((i, j, z0 + k * 0.5), (i + 1, j + 1, z0 + k * 0.5 + 0.5))
                 for i in range(4) for j in range(4) for k in range(3)]
    elif kind == "on_soil":
        cells = [((0, 0, 0.0), (t, t, 2.0))]
    else:
        raise ValueError(kind)
    lads = [0.25 + 0.25 * (lo[2] - z0) / 0.5 if kind == "voxels_graded" else 0.5 for lo, _ in cells]
    return cells, lads


def turbid_layer_cells(kind, make_scene=vx.EmbreeSceneManager, soil=0.2, rho=0.45, tau=0.45, sun_zenith=50.0,
                       lift=0.0, lad_scale=1.0, media_first=False, plate_gap=None, plate_tau=0.0, wound_inward=0.0):
    """The layer of `kind` (cells of spherical two-sided leaves rho / tau, one medium each) over a Lambertian soil
    filling the periodic tile, everything lifted by `lift`; unit sun at `sun_zenith`, no sky; photons start at the
    measurement plane 0.5 above the layer. The soil is instance 0, or the last instance when `media_first` (a
    medium face on the soil then wins the tie of coincident surfaces, and is met before it). `plate_gap`: a
    square of leaf reflecting 0.3 on both sides and transmitting `plate_tau`, made of the first cell's own top-face
    triangles, that far above the face (0: lying on it), the last instance (the face wins the tie: met after it).
    `wound_inward`: the share of each cell's triangles (its bottom, top, ... faces in turn) wound inward."""
    cells, lads = layer_cells(kind)
    s = make_scene()
    g = vx.make_ground_plane(LAYER_TILE / 2, LAYER_TILE / 2)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([rho, rho, tau, soil, 1.0, 0.3, 0.3, plate_tau], np.float32))
    ground = s.add_material(0, 3)
    leaves = [s.add_material(13, 0, [rho, tau]) for _ in cells]
    soil_mesh = s.add_mesh(g["vertices"], g["normals"], g["indices"], ground)
    if not media_first:
        s.add_instance(soil_mesh, LAYER_TILE / 2, LAYER_TILE / 2, lift)
    for k, (lo, hi) in enumerate(cells):
        v, t = scenes.box_mesh(lo, hi)
        flipped = int(round(wound_inward * len(t)))
        t = np.concatenate([t[:flipped, ::-1], t[flipped:]])
        s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, leaves[k]), 0.0, 0.0, lift)
    if media_first:
        s.add_instance(soil_mesh, LAYER_TILE / 2, LAYER_TILE / 2, lift)
    n = len(cells)
    plate = []
    if plate_gap is not None:
        v, t = scenes.box_mesh(*cells[0])
        top = v[t[np.all(v[t][:, :, 2] == v[:, 2].max(), axis=1)]].reshape(-1, 3)
        top[:, 2] += np.float32(plate_gap)
        s.add_instance(s.add_mesh(top, np.tile(np.float32([0, 0, 1]), (len(top), 1)),
                                  np.arange(len(top), dtype=np.int32).reshape(-1, 3),
                                  s.add_material(13, 5, [0.3, plate_tau])), 0.0, 0.0, lift)
        plate = [-1]
    s.set_optical_turbid_media(np.asarray(lads, np.float32) * lad_scale, np.zeros(n, np.int32), np.ones(n, np.int32),
                               np.zeros(n, np.float32), np.array([-1] + list(range(n)) + plate, np.int32))
    s.set_emitter(0, sun_direction(sun_zenith), 4)
    s.set_sensor(0, 16, 16, LAYER_TILE, LAYER_TILE, scenes.look_down(LAYER_TILE / 2, LAYER_TILE / 2, lift + 10.0))
    s.set_repetitive(64, LAYER_TILE, LAYER_TILE)
    s.set_measurement_plane(lift + 2.5)
    s.build()
    return s


# Nadir, 40 degrees towards the sun's side, 40 degrees away from it.
LAYER_BRF_DIRECTIONS = np.concatenate([sun_direction(0.0), sun_direction(40.0), sun_direction(40.0, 180.0)])


def layer_forward_brf(simulate, sun_zenith=50.0, lift=0.0, n=20000, k=5):
    """Chunk mean and standard error of the forward BRF towards LAYER_BRF_DIRECTIONS and of the albedo of a
    turbid_layer_cells scene: simulate(layer_heights, num_photons) runs its forward transport with those
    directions and returns the result."""
    heights = np.array([lift, lift + 2.5], np.float32)
    cos_v = LAYER_BRF_DIRECTIONS.reshape(-1, 3)[:, 2]
    incident = math.cos(math.radians(sun_zenith)) * LAYER_TILE ** 2

    def run(num_photons):
        r = simulate(heights, num_photons)
        brf = np.asarray(r["brf"], np.float64).reshape(len(cos_v), -1)[:, 0] * math.pi / (incident * cos_v)
        return np.append(brf, float(np.sum(r["albedo"])) / incident)

    return chunk_estimates(run, n, k)
