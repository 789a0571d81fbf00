"""Test set-up shared by the Python tests.

Vulkan tests run under the Khronos validation layer. The layer is switched on here, through the loader's
environment, before any Vulkan instance exists; it writes its reports to a log file that a fixture reads after
every Vulkan test, and any "Validation Error" fails that test. The module itself loads no layer.
"""
import atexit
import faulthandler
import os
import pathlib
import shutil
import tempfile
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
# The build under test: "build", or the one VEXA_TEST_BUILD names (the OptiX SDK configuration, say).
BUILD = REPO / os.environ.get("VEXA_TEST_BUILD", "build")
SHADER_DIR = BUILD / "shaders"

_VALIDATION_DIR = pathlib.Path(tempfile.mkdtemp(prefix="vexa_vk_validation_"))
atexit.register(shutil.rmtree, _VALIDATION_DIR, True)
VALIDATION_LOG = _VALIDATION_DIR / "validation.log"
(_VALIDATION_DIR / "vk_layer_settings.txt").write_text(
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.report_flags = error\n"
    f"khronos_validation.log_filename = {VALIDATION_LOG}\n"
)
os.environ["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation"
# The NVIDIA back end runs through its host provider here (no NVIDIA device on these machines).
os.environ["VEXA_NVIDIA_HOST"] = "1"
PTX_DIR = BUILD / "python" / "vexa_gpu_ptx"
os.environ["VK_LAYER_SETTINGS_PATH"] = str(_VALIDATION_DIR)


def _log_text():
    try:
        return VALIDATION_LOG.read_text(errors="replace")
    except FileNotFoundError:
        return ""


@pytest.fixture(scope="session")
def trace_shader():
    path = SHADER_DIR / "trace.spv"
    assert path.is_file(), f"{path} is missing: run make build"
    return str(path)


@pytest.fixture(scope="session")
def ptx_dir():
    """The NVIDIA program modules; the NVIDIA tests are skipped, saying why, when the build had no nvcc."""
    missing = PTX_DIR / "NVCC_MISSING.txt"
    if missing.is_file():
        pytest.skip(missing.read_text().strip())
    assert (PTX_DIR / "raygen_backward.ptx").is_file(), f"{PTX_DIR} has no PTX modules: run make build"
    return str(PTX_DIR)


@pytest.fixture(scope="session")
def optix_context():
    import vexa_gpu

    return vexa_gpu.OptiXContext(0)


@pytest.fixture(scope="session")
def vk_context():
    import vexa_gpu

    ctx = vexa_gpu.VulkanContext(0)
    # The layer opens its log when the instance is created: its absence means no validation.
    assert VALIDATION_LOG.exists(), "the Khronos validation layer is not active"
    return ctx


@pytest.fixture(autouse=True)
def _no_validation_errors(request):
    if not request.node.fspath.basename.startswith("test_vulkan"):
        yield
        return
    before = len(_log_text())
    yield
    new = _log_text()[before:]
    if "Validation Error" in new:
        pytest.fail("Vulkan validation errors:\n" + new[:4000])


def _terminal(config):
    """A stream on the process's standard error as it was before pytest captured it (a test's captured output is
    lost when the process ends itself); under pytest-xdist the controller's terminal."""
    capture = config.pluginmanager.getplugin("capturemanager")
    fd = getattr(getattr(getattr(capture, "_global_capturing", None), "err", None), "targetfd_save", None)
    return os.fdopen(os.dup(fd if fd is not None else 2), "w")


_TERMINAL = []
atexit.register(lambda: [f.close() for f in _TERMINAL])


@pytest.fixture(autouse=True)
def _hard_time_limit(request):
    """pytest-timeout fails a test past its `timeout` from the SIGALRM handler, which runs only when native code
    checks for signals; a run spinning in a worker thread that never stops would still hang. So the process ends a
    minute later, dumping the stack of every thread (the test's function among the frames: its name and the line
    where it hung); pytest-xdist reports the worker's test as crashed. The limit is the test's own when it carries
    @pytest.mark.timeout, else --timeout or the ini value, as pytest-timeout reads them."""
    marker = request.node.get_closest_marker("timeout")
    if marker is not None:
        limit = float(marker.args[0] if marker.args else marker.kwargs.get("timeout", 0) or 0)
    elif request.config.getoption("timeout", None) is not None:
        limit = float(request.config.getoption("timeout"))
    else:
        limit = float(request.config.getini("timeout") or 0)
    if limit > 0:
        if not _TERMINAL:
            _TERMINAL.append(_terminal(request.config))
        faulthandler.dump_traceback_later(limit + 60.0, exit=True, file=_TERMINAL[0])
    yield
    if limit > 0:
        faulthandler.cancel_dump_traceback_later()


# `make test` compiles the Vulkan programs (tests/python/warm_vulkan.py) beside the C++ build and tests, and starts
# the Python tests before it is done: VEXA_WARM_DONE names the file it writes when done. The tests that use Vulkan
# then run last, and each waits for that file before it starts, so that none compiles a program the warm-up is
# compiling; the others run meanwhile.
_WARM_DONE = os.environ.get("VEXA_WARM_DONE")
_WARM_WAIT_LIMIT = 900.0


def _uses_vulkan(item):
    return ("vk_context" in getattr(item, "fixturenames", ()) or "vulkan" in item.nodeid.lower()
            or item.get_closest_marker("vulkan") is not None)


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist the rows go out in this order, two at a time (the Makefile's `--dist load`): the rows
    marked `long` go first, each group's (those that use Vulkan last in `make test`, see above), so that no row of
    a minute starts near the end and holds the run up while the other workers stand idle."""
    items.sort(key=lambda item: (bool(_WARM_DONE) and _uses_vulkan(item), item.get_closest_marker("long") is None))


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if _WARM_DONE and _uses_vulkan(item):
        deadline = time.monotonic() + _WARM_WAIT_LIMIT
        while not os.path.exists(_WARM_DONE) and time.monotonic() < deadline:
            time.sleep(0.5)


@pytest.hookimpl(tryfirst=True)
def pytest_terminal_summary(terminalreporter):
    """The warm-up's lines (each program's compile time), above the slowest tests."""
    log = pathlib.Path(_WARM_DONE or "").with_suffix(".log") if _WARM_DONE else None
    if log is not None and log.is_file():
        terminalreporter.write_sep("=", "Vulkan programs compiled beside the tests")
        terminalreporter.write(log.read_text())


def worker_cpus(cpus, count, index):
    """The CPUs worker `index` of `count` keeps to: its share of `cpus`, never below two (shares overlap when there
    are more workers than pairs of CPUs)."""
    cpus = sorted(cpus)
    if len(cpus) >= 2 * count:
        return cpus[index * len(cpus) // count:(index + 1) * len(cpus) // count]
    return [cpus[(2 * index + k) % len(cpus)] for k in range(min(2, len(cpus)))]


def pytest_configure(config):
    config.addinivalue_line("markers", "vulkan: the test runs Vulkan programs, though its name does not say so")
    config.addinivalue_line("markers", "long: a row of tens of seconds (a few times more on a loaded machine): it "
                            "starts before the others of its group (pytest_collection_modifyitems)")
    _keep_to_worker_share(config)


def _keep_to_worker_share(config):
    """Under pytest-xdist each worker keeps to its own share of the CPUs before anything native loads: the module's
    pools (and OpenMP's, Embree's, lavapipe's) size themselves by the affinity mask, so the workers together use
    the machine's cores once instead of each taking all of them. A share is never below two CPUs, which the
    threading tests need. tests/python/warm_vulkan.py compiles under the same shares: lavapipe's shader cache keys
    a program by the number of CPUs too."""
    worker = getattr(config, "workerinput", None)
    if worker is None:
        return
    # A worker that replaces a crashed one gets the next id (gw4 of four): it takes the share of the slot it fills.
    count = int(worker["workercount"])
    index = int(worker["workerid"].removeprefix("gw")) % count
    os.sched_setaffinity(0, worker_cpus(os.sched_getaffinity(0), count, index))
