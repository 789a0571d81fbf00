"""Joint thermo-physiology solve on the NVIDIA lane (_execute_joint_thermo_physiology_optix, host provider): leaf
meshes plus one resident Turbid owner converge under the three tolerances with every element's energy balance
closed and agree with the CPU lane (same seeds, absorbed longwave within 4 Monte Carlo standard errors);
generations and counters, the scene's thermal inputs put back when not converged, and the refusals."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import box_mesh
from test_joint_thermo_physiology import AIR, SIGMA, VAPOR, es, joint_request, leaf_scene
from turbid_shapes import boxes_domain, sampling_config


@pytest.fixture(scope="module")
def sim(optix_context, ptx_dir):
    return vx.Simulator(optix_context, ptx_dir)


def joint_scene(ctx, ptx_dir, soa=True, build=True, domains=1):
    """The CPU test scene on the NVIDIA lane (per-primitive tables on) with its resident Turbid domains."""
    s = vx.SceneManager(ctx)
    if soa:
        s.set_populate_primitive_soa(True)
    g = vx.make_ground_plane(0.5, 0.5)
    leaf = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    s.add_instance(leaf, 0.0, 0.0, 3.0)
    s.add_instance(leaf, 3.0, 0.0, 2.5)
    s.add_material(0, -1, [0.1])
    v, t = box_mesh((5.0, 5.0, 0.0), (6.0, 6.0, 1.0))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 1))
    s.add_material(0, -1)
    s.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([-1, 0]))
    s.set_num_bands(1)
    if build:
        s.build()
    ids = []
    for k in range(domains):
        request = boxes_domain([(5.0, 5.0, 0.0, 6.0, 6.0, 1.0)], key=9 + k, density=1.5)
        ids.append(vx._build_turbid_domain_optix(ctx, s, str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx"), request,
                                                 sampling_config(budget=24))["domain_id"])
    return s, ids


@pytest.fixture
def nv(optix_context, ptx_dir):
    return lambda **kw: joint_scene(optix_context, ptx_dir, **kw)


def test_converges_closes_every_element_and_agrees_with_the_cpu_lane(sim, nv):
    s, (d,) = nv()
    req = joint_request(d)
    out = vx._execute_joint_thermo_physiology_optix(sim, s, req)
    c, cd = leaf_scene()
    ref = vx._execute_joint_thermo_physiology_embree(c, joint_request(cd))
    assert list(out) == list(ref) + ["residency"]
    assert (out["backend"], out["executor"]) == ("optix", "optix.cuda.joint_thermo_physiology")
    assert out["converged"] and 1 < out["iterations"] < 80
    assert out["max_temperature_change"] <= 0.01 and out["max_energy_residual"] <= 0.5
    assert out["max_physiology_change"] <= 0.01
    assert out["residency"] == dict(joint_generation=1, mesh_generation=1, turbid_generation=1,
                                    iteration_dispatches=out["iterations"], scalar_downloads=out["iterations"],
                                    element_downloads=0)
    dynamic = req["dynamic"]
    for side in ("sunlit", "shaded"):
        residual = out["net_radiation_" + side] - out["sensible_heat_" + side] - out["latent_heat_" + side]
        assert np.all(np.abs(residual[dynamic]) <= 0.5)
    lw = out["absorbed_longwave"]
    for i in (0, 3):
        for side, sw in (("sunlit", 400.0), ("shaded", 150.0)):
            T = float(out["temperature_" + side][i])
            assert out["sensible_heat_" + side][i] == pytest.approx(25.0 * (T - AIR), abs=0.05)
            assert out["latent_heat_" + side][i] == pytest.approx(0.02 * (es(T) - VAPOR), abs=0.05)
            assert out["net_radiation_" + side][i] == pytest.approx(sw + lw[i] - 2 * 0.96 * SIGMA * T**4, abs=0.5)
    # An R-ray estimate of a face's longwave (values in [0, x_max]) has variance at most x_max m / R.
    rays, x_max = req["rays_per_element"], 0.96 * 2 * np.pi * 600.0
    bound = 4 * np.sqrt(x_max * (lw + ref["absorbed_longwave"]) / rays) + 1e-4 * x_max
    assert np.all(np.abs(lw - ref["absorbed_longwave"]) <= bound)
    np.testing.assert_allclose(out["temperature"], ref["temperature"], atol=0.5)
    assert out["temperature"][2] == 300.0 and out["an"][1] > 0
    # Committed: the scene keeps the published thermal state; a second converged solve raises the generation.
    temps = np.asarray(s.get_primitive_temperatures())
    assert len(temps) == 16 and temps[1] == pytest.approx(300.0)
    again = vx._execute_joint_thermo_physiology_optix(sim, s, req)
    r = again["residency"]
    assert (r["joint_generation"], r["mesh_generation"], r["turbid_generation"]) == (2, 2, 2)
    assert r["iteration_dispatches"] == out["iterations"] + again["iterations"]


def test_not_converged_restores_the_scene_and_keeps_the_generation(sim, nv):
    s, (d,) = nv()
    out = vx._execute_joint_thermo_physiology_optix(sim, s, joint_request(d, max_iterations=2))
    assert not out["converged"] and out["iterations"] == 2
    assert out["residency"] == dict(joint_generation=0, mesh_generation=0, turbid_generation=0,
                                    iteration_dispatches=2, scalar_downloads=2, element_downloads=0)
    assert list(s.get_primitive_temperatures()) == []
    before = np.full(16, 280.0, np.float32)
    s.set_primitive_temperatures(before)
    done = vx._execute_joint_thermo_physiology_optix(sim, s, joint_request(d))
    assert done["converged"] and done["residency"]["iteration_dispatches"] == done["iterations"]
    converged = np.asarray(s.get_primitive_temperatures())
    assert not np.array_equal(converged, before)
    out = vx._execute_joint_thermo_physiology_optix(sim, s, joint_request(d, max_iterations=1, damping=0.3))
    r = out["residency"]
    assert r["joint_generation"] == 1 and r["iteration_dispatches"] == done["iterations"] + out["iterations"]
    np.testing.assert_array_equal(s.get_primitive_temperatures(), converged)
    # A failing request puts the scene back as well.
    with pytest.raises(ValueError, match="joint Mesh primitive index is outside the scene"):
        vx._execute_joint_thermo_physiology_optix(sim, s, joint_request(d, local_indices=np.int32([0, 2, 99, 0])))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), converged)


def test_refusals(sim, nv):
    s, (d, d2) = nv(domains=2)
    no_fallback = " No fallback was performed."
    two = joint_request(d, representation_codes=np.uint8([0, 0, 1, 1]), local_indices=np.int32([0, 2, 0, 0]),
                        domain_ids=np.uint64([d, d, d, d2]), transport_medium_ids=np.int32([-1, -1, 0, 0]),
                        transport_instance_ids=np.int32([-1, -1, 2, 2]))
    cases = [
        (joint_request(None), RuntimeError, "requires a resident Turbid domain."),
        (two, RuntimeError, "currently requires one resident Turbid domain."),
        (joint_request(d, representation_codes=np.uint8([2, 2, 0, 1]), terrain_primitive_indices=np.int32([0, 1])),
         ValueError, "accepts one terrain element."),
        (joint_request(d, transport_instance_ids=np.int32([-1, -1, -1, 7])), ValueError,
         "^OptiX joint Turbid instance is outside the scene$"),
    ]
    for request, error, text in cases:
        with pytest.raises(error, match=text.replace(".", r"\.") if not text.startswith("^") else text):
            vx._execute_joint_thermo_physiology_optix(sim, s, request)
    assert list(s.get_primitive_temperatures()) == []
    u, (ud,) = nv(build=False)
    with pytest.raises(RuntimeError, match="^OptiX joint_thermo_physiology requires a built scene." + no_fallback):
        vx._execute_joint_thermo_physiology_optix(sim, u, joint_request(ud))
    t, (td,) = nv(soa=False)
    with pytest.raises(RuntimeError, match="^OptiX joint_thermo_physiology requires resident instance lookup tables"):
        vx._execute_joint_thermo_physiology_optix(sim, t, joint_request(td))
    with pytest.raises(TypeError):
        vx._execute_joint_thermo_physiology_optix(sim, s, request=joint_request(d))


def enclosed_scene(s, lane, ctx=None, ptx_dir=None):
    """A leaf square (primitives 0-1) and a Turbid box (instance 1, medium 0) inside a closed box of walls facing
    in; the wall primitives keep the solve's seeds (air temperature, emissivity 0.96)."""
    if lane == "optix":
        s.set_populate_primitive_soa(True)
    g = vx.make_ground_plane(0.5, 0.5)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), -1.0, 0.0, 0.0)
    s.add_material(0, -1, [0.1])
    box = (0.5, -0.5, -0.5, 1.5, 0.5, 0.5)
    v, t = box_mesh(box[:3], box[3:])
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 1))
    s.add_material(0, -1)
    v, t = box_mesh((-3.0, -3.0, -3.0), (3.0, 3.0, 3.0))
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), np.ascontiguousarray(t[:, ::-1]), 2))
    s.add_material(0, -1)
    s.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                               np.int32([-1, 0, -1]))
    s.set_num_bands(1)
    s.build()
    request, config = boxes_domain([box], key=9, density=1.5), sampling_config(budget=32)
    if lane == "optix":
        return s, vx._build_turbid_domain_optix(ctx, s, str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx"), request,
                                                config)["domain_id"]
    return s, vx._build_turbid_domains_embree(s, [dict(request=request, config=config)])[0]["domain_id"]


def test_a_closed_isothermal_enclosure_gives_every_leaf_the_black_body_irradiance(sim, optix_context, ptx_dir):
    # Everything at 300 K inside closed walls: whatever the emissivities, each face receives sigma T^4 (Kirchhoff),
    # so a leaf of emissivity 0.96 absorbs 2 x 0.96 sigma T^4 and one in balance with no other flux stays at 300 K.
    # The walls emit 0.96 of a black body and reflect the rest: an estimate that counts their emission alone finds
    # 0.96 of the exact irradiance and a leaf 3 K colder. Tolerance 2%: the 1024-ray estimates of the two leaf
    # triangles, whose paths end stochastically at reflections.
    T, rays = 300.0, 1024

    def request(d):
        r = joint_request(d, rays_per_element=rays, sky_lw_radiance=0.0, max_iterations=3)
        # The two leaf triangles (one in balance), a wall triangle and the Turbid owner (instance 1), all but the
        # balancing leaf held at T.
        r.update(representation_codes=np.uint8([0, 0, 0, 1]), mode_codes=np.uint8([0, 1, 0, 0]),
                 local_indices=np.int32([0, 1, 14, 0]), farquhar_indices=np.int32([-1] * 4),
                 dynamic=np.array([False, True, False, False]), transport_instance_ids=np.int32([-1, -1, -1, 1]),
                 microclimate=dict(r["microclimate"], air_temperature=T))
        for key in ("initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded"):
            r[key] = np.full(4, T, np.float32)
        for key in ("absorbed_shortwave", "absorbed_shortwave_sunlit", "absorbed_shortwave_shaded",
                    "sensible_derivative", "latent_coefficient"):
            r[key] = np.zeros(4, np.float32)
        return r

    s, d = enclosed_scene(vx.SceneManager(optix_context), "optix", optix_context, ptx_dir)
    out = vx._execute_joint_thermo_physiology_optix(sim, s, request(d))
    c, cd = enclosed_scene(vx.EmbreeSceneManager(), "embree")
    ref = vx._execute_joint_thermo_physiology_embree(c, request(cd))
    exact = 2 * 0.96 * SIGMA * T**4
    np.testing.assert_allclose(out["absorbed_longwave"][:2], exact, rtol=0.02)
    np.testing.assert_allclose(out["absorbed_longwave"], ref["absorbed_longwave"], rtol=1e-4)
    assert abs(out["temperature"][1] - T) < 0.75 and out["temperature"][0] == T


def test_the_final_evaluation_closes_with_the_results_own_absorbed_longwave(sim, nv):
    # One damped update leaves the leaves far from balance, so the last transports see other temperatures than the
    # update's did; the final evaluation recomputes every flux with that longwave, temperatures kept. Energy-balance
    # elements (mesh and Turbid owner): each side's solved temperature follows from its sensible heat, and its net
    # radiation is its shortwave plus the element's reported absorbed longwave less its emission there.
    s, (d,) = nv()
    req = joint_request(d, max_iterations=1, damping=0.5)
    out = vx._execute_joint_thermo_physiology_optix(sim, s, req)
    assert not out["converged"] and out["iterations"] == 1
    lw = out["absorbed_longwave"].astype(np.float64)
    f = req["sunlit_fraction"].astype(np.float64)
    for i in (0, 3):
        net = {}
        for side, sw in (("sunlit", 400.0), ("shaded", 150.0)):
            T = AIR + out["sensible_heat_" + side][i] / 25.0
            net[side] = sw + lw[i] - 2 * 0.96 * SIGMA * T**4
            assert out["net_radiation_" + side][i] == pytest.approx(net[side], abs=0.02), (i, side)
        blend = f[i] * net["sunlit"] + (1 - f[i]) * net["shaded"]
        assert out["net_radiation"][i] == pytest.approx(blend, abs=0.02), i
