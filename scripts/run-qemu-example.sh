#!/bin/bash
# The example system on QEMU's virt machine under AAVMF (or, with
# FIRMWARE=uboot, under U-Boot's UEFI): builds the boot
# image for qemu-virt (test kernel, root pager, root task and two further
# modules) from the built loader and test kernel, boots it, shows the
# loader's log and the test kernel's checks as they come, and ends with a
# one-line verdict. Exit status: QEMU's (0: the test kernel passed).
#
#   scripts/run-qemu-example.sh      (after `make host targets`; `make run` does both)
#   FIRMWARE=uboot scripts/run-qemu-example.sh      (`make run FIRMWARE=uboot`)
set -u
firmware=${FIRMWARE:-aavmf}
case $firmware in
  aavmf) firmware_name=AAVMF ;;
  uboot) firmware_name="U-Boot's UEFI" ;;
  *) echo "run-example: FAIL: FIRMWARE=$firmware: aavmf or uboot"; exit 3 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
qbuild=${QV_QEMU_BUILD:-$root/build/qemu-virt}
out=$qbuild/example
mkdir -p "$out"
why=$("$root/scripts/qemu-example-image.sh" "$out/example.efi" 2>&1 >/dev/null) || {
  echo "run-example: FAIL: qvimage could not build $out/example.efi${why:+: ${why##*$'\n'}}"; exit 3; }
echo "run-example: booting $out/example.efi in QEMU (virt, cortex-a57, 1 GiB) under $firmware_name"
status=0
"$root/scripts/qemu-boot.sh" --firmware "$firmware" --echo --timeout 120 --transcript "$out/transcript.txt" "$out/example.efi" || status=$?
verdict=$(tr -d '\r' <"$out/transcript.txt" | grep -a -o 'testkernel: \(PASS\|FAIL\) .*' | tail -1)
echo
if [ $status = 0 ] && [ -n "$verdict" ]; then
  echo "run-example: PASS: the loader started the kernel, and it reports ${verdict#testkernel: }"
elif [ $status = 124 ]; then
  echo "run-example: FAIL: no verdict within 120 s (transcript: $out/transcript.txt)"
else
  echo "run-example: FAIL: ${verdict:-no verdict from the test kernel} (QEMU status $status, transcript: $out/transcript.txt)"
fi
exit $status
