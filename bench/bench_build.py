"""The build folder the benchmarks run: VEXA_BENCH_BUILD when set (run.py --against sets it for the build compared
with), else this tree's build/."""
import os

BUILD = os.environ.get("VEXA_BENCH_BUILD") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
