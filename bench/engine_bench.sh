#!/bin/bash
# Boots in both qvsim engines, the board's own binary (exec, the S32G stub
# of build/s32g) against the host twin (host), run in turn: the example
# boot, and the same system through the direct entry on a board of 1 GiB
# with "-presetmem=0" (the free RAM zeroed by the loader). Prints one
# markdown row per boot and engine: median wall seconds of RUNS runs, the
# exec engine's instruction count, the ratio exec/host and its goal.
#
#   bench/engine_bench.sh HOST_BUILD S32G_BUILD WORK_DIR [RUNS]
set -eu
host=$1 s32g=$2 work=$3 runs=${4:-5}
stub=$s32g/qvboot.efi
if [ ! -f "$stub" ]; then
    echo "| (no $stub: make targets) | | | | | |"
    exit 0
fi
mkdir -p "$work"
qvimage=$host/tools/qvimage/qvimage qvsim=$host/tools/qvsim/qvsim

# image FILE LOADER-CMDLINE: the example system on the board's stub, with
# the arm64 image header that the direct entry is started by.
image() {
    SOURCE_DATE_EPOCH=1700000000 "$qvimage" build --manifest "$host/example/src/manifest.toml" \
        --stub "$stub" --format arm64-image --build-host example --build-name Example --build-user example \
        --loader-cmdline "$2" -o "$1" >/dev/null
}
image "$work/example-s32g-stub.efi" "bootstrap -modaddr 0x01100000"
image "$work/presetmem-zero.efi" "bootstrap -modaddr 0x01100000 -presetmem=0"
# The example board's tree with 1 GiB of RAM instead of 2.
dtc -q -I dtb -O dts "$host/example/example-s32g.dtb" |
    sed 's/reg = <0x00 0x80000000 0x00 0x80000000>/reg = <0x00 0x80000000 0x00 0x40000000>/' |
    dtc -q -I dts -O dtb -o "$work/board-1g.dtb"

# row NAME GOAL QVSIM-ARGUMENTS...
row() {
    local name=$1 goal=$2
    shift 2
    local insns
    insns=$("$qvsim" "$@" --engine exec --stats 2>&1 | sed -n 's/^qvsim: \([0-9]*\) instructions$/\1/p')
    python3 - "$qvsim" "$runs" "$insns" "$name" "$goal" "$@" <<'PY'
import statistics, subprocess, sys, time
qvsim, runs, insns, name, goal, args = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:]
times = {"exec": [], "host": []}
for _ in range(runs):
    for engine in ("exec", "host"):
        t = time.perf_counter()
        r = subprocess.run([qvsim, *args, "--engine", engine], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[engine].append(time.perf_counter() - t)
        if r.returncode != 0:
            sys.exit(f"engine_bench: {name}: the {engine} engine did not enter the kernel (exit status {r.returncode})")
e, h = statistics.median(times["exec"]), statistics.median(times["host"])
print(f"| {name} | exec (the stub's AArch64 code) | {e:.3f} | {insns} | {e / h:.2f} | <= {goal} |")
print(f"| {name} | host (the twin) | {h:.3f} | | 1.00 | |")
PY
}

row example 2 "$work/example-s32g-stub.efi" --dtb "$host/example/example-s32g.dtb" --dtb-addr 0x8f000000 --quiet
row "1 GiB, -presetmem=0" 5 "$work/presetmem-zero.efi" --dtb "$work/board-1g.dtb" --dtb-addr 0x8f000000 \
    --ram 0x80000000:1G --quiet
