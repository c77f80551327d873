#!/bin/sh
# Builds as Debug with warnings as errors, so that a warning only one
# optimisation level shows breaks the build. The main suite is built and run
# as Release (scripts/test.sh) and the sanitizer stage builds the tests as
# Debug, so this stage builds the library, the tools and the SANE backend
# only. Nothing is run here.
set -e
cd "$(dirname "$0")/../.."
echo "--- Debug (build-debug)"
cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELTO_WERROR=ON \
      -DZELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build-debug -j "$(nproc)"
