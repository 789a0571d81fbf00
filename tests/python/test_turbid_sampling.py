"""The CPU Turbid leaf-area sampler through _debug_turbid_samples_embree: closed shapes are accepted and
sampled inside, budgets and weights are exact, inclinations follow each leaf angle distribution, samples do
not depend on the thread count and grow by prefix; the fixed-point helpers are recomputed here with exact
integer arithmetic; bad descriptions get their errors."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import vexa_gpu as vx
import turbid_shapes as ts

HERE = os.path.dirname(os.path.abspath(__file__))
M32 = 0xFFFFFFFF
LADS = ["spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"]


def sample(request, quality="preview", seed=5, budget=0, max_candidates=0):
    r = vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), request, quality, seed, budget, max_candidates)
    return r["payload"], r["_execution"]


# ---- independent integer references --------------------------------------------------------------------

def lowbias32(x):
    x ^= x >> 16
    x = (x * 0x7feb352d) & M32
    x ^= x >> 15
    x = (x * 0x846ca68b) & M32
    return x ^ (x >> 16)


def owner_tag(i, c):
    return lowbias32(lowbias32((((i >> 32) + 0x632be59b) & M32) ^ (i & M32)) ^
                     lowbias32((((c >> 32) + 0x85157af5) & M32) ^ (c & M32)))


def stream_key(seed, i, c):
    h = (seed & M32) ^ 0x243f6a88
    for word, k in ((seed >> 32, 0x85a308d3), (i & M32, 0x13198a2e), (i >> 32, 0x03707344),
                    (c & M32, 0xa4093822), (c >> 32, 0x299f31d0)):
        h = lowbias32(h) ^ word ^ k
    return lowbias32(h)


def sobol_directions():
    dims = {0: [1 << (31 - k) for k in range(32)]}
    for d, init, s, taps in ((1, [1 << 31], 1, []), (2, [1 << 31, 3 << 30], 2, [1]),
                             (3, [1 << 31, 3 << 30, 1 << 29], 3, [2]),
                             (5, [1 << 31, 1 << 30, 3 << 29, 3 << 28], 4, [3])):
        v = list(init)
        while len(v) < 32:
            k = len(v)
            x = v[k - s] ^ (v[k - s] >> s)
            for t in taps:
                x ^= v[k - t]
            if d == 1:
                x = v[k - 1] ^ (v[k - 1] >> 1)
            v.append(x)
        dims[d] = v
    return dims


SOBOL = sobol_directions()


def sobol(d, g):
    x, k = 0, 0
    while g:
        if g & 1:
            x ^= SOBOL[d][k]
        g >>= 1
        k += 1
    return x


def owen(x, key, d):
    p = (d * 0x9e3779b9) & M32
    s, prefix, out = 0x378d82f5, 0, 0
    for b in range(31, -1, -1):
        h = lowbias32(s ^ p ^ prefix ^ key)
        s = (s + 0x7a143595) & M32
        o = ((x >> b) ^ h) & 1
        prefix = ((prefix << 1) | o) & M32
        out |= o << b
    return out


def to_unit(s):
    u = np.float32(s) * np.float32(2.0 ** -32) + np.float32(2.0 ** -33)
    return min(u, np.float32(0.99999994))


def s32(x):
    x &= M32
    return x - (1 << 32) if x >= 1 << 31 else x


ATANS = [843314857, 497837829, 263043837, 133525159, 67021687, 33543516, 16775851, 8388437, 4194283, 2097149]


def cordic_sin_q30(z):
    if z == 0:
        return 0
    x, y = 652032874, 0
    for i in range(24):
        a = ATANS[i] if i < 10 else 1 << (30 - i)
        if z < 0:
            z, x, y = s32(z + a), s32(x + (y >> i)), s32(y - (x >> i))
        else:
            z, x, y = s32(z - a), s32(x - (y >> i)), s32(y + (x >> i))
    return abs(y)


def de_wit_cdf_q32(kind, a):
    negative = False
    if kind in (1, 2):
        c = a if a <= 1 << 31 else (1 << 32) - a
        d = (cordic_sin_q30((c * 3373259426) >> 32) * 1367130551 >> 30) & M32
    else:
        if a <= 1 << 30:
            b = a
        elif a <= 1 << 31:
            b = (1 << 31) - a
        elif a <= 3 << 30:
            b, negative = a - (1 << 31), True
        else:
            b, negative = (1 << 32) - a, True
        d = (cordic_sin_q30(b + ((b * 2451551556) >> 32)) * 683565276 >> 30) & M32
    if kind == 1 or (kind == 3 and negative) or (kind == 4 and not negative):
        r = (a + d) & M32
        return M32 if r < a else r
    return 0 if d > a else a - d


def exact_cdf(kind, theta):
    """de Wit's inclination distribution functions (and the spherical and uniform ones), theta in radians."""
    u = theta / (math.pi / 2)
    return {0: 1 - math.cos(theta), 1: u + math.sin(math.pi * u) / math.pi, 2: u - math.sin(math.pi * u) / math.pi,
            3: u - math.sin(2 * math.pi * u) / (2 * math.pi), 4: u + math.sin(2 * math.pi * u) / (2 * math.pi),
            5: u}[kind]


def inverse_cdf(kind, e):
    lo, hi = 0, M32
    for _ in range(32):
        mid = lo + ((hi - lo) >> 1)
        if de_wit_cdf_q32(kind, mid) < e:
            lo = mid + 1
        else:
            hi = mid
    return lo


# ---- tests ---------------------------------------------------------------------------------------------

def test_integer_references_follow_the_analytic_functions():
    # The references above against the real functions they stand for.
    for z in np.linspace(-1686629713, 1686629713, 41).astype(np.int64):
        assert abs(cordic_sin_q30(int(z)) - abs(math.sin(int(z) / 2 ** 30)) * 2 ** 30) < 128  # 24 rotations: about 2^-23
    for kind in (1, 2, 3, 4):
        assert de_wit_cdf_q32(kind, 0) == 0
        assert abs(de_wit_cdf_q32(kind, M32) - 2 ** 32) <= 2 ** 8
        for a in np.linspace(0, M32, 257).astype(np.int64):
            exact = exact_cdf(kind, int(a) * (math.pi / 2) / 2 ** 32)
            assert abs(de_wit_cdf_q32(kind, int(a)) / 2 ** 32 - exact) < 4e-8
    assert all(de_wit_cdf_q32(1, a) >= a and de_wit_cdf_q32(2, a) <= a for a in range(0, M32, 99991 * 997))


def test_samples_recomputed_from_the_fixed_point_helpers():
    """A cube filling its box accepts every candidate, so sample k is candidate k: positions, normals and ids
    follow from the scramble, the Sobol sequence, the fixed-point sine and the leaf-angle CDF computed here."""
    v, t = ts.cube()
    seed = (7 << 40) | 12345
    comps = [ts.component(3 + (9 << 33), v, lad=lad, component_id=(5 << 35) + k, medium_id=k + 1)
             for k, lad in enumerate(LADS)]
    p, _ = sample(ts.description(v, t, comps), seed=seed, budget=24)
    for k, c in enumerate(comps):
        key = stream_key(seed, c["instance_id"], c["component_id"])
        tag = owner_tag(c["instance_id"], c["component_id"])
        for n in range(24):
            row = 24 * k + n
            assert p["sample_id"][row] == (tag << 32) | n
            g = n ^ (n >> 1)
            expect = [to_unit(owen(sobol(d, g), key, d)) * np.float32(2) + np.float32(-1) for d in range(3)]
            assert p["position"][row].tolist() == [float(x) for x in expect]
            e = owen(sobol(3, g), key, 3)
            if k == 0:
                theta = math.acos(float(to_unit(e)))
            elif k == 5:
                theta = float(to_unit(e) * np.float32(1.5707964))
            else:
                theta = float(np.float32(inverse_cdf(k, e)) * np.float32(3.6572953e-10))
            phi = float(to_unit(owen(sobol(5, g), key, 5)) * np.float32(6.2831855))
            normal = [math.cos(phi) * math.sin(theta), math.sin(phi) * math.sin(theta), math.cos(theta)]
            np.testing.assert_allclose(p["normal"][row], normal, atol=2e-6)


@pytest.mark.parametrize("shape", sorted(ts.SHAPES))
def test_closed_shapes_are_sampled_inside_with_exact_budgets_and_area(shape):
    v, t = ts.SHAPES[shape]()
    placements = [None, [[0.5, -1.2, 0, 4], [1.1, 0.4, 0, -2], [0, 0, 0.7, 1]]]  # identity, sheared
    comps = [ts.component(k + 1, v, m, density=1.5 + k) for k, m in enumerate(placements)]
    budget = 300
    p, execution = sample(ts.description(v, t, comps), budget=budget)
    assert execution == {"backend": "embree", "workflow": "_turbid_sampling_debug",
                         "executor": "embree.cpp.turbid_sampling", "native": True}
    assert p["owner_offsets"].tolist() == [0, budget, 2 * budget]
    assert p["candidates_tested"].dtype == np.uint32 and len(p["candidates_tested"]) == 2
    assert np.all(np.abs(np.linalg.norm(p["normal"].astype(np.float64), axis=1) - 1) < 1e-5)
    assert np.all(p["normal"][:, 2] >= 0)
    volume = ts.mesh_volume(v, t)
    for k, c in enumerate(comps):
        rows = slice(k * budget, (k + 1) * budget)
        m = np.asarray(c["object_to_world"]).reshape(3, 4)
        area = c["leaf_area_density"] * volume * abs(np.linalg.det(m[:, :3]))
        assert math.isclose(p["weight"][rows].astype(np.float64).sum(), area, rel_tol=1e-5)
        local = np.linalg.solve(m[:, :3], (p["position"][rows].astype(np.float64) - m[:, 3]).T).T
        assert ts.convex_signed_distance(v, t, local).max() < 1e-5
        assert np.all(p["medium_id"][rows] == c["medium_id"])
        assert np.all(np.diff(p["sample_id"][rows].astype(np.int64)) > 0)


@pytest.mark.parametrize("lad", LADS)
def test_inclinations_follow_the_leaf_angle_distribution(lad):
    v, t = ts.cube()
    n = 4000
    p, _ = sample(ts.description(v, t, [ts.component(1, v, lad=lad)]), budget=n)
    theta = np.arccos(np.clip(p["normal"][:, 2].astype(np.float64), -1, 1))
    edges = np.linspace(0, math.pi / 2, 16)
    observed, _ = np.histogram(theta, edges)
    kind = LADS.index(lad)
    expected = n * np.diff([exact_cdf(kind, e) for e in edges])
    chi2 = float(((observed - expected) ** 2 / expected).sum())
    assert chi2 < 36.12, (lad, chi2)  # 14 degrees of freedom, p = 0.001


def test_same_seed_gives_identical_samples_on_one_and_many_threads(tmp_path):
    request = ts.crowns(6, subdivisions=1)
    many, _ = sample(request, budget=2000, seed=11)
    script = ("import sys, numpy as np; sys.path.insert(0, %r); import turbid_shapes as ts, vexa_gpu as vx\n"
              "p = vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), ts.crowns(6, subdivisions=1), 'preview',"
              " 11, 2000)['payload']\n"
              "np.savez(%r, **{k: v for k, v in p.items() if isinstance(v, np.ndarray)})\n") % (HERE, str(tmp_path / "one.npz"))
    subprocess.run([sys.executable, "-c", script], check=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    one = np.load(tmp_path / "one.npz")
    for key in one.files:
        assert one[key].tobytes() == many[key].tobytes(), key
    again, _ = sample(request, budget=2000, seed=11)
    assert again["position"].tobytes() == many["position"].tobytes()


def test_larger_budget_keeps_the_smaller_as_prefix_and_seed_keeps_ids():
    request = ts.crowns(3, subdivisions=1, lad="erectophile")
    small, _ = sample(request, budget=100, seed=3)
    large, _ = sample(request, budget=350, seed=3)
    for k in range(3):
        a, b = slice(100 * k, 100 * k + 100), slice(350 * k, 350 * k + 100)
        for key in ("sample_id", "position", "normal", "instance_id", "component_id", "medium_id"):
            assert small[key][a].tobytes() == large[key][b].tobytes(), key
    other, _ = sample(request, budget=100, seed=4)
    assert np.array_equal(other["sample_id"] >> np.uint64(32), small["sample_id"] >> np.uint64(32))
    assert not np.array_equal(other["position"], small["position"])
    assert not np.array_equal(other["normal"], small["normal"])


def test_budget_defaults_and_per_owner_geometry():
    v, t = ts.cube()
    tv, tt = ts.tetrahedron()
    verts = np.concatenate([v, tv + 5]).astype(np.float32)
    tris = np.concatenate([t, tt + len(v)]).astype(np.uint32)
    comps = [ts.component(1, v), ts.component(2, tv + 5)]
    req = ts.description(verts, tris, comps, component_vertex_offsets=[0, 8, 12],
                         component_triangle_offsets=[0, 12, 16], domain_revision=4, sampling_revision=9)
    p, _ = sample(req, quality="standard", budget=0)
    assert p["owner_offsets"].tolist() == [0, 4096, 8192]
    assert (p["domain_revision"], p["geometry_revision"], p["sampling_revision"]) == (4, 1, 9)
    assert math.isclose(p["weight"][4096:].astype(np.float64).sum(), 2.0 / 6.0, rel_tol=1e-5)
    p, _ = sample(req, quality="high", budget=100)
    assert len(p["sample_id"]) == 200


def _errors():
    v, t = ts.cube()
    base = ts.description(v, t, [ts.component(1, v)])

    def with_(**changes):
        d = dict(base)
        d.update(changes)
        return d

    def comp(**changes):
        c = dict(base["components"][0])
        c.update(changes)
        return with_(components=[c])

    open_t = t[:-1]
    return [
        ({"components": base["components"], "vertices": v}, {}, ValueError,
         "Turbid sampling diagnostic requires components, vertices, and triangles"),
        (with_(vertices=v[:, :2]), {}, ValueError, "vertices must have float32 shape [n, 3]"),
        (with_(triangles=t.ravel()), {}, ValueError, "triangles must have uint32 shape [n, 3]"),
        (with_(part_vertex_offsets=np.zeros((2, 2))), {}, ValueError,
         "part_vertex_offsets must have uint64 shape [parts+1]"),
        (comp(object_to_world=list(range(16))), {}, ValueError, "object_to_world must contain 12 values"),
        (comp(property_ids=[1, 2, 3]), {}, ValueError, "property_ids must contain four stable identifiers"),
        (comp(leaf_angle_distribution="Spherical"), {}, ValueError, "unknown de Wit leaf-angle distribution: Spherical"),
        (comp(bounds_max=[1.0, 1.0, 1.1]), {}, ValueError, "Turbid component bounds do not match closed triangle boundary"),
        (comp(closed_orientation=-1), {}, ValueError,
         "Turbid connected shell orientation does not match outer/cavity nesting semantics"),
        (with_(triangles=open_t), {}, ValueError, "Turbid closed triangle boundary is open"),
        (with_(overlap_offsets=[1, 1]), {}, ValueError, "overlap offsets must span the referenced buffer"),
        (base, {"quality": "Standard"}, ValueError, "unknown Turbid sampling quality: Standard"),
        (base, {"max_candidates": 2 ** 32}, OverflowError, "Turbid candidate limit exceeds uint32 candidate indexing"),
        (base, {"budget": 4194304}, OverflowError,
         "Turbid accepted sample budget exceeds the native candidate/index limit"),
        (base, {"budget": 10, "max_candidates": 5}, RuntimeError,
         "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed."),
        (comp(leaf_area_density=1e38), {"budget": 1}, OverflowError,  # 8e38 exceeds the largest float
         "Turbid target leaf area and sample weight must be finite, positive, and float-representable"),
    ]


@pytest.mark.parametrize("request_, kwargs, error, text", _errors())
def test_bad_descriptions_get_their_errors(request_, kwargs, error, text):
    with pytest.raises(error) as e:
        sample(request_, **kwargs)
    assert str(e.value) == text


def test_binding_refusals_and_nothing_left_behind():
    v, t = ts.cube()
    req = ts.description(v, t, [ts.component(1, v)])
    scene = vx.EmbreeSceneManager()
    with pytest.raises(TypeError):  # the 64-bit seed
        vx._debug_turbid_samples_embree(scene, req, "preview", -1)
    # An integer that the unsigned 32-bit budget cannot hold: OverflowError, as every 32-bit integer argument.
    with pytest.raises(OverflowError, match="outside the range of a 32-bit unsigned integer argument"):
        vx._debug_turbid_samples_embree(scene, req, "preview", 1, 2 ** 32)
    with pytest.raises(TypeError):
        vx._debug_turbid_samples_embree(object(), req, "preview", 1)
    with pytest.raises(KeyError):
        vx._debug_turbid_samples_embree(scene, ts.description(v, t, [{"instance_id": 1}]), "preview", 1)
    first = vx._debug_turbid_samples_embree(scene, req, "preview", 1, 50)["payload"]
    with pytest.raises(ValueError):
        vx._debug_turbid_samples_embree(scene, dict(req, triangles=t[:-1]), "preview", 1, 50)
    second = vx._debug_turbid_samples_embree(scene, req, "preview", 1, 50)["payload"]
    assert first["position"].tobytes() == second["position"].tobytes()
    assert scene.num_instances() == 0


def test_sample_dictionary_layout():
    v, t = ts.cube()
    comps = [ts.component(1, v, property_ids=[1, 2, 3, 4]), ts.component(2, v, [[1, 0, 0, 5], [0, 1, 0, 0], [0, 0, 1, 0]])]
    p, _ = sample(ts.description(v, t, comps), budget=3)
    assert list(p) == ["semantics", "domain_revision", "geometry_revision", "sampling_revision", "sample_id", "position",
                       "normal", "weight", "instance_id", "component_id", "medium_id", "property_ids", "owner_offsets",
                       "candidates_tested"]
    assert p["semantics"] == "scientific_leaf_area_integration_point"
    shapes = {"sample_id": ((6,), np.uint64), "position": ((6, 3), np.float32), "normal": ((6, 3), np.float32),
              "weight": ((6,), np.float32), "instance_id": ((6,), np.uint64), "component_id": ((6,), np.uint64),
              "medium_id": ((6,), np.uint64), "property_ids": ((6, 4), np.uint64), "owner_offsets": ((3,), np.uint64),
              "candidates_tested": ((2,), np.uint32)}
    for key, (shape, dtype) in shapes.items():
        assert p[key].shape == shape and p[key].dtype == dtype, key
        assert p[key].flags.c_contiguous and p[key].flags.owndata, key
    assert p["owner_offsets"].tolist() == [0, 3, 6]
    assert p["property_ids"][:3].tolist() == [[1, 2, 3, 4]] * 3 and p["property_ids"][3:].tolist() == [[0] * 4] * 3
    assert p["candidates_tested"].tolist() == [12, 12]  # one chunk of 4 x budget, all inside
