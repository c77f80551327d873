#!/bin/sh
# Runs one benchmark program once, briefly, so that a benchmark that no longer
# sets up (a scan request refused, a read that fails) breaks the build. Speed
# is not judged here.
#   bench-smoke.sh LABEL PROGRAM [WRAPPER]
# PROGRAM is relative to the build directory ($BUILD_DIR, default build);
# WRAPPER (umockdev-wrapper, say) runs it and must be installed, else the
# stage is skipped.
set -e
LABEL=$1
BENCH="${BUILD_DIR:-build}/$2"
WRAPPER=${3:-}
[ -x "$BENCH" ] || { echo "no $LABEL built, skipped"; exit 0; }
if [ -n "$WRAPPER" ]; then
  command -v "$WRAPPER" >/dev/null || { echo "$WRAPPER missing, $LABEL skipped"; exit 0; }
fi
out=$($WRAPPER "$BENCH" --benchmark_min_time=0.01 2>&1) || { echo "$out"; exit 1; }
if echo "$out" | grep -q "ERROR OCCURRED"; then
  echo "$out" | grep "ERROR OCCURRED"
  exit 1
fi
echo "$LABEL ran: $(echo "$out" | grep -c '^BM_')"
