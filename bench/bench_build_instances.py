"""Building instanced forests as users place them, and one big mesh. A crown of 20,480 triangles
(make_sphere(2, (0, 0, 0), 5)); a trunk, a 0.3 m prism 3 m tall; a ground of two triangles. Trees stand at random
over a square with one tree per 15 m x 15 m ("overlap 3": three times as many per area, crowns into their
neighbours), or on a 15 m grid (no two crowns meet); "turned and scaled" turns each tree about z by a random angle
and scales it by 0.7-1.3; "Turbid" makes the crown mesh a medium; "survey site" places it all at
(500000, 4500000, 120), given in float64. Rows (the name to pass to --rows in brackets):

  grid [grid], random [random], random with crowns a Turbid medium [random-turbid], turned and scaled [turned],
  turned and scaled Turbid crowns [turned-turbid], overlap 3 [overlap3], turned and scaled with trunks and a ground
  [trunks], the same at a survey site in float64 [site], 100,000 unturned at random [random-100k], one mesh of
  1e7 triangles (a terrain grid) [mesh1e7].

Per lane (CPU, Vulkan, NVIDIA through the host provider), each row in a child process of its own (a fresh peak):
build() seconds and the CPU seconds the process spent in it (on a shared machine the steadier figure), then refit_ias() after moving 100 of the trees (update_instance_transform), then the build_reuse
call; the resident memory the process holds after the build (and how much of it the build added) and its peak.
Beside them, Embree's own two-level build of the same meshes and placement (bench/native/bench_instanced_build.cpp,
given the placement in a file). Build cost should follow the meshes and the instances, not the placed triangles.

Before and after side by side: `--against DIR` runs every lane row first on the build folder DIR (a copy of another
build's folder, e.g. of the landed main: `cp -r /path/to/main/build /tmp/landed`, or `bench/run.py`'s folder), then
on this tree's build, and prints both on one line as "before -> after".
Options: --lanes cpu,vulkan,nvidia  --rows NAME,...  --counts N,... (override each row's tree counts)
  --against DIR  --timeout S
"""
import argparse
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

import numpy as np

from bench_build import BUILD, before_after, child_figures

SITE = (500000.0, 4500000.0, 120.0)
SPACING = 15.0
MOVED = 100

# name: (tree counts, layout, turned and scaled, trunks and ground, Turbid crowns, at the survey site)
ROWS = {
    "grid": ((1000, 10000, 100000), "grid", False, False, False, False),
    "random": ((10000,), "random", False, False, False, False),
    "random-turbid": ((10000,), "random", False, False, True, False),
    "turned": ((1000, 10000), "random", True, False, False, False),
    "turned-turbid": ((1000,), "random", True, False, True, False),
    "overlap3": ((10000,), "overlap3", False, False, False, False),
    "trunks": ((1000, 10000), "random", True, True, False, False),
    "site": ((10000,), "random", True, True, False, True),
    "random-100k": ((100000,), "random", False, False, False, False),
    "mesh1e7": ((1,), "mesh", False, False, False, False),
}


def meshes(vx, row):
    """(vertices float32, normals float32 or (0, 3), indices int32, material) of the row's meshes, in mesh id order."""
    if ROWS[row][1] == "mesh":
        n = 2237  # 2 x 2236^2 = 1.0e7 triangles
        g = np.linspace(0.0, 2000.0, n, dtype=np.float32)
        x, y = np.meshgrid(g, g)
        z = (3.0 * np.sin(x / 37.0) * np.cos(y / 53.0)).astype(np.float32)
        v = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
        k = (np.arange(n - 1)[None, :] + n * np.arange(n - 1)[:, None]).ravel().astype(np.int32)
        t = np.concatenate([np.stack([k, k + 1, k + n + 1], 1), np.stack([k, k + n + 1, k + n], 1)])
        return [(v, np.zeros((0, 3), np.float32), t, 2)]
    crown = vx.make_sphere(2.0, np.float32([0, 0, 0]), 5)
    out = [(crown["vertices"], crown["normals"], crown["indices"], 0)]
    if ROWS[row][3]:
        trunk = vx.make_cylinder(0.15, 3.0, 6)
        out.append((trunk["vertices"], trunk["normals"], trunk["indices"], 1))
        out.append((np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), np.zeros((0, 3), np.float32),
                    np.int32([[0, 1, 2], [0, 2, 3]]), 2))
    return out


def placement(row, n, seed=1):
    """(mesh id, (12,) float64 row-major transform) per instance; the same for every lane and for Embree."""
    counts, layout, turned, trunks, _, site = ROWS[row]
    if layout == "mesh":
        return [(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float64))]
    rng = np.random.default_rng(seed)
    if layout == "grid":
        side = int(np.ceil(np.sqrt(n)))
        k = np.arange(n)
        x, y = SPACING * (k % side), SPACING * (k // side)
        extent = SPACING * side
    else:
        extent = SPACING * np.sqrt(n / (3.0 if layout == "overlap3" else 1.0))
        x, y = rng.uniform(0, extent, n), rng.uniform(0, extent, n)
    angle = rng.uniform(0, 2 * np.pi, n) if turned else np.zeros(n)
    scale = rng.uniform(0.7, 1.3, n) if turned else np.ones(n)
    shift = np.array(SITE if site else (0.0, 0.0, 0.0))
    out = []
    for i in range(n):
        c, s, a = np.cos(angle[i]) * scale[i], np.sin(angle[i]) * scale[i], scale[i]
        base = np.array([x[i], y[i], 0.0]) + shift
        out.append((0, np.array([c, -s, 0, base[0], s, c, 0, base[1], 0, 0, a, base[2] + 4.5 * a])))
        if trunks:
            out.append((1, np.array([c, -s, 0, base[0], s, c, 0, base[1], 0, 0, a, base[2]])))
    if trunks:
        e = extent + 20.0
        out.append((2, np.array([e, 0, 0, shift[0] - 10.0, 0, e, 0, shift[1] - 10.0, 0, 0, 1, shift[2]])))
    return out


def scene_file(vx, row, n, path):
    """The meshes and placement in the native benchmark's format."""
    with open(path, "wb") as f:
        ms = meshes(vx, row)
        f.write(struct.pack("<q", len(ms)))
        for v, _, t, _ in ms:
            f.write(struct.pack("<q", len(v)) + np.ascontiguousarray(v, "<f4").tobytes())
            f.write(struct.pack("<q", len(t)) + np.ascontiguousarray(t, "<i4").tobytes())
        placed = placement(row, n)
        f.write(struct.pack("<q", len(placed)))
        for mesh, m in placed:
            f.write(struct.pack("<i", mesh) + np.ascontiguousarray(m, "<f8").tobytes())


def child(lane, row, n, trace):
    import resource
    import time
    os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
    import vexa_gpu as vx

    def rss_mb():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024

    if lane == "cpu":
        s = vx.EmbreeSceneManager()
    elif lane == "vulkan":
        s = vx.VulkanSceneManager(vx.VulkanContext(0), trace)
    else:
        s = vx.SceneManager(vx.OptiXContext(0))
    for v, normals, t, material in meshes(vx, row):
        s.add_mesh(v, normals, t, material)
    placed = placement(row, n)
    for mesh in sorted({m for m, _ in placed}):
        xf = np.array([m for k, m in placed if k == mesh], np.float64)
        s.add_instances_xform(mesh, xf if ROWS[row][5] else xf.astype(np.float32))
    s.set_num_bands(1)
    for _ in range(3):
        s.add_material(0, 0)
    s.upload_spectral_params(np.float32([0.0, 0.0, 1.0]))
    if ROWS[row][4]:
        s.set_optical_turbid_media(np.float32([0.5]), np.int32([0]), np.int32([1]), np.float32([0.01]),
                                   np.int32([0, -1, -1]))
    del placed
    before = rss_mb()
    c0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    s.build()
    build = time.perf_counter() - t0
    c1 = resource.getrusage(resource.RUSAGE_SELF)
    build_cpu = c1.ru_utime - c0.ru_utime + c1.ru_stime - c0.ru_stime
    after = rss_mb()
    # Move 100 crowns 1 m along x (instances were added mesh by mesh: the crowns, mesh 0, come first).
    crowns = [m for k, m in placement(row, n) if k == 0]
    moved = list(range(0, len(crowns), max(1, len(crowns) // MOVED)))[:MOVED] if ROWS[row][1] != "mesh" else []
    for i in moved:
        m = crowns[i].copy()
        m[3] += 1.0
        s.update_instance_transform(i, m if ROWS[row][5] else m.astype(np.float32))
    t0 = time.perf_counter()
    s.refit_ias()
    refit = time.perf_counter() - t0
    reuse = getattr(s, "build_reuse_gas", None) or getattr(s, "build_reuse_geometry")
    t0 = time.perf_counter()
    reuse()
    reused = time.perf_counter() - t0
    print(json.dumps({"build": build, "build_cpu": build_cpu, "refit": refit, "moved": len(moved), "reuse": reused, "rss_before": before,
                      "rss_after": after, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))


def lane_run(lane, row, n, timeout, build_dir):
    """The child's figures on the build folder build_dir (this tree's when None), or a text saying why none."""
    return child_figures(__file__, (lane, row, n), timeout, build_dir)


def figures(r):
    if isinstance(r, str):
        return {k: r for k in ("build", "cpu", "refit", "reuse", "held", "peak")}
    return {"build": f"{r['build']:.3f} s", "cpu": f"{r['build_cpu']:.1f} s", "refit": f"{r['refit']:.3f} s", "reuse": f"{r['reuse']:.3f} s",
            "held": f"{r['rss_after']:.0f} MB (+{r['rss_after'] - r['rss_before']:.0f})", "peak": f"{r['peak']:.0f} MB"}


def embree_row(row, n):
    prog = pathlib.Path(BUILD) / "vexa_bench_instanced_build"
    if not prog.exists():
        return "no vexa_bench_instanced_build in the build folder"
    import vexa_gpu as vx
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "scene.bin")
        scene_file(vx, row, n, path)
        out = subprocess.run([str(prog), "--scene", path, "3"], capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        return "failed: " + (out.stderr.strip().splitlines() or ["?"])[-1][:100]
    r = json.loads(out.stdout.strip().splitlines()[-1])
    cpu = f" (cpu {r['cpu_s']:.1f} s)" if "cpu_s" in r else ""
    return f"build {r['build_s']:8.3f} s{cpu}  peak {r['peak_mb']:7.0f} MB"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lanes", default="cpu,vulkan,nvidia")
    p.add_argument("--rows", default=",".join(ROWS))
    p.add_argument("--counts", default="", help="tree counts for every row instead of each row's own")
    p.add_argument("--against", metavar="DIR", help="a build folder to run each lane row on first (before)")
    p.add_argument("--timeout", type=int, default=900)
    a = p.parse_args()
    if a.against and not os.path.isdir(os.path.join(a.against, "python")):
        sys.exit(f"--against {a.against}: not a build folder (no python/ in it)")
    print(f"machine load (1 min): {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for row in a.rows.split(","):
        if row not in ROWS:
            sys.exit(f"no such row: {row} (rows: {', '.join(ROWS)})")
        counts = ROWS[row][0] if not a.counts or ROWS[row][1] == "mesh" else [int(c) for c in a.counts.split(",")]
        for n in counts:
            label = "one mesh of 1.0e7 triangles" if ROWS[row][1] == "mesh" else f"{n} trees"
            print(f"{row:14s} {label}", flush=True)
            print(f"  embree two-level  {embree_row(row, n)}", flush=True)
            for lane in a.lanes.split(","):
                before = figures(lane_run(lane, row, n, a.timeout, os.path.abspath(a.against))) if a.against else None
                after = figures(lane_run(lane, row, n, a.timeout, None))
                print(f"  {lane:16s}  {before_after(before, after)}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        main()
