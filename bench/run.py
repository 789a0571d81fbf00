"""Runs every bench_*.py script of this folder in turn (or those named: `run.py bench_voxel_canopy`).
`--against DIR` runs each one twice, side by side: first on the build folder DIR (a copy of another build's folder:
its python/, shaders/ and vexa_bench_* programs), then on this tree's build; so a change's figures read against
those before it in one run, on one machine load."""
import argparse
import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("--against", metavar="DIR", help="a build folder to run each benchmark on first")
parser.add_argument("names", nargs="*", help="benchmarks to run (bench_NAME or NAME); all when none")
args = parser.parse_args()
scripts = sorted(glob.glob(os.path.join(here, "bench_*.py")))
if args.names:
    wanted = {n if n.startswith("bench_") else "bench_" + n for n in (os.path.splitext(n)[0] for n in args.names)}
    scripts = [s for s in scripts if os.path.splitext(os.path.basename(s))[0] in wanted]
    missing = wanted - {os.path.splitext(os.path.basename(s))[0] for s in scripts}
    if missing:
        sys.exit(f"no such benchmark: {', '.join(sorted(missing))}")
builds = [None]
if args.against:
    against = os.path.abspath(args.against)
    if not os.path.isdir(os.path.join(against, "python")):
        sys.exit(f"--against {args.against}: not a build folder (no python/ in it)")
    builds = [against, None]
status = 0
for script in scripts:
    for build in builds:
        env = dict(os.environ)
        label = ""
        if build:
            env["VEXA_BENCH_BUILD"] = build
            paths = [os.path.join(build, "python")] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
            env["PYTHONPATH"] = os.pathsep.join(paths)  # ahead of this tree's build (a .pth entry)
            label = f" [{build}]"
        elif args.against:
            env.pop("VEXA_BENCH_BUILD", None)
            label = " [this build]"
        print(f"== {os.path.basename(script)}{label}", flush=True)
        status |= subprocess.call([sys.executable, script], env=env)
sys.exit(status)
