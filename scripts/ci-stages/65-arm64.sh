#!/bin/sh
# arm64: the tree cross-built with Debian's cross compiler and warnings as
# errors (cmake/aarch64-linux-gnu.cmake), its tests run under qemu, and a set
# of reference pages scanned by the arm64 zscan and the build machine's
# compared byte for byte. The tests that drive the build machine's
# scanimage, saned, python-sane or umockdev are not built for arm64 (see
# the toolchain file); everything else runs.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ARM64_BUILD_DIR:-build-arm64}
NATIVE=${BUILD_DIR:-build}
for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
  command -v "$tool" >/dev/null || { echo "65-arm64: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done
# The tests start arm64 programs (zscan, zelto-simd) as child processes:
# the kernel runs them through qemu when binfmt_misc knows the format.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  echo "65-arm64: skipped: no binfmt_misc entry for arm64 programs (qemu-user-static registers one)"
  exit 0
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON -DZELTO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
# The fault sweeps (every failing call of every access method, about ten
# minutes of emulation on two cores) exercise no processor-specific code:
# they run natively in the main suite and under the sanitizers.
ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 900 -E '^Flows/FaultSweep\.'

# Reference pages: every mode, depth and a few resolutions, through the
# embedded simulated scanner, the same bytes on both processors.
if [ ! -x "$NATIVE/tools/zscan/zscan" ]; then
  echo "65-arm64: no native zscan in $NATIVE: reference pages not compared"
  exit 0
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelto-arm64.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
status=0
n=0
while read -r options; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  "$NATIVE/tools/zscan/zscan" $options -o "$WORK/native-$n.pnm" 2>"$WORK/err" || { cat "$WORK/err"; status=1; continue; }
  # shellcheck disable=SC2086
  qemu-aarch64-static -L / "$BUILD/tools/zscan/zscan" $options -o "$WORK/arm64-$n.pnm" 2>"$WORK/err" ||
    { cat "$WORK/err"; status=1; continue; }
  if cmp -s "$WORK/native-$n.pnm" "$WORK/arm64-$n.pnm"; then
    echo "same bytes: zscan $options"
  else
    echo "FAIL: the pages differ: zscan $options"
    status=1
  fi
done <<'PAGES'
--mode Color --resolution 75
--mode Gray --resolution 75
--mode Lineart --resolution 75
--mode Color --resolution 150 -x 100 -y 80
--mode Gray --resolution 300 -x 60 -y 40
--mode Gray --resolution 300 --depth 16 -x 40 -y 30
--mode Color --resolution 300 --depth 16 -x 40 -y 30
--mode Color --resolution 300 --no-compression -x 60 -y 40
--mode Lineart --resolution 600 -x 50 -y 30
--mode Color --resolution 600 -x 30 -y 20
--mode Color --resolution 200 --zoom -x 60 -y 40
--mode Color --resolution 150 -x 60 -y 40 --format png
PAGES
exit $status
