"""TurbidField build (the best of three) over 4,194,300 leaf-area samples (100 owners of 41,943) and 1,000,000
random point lookups on the CPU lane: cells per second and lookups per second on one thread and on all hardware
threads, and the ratio.
Then the NVIDIA lane through the host provider (resident domain and state, the field assembled by the CUDA field
kernels, one device lookup per point) and its ratio to the all-thread CPU rate (--no-nvidia leaves it out), and the
Vulkan lane on the same scene (the field assembled on the device from the resident domain and state, the lookups
through the resident field, owners chosen on the host), its rates and their ratio to the all-thread CPU rates
(--no-vulkan leaves it out). The machine may be shared: figures vary with its load.
Usage: .venv/bin/python bench/bench_turbid_field.py [lookups] [--no-nvidia] [--no-vulkan]
"""
import json
import os
import subprocess
import sys

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(BUILD, "vexa_bench_turbid_field")
NVIDIA_PROGRAM = os.path.join(BUILD, "vexa_bench_turbid_field_optix")
VULKAN_PROGRAM = os.path.join(BUILD, "vexa_bench_turbid_field_vulkan")
TRACE = os.path.join(BUILD, "shaders", "trace.spv")


def run(threads, lookups, program=PROGRAM):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), VEXA_NVIDIA_HOST="1")
    out = subprocess.run([program, str(lookups)], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_vulkan(lookups):
    out = subprocess.run([VULKAN_PROGRAM, TRACE, str(lookups)], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    lookups = int(args[0]) if args else 1000000
    cores = os.process_cpu_count() or 1
    one, many = run(1, lookups), run(cores, lookups)
    print(f"{one['samples']} samples, {one['cells']} cells, {lookups} lookups")
    for label, key, count in (("field build", "build_s", "cells"), ("point lookups", "lookup_s", "lookups")):
        a, b = one[count] / one[key], many[count] / many[key]
        print(f"{label:14s} 1 thread: {a:14.0f}/s   {cores} threads: {b:14.0f}/s   ratio {b / a:5.2f}")
    if "--no-nvidia" not in sys.argv:
        nv = run(cores, lookups, NVIDIA_PROGRAM)
        print(f"NVIDIA lane (host provider here): {nv['cells']} cells, {nv['refused']} refused lookups")
        for label, key, count in (("field build", "build_s", "cells"), ("point lookups", "lookup_s", "lookups")):
            rate, cpu = nv[count] / nv[key], many[count] / many[key]
            print(f"{label:14s} NVIDIA: {rate:14.0f}/s   ratio to {cores}-thread CPU {rate / cpu:6.3f}")
    if "--no-vulkan" in sys.argv:
        return
    vk = run_vulkan(lookups)
    assert vk["cells"] == many["cells"], (vk["cells"], many["cells"])
    print(f"Vulkan: {vk['samples']} samples, {vk['cells']} cells")
    for label, key, count in (("field build", "build_s", "cells"), ("point lookups", "lookup_s", "lookups")):
        v, b = vk[count] / vk[key], many[count] / many[key]
        print(f"{label:14s} Vulkan: {v:14.0f}/s   ratio to {cores} CPU threads {v / b:5.2f}")


if __name__ == "__main__":
    main()
