"""Turbid-leaf reverse transport over 1,000,000 leaf-area samples in a canopy of 100 Turbid crowns (native benchmark
program): samples per second on all hardware threads and on one thread (measured on a subset), their ratio, and one
joint thermo-physiology solve over the same canopy with its iteration count and time per iteration; then the same
transport and joint solve on the NVIDIA lane (through the host provider when no NVIDIA device is present) with their
ratios to the CPU lane (--no-nvidia leaves them out).
Then the Vulkan lane against the CPU lane on one canopy of 100 box crowns built from Python on both: the resident
radiation run (_execute_turbid_radiation_field_vulkan against _embree) in samples per second, and one joint solve
(two ground primitives and one Turbid element per crown) with iterations and time per iteration; the ratios are
Vulkan over CPU. On lavapipe the Vulkan lane runs on the CPU too.
The machine may be shared: figures vary with its load.
Arguments: samples (default 1000000), one-thread samples (default 100000), rays per face (default 4), threads of
the full run (default: all hardware threads); --vulkan-only skips the native program.
"""
import os
import subprocess
import sys
import time

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, "..")
EXE = os.path.join(BUILD, "vexa_bench_turbid_leaf_rrt")
SHADERS = os.path.join(BUILD, "shaders")


def canopy(make, side=10, spacing=5.0, width=3.0, bottom=2.0, height=4.0):
    """A ground (instance 0, material 0) and side x side box crowns (instances 1.., material 1 = optical medium 0)."""
    import numpy as np
    import vexa_gpu as vx
    sys.path.insert(0, os.path.join(REPO, "tests", "python"))
    from scenes import box_mesh

    s = make()
    half = 0.5 * spacing * side
    g = np.float32([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]])
    s.add_instance(s.add_mesh(g, np.zeros((0, 3), np.float32), np.uint32([[0, 1, 2], [0, 2, 3]]), 0),
                   half - 1.0, half - 1.0, 0.0)
    v, t = box_mesh((0.0, 0.0, 0.0), (width, width, height))
    box = s.add_mesh(v, np.zeros((0, 3), np.float32), t, 1)
    boxes = []
    for i in range(side):
        for j in range(side):
            x, y = i * spacing, j * spacing
            s.add_instance(box, x, y, bottom)
            boxes.append((x, y, bottom, x + width, y + width, bottom + height))
    s.add_material(0, -1, [0.15])
    s.add_material(0, -1)
    s.set_num_bands(1)
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([-1, 0]))
    s.build()
    return s, boxes


def lanes(samples, rays):
    import numpy as np
    import vexa_gpu as vx
    sys.path.insert(0, os.path.join(REPO, "tests", "python"))
    from turbid_shapes import boxes_domain, sampling_config

    ctx = vx.VulkanContext(0)
    vs, boxes = canopy(lambda: vx.VulkanSceneManager(ctx, os.path.join(SHADERS, "trace.spv")))
    cs, _ = canopy(vx.EmbreeSceneManager)
    request = boxes_domain(boxes, key=5, density=1.0)
    config = sampling_config(budget=max(1, samples // len(boxes)), per_cell=1 << 20)  # the budget is per crown
    t0 = time.perf_counter()
    vd = vx._build_turbid_domain_vulkan(ctx, vs, os.path.join(SHADERS, "turbid_sampling.spv"), request, config)
    sampling_s = time.perf_counter() - t0
    cd = vx._build_turbid_domains_embree(cs, [dict(request=request, config=config)])[0]
    n = vd["sample_count"]
    print(f"Vulkan lane: {n} samples in {len(boxes)} crowns (device sampling {sampling_s:.2f} s), {rays} rays/face")
    owners = [{"instance_id": c["instance_id"], "component_id": c["component_id"], "medium_id": c["medium_id"],
               "transport_medium_id": 0, "transport_instance_id": k + 1, "reflectance": [0.1],
               "back_reflectance": [0.1], "transmittance": [0.05]} for k, c in enumerate(request["components"])]
    contract = {"contract_revision": 1, "workflow_revision": 1, "wavelengths": [550.0], "band_widths": [300.0],
                "direct_irradiance": [500.0], "sky_radiance": [30.0], "sun_direction": [0.3, 0.1, 0.9486833],
                "rays_per_sample": rays, "max_depth": 4, "seed": 1, "owners": owners}
    rates = {}
    for name, fn, s, d in (("vulkan", vx._execute_turbid_radiation_field_vulkan, vs, vd["domain_id"]),
                           ("cpu", vx._execute_turbid_radiation_field_embree, cs, cd["domain_id"])):
        t0 = time.perf_counter()
        r = fn(s, d, contract)
        dt = time.perf_counter() - t0
        rates[name] = n / dt
        p = np.mean([g["p_sun"] for g in r["groups"]])
        print(f"  radiation {name:6s}: {rates[name]:.0f} samples/s ({dt:.2f} s), mean crown p_sun {p:.3f}")
    print(f"  radiation ratio vulkan / cpu: {rates['vulkan'] / rates['cpu']:.2f}")

    k = 2 + len(boxes)
    f = lambda v: np.full(k, v, np.float32)  # noqa: E731
    rep = np.uint8([0, 0] + [1] * len(boxes))
    req = {"stable_ids": np.arange(1, k + 1, dtype=np.uint64), "representation_codes": rep,
           "mode_codes": np.full(k, 1, np.uint8), "local_indices": np.int32([0, 1] + list(range(len(boxes)))),
           "farquhar_indices": np.full(k, -1, np.int32), "areas": f(1.0), "dynamic": np.ones(k, bool),
           "owner_ids": np.zeros(k, np.uint64), "transport_medium_ids": np.int32([-1, -1] + [0] * len(boxes)),
           "transport_instance_ids": np.int32([-1, -1] + list(range(1, len(boxes) + 1))),
           "terrain_primitive_indices": np.zeros(0, np.int32), "initial_temperature": f(300.0),
           "initial_temperature_sunlit": f(300.0), "initial_temperature_shaded": f(300.0), "sunlit_fraction": f(0.5),
           "emissivity": f(0.96), "sidedness": f(2.0), "sensible_derivative": f(25.0), "latent_coefficient": f(0.02),
           "ground_heat": f(0.0), "absorbed_shortwave": f(350.0), "absorbed_shortwave_sunlit": f(350.0),
           "absorbed_shortwave_shaded": f(100.0), "apar": f(0.0), "apar_sunlit": f(0.0), "apar_shaded": f(0.0),
           "leaf_width": f(0.05), "stomata_sides": f(1.0), "vcmax25": f(0.0), "jmax25": f(0.0), "rd25": f(0.0),
           "ball_berry_slope": f(0.0), "ball_berry_intercept": f(0.0), "quantum_yield": f(0.0),
           "max_iterations": 50, "convergence_tolerance": 0.05, "energy_tolerance": 1.0, "physiology_tolerance": 0.01,
           "damping": 0.8, "microclimate": {"air_temperature": 298.0, "co2": 400.0, "relative_humidity": 0.5,
                                            "pressure": 101.325, "wind_speed": 1.0},
           "vapor_pressure": 1500.0, "sky_lw_radiance": 110.0, "rays_per_element": 1, "max_depth": 4}
    per = {}
    for name, fn, s, d in (("vulkan", vx._execute_joint_thermo_physiology_vulkan, vs, vd["domain_id"]),
                           ("cpu", vx._execute_joint_thermo_physiology_embree, cs, cd["domain_id"])):
        req["domain_ids"] = np.full(k, d, np.uint64)
        t0 = time.perf_counter()
        out = fn(s, req)
        dt = time.perf_counter() - t0
        per[name] = dt / out["iterations"]
        print(f"  joint {name:6s}: {k} elements, {out['iterations']} iterations, converged {out['converged']}, "
              f"{per[name]:.2f} s per iteration, {dt:.2f} s in all")
    print(f"  joint time per iteration ratio cpu / vulkan: {per['cpu'] / per['vulkan']:.2f}")


if __name__ == "__main__":
    flags = ("--no-nvidia", "--vulkan-only")
    args = [a for a in sys.argv[1:] if a not in flags]
    if "--vulkan-only" not in sys.argv:
        if not os.path.exists(EXE):
            sys.exit(f"{EXE} is missing: run make build")
        native = list(args)
        if "--no-nvidia" not in sys.argv:
            defaults = ["1000000", "100000", "4", str(os.process_cpu_count() or 1)]
            native = native + defaults[len(native):] + [os.path.join(BUILD, "python", "vexa_gpu_ptx")]
            os.environ.setdefault("VEXA_NVIDIA_HOST", "1")  # no NVIDIA device here: the host provider
        code = subprocess.call([EXE] + native)
        if code:
            sys.exit(code)
    lanes(int(args[0]) if args else 1000000, int(args[2]) if len(args) > 2 else 4)
