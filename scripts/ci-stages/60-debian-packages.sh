#!/bin/sh
# The Debian packages: built with dpkg-buildpackage (and cross-built for arm64
# on amd64), lintian-clean, then installed with apt on fresh minimal Debian
# systems, used there as a user would and purged without a trace
# (scripts/debian/try-packages.sh); the service booted under systemd in a
# container and scanned through with sane-airscan (try-service.sh). arm64
# runs under qemu-user through binfmt. Everything it makes is removed at its
# end; mmdebstrap's archive cache is kept in /var/cache/zelto-ci.
set -eu
cd "$(dirname "$0")/../.."
out=$(mktemp -d /tmp/zelto-debs.XXXXXX)
trap 'rm -rf "$out"' EXIT
host=$(dpkg --print-architecture)
export ZELTO_DEB_JOBS="$(nproc)"

step() {
  echo "--- $1 ($(date +%T))"
}

# No error and no warning: each is fixed or overridden with its reason in
# debian/*.lintian-overrides.
lint() {
  status=0
  lintian --fail-on error,warning "$1"/*.changes > "$out/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$out/lintian.log" || true
  return "$status"
}

step "packages for $host"
./scripts/build-debs.sh "$out/$host" > "$out/build-$host.log" 2>&1 || { tail -n 60 "$out/build-$host.log"; exit 1; }
ls "$out/$host"
step "lintian ($host)"
lint "$out/$host"
step "install, use and purge on a fresh $host system"
sh scripts/debian/try-packages.sh "$host" "$out/$host"
step "the service under systemd ($host)"
sh scripts/debian/try-service.sh "$out/$host"

[ "$host" = amd64 ] || exit 0
step "packages for arm64 (cross-built)"
./scripts/build-debs.sh -aarm64 "$out/arm64" > "$out/build-arm64.log" 2>&1 || { tail -n 60 "$out/build-arm64.log"; exit 1; }
ls "$out/arm64"
step "lintian (arm64)"
lint "$out/arm64"
# arm64 programs run under qemu-user: register its binfmt handler if the
# kernel has binfmt_misc and it is not registered yet.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
  update-binfmts --enable qemu-aarch64 2>/dev/null || true
fi
if ! arch-test arm64 > /dev/null 2>&1; then
  echo "arm64 programs cannot run here (no binfmt_misc for qemu-user): the arm64 packages are built and lintian-checked only"
  exit 0
fi
step "install, use and purge on a fresh arm64 system (qemu-user)"
sh scripts/debian/try-packages.sh arm64 "$out/arm64"
step "done"
