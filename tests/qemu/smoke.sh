#!/bin/bash
# Boots qvboot-smoke.efi under AAVMF at EL1 and at EL2 and checks what the
# target port layer reported: constructors ran, the exception level, the
# ACPI root pointer, the memory map, the image-info record inside the
# loaded image, zero boot arguments, a key sent on the serial line echoed
# back, and the reset that ends QEMU with status 0. Then, where qvimage is
# built, the same stub with a boot image added: the PE file must satisfy
# sbverify without warnings, and the firmware must load the boot image's
# section (the module header is found in memory through the filled record).
#
#   tests/qemu/smoke.sh [BUILD_DIR [QVIMAGE]]
#       defaults: build/qemu-virt, build/host/tools/qvimage/qvimage
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/qemu-virt}
app=$build/qvboot-smoke.efi
qvimage=${2:-$root/build/host/tools/qvimage/qvimage}
[ -f "$app" ] || { echo "smoke: no $app (make targets)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0

check() {   # check NAME TRANSCRIPT EXPECTED-LINE...
    local name=$1 tr=$2; shift 2
    local ok=1
    for want in "$@"; do
        # grep reads to the end (no -q): under pipefail an early exit of
        # grep would end tr with SIGPIPE and fail a line that is there.
        if ! tr -d '\r' < "$tr" | grep -a -x -E "$want" >/dev/null; then
            echo "FAIL $name: no line matching: $want" >&2
            ok=0
        fi
    done
    if [ $ok = 1 ]; then passed=$((passed + 1)); echo "ok   $name"
    else failed=$((failed + 1)); echo "---- transcript of $name:" >&2; tr -d '\r' < "$tr" | tail -20 >&2; fi
}

for el in 1 2; do
    opt=(); [ $el = 2 ] && opt=(--el2)
    key=$([ $el = 1 ] && echo q || echo Z)
    status=0
    "$root/scripts/qemu-boot.sh" "${opt[@]}" --timeout 90 --on 'press a key' --send "$key" \
        --transcript "$tmp/el$el.txt" "$app" || status=$?
    if [ $status != 0 ]; then
        echo "FAIL smoke-el$el: QEMU status $status" >&2; failed=$((failed + 1)); continue
    fi
    check "smoke-el$el" "$tmp/el$el.txt" \
        'EFI Qv::Bootstrap' \
        'smoke: constructors [1-9][0-9]* probe ok' \
        "smoke: EL$el MIDR 0x[0-9a-f]{16} ISAR2 0x[0-9a-f]{16}" \
        'smoke: ACPI 2.0 yes 0x0*[1-9a-f][0-9a-f]*' \
        'smoke: memory map entries [1-9][0-9]*' \
        'smoke: image 0x[0-9a-f]{16}\.\.0x[0-9a-f]{16} info \+0x[0-9a-f]{16} inside' \
        'smoke: no boot image' \
        'smoke: boot args zero' \
        "key $key" \
        'QVBOOT-SMOKE-OK.*'
done

if [ -x "$qvimage" ]; then
    # A fixed pattern: the same image on every run.
    python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xff for i in range(20000)))" > "$tmp/blob"
    # The smoke application reads the boot image and never starts its
    # "kernel" (an ELF file without an info page): no board checks.
    if ! "$qvimage" build --stub "$app" -o "$tmp/image.efi" --platform qemu-virt --no-board-checks \
            -k "$build/qvboot-smoke.so" --name kernel -m "$tmp/blob" --name blob >"$tmp/qvimage.txt" 2>&1; then
        echo "FAIL smoke-image: qvimage build failed:" >&2; cat "$tmp/qvimage.txt" >&2; failed=$((failed + 1))
    # Read sbverify's whole output: with grep -q an early match could end
    # sbverify with SIGPIPE, fail the pipe and pass a warned image.
    elif sbverify --list "$tmp/image.efi" 2>&1 | grep -i 'warn\|gap\|error' >/dev/null; then
        echo "FAIL smoke-image: sbverify:" >&2; sbverify --list "$tmp/image.efi" >&2; failed=$((failed + 1))
    else
        status=0
        "$root/scripts/qemu-boot.sh" --timeout 90 --on 'press a key' --send i \
            --transcript "$tmp/image.txt" "$tmp/image.efi" || status=$?
        if [ $status != 0 ]; then
            echo "FAIL smoke-image: QEMU status $status" >&2; failed=$((failed + 1))
        else
            check smoke-image "$tmp/image.txt" \
                'smoke: boot image payload \+0x[0-9a-f]{16} header \+0x[0-9a-f]{16} marker ok modules 2' \
                'key i' 'QVBOOT-SMOKE-OK.*'
        fi
    fi
else
    echo "skip smoke-image: no qvimage at $qvimage"
fi

echo "$passed passed, $failed failed"
[ $failed = 0 ]
