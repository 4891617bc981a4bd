# qvboot's entry points.
#
#   make run     build the example image for QEMU's virt machine and boot it
#                under AAVMF (the main job); FIRMWARE=uboot boots it under
#                U-Boot's UEFI instead
#   make check   build everything and run every test (host tests, the QEMU
#                boots, then the same boots as board-farm jobs through LAVA,
#                with lava-run alone and through a lab)
#   make check-qemu   only the QEMU boots
#   make check-lava   only the board-farm jobs (lava-run on the QEMU device)
#   make check-lava-lab   only the jobs through a LAVA lab on this machine
#                (PostgreSQL, lava-server, a lava-worker; tests/lava/lab.py)
#   make run-sim the S32G example image in qvsim
#   make fuzz    run each fuzz target for a bounded time (FUZZ_SECONDS, 60)
#   make sanitize   every host test under AddressSanitizer and UBSan
#   make bench   print the benchmark table
#   make install PREFIX=DIR   tools, stubs, man pages, completion, the kernel template
#
# Each installs what it needs first (scripts/install-deps.sh).

JOBS ?= $(shell nproc)
HOST_BUILD := build/host
# One target tree per platform (QV_PLATFORMS of cmake/loader.cmake).
PLATFORMS := s32g qemu-virt
TARGET_BUILDS := $(PLATFORMS:%=build/%)
ASAN_BUILD := build/asan
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?=
SYSROOT := $(CURDIR)/build/sysroot-arm64
CMAKE_GEN := -G Ninja
# ON builds only the smoke application in the target trees; OFF (the
# default) builds the loader as well.
TARGET_SMOKE ?= OFF

# One build date for every tree: the host twin and the target loaders print
# the same banner line, and the same source builds the same bytes. The date
# is SOURCE_DATE_EPOCH from the environment or the command line; else the
# time of the last commit, which stays the same across rebuilds of the same
# source (uncommitted edits keep their commit's date); else, with no git
# history (an unpacked source archive), 1980-01-01 00:00:00 UTC.
# SOURCE_DATE_EPOCH itself stays as it came: the tests see the caller's.
BUILD_EPOCH := $(strip $(SOURCE_DATE_EPOCH))
ifeq ($(BUILD_EPOCH),)
BUILD_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
ifeq ($(BUILD_EPOCH),)
BUILD_EPOCH := 315532800
endif
epoch_non_digits := $(BUILD_EPOCH)
$(foreach d,0 1 2 3 4 5 6 7 8 9,$(eval epoch_non_digits := $(subst $(d),,$(epoch_non_digits))))
ifneq ($(epoch_non_digits)$(words $(BUILD_EPOCH)),1)
$(error SOURCE_DATE_EPOCH='$(SOURCE_DATE_EPOCH)' is not a number of seconds since 1970)
endif

.PHONY: install all deps host targets check check-qemu check-lava check-lava-lab run run-sim fuzz sanitize bench clean FORCE

all: host targets

deps:
	@scripts/install-deps.sh $(SYSROOT)

# Each tree reads its date from TREE/source-date-epoch (cmake/build_id.cmake),
# written here before every build and only when the value differs: a changed
# value makes the tree re-configure itself on its next build. The tree's
# build.ninja depends on the file too, for a tree configured before the file
# first appeared (its cmake does not know the file yet).
#
# A tree configured in another place (the checkout was moved or copied)
# keeps that place's paths, which CMake refuses here: such a tree forgets
# its configuration (cache and CMake's files; the objects stay) and is
# configured anew in this place, with a line saying so.
build/%/source-date-epoch: FORCE
	@mkdir -p $(@D)
	@if [ -f $(@D)/CMakeCache.txt ]; then \
	  was=$$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' $(@D)/CMakeCache.txt); \
	  if [ "$$(cd "$$was" 2>/dev/null && pwd -P)" != "$$(cd $(@D) && pwd -P)" ]; then \
	    echo "make: $(@D) was configured in $$was; configuring it again here"; \
	    rm -rf $(@D)/CMakeCache.txt $(@D)/CMakeFiles $@; \
	  fi; \
	fi
	@echo $(BUILD_EPOCH) | cmp -s - $@ || echo $(BUILD_EPOCH) > $@

$(HOST_BUILD)/build.ninja: $(HOST_BUILD)/source-date-epoch
	cmake -S . -B $(HOST_BUILD) $(CMAKE_GEN) -DQV_TARGET=host -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

host: deps $(HOST_BUILD)/build.ninja $(HOST_BUILD)/source-date-epoch
	cmake --build $(HOST_BUILD) -j $(JOBS)

build/%/build.ninja: build/%/source-date-epoch
	cmake -S . -B build/$* $(CMAKE_GEN) -DQV_TARGET=$* -DQV_SYSROOT=$(SYSROOT) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-toolchain.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DQV_TARGET_SMOKE=$(TARGET_SMOKE)
	@touch $@

targets: deps $(TARGET_BUILDS:%=%/build.ninja) $(TARGET_BUILDS:%=%/source-date-epoch)
	for t in $(TARGET_BUILDS); do cmake --build $$t -j $(JOBS) || exit 1; done

check: host targets
	cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS)
	tests/qemu/run.sh -j $(JOBS)
	tests/lava/run.py -j $(JOBS)
	tests/lava/run_lab.py

check-qemu: host targets
	tests/qemu/run.sh -j $(JOBS)

check-lava: host targets
	tests/lava/run.py -j $(JOBS)

check-lava-lab: host targets
	tests/lava/run_lab.py

FIRMWARE ?= aavmf
run: host targets
	FIRMWARE=$(FIRMWARE) scripts/run-qemu-example.sh

run-sim: host
	scripts/run-example.sh

# The host tree again with the sanitizers (GCC): unit, sim and replay tests.
$(ASAN_BUILD)/build.ninja: $(ASAN_BUILD)/source-date-epoch
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DQV_TARGET=host -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

sanitize: deps $(ASAN_BUILD)/build.ninja $(ASAN_BUILD)/source-date-epoch
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# libFuzzer needs clang: its own tree, only the fuzz targets built.
$(FUZZ_BUILD)/build.ninja: $(FUZZ_BUILD)/source-date-epoch
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DQV_TARGET=host -DQV_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

# The targets on the board's binary run the S32G stub of the target tree.
fuzz: deps targets $(FUZZ_BUILD)/build.ninja $(FUZZ_BUILD)/source-date-epoch
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RUNS=$(FUZZ_RUNS) scripts/fuzz.sh

# Not part of check: timings need a quiet machine (BENCH_CPU=N pins them).
bench: deps targets $(HOST_BUILD)/build.ninja $(HOST_BUILD)/source-date-epoch
	cmake --build $(HOST_BUILD) -j $(JOBS) --target copy_bench copy_count_arm64_bin lz4_count_arm64_bin insn_count qvsim qvsim-s32g qvimage example_image example_dtb
	@bench/run.sh $(HOST_BUILD)

# Tools, stubs, man pages, completion, the kernel template: under PREFIX.
PREFIX ?= /usr/local
install: host targets
	cmake --install $(HOST_BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(HOST_BUILD) $(TARGET_BUILDS) $(ASAN_BUILD) $(FUZZ_BUILD)
