"""Vulkan image of a forest of identical crowns (make_sphere(2, (0, 0, 0), 5), 20,480 triangles each) placed on a
5 m grid (no two crowns meet) against the same count placed at random over the same square (crowns overlapping their
neighbours): 128 x 128 pixels, 2 spp, a nadir orthographic camera over the square, sun only, one band. A run's cost
should follow what its rays meet, not how the instances' boxes overlap. Beside the image: trace_closest of the
camera's own rays (straight down from above the forest) on the same scene, which is lavapipe's traversal and the
closest-hit tie window alone, and the CPU image of the same scene.

Usage: python bench_vulkan_forest_image.py [--counts 1000,10000] [--pixels 128] [--spp 2] [--repeats 3] [--cpu]
The machine is shared: figures vary from run to run; the best of the repeats is printed.
"""
import argparse
import os
import pathlib
import time

import numpy as np

os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
import vexa_gpu as vx  # noqa: E402

from bench_build import BUILD, place_crowns, sun_sky_camera  # noqa: E402

TRACE_SHADER = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")


def forest(make, n, layout, pixels):
    s = make()
    size = place_crowns(vx, s, n, layout)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.3, 1.0, 0.0]))
    s.add_material(0, 0)
    sun_sky_camera(s, size, 20.0, pixels)
    s.build()
    return s, size


def best(f, repeats):
    t = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--counts", default="1000,10000")
    ap.add_argument("--pixels", type=int, default=128)
    ap.add_argument("--spp", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cpu", action="store_true")
    a = ap.parse_args()
    ctx = vx.VulkanContext(0)
    make_vk = lambda: vx.VulkanSceneManager(ctx, TRACE_SHADER)  # noqa: E731
    px = a.pixels
    print(f"device {ctx.device_name()}; {px}x{px} px, {a.spp} spp; best of {a.repeats}; "
          f"{os.process_cpu_count()} hardware threads (shared), load {os.getloadavg()[0]:.1f}")
    for n in [int(c) for c in a.counts.split(",")]:
        for layout in ("grid", "random"):
            s, size = forest(make_vk, n, layout, px)
            s.simulate_backward(spp=1)  # pipelines and workspace out of the timing
            t_img = best(lambda: s.simulate_backward(spp=a.spp), a.repeats)
            g = (np.arange(px) + 0.5) / px * size
            xx, yy = np.meshgrid(g, g)
            o = np.column_stack([xx.ravel(), yy.ravel(), np.full(px * px, 20.0)]).astype(np.float32)
            o = np.repeat(o, a.spp, axis=0)
            d = np.tile(np.float32([[0, 0, -1]]), (len(o), 1))
            line = f"{n:>6} crowns {layout:>6}: vulkan image {t_img:.3f} s"
            try:
                s.trace_closest(o[:16], d[:16])
                t_trace = best(lambda: s.trace_closest(o, d), a.repeats)
                line += f", trace_closest of its camera rays {t_trace:.3f} s"
            except ValueError as e:  # a table per placed triangle refused
                line += f", trace_closest refused ({e})"
            if a.cpu:
                c, _ = forest(vx.EmbreeSceneManager, n, layout, px)
                t_cpu = best(lambda: vx.simulate_cpu(c, spp=a.spp), a.repeats)
                line += f", cpu image {t_cpu:.3f} s"
            print(line, flush=True)
            del s
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
