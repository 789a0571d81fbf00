"""The mutation fuzzer's calls reach the functions they fuzz: no family's unmutated base call is refused while its
arguments are bound (keywords a positional-only function does not take, a wrong order or count), else every
mutation of it ends in that same TypeError and tests nothing (mutation_fuzz.py, VEXA_FUZZ_REACH)."""
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZER = os.path.join(HERE, "mutation_fuzz.py")


def families():
    """Every family the fuzzer's command line dispatches."""
    with open(FUZZER) as f:
        main = f.read().split("def run_family(family):")[1]
    names = re.findall(r'family == "(\w+)"', main) + re.findall(r'"(\w+)": fuzz_', main)
    for group in re.findall(r"family in \(([^)]*)\)", main):
        names += re.findall(r'"(\w+)"', group)
    return sorted(set(names))


def test_the_dispatch_is_read():
    assert {"cpu_transports", "vulkan", "optix"} <= set(families())


@pytest.mark.parametrize("family", families())
@pytest.mark.long
def test_base_calls_bind(tmp_path, request, family):
    extra = []
    if family.startswith("vulkan"):
        extra = [request.getfixturevalue("trace_shader")]
    elif family.startswith("optix"):
        extra = [request.getfixturevalue("ptx_dir")]
    refused = tmp_path / "refused.txt"
    out = subprocess.run([sys.executable, FUZZER, family, str(tmp_path / "call.txt"), *extra], capture_output=True,
                         text=True, timeout=600, env=dict(os.environ, VEXA_FUZZ_REACH=str(refused)))
    assert out.returncode == 0 and f"survived {family}" in out.stdout, out.stderr[-2000:]
    text = refused.read_text() if refused.exists() else ""
    assert text == "", f"base calls refused at argument binding:\n{text}"
