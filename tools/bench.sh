#!/bin/sh
# Runs every benchmark program of a build folder and prints its output.
# Usage: tools/bench.sh [BUILD_DIR] [benchmark arguments...]
# (default build folder: build/release beside this script's parent folder)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
[ $# -gt 0 ] && shift
if [ ! -d "$build/bench" ]; then
  echo "no benchmarks in $build/bench (configure with -DORV_BUILD_BENCH=ON and build)" >&2
  exit 1
fi
status=0
for program in "$build"/bench/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
  echo
done
exit $status
