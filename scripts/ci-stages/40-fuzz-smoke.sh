#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) in a build directory
# of their own and runs each one briefly from its seed corpus. A crash, leak,
# timeout or sanitizer report fails the stage.
set -e
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SECONDS_EACH=${FUZZ_SMOKE_SECONDS:-15}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_FUZZ=ON \
      -DZELTO_BUILD_TESTS=OFF -DZELTO_BUILD_TOOLS=OFF -DZELTO_BUILD_BENCH=OFF
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$(nproc)" --target $targets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in $targets; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  echo "--- $t: $SECONDS_EACH s"
  if ! (cd "$work/$t" && TMPDIR="$work/$t" "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" \
          -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" \
          "$work/$t/corpus" "$ROOT/fuzz/corpus/$t" > "$work/$t/log.txt" 2>&1); then
    tail -60 "$work/$t/log.txt"
    echo "FAIL: $t"
    status=1
    continue
  fi
  grep -a "stat::number_of_executed_units" "$work/$t/log.txt" || true
done
exit $status
