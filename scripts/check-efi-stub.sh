#!/bin/bash
# Checks a linked qvboot EFI application against the promises of its layout
# (port/target/qvboot.lds) and fails the build loudly otherwise:
#   - only R_AARCH64_RELATIVE dynamic relocations (gnu-efi's self-relocation
#     refuses anything else, and the application would return at once);
#   - the EFI file ends exactly at _edata (SizeOfImage): nothing in the file
#     outside the loaded image, so a boot image appended at the next 4 KiB
#     boundary leaves no gap in the section table;
#   - _data and _edata on 4 KiB boundaries;
#   - the image-info record's marker present once, inside the loaded .data.
#
#   check-efi-stub.sh ELF EFI
set -euo pipefail

elf=$1 efi=$2
fail() { echo "check-efi-stub: $efi: $*" >&2; rm -f "$efi"; exit 1; }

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

marker='<< Vexa Bootstrap Image Info >>'
mapfile -t offs < <(grep -a -b -o -F "$marker" "$efi" | cut -d: -f1)
(( ${#offs[@]} == 1 )) || fail "image-info marker found ${#offs[@]} times"
(( offs[0] >= data && offs[0] + 96 <= edata )) || fail "image-info record at ${offs[0]} outside .data [$data, $edata)"
