# The two commands of the README: `make demo` and `make test`.
SHELL := /bin/bash
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo

# What the demo runs, and all that `make demo` builds of the native tree: no test suite.
DEMO_TARGETS := zorvane-ui-demo agent-sim

.PHONY: setup build ui configure native test demo bench fuzz format clean

setup:
	./scripts/setup

ui:
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

native: configure
	cmake --build $(BUILD)

# The program embeds the front-end build, so the front-end is built first.
build: ui
	$(MAKE) native

test:
	@./scripts/setup >/dev/null
	$(MAKE) build
	./scripts/test

# The front-end first (the program embeds it), then only the demo's own targets.
demo: setup
	$(MAKE) ui
	$(MAKE) configure
	cmake --build $(BUILD) --target $(DEMO_TARGETS)
	./scripts/demo

# Measurements (never part of the tests): the Google benchmarks, then the shell's.
bench: ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZORVANE_BENCH=ON
	cmake --build $(BUILD)
	@set -o pipefail; { for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true; \
	  BUILD=$(BUILD) node bench/shell_bench.mjs; } 2>&1 | tee $(BUILD)/bench.log
	@echo; node bench/table.mjs <$(BUILD)/bench.log

# The fuzz targets for longer than the test stage gives them (FUZZ_SECONDS each, two at a time).
FUZZ_SECONDS ?= 600
fuzz:
	./scripts/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-* ui/dist
