#!/bin/bash
# Boots an EFI application in QEMU's virt machine under AAVMF or U-Boot,
# with the QEMU command of `qvimage run` (QVIMAGE, default the host
# build's), under a console driver that can answer prompts and keeps QEMU
# awake.
#
#   qemu-boot.sh [options] APP.efi [-- extra QEMU arguments]
#
#   --firmware aavmf|uboot
#                      AAVMF from pflash (default; QV_AAVMF_DIR overrides
#                      /usr/share/AAVMF) or U-Boot's UEFI started with
#                      -bios (QV_UBOOT overrides
#                      /usr/lib/u-boot/qemu_arm64/u-boot.bin), which boots
#                      the removable-media path of the disk by itself
#   --el2              run the firmware and the application at EL2
#                      (virt,virtualization=on); otherwise EL1
#   --timeout S        stop QEMU after S seconds (default 60): status 124
#   --on TEXT --send BYTES
#                      once TEXT has appeared on the serial console, send
#                      BYTES (Python escapes: "\r", "\x1b"); repeatable,
#                      fired in order
#   --transcript FILE  keep the console transcript (default: discarded)
#   --echo             also show the console while it runs
#   --cpu NAME, --mem MIB   (default cortex-a57, 1024)
#   --vars FILE        AAVMF: the variable store, kept in FILE across boots
#                      (the firmware's empty store the first time)
#   --disk FILE        boot from this raw disk image instead (its EFI
#                      system partition; U-Boot keeps its variables there)
#   --esp DIR          put a copy of DIR's files on the FAT drive as well
#
# The application is started from a FAT drive as EFI/BOOT/BOOTAA64.EFI.
# QEMU runs with -no-reboot (a reset ends it) and -semihosting (a test
# kernel ends it with a status); its exit status is this script's status.
# Everything temporary lives in one directory, removed at the end.
#
# Stalls: now and then QEMU's CPU sits idle in the firmware waiting for a
# timer interrupt that is not delivered until something wakes QEMU's main
# loop (any byte on its standard input does); about 1 boot in 60 with 15
# side by side. With -icount shift=auto the guest's clock follows its
# instruction count and the CPU thread wakes itself for the timer: no stall
# in 480 such boots. The keepalive stays as a second line: whenever the
# console has been quiet for 2 s, Ctrl-A z goes to QEMU; the console
# multiplexer takes Ctrl-A as its escape and has no command z, so the pair
# wakes QEMU and never reaches the guest. A boot that times out after 20 s
# without output is reported as "stalled" in the summary on standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
qvimage=${QVIMAGE:-${QV_HOST_BUILD:-$root/build/host}/tools/qvimage/qvimage}
firmware=aavmf
run_opts=()
cpu=cortex-a57 mem=1024 timeout=60 transcript="" echo="" vars="" disk="" el=1
expect_args=()
qemu_extra=()

usage() { sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

app=""
while [ $# -gt 0 ]; do
    case $1 in
        --firmware) firmware=$2; shift ;;
        --el2) el=2 ;;
        --timeout) timeout=$2; shift ;;
        --on) expect_args+=(--on "$2"); shift ;;
        --send) expect_args+=(--send "$2"); shift ;;
        --transcript) transcript=$2; shift ;;
        --echo) echo=--echo ;;
        --cpu) cpu=$2; shift ;;
        --mem) mem=$2; shift ;;
        --vars) vars=$2; shift ;;
        --disk) disk=$2; shift ;;
        --esp) run_opts+=(--esp "$2"); shift ;;
        -h|--help) usage ;;
        --) shift; qemu_extra=("$@"); break ;;
        -*) echo "qemu-boot: unknown option $1" >&2; usage ;;
        *) [ -z "$app" ] || usage; app=$1 ;;
    esac
    shift
done
[ -n "$app" ] || usage
[ -f "$app" ] || { echo "qemu-boot: no such file: $app" >&2; exit 2; }
[ -x "$qvimage" ] || { echo "qemu-boot: no qvimage at $qvimage (make host)" >&2; exit 2; }
case $firmware in
    aavmf) [ -z "${QV_AAVMF_DIR:-}" ] || run_opts+=(--firmware-dir "$QV_AAVMF_DIR") ;;
    uboot)
        # qvimage run takes the folder of u-boot.bin.
        if [ -n "${QV_UBOOT:-}" ]; then
            [ "$(basename "$QV_UBOOT")" = u-boot.bin ] ||
                { echo "qemu-boot: QV_UBOOT must name a file u-boot.bin" >&2; exit 2; }
            run_opts+=(--firmware-dir "$(dirname "$QV_UBOOT")")
        fi ;;
    *) echo "qemu-boot: unknown firmware '$firmware' (aavmf or uboot)" >&2; usage ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qemu-boot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# qvimage prepares the firmware copies and the FAT drive in $tmp and prints
# the command, every argument shell-quoted.
cmd=$("$qvimage" run "$app" --firmware "$firmware" --el "$el" --work-dir "$tmp" --print-command --cpu "$cpu" --mem "$mem" \
      "${run_opts[@]}" -- "${qemu_extra[@]}") || { echo "qemu-boot: qvimage run could not prepare the boot" >&2; exit 2; }
eval "qemu_cmd=($cmd)"
# A kept variable store or a disk of the caller's in place of the fresh
# ones qvimage prepared.
if [ -n "$vars" ] && [ -e "$tmp/vars.fd" ] && [ ! -e "$vars" ]; then cp "$tmp/vars.fd" "$vars"; fi
for i in "${!qemu_cmd[@]}"; do
    case ${qemu_cmd[$i]} in
        if=pflash,format=raw,file="$tmp/vars.fd") [ -z "$vars" ] || qemu_cmd[$i]="if=pflash,format=raw,file=$vars" ;;
        file=fat:rw:*) [ -z "$disk" ] || qemu_cmd[$i]="file=$disk,format=raw,if=virtio" ;;
    esac
done

status=0
python3 "$here/qemu_expect.py" --transcript "${transcript:-$tmp/transcript}" \
    --timeout "$timeout" --idle-send '\x01z' --idle-seconds 2 --stall-seconds 20 $echo "${expect_args[@]}" -- \
    "${qemu_cmd[@]}" || status=$?
exit $status
