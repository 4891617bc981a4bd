#!/bin/bash
# Instructions the loader executes for one boot in qvsim (callgrind, counted
# from the direct entry on: qvsim's own image loading is left out), split
# into copying/filling, the simulated machine and the loader's own work;
# for the example image and for generated images with more modules or more
# module data. Prints one line per image: "name total copy sim other".
#
#   bench/boot_bench.sh BUILD_DIR WORK_DIR
set -eu
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
ex=$build/example
src=$ex/src
qvimage=$build/tools/qvimage/qvimage
backend=$build/tools/libexec/qvboot/qvsim-s32g
mkdir -p "$work"

# Same image from the same inputs: fixed build identity and date.
export SOURCE_DATE_EPOCH=1700000000
ident=(--build-host bench --build-name bench --build-user bench)
programs=(--stub "$src/stub.efi" --kernel "$src/modules/orvane" --cmdline "orvane -serial_esc"
          --pager "$src/modules/vigil0" --roottask "$src/modules/rootsvc" --cmdline "rootsvc rom/runner")

# make_modules DIR COUNT SIZE: COUNT files of SIZE bytes with distinct content.
make_modules() {
  mkdir -p "$1"
  local i
  for ((i = 0; i < $2; i++)); do
    [ -f "$1/m$i" ] || head -c "$3" /dev/urandom >"$1/m$i"
  done
}

# image NAME COUNT SIZE: the example's three programs and COUNT modules of SIZE bytes
# (more than the loader takes, for the placement's growth: --no-board-checks).
image() {
  local name=$1 count=$2 size=$3 dir=$work/mods-$2x$3 args=() i
  make_modules "$dir" "$count" "$size"
  for ((i = 0; i < count; i++)); do args+=(--module "$dir/m$i" --name "rom/m$i"); done
  "$qvimage" build "${programs[@]}" "${args[@]}" "${ident[@]}" --no-board-checks -o "$work/$name.efi" \
    >/dev/null
}

# run NAME IMAGE END FROM [QVSIM OPTION...]: counts from the function FROM
# on; END is how the run must end.
run() {
  local name=$1 img=$2 end=$3 from=$4 out=$work/${1//\//-}.callgrind
  shift 4
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$from" \
    "$backend" "$img" --dtb "$ex/example-s32g.dtb" --dtb-addr 0x8f000000 --quiet "$@" \
    --report "$work/${name//\//-}.json" >/dev/null 2>"$work/${name//\//-}.log" || {
    [ "$end" != kernel ] || { echo "boot_bench: $name did not reach the kernel (see $work/${name//\//-}.log)" >&2; return 1; }; }
  python3 - "$work/${name//\//-}.json" "$end" <<'PY' || { echo "boot_bench: $name: the run did not end in $end" >&2; return 1; }
import json, sys
sys.exit(0 if json.load(open(sys.argv[1]))["end"] == sys.argv[2] else 1)
PY
  echo "$name $(python3 "$here/callgrind_split.py" "$out")"
}

boot='direct_main()'
place='Boot_modules_image_mode::construct_mbi*'

run boot/example "$ex/example.efi" kernel "$boot"
# The module information block takes 128 entries: the three programs, the
# device tree and 124 modules. With 250 modules (253 records, near the
# sorter's 256) the modules are still placed and listed, and the boot then
# stops at that limit's assertion: for growth with the number of modules
# the placement and listing (construct_mbi) is counted on its own as well.
for n in 10 100 124 250; do
  image "modules-$n" "$n" 4096
  if [ "$n" -le 124 ]; then run "boot/modules-$n" "$work/modules-$n.efi" kernel "$boot"; fi
  run "place/modules-$n" "$work/modules-$n.efi" "$([ "$n" -le 124 ] && echo kernel || echo panic)" "$place"
done
# Module data: 16 modules sharing it. The image is loaded high so that the
# modules really move (256 MiB would otherwise find room where they lie).
for mib in 1 16 256; do
  image "data-${mib}MiB" 16 $((mib << 16))
  run "boot/data-${mib}MiB" "$work/data-${mib}MiB.efi" kernel "$boot" --load-addr 0xb0000000
done
