"""Turbid media that touch: a canopy layer built from cells that share faces, resting on the soil or lifted high
up reads as the one box it makes, on the CPU and NVIDIA lanes, backward, forward and flux."""
import functools
import math

import numpy as np
import pytest
import vexa_gpu as vx

import scenes
from forward_scenes import (LAYER_BRF_DIRECTIONS, LAYER_TILE, assert_lossless, assert_within, layer_forward_brf,
                            sun_direction, turbid_layer_cells)

SUN_ZENITH = 50.0
N_FORWARD = 8000


@functools.lru_cache(maxsize=None)  # a fixed seed: the rows of one worker share each reference
def layer_albedo_1d(lai, rho, tau, soil, sun_zenith, n=400000, seed=5):
    """Albedo of a horizontally infinite layer of spherical bi-Lambertian leaves (reflectance rho, transmittance
    tau) of leaf area index lai over a Lambertian soil: an analogue Monte Carlo in cumulative leaf area, written
    here from the 1D transport equation alone (depth x from 0 at the top to lai at the soil; G = 1/2)."""
    rng = np.random.default_rng(seed)
    z = math.radians(sun_zenith)
    d = np.tile([math.sin(z), 0.0, -math.cos(z)], (n, 1))
    x, w = np.zeros(n), np.ones(n)
    alive = np.ones(n, bool)
    up = 0.0

    def cosine_about(nrm):
        u1, u2 = rng.random(len(nrm)), rng.random(len(nrm))
        r, phi = np.sqrt(u1), 2 * np.pi * u2
        t = np.cross(nrm, np.where(np.abs(nrm[:, :1]) > 0.9, [[0.0, 1.0, 0.0]], [[1.0, 0.0, 0.0]]))
        t /= np.linalg.norm(t, axis=1, keepdims=True)
        b = np.cross(nrm, t)
        return t * (r * np.cos(phi))[:, None] + b * (r * np.sin(phi))[:, None] + nrm * np.sqrt(1 - u1)[:, None]

    while alive.any():
        i = np.flatnonzero(alive)
        # An optical depth tau along the ray covers tau |mu| / G of leaf area index.
        xn = x[i] - np.sign(d[i, 2]) * -np.log(1 - rng.random(len(i))) * np.abs(d[i, 2]) / 0.5
        out = xn < 0
        up += w[i[out]].sum()
        alive[i[out]] = False
        ground = (xn > lai) & ~out
        j = i[ground]
        w[j] *= soil
        x[j] = lai
        d[j] = cosine_about(np.tile([0.0, 0.0, 1.0], (len(j), 1)))
        leaf = ~out & ~ground
        k = i[leaf]
        x[k] = xn[leaf]
        # The leaf met: its normal uniform on the sphere weighted by |n . d| (rejection), turned against the ray.
        nrm = np.empty((len(k), 3))
        todo = np.arange(len(k))
        while len(todo):
            v = rng.normal(size=(len(todo), 3))
            v /= np.linalg.norm(v, axis=1, keepdims=True)
            ok = rng.random(len(todo)) < np.abs(np.einsum("ij,ij->i", v, d[k[todo]]))
            nrm[todo[ok]] = v[ok]
            todo = todo[~ok]
        nrm *= -np.sign(np.einsum("ij,ij->i", nrm, d[k]))[:, None]
        w[k] *= rho + tau
        reflect = rng.random(len(k)) < rho / (rho + tau)
        d[k] = cosine_about(np.where(reflect[:, None], nrm, -nrm))
        low = w < 1e-3  # roulette
        kept = rng.random(n) < w / 1e-3
        alive &= ~(low & ~kept)
        w = np.where(low & kept, 1e-3, w)
    return up / n, math.sqrt(up / n / n)


@pytest.fixture(scope="module")
def lanes(optix_context, ptx_dir):
    """Per lane: the scene maker, the forward run (scene, heights, photons), the backward image (scene, spp),
    the flux run (scene, photons) and the key of its escaped tally."""
    sim = vx.Simulator(optix_context, ptx_dir)
    return {
        "cpu": (vx.EmbreeSceneManager,
                lambda s, h, n: vx.simulate_forward_cpu(s, layer_heights=h, num_photons=n,
                                                        brf_directions=LAYER_BRF_DIRECTIONS, num_brf_dirs=3),
                lambda s, spp: vx.simulate_cpu(s, spp=spp, outputs=("radiance", "standard_error")),
                lambda s, n: vx.simulate_flux_cpu(s, 1, 1, n, 1, max_depth=400, rr_depth=400), "escaped"),
        "nvidia": (lambda: vx.SceneManager(optix_context),
                   lambda s, h, n: sim.simulate_forward(s, 1, 1, h, n, 1, brf_directions=LAYER_BRF_DIRECTIONS,
                                                        num_brf_dirs=3),
                   lambda s, spp: sim.simulate(s, spp=spp, outputs=("radiance", "standard_error")),
                   lambda s, n: sim.simulate_flux(s, 1, 1, n, 1, max_depth=400, rr_depth=400), "upwelling"),
    }


def nadir_brf(image, sun_zenith=SUN_ZENITH):
    """BRF of a backward nadir image of the tile under a unit sun, and its standard error."""
    e = math.cos(math.radians(sun_zenith))
    return (math.pi * image["payload"].mean() / e,
            math.pi * math.sqrt(np.sum(image["standard_error"].astype(np.float64) ** 2)) / image["payload"].size / e)


def forward(lanes, lane, s, n=N_FORWARD, **kw):
    return layer_forward_brf(lambda h, m: lanes[lane][1](s, h, m), n=n, **kw)


@pytest.fixture(scope="module")
def one_box(lanes):
    s = turbid_layer_cells("box")
    return forward(lanes, "cpu", s), nadir_brf(lanes["cpu"][2](s, 64))


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
@pytest.mark.parametrize("kind", ["columns", "stacked", "voxels", "voxels_graded"])
@pytest.mark.long
def test_a_layer_built_from_cells_reads_as_the_one_box(lanes, one_box, lane, kind):
    # Cells sharing faces (side by side, stacked, voxels, voxel layers of different density with the box's leaf
    # area): every face at a crossing point is crossed, so the cells make the box. Before, a walk stepped over the
    # neighbour's face and left the medium (voxels: forward nadir BRF 0.028 against 0.25). The cells take a quarter
    # of the box's photons: such a walk still reads 0.07 (voxels) and 0.23 (columns) against 0.25, three to thirty
    # times the bound.
    s = turbid_layer_cells(kind, make_scene=lanes[lane][0])
    (box_f, box_f_se), (box_b, box_b_se) = one_box
    f, f_se = forward(lanes, lane, s, n=N_FORWARD // 4)
    assert_within(f, f_se, box_f, box_f_se)
    b, b_se = nadir_brf(lanes[lane][2](s, 64))
    assert abs(b - box_b) <= 4 * math.hypot(b_se, box_b_se), (b, box_b)


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
@pytest.mark.parametrize("kind,lai,media_first", [("box", 0.75, False), ("on_soil", 1.0, False),
                                                  ("on_soil", 1.0, True)])
def test_a_layer_on_the_soil_matches_a_1d_reference_forward_and_backward(lanes, lane, kind, lai, media_first):
    # The layer resting on the soil (its bottom face on the soil) and the same kind of layer floating above it:
    # the forward albedo is that of the 1D layer over a Lambertian soil, the backward nadir BRF the forward one.
    # Before, a path reflected by the soil under the layer had left the layer (CPU BRF 76 % low in the 1D case).
    # With the medium placed before the soil its bottom face is met first: the soil, found at the point just
    # crossed, is met in the media before it, so what it reflects stays in the layer.
    s = turbid_layer_cells(kind, make_scene=lanes[lane][0], media_first=media_first)
    f, f_se = forward(lanes, lane, s)
    ref, ref_se = layer_albedo_1d(lai, 0.45, 0.45, 0.2, SUN_ZENITH)
    assert abs(f[3] - ref) <= 4 * math.hypot(f_se[3], ref_se) + 1e-3, (f[3], ref)
    b, b_se = nadir_brf(lanes[lane][2](s, 64))
    assert abs(b - f[0]) <= 4 * math.hypot(b_se, f_se[0]), (b, f[0])


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
def test_a_lossless_layer_keeps_its_energy_and_brf_at_any_height(lanes, lane):
    # Leaves and soil that absorb nothing: every photon leaves again, wherever the site lies; and the BRF of the
    # lifted scene is that at sea level. Before, a face above ~1 km toggled its medium twice (0.53 at 4 km).
    base = None
    for lift in (0.0, 500.0, 1000.0, 2000.0, 4000.0):
        s = turbid_layer_cells("voxels", make_scene=lanes[lane][0], soil=1.0, rho=0.5, tau=0.5, sun_zenith=30.0,
                               lift=lift)
        assert_lossless(lanes[lane][3](s, 20000), escaped_key=lanes[lane][4], area=LAYER_TILE ** 2)
        b = nadir_brf(lanes[lane][2](s, 16), 30.0)
        if base is None:
            base = b
        assert abs(b[0] - base[0]) <= 4 * math.hypot(b[1], base[1]), (lift, b, base)


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
def test_forward_and_backward_agree_in_a_dense_layer(lanes, lane):
    # LAD 20: each entry into the medium used to skip 2e-4 m of it on the forward walk only.
    s = turbid_layer_cells("stacked", make_scene=lanes[lane][0], lad_scale=40.0)
    f, f_se = forward(lanes, lane, s)
    b, b_se = nadir_brf(lanes[lane][2](s, 64))
    assert abs(b - f[0]) <= 4 * math.hypot(b_se, f_se[0]), (b, f[0])


@pytest.mark.parametrize("kind,media_first", [("on_soil", False), ("on_soil", True), ("columns", False),
                                              ("stacked", False), ("voxels", False), ("voxels_graded", False)])
def test_a_layer_reads_on_vulkan_as_the_one_box_on_the_cpu(vk_context, trace_shader, kind, media_first):
    # The Vulkan lane's backward walk (lavapipe is too slow for the forward tables): a layer of cells sharing faces
    # reads as the CPU's one box, and a layer on the soil as the CPU reads it. The Vulkan walk meets the layer's
    # bottom face before the soil under it in either order of the instances: the soil must still be met in the
    # layer (else its nadir BRF reads 0.306 against 0.271).
    vulkan = turbid_layer_cells(kind, make_scene=functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
                                media_first=media_first)
    b, b_se = nadir_brf(vulkan.simulate_backward(64, 16, outputs=("radiance", "standard_error")))
    cpu = turbid_layer_cells(kind if kind == "on_soil" else "box", media_first=media_first)
    c, c_se = nadir_brf(vx.simulate_cpu(cpu, spp=64, outputs=("radiance", "standard_error")))
    assert abs(b - c) <= 4 * math.hypot(b_se, c_se), (b, c)


def image_lane(lane, request):
    """(make_scene, image(scene, spp) -> result with "payload" and "standard_error") of one lane."""
    outputs = ("radiance", "standard_error")
    if lane == "cpu":
        return vx.EmbreeSceneManager, lambda s, spp: vx.simulate_cpu(s, spp=spp, outputs=outputs)
    if lane == "vulkan":
        make = functools.partial(vx.VulkanSceneManager, request.getfixturevalue("vk_context"),
                                 request.getfixturevalue("trace_shader"))
        return make, lambda s, spp: s.simulate_backward(spp, 16, outputs=outputs)
    ctx = request.getfixturevalue("optix_context")
    sim = vx.Simulator(ctx, request.getfixturevalue("ptx_dir"))
    return functools.partial(vx.SceneManager, ctx), lambda s, spp: sim.simulate(s, spp=spp, outputs=outputs)


@pytest.mark.parametrize("tau,spp", [(0.0, 4), (0.5, 8)])
@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_a_plate_lying_on_a_medium_face_reads_as_one_just_above_it(lane, tau, spp, request):
    # A plate lying on the layer's top face, met after the face: it sees the media before the point (none), and
    # what it reflects goes on outside them. The same plate 1 mm above the face meets no crossing: the nadir BRFs
    # agree (opaque: 0.3, its reflectance under a unit sun, on both). Before, reflected light walking on in the
    # layer met leaves in the air above it. A translucent plate (transmitting 0.5) is also met from below by paths
    # scattered in the layer, and lit through from above: its sun walk starts in the media on the sun's side (none),
    # not in those the path arrived in (else 0.349 against 0.387).
    make, image = image_lane(lane, request)
    on, on_se = nadir_brf(image(turbid_layer_cells("box", make_scene=make, plate_gap=0.0, plate_tau=tau), spp))
    above, above_se = nadir_brf(image(turbid_layer_cells("box", make_scene=make, plate_gap=0.001, plate_tau=tau), spp))
    assert abs(on - above) <= 4 * math.hypot(on_se, above_se) + 1e-6, (on, above)


@pytest.mark.parametrize("lane", ["cpu", "nvidia"])
def test_a_translucent_plate_lying_on_a_medium_face_sends_forward_observers_what_it_sends_just_above_it(lanes, lane):
    # Photons scattered in the layer meet the plate (transmitting 0.5) lying on its top face from below, and the
    # observers above see them through it: each observer's walk starts in the media on its side of the plate (none).
    # The same plate 1 mm above the face agrees. Before, the walk started in the layer's media above the plate.
    on = forward(lanes, lane, turbid_layer_cells("box", make_scene=lanes[lane][0], plate_gap=0.0, plate_tau=0.5))
    above = forward(lanes, lane, turbid_layer_cells("box", make_scene=lanes[lane][0], plate_gap=0.001, plate_tau=0.5))
    assert_within(*on, *above)


def leaf_rrt_lane(lane, request):
    """The Turbid-leaf run (scene, **request) of one lane."""
    if lane == "cpu":
        return vx.run_turbid_leaf_rrt_cpu
    if lane == "vulkan":
        return lambda s, **kw: s.run_turbid_leaf_rrt_gpu(**kw)
    sim = vx.Simulator(request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir"))
    return sim.run_turbid_leaf_rrt


def leaf_samples_under_the_plate(scene, n=60, rays=16, seed=4):
    """Leaf samples of the box layer's medium (instance 1) whose walks meet its plate: a unit sun at SUN_ZENITH,
    no sky, the layer's own leaf optics."""
    rng = np.random.default_rng(seed)
    p = np.column_stack([rng.uniform(0.0, LAYER_TILE, (n, 2)), rng.uniform(1.2, 1.95, n)]).astype(np.float32)
    nrm = rng.normal(size=(n, 3))
    nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)
    sun = sun_direction(SUN_ZENITH)
    I = scene.num_instances()
    return dict(positions=p, normals=nrm.astype(np.float32), medium_ids=np.zeros(n, np.int32),
                instance_ids=np.ones(n, np.int32), active_medium_offsets=np.zeros(n + 1, np.int32),
                active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
                rays_per_sample=rays, max_depth=4, sun_irradiance=np.ones(1, np.float32),
                sky_diffuse_radiance=np.zeros(1, np.float32), medium_reflectance=np.full((1, 1), 0.45, np.float32),
                medium_back_reflectance=np.full((1, 1), 0.45, np.float32),
                medium_transmittance=np.full((1, 1), 0.45, np.float32), instance_lw_radiance=np.zeros(I, np.float32),
                instance_emissivity=np.zeros(I, np.float32), sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]),
                sun_dir_z=float(sun[2]))


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_a_translucent_plate_lying_on_a_medium_face_passes_leaf_samples_the_sun_it_passes_just_above_it(lane, request):
    # Turbid-leaf walks from leaves near the layer's top meet the plate (transmitting 0.5) lying on it from below:
    # the sun it passes comes along a sun walk that starts in the media on the sun's side (none). The same plate
    # 1 mm above the face agrees: the mean over the samples' top sums within 4 standard errors of their difference.
    # Before, the sun walk started in the layer's media above the plate.
    make, _ = image_lane(lane, request)
    run = leaf_rrt_lane(lane, request)
    top = []
    for gap in (0.0, 0.001):
        s = turbid_layer_cells("box", make_scene=make, plate_gap=gap, plate_tau=0.5)
        top.append(np.asarray(run(s, **leaf_samples_under_the_plate(s))["payload"][0], np.float64).ravel())
    d = top[0] - top[1]
    assert abs(d.mean()) <= 4 * d.std() / math.sqrt(d.size) + 1e-4 * top[1].mean(), (top[0].mean(), top[1].mean())


PRISM_LAD = 0.2


def box_across_a_tile_wall(make, repetitions):
    """A box of black leaves (LAD PRISM_LAD) across the tile's wall x = 0, from x = -1 to 2 (no walk in the tile meets
    it beyond the wall), under a uniform sky, in a 10 m tile repeated `repetitions` times."""
    s = make()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1.0, 0.0]))
    s.set_sky(0)
    v, t = scenes.box_mesh((-1.0, 3.0, 1.0), (2.0, 7.0, 3.0))
    s.add_instance(s.add_mesh(v, scenes.box_normals(v), t, s.add_material(0, 1)), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.float32([PRISM_LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                               np.int32([0]))
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 1)
    s.set_sensor(0, 2, 2, 0.1, 0.1, scenes.look_along((1.0, 0.0, 0.0), (0.5, 5.0, 2.0)))
    s.set_repetitive(repetitions, 10.0, 10.0)
    s.build()
    return s


# Walks along +x from x = 0.5 in the box of box_across_a_tile_wall: each wrap lands the walk in the box (1.5 m before
# the first, 2 m after each), and it must leave the box through its face x = 2 again, the triangle it crossed before
# the wrap, and stop after as many wraps as the tiling has. Before, a walk kept the faces crossed before a wrap and
# passed over that face after it (the camera's: 21.5 m).
# backward: a camera at (0.5, 5, 2) looks along +x; its radiance is the box's transmittance.
# turbid_leaf: a leaf sample at (0.5, 5, 2.2) under a sun along (1, 0, 0.02), which crosses the face above its
# diagonal each time; its sunlit fraction is the transmittance of the sun path (exact: no sampling on it).
@pytest.mark.parametrize("transport,repetitions", [("backward", 2), ("turbid_leaf", 1), ("turbid_leaf", 2)])
@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_a_walk_leaves_a_medium_after_a_wrap(lane, transport, repetitions, request):
    make, image = image_lane(lane, request)
    s = box_across_a_tile_wall(make, repetitions)
    inside = 1.5 + 2.0 * repetitions
    if transport == "backward":
        r = image(s, 256)
        mean = float(np.mean(r["payload"]))
        se = float(np.sqrt(np.sum(np.asarray(r["standard_error"], np.float64) ** 2))) / r["payload"].size
        assert abs(mean - math.exp(-0.5 * PRISM_LAD * inside)) <= 4 * se + 1e-6, (mean, se)
        return
    sun = np.float32([1.0, 0.0, 0.02]) / np.linalg.norm([1.0, 0.0, 0.02])
    zero = np.zeros((1, 1), np.float32)
    r = leaf_rrt_lane(lane, request)(
        s, positions=np.float32([[0.5, 5.0, 2.2]]), normals=np.float32([[0.0, 0.0, 1.0]]),
        medium_ids=np.zeros(1, np.int32), instance_ids=np.zeros(1, np.int32),
        active_medium_offsets=np.zeros(2, np.int32), active_medium_ids=np.zeros(0, np.int32),
        active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=1, max_depth=1,
        sun_irradiance=np.ones(1, np.float32), sky_diffuse_radiance=np.zeros(1, np.float32), medium_reflectance=zero,
        medium_back_reflectance=zero, medium_transmittance=zero, instance_lw_radiance=np.zeros(1, np.float32),
        instance_emissivity=np.zeros(1, np.float32), sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]),
        sun_dir_z=float(sun[2]))
    sunlit = float(np.asarray(r["payload"][4]).ravel()[0])
    assert sunlit == pytest.approx(math.exp(-0.5 * PRISM_LAD * inside / float(sun[0])), rel=2e-4)
