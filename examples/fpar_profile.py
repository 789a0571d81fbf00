"""Vertical profile of absorbed radiation (fAPAR per canopy layer) by forward photon tracing.

    python examples/fpar_profile.py                     # CPU
    python examples/fpar_profile.py --backend vulkan --photons 200000
    python examples/fpar_profile.py --backend nvidia    # VEXA_NVIDIA_HOST=1 without a GPU

Photons start just above the measurement plane (set above the canopy by canopy_scene.build_scene) over the whole
tile. The run tallies the power absorbed per cell of a layered grid; dividing by the power that entered the tile,
E cos(sun zenith) x tile area, gives the fraction absorbed per layer. Layer 0 here is the soil. The run prints
its progress as it goes; on a Vulkan device that is the CPU (lavapipe) the default is fewer photons.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402


# Photons when --photons is not given: fewer on a Vulkan device that is the CPU (lavapipe).
DEFAULT_PHOTONS = 2_000_000
CPU_DEVICE_PHOTONS = 20_000


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia"], default="cpu",
                   help="back end that traces the photons (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) "
                        "(default: %(default)s)")
    p.add_argument("--photons", type=int,
                   help=f"photons traced from the sun [photons] (default: {DEFAULT_PHOTONS:,}; "
                        f"{CPU_DEVICE_PHOTONS:,} on a Vulkan device that is the CPU, such as lavapipe)")
    p.add_argument("--layers", type=int, default=8,
                   help="equal canopy slices of the profile, below them one soil layer [layers] "
                        "(default: %(default)s)")
    p.add_argument("--lai", type=float, default=3.0,
                   help="leaf area index of the canopy [m2 m-2] (default: %(default)s)")
    args = p.parse_args(argv)
    photons = args.photons or (CPU_DEVICE_PHOTONS if args.backend == "vulkan" and canopy_scene.vulkan_on_cpu()
                               else DEFAULT_PHOTONS)
    print(f"fAPAR profile: LAI {args.lai} m2 m-2, {args.layers} canopy layers, {photons:,} photons on the "
          f"{args.backend} back end{'' if args.photons else ' (the default on this device)'}", flush=True)
    desc = canopy_scene.describe(lai=args.lai, wavelengths=[550.0], leaf_reflectance=[0.08],
                                 leaf_transmittance=[0.05], soil_reflectance=[0.12], sun_irradiance=[1.0],
                                 sky_radiance=[0.0])
    make_scene, ctx = canopy_scene.scene_factory(args.backend)
    scene = canopy_scene.build_scene(make_scene, desc)
    # Layer l is [h[l], h[l+1]): one soil layer, then the canopy in equal slices.
    heights = np.concatenate([[-0.1], np.linspace(desc["canopy_bottom"], desc["canopy_top"], args.layers + 1)])
    heights = heights.astype(np.float32)
    progress = canopy_scene.Progress(args.backend, "photons")
    if args.backend == "cpu":
        r = vx.simulate_forward_cpu(scene, nx=1, ny=1, layer_heights=heights, num_photons=photons, num_bands=1,
                                    progress=progress)
    elif args.backend == "vulkan":
        r = scene.simulate_forward_radiation(1, 1, heights, photons, 1, progress=progress)
    else:
        sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
        r = sim.simulate_forward(scene, 1, 1, heights, photons, 1, progress=progress)
    absorbed = r["grid"][:, 0, 0, 0]                      # (nz, ny, nx, bands) -> per layer, W
    incident = desc["sun_irradiance"][0] * math.cos(math.radians(desc["sun_zenith"])) * desc["tile"] ** 2
    fraction = absorbed / incident
    print(f"{r['_execution']['executor']}: LAI {desc['lai']} m2 m-2, {photons:,} photons")
    print("  layer            height (m)     fAPAR (fraction of the incident power)")
    for l in reversed(range(len(fraction))):
        name = "soil" if l == 0 else f"canopy {l}"
        print(f"  {name:10s}  {heights[l]:6.2f} .. {heights[l + 1]:5.2f}   {fraction[l]:.4f}")
    canopy = fraction[1:].sum()
    # Beer's law for a spherical canopy of black leaves: the sunlit intercepted fraction 1 - exp(-0.5 LAI / cos).
    beer = 1.0 - math.exp(-0.5 * desc["lai"] / math.cos(math.radians(desc["sun_zenith"])))
    print(f"  canopy fAPAR {canopy:.4f} (black-leaf interception 1 - exp(-G LAI / mu) = {beer:.4f}), "
          f"soil {fraction[0]:.4f}")
    return heights, fraction


if __name__ == "__main__":
    main()
