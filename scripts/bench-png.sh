#!/bin/sh
# The PNG writer against libpng alone on the same rows, in one run of the
# imaging benchmark: for colour at 300, 600 and 1200 per inch, and for each
# zlib level at 600, the speed-up with one and with three compressing
# threads and the file size relative to libpng's.
#
#   scripts/bench-png.sh [BENCHMARK]
#
# BENCHMARK defaults to build/bench/imaging/zelto_imaging_bench (built when
# missing). CPUS (default 0-2) is passed to taskset -c: three cores, for
# the three threads. MIN_TIME (default 1) is each benchmark's minimum time
# in seconds.
set -eu
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/imaging/zelto_imaging_bench}
CPUS=${CPUS:-0-2}
MIN_TIME=${MIN_TIME:-1}
if [ ! -x "$BENCH" ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_BUILD_BENCH=ON >/dev/null
  cmake --build build -j "${JOBS:-6}" --target zelto_imaging_bench >/dev/null
fi
command -v python3 >/dev/null || { echo "bench-png: python3 is needed to read the results"; exit 1; }
OUT=$(mktemp "${TMPDIR:-/tmp}/bench-png.XXXXXX")
trap 'rm -f "$OUT"' EXIT INT TERM
taskset -c "$CPUS" "$BENCH" --benchmark_filter='BM_Png' --benchmark_min_time="$MIN_TIME" \
  --benchmark_format=json --benchmark_out="$OUT" --benchmark_out_format=json >/dev/null
python3 - "$OUT" "$CPUS" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def time(name): return runs[name]["real_time"]
def ratio(name): return runs[name]["ratio"]
print(f"PNG writer against libpng alone on the same rows (taskset -c {sys.argv[2]}):")
for dpi in (300, 600, 1200):
    ref = f"BM_PngLibpng/dpi:{dpi}"
    one, three = (f"BM_PngPage/dpi:{dpi}/threads:{t}/real_time" for t in (1, 3))
    print(f"  colour {dpi:4}, level 6: {time(ref) / time(three):.2f}x as fast on 3 threads, "
          f"{time(ref) / time(one):.2f}x on 1; size {100 * (ratio(three) / ratio(ref) - 1):+.2f} %")
for level in (0, 1, 3, 6, 9):
    ref = f"BM_PngLibpngLevel/level:{level}"
    one, three = (f"BM_Png/level:{level}/threads:{t}/real_time" for t in (1, 3))
    print(f"  colour  600, level {level}: {time(ref) / time(three):.2f}x as fast on 3 threads, "
          f"{time(ref) / time(one):.2f}x on 1; size {100 * (ratio(three) / ratio(ref) - 1):+.2f} %, "
          f"{100 * ratio(three):.1f} % of the raw rows, {time(three):.0f} ms an inch on 3 threads")
PY
