#!/bin/bash
# Boots an EFI application in QEMU's virt machine under AAVMF or U-Boot.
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
aavmf=${QV_AAVMF_DIR:-/usr/share/AAVMF}
uboot=${QV_UBOOT:-/usr/lib/u-boot/qemu_arm64/u-boot.bin}
firmware=aavmf
machine=virt cpu=cortex-a57 mem=1024 timeout=60 transcript="" echo=""
expect_args=()
qemu_extra=()

usage() { sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

app=""
while [ $# -gt 0 ]; do
    case $1 in
        --firmware) firmware=$2; shift ;;
        --el2) machine=virt,virtualization=on ;;
        --timeout) timeout=$2; shift ;;
        --on) expect_args+=(--on "$2"); shift ;;
        --send) expect_args+=(--send "$2"); shift ;;
        --transcript) transcript=$2; shift ;;
        --echo) echo=--echo ;;
        --cpu) cpu=$2; shift ;;
        --mem) mem=$2; shift ;;
        -h|--help) usage ;;
        --) shift; qemu_extra=("$@"); break ;;
        -*) echo "qemu-boot: unknown option $1" >&2; usage ;;
        *) [ -z "$app" ] || usage; app=$1 ;;
    esac
    shift
done
[ -n "$app" ] || usage
[ -f "$app" ] || { echo "qemu-boot: no such file: $app" >&2; exit 2; }
case $firmware in
    aavmf)
        for f in "$aavmf/AAVMF_CODE.fd" "$aavmf/AAVMF_VARS.fd"; do
            [ -f "$f" ] || { echo "qemu-boot: missing $f (Debian package qemu-efi-aarch64)" >&2; exit 2; }
        done ;;
    uboot)
        [ -f "$uboot" ] || { echo "qemu-boot: missing $uboot (Debian package u-boot-qemu)" >&2; exit 2; } ;;
    *) echo "qemu-boot: unknown firmware '$firmware' (aavmf or uboot)" >&2; usage ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qemu-boot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

firmware_args=()
if [ "$firmware" = aavmf ]; then
    # The pflash devices of virt are 64 MiB each; the firmware file is smaller.
    cp "$aavmf/AAVMF_CODE.fd" "$tmp/code.fd"
    truncate -s 64M "$tmp/code.fd"
    cp "$aavmf/AAVMF_VARS.fd" "$tmp/vars.fd"
    truncate -s 64M "$tmp/vars.fd"
    firmware_args=(-drive if=pflash,format=raw,readonly=on,file="$tmp/code.fd"
                   -drive if=pflash,format=raw,file="$tmp/vars.fd")
else
    # U-Boot runs from QEMU's boot ROM; its environment flash stays empty.
    firmware_args=(-bios "$uboot")
fi
mkdir -p "$tmp/esp/EFI/BOOT"
cp "$app" "$tmp/esp/EFI/BOOT/BOOTAA64.EFI"

status=0
python3 "$here/qemu_expect.py" --transcript "${transcript:-$tmp/transcript}" \
    --timeout "$timeout" --idle-send '\x01z' --idle-seconds 2 --stall-seconds 20 $echo "${expect_args[@]}" -- \
    qemu-system-aarch64 -M "$machine" -cpu "$cpu" -m "$mem" -icount shift=auto \
        -nographic -net none -no-reboot -semihosting \
        "${firmware_args[@]}" \
        -drive file=fat:rw:"$tmp/esp",format=raw,if=virtio \
        "${qemu_extra[@]}" || status=$?
exit $status
