#!/bin/sh
# Installs what is missing, builds everything and runs every test.
# Extra stages (Windows build under Wine, sanitizers, fuzz smoke) live in
# scripts/ci-stages/*.sh and run after the main suite, in name order.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600
for stage in scripts/ci-stages/*.sh; do
  [ -f "$stage" ] || continue
  echo "=== stage $stage"
  sh "$stage"
done
