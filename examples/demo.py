"""Renders a small canopy and writes a false-colour PNG of its radiance image.

    python examples/demo.py                              # CPU back end, 512 x 512 pixels, 64 samples per pixel
    python examples/demo.py --backend vulkan --pixels 128 --spp 16

Spheres-on-cylinders trees over a soil plane in a periodic tile, under sun and a uniform sky, seen
from above by an orthographic camera in four bands (450 to 850 nm). demo.png, written into the working
directory, is false colour: its red, green and blue channels are the 850, 583 and 450 nm bands, so leaves,
bright in the near-infrared, show red. A progress bar follows the run on every back end (on Vulkan, whose
image run reports no progress, the image is rendered in strips of rows). Without a GPU the Vulkan back end
runs on a CPU device (lavapipe), far slower than the CPU back end, so there the default image is smaller; the
NVIDIA back end needs VEXA_NVIDIA_HOST=1.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402

import vexa_gpu as vx  # noqa: E402


class ProgressBar:
    """tqdm bar fed by the (done, total, elapsed ms) callback of the render; closed by the last call. Without
    tqdm (an optional extra of the demo) the progress is printed as lines."""

    # The bar's rate names one unit ("pass/s"), the lines count them ("3 of 16 passes").
    SINGULAR = {"passes": "pass", "rows": "row"}

    def __init__(self, total, unit, label):
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar, self.lines = None, canopy_scene.Progress(label, unit)
        else:
            self.bar = tqdm(total=total, unit=self.SINGULAR[unit], desc="  render", file=sys.stdout,
                            dynamic_ncols=True)

    def __call__(self, done, total, elapsed_ms):
        if self.bar is None:
            self.lines(done, total, elapsed_ms)
            return
        self.bar.update(done - self.bar.n)
        if done >= total:
            self.bar.close()


# Bands shown as the red, green and blue channels of demo.png: 850, 583 and 450 nm.
FALSE_COLOUR = (3, 1, 0)


def false_colour(img, bands):
    """Composite of three bands (red, green, blue channels) on one common stretch, north (+y) up."""
    rgb = np.stack([img[..., bands[0]], img[..., bands[1]], img[..., bands[2]]], axis=-1)
    scale = max(float(np.percentile(rgb, 99.5)), 1e-12)
    rgb = np.clip(rgb / scale, 0.0, 1.0) ** (1 / 2.2)
    return np.flipud((rgb * 255 + 0.5).astype(np.uint8))


def render(backend, scene, ctx, spp, pixels):
    """The radiance image and its standard error on `backend`, with a progress bar: per pass of one sample per
    pixel on the CPU and NVIDIA back ends, per strip of rows on Vulkan."""
    outputs = ("radiance", "standard_error")
    label = f"{backend} render"
    if backend == "cpu":
        return vx.simulate_cpu(scene, spp=spp, max_depth=16, progress=ProgressBar(spp, "passes", label),
                               outputs=outputs)
    if backend == "vulkan":
        return canopy_scene.simulate_backward_vulkan(scene, spp, 16, outputs, ProgressBar(pixels, "rows", label))
    sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
    return sim.simulate(scene, spp=spp, max_depth=16, progress=ProgressBar(spp, "passes", label), outputs=outputs)


# Image side and samples per pixel when not given: smaller on a Vulkan device that is the CPU (lavapipe).
DEFAULT_SIZE = (512, 64)
CPU_DEVICE_SIZE = (128, 16)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    canopy_scene.add_image_options(p, DEFAULT_SIZE, CPU_DEVICE_SIZE)
    args = p.parse_args(argv)
    pixels, spp = canopy_scene.image_size(args, DEFAULT_SIZE, CPU_DEVICE_SIZE)
    print(f"building the canopy scene on the {args.backend} back end", flush=True)
    make_scene, ctx = canopy_scene.scene_factory(args.backend)
    scene, wavelengths = canopy_scene.build_canopy(trees_x=6, trees_y=6, sphere_subdiv=4, pixels=pixels, bands=4,
                                                   make_scene=make_scene)
    placed = int(np.sum(scene.instance_triangle_counts()))
    print(f"vexa_gpu {vx.__version__}: canopy of {scene.num_instances()} instances, {placed:,} triangles")
    print(f"rendering {pixels}x{pixels} pixels, {len(wavelengths)} bands, {spp} samples per pixel on the "
          f"{args.backend} back end", flush=True)
    t = time.perf_counter()
    result = render(args.backend, scene, ctx, spp, pixels)
    seconds = time.perf_counter() - t
    img = result["payload"]
    try:
        from PIL import Image
    except ImportError:  # Pillow is the demo's optional extra: pip install "vexa_gpu[demo]"
        out = os.path.abspath("demo.npy")
        np.save(out, img)
        written = f"{out} (radiance, rows x columns x bands)"
    else:
        out = os.path.abspath("demo.png")
        Image.fromarray(false_colour(img, bands=FALSE_COLOUR)).save(out)
        written = f"{out}, false colour: " + ", ".join(
            f"{c} = {wavelengths[b]:.0f} nm" for c, b in zip(("red", "green", "blue"), FALSE_COLOUR))
    print(f"image {img.shape[1]}x{img.shape[0]}, {img.shape[2]} bands, {seconds:.2f} s "
          f"({pixels * pixels * spp / seconds:,.0f} paths/s)")
    mean_se = np.sqrt(np.mean(result["standard_error"] ** 2, axis=(0, 1)) / (pixels * pixels))
    for b, wl in enumerate(wavelengths):
        print(f"  band {b} ({wl:.0f} nm): mean radiance {img[..., b].mean():.5f} +- {mean_se[b]:.1e} W m-2 sr-1")
    print(f"wrote {written}")
    return result


if __name__ == "__main__":
    main()
