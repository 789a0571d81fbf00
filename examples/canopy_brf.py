"""Canopy BRF at several view zenith angles (principal plane) on each back end.

    python examples/canopy_brf.py                        # CPU back end
    python examples/canopy_brf.py --backend all --photons 100000   # CPU, Vulkan and NVIDIA

CPU: `simulate_brf_cpu`; Vulkan: `VulkanSceneManager.simulate_brf`. The NVIDIA back end has no BRF entry point:
there the BRF is read, as the other two do it, from a 32 x 32 orthographic image per direction whose footprint is
the tile, BRF = pi * mean radiance / horizontal irradiance. Without a GPU the Vulkan back end runs on a CPU
device (lavapipe: see the device type in vexa_gpu.list_vulkan_devices()), tens to hundreds of times slower than
the CPU back end, so there the default is 100,000 photons instead of 1,000,000; the NVIDIA back end needs
VEXA_NVIDIA_HOST=1 (it then runs on the CPU). Every run prints its progress as it goes (on NVIDIA per direction).
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402


# Paths per run when --photons is not given: fewer on a Vulkan device that is the CPU (type 4, lavapipe).
DEFAULT_PHOTONS = 1_000_000
CPU_DEVICE_PHOTONS = 100_000


def default_photons(backend):
    if backend == "vulkan" and vx.list_vulkan_devices()[0]["device_type"] == 4:
        return CPU_DEVICE_PHOTONS
    return DEFAULT_PHOTONS


def run(backend, desc, zeniths, photons, max_depth=16):
    directions = np.array([canopy_scene.view_direction(z) for z in zeniths], np.float32)
    make_scene, ctx = canopy_scene.scene_factory(backend)
    scene = canopy_scene.build_scene(make_scene, desc)
    progress = canopy_scene.Progress(backend)
    if backend == "cpu":
        result = vx.simulate_brf_cpu(scene, directions.ravel(), photons, max_depth, progress=progress)
    elif backend == "vulkan":
        result = scene.simulate_brf(directions.ravel(), photons, max_depth, progress=progress)
    else:
        sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
        result = {"brf": canopy_scene.brf_from_images(scene, sim, desc, directions, photons, max_depth, progress),
                  "_execution": {"executor": "optix.cuda.optical_backward (per-direction images)"}}
    return result


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia", "all"], default="cpu",
                   help="back end of the runs, or all three in turn (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) "
                        "(default: %(default)s)")
    p.add_argument("--photons", type=int,
                   help=f"paths per run, shared by the directions [paths] (default: {DEFAULT_PHOTONS:,}; "
                        f"{CPU_DEVICE_PHOTONS:,} on a Vulkan device that is the CPU, such as lavapipe)")
    p.add_argument("--zeniths", default="-60,-40,-20,0,20,40,60",
                   help="view zenith angles, comma-separated, negative on the side opposite the sun [degrees] "
                        "(default: %(default)s)")
    p.add_argument("--lai", type=float, default=canopy_scene.DEFAULT["lai"],
                   help="leaf area index of the canopy [m2 m-2] (default: %(default)s)")
    p.add_argument("--max-depth", type=int, default=16,
                   help="most scattering events of one path [events] (default: %(default)s)")
    args = p.parse_args(argv)
    zeniths = [float(z) for z in args.zeniths.split(",")]
    desc = canopy_scene.describe(lai=args.lai)
    backends = ["cpu", "vulkan", "nvidia"] if args.backend == "all" else [args.backend]
    print(f"canopy LAI {desc['lai']} m2 m-2, sun zenith {desc['sun_zenith']} deg; BRF per band "
          f"({', '.join(f'{w:.0f} nm' for w in desc['wavelengths'])})", flush=True)
    out = {}
    for b in backends:
        photons = args.photons or default_photons(b)
        print(f"\n{b}: {photons:,} paths{'' if args.photons else ' (the default on this device)'}", flush=True)
        t = time.perf_counter()
        r = run(b, desc, zeniths, photons, args.max_depth)
        out[b] = r["brf"]
        print(f"  {r['_execution']['executor']}, {time.perf_counter() - t:.2f} s")
        print("  view zenith (deg)  " + "  ".join(f"BRF {w:.0f} nm" for w in desc["wavelengths"]))
        for z, row in zip(zeniths, r["brf"]):
            print(f"  {z:17.0f}  " + "  ".join(f"{v:10.4f}" for v in row))
    return zeniths, out


if __name__ == "__main__":
    main()
