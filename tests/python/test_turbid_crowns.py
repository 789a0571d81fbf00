"""Crowns as users model a stand: meshes closed by position (make_sphere as returned), fine and turned spheres,
crowns placed by object_to_world, and optical boundaries wound inconsistently, on every lane."""
import functools

import numpy as np
import pytest

import vexa_gpu as vx
from scenes import box_mesh
from test_turbid_processes import LAD, radiation_contract
from turbid_shapes import (component, convex_signed_distance, description, icosphere, mesh_volume, place,
                           random_turn, sampling_config)

SUFFIX = {"cpu": "embree", "vulkan": "vulkan", "nvidia": "optix"}


@pytest.fixture
def lanes(vk_context, trace_shader, optix_context, ptx_dir):
    """Per lane: (scene maker, domain builder(scene, request, config) -> handle, process runner)."""
    from test_turbid_processes_vulkan import SAMPLER
    sim = vx.Simulator(optix_context, ptx_dir)

    def nvidia_scene():
        s = vx.SceneManager(optix_context)
        s.set_populate_primitive_soa(True)
        return s

    # Batches: the scene relations (the crowns' world geometry) come from the descriptions.
    # A list of requests is one batch of domains (a handle each).
    batches = {
        "cpu": lambda s, b: vx._build_turbid_domains_embree(s, b),
        "vulkan": lambda s, b: vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, b),
        "nvidia": lambda s, b: vx._build_turbid_domains_optix(optix_context, s, str(ptx_dir) + "/turbid_sampling.ptx", b)}

    def builder(lane):
        def build(s, r, c):
            handles = batches[lane](s, [dict(request=x, config=c) for x in (r if isinstance(r, list) else [r])])
            return handles if isinstance(r, list) else handles[0]
        return build
    builders = {lane: builder(lane) for lane in batches}

    def runner(lane, process, s, d, contract):
        fn = getattr(vx, f"_execute_turbid_{process}_{SUFFIX[lane]}")
        return fn(sim, s, d, contract) if lane == "nvidia" else fn(s, d, contract)

    makers = {"cpu": vx.EmbreeSceneManager, "vulkan": functools.partial(vx.VulkanSceneManager, vk_context, trace_shader),
              "nvidia": nvidia_scene}
    return {lane: (makers[lane], builders[lane], functools.partial(runner, lane)) for lane in makers}


def build(v, t, comps, budget=8, offsets=None):
    s = vx.EmbreeSceneManager()
    d = description(v, t, comps)
    if offsets is not None:
        d["component_vertex_offsets"], d["component_triangle_offsets"] = offsets
    return s, vx._build_turbid_domain_embree(s, d, sampling_config(budget=budget))


def turn(rng):
    """A random rotation times a random scale per axis (3 x 3)."""
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q @ np.diag(rng.uniform(0.5, 2.0, 3))


@pytest.mark.parametrize("subdivisions", [2, 3, 4, 5, 6])
@pytest.mark.parametrize("welded", [True, False])
def test_make_sphere_crowns_are_taken_at_any_subdivision(subdivisions, welded):
    # Before: as returned (every face its own corners) "is open"; welded, subdivision 4 on "has an intersection or
    # overlap beyond the shared adjacent simplex" (float rounding of the pair test's hit points).
    if welded:
        v, t = icosphere(2.0, subdivisions)
    else:
        m = vx.make_sphere(2.0, np.zeros(3, np.float32), subdivisions)
        v, t = m["vertices"].astype(np.float32), m["indices"].astype(np.uint32)
    s, h = build(v, t, [component(1, v)])
    pool = vx._debug_turbid_domain_samples_embree(s, h["domain_id"])
    # Leaf area = density x enclosed volume, whatever the vertex sharing.
    assert float(np.sum(pool["weight"], dtype=np.float64)) == pytest.approx(2.0 * mesh_volume(v, t), rel=1e-5)


def test_turned_and_scaled_fine_crowns_in_world_coordinates_are_all_taken():
    # 300 crowns of subdivision 3 turned and scaled at random and placed in world coordinates on a grid, far out,
    # each with its own slice: before, about 1.7 % were refused as self-intersecting.
    rng = np.random.default_rng(89)
    v0, t0 = icosphere(1.0, 3)
    vs, ts, comps = [], [], []
    for k in range(300):
        w = (v0.astype(np.float64) @ turn(rng).T + [5e4 + 6.0 * (k % 20), 3e4 + 6.0 * (k // 20), 10.0])
        w = w.astype(np.float32)
        ts.append(t0 + len(v0) * k)
        vs.append(w)
        comps.append(component(k + 1, w, component_id=1, medium_id=100 + k, geometry_id=1 + k))
    offsets = np.arange(301, dtype=np.uint64)
    s, h = build(np.concatenate(vs), np.concatenate(ts), comps, budget=4,
                 offsets=(len(v0) * offsets, len(t0) * offsets))
    assert h["owner_count"] == 300 and h["sample_count"] == 1200


@pytest.mark.parametrize("bounds", ["world", "object"])
def test_crowns_placed_by_object_to_world_match_the_same_crowns_given_in_world_coordinates(lanes, bounds):
    # One crown mesh placed four times (turned, scaled, one mirrored) with world bounds: before, "Turbid scene part
    # bounds do not match authoritative geometry"; with the mesh's own box as bounds, "Turbid component bounds do
    # not match closed triangle boundary". The leaf area of each placed crown is density x |det| x volume, and
    # its samples lie in the placed crown whichever bounds were given.
    rng = np.random.default_rng(7)
    v, t = icosphere(1.0, 3)
    placements = []
    for k in range(4):
        m = np.zeros((3, 4))
        m[:, :3] = turn(rng) * (-1 if k == 3 else 1)
        m[:, 3] = [4.0 * k, 1.0, 3.0]
        placements.append(m)
    comps = [component(k + 1, v, m, closed_orientation=-1 if k == 3 else 1) for k, m in enumerate(placements)]
    if bounds == "object":
        for c in comps:
            c["bounds_min"], c["bounds_max"] = v.min(axis=0).tolist(), v.max(axis=0).tolist()
    for lane, (make, build_domain, run) in lanes.items():
        s = make()
        box_v, box_t = box_mesh((-2.0, -2.0, 0.0), (16.0, 4.0, 6.0))
        s.add_instance(s.add_mesh(box_v, np.zeros((0, 3), np.float32), box_t, 0), 0.0, 0.0, 0.0)
        s.add_material(0, -1)
        s.set_num_bands(2)
        s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
        s.build()
        h = build_domain(s, description(v, t, comps), sampling_config(budget=16))
        groups = run("radiation_field", s, h["domain_id"], dict(
            radiation_contract(comps[0], rays_per_sample=1, max_depth=1),
            owners=[dict(radiation_contract(c)["owners"][0]) for c in comps]))["groups"]
        for g, m in zip(groups, placements):
            want = 2.0 * abs(np.linalg.det(m[:, :3])) * mesh_volume(v, t)
            assert g["leaf_area"] == pytest.approx(want, rel=1e-5), lane
        relations = getattr(vx, f"_debug_turbid_scene_relations_{SUFFIX[lane]}")(s)
        assert len(relations["parts"]) == len(placements), lane
        for part, m in zip(relations["parts"], placements):
            w = place(v, m)
            np.testing.assert_allclose(part["bounds_min"], w.min(axis=0), rtol=1e-6, atol=1e-6, err_msg=lane)
            np.testing.assert_allclose(part["bounds_max"], w.max(axis=0), rtol=1e-6, atol=1e-6, err_msg=lane)
        pool = getattr(vx, f"_debug_turbid_domain_samples_{SUFFIX[lane]}")(s, h["domain_id"])
        for k, m in enumerate(placements):
            # Back in the mesh's frame every sample lies inside the unit crown.
            p = pool["position"][pool["instance_id"] == k + 1].astype(np.float64)
            inverse = np.linalg.inv(m[:, :3])
            assert len(p) == 16 and np.all(convex_signed_distance(v, t, (p - m[:, 3]) @ inverse.T) < 1e-4), lane


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_inconsistently_wound_optical_crown_reads_as_the_consistent_one(lane, request):
    # A nadir image of a layer of leaves over the soil: a camera ray starts outside the layer, and the media it
    # is in are counted along it face by face. Before, with a third of the layer's faces (its bottom and top)
    # wound inward, the count read both crossings of the layer as entries and the BRF moved far outside its
    # standard error; a layer wound wholly inward read right. Wound consistently at build, it reads as the
    # consistently wound layer within 4 standard errors.
    from forward_scenes import turbid_layer_cells
    from test_medium_crossings import image_lane, nadir_brf
    make, image = image_lane(lane, request)
    (want, want_se), (got, got_se) = [nadir_brf(image(turbid_layer_cells("box", make_scene=make, wound_inward=f), 8))
                                      for f in (0.0, 4 / 12)]
    assert abs(got - want) <= 4 * np.hypot(got_se, want_se), (lane, got, want)


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_a_photo_from_inside_an_inconsistently_wound_crown_reads_as_from_inside_the_consistent_one(lane, request):
    # A camera inside a crown looking up under a uniform sky (a hemispherical photo in a canopy): each camera ray
    # learns the media it starts in by counting the faces it crosses on its way out, entries against exits. With
    # 30 % of the faces wound against their neighbours, before, a ray leaving through such a face counted an entry
    # and started outside the crown. Wound consistently at build, the image reads as the consistent crown's
    # within 4 standard errors.
    from scenes import look_along
    from test_medium_crossings import image_lane
    make, image = image_lane(lane, request)
    v, t = icosphere(2.0, 2)
    flip = np.random.default_rng(89).random(len(t)) < 0.3

    def photo(wound):
        s = make()
        s.set_num_bands(1)
        s.upload_spectral_params(np.float32([0.45, 0.45, 0.45, 1.0]))
        leaf = s.add_material(13, 0, [0.45, 0.45])
        tt = np.where(flip[:, None] & wound, t[:, ::-1], t).astype(np.int32)
        normals = (v / np.linalg.norm(v, axis=1)[:, None]).astype(np.float32)
        s.add_instance(s.add_mesh(v, normals, tt, leaf), 0.0, 0.0, 0.0)
        s.set_optical_turbid_media(np.float32([0.5]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
        s.set_sky(3)
        s.set_sensor(1, 16, 16, 1.0, 1.0, look_along((0.0, 0.0, 1.0), (0.1, -0.2, 0.3)), 90.0)
        s.build()
        r = image(s, 16)
        return float(r["payload"].mean()), float(np.sqrt(np.sum(r["standard_error"].astype(np.float64) ** 2))
                                                 / r["payload"].size)
    (want, want_se), (got, got_se) = photo(False), photo(True)
    assert 0.2 < want < 0.95, want  # the crown dims the sky, and scatters some of it back
    assert abs(got - want) <= 4 * np.hypot(got_se, want_se), (lane, got, want, want_se)


# Crowns of a stand by make_sphere subdivision: (subdivisions, crowns); half of each as make_sphere returns the
# mesh (every face its own corners), half welded.
STAND = [(2, 400), (3, 300), (4, 200), (5, 80), (6, 20)]


@pytest.mark.parametrize("lane", ["cpu", "vulkan", "nvidia"])
def test_a_stand_of_turned_make_sphere_crowns_runs_the_whole_chain(lanes, lane):
    # 1,000 crowns of make_sphere meshes at subdivisions 2 to 6, as returned and welded, each placed by
    # object_to_world turned and scaled at random, one domain per mesh: none is refused, and every step of the
    # chain (domain, radiation, static physiology, energy balance, aggregation, field) runs. Each crown's leaf area
    # is density x |det| x the mesh's volume.
    from test_turbid_processes import energy_contract, physiology_contract
    make, build_domain, run = lanes[lane]
    rng = np.random.default_rng(1000)
    s = make()
    s.add_material(0, -1)
    s.set_num_bands(2)
    requests, comps, placements = [], [], []
    for sub, count in STAND:
        for welded in (False, True):
            m = vx.make_sphere(1.0, np.zeros(3, np.float32), sub)
            v, t = (icosphere(1.0, sub) if welded
                    else (m["vertices"].astype(np.float32), m["indices"].astype(np.uint32)))
            mesh = s.add_mesh(v, m["normals"].astype(np.float32) if not welded else
                              (v / np.linalg.norm(v, axis=1)[:, None]).astype(np.float32), t.astype(np.int32), 0)
            mine = []
            for _ in range(count // 2):
                k = len(comps) + len(mine)
                x = np.zeros((3, 4))
                x[:, :3] = random_turn(rng, 0.6, 1.4)
                x[:, 3] = [4.0 * (k % 32), 4.0 * (k // 32), 3.0]
                s.add_instances_xform(mesh, x.reshape(1, 12))
                mine.append(component(k + 1, v, x))
                placements.append((x, mesh_volume(v, t)))
            comps += mine
            requests.append(description(v, t, mine, domain_key=len(requests) + 1))
    s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    s.build()
    handles = build_domain(s, requests, sampling_config(budget=2))
    assert [h["owner_count"] for h in handles] == [n // 2 for _, n in STAND for _ in (0, 1)]
    total = 0.0
    for h, r in zip(handles, requests):
        owners = [dict(radiation_contract(c)["owners"][0], transport_instance_id=c["instance_id"] - 1)
                  for c in r["components"]]
        rad = run("radiation_field", s, h["domain_id"],
                  dict(radiation_contract(r["components"][0], rays_per_sample=1, max_depth=2), owners=owners))
        for g in rad["groups"]:
            x, volume = placements[g["instance_id"] - 1]
            assert g["leaf_area"] == pytest.approx(2.0 * abs(np.linalg.det(x[:, :3])) * volume, rel=1e-4), lane
            total += g["leaf_area"]
        phys = run("static_physiology", s, h["domain_id"], dict(
            physiology_contract(rad["state_token"]), owners=physiology_contract(rad["state_token"])["owners"] * len(owners)))
        eb = energy_contract(phys["state_token"], rays_per_sample=1, max_depth=1, max_iterations=2)
        eb["owners"] = [dict(eb["owners"][0], transport_instance_id=o["transport_instance_id"]) for o in owners]
        energy = run("energy_balance", s, h["domain_id"], eb)
        assert energy["state_token"]["stage"] == "energy_balance", lane
    suffix = SUFFIX[lane]
    token = energy["state_token"]
    rows = getattr(vx, f"_aggregate_turbid_state_{suffix}")(s, token, ["temperature"], "components", None)
    assert len(rows["groups"]) == len(requests[-1]["components"]) and all(
        np.isfinite(g["fields"]["temperature"]["mean"]) for g in rows["groups"]), lane
    field = getattr(vx, f"_build_turbid_field_{suffix}")(s, token, {"source": "temperature", "direct": "temperature",
                                                                    "diffuse": "temperature"}, 1 << 26)
    assert field["domain_id"] == handles[-1]["domain_id"], lane
    assert total > 0.0


@pytest.mark.parametrize("first,second", [("bounds", "area"), ("area", "bounds")])
def test_owners_checked_side_by_side_report_the_first_faulty_owner(first, second):
    # A hundred crowns are placed and checked side by side; the error is still the first faulty owner's, as if
    # they were checked in order.
    texts = {"bounds": "Turbid component bounds do not match closed triangle boundary",
             "area": "Turbid target leaf area and sample weight must be finite, positive, and float-representable"}
    v, t = icosphere(1.0, 2)
    comps = [component(k + 1, v, np.hstack([np.eye(3), [[3.0 * k], [0.0], [0.0]]])) for k in range(100)]
    for k, fault in ((70, first), (80, second)):
        if fault == "bounds":
            comps[k]["bounds_max"] = [b + 0.5 for b in comps[k]["bounds_max"]]
        else:
            comps[k]["leaf_area_density"] = 1e38
    with pytest.raises((ValueError, OverflowError), match=texts[first]):
        build(v, t, comps)
