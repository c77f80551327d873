#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) in a build directory
# of their own and runs each one briefly from its seed corpus, as many side
# by side as there are processors (FUZZ_JOBS). A crash, leak, timeout or
# sanitizer report fails the stage.
set -e
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SECONDS_EACH=${FUZZ_SMOKE_SECONDS:-15}
JOBS=${FUZZ_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_FUZZ=ON \
      -DZELTO_BUILD_TESTS=OFF -DZELTO_BUILD_TOOLS=OFF -DZELTO_BUILD_BENCH=OFF
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$(nproc)" --target $targets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each target in a directory of its own, with its log there and, on
# failure, a file named "failed"; at most JOBS at a time.
# shellcheck disable=SC2016,SC2086
printf '%s\n' $targets | xargs -P "$JOBS" -I '{}' sh -c '
  t=$1 work=$2 build=$3 root=$4 seconds=$5
  echo "--- $t: $seconds s"
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cd "$work/$t" && TMPDIR="$work/$t" "$build/fuzz/$t" -max_total_time="$seconds" \
      -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" \
      "$work/$t/corpus" "$root/fuzz/corpus/$t" > "$work/$t/log.txt" 2>&1 || touch "$work/$t/failed"
' fuzz '{}' "$work" "$BUILD" "$ROOT" "$SECONDS_EACH"

status=0
for t in $targets; do
  if [ -e "$work/$t/failed" ]; then
    tail -60 "$work/$t/log.txt"
    echo "FAIL: $t"
    status=1
  else
    echo "$t: $(grep -a "stat::number_of_executed_units" "$work/$t/log.txt" || echo "ran")"
  fi
done
exit $status
