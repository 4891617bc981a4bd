#!/bin/bash
# Boots qvboot through its direct entry in QEMU's virt machine, without
# firmware: the boot image is built with `qvimage build --format
# arm64-image` and given to QEMU's -kernel, which starts it with the device
# tree's address in x0. The test kernel checks the hand-off from the inside
# (expectations on its command line, see testkernel/cmdline.h) and ends
# QEMU with its verdict; the console transcript is checked for the loader's
# own messages.
#
# Every boot that reaches the kernel runs with the MMU and caches on (the
# console does not say so; it prints a line only when they stay off) and
# enters the kernel with them off again, which the kernel checks
# (-tk_mmu_off), as it checks every moved module's bytes.
#
# Cases:
#   qemu-tree-el1/-el2  QEMU's own tree: RAM from its memory node, the tree
#                       recorded and handed over intact as ".fdt", the PSCI
#                       CPUs give no release address (the fallback, 0)
#   reserved-spin       a -dtb tree with reserved memory at the module
#                       address (arch, nothing placed there) and spin-table
#                       CPUs sharing one release address (in the options)
#   spin-differ         the CPUs' release addresses differ: "Sorry: ..."
#                       once, the first address used
#   memory-size-0       a second memory node of size 0: skipped, with its
#                       message; RAM is the first node's only
#   panic-reset         a boot that fails ("No kernel module available")
#                       resets through PSCI, which ends QEMU (-no-reboot)
#   compressed          the modules stored as LZ4 frames, decoded where
#                       they are placed
#
# The amended trees start from QEMU's own (dumpdtb), decompiled with dtc.
#
#   tests/qemu/direct_boot.sh [BUILD_DIR [QVIMAGE]]
#       defaults: build/qemu-virt, build/host/tools/qvimage/qvimage
# Exit status 0 all passed, 1 a case failed, 77 nothing to test with
# (not built, or no QEMU; under CI=true that is a failure).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/qemu-virt}
qvimage=${2:-$root/build/host/tools/qvimage/qvimage}
stub=$build/qvboot.efi
mods=$build/testkernel/modules
here=$root/tests/qemu/direct

missing() {
    echo "direct-boot: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
[ -f "$stub" ] || missing "no $stub (make targets)"
[ -x "$qvimage" ] || missing "no qvimage at $qvimage"
[ -f "$mods/testkernel" ] || missing "no test kernel modules in $mods"
command -v qemu-system-aarch64 >/dev/null || missing "no qemu-system-aarch64"
command -v dtc >/dev/null || missing "no dtc"

tmp=$(mktemp -d)
[ -n "${QV_KEEP:-}" ] || trap 'rm -rf "$tmp"' EXIT; echo "direct-boot: work in $tmp"
passed=0 failed=0

fail() { failed=$((failed + 1)); echo "FAIL $1: $2" >&2; }

# image NAME KERNEL KERNEL-CMDLINE [more qvimage arguments]
image() {
    local name=$1 kernel=$2 cmdline=$3; shift 3
    "$qvimage" build --stub "$stub" --format arm64-image --platform qemu-virt -o "$tmp/$name.img" \
        --build-host ci --build-name ci --build-user ci --loader-cmdline "bootstrap" \
        -k "$mods/$kernel" --cmdline "$cmdline" -p "$mods/rootpager" -r "$mods/roottask" \
        -m "$mods/tkdata" "$@" >"$tmp/$name.qvimage" 2>&1
}

# boot NAME EXPECTED-STATUS [QEMU arguments]: the transcript in $tmp/NAME.txt
boot() {
    local name=$1 want=$2; shift 2
    local status=0
    timeout 60 qemu-system-aarch64 -cpu cortex-a57 -m 1024 -nographic -net none -no-reboot -semihosting \
        -kernel "$tmp/$name.img" "$@" </dev/null >"$tmp/$name.txt" 2>&1 || status=$?
    tr -d '\r' < "$tmp/$name.txt" > "$tmp/$name.log"
    if [ "$status" != "$want" ]; then
        fail "$name" "QEMU status $status, expected $want"
        echo "---- transcript of $name:" >&2; tail -30 "$tmp/$name.log" >&2
        return 1
    fi
}

# lines NAME (--has TEXT | --once TEXT | --not TEXT)...: fixed-string checks,
# and every line the loader printed is one of its own texts in the order of
# the boot (tests/support/loader_console.py)
lines() {
    local name=$1; shift
    local ok=1
    python3 "$root/tests/support/loader_console.py" "$tmp/$name.log" >"$tmp/$name.why" ||
        { echo "FAIL $name: $(cat "$tmp/$name.why")" >&2; ok=0; }
    while [ $# -gt 0 ]; do
        local n; n=$(grep -a -c -F -- "$2" "$tmp/$name.log")
        case $1 in
            --has) [ "$n" -ge 1 ] || { echo "FAIL $name: no line with: $2" >&2; ok=0; } ;;
            --once) [ "$n" = 1 ] || { echo "FAIL $name: $n lines with: $2 (expected 1)" >&2; ok=0; } ;;
            --not) [ "$n" = 0 ] || { echo "FAIL $name: unexpected: $2" >&2; ok=0; } ;;
        esac
        shift 2
    done
    if [ $ok = 1 ]; then passed=$((passed + 1)); echo "ok   $name"
    else failed=$((failed + 1)); echo "---- transcript of $name:" >&2; tail -30 "$tmp/$name.log" >&2; fi
}

# QEMU's own tree, as a base for the amended ones.
qemu-system-aarch64 -M virt,dumpdtb="$tmp/virt.dtb" -cpu cortex-a57 -m 1024 -smp 2 -nographic -net none \
    >/dev/null 2>&1 </dev/null || true
dtc -q -I dtb -O dts -o "$tmp/virt.dts" "$tmp/virt.dtb" || missing "cannot dump QEMU's device tree"

ram="-tk_ram=0x40000000:0x40000000 -tk_mmu_off"
verdict="testkernel: PASS"
caches="Caches"

# --- QEMU's own tree, at EL1 and EL2 -------------------------------------------
for el in 1 2; do
    name=qemu-tree-el$el kernel=testkernel machine=virt
    [ $el = 2 ] && { kernel=testkernel-hyp machine=virt,virtualization=on; }
    if image $name $kernel "$kernel $ram -tk_fdt -tk_el=$el -tk_release=0" && boot $name 0 -M $machine; then
        lines $name --has "$verdict" --not "testkernel: FAIL" --not "No UEFI memory map" --not "$caches" \
            --has "  RAM: 0000000040000000 - 000000007fffffff: 1048576kB" \
            --has "  Starting kernel $kernel at 40200000"
    elif [ ! -s "$tmp/$name.img" ]; then fail $name "qvimage: $(cat "$tmp/$name.qvimage")"; fi
done

# --- reserved memory and one shared spin-table release address -----------------
name=reserved-spin
"$here/amend-tree.sh" "$tmp/virt.dts" "$tmp/$name.dtb" --spin-table 0x411ffff8,0x411ffff8 "$here/reserved.dtsi"
if image $name testkernel \
        "testkernel $ram -tk_fdt -tk_arch=0x41100000:0x100000 -tk_release=0x411ffff8" &&
        boot $name 0 -M virt -smp 2 -dtb "$tmp/$name.dtb"; then
    lines $name --has "$verdict" --not "testkernel: FAIL" --not "Sorry:" --not "$caches" \
        --has "spin-table@41100000"
fi

# --- differing release addresses -------------------------------------------------
name=spin-differ
"$here/amend-tree.sh" "$tmp/virt.dts" "$tmp/$name.dtb" --spin-table 0x411ffff8,0x411ffff0 "$here/reserved.dtsi"
if image $name testkernel \
        "testkernel $ram -tk_fdt -tk_arch=0x41100000:0x100000 -tk_release=0x411ffff8" &&
        boot $name 0 -M virt -smp 2 -dtb "$tmp/$name.dtb"; then
    lines $name --has "$verdict" --not "testkernel: FAIL" --not "$caches" \
        --once "DT[cpu@1]: Sorry: Target uses core-specific CPU release addresses, but only one currently supported."
fi

# --- a memory node of size 0 ---------------------------------------------------------
name=memory-size-0
"$here/amend-tree.sh" "$tmp/virt.dts" "$tmp/$name.dtb" "$here/empty-memory.dtsi"
if image $name testkernel "testkernel $ram -tk_fdt -tk_release=0" &&
        boot $name 0 -M virt -smp 2 -dtb "$tmp/$name.dtb"; then
    lines $name --has "$verdict" --not "testkernel: FAIL" --not "$caches" \
        --once "DT[ram@80000000]: Skipping reg entry 0: size 0." \
        --has "  Total RAM: 1024MB"
fi

# --- compressed modules --------------------------------------------------------------
name=compressed
if image $name testkernel "testkernel $ram -tk_fdt -tk_el=1 -tk_release=0" --compress lz4 && boot $name 0 -M virt; then
    lines $name --has "$verdict" --not "testkernel: FAIL" --not "$caches" \
        --once "  decoding module 00 { " --once "  decoding module 01 { " --once "  decoding module 02 { " \
        --has "  Starting kernel testkernel at 40200000"
elif [ ! -s "$tmp/$name.img" ]; then fail $name "qvimage: $(cat "$tmp/$name.qvimage")"; fi

# --- a failing boot resets through PSCI ------------------------------------------------
# A kernel module that is no ELF file stops the boot. The restart path waits
# for a key (one is sent on the serial line), then PSCI SYSTEM_RESET through
# the conduit of QEMU's tree ends QEMU (-no-reboot) with status 0, at EL1
# (hvc) and at EL2 (smc).
for el in 1 2; do
    name=panic-reset-el$el machine=virt
    [ $el = 2 ] && machine=virt,virtualization=on
    if ! "$qvimage" build --stub "$stub" --format arm64-image --platform qemu-virt -o "$tmp/$name.img" \
            --loader-cmdline "bootstrap" -k "$mods/tkdata" --name notelf --no-board-checks >"$tmp/$name.qvimage" 2>&1; then
        fail $name "qvimage: $(cat "$tmp/$name.qvimage")"; continue
    fi
    status=0
    python3 "$root/scripts/qemu_expect.py" --transcript "$tmp/$name.txt" --timeout 60 \
        --on "Key press reboots" --send "r" -- \
        qemu-system-aarch64 -M $machine -cpu cortex-a57 -m 1024 -nographic -net none -no-reboot \
        -kernel "$tmp/$name.img" || status=$?
    tr -d '\r' < "$tmp/$name.txt" > "$tmp/$name.log"
    if [ $status = 0 ]; then
        lines $name --once "Key press reboots..." --once "Rebooting." --not "Starting kernel"
    else
        fail $name "QEMU status $status (a reset ends it with 0)"; tail -20 "$tmp/$name.log" >&2
    fi
done

echo "direct-boot: $passed passed, $failed failed"
[ $failed = 0 ]
