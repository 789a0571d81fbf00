"""Placing a forest: 100,000 instances of one mesh added one at a time (add_instance in a Python loop) against one
add_instances_xform batch of the same transforms, on each scene manager (CPU, Vulkan, NVIDIA through the host
provider). One at a time should cost the loop's own Python overhead over the batch, not grow with the count
squared: the ratio of the 100,000 row to the 10,000 row is printed (about 10 for linear growth, 100 for quadratic).
"""
import os
import pathlib
import time

import numpy as np

os.environ.setdefault("VEXA_NVIDIA_HOST", "1")
import vexa_gpu as vx  # noqa: E402

from bench_build import BUILD  # noqa: E402

TRACE_SHADER = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")


def makers():
    out = {"cpu": vx.EmbreeSceneManager}
    try:
        ctx = vx.VulkanContext(0)
        out["vulkan"] = lambda: vx.VulkanSceneManager(ctx, TRACE_SHADER)
    except Exception as e:  # noqa: BLE001 - a machine without a Vulkan device still measures the others
        print(f"vulkan: skipped ({e})")
    try:
        octx = vx.OptiXContext(0)
        out["nvidia"] = lambda: vx.SceneManager(octx)
    except Exception as e:  # noqa: BLE001
        print(f"nvidia: skipped ({e})")
    return out


def scene(make):
    s = make()
    tree = vx.make_sphere(1.0, np.float32([0, 0, 0]), 1)
    s.add_mesh(tree["vertices"], tree["normals"], tree["indices"], 0)
    return s


def one_at_a_time(make, xy):
    s = scene(make)
    t0 = time.perf_counter()
    for x, y in xy:
        s.add_instance(0, x, y, 0.0)
    return time.perf_counter() - t0


def batch(make, xy):
    s = scene(make)
    xf = np.zeros((len(xy), 12), np.float32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
    xf[:, 3], xf[:, 7] = xy[:, 0], xy[:, 1]
    t0 = time.perf_counter()
    s.add_instances_xform(0, xf)
    return time.perf_counter() - t0


def main():
    rng = np.random.default_rng(1)
    for lane, make in makers().items():
        times = {}
        for n in (10_000, 100_000):
            xy = [tuple(p) for p in rng.uniform(0, 1000, (n, 2)).tolist()]
            times[n] = one_at_a_time(make, xy)
            b = batch(make, np.asarray(xy, np.float32))
            print(f"{lane:7s} {n:7d} instances: one at a time {times[n]:7.3f} s ({times[n] / n * 1e6:5.2f} us each), "
                  f"one batch {b:7.4f} s")
        print(f"{lane:7s} growth 100,000 / 10,000 one at a time: {times[100_000] / times[10_000]:.1f}x")


if __name__ == "__main__":
    main()
