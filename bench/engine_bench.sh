#!/bin/bash
# The example boot in both qvsim engines: the board's own binary (exec,
# the S32G stub of build/s32g) against the host twin (host), run in turn;
# prints one markdown row per engine: median wall seconds of RUNS runs,
# the exec engine's instruction count, and the ratio exec/host.
#
#   bench/engine_bench.sh HOST_BUILD S32G_BUILD WORK_DIR [RUNS]
set -eu
host=$1 s32g=$2 work=$3 runs=${4:-5}
stub=$s32g/qvboot.efi
if [ ! -f "$stub" ]; then
    echo "| (no $stub: make targets) | | | |"
    exit 0
fi
mkdir -p "$work"
img=$work/example-s32g-stub.efi
SOURCE_DATE_EPOCH=1700000000 "$host/tools/qvimage/qvimage" build --manifest "$host/example/src/manifest.toml" \
    --stub "$stub" --build-host example --build-name Example --build-user example -o "$img" >/dev/null
args=("$img" --dtb "$host/example/example-s32g.dtb" --dtb-addr 0x8f000000 --quiet)
insns=$("$host/tools/qvsim/qvsim" "${args[@]}" --engine exec --stats 2>&1 | sed -n 's/^qvsim: \([0-9]*\) instructions$/\1/p')
python3 - "$host/tools/qvsim/qvsim" "$runs" "$insns" "${args[@]}" <<'PY'
import statistics, subprocess, sys, time
qvsim, runs, insns, args = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
times = {"exec": [], "host": []}
for _ in range(runs):
    for engine in ("exec", "host"):
        t = time.perf_counter()
        r = subprocess.run([qvsim, *args, "--engine", engine], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[engine].append(time.perf_counter() - t)
        if r.returncode != 0:
            sys.exit(f"engine_bench: the {engine} engine did not enter the kernel (exit status {r.returncode})")
e, h = statistics.median(times["exec"]), statistics.median(times["host"])
print(f"| exec (the stub's AArch64 code) | {e:.3f} | {insns} | {e / h:.2f} |")
print(f"| host (the twin) | {h:.3f} | | 1.00 |")
PY
