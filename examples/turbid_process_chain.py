"""The Turbid workflow end to end: a crown of leaves described as a closed boundary filled with leaf area, sampled
into a domain, driven by radiation, static physiology and energy balance, summarised per component and turned into
a field that can be looked up anywhere in the crown.

    python examples/turbid_process_chain.py                       # CPU back end
    python examples/turbid_process_chain.py --samples 4096 --rays 64
    python examples/turbid_process_chain.py --backend nvidia      # VEXA_NVIDIA_HOST=1 without a GPU

The functions end in `_embree` on the CPU back end, `_vulkan` and `_optix` on the others, where the domain is
sampled by a device program and the processes of the NVIDIA back end also take the `Simulator`: `TurbidCalls`
below hides these differences.

The steps:
1. the optical scene: the crown's boundary mesh as a scene instance whose material bounds an optical Turbid
   medium (leaf area density, leaf angle distribution), built as usual;
2. the domain description: the same boundary, and per component its stable ids, placement, bounds and leaf
   parameters; `_build_turbid_domains_embree` samples leaf-area points inside it and returns a domain handle;
3. the radiation process (`_execute_turbid_radiation_field_embree`): sunlit probability and absorbed shortwave
   per sample, committed as a TurbidState whose token the next process takes;
4. static physiology: assimilation, conductance, intercellular CO2 and fluorescence yield per sample;
5. energy balance: leaf temperatures and heat fluxes;
6. `_aggregate_turbid_state_embree`: leaf-area-weighted means per component;
7. `_build_turbid_field_embree` / `_lookup_turbid_field_embree`: the state as an octree field, read at points.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402

LAD = 1.5                 # leaf area density of the crown, m2 m-3
CROWN = ((0.0, 0.0, 1.0), (2.0, 2.0, 3.0))  # the crown box, metres (lower and upper corners)
SUN = np.array([0.3, 0.0, 0.954], np.float64) / np.linalg.norm([0.3, 0.0, 0.954])


def box(lo, hi):
    """Closed box, outward-facing triangles."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (2, 3, 7, 6), (1, 2, 6, 5), (0, 4, 7, 3)]
    t = np.array([tri for a, b, c, d in quads for tri in ((a, b, c), (a, c, d))], np.uint32)
    return v, t


class TurbidCalls:
    """The Turbid functions of one back end ("cpu", "vulkan" or "nvidia"), each called as on the CPU back end."""

    def __init__(self, backend):
        self.backend = backend
        self.suffix = {"cpu": "embree", "vulkan": "vulkan", "nvidia": "optix"}[backend]
        self.make_scene, self.ctx = canopy_scene.scene_factory(backend)
        self.sim = vx.Simulator(self.ctx, canopy_scene.ptx_dir()) if backend == "nvidia" else None

    def __getattr__(self, name):
        return getattr(vx, f"_{name}_{self.suffix}")

    def build_turbid_domains(self, scene, descriptions):
        if self.backend == "cpu":
            return vx._build_turbid_domains_embree(scene, descriptions)
        # The device sampling program: a SPIR-V file beside trace.spv, or a PTX module.
        artifact = (os.path.join(os.path.dirname(canopy_scene.trace_shader()), "turbid_sampling.spv")
                    if self.backend == "vulkan" else os.path.join(canopy_scene.ptx_dir(), "turbid_sampling.ptx"))
        return getattr(vx, f"_build_turbid_domains_{self.suffix}")(self.ctx, scene, artifact, descriptions)

    def execute(self, process, scene, domain, request):
        run = getattr(vx, f"_execute_turbid_{process}_{self.suffix}")
        return run(self.sim, scene, domain, request) if self.sim else run(scene, domain, request)


def optical_scene(calls, vertices, triangles):
    """Scene instance 0: the crown boundary; its material 0 bounds optical medium 0."""
    s = calls.make_scene()
    if calls.backend == "nvidia":
        s.set_populate_primitive_soa(True)  # the per-primitive tables the NVIDIA processes read: before build()
    s.add_instance(s.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles.astype(np.int32), 0), 0.0, 0.0, 0.0)
    s.add_material(0, -1)
    s.set_num_bands(2)
    # Per medium: leaf area density, leaf angle type (0 spherical), orientation, leaf size (m); then per material
    # the medium it bounds (-1: none).
    s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.05]), np.int32([0]))
    s.build()
    return s


def domain_request(vertices, triangles):
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    component = {"instance_id": 1, "component_id": 1, "medium_id": 100, "geometry_id": 1,
                 "object_to_world": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0],   # 3 x 4 row-major; the vertices are world
                 "bounds_min": lo.tolist(), "bounds_max": hi.tolist(),
                 "leaf_area_density": LAD, "leaf_length": 0.1, "leaf_width": 0.05,
                 "leaf_angle_distribution": "spherical"}
    return {"components": [component], "vertices": vertices, "triangles": triangles, "domain_key": 1}


# The state fields shown, with what they are and their units (per m2 of leaf area of the sunlit or shaded side).
FIELDS = {
    "an": ("net CO2 assimilation", "umol m-2 s-1"),
    "gs": ("stomatal conductance", "mol m-2 s-1"),
    "ci": ("intercellular CO2", "ppm"),
    "phi_f": ("fluorescence yield", "0-1"),
    "temperature": ("leaf temperature", "K"),
    # Sunlit leaves absorb the sun and the diffuse light; shaded leaves the diffuse light (sky and light scattered
    # by leaves) only: the shaded value is not direct sun.
    "absorbed_sw_direct": ("absorbed shortwave, both faces, all bands; sunlit: sun + diffuse, shaded: diffuse",
                           "W m-2"),
    "absorbed_lw_top": ("absorbed longwave, upper face", "W m-2"),
    "sensible_heat": ("sensible heat flux", "W m-2"),
    "latent_heat": ("latent heat flux", "W m-2"),
    "emitted_longwave": ("emitted longwave", "W m-2"),
}


def summarise(calls, scene, token, fields):
    """Leaf-area-weighted statistics of some state fields over the domain's one component."""
    (group,) = calls.aggregate_turbid_state(scene, token, fields, "components", None)["groups"]
    return group["fields"]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--samples", type=int, default=4096,
                   help="leaf-area sample budget of the domain [samples] (default: %(default)s)")
    p.add_argument("--rays", type=int, default=32,
                   help="rays per sample of the radiation and energy runs [rays] (default: %(default)s)")
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia"], default="cpu",
                   help="back end of the Turbid functions (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) "
                        "(default: %(default)s)")
    args = p.parse_args(argv)
    print(f"Turbid process chain on the {args.backend} back end: {args.samples:,} leaf-area samples, {args.rays} rays "
          f"per sample", flush=True)
    calls = TurbidCalls(args.backend)
    v, t = box(*CROWN)
    scene = optical_scene(calls, v, t)
    request = domain_request(v, t)
    config = {"quality": "standard", "sample_budget": args.samples, "seed": 7, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    (handle,) = calls.build_turbid_domains(scene, [{"request": request, "config": config}])
    domain = handle["domain_id"]
    print(f"domain {domain}: {handle['sample_count']} leaf-area samples, executor {handle['executor']}", flush=True)
    comp = request["components"][0]

    radiation = calls.execute("radiation_field", scene, domain, {
        "contract_revision": 1, "workflow_revision": 1,
        "wavelengths": [550.0, 850.0], "band_widths": [300.0, 300.0],       # nm
        "direct_irradiance": [450.0, 350.0], "sky_radiance": [25.0, 10.0],  # W m-2 per band; W m-2 sr-1 per band
        "sun_direction": SUN.tolist(),                                      # unit vector towards the sun
        "rays_per_sample": args.rays, "max_depth": 8, "seed": 11,
        "owners": [{"instance_id": comp["instance_id"], "component_id": comp["component_id"],
                    "medium_id": comp["medium_id"], "transport_medium_id": 0, "transport_instance_id": 0,
                    "reflectance": [0.08, 0.45], "back_reflectance": [0.08, 0.45],
                    "transmittance": [0.05, 0.40]}]})
    (g,) = radiation["groups"]
    bands = ", ".join(f"{w:.0f} nm" for w in radiation["wavelengths"])
    print(f"radiation (state {radiation['state_token']['stage']}):\n"
          f"  p_sun, sunlit fraction of the leaf area: {g['p_sun']:.3f}\n"
          f"  shortwave absorbed by a sunlit leaf (sun + diffuse, both faces), per band ({bands}): "
          f"{np.round(g['absorbed_sw_direct'], 1).tolist()} {radiation['units']}\n"
          f"  shortwave absorbed by a shaded leaf (diffuse only), per band ({bands}): "
          f"{np.round(g['absorbed_sw_diffuse'], 1).tolist()} {radiation['units']}", flush=True)

    physiology = calls.execute("static_physiology", scene, domain, {
        "contract_revision": 1, "workflow_revision": 2, "radiation_token": radiation["state_token"],
        "max_iterations": 50, "tolerance": 0.01,
        "owners": [{"vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.0, "ball_berry_slope": 9.0,
                    "ball_berry_intercept": 0.01, "quantum_yield": 0.5, "active": 1, "fluorescent": 1,
                    "temperature_sunlit": 300.0, "temperature_shaded": 297.0, "co2": 400.0,
                    "relative_humidity": 0.6}]})
    print(f"static physiology: fields {list(physiology['groups'][0]['fields'])}", flush=True)
    # Each process consumes the token it was given: summarise a stage before the next process runs.
    leaf = summarise(calls, scene, physiology["state_token"], ["an", "gs", "ci", "phi_f"])

    energy = calls.execute("energy_balance", scene, domain, {
        "contract_revision": 1, "workflow_revision": 3, "source_token": physiology["state_token"],
        "air_temperature": 298.0, "vapor_pressure": 1500.0, "pressure": 101.325, "wind": 1.0,
        "sky_lw_radiance": 100.0, "rays_per_sample": args.rays, "max_depth": 4, "max_iterations": 60,
        "convergence_tolerance": 0.01, "damping": 0.7, "newton_max_iterations": 50, "newton_tolerance": 1e-4,
        "owners": [{"transport_medium_id": 0, "transport_instance_id": 0, "active": 1, "emissivity": 0.96,
                    "sidedness": 2.0, "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 30.0,
                    "latent_coefficient": 0.01, "ground_heat": 0.0}]})
    token = energy["state_token"]
    print(f"energy balance: {energy['groups'][0]['converged']} of {energy['groups'][0]['support']} samples converged, "
          f"state revision {token['state_revision']}", flush=True)
    heat = summarise(calls, scene, token, ["temperature", "absorbed_sw_direct", "absorbed_lw_top", "sensible_heat",
                                    "latent_heat", "emitted_longwave"])
    print("component means (leaf-area weighted, per m2 of leaf area of the side):")
    print(f"  {'field':20s} {'sunlit':>10s}   {'shaded':>10s}  {'unit':14s} what")
    for name, stats in {**leaf, **heat}.items():
        what, unit = FIELDS[name]
        print(f"  {name:20s} {stats['sunlit_mean']:10.3f}   {stats['shaded_mean']:10.3f}  {unit:14s} {what}")

    print("field: the leaf temperature as an octree over the crown, read at three heights", flush=True)
    field = calls.build_turbid_field(scene, token, {"source": "temperature", "direct": "temperature",
                                                    "diffuse": "temperature"}, 1 << 22)
    probes = np.array([[1.0, 1.0, 2.9], [1.0, 1.0, 2.0], [1.0, 1.0, 1.1]], np.float32)
    up = np.tile(np.array([0.0, 0.0, 1.0], np.float32), (len(probes), 1))
    found = calls.lookup_turbid_field(scene, field, probes, up, "source")
    for z, value, depth in zip(probes[:, 2], found["values"], found["matched_depth"]):
        print(f"  field temperature at height {z:.1f} m: {value:.2f} K (octree depth {depth})")
    return radiation, physiology, energy, {**leaf, **heat}, found


if __name__ == "__main__":
    main()
