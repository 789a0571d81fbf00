"""Throughput of the NVIDIA process chain through the host provider (VEXA_NVIDIA_HOST=1, the CUDA kernels run
as loops over the launch grid on all cores) beside the CPU back end: the physiology solver and the
energy-balance process closure over one million elements, on the requests and scene of
bench_vulkan_processes.py (fresh interpreter per back end, best of the repeats, whole calls).
Usage: .venv/bin/python bench/bench_nvidia_processes.py [n_elements] [n_samples]
"""
import os
import sys

from bench_vulkan_processes import run

from bench_build import BUILD

HERE = os.path.dirname(os.path.abspath(__file__))
PTX_DIR = os.path.join(BUILD, "python", "vexa_gpu_ptx")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_samples = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    nv, cpu = run("optix", n, n_samples, PTX_DIR, VEXA_NVIDIA_HOST="1"), run("cpu", n, n_samples)
    print(f"{nv['elements']} elements; closure: {n_samples} longwave samples per element, "
          f"{nv['closure_iterations']} iterations on NVIDIA, {cpu['closure_iterations']} on the CPU")
    for name in ("solve_physiology", "execute_energy_balance_process"):
        print(f"{name:32s} nvidia (host provider): {nv[name]:12.0f} el/s   cpu: {cpu[name]:12.0f} el/s   "
              f"nvidia/cpu {nv[name] / cpu[name]:.2f}x")


if __name__ == "__main__":
    main()
