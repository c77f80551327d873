#!/bin/sh
# Every benchmark of the scanning path, once and briefly.
set -e
cd "$(dirname "$0")/../.."
exec sh scripts/lib/bench-smoke.sh benchmarks bench/zelto_bench
