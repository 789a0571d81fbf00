# make demo: install what is missing, build, render the demo scene on the CPU back end.
# make test: install what is missing, build, run every C++ and Python test.
PY     := .venv/bin/python
BUILD  := build
SITE    = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
JOBS   ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python demo bench clean stubs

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

# The build's own output goes to $(DEMO_LOG); the terminal shows the steps and the render's progress.
DEMO_LOG := demo-build.log
demo:
	@echo "[1/2] install what is missing and build (log: $(DEMO_LOG))"
	@$(MAKE) --no-print-directory build > $(DEMO_LOG) 2>&1 || { tail -n 40 $(DEMO_LOG); echo "build failed: see $(DEMO_LOG)"; exit 1; }
	@echo "[2/2] render the demo scene on the CPU back end"
	@$(PY) examples/demo.py

# Regenerates the committed type stubs from the built module (a test checks that they match).
stubs: build
	@$(PY) scripts/gen_stubs.py

bench: build
	@$(PY) bench/run.py

clean:
	rm -rf $(BUILD)
