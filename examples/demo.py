"""Renders a small canopy on the CPU back end and writes a false-colour PNG of its radiance image.

Spheres-on-cylinders trees over a soil plane in a periodic tile, under sun and a uniform sky, seen
from above by an orthographic camera in four bands (450 to 850 nm). Near-infrared, red and green
bands become the red, green and blue channels of examples/demo.png.
"""
import os
import sys
import time

import numpy as np

import vexa_gpu as vx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
from canopy import build_canopy  # noqa: E402

PIXELS = 512
SPP = 64


class ProgressBar:
    """tqdm bar fed by the (done, total, elapsed ms) callback of the render; closed by the last call."""

    def __init__(self, total):
        from tqdm import tqdm

        self.bar = tqdm(total=total, unit="pass", desc="  render", file=sys.stdout, dynamic_ncols=True)

    def __call__(self, done, total, elapsed_ms):
        self.bar.update(done - self.bar.n)
        if done >= total:
            self.bar.close()


def false_colour(img, bands):
    """NIR/red/green composite on one common stretch, north (+y) up."""
    rgb = np.stack([img[..., bands[0]], img[..., bands[1]], img[..., bands[2]]], axis=-1)
    scale = max(float(np.percentile(rgb, 99.5)), 1e-12)
    rgb = np.clip(rgb / scale, 0.0, 1.0) ** (1 / 2.2)
    return np.flipud((rgb * 255 + 0.5).astype(np.uint8))


def main():
    scene, wavelengths = build_canopy(trees_x=6, trees_y=6, sphere_subdiv=4, pixels=PIXELS, bands=4)
    placed = int(np.sum(scene.instance_triangle_counts()))
    print(f"vexa_gpu {vx.__version__}: canopy of {scene.num_instances()} instances, {placed:,} triangles")
    print(f"rendering {PIXELS}x{PIXELS} pixels, {len(wavelengths)} bands, {SPP} samples per pixel on the CPU")
    t = time.perf_counter()
    result = vx.simulate_cpu(scene, spp=SPP, max_depth=16, progress=ProgressBar(SPP),
                             outputs=("radiance", "standard_error"))
    seconds = time.perf_counter() - t
    img = result["payload"]
    try:
        from PIL import Image
    except ImportError:  # Pillow is the demo's optional extra: pip install "vexa_gpu[demo]"
        out = os.path.join(HERE, "demo.npy")
        np.save(out, img)
    else:
        out = os.path.join(HERE, "demo.png")
        Image.fromarray(false_colour(img, bands=(3, 1, 0))).save(out)
    print(f"image {img.shape[1]}x{img.shape[0]}, {img.shape[2]} bands, {seconds:.2f} s "
          f"({PIXELS * PIXELS * SPP / seconds:,.0f} paths/s)")
    mean_se = np.sqrt(np.mean(result["standard_error"] ** 2, axis=(0, 1)) / (PIXELS * PIXELS))
    for b, wl in enumerate(wavelengths):
        print(f"  band {b} ({wl:.0f} nm): mean radiance {img[..., b].mean():.5f} +- {mean_se[b]:.1e} W m-2 sr-1")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
