"""Joint thermo-physiology solve on the CPU lane (_execute_joint_thermo_physiology_embree): convergence on leaf
meshes plus a Turbid owner, per-element energy closure and the leaf model's fluxes recomputed here, longwave of an
isolated leaf, write-back only on convergence, request reading and refusals."""
import numpy as np
import pytest

import vexa_gpu as vx
from scenes import box_mesh
from turbid_shapes import boxes_domain, sampling_config

SIGMA = 5.6703744e-8
AIR, VAPOR, SKY = 298.0, 1500.0, 120.0


def leaf_scene(turbid=True, build=True):
    """Two horizontal leaf squares (primitives 0-3, material 0) and, with `turbid`, a Turbid box (instance 2,
    material 1 mapped to optical medium 0) with its one-component Turbid domain."""
    s = vx.EmbreeSceneManager()
    g = vx.make_ground_plane(0.5, 0.5)
    leaf = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    s.add_instance(leaf, 0.0, 0.0, 3.0)
    s.add_instance(leaf, 3.0, 0.0, 2.5)
    s.add_material(0, -1, [0.1])
    domain = None
    if turbid:
        v, t = box_mesh((5.0, 5.0, 0.0), (6.0, 6.0, 1.0))
        s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, 1))
        s.add_material(0, -1)
        s.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([-1, 0]))
    s.set_num_bands(1)
    if build:
        s.build()
    if turbid:
        request = boxes_domain([(5.0, 5.0, 0.0, 6.0, 6.0, 1.0)], key=9, density=1.5)
        domain = vx._build_turbid_domains_embree(s, [dict(request=request, config=sampling_config(budget=24))])[0]["domain_id"]
    return s, domain


def joint_request(domain=None, **over):
    # Elements: mesh energy balance (prim 0), mesh Farquhar (prim 2), prescribed mesh (prim 1), Turbid owner 0.
    rep, mode, local, rows, dyn = [0, 0, 0], [1, 3, 0], [0, 2, 1], [-1, 1, -1], [1, 1, 0]
    if domain is not None:
        rep, mode, local, rows, dyn = rep + [1], mode + [1], local + [0], rows + [-1], dyn + [1]
    n = len(rep)
    f = lambda v: np.full(n, v, np.float32)  # noqa: E731
    r = {"stable_ids": np.arange(1, n + 1, dtype=np.uint64), "representation_codes": np.uint8(rep),
         "mode_codes": np.uint8(mode), "local_indices": np.int32(local), "farquhar_indices": np.int32(rows),
         "areas": f(0.5), "dynamic": np.array(dyn, bool), "domain_ids": np.full(n, domain or 0, np.uint64),
         "owner_ids": np.arange(n, dtype=np.uint64), "transport_medium_ids": np.int32([-1] * 3 + [0] * (n - 3)),
         "transport_instance_ids": np.int32([-1] * 3 + [2] * (n - 3)),
         "terrain_primitive_indices": np.zeros(0, np.int32), "initial_temperature": f(300.0),
         "initial_temperature_sunlit": f(300.0), "initial_temperature_shaded": f(300.0), "sunlit_fraction": f(0.6),
         "emissivity": f(0.96), "sidedness": f(2.0), "sensible_derivative": f(25.0), "latent_coefficient": f(0.02),
         "ground_heat": f(0.0), "absorbed_shortwave": f(300.0), "absorbed_shortwave_sunlit": f(400.0),
         "absorbed_shortwave_shaded": f(150.0), "apar": f(900.0), "apar_sunlit": f(1200.0), "apar_shaded": f(400.0),
         "leaf_width": f(0.05), "stomata_sides": f(1.0), "vcmax25": f(60.0), "jmax25": f(100.0), "rd25": f(1.0),
         "ball_berry_slope": f(9.0), "ball_berry_intercept": f(0.01), "quantum_yield": f(0.0),
         "max_iterations": 80, "convergence_tolerance": 0.01, "energy_tolerance": 0.5, "physiology_tolerance": 0.01,
         "damping": 0.8, "microclimate": {"air_temperature": AIR, "co2": 400.0, "relative_humidity": 0.6,
                                          "pressure": 101.325, "wind_speed": 1.5},
         "vapor_pressure": VAPOR, "sky_lw_radiance": SKY, "rays_per_element": 16, "max_depth": 4}
    r.update(over)
    return r


def es(T):
    return 610.78 * np.exp(17.27 * (T - 273.15) / (T - 273.15 + 237.3))


def test_joint_solve_converges_and_every_element_closes():
    s, d = leaf_scene()
    req = joint_request(d)
    out = vx._execute_joint_thermo_physiology_embree(s, req)
    assert out["converged"] and 1 < out["iterations"] < 80
    assert list(out)[:5] == ["backend", "workflow", "executor", "native", "temperature"]  # no walk ended
    assert (out["backend"], out["workflow"], out["executor"]) == ("embree", "joint_thermo_physiology",
                                                                  "embree.cpp.joint_thermo_physiology")
    assert "residency" not in out and list(out)[-2:] == ["mesh", "turbid"]
    assert out["max_temperature_change"] <= 0.01 and out["max_energy_residual"] <= 0.5
    for side in ("sunlit", "shaded"):
        residual = out["net_radiation_" + side] - out["sensible_heat_" + side] - out["latent_heat_" + side]
        dynamic = req["dynamic"]
        assert np.all(np.abs(residual[dynamic]) <= 0.5)
    # Fixed-coefficient elements (0 and the Turbid owner): the leaf model's fluxes from the solved temperatures.
    lw = out["absorbed_longwave"]
    sw = {"sunlit": 400.0, "shaded": 150.0}
    for i in (0, 3):
        for side in ("sunlit", "shaded"):
            T = float(out["temperature_" + side][i])
            assert out["sensible_heat_" + side][i] == pytest.approx(25.0 * (T - AIR), abs=0.05)
            assert out["latent_heat_" + side][i] == pytest.approx(0.02 * (es(T) - VAPOR), abs=0.05)
            assert out["net_radiation_" + side][i] == pytest.approx(sw[side] + lw[i] - 2 * 0.96 * SIGMA * T**4, abs=0.5)
    # The prescribed element keeps its temperature; the Farquhar element assimilates.
    assert out["temperature"][2] == 300.0 and out["an"][1] > 0 and out["gs"][1] > 0
    assert out["turbid"]["absorbed_longwave_mean"] == pytest.approx(lw[3])
    assert out["mesh"]["absorbed_longwave_mean"] == pytest.approx(np.mean(lw[:3], dtype=np.float64), rel=1e-6)
    assert np.all(lw > 0)
    # Written back: every primitive of the scene carries the published temperatures and emissivities.
    temps = np.asarray(s.get_primitive_temperatures())
    assert len(temps) == 16 and temps[1] == pytest.approx(300.0) and temps[5] == pytest.approx(AIR)
    T0 = ((1 - 0.6) * out["temperature_shaded"][0] ** 4 + 0.6 * out["temperature_sunlit"][0] ** 4) ** 0.25
    assert temps[0] == pytest.approx(T0, rel=1e-5)
    assert np.asarray(s.get_primitive_emissivities())[0] == pytest.approx(0.96)


def test_settled_temperatures_do_not_converge_while_physiology_still_moves():
    # Loose temperature and energy tolerances settle at iteration 2 while the Farquhar leaf's An still moves by
    # about 4e-6 per iteration: with a physiology tolerance below that move the solve is not converged there.
    loose = dict(convergence_tolerance=1.0, energy_tolerance=20.0, max_iterations=2)
    s, d = leaf_scene()
    settled = vx._execute_joint_thermo_physiology_embree(s, joint_request(d, physiology_tolerance=1e6, **loose))
    assert settled["converged"] and settled["iterations"] == 2
    moving = settled["max_physiology_change"]
    assert 1e-7 < moving < 1e-4
    s, d = leaf_scene()
    out = vx._execute_joint_thermo_physiology_embree(s, joint_request(d, physiology_tolerance=moving / 2, **loose))
    assert out["max_temperature_change"] <= 1.0 and out["max_energy_residual"] <= 20.0
    assert out["max_physiology_change"] == moving and out["iterations"] == 2 and out["converged"] is False


def test_isolated_leaf_absorbs_the_sky_on_both_faces():
    s, _ = leaf_scene(turbid=False)
    out = vx._execute_joint_thermo_physiology_embree(s, joint_request(None, max_depth=1))
    # Nothing else above the 3 m leaf sees it from below except the sky: epsilon x 2 pi L_sky per face pair.
    assert out["absorbed_longwave"][0] == pytest.approx(0.96 * 2 * np.pi * SKY, rel=1e-5)


def test_non_converged_solve_leaves_the_scene_unchanged():
    s, d = leaf_scene()
    out = vx._execute_joint_thermo_physiology_embree(s, joint_request(d, max_iterations=2))
    assert not out["converged"] and out["iterations"] == 2
    assert list(s.get_primitive_temperatures()) == [] and list(s.get_primitive_emissivities()) == []
    # A failing request leaves it as well (a bad index fails in the first radiation step).
    with pytest.raises(ValueError, match="joint Mesh primitive index is outside the scene"):
        vx._execute_joint_thermo_physiology_embree(s, joint_request(d, local_indices=np.int32([0, 2, 99, 0])))
    assert list(s.get_primitive_temperatures()) == []
    before = np.ones(16, np.float32) * 280.0
    s.set_primitive_temperatures(before)
    vx._execute_joint_thermo_physiology_embree(s, joint_request(d, max_iterations=1))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), before)
    # After a converged solve, a later non-converged one keeps the converged state in the scene.
    assert vx._execute_joint_thermo_physiology_embree(s, joint_request(d))["converged"]
    converged = np.asarray(s.get_primitive_temperatures())
    assert not np.array_equal(converged, before)
    vx._execute_joint_thermo_physiology_embree(s, joint_request(d, max_iterations=1, damping=0.3))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), converged)


def test_prescribed_only_converges_at_once():
    s, _ = leaf_scene(turbid=False)
    req = joint_request(None, mode_codes=np.uint8([0, 0, 0]), dynamic=np.zeros(3, bool),
                        farquhar_indices=np.int32([-1, -1, -1]))
    out = vx._execute_joint_thermo_physiology_embree(s, req)
    assert out["converged"] and out["iterations"] == 1 and out["max_temperature_change"] == 0.0
    assert np.all(out["temperature"] == 300.0)


BAD = [
    (lambda r: r.pop("vapor_pressure"), KeyError, "vapor_pressure"),
    (lambda r: r["microclimate"].pop("pressure"), KeyError, "pressure"),
    (lambda r: r.update(areas=r["areas"][:-1]), ValueError, "areas must be a contiguous one-dimensional array"),
    (lambda r: r.update(areas=r["areas"].reshape(1, -1)), ValueError, "areas must be a contiguous one-dimensional array"),
    (lambda r: r.update(max_iterations=10.0), TypeError, "^max_iterations must be an integer"),
    (lambda r: r.update(farquhar_indices=np.int32([-1, -1, -1, -1])), ValueError, "farquhar element requires a model row"),
    (lambda r: r.update(farquhar_indices=np.int32([-1, 7, -1, -1])), ValueError,
     "joint element model row is outside the Farquhar parameter rows"),
    (lambda r: r.update(stable_ids=np.uint64([1, 2, 2, 4])), ValueError, "joint element stable_id must be unique"),
    (lambda r: r.update(damping=1.5), ValueError, "damping must be in \\(0, 1\\]"),
    (lambda r: r["microclimate"].update(relative_humidity=1.01), ValueError,
     "joint microclimate scalars are outside their domain"),
    (lambda r: r.update(vcmax25=np.float32([np.nan, 1, 1, 1])), ValueError, "joint physical arrays must be finite"),
    (lambda r: r.update(stable_ids=np.zeros(0, np.uint64)), ValueError, "joint elements must be a non-empty buffer"),
    (lambda r: r.update(local_indices=np.int32([0, 2, 1, 1])), ValueError, "joint Turbid owner index is invalid"),
    (lambda r: r.update(transport_instance_ids=np.int32([-1, -1, -1, 9])), ValueError,
     "joint Turbid transport instance is outside the scene"),
    (lambda r: r.update(transport_medium_ids=np.int32([-1, -1, -1, 3])), ValueError,
     "joint Turbid medium is outside the optical table"),
    (lambda r: r.update(domain_ids=np.uint64([0, 0, 0, 12345])), ValueError, "Stale TurbidDomain handle"),
]


@pytest.mark.parametrize("mutate,error,text", BAD)
def test_bad_requests(mutate, error, text):
    s, d = leaf_scene()
    req = joint_request(d)
    req["microclimate"] = dict(req["microclimate"])
    mutate(req)
    with pytest.raises(error, match=text):
        vx._execute_joint_thermo_physiology_embree(s, req)
    assert list(s.get_primitive_temperatures()) == []


def test_argument_match_and_unbuilt_scene():
    s, d = leaf_scene()
    for bad in ([], None, "x"):
        with pytest.raises(TypeError):
            vx._execute_joint_thermo_physiology_embree(s, bad)
    with pytest.raises(TypeError):
        vx._execute_joint_thermo_physiology_embree(s, request=joint_request(d))
    unbuilt, _ = leaf_scene(turbid=False, build=False)
    with pytest.raises(RuntimeError, match="Embree joint thermo-physiology requires a built scene"):
        vx._execute_joint_thermo_physiology_embree(unbuilt, joint_request(None))
    # An owner of a two-owner domain left out of the request.
    s2 = vx.EmbreeSceneManager()
    v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    s2.add_instance(s2.add_mesh(v, np.zeros((0, 3), np.float32), t, 0))
    s2.add_material(0, -1)
    s2.set_num_bands(1)
    s2.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    s2.build()
    two = boxes_domain([(0, 0, 0, 0.4, 1, 1), (0.5, 0, 0, 1, 1, 1)], key=4)
    d2 = vx._build_turbid_domains_embree(s2, [dict(request=two, config=sampling_config(budget=8))])[0]["domain_id"]
    one = {k: (v[:1] if isinstance(v, np.ndarray) and k != "terrain_primitive_indices" else v)
           for k, v in joint_request(d2).items()}
    one.update(representation_codes=np.uint8([1]), mode_codes=np.uint8([1]), local_indices=np.int32([0]),
               farquhar_indices=np.int32([-1]), dynamic=np.ones(1, bool), transport_medium_ids=np.int32([0]),
               transport_instance_ids=np.int32([0]))
    with pytest.raises(ValueError, match="joint request does not cover every resident Turbid owner"):
        vx._execute_joint_thermo_physiology_embree(s2, one)
