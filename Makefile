# The two commands: `make run` (install, build the server, start it) and `make test` (install,
# build, run every test). `make` alone builds build/lumara with every test and benchmark.
# `make bench` runs every benchmark, nginx and the floor beside the server included, into
# build/bench/results.md (BENCH_SECONDS=2 for a quick run, BENCH_CPUS=2-14 to keep it on those CPUs).
# The builds are CMake presets (CMakePresets.json): release or strict in build/, asan, tsan and
# fuzz in build-asan/, build-tsan/ and build-fuzz/. BUILD=DIR puts the release or strict build
# in DIR instead (a preset's directory is fixed, so the targets pass it on the command line).
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

# Arguments of `node --test` for `make e2e` (one file, a --test-name-pattern); all tests when empty.
E2E ?=

FUZZ_SECONDS ?= 30
# STRICT=ON: warnings are errors, with -Wshadow -Wconversion -Wold-style-cast -Wpedantic (CI).
STRICT ?= OFF

.PHONY: all build run test e2e bench lint sanitize fuzz clean package audit systemd-test image container-test

PRESET = $(if $(filter ON On on 1 TRUE True true YES Yes yes,$(STRICT)),strict,release)
CONFIGURE = cmake --preset $(PRESET) -B $(BUILD) > /dev/null
# Only the server executable: the tests and benchmarks are not built for it.
BUILD_SERVER = $(CONFIGURE) && cmake --build $(BUILD) -j $(JOBS) --target lumara
# The browser tests, once the server is built and chromium, nginx and the npm packages of e2e/
# are installed.
RUN_E2E = if [ -f e2e/package.json ]; then cd e2e && LUMARA_BINARY=$(abspath $(BUILD))/lumara \
	ARTIFACTS=$(abspath $(BUILD))/e2e-artifacts node --test $(E2E); fi

all: build

build:
	@scripts/install-deps.sh build
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

run:
	@scripts/install-deps.sh build
	@$(BUILD_SERVER)
	@scripts/run.sh $(BUILD)/lumara $(ARGS)

# Ends with what each suite counted and their sum ("total: N passed, N failed, N skipped").
test:
	@scripts/install-deps.sh build test
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)
	@scripts/test.sh $(BUILD) $(PRESET) $(JOBS) $(E2E)

# The browser tests alone, with what they need installed and the server built first.
e2e:
	@scripts/install-deps.sh build test
	@$(BUILD_SERVER)
	@$(RUN_E2E)

# The unit and integration tests under ASan + UBSan, then the concurrent ones under TSan.
sanitize:
	@scripts/install-deps.sh build
	@scripts/sanitize.sh $(JOBS)

# Each libFuzzer target under fuzz/ for FUZZ_SECONDS seconds, one after another, from its
# committed seeds (the tests labelled fuzz of build-fuzz/).
fuzz:
	@scripts/install-deps.sh build fuzz
	@cmake --preset fuzz -DLUMARA_FUZZ_SECONDS=$(FUZZ_SECONDS) > /dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@ctest --preset fuzz

bench: build
	@scripts/install-deps.sh bench
	@scripts/bench.sh $(BUILD)

# Layout (clang-format) of every C++ file, static checks (clang-tidy) of the sources with the
# build's compile commands, and the arrows between the folders of src/ (scripts/check-includes.sh).
# All three run; any finding fails the target (every clang-tidy finding is an error:
# WarningsAsErrors in .clang-tidy, so its status tells).
LINT_FILES = $(shell git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' \
                 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
lint:
	@scripts/install-deps.sh build lint
	@$(CONFIGURE)
	@status=0; \
	scripts/check-includes.sh || status=1; \
	clang-format-14 --dry-run -Werror $(LINT_FILES) || status=1; \
	if ! run-clang-tidy-14 -p $(BUILD) -j $(JOBS) -quiet '$(CURDIR)/src/' > $(BUILD)/clang-tidy.log 2>&1; then \
	  grep -E -A3 'error:' $(BUILD)/clang-tidy.log || cat $(BUILD)/clang-tidy.log; status=1; fi; \
	if [ $$status = 0 ]; then echo "lint: clean (clang-format on $(words $(LINT_FILES)) files, clang-tidy and the include arrows on src/)"; \
	else echo "lint: findings above"; fi; \
	exit $$status

# A Debian package of the Release build, with its systemd unit: build/package/lumara_*.deb,
# then lintian's findings on it (none expected; the package test fails on any). Reproducible:
# cpack dates every member by the changelog's latest entry (SOURCE_DATE_EPOCH, from
# cmake/cpack_reproducible.cmake), so packaging the same build again gives the same bytes.
package: build
	@scripts/install-deps.sh package
	@cd $(BUILD) && cpack -G DEB
	@lintian --pedantic --display-info $(BUILD)/package/lumara_$$(dpkg-parsechangelog -l packaging/changelog -S Version)_*.deb

# The package under a real systemd: a Debian 12 tree (made once, kept in build/systemd-test/)
# booted in a container where the package is installed, started, flooded, disabled, reinstalled
# and purged. Needs root; says "skipped: <why>" where the machine cannot run it (and fails
# instead under LUMARA_REQUIRE_SYSTEMD=1, as CI runs it).
systemd-test: package
	@packaging/systemd-test.sh "$$(ls -t $(BUILD)/package/lumara_*.deb | head -1)" $(BUILD)/systemd-test

# The OCI image localhost/lumara:VERSION and :latest (podman): the Release build's executable and
# the libraries it loads, nothing else; see deploy/Containerfile for the run line.
image:
	@scripts/install-deps.sh build image
	@$(BUILD_SERVER)
	@deploy/build-image.sh $(BUILD)

# The image under podman on this machine, deploy/kubernetes.yaml under `podman kube play` too.
# Says "skipped: <why>" where the machine cannot run containers (a failure under
# LUMARA_REQUIRE_CONTAINERS=1).
container-test: image
	@scripts/install-deps.sh container-test
	@deploy/container-test.sh $(BUILD)

# Lighthouse scores of the four pages (not part of `make test`).
audit: build
	@scripts/install-deps.sh audit
	@cd audit && LUMARA_BINARY=$(abspath $(BUILD))/lumara node audit.mjs

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
