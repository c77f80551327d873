#!/bin/sh
# Runs every benchmark once, briefly, so that a benchmark that no longer
# sets up (a scan request refused, a read that fails) breaks the build.
# Speed is not judged here.
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
BENCH="$BUILD/bench/zelto_bench"
[ -x "$BENCH" ] || { echo "no benchmarks built, skipped"; exit 0; }
out=$("$BENCH" --benchmark_min_time=0.01 2>&1) || { echo "$out"; exit 1; }
if echo "$out" | grep -q "ERROR OCCURRED"; then
  echo "$out" | grep "ERROR OCCURRED"
  exit 1
fi
echo "benchmarks ran: $(echo "$out" | grep -c '^BM_')"
