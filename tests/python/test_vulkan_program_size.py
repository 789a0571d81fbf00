"""The large Vulkan programs reach each ray query from few places.

lavapipe inlines every function call of a program and lowers each ray query to a whole BVH traversal at its place,
and its compile time grows steeply with the program's size: a walk, sun ray or media count called from a second
place costs a fresh traversal and a fresh copy of everything around it (with 28 query sites the Turbid-leaf and
backward Turbid programs took 7 minutes each to compile on a machine whose shader cache is empty). The programs run
every walk of one kind through one call; these counts, read from the built SPIR-V, keep them that way. The compile
times themselves are measured by bench/bench_vulkan_compile.py.
"""
import struct

import pytest

from conftest import SHADER_DIR

OP_RAY_QUERY_PROCEED = 4477  # OpRayQueryProceedKHR


def ray_query_sites(path):
    words = struct.unpack(f"<{path.stat().st_size // 4}I", path.read_bytes())
    assert words[0] == 0x07230203, path
    sites, i = 0, 5  # the header is five words
    while i < len(words):
        count, opcode = words[i] >> 16, words[i] & 0xFFFF
        assert count > 0, path
        sites += opcode == OP_RAY_QUERY_PROCEED
        i += count
    return sites


# Program, its ray query sites: per entry point, the walk's own query (its media counts run through it) and what
# the walk needs besides (camera set-up, sun walk, shadow ray), each three sites: the nearest hit, and the tie
# window's weighing and confirming passes (shaders/common/closest_hit_rule.glsl).
PROGRAMS = [("turbid_leaf_rrt.spv", 9)] + [(f"backward_optical_{b}.spv", 18) for b in (4, 8, 16, 32, 64, 128)] + [
    ("forward_flux.spv", 12), ("lidar.spv", 18), ("energy_balance.spv", 9), ("enclosing_media.spv", 3)]


@pytest.mark.parametrize("program, sites", PROGRAMS)
def test_large_programs_reach_their_ray_queries_from_few_places(program, sites):
    assert ray_query_sites(SHADER_DIR / program) <= sites, (
        f"{program}: a walk called from one more place inlines one more traversal; lavapipe's compile time grows "
        "steeply with it")
