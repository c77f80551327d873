#!/bin/sh
# Valgrind memcheck, from the normal build, of one end-to-end scan (lamp,
# front-end calibration, request, a page, stop, close) and of a host session
# over each access method, against the simulated scanner. Any memory error
# or leak fails the stage.
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" -j "$(nproc)" --target tests_reliability
TEST=$(find "$BUILD/tests" -name tests_reliability -type f -perm -u+x | head -n 1)
if [ -z "$TEST" ]; then
  echo "tests_reliability not found under $BUILD/tests"
  exit 1
fi
echo "--- valgrind: end-to-end scan over PrivateIoctl"
valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible \
         -q "$TEST" --gtest_filter="AccessMethods/EndToEnd.ScanSession/PrivateIoctl"
for method in StillImage PrivateIoctl Vxd; do
  echo "--- valgrind: host session over $method"
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible \
           --track-fds=no -q "$TEST" --gtest_filter="AccessMethods/EndToEnd.HostSession/$method"
done
