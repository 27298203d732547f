# Developer entry points. `make run` and `make test` do the whole set-up on a
# fresh Debian 12 machine: install what is missing, build, then run.
# Configure's output is shown as it is: among other things its line
# "Tester firmware: ..." says whether a build carries the stand-in image.

BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
DEV_BUILD  ?= build-dev
DEB_BUILD  ?= build-deb
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build page test test-native test-fuzz test-package test-asan test-tsan deb run dev sim try bench fuzz clean \
  native-tests other-builds fuzz-build fuzz-tests asan-build asan-tests tsan-build tsan-tests package-tests

all: build

deps:
	@tools/setup/install-deps.sh
	@tools/setup/install-npm.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every test, in two stages. While the main tree's tests run (they leave
# most processors idle: the page's browser and window tests wait on their
# pages), the fuzz, sanitizer and package trees build beside them at a lower
# priority, their output in $(BUILD)/other-builds.log; then each of those
# trees' tests runs in turn.
test: build
	@$(MAKE) --no-print-directory -j 2 native-tests other-builds
	@$(MAKE) --no-print-directory fuzz-tests asan-tests tsan-tests package-tests

test-native: build
	@$(MAKE) --no-print-directory native-tests
test-fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-tests
test-asan: page
	@$(MAKE) --no-print-directory asan-build asan-tests
test-tsan: page
	@$(MAKE) --no-print-directory tsan-build tsan-tests
test-package: deb
	@$(MAKE) --no-print-directory package-tests

# The stages' parts: each runs on trees that the stage before built, and
# none touches the main tree but its tests.
native-tests:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

other-builds:
	@echo "building the fuzz, sanitizer and package trees beside the tests: $(BUILD)/other-builds.log"
	@nice -n 10 $(MAKE) --no-print-directory -j 1 fuzz-build asan-build tsan-build deb > $(BUILD)/other-builds.log 2>&1 || \
	  { cat $(BUILD)/other-builds.log; echo "building the fuzz, sanitizer and package trees failed" >&2; exit 1; }

# The Debian package, from a Release tree of its own: no test hooks, no
# automation, only what the install rules name.
# Compiled with Debian's hardening flags, as its own packages are.
deb: deps
	@flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $$1; }; \
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DVX40B_UPDATER_TEST_HOOKS=OFF -DVX40B_AUTOMATION=OFF \
	  -DVX40B_DEV_SERVER=OFF -DVX40B_SIMULATOR_PORTS=OFF \
	  -DCMAKE_C_FLAGS="$$(flags CFLAGS) $$(flags CPPFLAGS)" -DCMAKE_CXX_FLAGS="$$(flags CXXFLAGS) $$(flags CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(flags LDFLAGS)" >/dev/null
	@cmake --build $(DEB_BUILD) -j $(JOBS) --target package-programs
	@rm -f $(DEB_BUILD)/vx40b-factory_*.deb
	@cd $(DEB_BUILD) && cpack -G DEB >/dev/null
	@ls $(DEB_BUILD)/vx40b-factory_*.deb

# The package's file list, lintian, and (as root) an install and a purge.
package-tests:
	packaging/check-deb.sh $(DEB_BUILD)/vx40b-factory_*.deb

# The fuzz targets need clang's libFuzzer, so they live in a build of their own.
$(FUZZ_BUILD)/build.ninja: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX40B_FUZZ=ON

fuzz-build: $(FUZZ_BUILD)/build.ninja
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets

# Every fuzz target for a bounded time (each its own), side by side.
fuzz-tests:
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -L fuzz -j $(JOBS)

# The sanitizer builds, each a clang build of its own that builds only the
# test programs it runs and embeds the main tree's page (make page) instead
# of building one: the native tests under AddressSanitizer with UndefinedBehaviorSanitizer,
# and those marked THREADS (tester link, events, firmware update, task run
# time) under ThreadSanitizer. Any report fails the run (tools/sanitizers).
page: configure
	@cmake --build $(BUILD) -j $(JOBS) --target factory-frontend

SANITIZE_CONFIGURE = CC=clang CXX=clang++ cmake -S . -G Ninja -DVX40B_PAGE_DIST=$(CURDIR)/$(BUILD)/apps/factory/frontend/dist

asan-build:
	@$(SANITIZE_CONFIGURE) -B $(ASAN_BUILD) -DVX40B_SANITIZE=address
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target sanitized-tests

asan-tests:
	tools/sanitizers/run-tests.sh $(ASAN_BUILD) address -j $(JOBS)

tsan-build:
	@$(SANITIZE_CONFIGURE) -B $(TSAN_BUILD) -DVX40B_SANITIZE=thread
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target sanitized-tests

tsan-tests:
	tools/sanitizers/run-tests.sh $(TSAN_BUILD) thread -j $(JOBS)

# A longer fuzzing run on demand: make fuzz FUZZ_SECONDS=3600, each target
# that long, as many at once as JOBS. The corpus grows in $(FUZZ_BUILD)/corpus;
# a crashing input lands in $(FUZZ_BUILD)/fuzz/crashes.
fuzz: fuzz-build
	VX40B_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -L fuzz -j $(JOBS)

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX40B_BENCH=ON
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BENCH_BUILD)/bench/*-bench; do echo "== $$b"; $$b || exit 1; done
	@VX40B_PAGE_DIST=$(CURDIR)/$(BENCH_BUILD)/apps/factory/frontend/dist npm --prefix apps/factory/frontend run bench

# What the window needs and no test program: the program with its page, and
# the udev rule installer it runs from beside itself.
WINDOW_TARGETS = vx40b-factory vx40b-udev-helper

# The application window.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(WINDOW_TARGETS)
	@$(BUILD)/apps/factory/backend/vx40b-factory

# The window with the page from Vite's development server (hot reload, real
# bridge), in a Debug build of its own. The server runs in a session of its
# own and is stopped, with its children, when the window closes.
DEV_PORT = $(shell node -p "require('./apps/factory/frontend/package.json').config.devServerPort")
DEV_URL  = http://127.0.0.1:$(DEV_PORT)/
DEV_PROBE = node -e "fetch('$(DEV_URL)').then(() => process.exit(0), () => process.exit(1))"
dev: deps
	@cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX40B_DEV_SERVER=ON
	@cmake --build $(DEV_BUILD) -j $(JOBS) --target vx40b-factory
	@if $(DEV_PROBE); then echo "something already answers on $(DEV_URL); stop it first" >&2; exit 1; fi; \
	setsid npm --prefix apps/factory/frontend run dev & server=$$!; \
	trap 'kill -TERM -'$$server' 2>/dev/null' EXIT; trap 'exit 130' INT TERM; \
	tries=0; until $(DEV_PROBE); do \
	  kill -0 $$server 2>/dev/null || { echo "the development server ended before it answered" >&2; exit 1; }; \
	  tries=$$((tries + 1)); \
	  [ $$tries -lt 150 ] || { echo "the development server did not answer on $(DEV_URL)" >&2; exit 1; }; \
	  sleep 0.2; \
	done; \
	$(DEV_BUILD)/apps/factory/backend/vx40b-factory

# The tester simulator on a pseudo-terminal.
sim: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vx40b-sim-cli
	@tools/run-simulator.sh $(BUILD)

# The simulator and the window together, its port in the window's port
# selector (a test or development build: BUILD_TYPE Debug or RelWithDebInfo).
# The simulator reads its commands from this terminal; closing the window
# stops it.
try: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(WINDOW_TARGETS) vx40b-sim-cli
	@tools/run-simulator.sh --window $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(DEV_BUILD) $(DEB_BUILD)
