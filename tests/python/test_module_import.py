import importlib
import subprocess
import sys

import pytest

import vexa_gpu


def test_module_attributes():
    assert vexa_gpu.__doc__ == "VEXA - multi-backend 3D Radiative Transfer Model"
    assert vexa_gpu.__version__ == "3.0.0rc1"
    assert vexa_gpu.HAS_EMBREE is True


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("vexa_gpu")
    try:
        again = importlib.import_module("vexa_gpu")
        assert again is first
        assert again.EmbreeSceneManager is first.EmbreeSceneManager
    finally:
        sys.modules["vexa_gpu"] = first


def test_subinterpreter_import_is_refused():
    code = (
        "import _interpreters\n"
        "i = _interpreters.create()\n"
        "err = _interpreters.exec(i, 'import vexa_gpu')\n"
        "print('REFUSED' if err is not None else 'IMPORTED')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "REFUSED" in out.stdout, out.stdout + out.stderr


def test_library_exports_only_the_init_and_optimus_symbols():
    path = vexa_gpu.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert names == {"PyInit_vexa_gpu", "NvOptimusEnablementCuda"}


def test_optimus_hint_value():
    import ctypes

    lib = ctypes.CDLL(vexa_gpu.__file__)
    assert ctypes.c_int.in_dll(lib, "NvOptimusEnablementCuda").value == 1
