# The front door: make deps | build | test | test-asan | fuzz | try | bench | check-macos | install | clean
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
MACOS_BUILD ?= build-macos
RELEASE_BUILD ?= build-release
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
# The key an installed build trusts: the vendor's release key (empty refuses every release).
RELEASE_KEY ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
# Development builds trust the development release key; its private half lives in
# tools/release-kit/dev-keys. A release build sets the vendor's key instead (see README.md).
DEV_KEY := $(shell cat tools/release-kit/dev-keys/release-dev.pub)
CMAKE_FLAGS := -G Ninja -DTARVINEL_RELEASE_PUBLIC_KEY=$(DEV_KEY)
# Homebrew keeps curl and libarchive out of the default search paths (macOS has its own).
ifeq ($(shell uname -s),Darwin)
BREW := $(shell brew --prefix 2>/dev/null)
export PKG_CONFIG_PATH := $(BREW)/opt/curl/lib/pkgconfig:$(BREW)/opt/libarchive/lib/pkgconfig:$(BREW)/opt/openssl@3/lib/pkgconfig:$(PKG_CONFIG_PATH)
CMAKE_FLAGS += -DCMAKE_PREFIX_PATH=$(BREW)
endif

.PHONY: deps build test test-asan fuzz try format bench check-macos install clean

deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One sanitizer build serves the tests and the fuzz targets: clang at -O0 with line tables only
# (all a sanitizer's report needs), AddressSanitizer and UndefinedBehaviorSanitizer everywhere,
# and libFuzzer's coverage in the libraries the targets fuzz. It also builds termpaint from its
# pinned source, the path a Mac takes, so the dashboard's tests run on it too. Apple's clang has
# no libFuzzer: on a Mac the build has the sanitizers and the tests, not the fuzz targets.
TERMPAINT_TARBALL := $(ASAN_BUILD)/termpaint_0.3.0.orig.tar.gz
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DTARVINEL_SANITIZE=ON -DTARVINEL_BENCH=OFF \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only"
ifeq ($(shell uname -s),Darwin)
TERMPAINT_FETCH := true
TERMPAINT_FLAGS := -DTARVINEL_BUNDLED_TERMPAINT=ON
SANITIZE_ENV :=
else
TERMPAINT_FETCH := tools/termpaint-source.sh $(TERMPAINT_TARBALL)
TERMPAINT_FLAGS := -DTARVINEL_BUNDLED_TERMPAINT=ON -DTERMPAINT_SOURCE=$(abspath $(TERMPAINT_TARBALL))
SANITIZE_ENV := CC=clang CXX=clang++
SANITIZE_FLAGS += -DTARVINEL_FUZZ=ON
endif

$(ASAN_BUILD)/build.ninja: | deps
	$(TERMPAINT_FETCH)
	$(SANITIZE_ENV) cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) $(SANITIZE_FLAGS) $(TERMPAINT_FLAGS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE netlab

# Each fuzz target for FUZZ_SECONDS over a copy of its seeds, JOBS targets at a time; a finding
# fails the run.
fuzz: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers
	@tools/fuzz.sh $(ASAN_BUILD) $(FUZZ_SECONDS) $(JOBS)

try: build
	@tools/try.sh $(BUILD)

# Every C++ source as clang-format 14 writes it (.clang-format); make test checks it.
format:
	@tools/check-format.sh --fix

bench: build
	@tools/install-deps.sh bench
	@tools/bench.sh $(BUILD)

# Every object file of every target compiled for arm64 macOS 13 (no linking); see README.md.
check-macos: deps
	@tools/check-macos.sh $(MACOS_BUILD)

# An optimised build without the development key, installed under $(DESTDIR)$(PREFIX).
install: deps
	cmake -S . -B $(RELEASE_BUILD) $(filter-out -DTARVINEL_RELEASE_PUBLIC_KEY=%,$(CMAKE_FLAGS)) \
	  -DCMAKE_BUILD_TYPE=Release -DTARVINEL_TESTS=OFF -DTARVINEL_BENCH=OFF -DTARVINEL_TOOLS=OFF \
	  -DTARVINEL_RELEASE_PUBLIC_KEY=$(RELEASE_KEY) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(RELEASE_BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(MACOS_BUILD) $(RELEASE_BUILD)
