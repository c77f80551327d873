#!/bin/sh
# The whole test suite again under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer.
set -e
cd "$(dirname "$0")/../.."
BUILD=${SANITIZE_BUILD_DIR:-build-sanitize}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELTO_SANITIZE=ON -DZELTO_WERROR=ON \
      -DZELTO_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 900
