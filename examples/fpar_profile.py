"""Vertical profile of absorbed radiation (fAPAR per canopy layer) by forward photon tracing.

    python examples/fpar_profile.py                     # CPU
    python examples/fpar_profile.py --backend vulkan --photons 200000

Photons start just above the measurement plane (set above the canopy by canopy_scene.build_scene) over the whole
tile. The run tallies the power absorbed per cell of a layered grid; dividing by the power that entered the tile,
E cos(sun zenith) x tile area, gives the fraction absorbed per layer. Layer 0 here is the soil.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--backend", choices=["cpu", "vulkan"], default="cpu")
    p.add_argument("--photons", type=int, default=2_000_000)
    p.add_argument("--layers", type=int, default=8, help="canopy layers")
    p.add_argument("--lai", type=float, default=3.0)
    args = p.parse_args(argv)
    desc = canopy_scene.describe(lai=args.lai, wavelengths=[550.0], leaf_reflectance=[0.08],
                                 leaf_transmittance=[0.05], soil_reflectance=[0.12], sun_irradiance=[1.0],
                                 sky_radiance=[0.0])
    make_scene, ctx = canopy_scene.scene_factory(args.backend)
    scene = canopy_scene.build_scene(make_scene, desc)
    # Layer l is [h[l], h[l+1]): one soil layer, then the canopy in equal slices.
    heights = np.concatenate([[-0.1], np.linspace(desc["canopy_bottom"], desc["canopy_top"], args.layers + 1)])
    heights = heights.astype(np.float32)
    if args.backend == "cpu":
        r = vx.simulate_forward_cpu(scene, nx=1, ny=1, layer_heights=heights, num_photons=args.photons, num_bands=1)
    else:
        r = scene.simulate_forward_radiation(1, 1, heights, args.photons, 1)
    absorbed = r["grid"][:, 0, 0, 0]                      # (nz, ny, nx, bands) -> per layer, W
    incident = desc["sun_irradiance"][0] * math.cos(math.radians(desc["sun_zenith"])) * desc["tile"] ** 2
    fraction = absorbed / incident
    print(f"{r['_execution']['executor']}: LAI {desc['lai']}, {args.photons:,} photons")
    print("  layer            height (m)     fAPAR")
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
