"""Full-waveform LiDAR over the canopy: a grid of nadir pulses, their mean waveform against height, and the
discrete returns found in the waveforms.

    python examples/lidar_waveform.py                   # CPU
    python examples/lidar_waveform.py --backend vulkan
    python examples/lidar_waveform.py --backend nvidia  # VEXA_NVIDIA_HOST=1 without a GPU

Each pulse is a narrow beam sampled by beam_samples_per_dim^2 rays; surface hits fill a range histogram of bins
range_resolution wide from min_range, blurred by the emitted pulse (pulse_fwhm_ns). The waveform has shape
(pulses, bins, wavelengths); wavelength w reads band w of the materials, so band 1 here is the 850 nm band.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia"], default="cpu",
                   help="back end that traces the pulses (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) "
                        "(default: %(default)s)")
    p.add_argument("--pulses", type=int, default=16,
                   help="pulses along each side of the tile, a grid of pulses x pulses [pulses] (default: %(default)s)")
    p.add_argument("--beam-samples", type=int, default=10,
                   help="rays along each side of one beam's square grid of rays [rays] (default: %(default)s)")
    args = p.parse_args(argv)
    print(f"LiDAR: {args.pulses ** 2:,} nadir pulses of {args.beam_samples ** 2} rays each on the {args.backend} "
          f"back end", flush=True)
    desc = canopy_scene.describe()
    make_scene, ctx = canopy_scene.scene_factory(args.backend)
    scene = canopy_scene.build_scene(make_scene, desc)
    tile, altitude = desc["tile"], desc["canopy_top"] + 20.0
    xs = (np.arange(args.pulses) + 0.5) * tile / args.pulses
    origins = np.array([[x, y, altitude] for y in xs for x in xs], np.float32)
    directions = np.tile(np.array([0.0, 0.0, -1.0], np.float32), (len(origins), 1))
    settings = dict(num_pulses=len(origins), beam_half_angle_rad=0.002, beam_samples_per_dim=args.beam_samples,
                    range_resolution=0.15, min_range=15.0, max_range=25.0, num_wavelengths=2, pulse_fwhm_ns=2.0)
    if args.backend == "cpu":
        r = vx.simulate_lidar_cpu(scene, origins.ravel(), directions.ravel(), **settings)
    elif args.backend == "vulkan":
        r = scene.simulate_lidar(origins.ravel(), directions.ravel(), **settings)
    else:
        sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
        r = sim.simulate_lidar(scene, origins.ravel(), directions.ravel(), **settings)
    wf = r["waveform"]                                     # (pulses, bins, wavelengths)
    ranges = settings["min_range"] + (np.arange(r["num_bins"]) + 0.5) * settings["range_resolution"]
    heights = altitude - ranges
    mean = wf[:, :, 1].mean(axis=0)
    print(f"{r['_execution']['executor']}: {len(origins)} pulses, {r['num_bins']} bins, {r['num_returns']} returns")
    print(f"  height (m)   mean waveform at 850 nm (received energy per {settings['range_resolution']} m range bin, "
          f"in units of the pulse energy)")
    peak = mean.max() if mean.max() > 0 else 1.0
    for h, v in zip(heights, mean):
        if -0.5 <= h <= desc["canopy_top"] + 0.5:
            print(f"  {h:8.2f}     {v:10.3e} " + "#" * int(round(40 * v / peak)))
    pts = r["points"]                                      # (returns, 8): x y z intensity return# of range pulse
    if len(pts):
        first = pts[pts[:, 4] == 1]
        print(f"  first returns: {len(first)}, mean height {first[:, 2].mean():.2f} m; "
              f"last-return mean height {pts[pts[:, 4] == pts[:, 5]][:, 2].mean():.2f} m")
    return r


if __name__ == "__main__":
    main()
