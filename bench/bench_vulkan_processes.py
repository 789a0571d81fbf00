"""Throughput of the process chain on Vulkan (lavapipe here) and on the CPU back end: the physiology solver and
the energy-balance process closure over one million elements.

The requests are those of the agreement tests scaled up. The physiology solver runs on one million leaves
(four APAR bands, leaf temperature given); the closure runs on a flat grid of one million triangles (the scene's primitives are the elements), with a precomputed
shortwave and the longwave traced by each back end's energy-balance radiation every iteration. Each back end
runs in a fresh interpreter; the figures are elements per second of the whole call (dictionary conversion
included), best of the repeats, and the Vulkan / CPU ratio.
Usage: .venv/bin/python bench/bench_vulkan_processes.py [n_elements] [n_samples]
"""
import json
import os
import subprocess
import sys

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
TRACE_SHADER = os.path.join(BUILD, "shaders", "trace.spv")
TESTS = os.path.join(HERE, "..", "tests", "python")

WORKER = r"""
import json, sys, time
import numpy as np
import vexa_gpu as v

backend, n, n_samples, shader, tests = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
sys.path.insert(0, tests)
from test_cpu_energy_closures import eb_request  # the requests of the agreement tests, scaled up
from test_physiology import physiology_request

rng = np.random.default_rng(0)
if backend == "vulkan":
    ctx = v.VulkanContext(0)
    make = lambda: v.VulkanSceneManager(ctx, shader)
    solve, closure = v.solve_physiology_vulkan, v.execute_energy_balance_process_vulkan
elif backend == "optix":  # shader: the PTX directory
    ctx = v.OptiXContext(0)
    sim = v.Simulator(ctx, shader)
    def make():
        s = v.SceneManager(ctx)
        s.set_populate_primitive_soa(True)  # the per-primitive tables of the energy-balance radiation
        return s
    solve = lambda scene, req: v.solve_physiology_optix(sim, req)
    closure = lambda scene, req: v.execute_energy_balance_process_optix(sim, scene, req)
else:
    make = v.EmbreeSceneManager
    solve, closure = v.solve_physiology_cpu, v.execute_energy_balance_process_cpu

phys = physiology_request(n=n, nb=4, seed=0)

# A flat grid of n triangles (n / 2 unit squares) at one height.
nx = max(1, int(round((n / 2) ** 0.5)))
ny = (n // 2 + nx - 1) // nx
gx, gy = np.meshgrid(np.arange(nx + 1, dtype=np.float32), np.arange(ny + 1, dtype=np.float32), indexing="ij")
verts = np.stack([gx.ravel(), gy.ravel(), np.ones(gx.size, np.float32)], axis=1)
normals = np.tile(np.float32([0, 0, 1]), (len(verts), 1))
q = (np.arange(nx)[:, None] * (ny + 1) + np.arange(ny)[None, :]).ravel()
tris = np.concatenate([np.stack([q, q + ny + 1, q + ny + 2], 1), np.stack([q, q + ny + 2, q + 1], 1)])[:n]
scene = make()
scene.add_mesh(verts, normals, tris.astype(np.int32), 0)
scene.add_instance(0, 0.0, 0.0, 0.0)
scene.set_num_bands(1)
scene.add_material(0, 0, [0, 0, 298.0])
scene.upload_spectral_params(np.ones(4, np.float32))
scene.build()
P = scene.n_primitives()
eb = eb_request((np.arange(P) % 2).astype(np.int32), precomputed_shortwave=True,
                absorbed_shortwave_top=rng.uniform(100, 500, P).astype(np.float32),
                absorbed_shortwave_bottom=rng.uniform(0, 100, P).astype(np.float32), n_samples=n_samples)

def best(fn, target, req, count, repeats, warm_up=True):
    if warm_up:
        out = fn(target, req)  # pipelines, first-touch pages
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn(target, req)
        times.append(time.perf_counter() - t0)
    return count / min(times), out

phys_rate, _ = best(solve, scene, phys, n, 3)
eb_rate, out = best(closure, scene, eb, P, 1, warm_up=False)  # minutes per call at 10^6 elements
print(json.dumps({"solve_physiology": phys_rate, "execute_energy_balance_process": eb_rate,
                  "closure_iterations": out["payload"]["iterations"], "elements": P}))
"""


def run(backend, n, n_samples, artifact=TRACE_SHADER, **env_extra):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", **env_extra)
    out = subprocess.run([sys.executable, "-c", WORKER, backend, str(n), str(n_samples), artifact, TESTS],
                         env=env,
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_samples = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    vk, cpu = run("vulkan", n, n_samples), run("cpu", n, n_samples)
    print(f"{vk['elements']} elements; closure: {n_samples} longwave samples per element, "
          f"{vk['closure_iterations']} iterations on Vulkan, {cpu['closure_iterations']} on the CPU")
    for name in ("solve_physiology", "execute_energy_balance_process"):
        print(f"{name:32s} vulkan (lavapipe): {vk[name]:12.0f} el/s   cpu: {cpu[name]:12.0f} el/s   "
              f"vulkan/cpu {vk[name] / cpu[name]:.2f}x")


if __name__ == "__main__":
    main()
