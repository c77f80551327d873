#!/bin/sh
# Installs what is missing, builds everything and runs every test.
# Extra stages (Windows build under Wine, sanitizers, fuzz smoke, ...) live in
# scripts/ci-stages/*.sh and run after the main suite, in name order; each
# ends with its name and wall time, and a table of all of them closes the run.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
# Every process of the run inherits this marker; the last stage
# (99-no-leftovers) finds by it anything the run left running.
ZELTO_CI_RUN=${ZELTO_CI_RUN:-$$-$(date +%s%N)}
export ZELTO_CI_RUN

SUMMARY=$(mktemp)
STAGES=$(mktemp)
trap 'rm -f "$SUMMARY" "$STAGES"' EXIT

# Runs "$@" as the stage named $1 (the rest is the command), prints its name,
# result and wall time at its end and keeps them for the closing table.
# Returns the command's status.
stage() {
  name=$1
  shift
  echo "=== stage $name"
  start=$(date +%s)
  status=0
  "$@" || status=$?
  seconds=$(( $(date +%s) - start ))
  result=passed
  [ "$status" -eq 0 ] || result="FAILED ($status)"
  echo "=== stage $name: $result in ${seconds}s"
  printf '%-34s %-12s %5ss\n' "$name" "$result" "$seconds" >> "$STAGES"
  return "$status"
}

# The main suite's figures as one line: "tests: N passed, N failed, N skipped".
summary() {
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$SUMMARY" | tail -n 1)
  [ -n "$counts" ] || counts="0 0"
  failed=${counts% *}
  all=${counts#* }
  skipped=$(grep -c '(Skipped)' "$SUMMARY" || true)
  echo "tests: $((all - failed - skipped)) passed, $failed failed, $skipped skipped"
}

table() {
  echo "=== stages"
  printf '%-34s %-12s %6s\n' stage result time
  cat "$STAGES"
}

build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON -DZELTO_BUILD_BENCH=ON &&
    cmake --build "$BUILD" -j "$(nproc)"
}

main_suite() {
  if ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600 > "$SUMMARY" 2>&1; then
    cat "$SUMMARY"
  else
    status=$?
    cat "$SUMMARY"
    return "$status"
  fi
}

stage build build || { table; exit 1; }
if ! stage "main suite" main_suite; then
  table
  summary
  exit 1
fi

for script in scripts/ci-stages/*.sh; do
  [ -f "$script" ] || continue
  if ! stage "$(basename "$script" .sh)" sh "$script"; then
    table
    summary
    exit 1
  fi
done
table
summary
