# The two commands: `make run` (install, build, start the server) and `make test` (install,
# build, run every test). `make` alone builds build/lumara. `make bench` runs every benchmark,
# nginx beside the server included, into build/bench/results.md (BENCH_SECONDS=2 for a quick run).
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all build run test unit e2e bench clean

all: build

build:
	@scripts/install-deps.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)/lumara $(ARGS)

test:
	@scripts/install-deps.sh build test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory e2e

e2e:
	@if [ -f e2e/package.json ]; then cd e2e && LUMARA_BINARY=$(abspath $(BUILD))/lumara ARTIFACTS=$(abspath $(BUILD))/e2e-artifacts node --test; fi

bench: build
	@scripts/install-deps.sh bench
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
