#!/bin/sh
# Valgrind memcheck of whole host sessions against the simulated scanner,
# one per access method, from the normal build. Any memory error or leak
# fails the stage.
set -e
BUILD=${BUILD_DIR:-build}
TEST="$BUILD/tests/tests_reliability"
if [ ! -x "$TEST" ]; then
  cmake --build "$BUILD" -j "$(nproc)" --target tests_reliability
fi
for method in StillImage PrivateIoctl Vxd; do
  echo "--- valgrind: host session over $method"
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible \
           --track-fds=no -q "$TEST" --gtest_filter="AccessMethods/EndToEnd.HostSession/$method"
done
