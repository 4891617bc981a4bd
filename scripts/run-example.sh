#!/bin/bash
# Builds the example image and boots it in qvsim on the simulated S32G
# (direct entry with the example board's device tree): prints the console
# transcript and a one-line verdict. Exit status: qvsim's (0: kernel entered).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_HOST_BUILD:-$root/build/host}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DQV_TARGET=host >/dev/null || exit 3
fi
cmake --build "$build" --target qvsim example_image example_dtb >/dev/null || {
  echo "run-example: FAIL: the build failed"; exit 3; }
ex=$build/example
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"$build/tools/qvsim/qvsim" "$ex/example.efi" --dtb "$ex/example-s32g.dtb" --dtb-addr 0x8f000000 \
  --timeout 60 --report "$report" 2>/dev/null
rc=$?
python3 - "$report" "$rc" <<'PY'
import json, sys
rc = int(sys.argv[2])
try:
    r = json.load(open(sys.argv[1]))
except ValueError:
    print(f"run-example: FAIL: qvsim wrote no report (exit status {rc})")
    sys.exit(0)
mbi = r.get("mbi") or {}
mods = r.get("modules", [])
intact = sum(1 for m in mods if m["kind"] == 0 and m["md5"] == m["md5_as_stored"])
others = sum(1 for m in mods if m["kind"] == 0)
if r["end"] == "kernel":
    twin = "" if r.get("stub_executed", True) else " (the loader built for the host: the example's stub holds no code)"
    print(f"run-example: PASS: kernel entered at {r['entry']}, {mbi.get('mods_count', 0)} entries in the "
          f"module information block, {intact} of {others} further modules intact{twin}")
else:
    print(f"run-example: FAIL: the boot ended in {r['end']}: {r['reason']} (qvsim exit status {rc})")
PY
exit $rc
