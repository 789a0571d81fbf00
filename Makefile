# make demo: install what is missing, build, render the demo scene on the CPU back end.
# make test: install what is missing, build, run every C++ and Python test.
PY     := .venv/bin/python
BUILD  := build
SITE    = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
JOBS   ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python test-sdk demo bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@echo "$(abspath $(BUILD))/python" > "$(SITE)/_vexa_gpu_build.pth"

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@$(PY) -m pytest -q tests/python

test: test-cpp test-python

# The configuration a machine with an NVIDIA GPU builds (VEXA_OPTIX_SDK=<SDK root>): built beside the default one
# when the SDK headers are at ../shared/optix-sdk (or VEXA_OPTIX_SDK names them); runs the NVIDIA tests that need
# no GPU (the driver provider's loading and error paths, the host provider on the SDK-built programs).
SDK_BUILD      := build-sdk
VEXA_OPTIX_SDK ?= $(wildcard $(abspath ../shared/optix-sdk))
CCACHE_FLAGS    = $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

test-sdk: setup
	@if [ -z "$(VEXA_OPTIX_SDK)" ]; then echo "test-sdk: no OptiX SDK headers (../shared/optix-sdk or VEXA_OPTIX_SDK): skipped"; \
	else \
	  cmake -S . -B $(SDK_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release \
	        -DVEXA_OPTIX_SDK=$(abspath $(VEXA_OPTIX_SDK)) $(CCACHE_FLAGS) >/dev/null && \
	  cmake --build $(SDK_BUILD) -j $(JOBS) --target vexa_gpu vexa_cpp_tests && \
	  (cd $(SDK_BUILD) && ctest --output-on-failure -j $(JOBS) -R Nvidia) && \
	  VEXA_TEST_BUILD=$(SDK_BUILD) PYTHONPATH=$(abspath $(SDK_BUILD))/python $(PY) -m pytest -q tests/python/test_optix_*.py; \
	fi

demo: build
	@$(PY) examples/demo.py

bench: build
	@$(PY) bench/run.py

clean:
	rm -rf $(BUILD)
