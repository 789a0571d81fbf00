# make demo: install what is missing, build, render the demo scene on the CPU back end.
# make test: install what is missing, build, run every C++ and Python test.
PY     := .venv/bin/python
BUILD  := build
SITE    = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
JOBS   ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python demo bench clean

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

demo: build
	@$(PY) examples/demo.py

bench: build
	@$(PY) bench/run.py

clean:
	rm -rf $(BUILD)
