#!/usr/bin/env bash
# Long fuzz runs: tools/fuzz.sh BUILD_DIR [target...]
# Runs each fuzz target of BUILD_DIR/fuzz (all when none is named) for FUZZ_RUNS
# inputs (default 10 million) over a working corpus in BUILD_DIR/fuzz/long/<target>
# that starts from the committed seeds and grows from run to run. Prints each
# target's coverage figures (cov, ft, corpus, executions, peak memory) at the end.
# FUZZ_SECONDS, when set, also bounds each target's run time.
set -euo pipefail
build=${1:?build folder}
shift
runs=${FUZZ_RUNS:-10000000}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$program")"); done
fi
summary=()
for target in "${targets[@]}"; do
  corpus="$build/fuzz/long/$target"
  seeds="$source_dir/fuzz/corpus/$target"
  [ "$target" = frame_fuzz ] && seeds="$source_dir/fuzz/corpus/frame"
  mkdir -p "$corpus"
  cp -rn "$seeds"/. "$corpus"/
  log="$build/fuzz/long/$target.log"
  echo "fuzz: $target, $runs inputs (log $log)"
  start=$(date +%s)
  limit=()
  [ -n "${FUZZ_SECONDS:-}" ] && limit=(-max_total_time="$FUZZ_SECONDS")
  "$build/fuzz/$target" -runs="$runs" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$build/fuzz/long/$target-" "$corpus" >"$log" 2>&1
  seconds=$(( $(date +%s) - start ))
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  summary+=("$target (${seconds} s): $last")
done
printf '%s\n' "${summary[@]}"
