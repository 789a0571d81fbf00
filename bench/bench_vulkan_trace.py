"""Closest-hit throughput: 4 million random rays on an instanced canopy (about 1M placed triangles),
through VulkanSceneManager.trace_closest and EmbreeSceneManager.trace_closest in the same run.

The share of the Vulkan call spent outside the dispatch (ray packing and upload, descriptor update,
submission, readback, host completion of the records, NumPy conversion) is estimated from Python: the same
4M rays are sent once more with origins moved far outside the scene and pointing away from it, so that every
ray leaves the top-level structure at its root and the dispatch costs next to nothing; the time of that call
over the time of the real one is the share.
"""
import pathlib
import sys
import time

import numpy as np

import vexa_gpu

from bench_build import BUILD

REPO = pathlib.Path(__file__).resolve().parents[1]
TRACE_SHADER = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")
N_RAYS = 4_000_000
HALF = 25.0


def describe_canopy(sm, seed=3):
    """Spheres on cylinders over a ground plane; trunk and crown meshes instanced per tree."""
    rng = np.random.default_rng(seed)
    ground = vexa_gpu.make_ground_plane(HALF, HALF, 0, 1.0)
    trunk = vexa_gpu.make_cylinder(0.2, 3.0, 16)
    crown = vexa_gpu.make_sphere(1.5, np.array([0.0, 0.0, 0.0], np.float32), 4)
    for mesh, mat in ((ground, 0), (trunk, 1), (crown, 2)):
        sm.add_mesh(mesh["vertices"], mesh["normals"], mesh["indices"], mat)
    sm.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    xs = np.linspace(-HALF + 2, HALF - 2, 14)
    trunks, crowns = [], []
    for x in xs:
        for y in xs:
            px, py = x + rng.uniform(-0.8, 0.8), y + rng.uniform(-0.8, 0.8)
            s = rng.uniform(0.8, 1.2)
            trunks.append([s, 0, 0, px, 0, s, 0, py, 0, 0, s, 0.0])
            crowns.append([s, 0, 0, px, 0, s, 0, py, 0, 0, s, 3.0 * s + 1.2 * s])
    sm.add_instances_xform(1, np.asarray(trunks, np.float32))
    sm.add_instances_xform(2, np.asarray(crowns, np.float32))


def random_rays(n, seed=1):
    rng = np.random.default_rng(seed)
    o = rng.uniform([-HALF, -HALF, 0.0], [HALF, HALF, 8.0], (n, 3)).astype(np.float32)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return o, d.astype(np.float32)


def timed(f, *args):
    t0 = time.perf_counter()
    r = f(*args)
    return time.perf_counter() - t0, r


def main():
    ctx = vexa_gpu.VulkanContext(0)
    vk = vexa_gpu.VulkanSceneManager(ctx, TRACE_SHADER)
    cpu = vexa_gpu.EmbreeSceneManager()
    describe_canopy(vk)
    describe_canopy(cpu)
    t_vk_build, _ = timed(vk.build)
    t_cpu_build, _ = timed(cpu.build)
    print(f"device: {ctx.device_name()}")
    print(f"scene: {vk.num_instances()} instances, {vk.n_primitives():,} placed triangles "
          f"({vk.total_triangles():,} in meshes)")
    print(f"build: vulkan {t_vk_build * 1e3:.0f} ms, embree {t_cpu_build * 1e3:.0f} ms")

    o, d = random_rays(N_RAYS)
    vk.trace_closest(o[:1024], d[:1024])  # grows nothing big; settles first-use costs
    t_vk, r_vk = timed(vk.trace_closest, o, d)
    t_cpu, r_cpu = timed(cpu.trace_closest, o, d)
    t_zero, _ = timed(vk.trace_closest, o[:0], d[:0])

    # Same count, every ray far outside and pointing away: the dispatch does (almost) no traversal.
    away = np.tile(np.array([[0.0, 0.0, 1.0]], np.float32), (N_RAYS, 1))
    far = o.copy()
    far[:, 2] = 1e4
    t_miss, r_miss = timed(vk.trace_closest, far, away)
    assert not r_miss["hit"].any()

    same = np.mean(r_vk["hit"] == r_cpu["hit"])
    both = r_vk["hit"] & r_cpu["hit"]
    ids = np.mean((r_vk["instance_id"][both] == r_cpu["instance_id"][both]) &
                  (r_vk["primitive_id"][both] == r_cpu["primitive_id"][both]))
    print(f"rays: {N_RAYS:,} random, hit share {r_vk['hit'].mean():.3f}; "
          f"hit flags agree {same:.6f}, ids agree on hits {ids:.6f}")
    print(f"vulkan trace_closest: {t_vk:.3f} s = {N_RAYS / t_vk / 1e6:.2f} Mrays/s")
    print(f"embree trace_closest: {t_cpu:.3f} s = {N_RAYS / t_cpu / 1e6:.2f} Mrays/s")
    print(f"vulkan / embree time: {t_vk / t_cpu:.1f}x")
    print(f"vulkan zero-ray call: {t_zero * 1e6:.0f} us")
    print(f"vulkan all-miss call (non-dispatch work + trivial dispatch): {t_miss:.3f} s")
    print(f"estimated share of vulkan time outside the dispatch: {t_miss / t_vk:.1%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
