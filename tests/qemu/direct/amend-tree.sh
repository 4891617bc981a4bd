#!/bin/bash
# Amends QEMU's own device tree (decompiled with dtc) for a direct-entry
# test and compiles it again.
#
#   amend-tree.sh BASE.dts OUT.dtb [--spin-table ADDR0,ADDR1,...] [EXTRA.dtsi ...]
#
#   --spin-table   the CPUs' "enable-method" becomes "spin-table", CPU n
#                  gets "cpu-release-addr" ADDRn (64-bit, two cells)
#   EXTRA.dtsi     appended as further "/ { ... };" blocks, which dtc
#                  merges into the root (reserved memory, memory nodes)
set -euo pipefail
base=$1 out=$2; shift 2
cells=""   # "HI LO,HI LO,..." for awk, which has no 64-bit numbers
if [ "${1:-}" = --spin-table ]; then
    IFS=, read -r -a list <<< "$2"; shift 2
    for a in "${list[@]}"; do cells+=$(printf '0x%x 0x%x,' $((a >> 32)) $((a & 0xffffffff))); done
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
awk -v cells="${cells%,}" '
    BEGIN { n = split(cells, a, ","); cpu = -1 }
    /^\t\tcpu@[0-9a-f]+ \{/ { cpu++ }
    n && cpu >= 0 && /enable-method = "psci";/ {
        sub(/"psci"/, "\"spin-table\"")
        print; print "\t\t\tcpu-release-addr = <" a[cpu + 1] ">;"; next
    }
    { print }' "$base" > "$tmp"
for extra in "$@"; do cat "$extra" >> "$tmp"; done
dtc -q -I dts -O dtb -o "$out" "$tmp"
