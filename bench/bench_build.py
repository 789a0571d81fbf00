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
