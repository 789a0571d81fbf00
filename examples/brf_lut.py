"""A look-up table of canopy BRF over LAI x leaf reflectance x sun zenith, computed with Dask.

    python examples/brf_lut.py                                  # a local cluster on this machine
    python examples/brf_lut.py --scheduler tcp://host:8786      # an existing Dask cluster
    python examples/brf_lut.py --lai 0.5,1,2,4 --rho 0.3,0.45 --sza 0,30,60 --out lut.npz

Every table entry is one task: it builds its scene from a plain dictionary (canopy_scene.describe), runs the BRF
at the view angles (CPU back end by default, `--backend vulkan` for the first Vulkan device, `--backend nvidia`
for the first NVIDIA device, VEXA_NVIDIA_HOST=1 without a GPU) and returns a small array. The tasks go to Dask
workers (processes on this machine, or on the machines of a cluster) and are counted as they finish; the
results are gathered into one array [lai, rho, sza, view, band] and saved with its axes to an .npz file. On a
Vulkan device that is the CPU (lavapipe) the default is fewer paths per task. A CPU BRF run already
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
    directions = np.array([canopy_scene.view_direction(z) for z in view_zeniths], np.float32)
    if backend == "cpu":
        return vx.simulate_brf_cpu(scene, directions.ravel(), photons)["brf"]
    if backend == "vulkan":
        return scene.simulate_brf(directions.ravel(), photons)["brf"]
    sim = vx.Simulator(ctx, canopy_scene.ptx_dir())
    return canopy_scene.brf_from_images(scene, sim, description, directions, photons, 16)


def floats(text):
    return [float(v) for v in text.split(",")]


def make_client(args):
    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=not args.threads,
                           dashboard_address=None)
    return Client(cluster), cluster


# Paths per task when --photons is not given: fewer on a Vulkan device that is the CPU (lavapipe), about the
# fewest that count (a BRF image takes at least 16 samples per pixel, 1024 pixels, per view direction).
DEFAULT_PHOTONS = 200_000
CPU_DEVICE_PHOTONS = 50_000


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lai", type=floats, default="0.5,1,2,4",
                   help="leaf area index values of the table, comma-separated [m2 m-2] (default: %(default)s)")
    p.add_argument("--rho", type=floats, default="0.35,0.45",
                   help="leaf near-infrared reflectance values, comma-separated; the leaf transmittance is 0.9 rho "
                        "[fraction 0..1] (default: %(default)s)")
    p.add_argument("--sza", type=floats, default="0,30,60",
                   help="sun zenith angles, comma-separated [degrees] (default: %(default)s)")
    p.add_argument("--vza", type=floats, default="-40,0,40",
                   help="view zenith angles in the sun's principal plane, comma-separated, negative on the side "
                        "opposite the sun [degrees] (default: %(default)s)")
    p.add_argument("--photons", type=int,
                   help=f"paths per task, shared by the view directions [paths] (default: {DEFAULT_PHOTONS:,}; "
                        f"{CPU_DEVICE_PHOTONS:,} on a Vulkan device that is the CPU, such as lavapipe)")
    p.add_argument("--scheduler",
                   help="address of a running Dask scheduler [tcp://host:port] (default: a local cluster)")
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia"], default="cpu",
                   help="back end of the tasks (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) (default: %(default)s)")
    p.add_argument("--workers", type=int, default=1,
                   help="workers of the local cluster; each CPU task uses every core this machine gives it "
                        "[processes] (default: %(default)s)")
    p.add_argument("--threads", action="store_true",
                   help="run the local workers as threads of this process (default: off, separate processes)")
    p.add_argument("--out", default="brf_lut.npz",
                   help="where the table and its axes are saved, an .npz file [path] (default: %(default)s)")
    args = p.parse_args(argv)
    try:
        import cloudpickle  # comes with distributed
        from dask.distributed import as_completed
    except ModuleNotFoundError as e:
        sys.exit(f"brf_lut.py needs the 'lut' extra (Dask distributed; {e.name} is missing): "
                 "pip install '.[lut]' or pip install 'distributed>=2024.1'")
    photons = args.photons or (CPU_DEVICE_PHOTONS if args.backend == "vulkan" and canopy_scene.vulkan_on_cpu()
                               else DEFAULT_PHOTONS)
    tasks = len(args.lai) * len(args.rho) * len(args.sza)
    print(f"BRF table of {tasks} tasks ({len(args.lai)} LAI x {len(args.rho)} leaf reflectances x {len(args.sza)} "
          f"sun zeniths), {photons:,} paths each{'' if args.photons else ' (the default on this device)'}, on the "
          f"{args.backend} back end", flush=True)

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
            futures.append(client.submit(brf_task, desc, args.vza, photons, args.backend, pure=False))
        t = time.perf_counter()
        progress = canopy_scene.Progress(args.backend, "tasks", steps=len(futures))
        progress(0, len(futures), 0.0)
        for done, _ in enumerate(as_completed(futures), 1):
            progress(done, len(futures), 1000 * (time.perf_counter() - t))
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
        print(f"  LAI {lai:4.1f} m2 m-2, rho {args.rho[0]:.2f}, sun zenith {args.sza[0]:2.0f} deg: nadir BRF at 850 nm "
              f"{table[i, 0, 0, len(args.vza) // 2, 0]:.4f}")
    return table


if __name__ == "__main__":
    main()
