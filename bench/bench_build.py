"""The build folder the benchmarks run: VEXA_BENCH_BUILD when set (run.py --against sets it for the build compared
with), else this tree's build/."""
import os

BUILD = os.environ.get("VEXA_BENCH_BUILD") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")


def child_figures(script, args, timeout, build_dir, width=100):
    """Runs `script --child *args` on the build folder build_dir (this tree's when None), the trace shader's path
    last, and returns the JSON its last line prints, or a text saying why none."""
    import json
    import pathlib
    import subprocess
    import sys
    env = dict(os.environ)
    build = build_dir or BUILD
    if build_dir:
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(build_dir, "python")] +
                                            [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    trace = str(pathlib.Path(build) / "shaders" / "trace.spv")
    try:
        out = subprocess.run([sys.executable, script, "--child", *map(str, args), trace], capture_output=True,
                             text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return f"over {timeout} s"
    if out.returncode != 0:
        if out.returncode < 0:  # killed (out of memory, a crash): say by what
            import signal
            return f"killed by {signal.Signals(-out.returncode).name}"
        return "failed: " + (out.stderr.strip().splitlines() or ["?"])[-1][:width]
    return json.loads(out.stdout.strip().splitlines()[-1])


# Crowns of the forest benchmarks: spheres of RADIUS on a SPACING grid, or as many placed at random on its area.
SPACING = 5.0
RADIUS = 2.0


def positions(n, layout, seed=3):
    """(n, 2) crown centres and the side of the square they stand on."""
    import numpy as np
    side = int(np.ceil(np.sqrt(n)))
    size = side * SPACING
    if layout == "grid":
        k = np.arange(n)
        return np.column_stack([(k % side + 0.5) * SPACING, (k // side + 0.5) * SPACING]), size
    rng = np.random.default_rng(seed)
    return rng.uniform(RADIUS, size - RADIUS, (n, 2)), size


def place_crowns(vx, s, n, layout):
    """n crowns of make_sphere (material 0) placed 3 m up by positions(); the side of their square."""
    import numpy as np
    crown = vx.make_sphere(RADIUS, np.zeros(3, np.float32), 5)
    m = s.add_mesh(crown["vertices"], crown["normals"], crown["indices"], 0)
    xy, size = positions(n, layout)
    xf = np.zeros((n, 12), np.float32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
    xf[:, 3], xf[:, 7], xf[:, 11] = xy[:, 0], xy[:, 1], 3.0
    s.add_instances_xform(m, xf)
    return size


def sun_sky_camera(s, size, height, pixels):
    """The forest benchmarks' light and view: a sun from (0.3, 0.2, 0.93), the sky, and an orthographic camera over
    the size x size square from height."""
    import numpy as np
    s.set_emitter(0, np.float32([0.3, 0.2, 0.93]) / np.linalg.norm([0.3, 0.2, 0.93]), 1)
    s.set_sky(2)
    cam = np.float32([1, 0, 0, size / 2, 0, 1, 0, size / 2, 0, 0, 1, height, 0, 0, 0, 1])
    s.set_sensor(0, pixels, pixels, size, size, cam)


def before_after(before, after):
    """One line of figures: "key before -> after" for each of after's keys, or "key after" without a before."""
    if before is None:
        return "  ".join(f"{k} {after[k]}" for k in after)
    return "  ".join(f"{k} {before[k]} -> {after[k]}" for k in after)
