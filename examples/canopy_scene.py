"""A small leaf canopy described by a plain dictionary, built on any of the three back ends.

The examples share this file. A canopy is a tile of soil with randomly placed two-sided leaves (spherical leaf
angle distribution) between two heights, repeated periodically, under a sun and a uniform sky. The description
is a plain dictionary (see DEFAULT), so it can be sent to another process or machine and rebuilt there.

Also here: a larger canopy of spheres-on-cylinders trees (`build_canopy`, the demo's scene), and where the Vulkan
shaders and the NVIDIA PTX modules are, for a build tree (`make build`) and for an installed package
(`pip install .`), wherever this folder has been copied.

    python examples/canopy_scene.py --backend vulkan --lai 3    # builds the canopy and prints what it holds
"""
import argparse
import math
import os
import time

import numpy as np

import vexa_gpu as vx

DEFAULT = {
    "tile": 4.0,                          # the tile is [0, tile) x [0, tile) metres from the world origin
    "lai": 2.0,                           # one-sided leaf area per ground area (m2 m-2)
    "leaf_size": 0.1,                     # side of the (equilateral) triangular leaves, metres
    "canopy_bottom": 0.5,                 # leaves lie between these heights, metres
    "canopy_top": 2.5,
    "wavelengths": [660.0, 850.0],        # band centres, nm (red, near-infrared)
    "leaf_reflectance": [0.05, 0.45],     # per band, the same on both leaf faces
    "leaf_transmittance": [0.03, 0.40],   # per band
    "soil_reflectance": [0.10, 0.20],     # per band, Lambertian
    "sun_zenith": 30.0,                   # degrees
    "sun_azimuth": 0.0,                   # degrees from +x towards +y
    "sun_irradiance": [1.0, 1.0],         # per band, W m-2 (per band) normal to the beam
    "sky_radiance": [0.0, 0.0],           # per band, uniform sky radiance, W m-2 sr-1 (per band)
    "repetitions": 20,                    # most tile-wall wraps of one path
    "seed": 1,
}


def describe(**changes):
    """DEFAULT with some entries changed; unknown keys are refused."""
    unknown = set(changes) - set(DEFAULT)
    if unknown:
        raise KeyError(f"unknown canopy description keys: {sorted(unknown)}")
    d = dict(DEFAULT)
    d.update(changes)
    return d


def sun_direction(zenith_deg, azimuth_deg):
    """Unit vector from the scene towards the sun."""
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z)], np.float32)


def view_direction(zenith_deg, azimuth_deg=0.0):
    """Unit vector from the scene towards an observer (BRF directions point upward, away from the scene)."""
    return sun_direction(zenith_deg, azimuth_deg)


def look_down(x, y, z):
    """Row-major camera_to_world of a camera at (x, y, z) looking along -z (straight down)."""
    return np.array([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1], np.float32)


def leaf_mesh(desc):
    """Vertices, normals (each vertex carries its leaf's normal) and triangles of all leaves; every leaf lies
    inside the tile."""
    tile, size = float(desc["tile"]), float(desc["leaf_size"])
    area = math.sqrt(3.0) / 4.0 * size * size
    n = int(round(desc["lai"] * tile * tile / area))
    rng = np.random.default_rng(desc["seed"])
    # Spherical leaf angle distribution: leaf normals uniform over the sphere.
    normal = rng.normal(size=(n, 3))
    normal /= np.linalg.norm(normal, axis=1)[:, None]
    helper = np.where(np.abs(normal[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]])
    u = np.cross(normal, helper)
    u /= np.linalg.norm(u, axis=1)[:, None]
    v = np.cross(normal, u)
    r = size / math.sqrt(3.0)  # centre to corner
    spin = rng.uniform(0.0, 2.0 * math.pi, n)
    centre = np.column_stack([rng.uniform(r, tile - r, n), rng.uniform(r, tile - r, n),
                              rng.uniform(desc["canopy_bottom"], desc["canopy_top"], n)])
    corners = []
    for k in range(3):
        a = spin + k * 2.0 * math.pi / 3.0
        corners.append(centre + r * (np.cos(a)[:, None] * u + np.sin(a)[:, None] * v))
    vertices = np.stack(corners, axis=1).reshape(-1, 3).astype(np.float32)
    normals = np.repeat(normal, 3, axis=0).astype(np.float32)
    indices = np.arange(3 * n, dtype=np.int32).reshape(-1, 3)
    return vertices, normals, indices


def spectral_buffer(desc):
    """The scene's one spectral buffer and the offsets of its blocks (each block holds one value per band)."""
    blocks = {
        "soil": desc["soil_reflectance"],              # material 0, Lambertian: reflectance
        "leaf_front": desc["leaf_reflectance"],        # material 1, two-sided: front reflectance,
        "leaf_back": desc["leaf_reflectance"],         #   back reflectance,
        "leaf_transmittance": desc["leaf_transmittance"],  # and transmittance
        "sun": desc["sun_irradiance"],                 # solar irradiance normal to the beam
        "sky": desc["sky_radiance"],                   # uniform sky radiance
    }
    bands = len(desc["wavelengths"])
    for name, values in blocks.items():
        if len(values) != bands:
            raise ValueError(f"{name}: expected {bands} values, one per band, got {len(values)}")
    offsets = {name: k * bands for k, name in enumerate(blocks)}
    return np.concatenate([np.asarray(v, np.float32) for v in blocks.values()]), offsets


def build_scene(make_scene, desc, pixels=64):
    """Builds the canopy on the scene manager that `make_scene()` returns (any back end); returns the built scene.

    Soil is material 0, leaves material 1. The sensor is a nadir orthographic camera over the whole tile."""
    tile = float(desc["tile"])
    s = make_scene()
    g = vx.make_ground_plane(tile / 2, tile / 2, 0, tile / 4)
    soil = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    s.add_instance(soil, tile / 2, tile / 2, 0.0)       # the plane centred in the tile: it covers [0, tile)^2
    v, nrm, tri = leaf_mesh(desc)
    if len(tri):
        s.add_instance(s.add_mesh(v, nrm, tri, 1), 0.0, 0.0, 0.0)
    values, off = spectral_buffer(desc)
    s.set_num_bands(len(desc["wavelengths"]))
    s.upload_spectral_params(values)
    s.add_material(0, off["soil"])
    rho, tau = float(np.mean(desc["leaf_reflectance"])), float(np.mean(desc["leaf_transmittance"]))
    s.add_material(13, off["leaf_front"], [rho, tau])  # scalar parameters: mean reflectance and transmittance
    s.set_emitter(0, sun_direction(desc["sun_zenith"], desc["sun_azimuth"]), off["sun"])
    s.set_sky(off["sky"])
    s.set_sensor(0, pixels, pixels, tile, tile, look_down(tile / 2, tile / 2, desc["canopy_top"] + 10.0))
    s.set_repetitive(int(desc["repetitions"]), tile, tile)
    # Forward and flux photons of a tiled scene start just above this plane: above the canopy.
    s.set_measurement_plane(float(desc["canopy_top"]) + 0.01)
    s.build()
    return s


def horizontal_irradiance(desc):
    """Sun plus uniform sky on a horizontal plane, per band (the denominator of a BRF)."""
    mu = math.cos(math.radians(desc["sun_zenith"]))
    return np.asarray(desc["sun_irradiance"], np.float64) * mu + math.pi * np.asarray(desc["sky_radiance"], np.float64)


def build_canopy(trees_x=8, trees_y=8, sphere_subdiv=5, spacing=4.0, pixels=512, bands=4, with_sky=True,
                 seed=7, make_scene=vx.EmbreeSceneManager, turbid_crowns=False):
    """Spheres-on-cylinders trees over a ground plane in one periodic tile, crowns and trunks placed by instancing.
    Returns (built scene, band wavelengths in nm). Triangles: trees * (20 * 4^subdiv + cylinder) + ground.
    `make_scene` builds the empty scene manager of any back end; with `turbid_crowns` the crown spheres bound
    optical Turbid media of two-sided leaves instead of being solid surfaces."""
    size = spacing * max(trees_x, trees_y)
    s = make_scene()
    g = vx.make_ground_plane(size / 2, size / 2, 0, size / 8)
    sph = vx.make_sphere(1.0, np.zeros(3, np.float32), sphere_subdiv)
    cyl = vx.make_cylinder(0.15, 2.0, 12)
    ground = s.add_mesh(g["vertices"], g["normals"], g["indices"], 0)
    crown = s.add_mesh(sph["vertices"], sph["normals"], sph["indices"], 1)
    trunk = s.add_mesh(cyl["vertices"], cyl["normals"], cyl["indices"], 2)
    s.add_instance(ground, size / 2, size / 2, 0.0)
    rng = np.random.default_rng(seed)
    for i in range(trees_x):
        for j in range(trees_y):
            x = (i + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            y = (j + 0.5) * spacing + rng.uniform(-0.5, 0.5)
            scale = rng.uniform(0.8, 1.3)
            s.add_instance(trunk, x, y, 0.0, scale)
            s.add_instance(crown, x, y, 2.8 * scale, 1.3 * scale)
    s.set_num_bands(bands)
    wl = np.linspace(450.0, 850.0, bands)
    soil = (0.1 + 0.2 * (wl - 450) / 400).astype(np.float32)
    leaf_r = np.where(wl > 700, 0.45, 0.08).astype(np.float32)
    leaf_t = np.where(wl > 700, 0.40, 0.05).astype(np.float32)
    bark = np.full(bands, 0.25, np.float32)
    sun_e = np.full(bands, 1.0, np.float32)
    sky_l = np.full(bands, 0.05, np.float32)
    s.add_material(0, 0)                                                      # soil
    s.add_material(13, bands, [float(leaf_r.mean()), float(leaf_t.mean())])  # crowns: reflect and transmit
    s.add_material(0, 4 * bands)                                              # bark
    s.upload_spectral_params(np.concatenate([soil, leaf_r, leaf_r, leaf_t, bark, sun_e, sky_l]).astype(np.float32))
    sun = np.array([0.3, 0.2, 0.93], np.float32)
    s.set_emitter(0, sun / np.linalg.norm(sun), 5 * bands)
    if turbid_crowns:
        # One spherical-leaf medium (leaf area density 1.5, leaves 5 cm) for the crown material.
        s.set_optical_turbid_media(np.array([1.5], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.05], np.float32), np.array([-1, 0, -1], np.int32))
    if with_sky:
        s.set_sky(6 * bands)
    s.set_sensor(0, pixels, pixels, size, size, look_down(size / 2, size / 2, 30.0))
    s.set_repetitive(4, size, size)
    s.build()
    return s, wl


# ---- progress of long runs ----

class Progress:
    """A run's progress(done, total, elapsed ms) callback: a line per tenth of the work (or per `steps`-th), and
    the first and last, printed at once, so that a long run shows that it is moving."""

    def __init__(self, label, unit="paths", steps=10):
        self.label, self.unit, self.steps, self.shown = label, unit, steps, -1

    def __call__(self, done, total, elapsed_ms):
        step = self.steps * done // max(total, 1)
        if step != self.shown:
            self.shown = step
            print(f"  {self.label}: {done:,} of {total:,} {self.unit} ({100 * done // max(total, 1)}%), "
                  f"{elapsed_ms / 1000:.0f} s", flush=True)


def vulkan_on_cpu():
    """True when the first Vulkan device is the CPU (device type 4, such as lavapipe): far slower than a GPU."""
    return vx.list_vulkan_devices()[0]["device_type"] == 4


def add_image_options(p, default_size, cpu_device_size):
    """--backend, --pixels and --spp of an image example; `*_size` are (pixels, samples per pixel)."""
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia"], default="cpu",
                   help="back end that renders the image (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) "
                        "(default: %(default)s)")
    p.add_argument("--pixels", type=int,
                   help=f"side of the square image [pixels] (default: {default_size[0]}; {cpu_device_size[0]} on a "
                        "Vulkan device that is the CPU, such as lavapipe)")
    p.add_argument("--spp", type=int,
                   help=f"paths traced per pixel [samples per pixel] (default: {default_size[1]}; "
                        f"{cpu_device_size[1]} on a Vulkan device that is the CPU)")


def image_size(args, default_size, cpu_device_size):
    """(pixels, samples per pixel) of the parsed image options: the smaller defaults on a Vulkan device that is the
    CPU, saying so."""
    size = cpu_device_size if args.backend == "vulkan" and vulkan_on_cpu() else default_size
    if size != default_size and not (args.pixels and args.spp):
        print(f"the Vulkan device is the CPU: by default {size[0]}x{size[0]} pixels and {size[1]} samples per "
              f"pixel (--pixels, --spp to change)", flush=True)
    return args.pixels or size[0], args.spp or size[1]


# Paths of the first Vulkan image strip (pixels x samples per pixel): about a second on lavapipe with two CPUs;
# the next strips are sized from the rate measured so far to take about STRIP_SECONDS each.
STRIP_PATHS = 1 << 12
STRIP_SECONDS = 2.0


def simulate_backward_vulkan(scene, spp, max_depth=16, outputs=("radiance",), progress=None,
                             strip_paths=STRIP_PATHS, strip_seconds=STRIP_SECONDS, terrain_following=False):
    """`scene.simulate_backward` of an orthographic sensor, rendered in strips of whole rows so that `progress`
    (done rows, total rows, elapsed ms) hears of it as it goes: the Vulkan image run itself reports nothing.
    The first strip holds about `strip_paths` paths, the next ones about `strip_seconds` each at the rate seen so
    far (None: all like the first). Each strip is the same sensor narrowed to its rows, so every pixel sees the
    same footprint; the caller's sensor is restored afterwards (give its `terrain_following` flag, which
    `sensor_config` does not hold). Strips reuse the random sequences of the first rows (a sequence belongs to a
    pixel's place in the image run), so neighbouring strips' noise is alike, not independent; each pixel's mean
    is the same estimate. Other sensor types are rendered in one run."""
    c = scene.sensor_config()
    width, height = int(c["width"]), int(c["height"])
    row_paths = max(1, width * spp)
    rows = max(1, min(height, strip_paths // row_paths))
    start = time.perf_counter()

    def report(done):
        if progress:
            progress(done, height, 1000 * (time.perf_counter() - start))

    if c["type"] != 0 or rows >= height:
        report(0)
        r = scene.simulate_backward(spp, max_depth, outputs)
        report(height)
        return r
    m = np.asarray(c["camera_to_world"], np.float64).reshape(4, 4)
    # A strip's centre moves along the camera's y axis (the image's rows) from the full image's centre.
    y_axis = m[:3, 1]
    pieces = []
    first = 0
    try:
        while first < height:
            report(first)
            n = min(rows, height - first)
            shift = ((first + n / 2) / height - 0.5) * c["ortho_height"]
            strip = m.copy()
            strip[:3, 3] += shift * y_axis
            scene.set_sensor(0, width, n, c["ortho_width"], c["ortho_height"] * n / height,
                             strip.astype(np.float32).ravel(), terrain_following=terrain_following)
            pieces.append(scene.simulate_backward(spp, max_depth, outputs))
            first += n
            seconds = time.perf_counter() - start
            if strip_seconds:
                rows = max(1, int(first * strip_seconds / max(seconds, 1e-3)))
    finally:
        scene.set_sensor(c["type"], width, height, c["ortho_width"], c["ortho_height"],
                         np.asarray(c["camera_to_world"], np.float32).ravel(), math.degrees(c["fov"]),
                         c["projection_type"], terrain_following)
    report(height)
    return _stack_rows(pieces)


def _stack_rows(pieces):
    """One image result from the strips' results: the image arrays (rows on axis -3) joined along their rows."""
    first = pieces[0]
    out = {}
    for key, value in first.items():
        if isinstance(value, np.ndarray) and value.ndim >= 3:
            out[key] = np.concatenate([p[key] for p in pieces], axis=-3)
        elif isinstance(value, dict) and key != "_execution":
            out[key] = _stack_rows([p[key] for p in pieces])
        else:
            out[key] = value
    return out


# ---- the BRF on the NVIDIA back end, which has no BRF run ----

def observation_sensor(desc, direction, distance=10.0):
    """camera_to_world of the orthographic camera that looks back along `direction` at the tile: its x and y
    axes stay the world's, so the footprint on the ground is exactly the tile whatever the view zenith."""
    tile = float(desc["tile"])
    plane = float(desc["canopy_top"]) + 0.01
    vx_, vy, vz = (float(c) for c in direction)
    t = distance / vz
    return np.array([1, 0, vx_, vx_ * t + tile / 2, 0, 1, vy, vy * t + tile / 2, 0, 0, vz, vz * t + plane,
                     0, 0, 0, 1], np.float32)


def brf_from_images(scene, simulator, desc, directions, photons, max_depth, progress=None):
    """The BRF per direction (directions x bands) from a 32 x 32 orthographic image per direction rendered by the
    NVIDIA `simulator`, as the CPU and Vulkan BRF runs read it: BRF = pi * mean radiance / horizontal irradiance.
    `progress` hears (paths done, photons, elapsed ms) after each direction."""
    spp = int(min(4096, max(16, photons // (1024 * len(directions)))))
    e = horizontal_irradiance(desc)
    tile = float(desc["tile"])
    rows = []
    start = time.perf_counter()
    for k, d in enumerate(directions):
        scene.set_sensor(0, 32, 32, tile, tile, observation_sensor(desc, d))
        img = simulator.simulate(scene, spp=spp, max_depth=max_depth)["payload"]
        rows.append(math.pi * img.reshape(-1, img.shape[-1]).mean(axis=0) / e)
        if progress:
            progress(photons * (k + 1) // len(directions), photons, 1000 * (time.perf_counter() - start))
    return np.array(rows, np.float32)


# ---- where the run-time files are ----

def _beside_module(name):
    return os.path.join(os.path.dirname(os.path.abspath(vx.__file__)), name)


def trace_shader():
    """trace.spv of the Vulkan back end (the other SPIR-V files lie beside it)."""
    # Installed: vexa_gpu_shaders/ beside the module; build tree: build/shaders/ beside build/python/.
    for path in (os.environ.get("VEXA_TRACE_SHADER"), os.path.join(_beside_module("vexa_gpu_shaders"), "trace.spv"),
                 os.path.join(_beside_module(".."), "shaders", "trace.spv")):
        if path and os.path.isfile(path):
            return os.path.abspath(path)
    raise FileNotFoundError("trace.spv not found: run `make build`, install the package, or set VEXA_TRACE_SHADER")


def ptx_dir():
    """The directory of the NVIDIA program modules (PTX)."""
    for path in (os.environ.get("VEXA_PTX_DIR"), _beside_module("vexa_gpu_ptx")):
        if path and os.path.isfile(os.path.join(path, "raygen_backward.ptx")):
            return os.path.abspath(path)
    raise FileNotFoundError("no PTX modules beside the module: the build had no nvcc (or set VEXA_PTX_DIR)")


def scene_factory(backend):
    """A function that makes an empty scene manager of `backend` ("cpu", "vulkan" or "nvidia"), and the
    back end's context (None on the CPU), which must live as long as the scenes."""
    if backend == "cpu":
        return vx.EmbreeSceneManager, None
    if backend == "vulkan":
        ctx = vx.VulkanContext(0)
        shader = trace_shader()
        return (lambda: vx.VulkanSceneManager(ctx, shader)), ctx
    if backend == "nvidia":
        ctx = vx.OptiXContext(0)
        return (lambda: vx.SceneManager(ctx)), ctx
    raise ValueError(f"unknown back end {backend!r}: cpu, vulkan or nvidia")


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Builds the leaf canopy that the other examples share (DEFAULT, changed by the options below) on "
                    "one back end and prints what the built scene holds; the other examples import this file.")
    p.add_argument("--backend", choices=["cpu", "vulkan", "nvidia"], default="cpu",
                   help="back end that builds the scene (nvidia needs a GPU or VEXA_NVIDIA_HOST=1) "
                        "(default: %(default)s)")
    p.add_argument("--lai", type=float, default=DEFAULT["lai"],
                   help="leaf area index of the canopy [m2 m-2] (default: %(default)s)")
    p.add_argument("--tile", type=float, default=DEFAULT["tile"],
                   help="side of the periodic tile [m] (default: %(default)s)")
    args = p.parse_args(argv)
    desc = describe(lai=args.lai, tile=args.tile)
    print(f"canopy LAI {desc['lai']} m2 m-2 in a {desc['tile']} m tile, leaves between {desc['canopy_bottom']} and "
          f"{desc['canopy_top']} m, sun zenith {desc['sun_zenith']} deg; building on the {args.backend} back end",
          flush=True)
    make_scene, ctx = scene_factory(args.backend)
    scene = build_scene(make_scene, desc)
    counts = [int(n) for n in scene.instance_triangle_counts()]
    print(f"built: {scene.num_instances()} instances, {counts[0]:,} soil and {sum(counts[1:]):,} leaf triangles, "
          f"{len(desc['wavelengths'])} bands ({', '.join(f'{w:.0f} nm' for w in desc['wavelengths'])})")
    return scene, ctx


if __name__ == "__main__":
    main()
