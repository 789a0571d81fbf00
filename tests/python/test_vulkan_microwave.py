"""VulkanSceneManager.run_microwave_wavefront held to the CPU microwave model functions.

Response tables are the CPU model functions sampled at R incidence cosines; rays meet the surfaces at node
cosines, where the program returns the table values themselves (to float rounding of the ray direction):
bare soil gives the soil model's brightness temperatures, emissivities and backscatter, and a trunk on soil
gives the CPU trunk-ground double bounce (the trunk factor evaluated on the device in single precision, to
2e-3). Vegetation and the atmosphere follow the analytic tau-omega and slab forms of the program.
"""
import functools
import math
import re

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

F = 1.4e9
SOIL = np.array([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.0], np.float32)
TRUNK = np.array([0.15, 8.0, 0.5, 293.0, 0.0, 0.0, 1.0], np.float32)
R = 5
NODES = np.linspace(0.0, 1.0, R).astype(np.float32)
MU = np.array([1.0, 0.75, 0.5, 0.25], np.float32)


@pytest.fixture
def vk_make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def soil_tables(soils):
    passive = np.stack([vx._evaluate_microwave_soil(F, s, NODES) for s in soils])
    active = np.stack([vx._evaluate_microwave_soil(F, s, NODES, active=True) for s in soils])
    smooth = np.stack([vx._evaluate_microwave_soil_reflectivity(F, s, NODES, True) for s in soils])
    k0 = 2 * math.pi * F / 2.998e8
    g = np.exp(-(2 * k0 * soils[:, 10:11].astype(np.float64) * np.maximum(NODES, 1e-3)) ** 2)
    ground = (smooth * g[:, :, None]).astype(np.float32)
    return passive, active, smooth, ground


def scene(vk_make, trunk=False, vegetation=None):
    """Ground square (material 0), optionally a vertical trunk facet at x = 0 facing -x (material 1) and a
    vegetation square at z = `vegetation` (material 2)."""
    parts = [(*scenes.square(10.0, 0.0), 0)]
    if trunk:
        v = np.array([[0, -1, 0], [0, 1, 0], [0, 1, 8], [0, -1, 8]], np.float32)
        parts.append((v, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 1))
    if vegetation is not None:
        parts.append((*scenes.square(10.0, vegetation), 2))
    return scenes.triangle_parts(parts, [(0, 0, [0, 0, 0])] * 3, make_scene=vk_make)


def run(s, origins, directions, active, soils=SOIL[None], veg=np.zeros((0, 8), np.float32),
        trunks=np.zeros((0, 8), np.float32), material_map=(0, -1, -1), air=280.0, tau=0.0, max_depth=4, **over):
    passive, act, smooth, ground = soil_tables(soils)
    S, V, T = len(soils), len(veg), len(trunks)
    trunk_response = np.stack([vx._evaluate_microwave_trunk(F, t[:7], NODES) for t in trunks]) if T else np.zeros(0)
    args = dict(active_mode=active, max_depth=max_depth, air_temperature=air, atmosphere_tau=tau, soil_count=S,
                vegetation_count=V, trunk_count=T, response_table_size=R,
                origins=np.asarray(origins, np.float32), directions=np.asarray(directions, np.float32),
                material_map=np.array(material_map, np.int32), passive_soil_table=passive, active_soil_table=act,
                smooth_soil_table=smooth, vegetation_parameters=veg, trunk_parameters=trunks,
                trunk_response_table=trunk_response, trunk_dihedral_scattering=np.zeros(0x20200 * T, np.float32),
                dihedral_ground_table=ground, lut_info=np.zeros(8 * (V + T), np.int32),
                mueller_lut=np.zeros(0, np.float32), cosine_cdf=np.zeros(0, np.float32),
                azimuth_cdf=np.zeros(0, np.float32))
    args.update(over)
    return s.run_microwave_wavefront(**args)


def down_rays(mu, height=5.0):
    """Rays towards the origin's neighbourhood at incidence cosines mu (from +y, going -y and down)."""
    s = np.sqrt(1 - mu.astype(np.float64) ** 2)
    d = np.stack([np.zeros_like(s), -s, -mu, np.zeros_like(s)], 1).astype(np.float32)
    o = np.stack([np.arange(len(mu)) * 0.5, s / mu * height, np.full_like(s, height), np.ones_like(s)], 1)
    return o.astype(np.float32), d


def test_bare_soil_gives_the_soil_model(vk_make):
    """Passive: TB_H, TB_V and 1 - r of soil_emission_row; active: oh_soil_backscatter; then through the
    atmosphere, (TB + r T_down) g + T_air (1 - g) with g = exp(-tau / mu)."""
    s = scene(vk_make)
    o, d = down_rays(MU)
    cpu = vx._evaluate_microwave_soil(F, SOIL, MU)
    out = run(s, o, d, False)
    assert out.shape == (len(MU), 4) and out.dtype == np.float32
    np.testing.assert_allclose(out[:, :2], cpu[:, :2], rtol=1e-5)
    np.testing.assert_allclose(out[:, 2:], 1 - cpu[:, 2:], rtol=1e-5)
    np.testing.assert_allclose(run(s, o, d, True), vx._evaluate_microwave_soil(F, SOIL, MU, active=True), rtol=1e-5)
    tau, air = 0.05, 280.0
    g = np.exp(-tau / MU)[:, None]
    expect = (cpu[:, :2] + cpu[:, 2:] * air * (1 - g)) * g + air * (1 - g)
    np.testing.assert_allclose(run(s, o, d, False, tau=tau, air=air)[:, :2], expect, rtol=1e-5)
    # A ray that meets nothing sees the atmosphere alone; in active mode it returns nothing.
    up = np.array([[0, 0, 1, 0]], np.float32)
    np.testing.assert_allclose(run(s, o[:1], up, False, tau=tau, air=air)[0], [air * (1 - math.exp(-tau))] * 2 + [0, 0],
                               rtol=1e-5)
    np.testing.assert_array_equal(run(s, o[:1], up, True)[0], [0, 0, 0, 0])


def test_vegetation_layer_attenuates_and_emits(vk_make):
    """tau-omega: passive TB = TB_soil g + (1 - omega)(1 - g) T_veg, active sigma g^2, g = exp(-tau / mu)."""
    s = scene(vk_make, vegetation=2.0)
    veg = np.array([[0.3, 0.1, 300.0, 0, 0, 0, 0, 0]], np.float32)
    o, d = down_rays(MU)
    g = np.exp(-0.3 / MU)[:, None]
    cpu = vx._evaluate_microwave_soil(F, SOIL, MU)
    out = run(s, o, d, False, veg=veg, material_map=(0, -1, 1))
    np.testing.assert_allclose(out[:, :2], cpu[:, :2] * g + 0.9 * (1 - g) * 300.0, rtol=1e-5)
    act = run(s, o, d, True, veg=veg, material_map=(0, -1, 1))
    np.testing.assert_allclose(act, vx._evaluate_microwave_soil(F, SOIL, MU, active=True) * g**2, rtol=1e-5)
    # max_depth 1 allows one crossing, and no surface behind a second layer.
    out = run(s, o, d, True, veg=veg, material_map=(0, -1, 1), max_depth=1)
    np.testing.assert_allclose(out, vx._evaluate_microwave_soil(F, SOIL, MU, active=True) * g**2, rtol=1e-5)


@pytest.mark.parametrize("radius", [0.05, 0.15])
def test_single_trunk_on_soil_gives_the_cpu_double_bounce(vk_make, radius):
    """A ray at 60 degrees meets the trunk facet, is reflected down to the soil at ground cosine 0.5 (a table
    node): hh and vv are the CPU trunk-ground double bounce, hv and vh zero."""
    s = scene(vk_make, trunk=True)
    trunk = np.append(TRUNK, F).astype(np.float32)
    trunk[0] = radius
    d = np.array([[math.sin(math.pi / 3), 0.0, -0.5]], np.float32)
    o = (np.array([[0.0, 0.0, 4.0]]) - 5.0 * d).astype(np.float32)
    d4, o4 = np.hstack([d, [[0]]]).astype(np.float32), np.hstack([o, [[1]]]).astype(np.float32)
    out = run(s, o4, d4, True, trunks=trunk[None], material_map=(0, 1, -1))
    to_ground = d * np.array([-1, 1, 1], np.float32)
    cpu = vx._evaluate_microwave_trunk_ground(F, SOIL, trunk[:7], d, to_ground, np.array([[0, 0, 1]], np.float32))
    np.testing.assert_allclose(out[0, [0, 3]], cpu[0], rtol=2e-3)
    assert out[0, 1] == 0 and out[0, 2] == 0
    # Passive: the trunk's emission rows interpolated linearly to the facet cosine sin(60 degrees).
    out = run(s, o4, d4, False, trunks=trunk[None], material_map=(0, 1, -1))
    rows = vx._evaluate_microwave_trunk(F, trunk[:7], NODES)
    expect = [np.interp(math.sin(math.pi / 3), NODES, rows[:, j]) for j in range(4)]
    np.testing.assert_allclose(out[0], expect[:2] + [1 - expect[2], 1 - expect[3]], rtol=1e-5)


def test_bad_input_is_refused(vk_make):
    s = scene(vk_make)
    o, d = down_rays(MU)
    none = np.zeros((0, 4), np.float32)
    # No rays: an empty result even with wrong tables.
    assert run(s, none, none, False, passive_soil_table=np.ones(3)).shape == (0, 4)
    cases = [
        (dict(response_table_size=1), ValueError, "Vulkan microwave wavefront received invalid dimensions"),
        (dict(max_depth=0), ValueError, "Vulkan microwave wavefront received invalid dimensions"),
        (dict(trunk_count=-1), ValueError, "Vulkan microwave wavefront received invalid dimensions"),
        (dict(origins=o[:, :3]), ValueError, "origins and directions must have shape (N, 4)"),
        (dict(directions=d[:2]), ValueError, "origins and directions must have shape (N, 4)"),
        (dict(smooth_soil_table=np.ones(3)), ValueError, "Vulkan microwave soil response tables have invalid sizes"),
        (dict(dihedral_ground_table=np.ones(3)), ValueError, "Vulkan microwave vegetation/trunk data has invalid sizes"),
        (dict(trunk_count=1), ValueError, "Vulkan microwave vegetation/trunk data has invalid sizes"),
        (dict(material_map=np.zeros(0, np.int32)), ValueError,
         "Vulkan microwave material map does not cover scene materials"),
    ]
    for over, kind, text in cases:
        with pytest.raises(kind, match=re.escape(text)):
            run(s, over.pop("origins", o), over.pop("directions", d), False, **over)
    unbuilt = scene(vk_make)
    unbuilt.add_instance(0, 1.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=re.escape("meshes or instances were added after the last build, which its structures do not hold: call build()")):
        run(unbuilt, o, d, False)


def built(s):
    """Scene s built with one band and three materials (ground, trunks, crowns)."""
    s.set_num_bands(1)
    for _ in range(3):
        s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.0, 0.0, 1.0]))
    s.build()
    return s


def stand(vk_make, world):
    """Six trees (a trunk prism, material 1, under a crown, material 2) turned about z, scaled, one leaning on a
    tilted axis and one stretched upwards, over a ground (material 0); `world`: each placed tree given as world
    meshes instead (the corners placed in float64, rounded once). The crowns' 122,880 placed triangles are too many
    to copy into world space: they are traced as instances; the trunks and the ground as world-space copies."""
    rng = np.random.default_rng(5)
    trunk = vx.make_cylinder(0.3, 3.0, 6)
    crown = vx.make_sphere(1.5, np.float32([0.0, 0.0, 4.0]), 5)
    parts = [(trunk["vertices"], trunk["indices"], 1), (crown["vertices"], crown["indices"], 2)]
    s = vk_make()
    ground, t = scenes.square(12.0, 0.0)
    s.add_instance(s.add_mesh(ground, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    ids = [] if world else [s.add_mesh(v, np.zeros((0, 3), np.float32), t, m) for v, t, m in parts]
    for k in range(6):
        turn = scenes._rot_z(rng.uniform(0, 2 * np.pi)) * rng.uniform(0.7, 1.3)
        if k == 5:
            turn = turn @ scenes._rot_x(0.3)
        if k == 4:
            turn = turn @ np.diag([1.0, 1.0, 1.4])
        at = np.array([rng.uniform(-8, 8), rng.uniform(-8, 8), 0.0])
        xf = np.hstack([turn, at[:, None]]).astype(np.float32)
        for j, (v, t, m) in enumerate(parts):
            if world:
                placed = v.astype(np.float64) @ xf[:, :3].astype(np.float64).T + xf[:, 3].astype(np.float64)
                s.add_instance(s.add_mesh(placed.astype(np.float32), np.zeros((0, 3), np.float32), t, m), 0.0, 0.0, 0.0)
            else:
                s.add_instance_xform(ids[j], xf)
    return built(s)


def stand_rays(n=400, seed=9):
    """Rays from 20 m up at 20 to 60 degrees incidence, from every side, to ground points over the stand."""
    rng = np.random.default_rng(seed)
    theta, phi = np.radians(rng.uniform(20, 60, n)), rng.uniform(0, 2 * np.pi, n)
    d = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), -np.cos(theta)])
    target = np.column_stack([rng.uniform(-9, 9, (n, 2)), np.zeros(n)])
    o = target - d * (20.0 / np.cos(theta))[:, None]
    return (np.column_stack([o, np.ones(n)]).astype(np.float32),
            np.column_stack([d, np.zeros(n)]).astype(np.float32))


def stand_runs(s):
    o, d = stand_rays()
    trunk = np.append(TRUNK, F).astype(np.float32)
    veg = np.array([[0.2, 0.1, 300.0, 0, 0, 0, 0, 0]], np.float32)
    kw = dict(trunks=trunk[None], veg=veg, material_map=(0, 2, 1), tau=0.02)
    return run(s, o, d, False, **kw), run(s, o, d, True, **kw)


def test_turned_instances_read_as_the_world_meshes_they_place(vk_make, monkeypatch):
    """A stand of turned, scaled and leaning trees, each hit placed by its instance's transform in the program,
    gives what the same trees given as world meshes give (to the rounding of placing a corner; no random numbers
    here); the scene rows spread over many small chunks read as one table, bit for bit."""
    inst = stand_runs(stand(vk_make, world=False))
    world = stand_runs(stand(vk_make, world=True))
    for a, b in zip(inst, world):
        assert np.count_nonzero(a[:, 0]) > 300
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6 * np.abs(b).max())
    passive, active = inst
    # Rays meet soil, trunks and crowns: the passive values are not all one kind's.
    assert len(np.unique(np.round(passive[:, 0], 1))) > 20 and np.count_nonzero(active[:, 0]) > 100
    monkeypatch.setenv("VEXA_VULKAN_ROW_CHUNK_BYTES", "64")  # four rows a chunk: hundreds of chunks each table
    split = stand_runs(stand(vk_make, world=False))
    for a, b in zip(inst, split):
        assert np.array_equal(a, b)


def crowns(vk_make, centres):
    """Crowns of 20,480 triangles (material 2, vegetation) at `centres` over a ground (material 0)."""
    s = vk_make()
    ground, t = scenes.square(200.0, 0.0)
    s.add_instance(s.add_mesh(ground, np.zeros((0, 3), np.float32), t, 0), 0.0, 0.0, 0.0)
    c = vx.make_sphere(2.0, np.float32([0.0, 0.0, 0.0]), 5)
    mesh = s.add_mesh(c["vertices"], c["normals"], c["indices"], 2)
    xf = np.zeros((len(centres), 3, 4), np.float32)
    xf[:, :, :3] = np.eye(3)
    xf[:, :, 3] = centres
    s.add_instances_xform(mesh, xf.reshape(-1, 12))
    return built(s)


def test_a_forest_past_any_placed_triangle_table_reads_as_its_crowns(vk_make):
    """2,025 crowns of 20,480 triangles: 41 million placed triangles, whose rows (80 bytes each) no storage buffer
    holds. Each ray down through a crown, passive and active, reads as through that crown standing alone."""
    g = (np.arange(45) - 22) * 5.0
    x, y = np.meshgrid(g, g)
    centres = np.column_stack([x.ravel(), y.ravel(), np.full(x.size, 4.0)]).astype(np.float32)
    forest = crowns(vk_make, centres)
    pick = np.random.default_rng(2).choice(len(centres), 16, replace=False)
    d = np.float32([[0.1, 0.05, -1.0, 0.0]])
    veg = np.array([[0.2, 0.1, 300.0, 0, 0, 0, 0, 0]], np.float32)
    kw = dict(veg=veg, material_map=(0, -1, 1))
    for active in (False, True):
        o = np.column_stack([centres[pick] + [-1.0, -0.5, 10.0], np.ones(len(pick))]).astype(np.float32)
        got = run(forest, o, np.repeat(d, len(pick), 0), active, **kw)
        alone = crowns(vk_make, np.float32([[0.0, 0.0, 4.0]]))
        want = run(alone, np.float32([[-1.0, -0.5, 14.0, 1.0]]), d, active, **kw)
        soil = run(alone, np.float32([[-1.0, -0.5, 14.0, 1.0]]), d, active, **kw | dict(material_map=(0, -1, -1)))
        assert not np.allclose(want, soil, rtol=1e-3)  # the crown attenuates
        np.testing.assert_allclose(got, np.repeat(want, len(pick), 0), rtol=1e-5)
