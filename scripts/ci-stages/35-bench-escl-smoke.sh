#!/bin/sh
# Runs the network benchmark (scripts/bench-escl.sh) once with one page per
# format, so that it keeps working. Speed is not judged here.
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
if [ ! -x "$BUILD/tools/zelto-escl/zelto-escl" ] || [ ! -x "$BUILD/tools/zscan/zscan" ]; then
  echo "zelto-escl or zscan not built, skipped"
  exit 0
fi
for format in png jpeg; do
  sh scripts/bench-escl.sh "$BUILD" 1 "$format"
done
