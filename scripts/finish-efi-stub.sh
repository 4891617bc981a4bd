#!/bin/bash
# Finishes a linked qvboot EFI application and checks it against the
# promises of its layout (port/target/qvboot.lds).
#
# Finishing: gnu-efi's header fills the rest of the first page after its
# section table with NOPs that never run (its _start is at 0x1000). They are
# cleared, so that the slot behind the last section header is free for the
# boot image's section that qvimage adds.
#
# Checks (failing the build loudly, the file removed):
#   - only R_AARCH64_RELATIVE dynamic relocations (gnu-efi's self-relocation
#     refuses anything else, and the application would return at once);
#   - the EFI file ends exactly at _edata (SizeOfImage): nothing in the file
#     outside the loaded image, so a boot image appended at the next 4 KiB
#     boundary leaves no gap in the section table;
#   - _data and _edata on 4 KiB boundaries;
#   - the image-info record's marker present once, inside the loaded .data;
#     so is the loader's boot record's, where there is one.
#
#   - the whole remainder of the headers is zero after finishing.
#
#   finish-efi-stub.sh ELF EFI QVSTUB
#
# QVSTUB is the host tool (tools/qvstub) that reads the PE headers and
# finds the image-info record with the tools' own format readers.
set -euo pipefail

elf=$1 efi=$2 qvstub=$3
fail() { echo "finish-efi-stub: $efi: $*" >&2; rm -f "$efi"; exit 1; }

msg=$("$qvstub" clear-headers "$efi" 2>&1) || fail "$msg"

bad=$(readelf -W -r "$elf" | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_/ && $3 != "R_AARCH64_RELATIVE" {print $3}' | sort | uniq -c)
[ -z "$bad" ] || fail "relocations other than R_AARCH64_RELATIVE:"$'\n'"$bad"

sym() {
    local hex
    hex=$(readelf -W -s "$elf" | awk -v n="$1" '$8 == n {print $2; exit}')
    [ -n "$hex" ] && echo $((16#$hex))
}
data=$(sym _data); edata=$(sym _edata)
[ -n "$data" ] && [ -n "$edata" ] || fail "no _data/_edata symbols"
(( data % 4096 == 0 && edata % 4096 == 0 )) || fail "_data ($data) or _edata ($edata) not page-aligned"

size=$(stat -c %s "$efi")
(( size == edata )) || fail "file size $size differs from SizeOfImage/_edata $edata"

msg=$("$qvstub" check-info "$efi" "$data" "$edata" 2>&1) || fail "$msg"
