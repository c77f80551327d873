#!/bin/sh
# The image encoders' benchmark, once and briefly.
set -e
cd "$(dirname "$0")/../.."
exec sh scripts/lib/bench-smoke.sh "imaging benchmarks" bench/imaging/zelto_imaging_bench
