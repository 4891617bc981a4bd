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
#   - the image-info record's marker present once, inside the loaded .data.
#
#   - the whole remainder of the headers is zero after finishing.
#
#   finish-efi-stub.sh ELF EFI
set -euo pipefail

elf=$1 efi=$2
fail() { echo "finish-efi-stub: $efi: $*" >&2; rm -f "$efi"; exit 1; }

# Little-endian unsigned values from the file.
u16() { od -An -t u2 -j "$1" -N 2 --endian=little "$efi" | tr -d ' '; }
u32() { od -An -t u4 -j "$1" -N 4 --endian=little "$efi" | tr -d ' '; }

pe=$(u32 60)
[ "$(u32 "$pe")" = 17744 ] || fail "no PE signature at $pe"     # "PE\0\0"
nsec=$(u16 $((pe + 6)))
table=$((pe + 24 + $(u16 $((pe + 20)))))
table_end=$((table + 40 * nsec))
headers=$(u32 $((pe + 24 + 60)))                               # SizeOfHeaders
(( table_end + 40 <= headers )) || fail "no room for one more section header ($table_end + 40 > $headers)"
dd if=/dev/zero of="$efi" bs=1 seek="$table_end" count=$((headers - table_end)) conv=notrunc status=none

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

nonzero=$(od -An -v -t x1 -j "$table_end" -N $((headers - table_end)) "$efi" | tr -d ' 0\n')
[ -z "$nonzero" ] || fail "headers not clear after the section table"
