#!/bin/sh
# Runs the USB relay's benchmark once, briefly, under the emulated USB bus, so
# that a benchmark that no longer sets up breaks the build. Speed is not
# judged here.
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
BENCH="$BUILD/bench/usb/zelto_usb_bench"
[ -x "$BENCH" ] || { echo "no USB benchmark built, skipped"; exit 0; }
command -v umockdev-wrapper >/dev/null || { echo "umockdev-wrapper missing, skipped"; exit 0; }
out=$(umockdev-wrapper "$BENCH" --benchmark_min_time=0.01 2>&1) || { echo "$out"; exit 1; }
if echo "$out" | grep -q "ERROR OCCURRED"; then
  echo "$out" | grep "ERROR OCCURRED"
  exit 1
fi
echo "USB benchmarks ran: $(echo "$out" | grep -c '^BM_')"
