"""Cold compile time of the Vulkan programs the tests use: each program of tests/python/warm_vulkan.py built in a
child process with lavapipe's shader cache off, one at a time, then once more with the cache on (the second build of
a program then loads it). Prints per program the child's CPU seconds (steadier than wall time on a busy machine)
and wall seconds. lavapipe inlines every call of a program and a whole traversal at each ray query, so these times
follow the programs' size (tests/python/test_vulkan_program_size.py holds the ray query counts).

    python bench/bench_vulkan_compile.py [NAME ...]
"""
import os
import pathlib
import resource
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
WARM = REPO / "tests" / "python" / "warm_vulkan.py"
sys.path.insert(0, str(WARM.parent))


def build(name, cache):
    env = dict(os.environ, VEXA_NVIDIA_HOST="1")
    if not cache:
        env["MESA_SHADER_CACHE_DISABLE"] = "true"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    r = subprocess.run([sys.executable, str(WARM), name], env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return cpu, wall, r.returncode == 0


def main(names):
    from warm_vulkan import PROGRAMS

    for name in names or PROGRAMS:
        cpu, wall, ok = build(name, cache=False)
        build(name, cache=True)  # into the cache
        warm_cpu, warm_wall, _ = build(name, cache=True)
        print(f"{name:28s} cold {cpu:7.1f} s CPU {wall:7.1f} s wall   "
              f"cached {warm_cpu:5.1f} s CPU {warm_wall:5.1f} s wall{'' if ok else '   FAILED'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
