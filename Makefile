# qvboot's entry points.
#
#   make run     build the example image for QEMU's virt machine and boot it
#                under AAVMF (the main job); FIRMWARE=uboot boots it under
#                U-Boot's UEFI instead
#   make check   build everything and run every test (host tests, the QEMU
#                boots, then the same boots as board-farm jobs through LAVA)
#   make check-qemu   only the QEMU boots
#   make check-lava   only the board-farm jobs (lava-run on the QEMU device)
#   make run-sim the S32G example image in qvsim
#   make fuzz    run each fuzz target for a bounded time (FUZZ_SECONDS, 60)
#   make sanitize   every host test under AddressSanitizer and UBSan
#   make bench   print the benchmark table
#
# Each installs what it needs first (scripts/install-deps.sh).

JOBS ?= $(shell nproc)
HOST_BUILD := build/host
S32G_BUILD := build/s32g
QEMU_BUILD := build/qemu-virt
ASAN_BUILD := build/asan
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?=
SYSROOT := $(CURDIR)/build/sysroot-arm64
CMAKE_GEN := -G Ninja
# ON builds only the smoke application in the target trees; OFF (the
# default) builds the loader as well.
TARGET_SMOKE ?= OFF

.PHONY: all deps host targets check check-qemu check-lava run run-sim fuzz sanitize bench clean

all: host targets

deps:
	@scripts/install-deps.sh $(SYSROOT)

$(HOST_BUILD)/build.ninja:
	cmake -S . -B $(HOST_BUILD) $(CMAKE_GEN) -DQV_TARGET=host -DCMAKE_BUILD_TYPE=RelWithDebInfo

host: deps $(HOST_BUILD)/build.ninja
	cmake --build $(HOST_BUILD) -j $(JOBS)

build/%/build.ninja:
	cmake -S . -B build/$* $(CMAKE_GEN) -DQV_TARGET=$* -DQV_SYSROOT=$(SYSROOT) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-toolchain.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DQV_TARGET_SMOKE=$(TARGET_SMOKE)

targets: deps $(S32G_BUILD)/build.ninja $(QEMU_BUILD)/build.ninja
	cmake --build $(S32G_BUILD) -j $(JOBS)
	cmake --build $(QEMU_BUILD) -j $(JOBS)

check: host targets
	cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS)
	tests/qemu/run.sh -j $(JOBS)
	tests/lava/run.py -j $(JOBS)

check-qemu: host targets
	tests/qemu/run.sh -j $(JOBS)

check-lava: host targets
	tests/lava/run.py -j $(JOBS)

FIRMWARE ?= aavmf
run: host targets
	FIRMWARE=$(FIRMWARE) scripts/run-qemu-example.sh

run-sim: host
	scripts/run-example.sh

# The host tree again with the sanitizers (GCC): unit, sim and replay tests.
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DQV_TARGET=host -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

sanitize: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# libFuzzer needs clang: its own tree, only the fuzz targets built.
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DQV_TARGET=host -DQV_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RUNS=$(FUZZ_RUNS) scripts/fuzz.sh

# Not part of check: timings need a quiet machine (BENCH_CPU=N pins them).
bench: deps targets $(HOST_BUILD)/build.ninja
	cmake --build $(HOST_BUILD) -j $(JOBS) --target copy_bench copy_count_arm64_bin insn_count qvsim qvsim-s32g qvimage example_image example_dtb
	@bench/run.sh $(HOST_BUILD)

clean:
	rm -rf $(HOST_BUILD) $(S32G_BUILD) $(QEMU_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
