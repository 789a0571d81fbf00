"""Joint thermo-physiology on every lane: a primitive inside a Turbid medium (an opaque trunk inside a black crown)
starts its longwave walk in the media that enclose it. Its absorbed longwave equals an independent hemisphere
integral (Beer-Lambert through the crown to a uniform sky, in numpy) and the Turbid-leaf transport of the same trunk
points given the crown as their media; a leaf outside every medium keeps the sky's value. Primitives inside nine
nested media, whose media cannot be told, count as walks that cannot go on."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from scenes import box_mesh
from turbid_shapes import boxes_domain, sampling_config

SIGMA = 5.6703744e-8
T, SKY, LAD = 300.0, 40.0, 1.0  # everything at T, black leaves (G = 0.5), a cold uniform sky
CROWN = (-1.5, -1.5, 0.0, 1.5, 1.5, 3.0)
TRUNK = ((-0.2, -0.2, 0.5), (0.2, 0.2, 2.5))
LEAF_Z = 30.0  # a leaf square far above the crown, outside every medium
RAYS = 2048
# About five Monte Carlo standard errors of one trunk primitive's top face at RAYS rays (W m-2); the old centroid
# walk, which starts without the crown, reads 2 sigma T^4 = 918.6 against 697 to 774.
TOL = 15.0


def build(lane, fx, leaf=(0.0, 0.0, LEAF_Z), leaf_half=0.5, crowns=1, lad=LAD):
    """Trunk (instance 0, primitives 0-11), crown (instance 1, material 1 = medium 0, primitives 12-23), a leaf
    square centred at `leaf` (instance 2, primitives 24-25); the crown's one-owner Turbid domain. `crowns` > 1:
    as many crowns nested inside it, each 0.1 m inside the one around it (0.05 m in z), each its own medium
    (instances 3 on), all of leaf area density `lad`."""
    if lane == "cpu":
        s = vx.EmbreeSceneManager()
    elif lane == "vulkan":
        s = vx.VulkanSceneManager(fx("vk_context"), fx("trace_shader"))
    else:
        s = vx.SceneManager(fx("optix_context"))
        s.set_populate_primitive_soa(True)
    none = np.zeros((0, 3), np.float32)
    v, t = box_mesh(*TRUNK)
    s.add_instance(s.add_mesh(v, none, t, 0), 0.0, 0.0, 0.0)
    v, t = box_mesh(CROWN[:3], CROWN[3:])
    s.add_instance(s.add_mesh(v, none, t, 1), 0.0, 0.0, 0.0)
    g = vx.make_ground_plane(leaf_half, leaf_half)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), *leaf)
    for k in range(1, crowns):
        d = 0.1 * k
        v, t = box_mesh((CROWN[0] + d, CROWN[1] + d, CROWN[2] + 0.5 * d),
                        (CROWN[3] - d, CROWN[4] - d, CROWN[5] - 0.5 * d))
        s.add_instance(s.add_mesh(v, none, t, 1 + k), 0.0, 0.0, 0.0)
    s.add_material(0, -1, [0.0])
    for _ in range(crowns):
        s.add_material(0, -1)
    s.set_optical_turbid_media(np.full(crowns, lad, np.float32), np.zeros(crowns, np.int32),
                               np.ones(crowns, np.int32), np.zeros(crowns, np.float32),
                               np.arange(-1, crowns, dtype=np.int32))
    s.set_num_bands(1)
    s.build()
    request, config = boxes_domain([CROWN], key=5, density=lad), sampling_config(budget=8)
    if lane == "cpu":
        d = vx._build_turbid_domains_embree(s, [dict(request=request, config=config)])[0]["domain_id"]
    elif lane == "vulkan":
        d = vx._build_turbid_domain_vulkan(fx("vk_context"), s, str(SHADER_DIR / "turbid_sampling.spv"), request,
                                           config)["domain_id"]
    else:
        ptx = str(pathlib.Path(fx("ptx_dir")) / "turbid_sampling.ptx")
        d = vx._build_turbid_domain_optix(fx("optix_context"), s, ptx, request, config)["domain_id"]
    return s, d


def joint_request(domain):
    """Every element prescribed at T with emissivity 1: the 12 trunk primitives, the leaf's first primitive, the
    crown's owner."""
    n = 14
    f = lambda v: np.full(n, v, np.float32)  # noqa: E731
    return {"stable_ids": np.arange(1, n + 1, dtype=np.uint64), "representation_codes": np.uint8([0] * 13 + [1]),
            "mode_codes": np.uint8([0] * n), "local_indices": np.int32(list(range(12)) + [24, 0]),
            "farquhar_indices": np.full(n, -1, np.int32), "areas": f(1.0), "dynamic": np.zeros(n, bool),
            "domain_ids": np.full(n, domain, np.uint64), "owner_ids": np.arange(n, dtype=np.uint64),
            "transport_medium_ids": np.int32([-1] * 13 + [0]), "transport_instance_ids": np.int32([-1] * 13 + [1]),
            "terrain_primitive_indices": np.zeros(0, np.int32), "initial_temperature": f(T),
            "initial_temperature_sunlit": f(T), "initial_temperature_shaded": f(T), "sunlit_fraction": f(0.5),
            "emissivity": f(1.0), "sidedness": f(2.0), "sensible_derivative": f(25.0), "latent_coefficient": f(0.0),
            "ground_heat": f(0.0), "absorbed_shortwave": f(0.0), "absorbed_shortwave_sunlit": f(0.0),
            "absorbed_shortwave_shaded": f(0.0), "apar": f(0.0), "apar_sunlit": f(0.0), "apar_shaded": f(0.0),
            "leaf_width": f(0.05), "stomata_sides": f(1.0), "vcmax25": f(60.0), "jmax25": f(100.0), "rd25": f(1.0),
            "ball_berry_slope": f(9.0), "ball_berry_intercept": f(0.01), "quantum_yield": f(0.0),
            "max_iterations": 3, "convergence_tolerance": 0.01, "energy_tolerance": 0.5, "physiology_tolerance": 0.01,
            "damping": 1.0, "microclimate": {"air_temperature": T, "co2": 400.0, "relative_humidity": 0.5,
                                             "pressure": 101.325, "wind_speed": 1.0},
            "vapor_pressure": 1500.0, "sky_lw_radiance": SKY, "rays_per_element": RAYS, "max_depth": 4}


def trunk_points():
    v, t = box_mesh(*TRUNK)
    tri = v[t].astype(np.float64)
    n = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    return tri.mean(axis=1), n / np.linalg.norm(n, axis=1, keepdims=True)


def hemisphere_reference(points, normals, n=200_000, seed=7):
    """Irradiance on both faces of each trunk primitive: the outer face sees the sky through the crown's leaves
    (path to the crown's boundary, transmittance exp(-G LAD path), black leaves at T elsewhere); the inner face sees
    the trunk's inside at T."""
    rng = np.random.default_rng(seed)
    lo, hi = np.array(CROWN[:3]), np.array(CROWN[3:])
    B = SIGMA * T**4
    out = []
    for p, nr in zip(points, normals):
        u1, u2 = rng.random(n), rng.random(n)
        r, phi = np.sqrt(u2), 2 * np.pi * u1
        a = np.cross(nr, [0.0, 0.0, 1.0] if abs(nr[2]) < 0.9 else [1.0, 0.0, 0.0])
        a /= np.linalg.norm(a)
        b = np.cross(nr, a)
        d = (r * np.cos(phi))[:, None] * a + (r * np.sin(phi))[:, None] * b + np.sqrt(1 - u2)[:, None] * nr
        with np.errstate(divide="ignore", invalid="ignore"):
            path = np.where(d > 0, (hi - p) / d, np.where(d < 0, (lo - p) / d, np.inf)).min(axis=1)
        tr = np.exp(-0.5 * LAD * path)
        out.append(np.pi * np.mean(SKY * tr + B / np.pi * (1 - tr)) + B)
    return np.array(out)


def joint(lane, fx, s, d):
    if lane == "cpu":
        return vx._execute_joint_thermo_physiology_embree(s, joint_request(d))
    if lane == "vulkan":
        return vx._execute_joint_thermo_physiology_vulkan(s, joint_request(d))
    return vx._execute_joint_thermo_physiology_optix(vx.Simulator(fx("optix_context"), fx("ptx_dir")), s,
                                                     joint_request(d))


def leaf_transport(lane, fx, s, args):
    """The Turbid-leaf transport on `lane`."""
    if lane == "cpu":
        return vx.run_turbid_leaf_rrt_cpu(s, **args)
    if lane == "vulkan":
        return s.run_turbid_leaf_rrt_gpu(**args)
    return vx.Simulator(fx("optix_context"), fx("ptx_dir")).run_turbid_leaf_rrt(s, **args)


def direct(lane, fx, s, points, normals):
    """The Turbid-leaf transport of the trunk points, each naming no medium of its own (a point on a surface) and
    the crown as the media around it, with the scene at T."""
    n, I = len(points), s.num_instances()
    s.set_primitive_temperatures(np.full(s.n_primitives(), T, np.float32))
    s.set_primitive_emissivities(np.ones(s.n_primitives(), np.float32))
    lw = np.zeros(I, np.float32)
    lw[1] = SIGMA * T**4 / np.pi
    zero = np.zeros((1, 1), np.float32)
    args = dict(positions=points.astype(np.float32), normals=normals.astype(np.float32),
                medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
                active_medium_offsets=np.arange(n + 1, dtype=np.int32), active_medium_ids=np.zeros(n, np.int32),
                active_instance_ids=np.ones(n, np.int32), n_bands=1, rays_per_sample=RAYS, max_depth=4,
                sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.float32([SKY]),
                medium_reflectance=zero, medium_back_reflectance=zero, medium_transmittance=zero, thermal_mode=True,
                instance_lw_radiance=lw, instance_emissivity=np.ones(I, np.float32), sun_dir_x=0.0, sun_dir_y=0.0,
                sun_dir_z=1.0)
    top, bottom = leaf_transport(lane, fx, s, args)["payload"][:2]
    return np.asarray(top)[0] + np.asarray(bottom)[0]


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
@pytest.mark.long
def test_trunk_inside_a_crown_starts_in_the_crown(lane, request):
    fx = request.getfixturevalue
    s, d = build(lane, fx)
    out = joint(lane, fx, s, d)
    assert out["converged"]
    lw = np.asarray(out["absorbed_longwave"])
    points, normals = trunk_points()
    ref = hemisphere_reference(points, normals)
    np.testing.assert_allclose(lw[:12], ref, atol=TOL)
    # The leaf far above the crown, outside every medium: the sky on both faces but for the crown's few
    # thousandths of the lower hemisphere (at most 1.5 W m-2 more).
    assert lw[12] == pytest.approx(2 * np.pi * SKY, abs=4.0)
    np.testing.assert_allclose(direct(lane, fx, s, points, normals), lw[:12], atol=TOL)


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_a_square_on_the_crowns_bottom_face_is_inside_above_and_outside_below(lane, request):
    # A soil patch under a crown that rests on it: the square's top face looks up through the crown, its bottom face
    # down at the open sky. Before, both faces started in the media found at the centroid itself, on the face: the
    # bottom face walked inside the crown to no exit and read the crown's emission (585 W m-2 against 484 for a
    # square at the origin). Far from the trunk, which the reference leaves out.
    fx = request.getfixturevalue
    corner = np.array([1.1, 1.1, 0.0])
    s, d = build(lane, fx, leaf=tuple(corner), leaf_half=0.2)
    out = joint(lane, fx, s, d)
    lw = np.asarray(out["absorbed_longwave"])
    g = vx.make_ground_plane(0.2, 0.2)
    p = (np.asarray(g["vertices"])[np.asarray(g["indices"])[0]].mean(axis=0) + corner)[None, :]
    up, down = np.array([[0.0, 0.0, 1.0]]), np.array([[0.0, 0.0, -1.0]])
    B = SIGMA * T**4
    ref = hemisphere_reference(p, up)[0] + hemisphere_reference(p, down)[0] - 2 * B
    assert lw[12] == pytest.approx(ref, abs=TOL)


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_centroids_in_nine_media_are_counted_as_walks_that_cannot_go_on(lane, request):
    # The trunk inside nine nested crowns of dense black leaves (LAD 10^4), the leaf square inside the trunk: no
    # centroid's media can be told (a set holds 8), so each face of the 14 primitives starts in none and counts
    # once as a walk that cannot go on: 28. No walk of theirs stops after that: those leaving the trunk end on a
    # leaf of the first crown they cross, the others on the trunk's black inside.
    fx = request.getfixturevalue
    s, d = build(lane, fx, leaf=(0.0, 0.0, 1.5), leaf_half=0.1, crowns=9, lad=1e4)
    req = dict(joint_request(d), rays_per_element=64, max_iterations=1)
    with pytest.warns(RuntimeWarning, match="28 walks ended where they could not go on"):
        if lane == "cpu":
            out = vx._execute_joint_thermo_physiology_embree(s, req)
        elif lane == "vulkan":
            out = vx._execute_joint_thermo_physiology_vulkan(s, req)
        else:
            out = vx._execute_joint_thermo_physiology_optix(vx.Simulator(fx("optix_context"), fx("ptx_dir")), s, req)
    assert out["stopped_walks"] == 28


@pytest.mark.parametrize("lane", ["vulkan", "nvidia"])
def test_surfaces_read_their_own_primitives_temperatures(lane, request):
    # Points inside a clear crown under a square (instance 2, primitives 24-25) at 250 K, the trunk at 300 K and
    # the crown's faces at 0 K: the longwave from above is the square's, as the CPU lane reads it. Before: the
    # Vulkan Turbid-leaf transport took an instance's first primitive from the word holding its crown, so the square
    # read primitives 2-3 (the trunk's, 300 K): 2.1 times its emission.
    fx = request.getfixturevalue
    temps = np.float32([300.0] * 12 + [0.0] * 12 + [250.0] * 2)
    points = np.float32([[x, y, 2.9] for x in (-1.0, 0.0, 1.0) for y in (-1.0, 1.0)])
    out = {}
    for name in ("cpu", lane):
        s, _ = build(name, fx, leaf=(0.0, 0.0, 3.2), leaf_half=2.0, lad=1e-6)
        n, I = len(points), s.num_instances()
        s.set_primitive_temperatures(temps)
        s.set_primitive_emissivities(np.ones(s.n_primitives(), np.float32))
        zero = np.zeros((1, 1), np.float32)
        args = dict(positions=points, normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
                    medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
                    active_medium_offsets=np.arange(n + 1, dtype=np.int32), active_medium_ids=np.zeros(n, np.int32),
                    active_instance_ids=np.ones(n, np.int32), n_bands=1, rays_per_sample=RAYS, max_depth=1,
                    sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.zeros(1, np.float32),
                    medium_reflectance=zero, medium_back_reflectance=zero, medium_transmittance=zero,
                    thermal_mode=True, instance_lw_radiance=np.zeros(I, np.float32),
                    instance_emissivity=np.ones(I, np.float32), sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
        out[name] = np.asarray(leaf_transport(name, fx, s, args)["payload"][0], np.float64).ravel()
    cpu, got = out["cpu"], out[lane]
    square = SIGMA * 250.0**4
    assert np.all(cpu > 0.4 * square) and np.all(cpu < square), cpu
    assert np.all(np.abs(got - cpu) <= 0.05 * cpu), (got, cpu)
