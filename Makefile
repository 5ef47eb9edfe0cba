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

.PHONY: all deps configure build test run bench sanitize clean package package-check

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

# build/packages/ferrowline_<version>_<arch>.deb and ferrowline-server_<version>_<arch>.deb; builds
# only what the packages hold.
PACKAGED_TARGETS := ferrowline dlp_engine ferrowline-scan ferrowline-server
package: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PACKAGED_TARGETS)
	@cd $(BUILD_DIR) && cpack -G DEB --config CPackConfig.cmake >/dev/null
	@ls $(BUILD_DIR)/packages/*.deb

# Installs both packages into a throw-away Debian 12 root and runs them there (slow; not in CI).
package-check: package
	@tests/package/package-check $(BUILD_DIR)/packages

clean:
	@rm -rf $(BUILD_DIR)
