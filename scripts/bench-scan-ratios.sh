#!/bin/sh
# The scanning path's figures as ratios in one run of the scan benchmark
# program: each line step's throughput as a fraction of a plain copy of the
# same bytes (BM_X against BM_CopyX) and each table decoder against the
# bit-by-bit reader. Medians of REPETITIONS (default 3).
#
#   scripts/bench-scan-ratios.sh [BENCH]
#
# BENCH defaults to build/bench/zelto_bench; CPUS (default 0) is passed to
# taskset -c.
set -eu
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/zelto_bench}
CPUS=${CPUS:-0}
REPETITIONS=${REPETITIONS:-3}
[ -x "$BENCH" ] || { echo "bench-scan-ratios: no benchmark at $BENCH (configure with -DZELTO_BUILD_BENCH=ON)"; exit 1; }
command -v python3 >/dev/null || { echo "bench-scan-ratios: python3 is needed to read the results"; exit 1; }
OUT=$(mktemp "${TMPDIR:-/tmp}/bench-scan-ratios.XXXXXX")
trap 'rm -f "$OUT"' EXIT INT TERM
taskset -c "$CPUS" "$BENCH" --benchmark_filter='BM_(LineEngine|Copy|Widen|Resample|Zoom|Decoder|BitByBit)' \
  --benchmark_min_time=0.2 --benchmark_repetitions="$REPETITIONS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json > "$OUT" 2>/dev/null
python3 - "$OUT" "$CPUS" <<'PY'
import json, sys
rate = {b["run_name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
print(f"throughput against a copy of the same bytes (taskset -c {sys.argv[2]}, medians):")
pairs = [("LineEngineColour8", "CopyColour8"), ("LineEngineColour8Identity", "CopyColour8"),
         ("LineEngineGrey8", "CopyGrey8"), ("LineEngineColour16", "CopyColour16"),
         ("LineEngineLineArt", "CopyLineArt"), ("Resample200", "CopyResample200"),
         ("Widen1200", "CopyWiden1200"), ("Widen800", "CopyWiden800"), ("Zoom300", "CopyZoom300")]
for step, copy in pairs:
    a, b = rate.get("BM_" + step), rate.get("BM_" + copy)
    if a and b:
        print(f"  {step:27} 1/{b / a:.1f} of a copy ({a / 1e6:.0f} against {b / 1e6:.0f} MB/s)")
for bits in ("8", "12"):
    a, b = rate.get("BM_Decoder" + bits), rate.get("BM_BitByBitDecoder" + bits)
    if a and b:
        print(f"  decoder {bits:2}-bit                {a / b:.1f}x the bit-by-bit reader")
PY
