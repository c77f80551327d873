#!/bin/sh
# What a user waits for a page in each output format: zscan scanning a
# colour page from the built-in simulated scanner (the whole bed) to PNM,
# JPEG and PNG at each --png-level, the runs alternating between the
# formats; prints each one's median wall time, its CPU time, the file's
# size and the time relative to PNM.
#
#   scripts/bench-formats.sh [ZSCAN]
#
# ZSCAN defaults to build/tools/zscan/zscan. RESOLUTION (default 600),
# RUNS (default 3), CPUS (default 0-2, passed to taskset -c), LEVELS (default
# "0 1 3 6 9").
set -eu
cd "$(dirname "$0")/.."
ZSCAN=${1:-build/tools/zscan/zscan}
RESOLUTION=${RESOLUTION:-600}
RUNS=${RUNS:-3}
CPUS=${CPUS:-0-2}
LEVELS=${LEVELS:-0 1 3 6 9}
[ -x "$ZSCAN" ] || { echo "bench-formats: no zscan at $ZSCAN (build it first)"; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "bench-formats: /usr/bin/time is missing (package time)"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-formats.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
ZSCAN=$(cd "$(dirname "$ZSCAN")" && pwd)/$(basename "$ZSCAN")

cases="pnm jpeg"
for level in $LEVELS; do cases="$cases png$level"; done
i=0
while [ "$i" -lt "$RUNS" ]; do
  for c in $cases; do
    case $c in
      png*) args="--png-level ${c#png} -o page.png" ;;
      *) args="-o page.$c" ;;
    esac
    # shellcheck disable=SC2086
    (cd "$WORK" && /usr/bin/time -f '%e %U %S' -o "$WORK/time" taskset -c "$CPUS" "$ZSCAN" \
        --resolution "$RESOLUTION" $args >/dev/null 2>"$WORK/err") || { cat "$WORK/err"; exit 1; }
    size=$(stat -c %s "$WORK"/page.* | head -n 1)
    rm -f "$WORK"/page.*
    awk -v s="$size" '{ printf "%s %.2f %s\n", $1, $2 + $3, s }' "$WORK/time" >> "$WORK/$c.txt"
  done
  i=$((i + 1))
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
pnm=$(cut -d' ' -f1 "$WORK/pnm.txt" | median)
echo "zscan --resolution $RESOLUTION, colour, whole bed (taskset -c $CPUS, medians of $RUNS):"
for c in $cases; do
  wall=$(cut -d' ' -f1 "$WORK/$c.txt" | median)
  cpu=$(cut -d' ' -f2 "$WORK/$c.txt" | median)
  size=$(cut -d' ' -f3 "$WORK/$c.txt" | median)
  case $c in png*) label="PNG --png-level ${c#png}" ;; pnm) label="PNM" ;; *) label="JPEG" ;; esac
  awk -v l="$label" -v w="$wall" -v c="$cpu" -v s="$size" -v p="$pnm" \
    'BEGIN { printf "  %-20s %6.2f s wall (%.2fx the PNM time), %6.2f s CPU, %7.2f MB\n", l, w, w / p, c, s / 1e6 }'
done
