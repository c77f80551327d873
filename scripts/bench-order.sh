#!/bin/sh
# Each benchmark of the scan benchmark program in the program's own order
# against the same benchmark run alone, for one or two builds: a benchmark
# much slower in order than alone suffers from what ran before it (a
# processor state left behind, such as the upper halves of the AVX
# registers). Runs alternate between the builds; medians of RUNS.
#
#   scripts/bench-order.sh [BENCH [OTHER_BENCH]]
#
# BENCH defaults to build/bench/zelto_bench. CPUS (default 0) is passed to
# taskset -c; RUNS defaults to 3; FILTER (a benchmark regex) to the line,
# decoder, widening, resampling and zoom benchmarks.
set -eu
cd "$(dirname "$0")/.."
A=${1:-build/bench/zelto_bench}
B=${2:-}
CPUS=${CPUS:-0}
RUNS=${RUNS:-3}
FILTER=${FILTER:-'BM_(PageColour600|Widen|CopyWiden|Resample|CopyResample|Decoder|BitByBit|LineEngine|Copy(Colour|Grey|LineArt)|Zoom300|CopyZoom300)'}
command -v python3 >/dev/null || { echo "bench-order: python3 is needed to read the results"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-order.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
run() {  # LABEL BENCH RUN
  taskset -c "$CPUS" "$2" --benchmark_filter="$FILTER" --benchmark_min_time=0.2 --benchmark_format=json \
    > "$WORK/$1.order.$3.json" 2>/dev/null
  for name in $("$2" --benchmark_filter="$FILTER" --benchmark_list_tests); do
    taskset -c "$CPUS" "$2" --benchmark_filter="^$name\$" --benchmark_min_time=0.2 --benchmark_format=json \
      > "$WORK/$1.alone.$3.$name.json" 2>/dev/null
  done
}
i=0
while [ "$i" -lt "$RUNS" ]; do
  run a "$A" "$i"
  [ -n "$B" ] && run b "$B" "$i"
  i=$((i + 1))
done
python3 - "$WORK" "$A" "$B" <<'PY'
import glob, json, os, statistics, sys
work, labels = sys.argv[1], {"a": sys.argv[2], "b": sys.argv[3]}
def times(pattern):
    t = {}
    for f in glob.glob(os.path.join(work, pattern)):
        for b in json.load(open(f))["benchmarks"]:
            t.setdefault(b["name"], []).append(b["real_time"])
    return {k: statistics.median(v) for k, v in t.items()}
for key in ("a", "b"):
    if not labels[key]:
        continue
    order, alone = times(f"{key}.order.*.json"), times(f"{key}.alone.*.json")
    print(f"{labels[key]}: ns in order / ns alone (medians)")
    for name, t in order.items():
        if name in alone:
            print(f"  {name:42} {t:12.0f} {alone[name]:12.0f}  {t / alone[name]:5.2f}x")
if labels["b"]:
    a, b = times("a.order.*.json"), times("b.order.*.json")
    print(f"in order, {labels['b']} against {labels['a']}:")
    for name in a:
        if name in b:
            print(f"  {name:42} {b[name] / a[name]:5.2f}x the time")
PY
