#!/bin/sh
# Installs the Debian packages needed to build and test everything.
set -e
PKGS="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev \
      libpng-dev libtiff-dev libsane-dev sane-utils pkg-config valgrind \
      g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 wine \
      libjpeg62-turbo-dev libusb-1.0-0-dev umockdev libumockdev-dev libmicrohttpd-dev libpugixml-dev \
      libavahi-client-dev sane-airscan scanbd python3-sane qpdf poppler-utils avahi-daemon avahi-utils \
      chromium chromium-driver python3-selenium python3-pil nlohmann-json3-dev python3-html5lib libpcap-dev tshark \
      xvfb x11-apps netpbm \
      debhelper lintian mmdebstrap qemu-user-static binfmt-support arch-test iproute2 python3 \
      crossbuild-essential-arm64"
# The PNG writer's tests check files with pngcheck. The arm64 cross-build's
# tests (scripts/ci-stages/65-arm64.sh) need the test libraries and the
# image libraries for arm64 beside the build machine's.
PKGS="$PKGS pngcheck libgtest-dev:arm64 libgmock-dev:arm64 \
      libpng-dev:arm64 libtiff-dev:arm64 libjpeg62-turbo-dev:arm64 zlib1g-dev:arm64 libusb-1.0-0-dev:arm64 \
      libmicrohttpd-dev:arm64 libpugixml-dev:arm64 libavahi-client-dev:arm64"
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; the tests only read files.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi

# The Debian packages' build dependencies (debian/control), and on amd64 those
# of the arm64 cross build (libsane-dev is taken from this machine there: its
# arm64 build cannot be installed beside the amd64 one).
export DEBIAN_FRONTEND=noninteractive
repo=$(cd "$(dirname "$0")/.." && pwd)
if ! dpkg-checkbuilddeps "$repo/debian/control" >/dev/null 2>&1; then
  apt-get update -q
  apt-get build-dep -y -q --no-install-recommends "$repo/"
fi
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  if ! dpkg-checkbuilddeps -aarm64 -Pcross,nocheck "$repo/debian/control" >/dev/null 2>&1; then
    apt-get update -q
    apt-get build-dep -y -q --no-install-recommends -a arm64 -P cross,nocheck "$repo/"
  fi
fi
