#!/bin/bash
# Prints the benchmark table (markdown): copy and fill throughput, the
# AArch64 instruction counts of the copy engines and of the LZ4 decoder
# under qemu-aarch64, the instructions of a whole boot in qvsim, the image
# tool's throughput, the boot twin against the board binary, compressed
# images against plain ones (sizes, QEMU boots), and what measuring the
# boot into the TPM costs.
#
#   bench/run.sh BUILD_DIR [WORK_DIR]
# BENCH_CPU=N pins the timed benchmarks to processor N (default: the last).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/bench-work}
mkdir -p "$work"
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()

echo "## Copy and fill (bytes per second, loader against the host C library; median of 5)"
echo
"${pin[@]}" "$build/bench/copy_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_out="$work/copy.json" --benchmark_out_format=json >/dev/null 2>&1
python3 "$here/copy_table.py" "$work/copy.json"

echo
echo "## AArch64 copy and fill (instructions under qemu-aarch64, Cortex-A53; the loader's engines against the C library's)"
echo
python3 "$here/insn_table.py" "$build/tests/arm64/copy_count_arm64" "$build/bench/libinsn_count.so" "$work/insn"

echo
echo "## AArch64 LZ4 decoding (instructions per decoded byte under qemu-aarch64, Cortex-A53; the loader's decoder against liblz4's)"
echo
python3 "$here/lz4_table.py" "$build/tests/arm64/lz4_count_arm64" "$build/bench/libinsn_count.so" \
  "$build/tools/qvimage/qvimage" "$work/lz4" \
  "test kernel=$(dirname "$build")/qemu-virt/testkernel/modules/testkernel" \
  "AArch64 C library=/usr/aarch64-linux-gnu/lib/libc.so.6" \
  "loader stub=$(dirname "$build")/qemu-virt/qvboot.efi"

echo
echo "## Direct-entry boots in QEMU (loader instructions, insn_count plugin)"
echo
echo "| run | loader instructions |"
echo "|---|---:|"
"$here/direct_boot_count.sh" "$build" "$(dirname "$build")/qemu-virt" "$work/direct" | while read -r name n; do
  printf '| %s | %d |\n' "$name" "$n"
done

echo
echo "## Whole boot in qvsim (instructions, callgrind; the loader's run only)"
echo
echo "| run | total | copy/fill | simulated machine | loader's own work | own work per module |"
echo "|---|---:|---:|---:|---:|---:|"
"$here/boot_bench.sh" "$build" "$work/boot" | while read -r name total copy sim other; do
  n=${name##*modules-}
  per=""
  [ "$n" != "$name" ] && per=$((other / n))
  printf '| %s | %d | %d | %d | %d | %s |\n' "$name" "$total" "$copy" "$sim" "$other" "$per"
done

echo
echo "## Image tool (wall seconds, medians; A and B run in turn, ratio pair by pair; not pinned: qvimage hashes on every core)"
echo
echo "| A vs B | image | cores | A s | B s | A/B |"
echo "|---|---:|---:|---:|---:|---:|"
SOURCE_DATE_EPOCH=1700000000 python3 "$here/image_bench.py" "$build/tools/qvimage/qvimage" \
  "$build/example/src" "$work/image" 5 | sed 's/|/ | /g; s/^/| /; s/$/ |/'

echo
echo "## Boots in qvsim, board binary against host twin (wall seconds per qvsim run, medians of 5, run in turn)"
echo
echo "| boot | engine | s | instructions | /host | goal |"
echo "|---|---|---:|---:|---:|---:|"
"${pin[@]}" "$here/engine_bench.sh" "$build" "$build/../s32g" "$work/engines" 5

echo
echo "## Compressed modules: image sizes (bytes; plain against qvimage build --compress lz4)"
echo
echo "| image | plain | compressed | compressed / plain | modules' bytes | stored (ratio) |"
echo "|---|---:|---:|---:|---:|---:|"
python3 "$here/compressed_bench.py" sizes "$build" "$(dirname "$build")/qemu-virt" "$work/compressed" |
  sed 's/|/ | /g; s/^/| /; s/$/ |/'

echo
echo "## Compressed modules: the example boot in QEMU (wall seconds per qvimage run, medians of 3 pairs run in turn; not pinned)"
echo
echo "| firmware | image | up to the loader s | loader s | whole run s | loader / plain | whole / plain |"
echo "|---|---|---:|---:|---:|---:|---:|"
python3 "$here/compressed_bench.py" qemu "$build" "$(dirname "$build")/qemu-virt" "$work/compressed" 3 |
  sed 's/|/ | /g; s/^/| /; s/$/ |/'

echo
echo "## Measured boot in qvsim (instructions, callgrind, UEFI entry; without and with the firmware's TCG2 protocol)"
echo
echo "| run | total | simulated machine | loader's own work | own work / without |"
echo "|---|---:|---:|---:|---:|"
python3 "$here/measured_boot_bench.py" qvsim "$build" "$work/measured" | sed 's/|/ | /g; s/^/| /; s/$/ |/'

echo
echo "## Measured boot in QEMU (wall seconds per qvimage run, medians of 3 pairs run in turn; without and with swtpm; not pinned)"
echo
echo "| firmware | run | up to the loader s | loader s | whole run s | loader / without | whole / without |"
echo "|---|---|---:|---:|---:|---:|---:|"
python3 "$here/measured_boot_bench.py" qemu "$build" "$(dirname "$build")/qemu-virt" "$work/measured" 3 |
  sed 's/|/ | /g; s/^/| /; s/$/ |/'
