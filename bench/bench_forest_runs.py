"""Runs on a forest of 10,000 identical crowns (make_sphere(2, (0, 0, 0), 5), 20,480 triangles each) over a ground
of two triangles, placed on a 5 m grid (no two crowns meet) or at random over the same square (crowns overlapping
their neighbours), each lane (CPU, Vulkan, NVIDIA through the host provider) in a process of its own: build()
seconds, then an image (128 x 128 pixels, 2 spp, a nadir orthographic camera over the stand, sun and sky), an untiled
forward run (three layers, no per-leaf tally), an untiled flux run, LiDAR (nadir pulses) and a passive microwave
run (Vulkan's wavefront over the camera's rays; NVIDIA's image of the same camera; the CPU has no microwave
transport). Per run: its seconds and the CPU seconds of the process, all threads (each the least of --repeats, after
a first run that makes its pipelines; on a shared machine the CPU seconds are the steadier figure), and the process's
peak resident memory over its timed runs above what it held before the first (lavapipe's device memory is host
memory). A run's cost should follow what its rays meet and what it returns, not the placed triangles or how the
instances' boxes overlap.

Before and after side by side: `--against DIR` runs each lane first on the build folder DIR (another tree's build),
then on this tree's build, and prints both as "before -> after".
Usage: python bench_forest_runs.py [--lanes cpu,vulkan,nvidia] [--layouts grid,random] [--count 10000]
  [--pixels 128] [--spp 2] [--photons 200000] [--pulses 2000] [--repeats 2] [--against DIR] [--timeout S]
  [--memory-cap GB] (each lane's process; default 8)
The machine is shared: figures vary from run to run.
"""
import argparse
import json
import os
import sys

import numpy as np

from bench_build import before_after, child_figures, place_crowns, sun_sky_camera

F = 1.4e9
RUNS = ("image", "forward", "flux", "lidar", "microwave")


def child(lane, layout, n, pixels, spp, photons, pulses, repeats, cap_gb, trace):
    import pathlib
    import resource
    import time
    # A run whose memory grows with the placed triangles fails here as it would on a user's machine, not by taking a
    # shared machine's memory (the data limit holds malloc and anonymous maps).
    resource.setrlimit(resource.RLIMIT_DATA, (cap_gb << 30, cap_gb << 30))
    os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
    import vexa_gpu as vx

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) / 1024

    build_dir = pathlib.Path(trace).parent.parent
    if lane == "cpu":
        s = vx.EmbreeSceneManager()
    elif lane == "vulkan":
        s = vx.VulkanSceneManager(vx.VulkanContext(0), trace)
    else:
        ctx = vx.OptiXContext(0)
        s = vx.SceneManager(ctx)
        sim = vx.Simulator(ctx, str(build_dir / "python" / "vexa_gpu_ptx"))
        sim.init()
    size = place_crowns(vx, s, n, layout)
    g = s.add_mesh(np.float32([[0, 0, 0], [size, 0, 0], [size, size, 0], [0, size, 0]]),
                   np.tile(np.float32([[0, 0, 1]]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 1)
    s.add_instances_xform(g, np.float32([[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]]))
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.3, 1.0, 0.0, 0.2]))
    s.add_material(0, 0)
    s.add_material(0, 3)
    sun_sky_camera(s, size, 20.0, pixels)
    out = {"held_before": status("VmRSS")}
    t0 = time.perf_counter()
    s.build()
    out["build"] = time.perf_counter() - t0
    out["held"] = status("VmRSS")

    heights = np.float32([0.5, 3.0, 5.5])
    rng = np.random.default_rng(5)
    o = np.column_stack([rng.uniform(0, size, pulses), rng.uniform(0, size, pulses), np.full(pulses, 20.0)])
    d = np.tile([0.0, 0.0, -1.0], (pulses, 1))
    lidar = dict(pulse_origins=o.astype(np.float32).ravel(), pulse_directions=d.astype(np.float32).ravel(),
                 num_pulses=pulses, beam_samples_per_dim=3, max_range=40.0, direct_mode=True)
    # Microwave: the crowns a vegetation layer, the ground a soil; the camera's pixel centres, spp rays each.
    soil = np.float32([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.0])
    veg = np.float32([[0.2, 0.05, 295.0, 0, 0, 0]])
    trunk = np.float32([0.15, 3.0, 0.5, 293.0, 0.0, 0.0, 1.0])
    material_map = np.int32([1, 0])
    if lane == "vulkan":
        R = 5
        nodes = np.linspace(0.0, 1.0, R).astype(np.float32)
        c = (np.arange(pixels) + 0.5) / pixels * size
        x, y = np.meshgrid(c, c)
        ro = np.column_stack([x.ravel(), y.ravel(), np.full(x.size, 20.0), np.ones(x.size)])
        rays = lambda v: np.repeat(v.astype(np.float32), spp, axis=0)  # noqa: E731
        tables = dict(active_mode=False, max_depth=8, air_temperature=280.0, atmosphere_tau=0.01, soil_count=1,
                      vegetation_count=1, trunk_count=1, response_table_size=R, origins=rays(ro),
                      directions=rays(np.tile([0.0, 0.0, -1.0, 0.0], (len(ro), 1))), material_map=material_map,
                      passive_soil_table=vx._evaluate_microwave_soil(F, soil, nodes),
                      active_soil_table=vx._evaluate_microwave_soil(F, soil, nodes, active=True),
                      smooth_soil_table=np.full((R, 2), 0.3, np.float32),
                      vegetation_parameters=np.hstack([veg, np.zeros((1, 2), np.float32)]),
                      trunk_parameters=np.append(trunk, F).astype(np.float32)[None],
                      trunk_response_table=vx._evaluate_microwave_trunk(F, trunk, nodes),
                      trunk_dihedral_scattering=np.zeros(0x20200, np.float32),
                      dihedral_ground_table=np.full((R, 2), 0.3, np.float32), lut_info=np.zeros(16, np.int32),
                      mueller_lut=np.zeros(0, np.float32), cosine_cdf=np.zeros(0, np.float32),
                      azimuth_cdf=np.zeros(0, np.float32))
    mw = dict(mw_soil_params=soil[None], mw_veg_params=veg, mw_trunk_params=trunk[None], material_map=material_map,
              spp=spp, max_depth=8)

    if lane == "cpu":
        runs = {"image": lambda: vx.simulate_cpu(s, spp=spp),
                "forward": lambda: vx.simulate_forward_cpu(s, 1, 1, heights, photons, 1),
                "flux": lambda: vx.simulate_flux_cpu(s, 1, 1, photons, 1),
                "lidar": lambda: vx.simulate_lidar_cpu(s, **lidar)}
    elif lane == "vulkan":
        runs = {"image": lambda: s.simulate_backward(spp=spp),
                "forward": lambda: s.simulate_forward_radiation(1, 1, heights, photons, 1),
                "flux": lambda: s.simulate_flux(1, 1, photons, 1),
                "lidar": lambda: s.simulate_lidar(**lidar),
                "microwave": lambda: s.run_microwave_wavefront(**tables)}
    else:
        runs = {"image": lambda: sim.simulate(s, spp=spp),
                "forward": lambda: sim.simulate_forward(s, 1, 1, heights, photons, 1),
                "flux": lambda: sim.simulate_flux(s, 1, 1, photons, 1),
                "lidar": lambda: sim.simulate_lidar(s, **lidar),
                "microwave": lambda: sim.simulate_microwave(s, **mw)}
    for name, run in runs.items():
        held = status("VmRSS")
        open("/proc/self/clear_refs", "w").write("5")  # the process's peak from here on
        try:
            run()  # pipelines, programs and workspaces out of the timing
        except Exception as e:  # reported beside the figures, not raised: the other runs still say theirs
            out[name] = f"failed: {type(e).__name__}: {str(e)[:110]} (+{status('VmHWM') - held:.0f} MB)"
            continue
        # What the first run kept counts; a shader compiler's passing peak in it (a pipeline not yet cached) not.
        open("/proc/self/clear_refs", "w").write("5")
        best, best_cpu = None, None
        for _ in range(repeats):
            c0 = resource.getrusage(resource.RUSAGE_SELF)
            t0 = time.perf_counter()
            run()
            took = time.perf_counter() - t0
            c1 = resource.getrusage(resource.RUSAGE_SELF)
            cpu = c1.ru_utime - c0.ru_utime + c1.ru_stime - c0.ru_stime
            best = took if best is None else min(best, took)
            best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        out[name] = best
        out[name + "_cpu"] = best_cpu
        out[name + "_peak"] = status("VmHWM") - held
    out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def cells(r):
    """The printed figures of one child: build, memory, then each run as seconds (CPU seconds of the process, all its
    threads: on a shared machine the steadier figure; + peak MB above held)."""
    if isinstance(r, str):
        return {k: r for k in ("build", "held", *RUNS)}
    out = {"build": f"{r['build']:.2f} s", "held": f"{r['held']:.0f} MB"}
    for name in RUNS:
        v = r.get(name, "-")
        out[name] = (f"{v:.3f} s (cpu {r[name + '_cpu']:.3f} s, +{r[name + '_peak']:.0f} MB)" if isinstance(v, float)
                     else v)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lanes", default="cpu,vulkan,nvidia")
    p.add_argument("--layouts", default="grid,random")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--pixels", type=int, default=128)
    p.add_argument("--spp", type=int, default=2)
    p.add_argument("--photons", type=int, default=200_000)
    p.add_argument("--pulses", type=int, default=2000)
    p.add_argument("--repeats", type=int, default=2)
    p.add_argument("--against", metavar="DIR", help="a build folder to run each lane on first (before)")
    p.add_argument("--timeout", type=int, default=900)
    p.add_argument("--memory-cap", type=int, default=8, help="GB of data each lane's process may hold")
    a = p.parse_args()
    if a.against and not os.path.isdir(os.path.join(a.against, "python")):
        sys.exit(f"--against {a.against}: not a build folder (no python/ in it)")
    print(f"{a.count} crowns; {a.pixels}x{a.pixels} px, {a.spp} spp; {a.photons} photons; {a.pulses} pulses; best of "
          f"{a.repeats}; machine load (1 min) {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} CPUs",
          flush=True)
    args = (a.count, a.pixels, a.spp, a.photons, a.pulses, a.repeats, a.memory_cap)
    for layout in a.layouts.split(","):
        for lane in a.lanes.split(","):
            before = cells(child_figures(__file__, (lane, layout, *args), a.timeout, os.path.abspath(a.against),
                                         width=160)) if a.against else None
            after = cells(child_figures(__file__, (lane, layout, *args), a.timeout, None, width=160))
            print(f"{layout:6s} {lane:7s} {before_after(before, after)}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], *map(int, sys.argv[4:11]), sys.argv[11])
    else:
        main()
