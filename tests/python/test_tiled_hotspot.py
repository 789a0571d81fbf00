"""The hotspot of a layer that fills its periodic tile (its side faces on the tile walls): walls, faces on walls and
their order at one point end no stretch of a path in the layer, so every tile width reads as the analytic value of
the unbounded layer, backward and forward, on every lane."""
import functools
import math

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import chunk_estimates, sun_direction

Z0, Z1, LAD, SOIL = 0.5, 2.5, 0.5, 0.3
SUN_ZENITH = 30.0
TILES = [0.5, 1.0, 2.0, 4.0, 20.0]
LEAF_SIZES = [0.0, 0.05, 0.5]
AZIMUTHS = {"y_walls": 0.0, "x_walls": 90.0, "corners": 45.0, "both": 120.0}


def tiled_layer(make_scene, tile, leaf_size, azimuth):
    """Black leaves (LAD 0.5, spherical) in a box filling the tile from z 0.5 to 2.5 over a Lambertian soil (0.3)
    under a unit sun at 30 degrees, seen from above."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.0, 0.0, 0.0, SOIL, 1.0], np.float32))
    leaves, ground = s.add_material(13, 0, [0.0, 0.0]), s.add_material(0, 3)
    g = vx.make_ground_plane(tile / 2, tile / 2)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), tile / 2, tile / 2, 0.0)
    v, t = scenes.box_mesh((0.0, 0.0, Z0), (tile, tile, Z1))
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, leaves), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.array([LAD], np.float32), np.zeros(1, np.int32), np.ones(1, np.int32),
                               np.array([leaf_size], np.float32), np.array([0, -1], np.int32))
    s.set_emitter(0, sun_direction(SUN_ZENITH, azimuth), 4)
    s.set_sensor(0, 8, 8, tile, tile, scenes.look_down(tile / 2, tile / 2, 10.0))
    s.set_repetitive(64, tile, tile)
    s.set_measurement_plane(Z1 + 0.5)
    s.build()
    return s


def analytic_brf(leaf_size):
    """Nadir BRF of the soil under the unbounded layer: Beer along the view, and along the sun the conditional
    hotspot transmittance given the free view path (both extinctions 0.25 for spherical leaves)."""
    k, h, mu = 0.5 * LAD, Z1 - Z0, math.cos(math.radians(SUN_ZENITH))
    lo, ls = h, h / mu
    tau_o, tau_s = k * lo, k * ls
    c = 0.0
    if leaf_size > 0.0:
        d = math.hypot(math.sin(math.radians(SUN_ZENITH)), 1.0 - mu)
        a = d / leaf_size
        c = min(k * -math.expm1(-a * min(lo, ls)) / a, min(tau_s, tau_o))
    return SOIL * math.exp(-tau_o) * math.exp(min(0.0, c - tau_s))


@pytest.fixture(scope="module")
def lanes(optix_context, ptx_dir, vk_context, trace_shader):
    """Per lane: the scene maker, the backward nadir BRF (scene, samples a pixel of an 8 x 8 image) and the forward
    one (scene, photons), each with its standard error."""
    sim = vx.Simulator(optix_context, ptx_dir)
    out = ("radiance", "standard_error")
    nadir, heights = np.float32([0.0, 0.0, 1.0]), np.float32([0.0, Z1 + 0.5])
    e = math.cos(math.radians(SUN_ZENITH))

    def backward(image):
        p = image["payload"].astype(np.float64)
        se = math.sqrt(np.sum(image["standard_error"].astype(np.float64) ** 2)) / p.size
        return math.pi * p.mean() / e, math.pi * se / e

    def forward(run):
        def brf(s, tile, n):
            scale = math.pi / (e * tile ** 2)
            return chunk_estimates(lambda m: float(np.asarray(run(s, m)["brf"]).ravel()[0]) * scale, n // 4, 4)
        return brf

    return {
        "cpu": (vx.EmbreeSceneManager, lambda s, spp: backward(vx.simulate_cpu(s, spp=spp, outputs=out)),
                forward(lambda s, n: vx.simulate_forward_cpu(s, layer_heights=heights, num_photons=n,
                                                             brf_directions=nadir, num_brf_dirs=1))),
        "nvidia": (lambda: vx.SceneManager(optix_context),
                   lambda s, spp: backward(sim.simulate(s, spp=spp, outputs=out)),
                   forward(lambda s, n: sim.simulate_forward(s, 1, 1, heights, n, 1, brf_directions=nadir,
                                                             num_brf_dirs=1))),
        "vulkan": (functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
                   lambda s, spp: backward(s.simulate_backward(spp, 2, outputs=out)), None),
    }


# The sweep: every row on the CPU lane, a few on the others (lavapipe is slow: two small backward rows).
SWEEP = [("cpu", way, tile, leaf, az) for way in ("backward", "forward") for tile in TILES for leaf in LEAF_SIZES
         for az in AZIMUTHS]
SWEEP += [("nvidia", way, tile, 0.5, az) for way in ("backward", "forward") for tile, az in
          ((0.5, "x_walls"), (1.0, "corners"), (2.0, "y_walls"), (1.0, "both"))]
SWEEP += [("vulkan", "backward", 0.5, 0.5, "corners"), ("vulkan", "backward", 1.0, 0.5, "x_walls"),
          ("vulkan", "backward", 2.0, 0.5, "both"), ("vulkan", "backward", 0.5, 0.05, "y_walls")]
SAMPLES = {"cpu": 512, "nvidia": 256, "vulkan": 96}  # a pixel, backward; photons forward x 64
WIDEST = {}


def nadir_brf(lanes, lane, way, tile, leaf_size, azimuth):
    make, backward, forward = lanes[lane]
    s = tiled_layer(make, tile, leaf_size, AZIMUTHS[azimuth])
    if way == "backward":
        return backward(s, SAMPLES[lane])
    return forward(s, tile, 64 * SAMPLES[lane])


@pytest.mark.parametrize("lane, way, tile, leaf_size, azimuth", SWEEP)
def test_a_layer_filling_its_tile_keeps_its_hotspot(lanes, lane, way, tile, leaf_size, azimuth):
    # A sun path crosses the tile walls (x, y, or both at the corners) and the layer's side faces lying on them:
    # the stretch it shares with the view path goes on through them. Before, the stretch ended at a wall where the
    # walk's point lay on the face of the next tile's copy: the soil read 2.7 % (2 m tile) to 14 % (0.5 m) dark.
    brf, se = nadir_brf(lanes, lane, way, tile, leaf_size, azimuth)
    ref = analytic_brf(leaf_size)
    assert abs(brf - ref) <= 4.0 * se + 1e-3 * ref, (brf, se, ref)
    key = ("cpu", way, leaf_size, azimuth)
    if key not in WIDEST:
        WIDEST[key] = nadir_brf(lanes, *key[:2], 20.0, *key[2:])
    wide, wide_se = WIDEST[key]
    assert abs(brf - wide) <= 4.0 * math.hypot(se, wide_se) + 1e-3 * ref, (brf, wide)
