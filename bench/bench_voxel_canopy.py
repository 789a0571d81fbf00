"""Voxel canopies against the one box they make: a tiled 8 m x 8 m layer (z 0.5 to 2.0 m, leaf size 0.05 m) over a
soil, built as one box, as nx x ny x nz cells of one medium (LAD 0.5) given as one instance each (a mesh per cell,
"instances"; one cell mesh placed by translations, "instanced") and as one mesh,
and as the same cells in six media of different density (LAD 0.1 to 1.0, drawn per cell; the cells of each medium
one mesh); the meshes carry vertex normals, which the Vulkan image needs. Backward camera paths, forward photons
and Turbid-leaf reverse-transport samples per second on each lane, side by side in one run, and each grid's rate
over the box's. Faces between cells of one medium are not traced and a crossing between two media costs about one
ray query, so the one-medium grid runs about as fast as the box and the six-media grid at about the share of
queries its crossings add. "survey": the instanced grid placed by float64 translations at survey coordinates
(4e5, 5e6, 300), untiled (a tile starts at the world origin), its sensor over it; its Turbid-leaf samples are
float32 points there and name the cells they round into. It should cost about what the instanced grid does.
The machine may be shared: each kind is timed `--rounds` times, each time right after the box, and the medians of
the rates and of the ratios to the box are printed with their spread (lowest to highest) over the rounds.
Arguments: [nx ny nz] (default 20 20 10); --lanes cpu,nvidia[,vulkan] (default cpu,nvidia: lavapipe takes minutes
even for the small runs it gets); --kinds instances,... (default all five; the box always runs, the ratios need
it); --rounds (default 5).
"""
import argparse
import math
import os
import sys
import time

import numpy as np

from bench_build import BUILD

os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import vexa_gpu as vx  # noqa: E402
from scenes import box_mesh, box_normals, look_down  # noqa: E402

TILE, Z0, Z1 = 8.0, 0.5, 2.0
SURVEY = (4e5, 5e6, 300.0)
SIX_LAD = [0.1, 0.25, 0.4, 0.6, 0.8, 1.0]


def cell_media(cells):
    """The medium of each cell of the six-media grid, drawn once."""
    return np.random.default_rng(7).integers(0, len(SIX_LAD), size=cells)


def site_of(kind):
    return SURVEY if kind == "survey" else (0.0, 0.0, 0.0)


def layer(make_scene, kind, cells, pixels):
    """The layer over a grey soil: kind "box", "instances" (one medium, a cell an instance), "one_mesh" (one
    medium, the cells one mesh) or "six_media" (the cells of each medium one mesh). Returns the scene and, per
    instance of the layer, its medium."""
    s = make_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.45, 0.45, 0.45, 0.2, 1.0]))
    n_media = len(SIX_LAD) if kind == "six_media" else 1
    leaves = [s.add_material(13, 0, [0.45, 0.45]) for _ in range(n_media)]
    ground = s.add_material(0, 3)
    g = vx.make_ground_plane(TILE / 2, TILE / 2)
    site = site_of(kind)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], ground), site[0] + TILE / 2,
                   site[1] + TILE / 2, site[2])
    nx, ny, nz = (1, 1, 1) if kind == "box" else cells
    x, y, z = np.linspace(0, TILE, nx + 1), np.linspace(0, TILE, ny + 1), np.linspace(Z0, Z1, nz + 1)
    boxes = [box_mesh((x[i], y[j], z[k]), (x[i + 1], y[j + 1], z[k + 1]))
             for i in range(nx) for j in range(ny) for k in range(nz)]
    media_of = []
    if kind in ("box", "instances"):
        for v, t in boxes:
            s.add_instance(s.add_mesh(v, box_normals(v), t, leaves[0]), 0.0, 0.0, 0.0)
            media_of.append(0)
    elif kind in ("instanced", "survey"):
        # One cell mesh, each cell an instance of it placed by its translation (Python floats: float64).
        v0 = boxes[0][0] - boxes[0][0].min(axis=0)
        mesh = s.add_mesh(v0, box_normals(v0), boxes[0][1], leaves[0])
        for v, _ in boxes:
            s.add_instance(mesh, *(site[a] + float(c) for a, c in enumerate(v.min(axis=0))))
            media_of.append(0)
    else:
        of = cell_media(len(boxes)) if kind == "six_media" else np.zeros(len(boxes), int)
        for m in range(n_media):
            mine = [boxes[c] for c in np.flatnonzero(of == m)]
            if not mine:
                continue
            v = np.concatenate([b[0] for b in mine])
            n = np.concatenate([box_normals(b[0]) for b in mine])
            t = np.concatenate([b[1] + 8 * i for i, b in enumerate(mine)])
            s.add_instance(s.add_mesh(v, n, t, leaves[m]), 0.0, 0.0, 0.0)
            media_of.append(m)
    lad = SIX_LAD if kind == "six_media" else [0.5]
    s.set_optical_turbid_media(np.float32(lad), np.zeros(n_media, np.int32), np.ones(n_media, np.int32),
                               np.full(n_media, 0.05, np.float32), np.int32(list(range(n_media)) + [-1]))
    zen = math.radians(50.0)
    s.set_emitter(0, np.float32([math.sin(zen), 0.0, math.cos(zen)]), 4)
    s.set_sensor(0, pixels, pixels, TILE, TILE, look_down(site[0] + TILE / 2, site[1] + TILE / 2, site[2] + 10.0))
    if kind != "survey":
        s.set_repetitive(64, TILE, TILE)
        s.set_measurement_plane(Z1 + 0.5)
    s.build()
    return s, media_of


def leaf_samples(kind, cells, samples, n_instances):
    """Turbid-leaf samples at random points of the layer, each naming the medium and instance of its cell."""
    rng = np.random.default_rng(1)
    site = np.asarray(site_of(kind))
    placed = (np.column_stack([rng.uniform(0, TILE, samples), rng.uniform(0, TILE, samples),
                               rng.uniform(Z0, Z1, samples)]) + site).astype(np.float32)
    p = np.clip(placed.astype(np.float64) - site, [0.0, 0.0, Z0], [TILE, TILE, Z1])  # where each lies, rounded
    nx, ny, nz = cells
    i = np.minimum((p[:, 0] / TILE * nx).astype(int), nx - 1)
    j = np.minimum((p[:, 1] / TILE * ny).astype(int), ny - 1)
    k = np.minimum(((p[:, 2] - Z0) / (Z1 - Z0) * nz).astype(int), nz - 1)
    cell = (i * ny + j) * nz + k
    medium = np.zeros(samples, np.int32)
    instance = np.ones(samples, np.int32)
    if kind in ("instances", "instanced", "survey"):
        instance = (1 + cell).astype(np.int32)
    elif kind == "six_media":
        of = cell_media(nx * ny * nz)
        present = [m for m in range(len(SIX_LAD)) if np.any(of == m)]
        medium = of[cell].astype(np.int32)
        instance = np.int32([1 + present.index(m) for m in medium])
    n = rng.normal(size=(samples, 3))
    n = (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32)
    zero = np.zeros((len(SIX_LAD) if kind == "six_media" else 1, 1), np.float32)
    return dict(positions=placed, normals=n, medium_ids=medium, instance_ids=instance,
                active_medium_offsets=np.zeros(samples + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=4, max_depth=4,
                sun_irradiance=np.float32([1.0]), sky_diffuse_radiance=np.float32([0.1]),
                medium_reflectance=zero + 0.45, medium_back_reflectance=zero + 0.45,
                medium_transmittance=zero + 0.45, instance_lw_radiance=np.zeros(n_instances, np.float32),
                instance_emissivity=np.zeros(n_instances, np.float32), sun_dir_x=math.sin(math.radians(50.0)),
                sun_dir_y=0.0, sun_dir_z=math.cos(math.radians(50.0)))


def rate(f, count):
    t = time.perf_counter()
    f()
    return count / (time.perf_counter() - t)


def spread(values):
    """Median (lowest-highest) of the rounds' values."""
    v = np.asarray(values)
    return f"{np.median(v):.3g} ({v.min():.3g}-{v.max():.3g})"


def lane(name):
    """The lane's scene maker, its three runs (scene, count) and the counts (pixels, spp, photons, samples)."""
    if name == "cpu":
        return (vx.EmbreeSceneManager,
                (lambda s, spp: vx.simulate_cpu(s, spp=spp),
                 lambda s, n, heights: vx.simulate_forward_cpu(s, layer_heights=heights, num_photons=n),
                 lambda s, a: vx.run_turbid_leaf_rrt_cpu(s, **a)),
                (64, 8, 200000, 20000))
    if name == "nvidia":
        ptx = os.path.join(BUILD, "python", "vexa_gpu_ptx")
        ctx = vx.OptiXContext(0)
        sim = vx.Simulator(ctx, ptx)
        sim.init()
        return (lambda: vx.SceneManager(ctx),
                (lambda s, spp: sim.simulate(s, spp=spp),
                 lambda s, n, heights: sim.simulate_forward(s, 1, 1, heights, n, 1),
                 lambda s, a: sim.run_turbid_leaf_rrt(s, **a)),
                (64, 8, 200000, 20000))
    if name == "vulkan":
        ctx = vx.VulkanContext(0)
        trace = os.path.join(BUILD, "shaders", "trace.spv")
        return (lambda: vx.VulkanSceneManager(ctx, trace),
                (lambda s, spp: s.simulate_backward(spp),
                 lambda s, n, heights: s.simulate_forward_radiation(1, 1, heights, n, 1),
                 lambda s, a: s.run_turbid_leaf_rrt_gpu(**a)),
                (16, 2, 20000, 2000))
    raise SystemExit(f"no such lane: {name}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cells", nargs="*", type=int, default=[20, 20, 10])
    ap.add_argument("--lanes", default="cpu,nvidia")
    ap.add_argument("--kinds", default="instances,instanced,one_mesh,six_media,survey")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    cells = tuple(args.cells)
    kinds = ("box",) + tuple(k for k in ("instances", "instanced", "one_mesh", "six_media", "survey")
                             if k in args.kinds.split(","))
    titles = {"instances": "1 medium, instances", "instanced": "1 medium, instanced",
              "one_mesh": "1 medium, one mesh", "six_media": "6 media", "survey": "instanced, survey site"}
    print(f"voxel canopy {cells[0]} x {cells[1]} x {cells[2]} cells against one box (tiled {TILE:g} m tile), "
          f"{os.process_cpu_count()} hardware threads (shared machine), {args.rounds} rounds")
    whats = ("backward paths/s", "forward photons/s", "Turbid-leaf samples/s")
    for name in args.lanes.split(","):
        make, runs, (pixels, spp, photons, samples) = lane(name)
        scenes_of, work = {}, {}
        for kind in kinds:
            s, _ = layer(make, kind, cells, pixels)
            a = leaf_samples(kind, cells, samples, s.num_instances())
            z = site_of(kind)[2]
            heights = np.float32([z, z + Z1 + 0.5])
            scenes_of[kind] = s
            work[kind] = (lambda s=s: runs[0](s, spp), lambda s=s, h=heights: runs[1](s, photons, h),
                          lambda s=s, a=a: runs[2](s, a))
            for f in work[kind]:
                f()  # warm
        counts = (pixels * pixels * spp, photons, samples)
        rates = {k: [[] for _ in whats] for k in kinds}
        ratios = {k: [[] for _ in whats] for k in kinds[1:]}
        # Each kind right after the box, run by run: a ratio compares two runs moments apart.
        for _ in range(args.rounds):
            for kind in kinds[1:]:
                for r, count in enumerate(counts):
                    box = rate(work["box"][r], count)
                    mine = rate(work[kind][r], count)
                    rates["box"][r].append(box)
                    rates[kind][r].append(mine)
                    ratios[kind][r].append(mine / box)
        print(f"\n{name}: medians over the rounds (lowest-highest)")
        for r, what in enumerate(whats):
            print(f"{what}: one box {spread(rates['box'][r])}")
            for kind in kinds[1:]:
                print(f"  {titles[kind]:24s} {spread(rates[kind][r]):>28s}   of the box {spread(ratios[kind][r])}",
                      flush=True)


if __name__ == "__main__":
    main()
