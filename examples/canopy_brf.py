"""Canopy BRF at several view zenith angles (principal plane) on each back end.

    python examples/canopy_brf.py                        # CPU back end
    python examples/canopy_brf.py --backend all --photons 100000   # CPU, Vulkan and NVIDIA

CPU: `simulate_brf_cpu`; Vulkan: `VulkanSceneManager.simulate_brf`. The NVIDIA back end has no BRF entry point:
there the BRF is read, as the other two do it, from a 32 x 32 orthographic image per direction whose footprint is
the tile, BRF = pi * mean radiance / horizontal irradiance. Without a GPU the Vulkan back end runs on a CPU
device (lavapipe: see the device type in vexa_gpu.list_vulkan_devices()), tens to hundreds of times slower than
the CPU back end, so there the default is 100,000 photons instead of 1,000,000; the NVIDIA back end needs
VEXA_NVIDIA_HOST=1 (it then runs on the CPU). The CPU and Vulkan runs print their progress as they go.
"""
import argparse
import math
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


class Progress:
    """The runs' progress(done, total, elapsed ms) callback: a line per tenth of the paths (and the last)."""

    def __init__(self, backend):
        self.backend, self.shown = backend, -1

    def __call__(self, done, total, elapsed_ms):
        tenth = 10 * done // max(total, 1)
        if tenth != self.shown:
            self.shown = tenth
            print(f"  {self.backend}: {done:,} of {total:,} paths ({100 * done // max(total, 1)}%), "
                  f"{elapsed_ms / 1000:.0f} s", flush=True)


def observation_sensor(desc, direction, distance=10.0):
    """camera_to_world of the orthographic camera that looks back along `direction` at the tile: its x and y
    axes stay the world's, so the footprint on the ground is exactly the tile whatever the view zenith."""
    tile = float(desc["tile"])
    plane = float(desc["canopy_top"]) + 0.01
    vx_, vy, vz = (float(c) for c in direction)
    t = distance / vz
    return np.array([1, 0, vx_, vx_ * t + tile / 2, 0, 1, vy, vy * t + tile / 2, 0, 0, vz, vz * t + plane,
                     0, 0, 0, 1], np.float32)


def brf_nvidia(scene, simulator, desc, directions, photons, max_depth):
    spp = int(min(4096, max(16, photons // (1024 * len(directions)))))
    e = canopy_scene.horizontal_irradiance(desc)
    tile = float(desc["tile"])
    rows = []
    for d in directions:
        scene.set_sensor(0, 32, 32, tile, tile, observation_sensor(desc, d))
        img = simulator.simulate(scene, spp=spp, max_depth=max_depth)["payload"]
        rows.append(math.pi * img.reshape(-1, img.shape[-1]).mean(axis=0) / e)
    return np.array(rows, np.float32)


def run(backend, desc, zeniths, photons, max_depth=16):
    directions = np.array([canopy_scene.view_direction(z) for z in zeniths], np.float32)
    make_scene, ctx = canopy_scene.scene_factory(backend)
    scene = canopy_scene.build_scene(make_scene, desc)
    if backend == "cpu":
        result = vx.simulate_brf_cpu(scene, directions.ravel(), photons, max_depth, progress=Progress(backend))
    elif backend == "vulkan":
        result = scene.simulate_brf(directions.ravel(), photons, max_depth, progress=Progress(backend))
    else:
        sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
        result = {"brf": brf_nvidia(scene, sim, desc, directions, photons, max_depth),
                  "_execution": {"executor": "optix.cuda.optical_backward (per-direction images)"}}
    return result


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia", "all"], default="cpu")
    p.add_argument("--photons", type=int, help=f"paths per run, shared by the directions (default {DEFAULT_PHOTONS:,}; "
                   f"{CPU_DEVICE_PHOTONS:,} on a Vulkan device that is the CPU, such as lavapipe)")
    p.add_argument("--zeniths", default="-60,-40,-20,0,20,40,60",
                   help="view zenith angles in degrees (negative: the azimuth opposite the sun's)")
    p.add_argument("--lai", type=float, default=canopy_scene.DEFAULT["lai"])
    p.add_argument("--max-depth", type=int, default=16, help="most scattering events of one path")
    args = p.parse_args(argv)
    zeniths = [float(z) for z in args.zeniths.split(",")]
    desc = canopy_scene.describe(lai=args.lai)
    backends = ["cpu", "vulkan", "nvidia"] if args.backend == "all" else [args.backend]
    print(f"canopy LAI {desc['lai']}, sun zenith {desc['sun_zenith']} deg; BRF per band "
          f"({', '.join(f'{w:.0f} nm' for w in desc['wavelengths'])})")
    out = {}
    for b in backends:
        photons = args.photons or default_photons(b)
        print(f"\n{b}: {photons:,} paths{'' if args.photons else ' (the default on this device)'}")
        t = time.perf_counter()
        r = run(b, desc, zeniths, photons, args.max_depth)
        out[b] = r["brf"]
        print(f"  {r['_execution']['executor']}, {time.perf_counter() - t:.2f} s")
        print("  view zenith   " + "  ".join(f"{w:>8.0f}" for w in desc["wavelengths"]))
        for z, row in zip(zeniths, r["brf"]):
            print(f"  {z:9.0f}     " + "  ".join(f"{v:8.4f}" for v in row))
    return zeniths, out


if __name__ == "__main__":
    main()
