# The two commands: `make run` (install, build, start the server) and `make test` (install,
# build, run every test). `make` alone builds build/lumara.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

FUZZ_SECONDS ?= 30

.PHONY: all build run test unit e2e bench sanitize fuzz clean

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

# The unit and integration tests under ASan + UBSan, then the concurrent ones under TSan.
sanitize:
	@scripts/install-deps.sh build
	@scripts/sanitize.sh $(JOBS)

# Each libFuzzer target under fuzz/ for FUZZ_SECONDS seconds, from its committed seeds.
fuzz:
	@scripts/install-deps.sh build fuzz
	@scripts/fuzz.sh $(FUZZ_SECONDS) $(JOBS)

bench: build
	@scripts/install-deps.sh bench
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
