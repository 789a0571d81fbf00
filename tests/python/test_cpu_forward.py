"""simulate_forward_cpu: argument checks, result layout, energy budget and reflectance."""
import math

import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from forward_scenes import (LOSSLESS_SLAB_DENSITIES, SLAB_BRF_DIRECTIONS, assert_lossless, assert_within,
                            canopy_scene, chunk_estimates, ground_scene, leaf_slab_over_ground, lossless_leaf_slab,
                            plate_over_ground, slab_backward_brf_error, slab_forward_brf, sun_direction)

HEIGHTS = np.array([-1.0, 0.5, 2.0, 6.0], np.float32)


@pytest.fixture(scope="module")
def ground():
    return ground_scene(reflectance=(0.3, 0.6))


@pytest.fixture(scope="module")
def canopy():
    return canopy_scene(bands=2)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(layer_heights=np.zeros((2, 2), np.float32)), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        (dict(layer_heights=[0.0]), ValueError, "^layer_heights must have at least 2 entries$"),
        (dict(layer_heights=HEIGHTS, nx=0), ValueError, "forward grid dimensions and band count must be positive"),
        (dict(layer_heights=HEIGHTS, ny=-1), ValueError, "forward grid dimensions and band count must be positive"),
        (dict(layer_heights=HEIGHTS, num_bands=0), ValueError,
         "forward grid dimensions and band count must be positive"),
        (dict(layer_heights=HEIGHTS, nx=65536, ny=65536), OverflowError,
         "forward grid element count exceeds signed device index range"),
        (dict(layer_heights=HEIGHTS, num_brf_dirs=2, brf_directions=np.array([0, 0, 1], np.float32)), ValueError,
         r"brf_directions must hold 3 \* num_brf_dirs values"),
        (dict(layer_heights=HEIGHTS, num_brf_dirs=1), ValueError, r"brf_directions must hold 3 \* num_brf_dirs values"),
        (dict(layer_heights=HEIGHTS, num_brf_dirs=1, brf_directions=np.zeros((1, 3), np.float32)), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        (dict(layer_heights=HEIGHTS, num_bands=3), ValueError, "band count must match the built scene"),
    ],
)
def test_forward_refuses_bad_arguments(ground, kwargs, error, text):
    with pytest.raises(error, match=text):
        vx.simulate_forward_cpu(ground, num_photons=10, num_bands=kwargs.pop("num_bands", 2), **kwargs)


def test_forward_refuses_unbuilt_scene_and_dangling_material():
    s = ground_scene(build=False)
    with pytest.raises(RuntimeError, match="build the scene"):
        vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=10)
    s = ground_scene()
    s.add_material(0, 1000)
    vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=10)  # no mesh reads it
    g = vx.make_ground_plane(1, 1)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 1), 1.0, 1.0, 1.0)
    s.build()
    with pytest.raises(IndexError, match="material 1 spectral offset 1000"):
        vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=10)


def test_forward_layout_keys_and_lanes(canopy):
    r = vx.simulate_forward_cpu(canopy, 3, 2, np.arange(5, dtype=np.float32), 500, 2)
    assert list(r) == ["grid", "_execution"]
    assert r["grid"].shape == (4, 2, 3, 2) and r["grid"].dtype == np.float32
    assert r["_execution"] == {"backend": "embree", "workflow": "optical_forward",
                               "executor": "embree.cpu.optical_forward", "native": True}
    dirs = np.array([0, 0, 1, 0.5, 0, -0.8], np.float32)
    r = vx.simulate_forward_cpu(canopy, 2, 2, HEIGHTS, 500, 2, per_leaf=True, brf_directions=dirs, num_brf_dirs=2,
                                terrain_instance_id=0)
    assert list(r) == ["grid", "leaf", "brf", "albedo", "terrain", "_execution"]
    assert r["leaf"].shape == (canopy.n_primitives(), 2)
    assert r["brf"].shape == (2, 2) and r["albedo"].shape == (2,) and r["terrain"].shape == (2,)
    assert np.all(r["brf"][1] == 0.0)  # a direction below the horizon is never visible
    assert r["_execution"]["workflow"] == "optical_brf" and r["_execution"]["executor"] == "embree.cpu.optical_brf"
    # num_brf_dirs = 0 ignores an array of any shape.
    r = vx.simulate_forward_cpu(canopy, layer_heights=HEIGHTS, num_photons=10, num_bands=2,
                                brf_directions=np.zeros((4, 4), np.float32))
    assert "brf" not in r


def test_forward_without_photons_is_refused_before_any_progress(canopy):
    # Before, the CPU lane returned zero tallies for 0 photons; the Vulkan lane refused them.
    calls = []
    with pytest.raises(ValueError, match=r"^Embree radiation-field photon count must be positive$"):
        vx.simulate_forward_cpu(canopy, 2, 2, HEIGHTS, 0, 2, per_leaf=True, progress=lambda *a: calls.append(a))
    assert calls == []


def test_forward_terrain_split_keeps_paths(canopy):
    # Photon paths depend only on their indices: moving the ground to "terrain" moves, never changes, power.
    a = vx.simulate_forward_cpu(canopy, 2, 2, HEIGHTS, 4000, 2, per_leaf=True)
    b = vx.simulate_forward_cpu(canopy, 2, 2, HEIGHTS, 4000, 2, per_leaf=True, terrain_instance_id=0)
    assert b["terrain"].sum() > 0
    np.testing.assert_allclose(b["grid"].sum(axis=(0, 1, 2)) + b["terrain"], a["grid"].sum(axis=(0, 1, 2)),
                               rtol=1e-5)
    ground_leaf = b["leaf"][: canopy.instance_triangle_counts()[0]]
    assert not ground_leaf.any()
    a_leaf, b_leaf = a["leaf"].astype(np.float64), b["leaf"].astype(np.float64)
    np.testing.assert_allclose(b_leaf.sum(axis=0), a_leaf[len(ground_leaf):].sum(axis=0), rtol=1e-5)


def test_forward_closed_periodic_budget_is_conserved(canopy):
    # Periodic canopy over an opaque ground: every photon is absorbed, escapes upwards or is dropped at
    # max_depth (negligible here), so absorbed + escaped = incident band by band.
    prob_sun = 0.6
    tile = 10.0
    E = np.array([1000.0, 2000.0])
    L = np.array([30.0, 40.0])
    incident = (E * math.cos(math.radians(30.0)) + math.pi * L) * tile * tile

    def run(n):
        r = vx.simulate_forward_cpu(canopy, 2, 2, HEIGHTS, n, 2, prob_sun=prob_sun, num_brf_dirs=1,
                                    brf_directions=np.array([0, 0, 1], np.float32), max_depth=64)
        return r["grid"].sum(axis=(0, 1, 2)) + r["albedo"]

    mean, se = chunk_estimates(run, 3000, 6)
    assert np.all(np.abs(mean - incident) <= 4 * se + 1e-4 * incident), (mean, se, incident)


@pytest.mark.parametrize("sky, prob_sun", [(None, 1.0), ((50.0, 80.0), 0.5)])
def test_forward_brf_of_lambertian_plane_is_its_reflectance(sky, prob_sun):
    rho = np.array([0.3, 0.6])
    s = ground_scene(reflectance=tuple(rho), sky=sky)
    views = [(0.0, 0.0), (40.0, 90.0), (60.0, 180.0)]
    dirs = np.concatenate([sun_direction(z, a) for z, a in views]).astype(np.float32)
    cos_v = np.array([math.cos(math.radians(z)) for z, _ in views])
    E = np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0)) + (math.pi * np.array(sky) if sky else 0.0)
    area = 100.0

    def run(n):
        r = vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=n, num_bands=2, prob_sun=prob_sun,
                                    brf_directions=dirs, num_brf_dirs=3)
        brf = r["brf"] * math.pi / (E[None, :] * area * cos_v[:, None])
        return np.concatenate([brf.ravel(), r["albedo"] / (E * area)])

    mean, se = chunk_estimates(run, 2000, 5)
    expected = np.concatenate([np.tile(rho, 3), rho])
    assert np.all(np.abs(mean - expected) <= 4 * se + 2e-5), (mean, se)


def test_forward_brf_agrees_with_backward_image(canopy):
    # Nadir BRF of the periodic canopy: forward last-event estimate against the mean radiance of a
    # backward orthographic image of the tile, within the combined standard errors.
    s = canopy_scene(bands=2)
    s.set_sensor(0, 32, 32, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 30, 0, 0, 0, 1], np.float32))
    E = np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0)) + math.pi * np.array([30.0, 40.0])
    image = vx.simulate_cpu(s, spp=64, max_depth=16, outputs=("radiance", "standard_error"))
    backward = math.pi * image["payload"].reshape(-1, 2).mean(axis=0) / E
    backward_se = math.pi * np.sqrt((image["standard_error"].reshape(-1, 2) ** 2).sum(axis=0)) / 1024 / E

    def run(n):
        r = vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=n, num_bands=2, prob_sun=0.6,
                                    brf_directions=np.array([0, 0, 1], np.float32), num_brf_dirs=1)
        return r["brf"][0] * math.pi / (E * 100.0)

    forward, forward_se = chunk_estimates(run, 20000, 5)
    assert np.all(np.abs(forward - backward) <= 4 * np.hypot(forward_se, backward_se)), (forward, backward)


@pytest.mark.long
def test_forward_brf_of_turbid_slab_agrees_with_backward_brf():
    # Leaves in the slab scatter towards the observer, and the slab attenuates what they and the ground send
    # (correlated with the path of unscattered sunlight: the hotspot). Forward tally against the backward BRF run of
    # the same scene, each within its standard error (forward: photon chunks; backward: its image's pixel errors).
    s = leaf_slab_over_ground()
    spp = 256
    backward = vx.simulate_brf_cpu(s, SLAB_BRF_DIRECTIONS, 3 * 1024 * spp)["brf"][:, 0]
    forward, forward_se = slab_forward_brf(
        lambda n: vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=n, prob_sun=0.5,
                                          brf_directions=SLAB_BRF_DIRECTIONS, num_brf_dirs=3), 20000)
    assert_within(forward, forward_se, backward, slab_backward_brf_error(spp))


@pytest.mark.parametrize("lad", LOSSLESS_SLAB_DENSITIES)
def test_photons_keep_their_energy_in_a_turbid_slab_that_absorbs_nothing(lad):
    # The same leaf area in a thinner, denser slab: a photon scattered by a leaf near the slab's face must still
    # know which side of the face it is on (a step off the leaf carried some out unseen, then kept them walking
    # through a medium that was not there until the depth limit dropped them).
    assert_lossless(vx.simulate_flux_cpu(lossless_leaf_slab(lad), 1, 1, 100000, 1, max_depth=200, rr_depth=200))


def test_forward_brf_sees_the_ground_through_an_empty_turbid_box():
    # The closed boundary of a Turbid medium hides nothing: through an empty box over part of the tile the ground of
    # reflectance 0.5, lit by the sun alone, has a BRF of 0.5 towards every direction.
    s = scenes.ground_under_empty_turbid_box(8, 30.0)
    dirs = np.concatenate([sun_direction(z, a) for z, a in ((0.0, 0.0), (30.0, 0.0), (50.0, 120.0))])
    r = vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=4000, brf_directions=dirs, num_brf_dirs=3)
    brf = r["brf"][:, 0] * math.pi / (math.cos(math.radians(30.0)) * 100.0 * dirs[2::3])
    np.testing.assert_allclose(brf, 0.5, rtol=1e-4)


def test_forward_progress_reports_each_batch_and_propagates_errors():
    s = ground_scene()
    s.set_emitter(0, np.array([1.0, 0.0, 0.005], np.float32), 0)  # every photon refused: batches run empty
    calls = []
    r = vx.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_photons=2_500_000,
                                progress=lambda d, t, ms: calls.append((d, t)))
    assert calls == [(1_000_000, 2_500_000), (2_000_000, 2_500_000), (2_500_000, 2_500_000)]
    assert not r["grid"].any()

    def boom(*_):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        vx.simulate_forward_cpu(ground_scene(), layer_heights=HEIGHTS, num_photons=100, progress=boom)


@pytest.mark.parametrize("tile,ortho", [((0.0, 0.0), (np.inf, 5.0)), ((0.0, 0.0), (0.0, 0.0)), ((1e-39, 1e-39), None)])
def test_photon_runs_refuse_extents_their_sources_cannot_cover(tile, ortho):
    # The forward and the flux run share one extent rule: finite and at least the smallest normal float (infinite
    # and denormal tiles are refused by set_repetitive itself).
    s = ground_scene(repetitions=0)
    if 0.0 < tile[0] < 1.17549435e-38:
        with pytest.raises(ValueError, match=r"set_repetitive scene_x_size is 1.00000022e-39: .* at least "
                                             r"1.17549435e-38 \(the smallest normal float\)"):
            s.set_repetitive(4, *tile)
        return
    s.set_repetitive(4, *tile)
    if ortho is not None and not np.isfinite(ortho).all():
        # An infinite footprint is refused by set_sensor itself.
        with pytest.raises(ValueError, match=r"^set_sensor ortho_w is inf: sensor values must be finite"):
            s.set_sensor(0, 4, 4, *ortho, np.eye(4, dtype=np.float32).ravel())
        return
    if ortho is not None:
        s.set_sensor(0, 4, 4, *ortho, np.eye(4, dtype=np.float32).ravel())
    with pytest.raises(ValueError, match="forward scene extent must be at least the minimum normalized float"):
        vx.simulate_forward_cpu(s, nx=2, ny=2, layer_heights=np.array([0.0, 1.0], np.float32), num_photons=10)
    with pytest.raises(ValueError, match="flux scene extent must be at least the minimum normalized float"):
        vx.simulate_flux_cpu(s, 2, 2, 10, 1)


def test_backward_image_over_a_vanishing_tile_is_defined():
    # A tile of 1e-30 m: the wrap of camera rays into the tile counts more tiles than any integer holds.
    s = ground_scene(repetitions=4)
    s.set_repetitive(4, 1e-30, 1e-30)
    s.set_sensor(0, 4, 4, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1], np.float32))
    image = vx.simulate_cpu(s, spp=2, max_depth=2)["payload"]
    assert image.shape == (4, 4, 1) and np.all(np.isfinite(image))


def test_forward_cells_truncate_positions():
    # The black plate spans x = 1.55 .. 1.95: with cells of 1 m everything it absorbs lies in column 1.
    r = vx.simulate_forward_cpu(plate_over_ground(), 3, 1, np.array([0.0, 1.0], np.float32), 4000, 1,
                                terrain_instance_id=0)
    grid = r["grid"].reshape(3, 1)
    assert grid[1, 0] > 0 and grid[0, 0] == grid[2, 0] == 0.0
