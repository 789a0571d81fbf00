# make demo: install what is missing, build the module (with its shaders and PTX), render the demo scene on the CPU.
# make test: install what is missing, build everything, run every C++ and Python test.
# CI (.ci/run) adds the sanitizer job (make test-asan) and the SDK configuration (make test-sdk).
PY     := .venv/bin/python
BUILD  := build
SITE    = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
JOBS   ?= $(shell nproc)
CCACHE := $(shell command -v ccache)
CCACHE_FLAGS = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: setup configure build build-module test test-cpp test-python test-asan test-sdk demo bench clean stubs

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release \
	  $(CCACHE_FLAGS) >/dev/null
	@echo "$(abspath $(BUILD))/python" > "$(SITE)/_vexa_gpu_build.pth"

# Everything: the module, the C++ tests, the benchmark programs and the stand-in driver library.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The module with its shaders and PTX modules only.
build-module: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vexa_gpu

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Compiles the Vulkan programs the Python tests use into lavapipe's shader cache, all at once, each under the CPU
# share of a test worker (the cache keys a program by the CPU count too), so that on a machine whose cache is empty
# no test waits minutes for one (seconds when they are cached).
WARM_VULKAN = VEXA_TEST_WORKERS=$(TEST_WORKERS) $(PY) tests/python/warm_vulkan.py

# The Python tests run in parallel (pytest-xdist): one worker per CPU this process may use (its affinity mask), each
# kept by tests/python/conftest.py to two CPUs (two workers to a pair), so that the native thread pools (sized by the
# mask) stay within the machine's cores. Most tests spend most of their time on one thread (Python, a pipeline being
# made, a child process): with one worker per pair of CPUs half the machine stood idle. With fewer than four CPUs
# they run in this process. TEST_WORKERS=N overrides. The sanitizer run keeps one worker per pair of CPUs (its
# processes are several times larger): ASAN_WORKERS=N overrides. Tests go out in the order collected, two at a time
# to a worker (`load`, chunks of 2), so that those put last (see `test`) do run last and no worker is left holding a
# queue at the end; within each group the rows marked `long` go first (tests/python/conftest.py).
TEST_WORKERS ?= $(shell $(PY) -c 'import os; n = len(os.sched_getaffinity(0)); print(n if n >= 4 else 0)')
ASAN_WORKERS ?= $(shell $(PY) -c 'import os; n = len(os.sched_getaffinity(0)) // 2; print(n if n > 1 else 0)')
PYTEST_PARALLEL = -n $(TEST_WORKERS) --dist load --maxschedchunk 2

# The slowest 15 tests are listed at the end, so that a row grown slow is seen at once.
PYTEST_ALL = $(PY) -m pytest -q --durations=15 $(PYTEST_PARALLEL) tests/python

test-python: build
	@$(WARM_VULKAN)
	@$(PYTEST_ALL)

# The Vulkan programs compile as soon as the module is built, while the rest builds and the C++ tests run; the
# Python tests start when those are done, the ones that use Vulkan last, each waiting for the warm-up to end
# (tests/python/conftest.py, through the file $(WARM_DONE)). The longest compile is the run's critical path: the
# rest runs at a lower priority (nice), so that it gets its core.
WARM_DONE := $(BUILD)/warm_vulkan.done

test: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vexa_gpu
	@rm -f $(WARM_DONE); ($(WARM_VULKAN) > $(BUILD)/warm_vulkan.log 2>&1; touch $(WARM_DONE)) & warm=$$!; \
	  nice -n 5 cmake --build $(BUILD) -j $(JOBS) && (cd $(BUILD) && nice -n 5 ctest --output-on-failure -j $(JOBS)); \
	  cpp=$$?; if [ $$cpp -ne 0 ]; then wait $$warm; cat $(BUILD)/warm_vulkan.log; exit $$cpp; fi; \
	  VEXA_WARM_DONE=$(abspath $(WARM_DONE)) nice -n 5 $(PYTEST_ALL); py=$$?; wait $$warm; exit $$py

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer in its own folder (ccache when present),
# then the Turbid, robustness and fuzz tests against it (not the timing and memory-peak ones); any sanitizer report
# fails the run. The interpreter is not built with the sanitizer: its runtime and libstdc++ are preloaded. The
# Vulkan shaders and NVIDIA programs the tests load come from the plain build.
ASAN_BUILD := build-asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_TESTS := tests/python/test_turbid_*.py tests/python/test_optix_turbid_*.py tests/python/test_vulkan_turbid_*.py \
              tests/python/test_*joint_thermo_physiology*.py tests/python/test_robustness.py -k "not memory_does_not_grow and not ctrl_c"

test-asan: build
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DVEXA_BUILD_TESTS=OFF \
	  $(CCACHE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target vexa_gpu
	@PYTHONPATH=$(abspath $(ASAN_BUILD))/python \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(PY) -m pytest -q -p no:cacheprovider -n $(ASAN_WORKERS) --dist worksteal $(ASAN_TESTS)

# The configuration a machine with an NVIDIA GPU builds (VEXA_OPTIX_SDK=<SDK root>): built beside the default one
# when the SDK headers are at ../shared/optix-sdk (or VEXA_OPTIX_SDK names them); runs the NVIDIA tests that need
# no GPU (the driver provider's loading and error paths, the host provider on the SDK-built programs).
SDK_BUILD      := build-sdk
VEXA_OPTIX_SDK ?= $(wildcard $(abspath ../shared/optix-sdk))

test-sdk: setup
	@if [ -z "$(VEXA_OPTIX_SDK)" ]; then echo "test-sdk: no OptiX SDK headers (../shared/optix-sdk or VEXA_OPTIX_SDK): skipped"; \
	else \
	  cmake -S . -B $(SDK_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release \
	        -DVEXA_OPTIX_SDK=$(abspath $(VEXA_OPTIX_SDK)) $(CCACHE_FLAGS) >/dev/null && \
	  cmake --build $(SDK_BUILD) -j $(JOBS) --target vexa_gpu vexa_cpp_tests && \
	  (cd $(SDK_BUILD) && ctest --output-on-failure -j $(JOBS) -R Nvidia) && \
	  VEXA_TEST_BUILD=$(SDK_BUILD) PYTHONPATH=$(abspath $(SDK_BUILD))/python $(PY) -m pytest -q $(PYTEST_PARALLEL) \
	    tests/python/test_optix_*.py; \
	fi


# The build's whole output goes to $(DEMO_LOG); the terminal shows what is being installed, the build's step count
# as it goes, the log's tail if it fails, and then the render's progress.
DEMO_LOG := demo-build.log
demo:
	@echo "[1/2] install what is missing and build the module (full output in $(DEMO_LOG))"
	@bash scripts/build_progress.sh $(DEMO_LOG) $(MAKE) --no-print-directory build-module
	@echo "[2/2] render the demo scene on the CPU back end"
	@# demo.py writes into the working directory: examples/demo.png, where the README says.
	@cd examples && $(abspath $(PY)) demo.py

# Regenerates the committed type stubs from the built module (a test checks that they match).
stubs: build
	@$(PY) scripts/gen_stubs.py

# BENCH_ARGS="--against DIR [NAME ...]": each benchmark (or those named) on the build folder DIR, then on this one.
bench: build
	@$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(SDK_BUILD)
