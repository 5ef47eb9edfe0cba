# Ferrowline: one entry point for building, testing and running.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, keyed on paths relative to this tree so that
# clones in other folders share it.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
LAUNCHER_FLAGS := -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)
endif

.PHONY: all deps configure build test run bench sanitize fuzz clean package package-check

all: build

deps:
	@scripts/install-deps

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LAUNCHER_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	@scripts/run-local $(BUILD_DIR)

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

# AddressSanitizer + UBSan build and test run in its own tree.
sanitize:
	@$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DFL_SANITIZE=ON"

# libFuzzer targets (fuzz/) in their own tree with ASan and UBSan; each runs FUZZ_SECONDS from its seeds
# and a corpus kept in build-fuzz/corpus. A crash stops the run and leaves its input in build-fuzz/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_FUZZ=ON -DFL_SANITIZE=ON \
		-DFL_BUILD_SHELL=OFF -DFL_BUILD_LINUX_PORT=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# build-package/packages/ferrowline_<version>_<arch>.deb and ferrowline-server_<version>_<arch>.deb,
# from a tree of their own without the test hooks; builds only what the packages hold.
PACKAGE_DIR ?= build-package
PACKAGED_TARGETS := ferrowline dlp_engine ferrowline-scan ferrowline-server
package: deps
	@cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DFL_TEST_HOOKS=OFF $(LAUNCHER_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_DIR) -j $(JOBS) --target $(PACKAGED_TARGETS)
	@cd $(PACKAGE_DIR) && cpack -G DEB --config CPackConfig.cmake >/dev/null
	@ls $(PACKAGE_DIR)/packages/*.deb

# Installs both packages into a throw-away Debian 12 root and runs them there (slow; not in CI).
package-check: package
	@tests/package/package-check $(PACKAGE_DIR)/packages

clean:
	@rm -rf $(BUILD_DIR)
