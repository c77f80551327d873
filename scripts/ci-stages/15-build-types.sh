#!/bin/sh
# Builds as Release and as Debug with warnings as errors, so that a warning
# only one optimisation level shows breaks the build. Release builds
# everything (tests, tools, benchmarks); Debug builds the library, the tools
# and the SANE backend, the tests being built as Debug by the sanitizer
# stage already. Nothing is run here.
set -e
cd "$(dirname "$0")/../.."
echo "--- Release (build-release)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON \
      -DZELTO_BUILD_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)"
echo "--- Debug (build-debug)"
cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELTO_WERROR=ON \
      -DZELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build-debug -j "$(nproc)"
