"""NVIDIA passive and active microwave images through the host provider (VEXA_NVIDIA_HOST=1), beside the Vulkan
microwave wavefront (the CPU has no microwave transport) on the same forest of box trunks under vegetation layers
and the same number of rays: rays per second of each back end and their ratio.

Vulkan reads the soil and trunk models from response tables and gets explicit rays (the pixel centres, repeated spp
times); the NVIDIA runs evaluate the models per ray and jitter the samples of each pixel.

Options: --trees T (per side, default 6), --pixels P (per side, default 128), --spp S (default 16), --repeats N
(default 2). The machine is shared: the runs alternate and the best time of each is kept.
"""
import argparse
import math
import os
import pathlib
import sys

import numpy as np

from bench_build import BUILD

os.environ["VEXA_NVIDIA_HOST"] = "1"
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = pathlib.Path(HERE).parent
PTX_DIR = str(pathlib.Path(BUILD) / "python" / "vexa_gpu_ptx")
TRACE_SHADER = str(pathlib.Path(BUILD) / "shaders" / "trace.spv")
sys.path.insert(0, HERE)
sys.path.insert(0, str(REPO / "tests" / "python"))

import vexa_gpu as vx  # noqa: E402
from bench_nvidia_photons import quiet_best_times  # noqa: E402
import scenes  # noqa: E402

F = 1.4e9
SOIL = np.array([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.04], np.float32)
TRUNK = np.array([0.2, 8.0, 0.5, 293.0, 0.0, 0.0, 1.0], np.float32)
VEG = np.array([[0.4, 0.1, 298.0, 0, 0, 0]], np.float32)
VIEW = (0.5, 0.2, -0.84)


def forest(make, trees, spacing=3.0):
    rng = np.random.default_rng(5)
    half = trees * spacing / 2
    parts = [(*scenes.square(half + 10.0, 0.0), 0)]
    for i in range(trees):
        for j in range(trees):
            x, y = (i + 0.5) * spacing - half + rng.uniform(-0.4, 0.4), (j + 0.5) * spacing - half + rng.uniform(-0.4, 0.4)
            parts.append((*scenes.box_mesh((x - 0.2, y - 0.2, 0.0), (x + 0.2, y + 0.2, 7.0)), 1))
            parts.append((*scenes.square(1.2, rng.uniform(4.0, 7.0), cx=x, cy=y), 2))
    return scenes.triangle_parts(parts, [(0, 0, [0, 0, 0])] * 3, build=False, make_scene=make), half


def camera_rays(size, pixels):
    d = np.asarray(VIEW) / np.linalg.norm(VIEW)
    position = -10.0 * d + np.array([0.0, 0.0, 2.0])
    cam = scenes.look_along(d, position)
    m = cam.reshape(4, 4).astype(np.float64)
    xn = (np.arange(pixels) + 0.5) / pixels - 0.5
    ys, xs = np.meshgrid(xn, xn, indexing="ij")
    o = position + (xs * size)[..., None] * m[:3, 0] + (ys * size)[..., None] * m[:3, 1]
    return cam, o.reshape(-1, 3), np.broadcast_to(d, o.shape).reshape(-1, 3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", type=int, default=6)
    ap.add_argument("--pixels", type=int, default=128)
    ap.add_argument("--spp", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=2)
    a = ap.parse_args()
    if not os.path.exists(os.path.join(PTX_DIR, "raygen_passive.ptx")):
        sys.exit(f"{PTX_DIR} has no PTX modules (built without nvcc?): run make build")
    ctx = vx.OptiXContext(0)
    sim = vx.Simulator(ctx, PTX_DIR)
    sim.init()
    nv, half = forest(lambda: vx.SceneManager(ctx), a.trees)
    cam, o, d = camera_rays(2 * half, a.pixels)
    nv.set_sensor(0, a.pixels, a.pixels, 2 * half, 2 * half, cam)
    nv.build()
    vk_ctx = vx.VulkanContext(0)
    vk, _ = forest(lambda: vx.VulkanSceneManager(vk_ctx, TRACE_SHADER), a.trees)
    vk.build()

    material_map = np.array([0, 2, 1], np.int32)
    kw = dict(mw_soil_params=SOIL[None], mw_veg_params=VEG, mw_trunk_params=TRUNK[None], material_map=material_map,
              spp=a.spp, max_depth=4)
    R = 65
    nodes = np.linspace(0.0, 1.0, R).astype(np.float32)
    smooth = vx._evaluate_microwave_soil_reflectivity(F, SOIL, nodes, True)[None]
    g = np.exp(-(2 * 2 * math.pi * F / 2.998e8 * 0.01 * np.maximum(nodes, 1e-3)) ** 2)
    rays = lambda v: np.tile(np.hstack([v, np.ones((len(v), 1))]).astype(np.float32), (a.spp, 1))
    tables = dict(max_depth=4, air_temperature=293.0, atmosphere_tau=0.01, soil_count=1, vegetation_count=1,
                  trunk_count=1, response_table_size=R, origins=rays(o), directions=rays(d), material_map=material_map,
                  passive_soil_table=vx._evaluate_microwave_soil(F, SOIL, nodes)[None],
                  active_soil_table=vx._evaluate_microwave_soil(F, SOIL, nodes, active=True)[None],
                  smooth_soil_table=smooth, vegetation_parameters=np.hstack([VEG, np.zeros((1, 2), np.float32)]),
                  trunk_parameters=np.append(TRUNK, F).astype(np.float32)[None],
                  trunk_response_table=vx._evaluate_microwave_trunk(F, TRUNK, nodes)[None],
                  trunk_dihedral_scattering=np.zeros(0x20200, np.float32),
                  dihedral_ground_table=(smooth * g[None, :, None]).astype(np.float32), lut_info=np.zeros(16, np.int32),
                  mueller_lut=np.zeros(0, np.float32), cosine_cdf=np.zeros(0, np.float32),
                  azimuth_cdf=np.zeros(0, np.float32))
    n = a.pixels * a.pixels * a.spp
    print(f"microwave forest: {a.trees * a.trees} trees, {nv.n_primitives():,} placed triangles, {a.pixels}^2 pixels x "
          f"{a.spp} samples = {n:,} rays, {os.process_cpu_count()} hardware threads")
    for name, run_nv, active in (("passive", lambda: sim.simulate_microwave(nv, **kw), False),
                                 ("active ", lambda: sim.simulate_active_microwave(nv, **kw), True)):
        t_nv, t_vk = quiet_best_times([run_nv, lambda: vk.run_microwave_wavefront(active_mode=active, **tables)],
                                      a.repeats)
        print(f"{name}  host provider {n / t_nv / 1e3:8.1f} k rays/s   vulkan {n / t_vk / 1e3:8.1f} k rays/s   "
              f"ratio {t_vk / t_nv:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
