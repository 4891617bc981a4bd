#!/bin/bash
# End-to-end boots of the loader with the test kernel in QEMU under AAVMF.
# Each case builds its own boot image, boots it with a timeout and checks
# the serial transcript and QEMU's exit status (the test kernel ends QEMU
# through semihosting: 0 for PASS; a reset through the firmware ends it
# with 0 as well, since QEMU runs with -no-reboot).
#
#   tests/qemu/run.sh [-j JOBS] [CASE...]      default: every case, JOBS = cores
#
# One line per case, then "N passed, N failed". The transcripts of failed
# cases are kept in build/qemu-artifacts/ (QV_QEMU_ARTIFACTS overrides).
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

all_cases=(el1 el2-hyp el1-hyp-refused wait noserial presetmem smoke)
jobs=$(nproc)
cases=()
while [ $# -gt 0 ]; do
    case $1 in
        -j) jobs=$2; shift ;;
        -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) cases+=("$1") ;;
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

# image KERNEL LOADER-CMDLINE KERNEL-CMDLINE-OPTIONS: $dir/image.efi
image() {
    local kernel=$1 loader=$2 kopts=$3
    "$qvimage" build --stub "$stub" -o "$dir/image.efi" --platform qemu-virt \
        --build-host ci --build-name ci --build-user ci \
        --loader-cmdline "bootstrap -modaddr 0x01100000 $loader" \
        --kernel "$mods/$kernel" --cmdline "$kernel -serial_esc $kopts" \
        --pager "$mods/rootpager" --roottask "$mods/roottask" --cmdline "roottask rom/tkdata" \
        --module "$mods/tkdata" >"$dir/qvimage.log" 2>&1 || fail "qvimage build failed: $(tail -1 "$dir/qvimage.log")"
}

# qemu [qemu-boot options]: boots $dir/image.efi, transcript in $dir/transcript
# (carriage returns removed: $dir/console); QEMU's status in $status.
qemu() {
    status=0
    "$boot" --timeout "$timeout" --transcript "$dir/transcript" "$@" "$dir/image.efi" 2>"$dir/qemu.log" || status=$?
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

pass_lines=('  Starting kernel testkernel(-hyp)? at 40200000' 'testkernel: started' 'testkernel: PASS \([0-9]+ checks\)')

# ---- the cases ----------------------------------------------------------------------

case_el1() {
    image testkernel "$ram_opts" "$tk_expect -tk_el=1"
    qemu
    want_status 0
    want 'EFI Qv::Bootstrap' 'Qv Bootstrapper' '  UEFI memory map: [0-9]+ ranges kept for the firmware' "${pass_lines[@]}"
    absent 'testkernel: FAIL.*'
}

case_el2-hyp() {
    image testkernel-hyp "$ram_opts" "$tk_expect -tk_el=2"
    qemu --el2
    want_status 0
    want 'Qv Bootstrapper' "${pass_lines[@]:0:2}" \
        'testkernel: ok   kernel announcing arm:hyp entered at EL2 \(EL2\)' "${pass_lines[2]}"
    absent 'testkernel: FAIL.*'
}

# The kernel needs EL2, the firmware runs at EL1: refused, a key, the reset.
case_el1-hyp-refused() {
    image testkernel-hyp "$ram_opts" "$tk_expect"
    qemu --on 'Key press reboots...' --send 'r'
    want_status 0
    grep -q 'input(s) never sent' "$dir/qemu.log" && fail "the key was never asked for"
    want 'Qv Bootstrapper' 'Kernel requires EL2 \(virtualization\) but running in EL1\.' '' \
        $'\e\\[1mKey press reboots\\.\\.\\.\e\\[m' 'Rebooting\.' ''
    absent 'testkernel: started' '  Starting kernel .*'
}

case_wait() {
    image testkernel "$ram_opts -wait" "$tk_expect"
    qemu --on 'waiting for key input to continue...' --send 'w'
    want_status 0
    grep -q 'input(s) never sent' "$dir/qemu.log" && fail "the loader never waited"
    want '' 'Qv Bootstrapper is waiting for key input to continue\.\.\.' '    \.\.\.going on\.' 'Qv Bootstrapper' \
        "${pass_lines[@]}"
}

# The loader prints nothing after the option is read; the kernel reports.
case_noserial() {
    image testkernel "$ram_opts -noserial" "$tk_expect -tk_loader_noserial"
    qemu
    want_status 0
    want 'EFI Qv::Bootstrap' 'testkernel: started' "${pass_lines[2]}"
    python3 - "$dir/console" <<'PY' || fail "the loader printed after -noserial: $(cat "$dir/why")"
import sys
text = open(sys.argv[1], encoding="latin-1").read()
between = text.split("EFI Qv::Bootstrap\n", 1)[1].split("testkernel: started", 1)[0]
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
    want 'Presetting memory +40001000 - +401fffff to .0xa5.' 'Presetting memory +402[0-9a-f]{5} - +405fffff to .0xa5.' \
        "${pass_lines[@]:0:2}" \
        "testkernel: ok   module 0 'testkernel': released file \\[41100000, [0-9a-f]+\\) preset with a5" \
        'testkernel: ok   free RAM in \[40000000, 7bffffff\]: [0-9]+ sampled bytes hold a5' \
        "${pass_lines[2]}"
    absent 'testkernel: FAIL.*'
}

# The port layer's own boots (constructors, EL1 and EL2, a key, the reset).
case_smoke() {
    status=0
    "$root/tests/qemu/smoke.sh" "$qbuild" "$qvimage" >"$dir/transcript" 2>&1 || status=$?
    cp "$dir/transcript" "$dir/console"
    [ $status = 0 ] || fail "smoke.sh: $(grep -a '^FAIL' "$dir/transcript" | head -1)"
}

# ---- running --------------------------------------------------------------------------

run_case() {   # in a subshell: its exit status is the verdict
    local name=$1
    dir=$work/$name
    mkdir -p "$dir"
    local t0=$SECONDS
    ( "case_$name" ) && rc=0 || rc=1
    echo "$((SECONDS - t0))" >"$dir/seconds"
    return $rc
}

for c in "${cases[@]}"; do
    declare -F "case_$c" >/dev/null || { echo "qemu suite: no case '$c' (cases: ${all_cases[*]})" >&2; exit 2; }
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
    if wait "${pids[$i]}"; then
        passed=$((passed + 1))
        echo "ok   qemu-$c ($(cat "$d/seconds") s)"
    else
        failed=$((failed + 1))
        mkdir -p "$artifacts"
        for f in transcript qemu.log qvimage.log; do
            [ -f "$d/$f" ] && cp "$d/$f" "$artifacts/$c.$f"
        done
        echo "FAIL qemu-$c: $(cat "$d/failure" 2>/dev/null || echo 'no reason recorded') (transcript: $artifacts/$c.transcript)"
    fi
done
echo "qemu suite: $((SECONDS - start)) s"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
