#!/bin/bash
# Instructions of whole direct-entry boots of the example system in QEMU's
# virt machine (Cortex-A57, 1 GiB), counted exactly by the insn_count plugin
# over the loader's addresses only ([0x44000000, 0x48000000): where QEMU's
# -kernel places the image qvimage makes, below the tree QEMU puts at
# 0x48000000; the test kernel runs at 0x40200000 and is not counted).
# Rows: the boot as it runs (MMU and caches on), the same boot kept uncached
# (a tree without memory nodes, RAM from "-mem=": the loader says so and
# runs as before it turned caches on), and both with "-presetmem=0".
#
#   bench/direct_boot_count.sh HOST_BUILD QEMU_BUILD WORK_DIR
# Prints "name insns" lines.
set -eu
host=$1 qbuild=$2 work=$3
mkdir -p "$work"
qvimage=$host/tools/qvimage/qvimage plugin=$host/bench/libinsn_count.so mods=$qbuild/testkernel/modules

qemu-system-aarch64 -M virt,dumpdtb="$work/virt.dtb" -cpu cortex-a57 -m 1024 -nographic -net none \
    >/dev/null 2>&1 </dev/null || true
dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb"
# The same tree without its memory node.
python3 - "$work/virt.dts" "$work/nomem.dts" <<'PY'
import re, sys
s = open(sys.argv[1]).read()
s = re.sub(r'\n\s*memory@[0-9a-f]+ \{[^}]*\};', '', s)
open(sys.argv[2], 'w').write(s)
PY
dtc -q -I dts -O dtb -o "$work/nomem.dtb" "$work/nomem.dts"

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
count direct/caches-on plain
count direct/uncached plain-mem -dtb "$work/nomem.dtb"
count direct-presetmem/caches-on preset
count direct-presetmem/uncached preset-mem -dtb "$work/nomem.dtb"
