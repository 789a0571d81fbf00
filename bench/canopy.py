"""Canopy scene shared by the benchmarks and the tests: the demo's spheres-on-cylinders trees, from
examples/canopy_scene.py."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from canopy_scene import build_canopy  # noqa: E402,F401
