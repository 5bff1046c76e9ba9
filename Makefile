# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/kelvara-ccache
# Paths relative to the checkout, so a fresh clone elsewhere hits the same cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_MAXSIZE ?= 8G

.PHONY: run test deps deps-windows build-linux build-windows test-linux test-windows test-e2e test-tsan fuzz bench clean test-fuzz-smoke

deps:
	@scripts/deps-debian.sh

deps-windows: deps
	@scripts/deps-windows.sh

node-deps: deps
	@scripts/node-deps.sh

# The benchmark programs build here too (not run), so bench/ keeps up with the code.
build-linux: deps
	@cmake --preset linux-asan >/dev/null
	@cmake --build --preset linux-asan -j $(JOBS) --target all benches

build-windows: deps-windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# Under Wine every test program shares one X display, one mouse and one
# keyboard with the others, and Wine's timers are coarse on a loaded machine;
# the Linux programs start real agents and tools beside each other. In both,
# a program that fails is run once more (the presets' until-pass), and the
# first failure stays in the log.
test-linux: build-linux
	@ctest --preset linux-asan

test-windows: build-windows
	@ctest --preset windows

# Builds the Linux agent it tests (build/linux-asan) when KELVARA_AGENT is unset.
test-e2e: node-deps
	@scripts/e2e.sh

# libFuzzer targets (clang; base, core and the subsystems' readers of
# outside bytes): in `make test` a fixed number of inputs each from a fixed
# seed, the same run on every machine; in `make fuzz` FUZZ_SECONDS each
# (default 60) from random seeds.
FUZZ_SECONDS ?= 60
test-fuzz-smoke: deps
	@scripts/fuzz.sh --smoke

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

# The thread-heavy suites under ThreadSanitizer.
test-tsan: deps
	@scripts/tsan.sh

# Every stage in turn, with a table of how long each took (scripts/test-all.sh).
test:
	@scripts/test-all.sh

run: deps-windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target Kelvara kelvara-panel-forward
	@scripts/run-agent.sh build/windows/Kelvara.exe build/windows/kelvara-panel-forward.exe

# Release benchmarks beside the Go references of bench/ref, with the ratios.
bench:
	@JOBS=$(JOBS) scripts/bench.sh

clean:
	rm -rf build
