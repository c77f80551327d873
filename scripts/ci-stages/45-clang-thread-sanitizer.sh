#!/bin/sh
# The whole tree built with clang, warnings as errors, and ThreadSanitizer,
# then every test under it: a data race or a lock-order inversion fails the
# stage, and so does any warning clang gives that GCC does not.
#
# Left out: the tests that load the SANE backend into Debian's own
# scanimage, saned, scanbd or python-sane (programs built without
# ThreadSanitizer cannot load an instrumented library; the backend's
# read-ahead thread is covered in-process by tests_sane).
set -e
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${TSAN_BUILD_DIR:-build-tsan}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_WERROR=ON \
      -DZELTO_SANITIZE_THREAD=ON -DZELTO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
EXCLUDE='^(ScanimageTest|SanedTest|python_sane|SaneReplayTest)\.|^Placement\.Scanimage|^UsbScanTest\.(ListsAttached|ScanimageThrough|NoPermission)'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan_suppressions.txt" \
  ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600 -E "$EXCLUDE"
