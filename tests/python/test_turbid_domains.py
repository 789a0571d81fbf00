"""Turbid domains on the CPU lane: lifecycle dictionaries and revisions, batch builds with scene relations,
extensions, the all-or-nothing commit under every injected fault stage, diagnostics and refusals."""
import numpy as np
import pytest

import vexa_gpu as vx
from turbid_shapes import boxes_domain as req
from turbid_shapes import sampling_config as cfg

A_BOX = (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)
B_BOX = (2.0, 0.0, 0.0, 3.0, 1.0, 1.0)
C_BOX = (4.0, 0.0, 0.0, 5.0, 1.0, 1.0)
LIFECYCLE_KEYS = ["domain_key", "domain_id", "domain_revision", "geometry_revision", "transport_revision",
                  "property_revision", "illumination_revision", "microclimate_revision", "sampling_revision",
                  "requested_sample_budget", "resident_sample_budget", "owner_count", "sample_count", "build_count",
                  "extension_count", "resident_revision", "backend", "workflow", "executor", "native", "residency"]
STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."


def domain_a(**kw):
    return req((A_BOX,), key=11, first_component=10, medium=100, **kw)


def domain_b():
    return req((B_BOX,), key=22, first_component=20, medium=200)


def domain_c():
    return req((C_BOX,), key=33, first_component=30, medium=300)


def element(request, config=None, **extra):
    return dict(request=request, config=config or cfg(), **extra)


def relations_for(*requests, revision=1):
    """Relations dictionary covering every component of the keyed requests, one part per component."""
    owners, parts, verts, tris = [], [], [], []
    base = 0
    for r in requests:
        vo, to = r["component_vertex_offsets"], r["component_triangle_offsets"]
        for i, c in enumerate(r["components"]):
            v = r["vertices"][vo[i]:vo[i + 1]]
            t = r["triangles"][to[i]:to[i + 1]] - int(vo[i]) + base
            owner = 5000 + c["medium_id"]
            owners.append(dict(owner_id=owner, instance_id=c["instance_id"], component_id=c["component_id"],
                               medium_id=c["medium_id"], domain_key=r["domain_key"]))
            lo, hi = v.min(axis=0), v.max(axis=0)
            parts.append(dict(part_id=owner + 1, owner_id=owner, medium_id=c["medium_id"],
                              alias_medium_id=2**64 - 1, domain_key=r["domain_key"], backend_instance_id=len(parts),
                              bounds_min=list(lo), bounds_max=list(hi), volume=float(np.prod(hi - lo)),
                              vertex_offset=base, vertex_count=len(v), triangle_offset=sum(len(x) for x in tris),
                              triangle_count=len(t)))
            verts.append(v)
            tris.append(t)
            base += len(v)
    empty3 = np.zeros((0, 3))
    return dict(contract_revision=1, relation_revision=revision, owners=owners, parts=parts,
                overlaps=np.zeros((0, 2), np.uint64), vertices=np.concatenate(verts) if verts else empty3,
                triangles=np.concatenate(tris) if tris else empty3)


def snapshot(s):
    """Everything the CPU lane shows of its domains."""
    res = vx._debug_turbid_residency_embree(s)
    ids = [r["domain_id"] for r in res["domains"]]
    return dict(residency=res, relations=vx._debug_turbid_scene_relations_embree(s),
                lifecycle={i: vx._turbid_domain_revisions_embree(s, i) for i in ids},
                samples={i: vx._debug_turbid_domain_samples_embree(s, i) for i in ids})


def assert_same(a, b, path="snapshot"):
    assert type(a) is type(b), path
    if isinstance(a, dict):
        assert list(a) == list(b), path
        for k in a:
            assert_same(a[k], b[k], f"{path}[{k!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{path}[{i}]")
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), path
    else:
        assert a == b, path


def two_domain_scene():
    s = vx.EmbreeSceneManager()
    vx._build_turbid_domains_embree(s, [element(domain_a()), element(domain_b())])
    return s


def test_lifecycle_dictionary_and_private_key():
    s = vx.EmbreeSceneManager()
    r = vx._build_turbid_domain_embree(s, req((A_BOX, B_BOX)), cfg())
    assert list(r) == LIFECYCLE_KEYS
    assert (r["backend"], r["workflow"], r["executor"], r["native"], r["residency"]) == (
        "embree", "_turbid_domain_lifecycle", "embree.cpp.turbid_domain", True, "embree.cpp.host")
    assert (r["owner_count"], r["sample_count"], r["build_count"], r["resident_revision"]) == (2, 32, 1, 1)
    # The private key follows component and geometry ids only: key 0 is the same as no key; order matters.
    moved = req((A_BOX, (2.0, 0.0, 0.0, 3.5, 1.0, 1.0)))
    moved["domain_key"] = 0
    again = vx._build_turbid_domain_embree(s, moved, cfg())
    assert (again["domain_key"], again["domain_id"], again["build_count"]) == (r["domain_key"], r["domain_id"], 2)
    swapped = req((A_BOX, B_BOX))
    c0, c1 = swapped["components"]
    for k in ("component_id", "geometry_id"):
        c0[k], c1[k] = c1[k], c0[k]
    other = vx._build_turbid_domain_embree(vx.EmbreeSceneManager(), swapped, cfg())
    assert other["domain_key"] != r["domain_key"]


def test_revision_table_of_single_builds():
    s = vx.EmbreeSceneManager()
    first = vx._build_turbid_domain_embree(s, domain_a(), cfg(budget=16))
    did = first["domain_id"]
    samples0 = vx._debug_turbid_domain_samples_embree(s, did)
    grown = dict(domain_a(), transport_revision=3)
    rows = [  # (change, request, config, expected lifecycle fields)
        ("identical", domain_a(), cfg(budget=16), dict(build_count=1, resident_revision=1, sampling_revision=1)),
        ("larger budget extends", domain_a(), cfg(budget=24),
         dict(extension_count=1, resident_revision=2, sampling_revision=2, requested_sample_budget=24,
              resident_sample_budget=24, sample_count=24)),
        ("smaller budget keeps samples", domain_a(), cfg(budget=8),
         dict(requested_sample_budget=8, resident_sample_budget=24, sample_count=24, resident_revision=2)),
        ("revisions only move up", grown, cfg(budget=8), dict(transport_revision=3, resident_revision=2)),
        ("lower transport ignored", domain_a(), cfg(budget=8), dict(transport_revision=3)),
        ("property ids patch samples", domain_a(property_ids=[1, 2, 3, 4]), cfg(budget=8),
         dict(resident_revision=3, build_count=1, sampling_revision=2)),
        ("orientation bins", dict(domain_a(property_ids=[1, 2, 3, 4]), sampling_revision=9), cfg(budget=8, theta=6),
         dict(sampling_revision=9, resident_revision=3)),
        ("seed redraws", domain_a(property_ids=[1, 2, 3, 4]), cfg(budget=8, seed=4, theta=6),
         dict(build_count=2, domain_revision=2, geometry_revision=1, sampling_revision=10, resident_revision=4,
              transport_revision=1, sample_count=8, resident_sample_budget=8)),
        ("geometry redraws", req(((0.0, 0.0, 0.0, 1.0, 1.0, 2.0),), key=11, property_ids=[1, 2, 3, 4]),
         cfg(budget=8, seed=4, theta=6),
         dict(build_count=3, domain_revision=3, geometry_revision=2, sampling_revision=11, resident_revision=5)),
    ]
    expected = dict(first)
    for change, request, config, moved in rows:
        expected.update(moved)
        got = vx._build_turbid_domain_embree(s, request, config)
        assert got == expected, change
        assert vx._turbid_domain_revisions_embree(s, did) == expected, change
        if change == "larger budget extends":
            grown_samples = vx._debug_turbid_domain_samples_embree(s, did)
            for key in ("sample_id", "position", "normal", "instance_id", "component_id", "medium_id"):
                assert np.array_equal(grown_samples[key][:16], samples0[key]), key
        if change == "property ids patch samples":
            assert (vx._debug_turbid_domain_samples_embree(s, did)["property_ids"] == [1, 2, 3, 4]).all()


def test_extension_keeps_prefix_per_owner_and_refuses_seed_and_stale_ids():
    s = vx.EmbreeSceneManager()
    d = vx._build_turbid_domain_embree(s, req((A_BOX, B_BOX), key=5), cfg(budget=8))
    before = vx._debug_turbid_domain_samples_embree(s, d["domain_id"])
    assert vx._extend_turbid_samples_embree(s, d["domain_id"], cfg(budget=8)) == d
    r = vx._extend_turbid_samples_embree(s, domain_id=d["domain_id"], config=cfg(budget=20))
    assert (r["extension_count"], r["resident_revision"], r["sample_count"]) == (1, 2, 40)
    after = vx._debug_turbid_domain_samples_embree(s, d["domain_id"])
    assert list(after["owner_offsets"]) == [0, 20, 40]
    for owner in range(2):
        old = slice(8 * owner, 8 * owner + 8)
        new = slice(20 * owner, 20 * owner + 8)
        for key in ("sample_id", "position", "normal", "medium_id"):
            assert np.array_equal(after[key][new], before[key][old])
    with pytest.raises(ValueError, match="^Changing the Turbid seed requires a domain rebuild$"):
        vx._extend_turbid_samples_embree(s, d["domain_id"], cfg(budget=30, seed=99))
    with pytest.raises(ValueError, match=f"^{STALE}"):
        vx._extend_turbid_samples_embree(vx.EmbreeSceneManager(), d["domain_id"], cfg(budget=30))
    with pytest.raises(ValueError, match=f"^{STALE}"):
        vx._turbid_domain_revisions_embree(vx.EmbreeSceneManager(), d["domain_id"])


OPERATIONS = {
    "batch": lambda s: vx._build_turbid_domains_embree(s, [element(domain_a(), cfg(seed=8)), element(domain_b())]),
    "single": lambda s: vx._build_turbid_domain_embree(s, domain_c(), cfg()),
    "extend": lambda s: vx._extend_turbid_samples_embree(
        s, vx._debug_turbid_residency_embree(s)["domains"][0]["domain_id"], cfg(budget=32)),
}


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("stage", ["packaging", "derived_prune_stage", "table_stage", "table_replace", "removal"])
def test_every_fault_stage_leaves_everything_as_before_and_the_retry_succeeds(stage, operation):
    s = two_domain_scene()
    before = snapshot(s)
    vx._set_turbid_commit_failure_embree(s, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Embree Turbid commit failure: {stage}$"):
        OPERATIONS[operation](s)
    assert_same(snapshot(s), before)
    OPERATIONS[operation](s)  # the stage fired once
    after = snapshot(s)
    assert after["residency"]["counters"]["commit_count"] == 2
    assert after["residency"]["counters"]["generation_count"] == 3


def test_disarmed_and_unreached_stages_do_not_fire():
    s = two_domain_scene()
    vx._set_turbid_commit_failure_embree(s, "table_stage")
    vx._set_turbid_commit_failure_embree(s, "")
    OPERATIONS["single"](s)
    vx._set_turbid_commit_failure_embree(s, "field_removal")
    OPERATIONS["single"](s)
    assert vx._debug_turbid_residency_embree(s)["counters"]["commit_count"] == 3


def test_batch_replaces_the_domain_set_and_keeps_committed_relations_in_force():
    s = vx.EmbreeSceneManager()
    a, b = vx._build_turbid_domains_embree(s, [element(domain_a()), element(domain_b())])
    rel = vx._debug_turbid_scene_relations_embree(s)
    assert [o["medium_id"] for o in rel["owners"]] == [100, 200]  # synthesized, ascending domain key
    assert [p["backend_instance_id"] for p in rel["parts"]] == [0, 1]
    assert all(p["alias_medium_id"] is None and p["shift"] == (0.0, 0.0, 0.0) for p in rel["parts"])
    res = vx._debug_turbid_residency_embree(s)
    assert [(r["domain_id"], r["resident_revision"], r["buffer_generation_id"]) for r in res["domains"]] == [
        (a["domain_id"], 1, 1), (b["domain_id"], 1, 2)]
    # The same batch again: rows and generations kept, only the commit counted.
    vx._build_turbid_domains_embree(s, [element(domain_a()), element(domain_b())])
    again = vx._debug_turbid_residency_embree(s)
    assert again["domains"] == res["domains"]
    assert again["counters"] == dict(res["counters"], commit_count=2)
    # Without relations the committed ones stay in force: A alone, or A, B and a new C, are not covered.
    for batch in ([element(domain_a())], [element(domain_a()), element(domain_b()), element(domain_c())]):
        with pytest.raises(ValueError, match="^Turbid domain/relation owner coverage mismatch$"):
            vx._build_turbid_domains_embree(s, batch)
    # New relations covering A only: B leaves the registry, the residency and the relations.
    (a2,) = vx._build_turbid_domains_embree(s, [element(domain_a())], relations_for(domain_a(), revision=1))
    assert a2["domain_id"] == a["domain_id"]
    assert [r["domain_id"] for r in vx._debug_turbid_residency_embree(s)["domains"]] == [a["domain_id"]]
    rel = vx._debug_turbid_scene_relations_embree(s)
    assert [o["owner_id"] for o in rel["owners"]] == [5100] and rel["relation_revision"] == 2
    with pytest.raises(ValueError, match=f"^{STALE}"):
        vx._turbid_domain_revisions_embree(s, b["domain_id"])
    # An empty batch with empty relations removes every domain.
    assert vx._build_turbid_domains_embree(s, [], relations_for()) == []
    assert vx._debug_turbid_residency_embree(s)["domains"] == []
    assert vx._debug_turbid_scene_relations_embree(s)["owners"] == []


def test_batch_order_relations_first_then_each_element():
    s = two_domain_scene()
    before = snapshot(s)
    # Relations of an element are installed before its description is read, and once per batch.
    with pytest.raises(ValueError, match="^Turbid scene relations must be supplied once per batch$"):
        vx._build_turbid_domains_embree(s, [element(domain_a()), element(domain_c(), scene_relations=relations_for())],
                                        scene_relations=relations_for())
    bad = relations_for(domain_a())
    bad["parts"][0]["volume"] = 2.0
    with pytest.raises(ValueError, match="^Turbid scene part volume does not match authoritative geometry$"):
        vx._build_turbid_domains_embree(s, [element(domain_a(), scene_relations=bad), dict(config=cfg())])
    assert_same(snapshot(s), before)
    # A new domain drawn by a failed batch used up its id.
    with pytest.raises(ValueError):
        vx._build_turbid_domains_embree(s, [element(domain_c()), element(domain_a())])
    c = vx._build_turbid_domain_embree(s, domain_c(), cfg())
    assert c["domain_id"] == max(before["lifecycle"]) + 2


def test_a_batch_naming_one_domain_twice_is_refused_before_anything_is_staged():
    s = two_domain_scene()
    before = snapshot(s)
    with pytest.raises(ValueError, match=r"^duplicate TurbidDomain in atomic commit: domain key 11 "):
        vx._build_turbid_domains_embree(s, [element(domain_a()), element(domain_b()),
                                            element(domain_a(), cfg(budget=32))])
    assert_same(snapshot(s), before)


def test_fresh_scene_diagnostics_preflight_and_exhaustion():
    s = vx.EmbreeSceneManager()
    assert vx._debug_turbid_residency_embree(s) == {"domains": [], "counters": dict.fromkeys(
        ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count"], 0)}
    assert vx._debug_turbid_scene_relations_embree(s) == {"relation_revision": 1, "owners": [], "parts": [],
                                                          "overlaps": []}
    assert vx.TURBID_MAX_SAMPLE_BUDGET == 4194303
    for budget in (0, 512):
        assert vx._preflight_turbid_sampling_embree(s, cfg(budget=budget)) == 4194303
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: ultra$"):
        vx._preflight_turbid_sampling_embree(scene=s, config=cfg(quality="ultra"))
    expected = {"last_id": 2**64 - 2, "first_exhausted": True, "second_exhausted": True, "reused": False}
    assert vx._test_turbid_domain_id_exhaustion() == expected
    assert vx._test_turbid_domain_id_exhaustion() == expected
    assert vx._build_turbid_domain_embree(s, domain_a(), cfg())["domain_id"] < 2**32


def test_ids_are_process_wide():
    first = vx._build_turbid_domain_embree(vx.EmbreeSceneManager(), domain_a(), cfg())["domain_id"]
    second = vx._build_turbid_domain_embree(vx.EmbreeSceneManager(), domain_a(), cfg())["domain_id"]
    assert second == first + 1


def _relations_with(**changes):
    r = relations_for(domain_a())
    r.update(changes)
    return r


def _part_with(**changes):
    r = relations_for(domain_a())
    r["parts"][0].update(changes)
    for k in [k for k, v in changes.items() if v is None]:
        del r["parts"][0][k]
    return r


REFUSALS = [
    ("config without quality", lambda s: vx._build_turbid_domain_embree(s, domain_a(), {"sample_budget": 1}),
     KeyError, "quality"),
    ("request and config swapped", lambda s: vx._build_turbid_domain_embree(s, cfg(), domain_a()), KeyError, "quality"),
    ("unknown quality", lambda s: vx._build_turbid_domain_embree(s, domain_a(), cfg(quality="ultra")), ValueError,
     "unknown Turbid sampling quality: ultra"),
    ("budget too large", lambda s: vx._build_turbid_domain_embree(s, domain_a(), cfg(budget=4194304)), OverflowError,
     "Turbid accepted sample budget exceeds the native candidate/index limit"),
    ("request without triangles", lambda s: vx._build_turbid_domain_embree(
        s, {k: v for k, v in domain_a().items() if k != "triangles"}, cfg()), ValueError,
     "Turbid sampling diagnostic requires components, vertices, and triangles"),
    ("batch element not a dict", lambda s: vx._build_turbid_domains_embree(s, [5]), TypeError, "element 0"),
    ("batch element without config", lambda s: vx._build_turbid_domains_embree(s, [dict(request=domain_a())]),
     KeyError, "config"),
    ("descriptions not a sequence", lambda s: vx._build_turbid_domains_embree(s, 5), TypeError, None),
    ("relations not a mapping", lambda s: vx._build_turbid_domains_embree(s, [], 5), TypeError, None),
    ("relations without owners", lambda s: vx._build_turbid_domains_embree(
        s, [], {k: v for k, v in relations_for().items() if k != "owners"}), KeyError, "owners"),
    ("owners not a sequence", lambda s: vx._build_turbid_domains_embree(s, [], _relations_with(owners=5)),
     TypeError, "owners"),
    ("owner entry not a dict", lambda s: vx._build_turbid_domains_embree(s, [], _relations_with(owners=[3])),
     TypeError, "owner"),
    ("owner id a float", lambda s: vx._build_turbid_domains_embree(
        s, [], _relations_with(owners=[dict(relations_for(domain_a())["owners"][0], owner_id=1.5)])),
     TypeError, "owner_id must be an integer"),
    ("overlaps a plain list", lambda s: vx._build_turbid_domains_embree(s, [], _relations_with(overlaps=[])),
     ValueError, r"Turbid global overlaps must have \[n,2\] shape"),
    ("vertices [n, 2]", lambda s: vx._build_turbid_domains_embree(s, [], _relations_with(vertices=np.zeros((3, 2)))),
     ValueError, r"Turbid scene relation geometry must have \[n,3\] shapes"),
    ("contract revision 2", lambda s: vx._build_turbid_domains_embree(s, [], _relations_with(contract_revision=2)),
     ValueError, "incompatible Turbid scene relation contract revision"),
    ("shift of four values", lambda s: vx._build_turbid_domains_embree(s, [], _part_with(shift=[0, 0, 0, 0])),
     ValueError, "shift must contain 3 values"),
    ("shift not a sequence", lambda s: vx._build_turbid_domains_embree(s, [], _part_with(shift=5.0)), TypeError,
     "shift must be a sequence"),
    ("part without bounds", lambda s: vx._build_turbid_domains_embree(
        s, [], _part_with(bounds_min=None, bounds_max=None)), ValueError, "invalid Turbid scene part bounds or shift"),
    ("relations lacking a component", lambda s: vx._build_turbid_domains_embree(
        s, [element(domain_a()), element(domain_b())], relations_for(domain_a())), ValueError,
     "Turbid domain/relation owner coverage mismatch"),
    ("domain id a float", lambda s: vx._turbid_domain_revisions_embree(s, 1.0), TypeError, None),
    ("domain id negative", lambda s: vx._debug_turbid_domain_samples_embree(s, -1), TypeError, None),
    ("scene None", lambda s: vx._debug_turbid_residency_embree(None), TypeError, None),
    ("unknown domain id", lambda s: vx._debug_turbid_domain_samples_embree(s, 2**64 - 1), ValueError, STALE),
]


@pytest.mark.parametrize("case,call,error,text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_requests_are_refused_and_change_nothing(case, call, error, text):
    s = two_domain_scene()
    before = snapshot(s)
    with pytest.raises(error, match=text):
        call(s)
    assert_same(snapshot(s), before)


def test_supplied_relations_with_a_periodic_alias_part():
    # One component whose boundary is a box and its periodic copy three units along x.
    d = req((A_BOX, (3.0, 0.0, 0.0, 4.0, 1.0, 1.0)), key=7)
    comp = dict(d["components"][0], bounds_max=[4.0, 1.0, 1.0])
    d.update(components=[comp], component_vertex_offsets=np.array([0, 16], np.uint64),
             component_triangle_offsets=np.array([0, 24], np.uint64))
    rel = relations_for(req((A_BOX,), key=7))
    alias = dict(rel["parts"][0], part_id=77, alias_medium_id=900, backend_instance_id=1, shift=[3.0, 0.0, 0.0],
                 bounds_min=[3.0, 0.0, 0.0], bounds_max=[4.0, 1.0, 1.0], vertex_offset=8, triangle_offset=12)
    rel.update(parts=rel["parts"] + [alias], vertices=d["vertices"], triangles=d["triangles"], relation_revision=4)
    s = vx.EmbreeSceneManager()
    vx._build_turbid_domains_embree(s, [element(d, scene_relations=rel)])
    out = vx._debug_turbid_scene_relations_embree(s)
    assert out["relation_revision"] == 4
    assert [(p["part_id"], p["alias_medium_id"], p["shift"], p["backend_instance_id"]) for p in out["parts"]] == [
        (5101, None, (0.0, 0.0, 0.0), 0), (77, 900, (3.0, 0.0, 0.0), 1)]
    assert list(out["parts"][1]) == ["part_id", "owner_id", "medium_id", "alias_medium_id", "domain_key",
                                     "backend_instance_id", "shift", "bounds_min", "bounds_max", "volume",
                                     "vertex_count", "triangle_count"]
    # Installing the same content again keeps the revision whatever the table asks for.
    vx._build_turbid_domains_embree(s, [element(d)], dict(rel, relation_revision=40))
    assert vx._debug_turbid_scene_relations_embree(s)["relation_revision"] == 4


def test_a_domain_commit_from_a_progress_callback_is_refused():
    import scenes
    scene, _ = scenes.lambertian_plane([0.3], pixels=4)
    refused = []

    def progress(done, total, ms):
        try:
            vx._build_turbid_domain_embree(scene, domain_a(), cfg())
        except RuntimeError as e:
            refused.append(str(e))

    vx.simulate_cpu(scene, 2, 1, progress)
    assert refused and "cannot be changed while a run is using it" in refused[0]
    assert vx._debug_turbid_residency_embree(scene)["domains"] == []


def fnv1a_words(*words):
    """64-bit FNV-1a from the Turbid offset value over little-endian 64-bit words."""
    h = 0x14650FB0739D0383
    for w in words:
        for byte in int(w).to_bytes(8, "little"):
            h = ((h ^ byte) * 0x100000001B3) % 2**64
    return h


def test_derived_identifiers_follow_their_hashes():
    s = vx.EmbreeSceneManager()
    two = req((A_BOX, B_BOX))
    (r,) = vx._build_turbid_domains_embree(s, [element(two)])
    c0, c1 = two["components"]
    assert r["domain_key"] == fnv1a_words(0x707269766174652D, c0["component_id"], c0["geometry_id"],
                                          c1["component_id"], c1["geometry_id"])
    rel = vx._debug_turbid_scene_relations_embree(s)
    for owner, part, c in zip(rel["owners"], rel["parts"], (c0, c1)):
        assert owner["owner_id"] == fnv1a_words(0x6F776E6572, r["domain_key"], c["instance_id"], c["component_id"],
                                                c["medium_id"])
        assert part["part_id"] == fnv1a_words(0x70617274, owner["owner_id"], c["geometry_id"], 0, 0)
        assert part["owner_id"] == owner["owner_id"] and part["volume"] == 1.0


def test_extension_far_beyond_the_first_budget():
    # The candidate limit follows the grown budget; the first budget's limit would refuse the draw.
    s = vx.EmbreeSceneManager()
    d = vx._build_turbid_domain_embree(s, domain_a(), cfg(budget=2))
    first = vx._debug_turbid_domain_samples_embree(s, d["domain_id"])
    r = vx._extend_turbid_samples_embree(s, d["domain_id"], cfg(budget=4096))
    assert (r["sample_count"], r["extension_count"]) == (4096, 1)
    grown = vx._debug_turbid_domain_samples_embree(s, d["domain_id"])
    assert np.array_equal(grown["sample_id"][:2], first["sample_id"])
    assert np.array_equal(grown["position"][:2], first["position"])
    r = vx._build_turbid_domain_embree(s, domain_a(), cfg(budget=8192))
    assert (r["sample_count"], r["extension_count"]) == (8192, 2)


def test_batch_steps_run_in_order_install_upsert_retain_synthesize_coverage_packaging_commit():
    s = vx.EmbreeSceneManager()
    # Single builds neither synthesize nor check relations.
    a = vx._build_turbid_domain_embree(s, domain_a(), cfg())
    vx._build_turbid_domain_embree(s, domain_b(), cfg())
    assert vx._debug_turbid_scene_relations_embree(s)["owners"] == []
    # An element's relations are installed before its config and request are read.
    bad = relations_for(domain_a())
    bad["contract_revision"] = 2
    with pytest.raises(ValueError, match="^incompatible Turbid scene relation contract revision$"):
        vx._build_turbid_domains_embree(s, [dict(scene_relations=bad)])
    # Coverage runs before the packaging stage: the armed stage survives a coverage refusal.
    vx._set_turbid_commit_failure_embree(s, "packaging")
    with pytest.raises(ValueError, match="^Turbid domain/relation owner coverage mismatch$"):
        vx._build_turbid_domains_embree(s, [element(domain_a())], relations_for(domain_a(), domain_b()))
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: packaging$"):
        vx._build_turbid_domains_embree(s, [element(domain_a())])
    # Retention runs before synthesis: the relations derived for the batch [A] hold A alone.
    (again,) = vx._build_turbid_domains_embree(s, [element(domain_a())])
    assert again["domain_id"] == a["domain_id"]
    rel = vx._debug_turbid_scene_relations_embree(s)
    assert [(o["domain_key"], o["medium_id"]) for o in rel["owners"]] == [(11, 100)]
    assert [r["domain_id"] for r in vx._debug_turbid_residency_embree(s)["domains"]] == [a["domain_id"]]
