#!/bin/sh
# Installs the built packages on a fresh, minimal Debian system and uses them
# there as a user would: try-packages.sh ARCH DEBDIR
#
# The system is made by mmdebstrap with the host's own release and apt
# sources (foreign architectures run under qemu-user through binfmt); apt
# installs the packages there, so that their Depends are resolved from the
# archive. checks-inside.sh then runs in the system, in a network namespace
# with only loopback, and apt-get purge must leave no file of the packages
# behind. mmdebstrap makes the system in a temporary directory, mounts what
# it needs and removes both when done; downloaded archives are kept in a
# cache so that a second run fetches only what changed.
set -eu
arch=$1
debs=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cache=${ZELTO_APT_CACHE:-/var/cache/zelto-ci/apt-$arch}
mkdir -p "$cache"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

sources=$(sh "$here/host-sources.sh" "$suite")

ours="libzeltold1 libzeltold-dev libsane-zelto zscan zelto-escl zelto-simd"
listing=$(mktemp -d)
trap 'rm -rf "$listing"' EXIT
# Every path in the system but the kernel's, the scratch places, apt's and
# dpkg's own bookkeeping and the caches other programs fill when used (man-db's
# index, the SNMP library's state that SANE's backends leave).
cat > "$listing/list.sh" <<'LIST'
cd "$1" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
  -o -path ./var/cache/apt -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \
  -o -path ./var/cache/debconf -o -path ./var/cache/ldconfig -o -path ./var/cache/man -o -path ./var/lib/snmp \) \
  -prune -o -print | sort
LIST
inside="env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
apt_env="DEBIAN_FRONTEND=noninteractive"

# shellcheck disable=SC2086
mmdebstrap --mode=root --variant=apt --arch="$arch" \
  --include=sane-utils,qpdf,man-db,curl,systemd,ca-certificates \
  --skip=essential/unlink \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in $cache /var/cache/apt/archives/" \
  --customize-hook="mkdir \"\$1/tmp/zelto-debs\" && for d in $debs/*_$arch.deb; do case \$d in *-dbgsym_*) ;; *) cp \"\$d\" \"\$1/tmp/zelto-debs/\" ;; esac; done" \
  --customize-hook="cp $here/checks-inside.sh \"\$1/tmp/\"" \
  --customize-hook="sh $listing/list.sh \"\$1\" > $listing/before" \
  --customize-hook="chroot \"\$1\" $inside $apt_env sh -c 'apt-get install -y -q --no-install-recommends /tmp/zelto-debs/*.deb'" \
  --customize-hook="unshare --net --pid --fork --kill-child sh -c 'ip link set lo up && chroot \"\$1\" $inside sh /tmp/checks-inside.sh' sh \"\$1\"" \
  --customize-hook="cp \"\$1/tmp/zelto-try/p.png\" $listing/" \
  --customize-hook="chroot \"\$1\" $inside $apt_env apt-get purge --autoremove -y -q $ours" \
  --customize-hook="sh $listing/list.sh \"\$1\" > $listing/after" \
  --customize-hook='chroot "$1" apt-get autoclean -q' \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  "$suite" /dev/null $sources

python3 "$here/check-png.py" "$listing/p.png"
if ! diff -u "$listing/before" "$listing/after"; then
  echo "apt-get purge left files behind (+) or took others' (-)"
  exit 1
fi
echo "packages for $arch: installed, used and purged cleanly"
