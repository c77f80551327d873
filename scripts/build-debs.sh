#!/bin/sh
# Builds the Debian packages: ./scripts/build-debs.sh [-aARCH] [OUTDIR]
#   -aarm64   cross-build for arm64 (crossbuild-essential-arm64 and the
#             build dependencies as :arm64 packages installed)
# The packages land in OUTDIR (default out/debs). The build runs in a copy of
# the work tree under OUTDIR, so nothing is written beside the repository.
set -eu
arch=""
case "${1:-}" in
  -a*) arch="${1#-a}"; shift ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/out/debs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
work="$out/build${arch:+-$arch}"
rm -rf "$work"
mkdir -p "$work/zeltold-$version"
# Tracked and new files of the work tree, not its build directories.
(cd "$repo" && git ls-files -z --cached --others --exclude-standard | \
  xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$work/zeltold-$version"
cd "$work/zeltold-$version"
jobs=${ZELTO_DEB_JOBS:-6}
if [ -n "$arch" ]; then
  DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -a"$arch" -Pcross,nocheck
else
  DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b
fi
cd "$work"
mv ./*.deb ./*.changes ./*.buildinfo "$out/"
rm -rf "$work"
ls "$out"/*.deb
