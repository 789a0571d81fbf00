"""Closed boundaries and Turbid domain descriptions shared by the Turbid tests and benchmarks: cube,
tetrahedron, icosphere and capped cylinder (from the module's mesh generators), their enclosed volumes
and analytic inside tests."""
import numpy as np

import vexa_gpu as vx


def cube():
    v = np.array([[x, y, z] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)], np.float32)
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 4, 6, 2), (1, 3, 7, 5), (0, 1, 5, 4), (2, 6, 7, 3)]
    t = np.array([tri for a, b, c, d in quads for tri in ((a, b, c), (a, c, d))], np.uint32)
    return v, t


def tetrahedron():
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
    t = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.uint32)
    return v, t


def icosphere(radius=1.0, subdivisions=2):
    """make_sphere gives every face its own edge midpoints; coincident vertices are merged."""
    m = vx.make_sphere(radius, np.zeros(3, np.float32), subdivisions)
    v, inverse = np.unique(m["vertices"], axis=0, return_inverse=True)
    return v.astype(np.float32), inverse.reshape(-1)[m["indices"]].astype(np.uint32)


def capped_cylinder(radius=0.5, height=2.0, segments=24):
    """make_cylinder's open tube with its seam column merged and two fan caps."""
    m = vx.make_cylinder(radius, height, segments)
    ring = 2 * segments
    v = np.concatenate([m["vertices"][:ring], [[0, 0, 0], [0, 0, height]]]).astype(np.float32)
    t = (m["indices"] % ring).tolist()
    cb, ct = ring, ring + 1
    for j in range(segments):
        b0, b1, t0, t1 = 2 * j, (2 * j + 2) % ring, 2 * j + 1, (2 * j + 3) % ring
        t += [[cb, b1, b0], [ct, t0, t1]]
    return v, np.array(t, np.uint32)


# The field dump's keys, in order, on every lane.
FIELD_DUMP_KEYS = [
    "cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets", "max_leaf_samples",
    "ancestor_fallback_count", "integrated_source", "resident_bytes", "minimum_resident_bytes",
    "fallback_probe_position", "fallback_probe_normal", "allocation_count", "upload_count", "free_count",
    "generation_count", "commit_count", "device_assembly_count", "device_lookup_count", "topology_source",
    "host_plan_cell_count", "device_key_generation_count", "device_sort_count", "device_split_count",
    "device_classify_invocation_count", "device_scan_invocation_count", "device_fill_invocation_count",
    "spectral_band_count", "spectral_source_front", "spectral_source_back", "spectral_source_resident",
    "device_spectral_source_required", "buffer_generation_id"]

SHAPES = {"cube": cube, "tetrahedron": tetrahedron, "icosphere": icosphere, "capped_cylinder": capped_cylinder}


def mesh_volume(v, t):
    """Enclosed volume by the divergence theorem (double precision)."""
    p = v.astype(np.float64)[t]
    return float(np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() / 6.0)


def convex_signed_distance(v, t, points):
    """Largest signed distance to the face planes of a convex mesh: > 0 outside, < 0 inside."""
    p = v.astype(np.float64)[t]
    n = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    n /= np.linalg.norm(n, axis=1)[:, None]
    d = (points[:, None, :] - p[None, :, 0, :]) * n[None]
    return d.sum(axis=2).max(axis=1)


def place(v, matrix):
    """World positions of object-space vertices under a 3 x 4 row-major transform."""
    m = np.asarray(matrix, np.float64).reshape(3, 4)
    return v.astype(np.float64) @ m[:, :3].T + m[:, 3]


def component(instance_id, v, matrix=None, lad="spherical", density=2.0, **extra):
    m = np.eye(3, 4) if matrix is None else np.asarray(matrix, np.float64).reshape(3, 4)
    w = place(v, m).astype(np.float32)
    c = {"instance_id": instance_id, "component_id": 1, "medium_id": 100 + instance_id, "geometry_id": 1,
         "object_to_world": m.ravel().tolist(), "bounds_min": w.min(axis=0).tolist(),
         "bounds_max": w.max(axis=0).tolist(), "leaf_area_density": density, "leaf_length": 0.1,
         "leaf_width": 0.05, "leaf_angle_distribution": lad}
    c.update(extra)
    return c


def description(v, t, components, **extra):
    d = {"components": components, "vertices": v, "triangles": t}
    d.update(extra)
    return d


def crowns(count, subdivisions=2, spacing=3.0, lad="spherical"):
    """`count` icosphere crowns on a grid sharing one boundary (the benchmark's domain)."""
    v, t = icosphere(1.0, subdivisions)
    side = int(np.ceil(np.sqrt(count)))
    comps = []
    for k in range(count):
        scale = 0.8 + 0.4 * ((k * 37) % 11) / 10.0
        m = np.array([[scale, 0, 0, spacing * (k % side)], [0, scale, 0, spacing * (k // side)],
                      [0, 0, scale * 1.2, 3.0]])
        comps.append(component(k + 1, v, m, lad=lad))
    return description(v, t, comps)


def random_turn(rng, low=0.5, high=2.0):
    """A random rotation times a random scale per axis (3 x 3)."""
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q @ np.diag(rng.uniform(low, high, 3))


def turned_crowns(count, subdivisions=4, origin=(5e4, 3e4, 10.0), seed=89):
    """`count` welded sphere crowns sharing one mesh, each turned and scaled at random by object_to_world and
    placed on a row far from the origin (the coordinates of a survey)."""
    rng = np.random.default_rng(seed)
    v, t = icosphere(1.0, subdivisions)
    comps = []
    for k in range(count):
        m = np.zeros((3, 4))
        m[:, :3] = random_turn(rng)
        m[:, 3] = np.add(origin, [6.0 * k, 0.0, 0.0])
        comps.append(component(k + 1, v, m))
    return description(v, t, comps)


def boxes_domain(boxes, key=None, first_component=10, medium=100, **extra):
    """One component per axis-aligned box (x0, y0, z0, x1, y1, z1) with its own vertices (identity placement)
    and per-component offsets, so that scene relations can be derived from the description."""
    v0, t0 = cube()
    vertices, triangles, comps = [], [], []
    for i, b in enumerate(boxes):
        lo, hi = np.array(b[:3], np.float32), np.array(b[3:], np.float32)
        v = (lo + (v0 + 1) * 0.5 * (hi - lo)).astype(np.float32)
        triangles.append(t0 + 8 * i)
        vertices.append(v)
        comps.append(component(1, v, component_id=first_component + i, medium_id=medium + i,
                               geometry_id=1000 + first_component + i, **extra))
    offsets = np.arange(len(boxes) + 1, dtype=np.uint64)
    d = description(np.concatenate(vertices), np.concatenate(triangles), comps,
                    component_vertex_offsets=8 * offsets, component_triangle_offsets=12 * offsets)
    if key is not None:
        d["domain_key"] = key
    return d


def sampling_config(budget=16, seed=3, quality="preview", theta=4, phi=8, per_cell=64):
    return {"quality": quality, "sample_budget": budget, "seed": seed, "orientation_theta_bins": theta,
            "orientation_phi_bins": phi, "max_samples_per_leaf_cell": per_cell}
