#!/bin/bash
# Instructions of whole direct-entry boots of the example system in QEMU's
# virt machine (Cortex-A57, 1 GiB), counted exactly by the insn_count plugin
# over the loader's addresses only ([0x44000000, 0x48000000): where QEMU's
# -kernel places the image qvimage makes, below the tree QEMU puts at
# 0x48000000; the test kernel runs at 0x40200000 and is not counted).
# Rows: RAM from the tree and RAM from "-mem=", each also with
# "-presetmem=0" (the free RAM, nearly 1 GiB, filled). Run it with an older
# loader tree as QEMU_BUILD for the figures before a change.
#
#   bench/direct_boot_count.sh HOST_BUILD QEMU_BUILD WORK_DIR
# Prints "name insns" lines.
set -eu
host=$1 qbuild=$2 work=$3
mkdir -p "$work"
qvimage=$host/tools/qvimage/qvimage plugin=$host/bench/libinsn_count.so mods=$qbuild/testkernel/modules

# image NAME LOADER-CMDLINE
image() {
  "$qvimage" build --stub "$qbuild/qvboot.efi" --format arm64-image --platform qemu-virt -o "$work/$1.img" \
    --loader-cmdline "$2" \
    --kernel "$mods/testkernel" --cmdline "testkernel -serial_esc" \
    --pager "$mods/rootpager" \
    --roottask "$mods/roottask" --cmdline "roottask rom/tkdata rom/tkblob" \
    --module "$mods/tkdata" --name rom/tkdata --module "$mods/tkblob" --name rom/tkblob >/dev/null
}

# count NAME IMAGE [QEMU arguments]
count() {
  local name=$1 img=$2; shift 2
  local f=${name//\//_}
  timeout 120 qemu-system-aarch64 -M virt -cpu cortex-a57 -m 1024 -nographic -net none -no-reboot -semihosting \
    -plugin "$plugin,out=$work/$f.count,lo=0x44000000,hi=0x48000000" -kernel "$work/$img.img" "$@" \
    </dev/null >"$work/$f.txt" 2>&1 || true
  grep -q "Starting kernel" "$work/$f.txt" || { echo "direct-boot-count: $name did not reach the kernel" >&2; exit 1; }
  echo "$name $(awk '{print $2}' "$work/$f.count")"
}

image plain "bootstrap"
image preset "bootstrap -presetmem=0"
image plain-mem "bootstrap -mem=1G@0x40000000"
image preset-mem "bootstrap -mem=1G@0x40000000 -presetmem=0"
count direct/tree-ram plain
count direct/mem-option plain-mem
count direct-presetmem/tree-ram preset
count direct-presetmem/mem-option preset-mem
