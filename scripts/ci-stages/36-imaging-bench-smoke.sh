#!/bin/sh
# Runs the image encoders' benchmark once, briefly, so that a benchmark that
# no longer sets up or encodes breaks the build. Speed is not judged here.
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
BENCH="$BUILD/bench/imaging/zelto_imaging_bench"
[ -x "$BENCH" ] || { echo "no imaging benchmark built, skipped"; exit 0; }
out=$("$BENCH" --benchmark_min_time=0.01 2>&1) || { echo "$out"; exit 1; }
if echo "$out" | grep -q "ERROR OCCURRED"; then
  echo "$out" | grep "ERROR OCCURRED"
  exit 1
fi
echo "imaging benchmarks ran: $(echo "$out" | grep -c '^BM_')"
