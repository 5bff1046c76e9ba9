# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/kelvara-ccache

.PHONY: run test deps deps-windows build-linux build-windows test-linux test-windows test-e2e test-tsan fuzz bench clean

deps:
	@scripts/deps-debian.sh

deps-windows: deps
	@scripts/deps-windows.sh

node-deps: deps
	@scripts/node-deps.sh

build-linux: deps
	@cmake --preset linux-asan >/dev/null
	@cmake --build --preset linux-asan -j $(JOBS)

build-windows: deps-windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

test-linux: build-linux
	@ctest --preset linux-asan

test-windows: build-windows
	@ctest --preset windows

test-e2e: build-linux node-deps
	@scripts/e2e.sh

test: test-linux test-windows test-e2e
	@echo "all suites passed"

run: deps-windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target Kelvara
	@scripts/run-agent.sh build/windows/Kelvara.exe

bench: deps
	@cmake --preset linux -DKELVARA_BENCH=ON >/dev/null
	@cmake --build --preset linux -j $(JOBS)
	@for b in build/linux/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
