#!/bin/sh
# Installs the Debian packages needed to build and test everything.
set -e
PKGS="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev \
      libpng-dev libtiff-dev libsane-dev sane-utils pkg-config valgrind \
      g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 wine \
      libjpeg62-turbo-dev libusb-1.0-0-dev umockdev libumockdev-dev libmicrohttpd-dev libpugixml-dev \
      libavahi-client-dev sane-airscan scanbd python3-sane qpdf poppler-utils avahi-daemon \
      debhelper devscripts lintian mmdebstrap man-db systemd qemu-user-static binfmt-support arch-test \
      crossbuild-essential-arm64"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi
