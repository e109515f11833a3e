# Drives the two CMake trees: build/host (unit tests, the simulator, host
# tools; native and 32-bit) and build/console (kimage, bootwrap, user
# programs; PowerPC 750CL, freestanding).
#
# BUILD selects the build directory (default build), so that several people
# can build one checkout side by side: make test BUILD=build-mine.

BUILD     ?= build
JOBS      ?= $(shell nproc)
HOST_DIR  := $(BUILD)/host
CON_DIR   := $(BUILD)/console
TOP       := $(abspath .)
GENERATOR := Ninja
CTEST_ARGS ?=

CMAKE_COMMON := -G $(GENERATOR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	-DNORVA_SRC_DIR=$(TOP)/build/src

.PHONY: all setup host console test run bench fuzz crash format check-format clean

all: host console

setup:
	@$(TOP)/tools/setup

$(CON_DIR)/build.ninja:
	cmake -S . -B $(CON_DIR) $(CMAKE_COMMON) \
		-DCMAKE_TOOLCHAIN_FILE=$(TOP)/cmake/console.cmake

$(HOST_DIR)/build.ninja:
	cmake -S . -B $(HOST_DIR) $(CMAKE_COMMON) \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DNORVA_CONSOLE_DIR=$(abspath $(CON_DIR))

console: setup $(CON_DIR)/build.ninja
	cmake --build $(CON_DIR) -j $(JOBS)

host: setup $(HOST_DIR)/build.ninja console
	cmake --build $(HOST_DIR) -j $(JOBS)
	@ln -sf $(HOST_DIR)/compile_commands.json compile_commands.json

test: host console check-format
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: host console
	@$(TOP)/tools/run-console $(HOST_DIR) $(CON_DIR)

bench: host console
	@$(TOP)/tools/run-bench $(HOST_DIR) $(CON_DIR)

# The fuzz targets (tests/fuzz), FUZZ_TIME seconds each, FUZZ_JOBS at once;
# FUZZ_TARGETS names some of them. The corpora they grow and the inputs
# that fail stay under $(BUILD)/fuzz, outside the tree.
FUZZ_TIME    ?= 60
FUZZ_JOBS    ?= 4
FUZZ_TARGETS ?=

fuzz: setup $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) -j $(JOBS) --target norva_fuzz_targets
	@$(TOP)/tools/run-fuzz long --time $(FUZZ_TIME) --jobs $(FUZZ_JOBS) \
		--list $(HOST_DIR)/tests/fuzz/targets.txt --out $(BUILD)/fuzz $(FUZZ_TARGETS)

# Power cuts (tools/run-crash): CUTS cuts of the write load over every
# feature set, CRASH_JOBS at once, their places from CRASH_SEED; failing
# volumes stay under $(BUILD)/crash.
CUTS       ?= 1000
CRASH_SEED ?= 1
CRASH_JOBS ?= 4

crash: host console
	@$(TOP)/tools/run-crash --sim $(HOST_DIR)/sim/consolesim \
		--boot $(CON_DIR)/bootwrap-block --kimage $(CON_DIR)/kimage-block \
		--load-dtb $(HOST_DIR)/tests/powercut/powercut_load.dtb \
		--mount-dtb $(HOST_DIR)/tests/powercut/powercut_mount.dtb \
		--out $(BUILD)/crash --cuts $(CUTS) --seed $(CRASH_SEED) --jobs $(CRASH_JOBS)

# check-format looks at what is committed (what CI sees); format also takes
# new files that git does not ignore.
FORMAT_TRACKED = $(shell git ls-files '*.cc' '*.h' '*.cpp')
FORMAT_ALL = $(shell git ls-files --cached --others --exclude-standard '*.cc' '*.h' '*.cpp')

format:
	@clang-format -i $(FORMAT_ALL)

check-format:
	@clang-format --dry-run -Werror $(FORMAT_TRACKED) && echo "check-format: clean"

clean:
	rm -rf $(HOST_DIR) $(CON_DIR)
