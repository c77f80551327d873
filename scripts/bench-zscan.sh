#!/bin/sh
# The README's first command, `zscan -o page.png` (whole bed, colour, 300 per
# inch, the built-in simulated scanner), timed end to end before and after in
# one run: the runs alternate between the two binaries, and the script
# prints each one's median wall time, CPU time and peak resident size, and
# the ratio. A 600 per inch page is measured the same way for its peak
# resident size.
#
#   scripts/bench-zscan.sh [BEFORE_ZSCAN [AFTER_ZSCAN]]
#
# BEFORE_ZSCAN defaults to zscan built from commit $BASE (72fa6f5 unless set)
# in a temporary directory; AFTER_ZSCAN to build/tools/zscan/zscan of this
# tree (built when missing). RUNS (default 3) runs of each; CPUS (default:
# no pinning) is passed to taskset -c.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BASE=${BASE:-72fa6f5}
RUNS=${RUNS:-3}
JOBS=${JOBS:-6}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-zscan.XXXXXX")
cleanup() {
  if [ -d "$WORK/src" ]; then git -C "$ROOT" worktree remove --force "$WORK/src" >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

command -v /usr/bin/time >/dev/null || { echo "bench-zscan: /usr/bin/time is missing (package time)"; exit 1; }

BEFORE=${1:-}
AFTER=${2:-}
if [ -z "$BEFORE" ]; then
  echo "--- building zscan at $BASE in $WORK"
  git -C "$ROOT" worktree add --detach "$WORK/src" "$BASE" >/dev/null 2>&1
  cmake -S "$WORK/src" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZELTO_BUILD_TESTS=OFF -DZELTO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$WORK/build" -j "$JOBS" --target zscan >/dev/null
  BEFORE="$WORK/build/tools/zscan/zscan"
fi
if [ -z "$AFTER" ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$JOBS" --target zscan >/dev/null
  AFTER="$ROOT/build/tools/zscan/zscan"
fi

PIN=""
[ -n "${CPUS:-}" ] && PIN="taskset -c $CPUS"

# One run: prints "wall cpu rss_kb".
run() {  # ZSCAN OUTPUT ARGS...
  zscan=$1; out=$2; shift 2
  # shellcheck disable=SC2086
  (cd "$WORK" && /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" $PIN "$zscan" "$@" -o "$out" >/dev/null 2>"$WORK/err") ||
    { cat "$WORK/err"; echo "bench-zscan: $zscan failed"; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

measure() {  # LABEL ARGS...
  label=$1; shift
  : > "$WORK/before.txt"; : > "$WORK/after.txt"
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    run "$BEFORE" before.png "$@" >> "$WORK/before.txt"
    run "$AFTER" after.png "$@" >> "$WORK/after.txt"
    i=$((i + 1))
  done
  if cmp -s "$WORK/before.png" "$WORK/after.png"; then same="the same image"; else same="images differ"; fi
  bw=$(cut -d' ' -f1 "$WORK/before.txt" | median); aw=$(cut -d' ' -f1 "$WORK/after.txt" | median)
  bc=$(cut -d' ' -f2 "$WORK/before.txt" | median); ac=$(cut -d' ' -f2 "$WORK/after.txt" | median)
  br=$(cut -d' ' -f3 "$WORK/before.txt" | median); ar=$(cut -d' ' -f3 "$WORK/after.txt" | median)
  echo "$label: before ${bw} s wall, ${bc} s CPU, $((br / 1024)) MB peak; after ${aw} s wall, ${ac} s CPU, $((ar / 1024)) MB peak;" \
       "$(awk -v b="$bw" -v a="$aw" 'BEGIN { printf "%.2f", b / a }')x faster end to end ($same; medians of $RUNS)"
}

echo "--- before: $BEFORE"
echo "--- after:  $AFTER"
measure "zscan -o page.png (colour 300)"
measure "zscan --resolution 600 -o page.png (colour 600)" --resolution 600
