#!/bin/sh
# Boots a fresh Debian system with the packages installed in a container
# (systemd-nspawn, with a network namespace of its own that has only
# loopback), lets systemd start zelto-escl.service as the package enabled it,
# and scans through it with sane-airscan: try-service.sh DEBDIR
set -eu
debs=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
cache=${ZELTO_APT_CACHE:-/var/cache/zelto-ci/apt-$arch}
mkdir -p "$cache"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=$(sh "$here/host-sources.sh" "$suite")
work=$(mktemp -d /tmp/zelto-service.XXXXXX)
# apt in the new system downloads as its _apt user, through this directory.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
root=$work/root
inside="env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive"

cat > "$work/zelto-try.service" <<'UNIT'
[Unit]
Description=Scan through the eSCL service with sane-airscan
Wants=zelto-escl.service
After=zelto-escl.service

[Service]
Type=oneshot
ExecStart=/bin/sh /root/service-inside.sh
ExecStopPost=/bin/systemctl --no-block poweroff

[Install]
WantedBy=multi-user.target
UNIT
cat > "$work/airscan.conf" <<'CONF'
[devices]
"Zelto" = http://127.0.0.1:8090/eSCL

[options]
discovery = disable
CONF

# shellcheck disable=SC2086
mmdebstrap --mode=root --variant=apt --arch="$arch" \
  --include=systemd-sysv,dbus,libnss-systemd,sane-utils,sane-airscan \
  --skip=essential/unlink \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in $cache /var/cache/apt/archives/" \
  --customize-hook="mkdir \"\$1/tmp/zelto-debs\" && for d in $debs/*_$arch.deb; do case \$d in *-dbgsym_*) ;; *) cp \"\$d\" \"\$1/tmp/zelto-debs/\" ;; esac; done" \
  --customize-hook="chroot \"\$1\" $inside sh -c 'apt-get install -y -q --no-install-recommends /tmp/zelto-debs/*.deb'" \
  --customize-hook="cp $work/airscan.conf \"\$1/etc/sane.d/airscan.conf\"" \
  --customize-hook="cp $here/service-inside.sh \"\$1/root/\"" \
  --customize-hook="cp $work/zelto-try.service \"\$1/etc/systemd/system/\" && chroot \"\$1\" systemctl enable zelto-try.service" \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  "$suite" "$root" $sources

status=0
timeout 300 systemd-nspawn --quiet --directory="$root" --register=no --keep-unit --private-network \
  --boot > "$work/boot.log" 2>&1 || status=$?
cat "$root/root/service-check.log" 2>/dev/null || true
if [ ! -f "$root/root/service-check.ok" ]; then
  echo "the scan through zelto-escl.service failed (container exit status $status); its boot:"
  tail -n 40 "$work/boot.log"
  exit 1
fi
python3 "$here/check-png.py" "$root/root/service.png"
echo "zelto-escl.service: started by systemd, scanned through with sane-airscan"
