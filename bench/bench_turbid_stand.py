"""Benchmark of the Turbid chain on a stand of crowns: one sphere crown mesh (make_sphere, welded) placed by
object_to_world on a grid, turned and scaled, as users model a stand. Each step of the guide's chain is timed on
each lane: the domain build (samples drawn inside every crown), the radiation process, static physiology, energy
balance, aggregation and a field. Then the domain build alone for crowns of 320, 1,280 and 5,120 triangles at the
standard quality's default budget: its cost per sample should follow the samples, not samples x triangles.

    python bench/bench_turbid_stand.py                          # 100, 1,000, 10,000 crowns; every lane
    python bench/bench_turbid_stand.py --crowns 100 1000 --lanes cpu
    python bench/bench_turbid_stand.py --samples 64 --rays 4
    python bench/bench_turbid_stand.py --skip-chain --domain-crowns 20   # the triangle rows alone

Each stand runs in a subprocess, so its peak memory (ru_maxrss) is its own. The machine may be shared: read the
figures with `uptime` in mind.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
SUFFIX = {"cpu": "embree", "vulkan": "vulkan", "nvidia": "optix"}


def stand(count, subdivisions, spacing=4.0, seed=89):
    """The description of `count` crowns sharing one mesh, and the crowns' world box."""
    import numpy as np
    import turbid_shapes as ts
    rng = np.random.default_rng(seed)
    v, t = ts.icosphere(1.5, subdivisions)
    side = int(np.ceil(np.sqrt(count)))
    comps = []
    for k in range(count):
        a = rng.uniform(0.0, 2.0 * np.pi)
        s = rng.uniform(0.8, 1.2, 3)
        rot = np.array([[np.cos(a), -np.sin(a), 0.0], [np.sin(a), np.cos(a), 0.0], [0.0, 0.0, 1.0]])
        m = np.zeros((3, 4))
        m[:, :3] = rot @ np.diag(s)
        m[:, 3] = [spacing * (k % side), spacing * (k // side), 4.0]
        comps.append(ts.component(k + 1, v, m, component_id=1, medium_id=100 + k, geometry_id=1))
    return ts.description(v, t, comps), (v, t), side * spacing


def lane_calls(lane):
    import vexa_gpu as vx
    if lane == "cpu":
        return (vx.EmbreeSceneManager, lambda s, r, c: vx._build_turbid_domains_embree(s, [dict(request=r, config=c)])[0],
                None)
    shaders = os.path.join(BUILD, "shaders")
    if lane == "vulkan":
        ctx = vx.VulkanContext(0)
        return ((lambda: vx.VulkanSceneManager(ctx, os.path.join(shaders, "trace.spv"))),
                lambda s, r, c: vx._build_turbid_domains_vulkan(ctx, s, os.path.join(shaders, "turbid_sampling.spv"),
                                                           [dict(request=r, config=c)])[0],
                None)
    ctx = vx.OptiXContext(0)
    ptx = os.path.join(BUILD, "python", "vexa_gpu_ptx")
    sim = vx.Simulator(ctx, ptx)

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        return s
    return make, lambda s, r, c: vx._build_turbid_domains_optix(ctx, s, os.path.join(ptx, "turbid_sampling.ptx"),
                                                               [dict(request=r, config=c)])[0], sim


def chain(lane, count, samples, rays, subdivisions):
    """Times of each step of the chain on one stand (seconds) and the peak memory (MiB)."""
    import numpy as np
    import vexa_gpu as vx
    request, (v, t), extent = stand(count, subdivisions)
    make, build, sim = lane_calls(lane)
    times = {}
    s = make()
    # The optical scene: the crowns as instances of one mesh, over a ground.
    mesh = s.add_mesh(v, np.zeros((0, 3), np.float32), t.astype(np.int32), 0)
    transforms = np.array([c["object_to_world"] for c in request["components"]], np.float32)
    s.add_instances_xform(mesh, transforms)
    ground = vx.make_ground_plane(extent, extent)
    s.add_instance(s.add_mesh(ground["vertices"], ground["normals"], ground["indices"], 1), extent / 2, extent / 2, 0.0)
    s.add_material(0, -1)
    s.add_material(0, -1, [0.2])
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.05]), np.int32([0, -1]))
    start = time.perf_counter()
    s.build()
    times["scene build"] = time.perf_counter() - start
    config = {"quality": "standard", "sample_budget": samples, "seed": 7, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    start = time.perf_counter()
    d = build(s, request, config)["domain_id"]
    times["domain build"] = time.perf_counter() - start
    suffix = SUFFIX[lane]

    def run(process, contract):
        fn = getattr(vx, f"_execute_turbid_{process}_{suffix}")
        return fn(sim, s, d, contract) if sim else fn(s, d, contract)
    comps = request["components"]
    start = time.perf_counter()
    rad = run("radiation_field", {
        "contract_revision": 1, "workflow_revision": 1, "wavelengths": [550.0, 850.0], "band_widths": [300.0, 300.0],
        "direct_irradiance": [450.0, 350.0], "sky_radiance": [25.0, 10.0], "sun_direction": [0.3, 0.0, 0.9539392],
        "rays_per_sample": rays, "max_depth": 8, "seed": 11,
        "owners": [{"instance_id": c["instance_id"], "component_id": c["component_id"], "medium_id": c["medium_id"],
                    "transport_medium_id": 0, "transport_instance_id": k, "reflectance": [0.08, 0.45],
                    "back_reflectance": [0.08, 0.45], "transmittance": [0.05, 0.40]} for k, c in enumerate(comps)]})
    times["radiation"] = time.perf_counter() - start
    owner = {"vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.0, "ball_berry_slope": 9.0, "ball_berry_intercept": 0.01,
             "quantum_yield": 0.5, "active": 1, "fluorescent": 1, "temperature_sunlit": 300.0,
             "temperature_shaded": 297.0, "co2": 400.0, "relative_humidity": 0.6}
    start = time.perf_counter()
    phys = run("static_physiology", {"contract_revision": 1, "workflow_revision": 2,
                                     "radiation_token": rad["state_token"], "max_iterations": 50, "tolerance": 0.01,
                                     "owners": [owner] * count})
    times["static physiology"] = time.perf_counter() - start
    start = time.perf_counter()
    energy = run("energy_balance", {
        "contract_revision": 1, "workflow_revision": 3, "source_token": phys["state_token"], "air_temperature": 298.0,
        "vapor_pressure": 1500.0, "pressure": 101.325, "wind": 1.0, "sky_lw_radiance": 100.0,
        "rays_per_sample": rays, "max_depth": 4, "max_iterations": 10, "convergence_tolerance": 0.01, "damping": 0.7,
        "newton_max_iterations": 50, "newton_tolerance": 1e-4,
        "owners": [{"transport_medium_id": 0, "transport_instance_id": k, "active": 1, "emissivity": 0.96,
                    "sidedness": 2.0, "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 30.0,
                    "latent_coefficient": 0.01, "ground_heat": 0.0} for k in range(count)]})
    times["energy balance"] = time.perf_counter() - start
    token = energy["state_token"]
    start = time.perf_counter()
    getattr(vx, f"_aggregate_turbid_state_{suffix}")(s, token, ["temperature", "an"], "components", None)
    times["aggregate"] = time.perf_counter() - start
    start = time.perf_counter()
    getattr(vx, f"_build_turbid_field_{suffix}")(s, token, {"source": "temperature", "direct": "temperature",
                                                            "diffuse": "temperature"}, 1 << 28)
    times["field"] = time.perf_counter() - start
    times["peak MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return times


def domain_only(lane, subdivisions, crowns, samples):
    request, _, _ = stand(crowns, subdivisions)
    config = {"quality": "standard", "sample_budget": samples, "seed": 7, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    make, build, _ = lane_calls(lane)
    s = make()
    start = time.perf_counter()
    build(s, request, config)
    return {"domain build": time.perf_counter() - start}


def child(args):
    result = (domain_only(args.lanes[0], args.subdivisions, args.crowns[0], args.samples) if args.domain_only
              else chain(args.lanes[0], args.crowns[0], args.samples, args.rays, args.subdivisions))
    print(json.dumps(result))


def in_subprocess(lane, crowns, samples, rays, subdivisions, domain=False):
    cmd = [sys.executable, __file__, "--child", "--lanes", lane, "--crowns", str(crowns), "--samples", str(samples),
           "--rays", str(rays), "--subdivisions", str(subdivisions)] + (["--domain-only"] if domain else [])
    out = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, VEXA_NVIDIA_HOST="1"))
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--crowns", type=int, nargs="+", default=[100, 1000, 10000])
    p.add_argument("--lanes", nargs="+", default=["cpu", "vulkan", "nvidia"])
    p.add_argument("--samples", type=int, default=64, help="samples per crown (default: %(default)s)")
    p.add_argument("--rays", type=int, default=4, help="rays per sample (default: %(default)s)")
    p.add_argument("--subdivisions", type=int, default=3, help="crown mesh: 3 is 1,280 triangles")
    p.add_argument("--domain-crowns", type=int, default=100, help="crowns of the triangle rows (default: %(default)s)")
    p.add_argument("--skip-chain", action="store_true", help="only the triangle rows")
    p.add_argument("--domain-only", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)
    print(f"Turbid chain on stands of sphere crowns ({20 * 4 ** args.subdivisions:,} triangles), {args.samples} "
          f"samples a crown, {args.rays} rays a sample; seconds per step, peak memory", flush=True)
    for lane in args.lanes if not args.skip_chain else []:
        for n in args.crowns:
            r = in_subprocess(lane, n, args.samples, args.rays, args.subdivisions)
            print(f"  {lane:6s} {n:6,d} crowns: " + ", ".join(
                f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in r.items()), flush=True)
    print(f"Domain build against crown triangles, {args.domain_crowns} crowns at the standard default of 4,096 "
          "samples a crown:", flush=True)
    for lane in args.lanes:
        for sub in (2, 3, 4):
            r = in_subprocess(lane, args.domain_crowns, 4096, 1, sub, domain=True)
            t = r.get("domain build")
            per = f"{1e6 * t / (args.domain_crowns * 4096):.2f} us a sample" if t is not None else r.get("error")
            print(f"  {lane:6s} {20 * 4 ** sub:5,d} triangles: {t if t is None else round(t, 2)} s, {per}", flush=True)


if __name__ == "__main__":
    main()
