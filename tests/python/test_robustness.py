"""Mutated arguments on every CPU entry point never crash the process (see mutation_fuzz.py)."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def survive(tmp_path, *args):
    trace = tmp_path / "call.txt"
    out = subprocess.run([sys.executable, os.path.join(HERE, "mutation_fuzz.py"), args[0], str(trace), *args[1:]],
                         capture_output=True, text=True, timeout=600)
    last = trace.read_text() if trace.exists() else ""
    assert out.returncode == 0, f"process died ({out.returncode}) in {last}\n{out.stderr[-2000:]}"
    assert f"survived {args[0]}" in out.stdout


@pytest.mark.parametrize("family", ["cpu_transports", "cpu_scene", "processes", "turbid_sampling",
                                    "turbid_domains", "turbid_states_fields", "turbid_processes"])
def test_mutated_arguments_never_crash(tmp_path, family):
    survive(tmp_path, family)


def test_mutated_arguments_never_crash_the_nvidia_classes(tmp_path, ptx_dir):
    survive(tmp_path, "optix", ptx_dir)
