"""A look-up table of canopy BRF over LAI x leaf reflectance x sun zenith, computed with Dask.

    python examples/brf_lut.py                                  # a local cluster on this machine
    python examples/brf_lut.py --scheduler tcp://host:8786      # an existing Dask cluster
    python examples/brf_lut.py --lai 0.5,1,2,4 --rho 0.3,0.45 --sza 0,30,60 --out lut.npz

Every table entry is one task: it builds its scene from a plain dictionary (canopy_scene.describe), runs the BRF
at the view angles (CPU back end by default, `--backend vulkan` for the first Vulkan device) and returns a small
array. The tasks go to Dask workers (processes on this machine, or on the machines of a cluster); the results are
gathered into one array [lai, rho, sza, view, band] and saved with its axes to an .npz file. A CPU BRF run already
uses every CPU its worker process may use (its affinity mask), so give each worker one thread and run one worker
per machine, or several each started on its own share of the cores (`taskset -c 0-3 dask worker ...`): workers
x threads per task must not exceed the cores. More tasks than workers keep every worker busy.
"""
import argparse
import itertools
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canopy_scene  # noqa: E402


def brf_task(description, view_zeniths, photons, backend="cpu"):
    """Runs on a worker: the scene from its description, its BRF at the view zeniths (principal plane)."""
    import vexa_gpu as vx

    make_scene, ctx = canopy_scene.scene_factory(backend)  # ctx: the device context, kept while the scene runs
    scene = canopy_scene.build_scene(make_scene, description, pixels=8)
    directions = np.array([canopy_scene.view_direction(z) for z in view_zeniths], np.float32).ravel()
    if backend == "cpu":
        return vx.simulate_brf_cpu(scene, directions, photons)["brf"]
    return scene.simulate_brf(directions, photons)["brf"]


def floats(text):
    return [float(v) for v in text.split(",")]


def make_client(args):
    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=not args.threads,
                           dashboard_address=None)
    return Client(cluster), cluster


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lai", type=floats, default=[0.5, 1.0, 2.0, 4.0])
    p.add_argument("--rho", type=floats, default=[0.35, 0.45], help="leaf NIR reflectance (transmittance 0.9 rho)")
    p.add_argument("--sza", type=floats, default=[0.0, 30.0, 60.0], help="sun zenith angles, degrees")
    p.add_argument("--vza", type=floats, default=[-40.0, 0.0, 40.0], help="view zenith angles, degrees")
    p.add_argument("--photons", type=int, default=200_000)
    p.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--backend", choices=["cpu", "vulkan"], default="cpu")
    p.add_argument("--workers", type=int, default=1,
                   help="workers of the local cluster (each CPU task uses every core this machine gives it)")
    p.add_argument("--threads", action="store_true", help="local workers as threads of this process")
    p.add_argument("--out", default="brf_lut.npz")
    args = p.parse_args(argv)

    import cloudpickle  # comes with distributed

    # Workers may not have this directory on their path: ship the scene module by value with the tasks.
    cloudpickle.register_pickle_by_value(canopy_scene)
    client, cluster = make_client(args)
    try:
        axes = (args.lai, args.rho, args.sza)
        keys = list(itertools.product(*axes))
        futures = []
        for lai, rho, sza in keys:
            desc = canopy_scene.describe(lai=lai, sun_zenith=sza, wavelengths=[850.0], leaf_reflectance=[rho],
                                         leaf_transmittance=[0.9 * rho], soil_reflectance=[0.2],
                                         sun_irradiance=[1.0], sky_radiance=[0.0], tile=2.0, seed=11)
            futures.append(client.submit(brf_task, desc, args.vza, args.photons, args.backend, pure=False))
        t = time.perf_counter()
        results = client.gather(futures)
        seconds = time.perf_counter() - t
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    table = np.stack(results).reshape(len(args.lai), len(args.rho), len(args.sza), len(args.vza), -1)
    np.savez(args.out, brf=table, lai=args.lai, leaf_reflectance=args.rho, sun_zenith=args.sza,
             view_zenith=args.vza, wavelength=[850.0])
    print(f"{len(keys)} tasks in {seconds:.1f} s; BRF table {table.shape} [lai, rho, sza, vza, band] -> {args.out}")
    for i, lai in enumerate(args.lai):
        print(f"  LAI {lai:4.1f}, rho {args.rho[0]:.2f}, sun zenith {args.sza[0]:2.0f}: nadir BRF "
              f"{table[i, 0, 0, len(args.vza) // 2, 0]:.4f}")
    return table


if __name__ == "__main__":
    main()
