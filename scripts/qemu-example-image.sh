#!/bin/bash
# Builds the example system for QEMU's virt machine, the image `make run`
# boots: the test kernel, root pager, root task and two data modules, from
# the built loader stub and test kernel.
#
#   scripts/qemu-example-image.sh OUT.efi [BUILD OPTIONS]   (after `make host targets`)
#
# Further options go to qvimage build (--compress lz4: the compressed example).
#
# Exit status: qvimage's (3 when a build output is missing).
set -u
[ $# -ge 1 ] || { echo "usage: $0 OUT.efi [BUILD OPTIONS]" >&2; exit 2; }
out=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
qbuild=${QV_QEMU_BUILD:-$root/build/qemu-virt}
qvimage=${QV_HOST_BUILD:-$root/build/host}/tools/qvimage/qvimage
mods=$qbuild/testkernel/modules
for f in "$qvimage" "$qbuild/qvboot.efi" "$mods/testkernel" "$mods/tkblob"; do
  [ -f "$f" ] || { echo "missing $f (make host targets)" >&2; exit 3; }
done
exec "$qvimage" build --stub "$qbuild/qvboot.efi" -o "$out" --platform qemu-virt "$@" \
  --loader-cmdline "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000" \
  --kernel "$mods/testkernel" --cmdline "testkernel -serial_esc -tk_ram=0x40000000:0x40000000 -tk_mods=5" \
  --pager "$mods/rootpager" \
  --roottask "$mods/roottask" --cmdline "roottask rom/tkdata rom/tkblob" \
  --module "$mods/tkdata" --name rom/tkdata --module "$mods/tkblob" --name rom/tkblob
