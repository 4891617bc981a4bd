#!/bin/bash
# A TPM emulator (swtpm) for one QEMU boot, and the PCRs it holds afterwards.
#
#   swtpm.sh start DIR       start a TPM 2.0 with its state in DIR (absolute
#                            or relative; made if missing) for QEMU to attach
#   swtpm.sh qemu-args DIR   the QEMU options that attach it, one per line
#                            (a TIS interface on the system bus: what AAVMF
#                            and U-Boot find on the virt machine)
#   swtpm.sh pcrs DIR SEL    after QEMU has ended: the PCRs of SEL (as
#                            tpm2_pcrread takes it, "sha256:9,12+sha1:9"),
#                            one "BANK INDEX HEX" line each (hex lower case)
#   swtpm.sh stop DIR        stop the emulator of DIR, if one still runs
#
# QEMU talks to the emulator over its control socket only. The PCRs survive
# the end of QEMU (semihosting exit sends no TPM2_Shutdown, which would
# clear them): "pcrs" saves the volatile state, stops the emulator, starts
# it again as a plain server on the saved state (not needing the start-up
# command) and reads it with tpm2_pcrread. Only the processes started here
# are stopped, by the process ids in DIR.
set -euo pipefail

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

need() {
    command -v "$1" >/dev/null || { echo "swtpm.sh: no $1 (Debian package $2)" >&2; exit 3; }
}

# gone PID: the process has ended (a daemon's end is reaped by whoever
# adopted it, which may take a while: an ended process waiting for that
# counts as gone).
gone() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# stop_pid FILE: ends the process whose id FILE holds, and waits for it.
stop_pid() {
    local f=$1 pid
    # The emulator removes the file itself when it ends.
    pid=$(cat "$f" 2>/dev/null) || return 0
    rm -f "$f"
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do gone "$pid" && return 0; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
}

# wait_socket PATH: the emulator has made its socket.
wait_socket() {
    for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.02; done
    echo "swtpm.sh: no socket $1 after 2 s" >&2
    exit 1
}

case $cmd in
    start)
        need swtpm swtpm
        stop_pid "$dir/pid"
        rm -f "$dir/ctrl"
        swtpm socket --tpm2 --tpmstate dir="$dir" --ctrl type=unixio,path="$dir/ctrl" \
            --daemon --pid file="$dir/pid" --log file="$dir/swtpm.log"
        wait_socket "$dir/ctrl"
        ;;
    qemu-args)
        printf '%s\n' -chardev "socket,id=chrtpm,path=$dir/ctrl" -tpmdev emulator,id=tpm0,chardev=chrtpm \
            -device tpm-tis-device,tpmdev=tpm0
        ;;
    pcrs)
        [ $# -eq 3 ] || usage
        need swtpm_ioctl swtpm-tools
        need tpm2_pcrread tpm2-tools
        [ -S "$dir/ctrl" ] || { echo "swtpm.sh: no emulator started in $dir" >&2; exit 1; }
        swtpm_ioctl --unix "$dir/ctrl" -v >/dev/null
        swtpm_ioctl --unix "$dir/ctrl" -s >/dev/null
        stop_pid "$dir/pid"
        rm -f "$dir/data" "$dir/data.ctrl"
        swtpm socket --tpm2 --tpmstate dir="$dir" --server type=unixio,path="$dir/data" \
            --ctrl type=unixio,path="$dir/data.ctrl" --flags not-need-init \
            --daemon --pid file="$dir/pid.read" --log file="$dir/swtpm-read.log"
        wait_socket "$dir/data"
        status=0
        tpm2_pcrread -T "swtpm:path=$dir/data" "$3" >"$dir/pcrread.yaml" 2>"$dir/pcrread.err" || status=$?
        swtpm_ioctl --unix "$dir/data.ctrl" -s >/dev/null 2>&1 || true
        stop_pid "$dir/pid.read"
        [ $status = 0 ] || { cat "$dir/pcrread.err" >&2; exit 1; }
        # "  sha256:" then "    9 : 0xHEX" (or "    12: 0xHEX") lines.
        sed -n -E -e 's/^  ([a-z0-9]+):$/bank \1/p' -e 's/^ +([0-9]+) *: *0x([0-9A-Fa-f]+)$/pcr \1 \2/p' \
            "$dir/pcrread.yaml" | awk '$1 == "bank" { bank = $2; next } { print bank, $2, tolower($3) }'
        ;;
    stop)
        stop_pid "$dir/pid"
        stop_pid "$dir/pid.read"
        ;;
    *) usage ;;
esac
