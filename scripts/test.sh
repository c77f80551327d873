#!/bin/sh
# Installs what is missing, builds everything and runs every test.
# Extra stages (Windows build under Wine, sanitizers, fuzz smoke) live in
# scripts/ci-stages/*.sh and run after the main suite, in name order.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON -DZELTO_BUILD_BENCH=ON
cmake --build "$BUILD" -j "$(nproc)"

SUMMARY=$(mktemp)
trap 'rm -f "$SUMMARY"' EXIT
# The main suite's figures as one line: "tests: N passed, N failed, N skipped".
summary() {
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$SUMMARY" | tail -n 1)
  [ -n "$counts" ] || counts="0 0"
  failed=${counts% *}
  all=${counts#* }
  skipped=$(grep -c '(Skipped)' "$SUMMARY" || true)
  echo "tests: $((all - failed - skipped)) passed, $failed failed, $skipped skipped"
}
if ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600 > "$SUMMARY" 2>&1; then
  cat "$SUMMARY"
else
  status=$?
  cat "$SUMMARY"
  summary
  exit "$status"
fi

for stage in scripts/ci-stages/*.sh; do
  [ -f "$stage" ] || continue
  echo "=== stage $stage"
  sh "$stage"
done
summary
