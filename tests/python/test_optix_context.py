"""NVIDIA device context and device listing, through the host provider and, for the no-device errors, through
the driver provider of this machine (which has no NVIDIA driver)."""
import os
import subprocess
import sys

import pytest
import vexa_gpu as vx


def test_context_and_device_info_report_the_host_emulation():
    ctx = vx.OptiXContext(device_id=0)
    assert "host emulation" in ctx.device_name()
    assert ctx.total_vram_mb() > 0 and ctx.free_vram_mb() >= 0
    info = vx.device_info()
    assert list(info) == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"]
    assert info["name"] == ctx.device_name()
    assert info["compute_capability"] == "7.5"
    assert info["total_vram_mb"] == ctx.total_vram_mb()
    assert vx.device_info(device_id=0)["name"] == info["name"]


@pytest.mark.parametrize("call", [lambda: vx.OptiXContext(1), lambda: vx.device_info(3), lambda: vx.OptiXContext(-1)])
def test_other_ordinals_fail_as_invalid_devices(call):
    with pytest.raises(RuntimeError, match="^Failed to set CUDA device: invalid device ordinal$"):
        call()


@pytest.mark.parametrize("args, kwargs, error", [((1.0,), {}, TypeError), ((), {"device": 0}, TypeError),
                                                 ((2**31,), {}, OverflowError)])
def test_context_arguments_are_checked_by_the_binding(args, kwargs, error):
    with pytest.raises(error):
        vx.OptiXContext(*args, **kwargs)


def test_without_the_host_provider_no_device_means_runtime_errors():
    code = (
        "import vexa_gpu as vx\n"
        "for f in (lambda: vx.OptiXContext(0), lambda: vx.device_info()):\n"
        "    try:\n"
        "        f()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
        "    else:\n"
        "        print('no error')\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "VEXA_NVIDIA_HOST"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.strip().splitlines()
    assert len(lines) == 2
    for line in lines:
        # No device: the runtime refuses to select one (or, with a driver but no OptiX library, OptiX is not found).
        assert line.startswith("Failed to set CUDA device: ") or line.startswith("Failed to initialize OptiX (code 7804): ")
        # ... and says how to run the back end without one.
        assert line.endswith(" (without an NVIDIA GPU and driver, VEXA_NVIDIA_HOST=1 runs the NVIDIA back end on the CPU)")
    assert vx.HAS_OPTIX is True
