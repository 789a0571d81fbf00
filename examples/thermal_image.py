"""Thermal-infrared image of the canopy: emission from sunlit and shaded temperatures, turned into brightness
temperature.

    python examples/thermal_image.py                    # CPU
    python examples/thermal_image.py --backend vulkan --pixels 32
    python examples/thermal_image.py --png thermal.png  # also writes an image (needs Pillow)
    python examples/thermal_image.py --backend nvidia   # VEXA_NVIDIA_HOST=1 without a GPU

In thermal mode (`set_thermal_mode(True, wavelengths_nm)`) the backward image is emission: a surface emits
emissivity x Planck(wavelength, T) in W m-2 sr-1 nm-1, block 0 of a material holds its emissivity per band, and a
surface of any material type reflects 1 - emissivity of the sky's and the other surfaces' emission, diffusely. A
material's temperature is its scalar parameter 2 (K), or, when scalar parameters 3 and 4 are both positive, 3 where
the surface sees the sun and 4 where it is shaded. Leaves are Lambertian here (type 0). The run prints its progress
as it goes (on Vulkan, whose image run reports none, the image is rendered in strips of rows); on a Vulkan
device that is the CPU (lavapipe) the default image is smaller.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402

H, C, K = 6.62607015e-34, 2.99792458e8, 1.380649e-23


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance, W m-2 sr-1 nm-1."""
    lam = wavelength_nm * 1e-9
    return 2 * H * C * C / lam**5 / np.expm1(H * C / (lam * K * temperature)) * 1e-9


def brightness_temperature(wavelength_nm, radiance):
    """Temperature of the black body of the same spectral radiance (W m-2 sr-1 nm-1)."""
    lam = wavelength_nm * 1e-9
    return H * C / (lam * K * np.log1p(2 * H * C * C / (lam**5 * np.maximum(radiance, 1e-30) * 1e9)))


def build_thermal_scene(make_scene, desc, wavelength, temperatures, emissivity, sky_temperature, pixels):
    tile = desc["tile"]
    s = make_scene()
    g = vx.make_ground_plane(tile / 2, tile / 2, 0, tile / 4)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), tile / 2, tile / 2, 0.0)
    v, n, t = canopy_scene.leaf_mesh(desc)
    s.add_instance(s.add_mesh(v, n, t, 1), 0.0, 0.0, 0.0)
    # One band: soil emissivity, leaf emissivity, sun (only its direction matters here), sky radiance.
    sky = 0.2 * float(planck(wavelength, sky_temperature))  # a clear sky: far below a black body at air temperature
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([emissivity["soil"], emissivity["leaf"], 1.0, sky], np.float32))
    for material, name in ((0, "soil"), (1, "leaf")):
        sunlit, shaded = temperatures[name]
        s.add_material(0, material, [0.0, 0.0, shaded, sunlit, shaded])
    s.set_emitter(0, canopy_scene.sun_direction(desc["sun_zenith"], desc["sun_azimuth"]), 2)
    s.set_sky(3)
    s.set_sensor(0, pixels, pixels, tile, tile, canopy_scene.look_down(tile / 2, tile / 2, desc["canopy_top"] + 10))
    s.set_repetitive(desc["repetitions"], tile, tile)
    s.set_thermal_mode(True, [wavelength])
    s.build()
    return s


# Image side and samples per pixel when not given: smaller on a Vulkan device that is the CPU (lavapipe).
DEFAULT_SIZE = (128, 32)
CPU_DEVICE_SIZE = (64, 16)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    canopy_scene.add_image_options(p, DEFAULT_SIZE, CPU_DEVICE_SIZE)
    p.add_argument("--png", help="also write a grey-scale PNG of the brightness temperature, needs Pillow "
                                 "[file path] (default: none)")
    args = p.parse_args(argv)
    pixels, spp = canopy_scene.image_size(args, DEFAULT_SIZE, CPU_DEVICE_SIZE)
    desc = canopy_scene.describe(lai=1.0)
    wavelength = 10000.0  # nm
    temperatures = {"soil": (318.0, 300.0), "leaf": (303.0, 298.0)}  # (sunlit, shaded), K
    emissivity = {"soil": 0.95, "leaf": 0.98}
    print(f"thermal image of {pixels}x{pixels} pixels, {spp} samples per pixel, at {wavelength / 1000:.0f} um "
          f"on the {args.backend} back end", flush=True)
    make_scene, ctx = canopy_scene.scene_factory(args.backend)
    scene = build_thermal_scene(make_scene, desc, wavelength, temperatures, emissivity, 293.0, pixels)
    if args.backend == "cpu":
        r = vx.simulate_cpu(scene, spp=spp, progress=canopy_scene.Progress("cpu", "passes"))
    elif args.backend == "vulkan":
        r = canopy_scene.simulate_backward_vulkan(scene, spp, progress=canopy_scene.Progress("vulkan", "rows"))
    else:
        sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
        r = sim.simulate(scene, spp=spp, progress=canopy_scene.Progress("nvidia", "passes"))
    bt = brightness_temperature(wavelength, r["payload"][..., 0].astype(np.float64))
    print(f"{r['_execution']['executor']}: {pixels}x{pixels} pixels at {wavelength / 1000:.0f} um")
    print(f"  brightness temperature: mean {bt.mean():.2f} K, 5th percentile {np.percentile(bt, 5):.2f} K, "
          f"95th percentile {np.percentile(bt, 95):.2f} K")
    if args.png:
        from PIL import Image  # optional: pip install pillow

        lo, hi = np.percentile(bt, [1, 99])
        grey = np.clip((bt - lo) / max(hi - lo, 1e-6), 0, 1)
        Image.fromarray(np.flipud((grey * 255).astype(np.uint8))).save(args.png)  # row 0 is the image's -y edge
        print(f"  wrote {args.png}")
    return bt


if __name__ == "__main__":
    main()
