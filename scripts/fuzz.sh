#!/bin/bash
# Runs the fuzz targets of build/fuzz for a bounded time each.
#
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (60) each
#   scripts/fuzz.sh elf boot_image  only these
#
# Each target starts from its corpus (build/fuzz/corpus/TARGET, kept between
# runs), the generated seeds and the stored regressions. Up to FUZZ_JOBS
# targets (4) run at once, one process each. A finding is written to
# build/fuzz/findings/TARGET-crash-*; the run then fails and names it.
# libFuzzer's own timer stays off (-timeout=0): the simulated machine's
# watchdog reports hangs instead.
#
# FUZZ_RUNS=N makes a run repeatable: a fixed random seed and N inputs per
# target (still bounded by FUZZ_SECONDS). CI uses it, so that a submission
# passes or fails on its own code, not on how far the random walk got;
# finding new faults is what the long runs of `make fuzz` are for.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-4}
RUNS=${FUZZ_RUNS:-}
BIN=$BUILD/tests/fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$BIN/targets.txt")
fi

mkdir -p "$BUILD/corpus" "$BUILD/findings" "$BUILD/logs"

run_one() {
  local t=$1
  local corpus=$BUILD/corpus/$t
  local dirs=("$corpus")
  # A target on the board's binary starts from the seeds and regressions
  # of the twin's target for the same input (seeds-from/TARGET).
  if [ -f "$BIN/seeds-from/$t" ]; then
    local from
    from=$(cat "$BIN/seeds-from/$t")
    dirs+=("$BIN/seeds/$from")
    [ -d "tests/fuzz/regressions/$from" ] && dirs+=("tests/fuzz/regressions/$from")
  else
    dirs+=("$BIN/seeds/$t")
  fi
  [ -d "tests/fuzz/regressions/$t" ] && dirs+=("tests/fuzz/regressions/$t")
  mkdir -p "$corpus"
  local repeatable=()
  [ -n "$RUNS" ] && repeatable=(-seed=1 -runs="$RUNS")
  "$BIN/fuzz_$t" -timeout=0 -max_total_time="$SECONDS_EACH" -print_final_stats=1 "${repeatable[@]}" \
    -artifact_prefix="$BUILD/findings/$t-" "${dirs[@]}" >"$BUILD/logs/$t.log" 2>&1
}

pids=()
names=()
for t in "${targets[@]}"; do
  if [ ! -x "$BIN/fuzz_$t" ]; then
    echo "fuzz: no target '$t' in $BIN" >&2
    exit 2
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done

failed=0
passed=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$BUILD/logs/$t.log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/\1 runs, /' || true)
    echo "fuzz $t: ok (${stats:-no stats})"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FINDING, see $BUILD/logs/$t.log" >&2
    grep -E '^==== |SUMMARY|Test unit written' "$BUILD/logs/$t.log" >&2 || true
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
