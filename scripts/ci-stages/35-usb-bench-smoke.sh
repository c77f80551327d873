#!/bin/sh
# The USB relay's benchmark, once and briefly, under the emulated USB bus.
set -e
cd "$(dirname "$0")/../.."
exec sh scripts/lib/bench-smoke.sh "USB benchmarks" bench/usb/zelto_usb_bench umockdev-wrapper
