#!/bin/bash
# End-to-end boots of the loader with the test kernel in QEMU under AAVMF
# and under U-Boot's UEFI. Each case builds its own boot image, boots it
# with a timeout and checks the serial transcript and QEMU's exit status
# (the test kernel ends QEMU through semihosting: 0 for PASS; a reset
# through the firmware ends it with 0 as well, since QEMU runs with
# -no-reboot).
#
#   tests/qemu/run.sh [-j JOBS] [CASE[@FIRMWARE]...]   default: every case, JOBS = cores
#
# A case runs once per firmware it applies to, named CASE@aavmf and
# CASE@uboot; CASE alone selects all of them. The Secure Boot cases run
# under both (AAVMF with Debian's test keys, U-Boot with keys that
# `qvimage keys create` made); the port layer's smoke boots are AAVMF's
# only (their own QEMU command line).
# One line per case, then "N passed, N failed". The transcripts of failed
# cases are kept in build/qemu-artifacts/ (QV_QEMU_ARTIFACTS overrides).
# A case whose boot timed out after its console had gone quiet (a stall,
# see scripts/qemu-boot.sh), with nothing wrong on the console, is run once
# more; its line says so ("retried after a stall"), and the first attempt's
# files are kept with the artifacts as CASE.stalled.* (pass or fail). A
# case that printed something wrong is never run again.
# Build trees: QV_QEMU_BUILD (default build/qemu-virt), QV_HOST_BUILD
# (default build/host). Every boot has its own temporary directory with
# its own firmware variable store, so cases run side by side.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
qbuild=${QV_QEMU_BUILD:-$root/build/qemu-virt}
hbuild=${QV_HOST_BUILD:-$root/build/host}
artifacts=${QV_QEMU_ARTIFACTS:-$root/build/qemu-artifacts}
qvimage=$hbuild/tools/qvimage/qvimage
stub=$qbuild/qvboot.efi
mods=$qbuild/testkernel/modules
boot=$root/scripts/qemu-boot.sh
timeout=${QV_QEMU_TIMEOUT:-120}

both_firmwares=(el1 el2-hyp el1-hyp-refused wait noserial presetmem ram-from-firmware high-memory
                template template-el1 tpm tpm-absent sb-signed sb-unsigned sb-changed sb-other-key sb-tpm
                sb-revoked fallback-onfail fallback-tries example-tpm compressed)
aavmf_only=(smoke template-direct template-sim stub-platform template-at-44000000 sb-pkcs11)
all_cases=()
for c in "${both_firmwares[@]}"; do all_cases+=("$c@aavmf" "$c@uboot"); done
for c in "${aavmf_only[@]}"; do all_cases+=("$c@aavmf"); done
jobs=$(nproc)
cases=()
while [ $# -gt 0 ]; do
    case $1 in
        -j) jobs=$2; shift ;;
        -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *@*) cases+=("$1") ;;
        *) found=""
           for c in "${all_cases[@]}"; do [ "${c%@*}" = "$1" ] && cases+=("$c") && found=1; done
           [ -n "$found" ] || cases+=("$1") ;;
    esac
    shift
done
[ ${#cases[@]} -gt 0 ] || cases=("${all_cases[@]}")

for f in "$qvimage" "$stub" "$mods/testkernel" "$mods/testkernel-hyp" "$mods/rootpager" "$mods/roottask" \
         "$mods/tkdata"; do
    [ -f "$f" ] || { echo "qemu suite: missing $f (make host targets)" >&2; echo "0 passed, 1 failed"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qvboot-qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- helpers (run inside a case; $dir is the case's directory) ------------------------

ram_opts="-mem=1G@0x40000000"
tk_expect="-tk_ram=0x40000000:0x40000000 -tk_mods=4"

# image KERNEL LOADER-CMDLINE KERNEL-CMDLINE-OPTIONS [MODADDR-OPTION]: $dir/image.efi
# (with the qvimage build options in $build_extra, if any)
build_extra=()
image() {
    local kernel=$1 loader=$2 kopts=$3 modaddr=${4:--modaddr 0x01100000}
    "$qvimage" build --stub "$stub" -o "$dir/image.efi" --platform qemu-virt ${build_extra[@]+"${build_extra[@]}"} \
        --build-host ci --build-name ci --build-user ci \
        --loader-cmdline "bootstrap $modaddr $loader" \
        --kernel "$mods/$kernel" --cmdline "$kernel -serial_esc $kopts" \
        --pager "$mods/rootpager" --roottask "$mods/roottask" --cmdline "roottask rom/tkdata" \
        --module "$mods/tkdata" >"$dir/qvimage.log" 2>&1 || fail "qvimage build failed: $(tail -1 "$dir/qvimage.log")"
}

# qemu [qemu-boot options] [-- QEMU arguments]: boots $dir/image.efi,
# transcript in $dir/transcript (carriage returns removed: $dir/console);
# QEMU's status in $status.
qemu() {
    status=0
    local a prev="" opts=() extra=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    [ $# -gt 0 ] && { shift; extra=(-- "$@"); }
    for a in "${opts[@]}"; do [ "$prev" = --on ] && echo "$a" >>"$dir/prompts"; prev=$a; done
    "$boot" --firmware "$fw" --timeout "$timeout" --transcript "$dir/transcript" "${opts[@]}" "$dir/image.efi" \
        "${extra[@]}" 2>"$dir/qemu.log" || status=$?
    tr -d '\r' <"$dir/transcript" >"$dir/console"
}

fail() { echo "$*" >"$dir/failure"; exit 1; }

want_status() { [ "$status" = "$1" ] || fail "QEMU status $status, expected $1 ($(tail -1 "$dir/qemu.log"))"; }

# want LINE-REGEX...: each a whole line of the console, in this order.
want() {
    python3 - "$dir/console" "$@" <<'PY' || fail "$(cat "$dir/why")"
import re, sys
lines = open(sys.argv[1], encoding="latin-1").read().split("\n")
at = 0
for pat in sys.argv[2:]:
    rx = re.compile(pat)
    for i in range(at, len(lines)):
        if rx.fullmatch(lines[i]):
            at = i + 1
            break
    else:
        open(sys.argv[1].rsplit("/", 1)[0] + "/why", "w").write("no line matching %r after line %d" % (pat, at))
        sys.exit(1)
PY
}

# absent LINE-REGEX...: no line of the console matches.
absent() {
    local pat
    for pat in "$@"; do
        if grep -a -q -E -x -- "$pat" "$dir/console"; then fail "unexpected line: $(grep -a -E -x -m1 -- "$pat" "$dir/console")"; fi
    done
}

# Every check line of the test kernel names its check by an identifier that
# a board farm takes as the test-case name: well-formed and not repeated
# within one boot.
check_ids() {
    python3 - "$dir/console" <<'PY' || fail "$(cat "$dir/why")"
import re, sys
seen, bad = set(), []
for line in open(sys.argv[1], encoding="latin-1").read().split("\n"):
    if not re.match(r"testkernel: (ok  |FAIL) ", line) or re.fullmatch(r"testkernel: FAIL \(.*\)", line):
        continue
    m = re.match(r"testkernel: (?:ok  |FAIL) \[([a-z][a-z0-9_]*)\] \S", line)
    if not m:
        bad.append("no identifier: " + line)
    elif m.group(1) in seen:
        bad.append("identifier repeated: " + line)
    else:
        seen.add(m.group(1))
if bad:
    open(sys.argv[1].rsplit("/", 1)[0] + "/why", "w").write("; ".join(bad[:3]))
    sys.exit(1)
PY
}

pass_lines=('  Starting kernel testkernel(-hyp)? at 40200000' 'testkernel: started' 'testkernel: PASS \([0-9]+ checks\)')

# loader_texts [REGEX...]: every line the loader printed, from the UEFI
# layer's first line (or the banner) to the kernel's start or the restart
# path, is one of the loader's own texts in the order of the boot
# (tests/support/loader_console.py); the qemu-virt platform's line on the
# firmware's memory and the REGEX lines are admitted beside them.
loader_texts() {
    local a args=(--allow '  UEFI memory map: [0-9]+ ranges kept for the firmware')
    for a in "$@"; do args+=(--allow "$a"); done
    python3 "$root/tests/support/loader_console.py" "$dir/console" "${args[@]}" >"$dir/why" ||
        fail "$(cat "$dir/why")"
}
from_firmware="  RAM from the (UEFI memory map|firmware's device tree at [0-9a-f]+)"

# ---- the cases ----------------------------------------------------------------------

case_el1() {
    image testkernel "$ram_opts" "$tk_expect -tk_el=1"
    qemu
    want_status 0
    loader_texts
    want 'EFI Qv::Bootstrap' 'Qv Bootstrapper' '  UEFI memory map: [0-9]+ ranges kept for the firmware' "${pass_lines[@]}"
    absent 'testkernel: FAIL.*'
    # Passing checks end with their text: the place of a fault only where
    # there is one.
    want 'testkernel: ok   \[entry_bss\] bss \[[0-9a-f]+, [0-9a-f]+\) zero-filled by the loader'
    want 'testkernel: ok   \[md_well_formed\] [0-9]+ memory descriptors well-formed'
    want 'testkernel: ok   \[[a-z0-9_]+_seg_[0-9]+_loaded\] .*: [0-9]+ file bytes, [0-9]+ zero bytes'
}

case_el2-hyp() {
    image testkernel-hyp "$ram_opts" "$tk_expect -tk_el=2"
    qemu --el2
    want_status 0
    loader_texts
    want 'Qv Bootstrapper' "${pass_lines[@]:0:2}" \
        'testkernel: ok   \[entry_hyp_el2\] kernel announcing arm:hyp entered at EL2 \(EL2\)' "${pass_lines[2]}"
    absent 'testkernel: FAIL.*'
}

# The kernel needs EL2, the firmware runs at EL1: refused, a key, the reset.
case_el1-hyp-refused() {
    image testkernel-hyp "$ram_opts" "$tk_expect"
    qemu --on 'Key press reboots...' --send 'r'
    want_status 0
    loader_texts
    grep -q 'input(s) never sent' "$dir/qemu.log" && fail "the key was never asked for"
    want 'Qv Bootstrapper' 'Kernel requires EL2 \(virtualization\) but running in EL1\.' '' \
        $'\e\\[1mKey press reboots\\.\\.\\.\e\\[m' 'Rebooting\.' ''
    absent 'testkernel: started' '  Starting kernel .*'
}

case_wait() {
    image testkernel "$ram_opts -wait" "$tk_expect"
    qemu --on 'waiting for key input to continue...' --send 'w'
    want_status 0
    loader_texts
    grep -q 'input(s) never sent' "$dir/qemu.log" && fail "the loader never waited"
    want '' 'Qv Bootstrapper is waiting for key input to continue\.\.\.' '    \.\.\.going on\.' 'Qv Bootstrapper' \
        "${pass_lines[@]}"
}

# The loader prints nothing after the option is read; the kernel reports.
# Before it, the firmware console had the UEFI layer's lines only.
case_noserial() {
    image testkernel "$ram_opts -noserial" "$tk_expect -tk_loader_noserial"
    qemu
    want_status 0
    want 'EFI Qv::Bootstrap' 'testkernel: started' "${pass_lines[2]}"
    python3 - "$dir/console" <<'PY' || fail "the loader printed after -noserial: $(cat "$dir/why")"
import sys
text = open(sys.argv[1], encoding="latin-1").read()
between = text.split("EFI Qv::Bootstrap\n", 1)[1].split("testkernel: started", 1)[0]
# The UEFI layer reports a missing ACPI root pointer (U-Boot has none)
# before the loader reads its options.
if between.startswith("No RSDP found in EFI system table\n"):
    between = between.split("\n", 1)[1]
if between.strip():
    open(sys.argv[1].rsplit("/", 1)[0] + "/why", "w").write(repr(between.strip()[:200]))
    sys.exit(1)
PY
}

# Free RAM gets the byte; the kernel finds it there (up to the loader's
# image near the top of RAM, which presetting spares) and in the released
# program files, and no preset block in what was placed.
case_presetmem() {
    image testkernel "$ram_opts -presetmem=0x1a5" "$tk_expect -tk_preset=0xa5 -tk_free=0x40000000:0x3c000000"
    qemu
    want_status 0
    loader_texts
    want 'Presetting memory +40001000 - +401fffff to .0xa5.' 'Presetting memory +402[0-9a-f]{5} - +405fffff to .0xa5.' \
        "${pass_lines[@]:0:2}" \
        "testkernel: ok   \\[mod_0_preset\\] module 0 'testkernel': released file \\[41100000, [0-9a-f]+\\) preset with a5" \
        'testkernel: ok   \[preset_free_0\] free RAM in \[40000000, 7bffffff\]: [0-9]+ sampled bytes hold a5' \
        "${pass_lines[2]}"
    absent 'testkernel: FAIL.*'
}

# No "-mem=": RAM from the firmware's device tree (U-Boot installs one, the
# root task gets it as a module ".fdt" beside the image's four) or from its
# memory map (AAVMF). The kernel checks RAM against what QEMU was given, and
# the tree where there is one.
case_ram-from-firmware() {
    local from="the UEFI memory map" tree=()
    [ "$fw" = uboot ] && from="the firmware's device tree at [0-9a-f]+" &&
        tree=("testkernel: ok   \\[mod_4_fdt\\] module 4 \\.fdt: tree at [0-9a-f]+, [0-9]+ bytes")
    image testkernel "" "-tk_ram=0x40000000:0x40000000 -tk_mods=4 -tk_el=1"
    qemu
    want_status 0
    loader_texts "$from_firmware"
    want 'Qv Bootstrapper' "  RAM from $from" '  RAM: 0000000040000000 - 000000007fffffff: 1048576kB' \
        "${pass_lines[@]:0:2}" "${tree[@]}" "${pass_lines[2]}"
    absent 'testkernel: FAIL.*' 'DT: .*'
}

# 6 GiB (RAM 0x40000000-0x1bfffffff, from the firmware) and the modules
# moved above 4 GiB (-modaddr: 0x40000000 + 0x100000000): the kernel
# checks the descriptors and every module's contents there.
case_high-memory() {
    image testkernel "" "-tk_ram=0x40000000:0x180000000 -tk_mods=4 -tk_el=1" "-modaddr 0x100000000"
    qemu --mem 6144
    want_status 0
    loader_texts "$from_firmware"
    want 'Qv Bootstrapper' '  RAM: 0000000040000000 - 00000001bfffffff: 6291456kB' \
        '  moving module 00 \{ [0-9a-f]+-[0-9a-f]+ \} -> \{ 140000000-[0-9a-f]+ \} \[[0-9]+\]' "${pass_lines[@]}"
    absent 'testkernel: FAIL.*'
}

# The port layer's own boots (constructors, EL1 and EL2, a key, the reset).
case_compressed() {
    # Every module that shrinks stored as an LZ4 frame, decoded where it
    # is placed (tkdata does not shrink and moves as it is); the test
    # kernel checks the programs' segments and the modules' bytes.
    build_extra=(--compress lz4)
    image testkernel "$ram_opts" "$tk_expect -tk_el=1"
    grep -q "tkdata.*does not shrink.*stored as it is" "$dir/qvimage.log" || fail "no note on tkdata: $(cat "$dir/qvimage.log")"
    qemu
    want_status 0
    loader_texts
    want 'Qv Bootstrapper' '  decoding module 00 \{ [0-9a-f]+-[0-9a-f]+ \} -> \{ 41100000-[0-9a-f]+ \} \[[0-9]+\]' \
        '  decoding module 01 .*' '  decoding module 02 .*' '  moving module 03 .*' "${pass_lines[@]}"
    absent 'testkernel: FAIL.*'
}

case_smoke() {
    status=0
    "$root/tests/qemu/smoke.sh" "$qbuild" "$qvimage" >"$dir/transcript" 2>&1 || status=$?
    cp "$dir/transcript" "$dir/console"
    [ $status = 0 ] || fail "smoke.sh: $(grep -a '^FAIL' "$dir/transcript" | head -1)"
}

# ---- the kernel template of docs/kernel-handoff.md --------------------------------------
# Built as the page shows it, booted with nothing but the template kernel and
# a data module; it prints what it received.
template=$qbuild/examples/kernel-template/kernel

# template_image [qvimage build options]: $dir/image.efi
template_image() {
    [ -f "$template" ] || fail "missing $template (make targets)"
    "$qvimage" build --stub "$stub" -o "$dir/image.efi" --platform qemu-virt \
        --build-host ci --build-name ci --build-user ci \
        --loader-cmdline "bootstrap -mem=1G@0x40000000" \
        --kernel "$template" --cmdline "kernel -serial_esc" --module "$mods/tkdata" "$@" \
        >"$dir/qvimage.log" 2>&1 || fail "qvimage build failed: $(tail -1 "$dir/qvimage.log")"
}

# qvrun [qvimage run options]: boots $dir/image.efi with `qvimage run`, as a
# user does; the console in $dir/console, QEMU's status in $status.
qvrun() {
    status=0
    "$qvimage" run "$dir/image.efi" --timeout "$timeout" "$@" </dev/null >"$dir/transcript" 2>"$dir/qemu.log" ||
        status=$?
    tr -d '\r' <"$dir/transcript" >"$dir/console"
}

# want_template EL MODULES FLAGS: the template's report, line by line.
want_template() {
    want "kernel-template: hello, entered at EL 000000000000000$1" \
        'kernel-template: info page at 0000000040201000' \
        "kernel-template: module information block at 00000000[0-9a-f]{8}, modules: 000000000000000$2" \
        'kernel-template: command line: kernel( -serial_esc)?' \
        'kernel-template: root pager entry 0000000000000000, root task entry 0000000000000000' \
        'kernel-template: memory descriptors: 00000000000000[0-9a-f]{2}' \
        "kernel-template: options flags: $3" 'kernel-template: done'
}

# Booted with `qvimage run` as the page tells a reader to, under this
# case's firmware, at EL2 (the default, as on the board) and at EL1.
case_template() {
    template_image
    qvrun --firmware "$fw"
    want_status 0
    loader_texts
    want 'EFI Qv::Bootstrap' '  UEFI memory map: [0-9]+ ranges kept for the firmware' '  Starting kernel kernel at 40200000'
    want_template 2 2 0000000000700002
}

case_template-el1() {
    template_image
    qvrun --firmware "$fw" --el 1
    want_status 0
    loader_texts
    want 'EFI Qv::Bootstrap' '  Starting kernel kernel at 40200000'
    want_template 1 2 0000000000700002
}

# Without firmware: QEMU's -kernel with its own tree, which reaches the
# kernel as the module ".fdt".
case_template-direct() {
    template_image --format arm64-image
    qvrun --direct
    want_status 0
    loader_texts
    want '  Starting kernel kernel at 40200000'
    want_template 2 3 0000000000700002
}

# The same image in qvsim: the kernel is entered at its ELF entry, and the
# report shows the info page and options record the template declares.
case_template-sim() {
    template_image
    status=0
    "$hbuild/tools/qvsim/qvsim" "$dir/image.efi" --platform qemu-virt --report "$dir/report.json" \
        >"$dir/transcript" 2>"$dir/qemu.log" || status=$?
    tr -d '\r' <"$dir/transcript" >"$dir/console"
    want_status 0
    want '  found node 0 kernel info page \(via ELF\) at 0x40201000' \
        '  found node 0 kernel options \(via ELF\) at 0x40202000' '  Starting kernel kernel at 40200000'
    python3 - "$dir/report.json" <<'PY' || fail "report: $(cat "$dir/why")"
import json, sys
r = json.load(open(sys.argv[1]))
why = []
if r["end"] != "kernel" or r["entry"] != "0x40200000": why.append("end %s entry %s" % (r["end"], r["entry"]))
k = r["kip"][0]
if k["address"] != "0x40201000" or k["md_slots"] != 64 or k["platform_name"] != "qemu-virt": why.append("kip %r" % k)
if r["mbi"]["mods_count"] != 2 or k["mbi"] != r["mbi"]["address"]: why.append("mbi %r" % r["mbi"])
o = r["kernel_options"][0]
if o["address"] != "0x40202000" or not o["magic_ok"] or o["version"] != 4: why.append("options %r" % o)
if why:
    open(sys.argv[1].rsplit("/", 1)[0] + "/why", "w").write("; ".join(why))
    sys.exit(1)
PY
}

# The template linked at 0x44000000, where AAVMF keeps boot-services
# memory with 1 GiB: qvimage warns, the loader refuses it under AAVMF with
# "region overlap" and resets after a key, and qvsim with AAVMF's profile
# refuses it the same way.
case_template-at-44000000() {
    local k=$qbuild/examples/kernel-template-44000000/kernel
    [ -f "$k" ] || fail "missing $k (make targets)"
    "$qvimage" build --stub "$stub" -o "$dir/image.efi" --build-host ci --build-name ci --build-user ci \
        --loader-cmdline "bootstrap -mem=1G@0x40000000" --kernel "$k" >"$dir/qvimage.log" 2>&1 ||
        fail "qvimage build failed: $(tail -1 "$dir/qvimage.log")"
    grep -q -F "overlaps [0x44000000, 0x4401ffff], which AAVMF keeps for itself" "$dir/qvimage.log" ||
        fail "qvimage gave no warning: $(cat "$dir/qvimage.log")"
    local refused=('  New region for list regions:'$'\t'' *\[ 44000000, +440002ff\] .* Kern +kernel'
                   '  overlaps with: +'$'\t'' *\[ 44000000, +4401ffff\] .* Arch +efi_boot_services'
                   'region overlap')
    qemu --on 'Key press reboots...' --send 'r'
    want_status 0
    want 'Qv Bootstrapper' "${refused[@]}" 'Rebooting\.'
    absent '  Starting kernel .*'
    status=0
    "$hbuild/tools/qvsim/qvsim" "$dir/image.efi" --firmware aavmf --keys r >"$dir/transcript" 2>"$dir/qemu.log" ||
        status=$?
    tr -d '\r' <"$dir/transcript" >"$dir/console"
    want_status 1
    want 'Qv Bootstrapper' "${refused[@]}" 'Rebooting\.'
}

# The built stubs name their platform: the image takes it without
# --platform, and the other platform's stub is refused (no boot needed).
case_stub-platform() {
    local s32g_stub=${stub%/qemu-virt/qvboot.efi}/s32g/qvboot.efi
    [ -f "$s32g_stub" ] || fail "missing $s32g_stub (make targets)"
    "$qvimage" build --stub "$stub" -o "$dir/image.efi" --kernel "$template" >"$dir/qvimage.log" 2>&1 ||
        fail "qvimage build failed: $(tail -1 "$dir/qvimage.log")"
    [ ! -s "$dir/qvimage.log" ] || fail "qvimage said: $(cat "$dir/qvimage.log")"
    # Not through a pipe into grep -q: with pipefail a writer that grep
    # leaves behind fails the test.
    local inspected
    inspected=$("$qvimage" inspect --json "$dir/image.efi")
    [[ $inspected == *'"qvi:PT": "qemu-virt"'* ]] || fail "the image is not for qemu-virt"
    status=0
    "$qvimage" build --stub "$s32g_stub" --platform qemu-virt -o "$dir/other.efi" --kernel "$template" \
        >"$dir/qvimage.log" 2>&1 || status=$?
    want_status 3
    grep -q -F "is built for s32g, not for qemu-virt" "$dir/qvimage.log" || fail "no message: $(cat "$dir/qvimage.log")"
    [ ! -e "$dir/other.efi" ] || fail "an image was written"
    : >"$dir/console"
}

# ---- Secure Boot ---------------------------------------------------------------------
# Under AAVMF: Debian's Secure Boot firmware, which enrols its test key
# ("snakeoil") in PK, KEK and db. The key ships encrypted; its passphrase is
# the one Debian documents for it (README.Debian of qemu-efi-aarch64). Test
# configuration only: the product carries no key and no passphrase.
# Under U-Boot: keys made by `qvimage keys create` once per run, and an ESP
# made by `qvimage keys enrol-uboot` whose boot.scr enrols them on every
# boot (U-Boot does not read its Secure Boot variables back from
# ubootefi.var: each boot starts in setup mode); distro boot then starts
# the image with Secure Boot enforced.
sb_code=/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd
sb_vars=/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd
sb_key=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key
sb_cert=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem
sb_passphrase=snakeoil

# shared NAME MAKER: $work/shared/NAME, made once by `MAKER DIR` for the
# whole run by whichever case needs it first; the others wait for it.
shared() {
    local d=$work/shared/$1
    mkdir -p "$work/shared"
    (
        flock 9
        if [ ! -e "$d/.done" ]; then
            rm -rf "$d" && mkdir -p "$d" && "$2" "$d" >"$d.log" 2>&1 && touch "$d/.done"
        fi
    ) 9>"$work/shared/$1.lock"
    [ -e "$d/.done" ] || fail "making the shared $1 failed: $(tail -1 "$d.log")"
}

# The U-Boot keys: DIR/keys from qvimage keys create, DIR/esp enrolling them.
make_uboot_keys() {
    "$qvimage" keys create "$1/keys" --subject "qvboot test" && mkdir "$1/esp" &&
        "$qvimage" keys enrol-uboot "$1/keys" "$1/esp"
}

# sb_setup: this case's firmware with Secure Boot ($sb_db_key and
# $sb_db_cert: the enrolled db key), the unsigned image.
sb_setup() {
    local f
    command -v sbverify >/dev/null || fail "no sbverify (Debian package sbsigntool)"
    if [ "$fw" = uboot ]; then
        shared uboot-keys make_uboot_keys
        sb_db_key=$work/shared/uboot-keys/keys/db.key sb_db_cert=$work/shared/uboot-keys/keys/db.pem
        sb_esp=$work/shared/uboot-keys/esp
    else
        for f in "$sb_code" "$sb_vars" "$sb_key" "$sb_cert"; do
            [ -f "$f" ] || fail "missing $f (Debian package qemu-efi-aarch64)"
        done
        mkdir -p "$dir/fw"
        ln -sf "$sb_code" "$dir/fw/AAVMF_CODE.fd"
        ln -sf "$sb_vars" "$dir/fw/AAVMF_VARS.fd"
        sb_db_key=$sb_key sb_db_cert=$sb_cert
    fi
    image testkernel "$ram_opts" "$tk_expect -tk_el=1"
}

# sb_sign KEY CERT [qvimage sign options]: signs $dir/image.efi in place.
sb_sign() {
    local key=$1 cert=$2; shift 2
    QV_SB_PASSPHRASE=$sb_passphrase "$qvimage" sign "$dir/image.efi" --key "$key" --cert "$cert" "$@" \
        >>"$dir/qvimage.log" 2>&1 || fail "qvimage sign failed: $(tail -1 "$dir/qvimage.log")"
    sbverify --cert "$cert" "$dir/image.efi" >>"$dir/qvimage.log" 2>&1 ||
        fail "sbverify does not accept the signed image: $(tail -1 "$dir/qvimage.log")"
}

# sb_sign_db: signed with the enrolled db key.
sb_sign_db() { sb_sign "$sb_db_key" "$sb_db_cert" --passphrase-env QV_SB_PASSPHRASE; }

sb_enrolled=('Secure Boot: enrolling PK' 'Secure Boot: enrolling KEK' 'Secure Boot: enrolling db')

sb_qemu() {
    if [ "$fw" = uboot ]; then
        qemu --esp "$sb_esp" "$@"
    else
        QV_AAVMF_DIR=$dir/fw qemu "$@"
    fi
}

# The firmware refuses the image before any of it runs. AAVMF gives up
# on every boot option, U-Boot's distro boot goes back to its prompt;
# then QEMU is quit from its console (Ctrl-A x).
sb_refused() {
    if [ "$fw" = uboot ]; then
        sb_qemu --on '=> ' --send '\x01x'
        want_status 0
        grep -q 'input(s) never sent' "$dir/qemu.log" && fail "U-Boot never came back to its prompt"
        want "${sb_enrolled[@]}" 'Booting /efi\\boot\\bootaa64\.efi' 'Image not authenticated' \
            'EFI LOAD FAILED: continuing\.\.\.'
        absent 'Secure Boot: enrolling .* failed'
    else
        sb_qemu --on 'Press any key to enter the Boot Manager Menu' --send '\x01x'
        want_status 0
        grep -q 'input(s) never sent' "$dir/qemu.log" && fail "the firmware never gave up on the boot options"
        want 'BdsDxe: failed to load Boot[0-9A-F]{4} ".*" from .*: Access Denied' \
            'BdsDxe: No bootable option or device was found\.'
    fi
    absent 'EFI Qv::Bootstrap' 'Qv Bootstrapper' 'testkernel: .*'
}

# sb_booted: the firmware started the image, the kernel passed.
sb_booted() {
    want_status 0
    [ "$fw" = uboot ] && want "${sb_enrolled[@]}"
    want 'EFI Qv::Bootstrap' 'Qv Bootstrapper' "${pass_lines[@]}"
    absent 'BdsDxe: failed to load .*' 'Image not authenticated' 'Secure Boot: enrolling .* failed' 'testkernel: FAIL.*'
}

# Signed with the enrolled key: the firmware starts it, the kernel passes.
case_sb-signed() {
    sb_setup
    sb_sign_db
    sb_qemu
    sb_booted
}

case_sb-unsigned() {
    sb_setup
    sb_refused
}

# Signed, then one byte in the middle of one module (the data module) changed.
case_sb-changed() {
    sb_setup
    sb_sign_db
    local at
    at=$("$qvimage" inspect --json "$dir/image.efi" | python3 -c '
import json, sys
m = [m for m in json.load(sys.stdin)["modules"] if m["name"].endswith("tkdata")][0]
print(int(m["data_offset"], 16) + m["size"] // 2)') || fail "cannot find the data module in the signed image"
    python3 - "$dir/image.efi" "$at" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0x01]))
PY
    sbverify --cert "$sb_db_cert" "$dir/image.efi" >/dev/null 2>&1 && fail "sbverify accepts the changed image"
    sb_refused
}

# Signed by a key made now, which the firmware's db does not hold.
case_sb-other-key() {
    sb_setup
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=qvboot test key, not enrolled" \
        -keyout "$dir/other.key" -out "$dir/other.pem" >>"$dir/qvimage.log" 2>&1 || fail "openssl req failed"
    sb_sign "$dir/other.key" "$dir/other.pem"
    sb_refused
}

# ---- revocation, and a key in a token --------------------------------------------------
# Under AAVMF, one boot of the test application qvboot-setvar (signed with
# the test key, tests/qemu/setvar) appends to db the certificate of a key
# made inside a SoftHSM token and to dbx the test key's own certificate,
# by KEK-signed updates; the cases boot from copies of the variable store
# it leaves. Under U-Boot, boot.scr enrols a dbx as well.
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
token_pin=123456
token_key='pkcs11:token=qvboot-test;object=db;type=private'
token_cert='pkcs11:token=qvboot-test;object=db;type=cert'
image_security_guid=d719b2cb-3d3a-4596-a3bc-dad00e67656f

# The token, the updates and the variable store after them: DIR/vars.fd,
# DIR/token.pem (the token key's certificate), DIR/token/softhsm2.conf.
make_aavmf_enrolled() {
    local d=$1 t guid
    for t in softhsm2-util pkcs11-tool cert-to-efi-sig-list sign-efi-sig-list sbsign; do
        command -v $t >/dev/null || { echo "no $t (scripts/install-deps.sh)"; return 1; }
    done
    [ -f "$qbuild/qvboot-setvar.efi" ] || { echo "missing $qbuild/qvboot-setvar.efi (make targets)"; return 1; }
    guid=$(cat /proc/sys/kernel/random/uuid)
    mkdir -p "$d/token/store" "$d/esp" "$d/fw" || return 1
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$d/token/store" \
        >"$d/token/softhsm2.conf"
    export SOFTHSM2_CONF=$d/token/softhsm2.conf
    local p11=(pkcs11-tool --module "$softhsm_module" --token-label qvboot-test --login --pin "$token_pin")
    softhsm2-util --init-token --free --label qvboot-test --pin "$token_pin" --so-pin 654321 &&
        "${p11[@]}" --keypairgen --key-type rsa:2048 --label db --id 01 &&
        openssl req -new -x509 -engine pkcs11 -keyform engine -key "$token_key;pin-value=$token_pin" \
            -subj "/CN=qvboot test token db/" -days 2 -outform DER -out "$d/token.cer" &&
        "${p11[@]}" --write-object "$d/token.cer" --type cert --label db --id 01 &&
        openssl x509 -inform DER -in "$d/token.cer" -out "$d/token.pem" &&
        openssl pkey -in "$sb_key" -passin "pass:$sb_passphrase" -out "$d/kek.key" &&
        cert-to-efi-sig-list -g "$guid" "$d/token.pem" "$d/db.esl" &&
        sign-efi-sig-list -a -g "$guid" -k "$d/kek.key" -c "$sb_cert" db "$d/db.esl" "$d/db.auth" &&
        cert-to-efi-sig-list -g "$guid" "$sb_cert" "$d/dbx.esl" &&
        sign-efi-sig-list -a -g "$guid" -k "$d/kek.key" -c "$sb_cert" dbx "$d/dbx.esl" "$d/dbx.auth" &&
        python3 "$root/tests/qemu/setvar_request.py" "$d/esp/setvar.req" \
            "db:$image_security_guid:0x67:$d/db.auth" "dbx:$image_security_guid:0x67:$d/dbx.auth" &&
        sbsign --key "$d/kek.key" --cert "$sb_cert" --output "$d/setvar.efi" "$qbuild/qvboot-setvar.efi" &&
        ln -s "$sb_code" "$d/fw/AAVMF_CODE.fd" && ln -s "$sb_vars" "$d/fw/AAVMF_VARS.fd" || return 1
    "$qvimage" run "$d/setvar.efi" --firmware-dir "$d/fw" --esp "$d/esp" --work-dir "$d/run" --timeout "$timeout" \
        </dev/null >"$d/console" 2>&1 || { echo "the setvar boot failed: $(tr -d '\r' <"$d/console" | tail -1)"; return 1; }
    for t in db dbx; do
        grep -a -q "^setvar: $t: Success" "$d/console" ||
            { echo "setvar: $(grep -a '^setvar:' "$d/console" | tr -d '\r' | tr '\n' ' ')"; return 1; }
    done
    mv "$d/run/vars.fd" "$d/vars.fd" && rm -rf "$d/run"
}

# enrolled_setup: sb_setup with the variable store after the updates.
enrolled_setup() {
    shared aavmf-enrolled make_aavmf_enrolled
    sb_setup
    ln -sf "$work/shared/aavmf-enrolled/vars.fd" "$dir/fw/AAVMF_VARS.fd"
    export SOFTHSM2_CONF=$work/shared/aavmf-enrolled/token/softhsm2.conf
}

# Signed with the db key while dbx holds its certificate (db still does):
# refused. Under U-Boot the dbx update is made here, signed by the KEK of
# the keys qvimage made.
case_sb-revoked() {
    if [ "$fw" = uboot ]; then
        sb_setup
        local k=$dir/keys guid
        cp -r "$work/shared/uboot-keys/keys" "$k" && guid=$(cat "$k/GUID") &&
            cert-to-efi-sig-list -g "$guid" "$k/db.pem" "$k/dbx.esl" >>"$dir/qvimage.log" 2>&1 &&
            sign-efi-sig-list -g "$guid" -k "$k/KEK.key" -c "$k/KEK.pem" dbx "$k/dbx.esl" "$k/dbx.auth" \
                >>"$dir/qvimage.log" 2>&1 || fail "making the dbx update failed: $(tail -1 "$dir/qvimage.log")"
        mkdir "$dir/esp" && "$qvimage" keys enrol-uboot "$k" "$dir/esp" >>"$dir/qvimage.log" 2>&1 ||
            fail "qvimage keys enrol-uboot failed: $(tail -1 "$dir/qvimage.log")"
        sb_esp=$dir/esp
        sb_sign_db
        sb_refused
        want "${sb_enrolled[@]}" 'Secure Boot: enrolling dbx' 'Image not authenticated'
    else
        enrolled_setup
        sb_sign_db
        sb_refused
    fi
}

# Signed with the key inside the token (its certificate from the token as
# well): it boots. A wrong PIN first: refused with its message, never a
# prompt (no terminal, no input), the image untouched.
case_sb-pkcs11() {
    enrolled_setup
    cp "$dir/image.efi" "$dir/unsigned.efi"
    status=0
    QV_TOKEN_PIN=000000 setsid "$qvimage" sign "$dir/image.efi" --key "$token_key" --cert "$token_cert" \
        --passphrase-env QV_TOKEN_PIN </dev/null >"$dir/wrong-pin.log" 2>&1 || status=$?
    want_status 3
    grep -q -F "qvimage: error: cannot log in to the token of '${token_key}': wrong PIN" "$dir/wrong-pin.log" ||
        fail "wrong PIN: $(cat "$dir/wrong-pin.log")"
    cmp -s "$dir/image.efi" "$dir/unsigned.efi" || fail "the image changed after a wrong PIN"
    QV_TOKEN_PIN=$token_pin "$qvimage" sign "$dir/image.efi" --key "$token_key" --cert "$token_cert" \
        --passphrase-env QV_TOKEN_PIN </dev/null >>"$dir/qvimage.log" 2>&1 ||
        fail "qvimage sign with the token failed: $(tail -1 "$dir/qvimage.log")"
    sbverify --cert "$work/shared/aavmf-enrolled/token.pem" "$dir/image.efi" >>"$dir/qvimage.log" 2>&1 ||
        fail "sbverify does not accept the image signed in the token"
    sb_qemu
    sb_booted
}

# ---- measured boot -------------------------------------------------------------------
# A TPM emulator per case (scripts/swtpm.sh); after the boot its PCRs, the
# event log the test kernel printed and qvimage's prediction must agree
# (tests/qemu/tpm_compare.py). The firmware's active banks are all four.
swtpm=$root/scripts/swtpm.sh
tpm_banks=sha1,sha256,sha384,sha512
tpm_pcrs=sha1:9,12+sha256:9,12+sha384:9,12+sha512:9,12
tk_tpm_expect="-tk_ram=0x40000000:0x40000000 -tk_mods=4 -tk_tcglog"

# tpm_start: an emulator for this case's boot; $tpm_args attach it.
tpm_start() {
    local t
    for t in swtpm swtpm_ioctl tpm2_pcrread tpm2_eventlog; do
        command -v $t >/dev/null || fail "no $t (Debian packages swtpm, swtpm-tools, tpm2-tools: scripts/install-deps.sh)"
    done
    trap '"$swtpm" stop "$dir/tpm" 2>/dev/null' EXIT
    "$swtpm" start "$dir/tpm" >>"$dir/qemu.log" 2>&1 || fail "swtpm did not start: $(tail -1 "$dir/qemu.log")"
    readarray -t tpm_args < <("$swtpm" qemu-args "$dir/tpm")
}

# tpm_check: the PCRs read back, the replayed log and the prediction agree.
tpm_check() {
    "$swtpm" pcrs "$dir/tpm" "$tpm_pcrs" >"$dir/pcrs.txt" 2>>"$dir/qemu.log" ||
        fail "reading the PCRs back failed: $(tail -1 "$dir/qemu.log")"
    "$qvimage" pcrs --json --bank "$tpm_banks" "$dir/image.efi" >"$dir/predicted.json" 2>>"$dir/qvimage.log" ||
        fail "qvimage pcrs failed: $(tail -1 "$dir/qvimage.log")"
    python3 "$root/tests/qemu/tpm_compare.py" "$dir/predicted.json" "$dir/pcrs.txt" "$dir/console" \
        "$dir/eventlog.bin" >"$dir/compare.log" || fail "$(head -3 "$dir/compare.log" | tr '\n' ' ')"
}

case_tpm() {
    image testkernel "$ram_opts" "$tk_tpm_expect -tk_el=1"
    tpm_start
    qemu -- "${tpm_args[@]}"
    want_status 0
    loader_texts
    want 'Qv Bootstrapper' "${pass_lines[@]:0:2}" 'testkernel: ok   \[tcglog_module\] one \.tcg_log module \(1\)' "${pass_lines[2]}"
    absent '.*WARNING: TPM.*' 'testkernel: FAIL.*'
    tpm_check
}

# No TPM attached: the boot is as ever, nothing measured and no event log.
case_tpm-absent() {
    image testkernel "$ram_opts" "$tk_expect -tk_el=1"
    qemu
    want_status 0
    loader_texts
    want 'Qv Bootstrapper' "${pass_lines[@]}"
    # (the firmware may say it found no TPM; the loader says nothing)
    absent '.*WARNING: TPM.*' '.*tcg_(log|event).*' 'testkernel: FAIL.*'
}

# The example `make run` boots, unchanged, with a TPM: the loader hands the
# event log over as ".tcg_log", which the test kernel checks without being
# told and without counting it among the image's modules.
case_example-tpm() {
    "$root/scripts/qemu-example-image.sh" "$dir/image.efi" >"$dir/qvimage.log" 2>&1 ||
        fail "the example image: $(tail -1 "$dir/qvimage.log")"
    qvrun --firmware "$fw" --tpm
    want_status 0
    loader_texts
    want 'Qv Bootstrapper' "${pass_lines[@]:0:2}" \
        'testkernel: ok   \[tcglog_records\] event log: [0-9]+ records fill its [0-9]+ bytes' \
        'testkernel: ok   \[mbi_entries\] 5 module entries of the image \(5\), 1 more added by the loader' \
        "${pass_lines[2]}"
    absent 'testkernel: FAIL.*' 'tcglog: .*'
}

# Secure Boot and the TPM together: the signed image is measured as predicted.
case_sb-tpm() {
    sb_setup
    image testkernel "$ram_opts" "$tk_tpm_expect -tk_el=1"
    sb_sign_db
    tpm_start
    sb_qemu -- "${tpm_args[@]}"
    sb_booted
    absent '.*WARNING: TPM.*'
    tpm_check
}

# ---- two slots on one ESP: fallback through the firmware's boot order ----------------
# Slot A is the firmware's first boot entry (Boot000A, \EFI\qvboot\slot-a.efi),
# slot B comes after it: as Boot000B (AAVMF tries the next entry of
# BootOrder when one returns an error) and at the removable-media path
# (U-Boot's boot manager does not go on to the next entry then; its distro
# boot goes on to that path). Both boot from a raw disk image whose one
# partition has type 0xEF, where U-Boot keeps its variables (ubootefi.var;
# AAVMF keeps them in its flash copy). The entries are written once per
# firmware by a small EFI application (tests/qemu/boot_entries), and every
# case starts from a copy of that store.
entries_app=$qbuild/qvboot-boot-entries.efi
tries_guid=c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47   # formats/boot_tries.h

# esp_disk FILE APP-AT-REMOVABLE-PATH: a 32 MiB disk, one FAT partition of
# type 0xEF, always the same identifier and geometry (the entries' device
# paths name them).
esp_disk() {
    rm -f "$1"
    truncate -s 32M "$1"
    printf 'label: dos\nlabel-id: 0x51766230\nstart=2048, type=ef\n' | sfdisk -q "$1" >>"$dir/qvimage.log" 2>&1 &&
        mkfs.vfat --offset=2048 -n QVESP "$1" >>"$dir/qvimage.log" 2>&1 &&
        mmd -i "$1@@1M" ::/EFI ::/EFI/BOOT ::/EFI/qvboot &&
        mcopy -i "$1@@1M" "$2" ::/EFI/BOOT/BOOTAA64.EFI || fail "cannot make the disk $1: $(tail -1 "$dir/qvimage.log")"
}

# esp_put DISK FILE PATH: FILE at PATH on the disk's partition.
esp_put() { mcopy -o -i "$1@@1M" "$2" "::$3" || fail "cannot put $2 at $3"; }

# slot_store: $dir/disk.img (and under AAVMF $dir/vars.fd) with the two
# boot entries, copied from the store made once per firmware.
slot_store() {
    local shared=$work/slot-store.$fw
    command -v sfdisk >/dev/null && command -v mkfs.vfat >/dev/null && command -v mcopy >/dev/null ||
        fail "no sfdisk, mkfs.vfat or mcopy (Debian packages fdisk, dosfstools, mtools)"
    [ -f "$entries_app" ] || fail "missing $entries_app (make targets)"
    (
        flock 9
        [ -f "$shared/done" ] && exit 0
        rm -rf "$shared"
        mkdir -p "$shared"
        esp_disk "$shared/disk.img" "$entries_app"
        status=0
        "$boot" --firmware "$fw" --timeout "$timeout" --transcript "$shared/transcript" --vars "$shared/vars.fd" \
            --disk "$shared/disk.img" "$entries_app" 2>"$shared/qemu.log" || status=$?
        want_status 0
        grep -a -q 'boot-entries: written' "$shared/transcript" ||
            fail "the boot entries were not written: $(tr -d '\r' <"$shared/transcript" | grep -a 'boot-entries' | tail -1)"
        touch "$shared/done"
    ) 9>"$shared.lock" || fail "$(cat "$dir/failure" 2>/dev/null || echo 'the boot entries were not written')"
    cp "$shared/disk.img" "$dir/disk.img"
    [ "$fw" = uboot ] || cp "$shared/vars.fd" "$dir/vars.fd"
}

# slot_image NAME KERNEL LOADER-OPTIONS KERNEL-OPTIONS: $dir/NAME.efi
slot_image() {
    local name=$1; shift
    image "$@"
    mv "$dir/image.efi" "$dir/$name.efi"
}

# slot_boot [qemu-boot options]: one boot of $dir/disk.img with this case's
# store; its console in $dir/console.
slot_boot() {
    cp "$dir/b.efi" "$dir/image.efi"   # (qvimage run checks an image; the disk is what boots)
    qemu --vars "$dir/vars.fd" --disk "$dir/disk.img" "$@"
}

slot_disk() {   # A and B on the disk
    esp_put "$dir/disk.img" "$dir/a.efi" /EFI/qvboot/slot-a.efi
    esp_put "$dir/disk.img" "$dir/b.efi" /EFI/qvboot/slot-b.efi
    esp_put "$dir/disk.img" "$dir/b.efi" /EFI/BOOT/BOOTAA64.EFI
}

# How the firmware went on from slot A to slot B, and B's kernel passed.
want_fallback() {
    if [ "$fw" = uboot ]; then
        want "$@" 'Returning to the firmware\.' '## Application failed, r = 1' "## $1" \
            'Booting /efi\\boot\\bootaa64\.efi' 'Qv Bootstrapper' "${pass_lines[@]}"
    else
        want "$@" 'Returning to the firmware\.' 'BdsDxe: failed to start Boot000A "qvboot slot A" from .*: Load Error' \
            'BdsDxe: starting Boot000B "qvboot slot B" from .*' 'Qv Bootstrapper' "${pass_lines[@]}"
    fi
}

# Slot A's kernel needs EL2 and the firmware runs at EL1: A is refused and,
# with -onfail=exit, returns to the firmware at once; B boots, no key pressed.
case_fallback-onfail() {
    slot_image a testkernel-hyp "$ram_opts -onfail=exit -slot=a" "$tk_expect"
    slot_image b testkernel "$ram_opts -slot=b" "$tk_expect -tk_el=1"
    slot_store
    slot_disk
    slot_boot
    want_status 0
    want_fallback 'Kernel requires EL2 \(virtualization\) but running in EL1\.'
    absent $'\e\\[1mKey press reboots\\.\\.\\.\e\\[m' 'testkernel: FAIL.*'
}

# Slot A with -tries=2, whose kernel never marks success: A, A, then A is
# refused and B boots; once the count is reset (what the booted system does
# when it has come up), A boots again. U-Boot resets it from its own
# console (env set -e), AAVMF's store is changed from the host.
case_fallback-tries() {
    slot_image a testkernel "$ram_opts -tries=2 -slot=a" "$tk_expect -tk_el=1"
    slot_image b testkernel "$ram_opts -slot=b" "$tk_expect -tk_el=1"
    slot_store
    slot_disk
    local n
    for n in 1 2; do
        slot_boot
        want_status 0
        want 'Qv Bootstrapper' "  Slot a: try $n of 2" "${pass_lines[@]}"
    done
    slot_boot
    want_status 0
    want_fallback 'slot a: 2 tries used, not booting it'
    absent '  Slot a: try .*'
    if [ "$fw" = uboot ]; then
        slot_boot --on 'Hit any key to stop autoboot' --send ' ' \
            --on '=> ' --send "env set -e -guid $tries_guid QvbootTries-a\\r" --on '=> ' --send 'boot\r'
        grep -q 'input(s) never sent' "$dir/qemu.log" && fail "U-Boot's prompt never came"
    else
        python3 "$root/tests/qemu/tries_variable.py" delete "$dir/vars.fd" a >>"$dir/qemu.log" 2>&1 ||
            fail "cannot reset the count: $(tail -1 "$dir/qemu.log")"
        slot_boot
    fi
    want_status 0
    want 'Qv Bootstrapper' '  Slot a: try 1 of 2' "${pass_lines[@]}"
}

# ---- running --------------------------------------------------------------------------

# stalled DIR: the failed attempt in DIR ended in a stalled boot (the
# summary of qemu_expect.py, in qemu.log or, for smoke.sh, in the
# transcript) and its console shows nothing wrong: no failing check of the
# test kernel, no fatal-error prompt unless the case waited for that prompt.
stalled() {
    local d=$1
    # grep reads both files itself: after "cat | grep -q" the cat that grep
    # left behind (SIGPIPE) would fail the pipeline under pipefail.
    grep -a -q -F 'qemu-boot: timed out (stalled:' "$d/qemu.log" "$d/transcript" 2>/dev/null || return 1
    grep -a -q -E -x 'testkernel: FAIL.*' "$d/console" 2>/dev/null && return 1
    if grep -a -q -F 'Key press reboots...' "$d/console" 2>/dev/null; then
        grep -a -q -F 'Key press reboots...' "$d/prompts" 2>/dev/null || return 1
    fi
    return 0
}

# run_case NAME, in a subshell: the verdict (0 or 1) goes to the case's
# file "verdict" as well as the exit status. The report reads the file:
# on a busy machine the pids wrap, a later case may be given the pid of
# one that has ended, and "wait PID" then reports the later case's status.
run_case() {
    local name=$1
    fw=${name#*@}
    dir=$work/$name
    mkdir -p "$dir"
    local t0=$SECONDS
    ( "case_${name%@*}" && check_ids ) && rc=0 || rc=1
    if [ $rc = 1 ] && stalled "$dir"; then
        mv "$dir" "$work/$name.stalled"
        mkdir -p "$dir"
        touch "$dir/retried"
        ( "case_${name%@*}" && check_ids ) && rc=0 || rc=1
    fi
    echo "$((SECONDS - t0))" >"$dir/seconds"
    echo "$rc" >"$dir/verdict.tmp" && mv "$dir/verdict.tmp" "$dir/verdict"
    return $rc
}

for c in "${cases[@]}"; do
    known=""
    for k in "${all_cases[@]}"; do [ "$k" = "$c" ] && known=1; done
    [ -n "$known" ] || { echo "qemu suite: no case '$c' (cases: ${all_cases[*]})" >&2; exit 2; }
done

start=$SECONDS
pids=()
for c in "${cases[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    run_case "$c" &
    pids+=($!)
done

passed=0 failed=0
for i in "${!cases[@]}"; do
    c=${cases[$i]}
    d=$work/$c
    # Until its verdict is there (a wait on its pid may end with another
    # case's), or no case runs any more.
    wait "${pids[$i]}" 2>/dev/null
    while [ ! -f "$d/verdict" ] && [ -n "$(jobs -rp)" ]; do wait -n 2>/dev/null; done
    ok=0
    [ "$(cat "$d/verdict" 2>/dev/null)" = 0 ] && ok=1
    retried=""
    [ -f "$d/retried" ] && retried=", retried after a stall"
    if [ -n "$retried" ]; then
        mkdir -p "$artifacts"
        for f in transcript qemu.log qvimage.log; do
            [ -f "$work/$c.stalled/$f" ] && cp "$work/$c.stalled/$f" "$artifacts/$c.stalled.$f"
        done
    fi
    if [ $ok = 1 ]; then
        passed=$((passed + 1))
        echo "ok   qemu-$c ($(cat "$d/seconds") s$retried)"
    else
        failed=$((failed + 1))
        mkdir -p "$artifacts"
        for f in transcript qemu.log qvimage.log; do
            [ -f "$d/$f" ] && cp "$d/$f" "$artifacts/$c.$f"
        done
        reason=$(cat "$d/failure" 2>/dev/null) || reason="no reason recorded"
        [ -f "$d/verdict" ] || reason="the case ended without a verdict (killed?)"
        echo "FAIL qemu-$c: $reason$retried" \
             "(transcript: $artifacts/$c.transcript)"
    fi
done
echo "qemu suite: $((SECONDS - start)) s"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
