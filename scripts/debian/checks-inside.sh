#!/bin/sh
# What a user does after "apt install" of the packages, run inside the fresh
# system (as root, with nothing in the environment but PATH, in a network
# namespace of its own with only loopback up): list and scan through SANE,
# scan with zscan, read the manual pages, serve a zelto-simd scanner over eSCL.
set -eu
work=/tmp/zelto-try
rm -rf "$work"
mkdir "$work"
cd "$work"

echo "--- scanimage -L"
timeout 60 scanimage -L | tee list.txt
grep -q "device \`zelto:embedded'" list.txt

# The backend reads the packaged /etc/sane.d/zelto.conf: hiding the built-in
# scanner there takes it off the list.
cp /etc/sane.d/zelto.conf zelto.conf.packaged
echo "embedded off" >> /etc/sane.d/zelto.conf
timeout 60 scanimage -L > list-off.txt 2>&1 || true
cp zelto.conf.packaged /etc/sane.d/zelto.conf
if grep -q 'zelto:embedded' list-off.txt; then
  echo "zelto:embedded still listed with 'embedded off' in /etc/sane.d/zelto.conf"
  exit 1
fi

echo "--- scanimage -d zelto:embedded --format=png -o p.png"
timeout 300 scanimage -d zelto:embedded --format=png -o p.png
echo "--- zscan -o p.pdf"
timeout 300 zscan -o p.pdf
qpdf --check p.pdf

echo "--- manual pages"
for page in zscan sane-zelto zelto-escl zelto-simd; do
  MANWIDTH=80 man -P cat "$page" > "man-$page.txt" 2>&1
  grep -q '^NAME' "man-$page.txt" || { cat "man-$page.txt"; exit 1; }
done
# The backend's page names the places it was installed to.
grep -q '/etc/sane.d/zelto.conf' man-sane-zelto.txt
grep -q '/usr/lib/[a-z0-9_]*-linux-gnu[a-z0-9_]*/sane/libsane' man-sane-zelto.txt

echo "--- zelto-escl serving a zelto-simd scanner on loopback"
simd_pid=""
escl_pid=""
stop() {
  [ -z "$escl_pid" ] || kill "$escl_pid" 2>/dev/null || true
  [ -z "$simd_pid" ] || kill "$simd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
devdir=$work/devices
zelto-simd --device-dir "$devdir" > simd.log 2>&1 &
simd_pid=$!
tries=0
until [ -e "$devdir/zelto-simd.control" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || { cat simd.log; exit 1; }
  sleep 0.1
done
zelto-escl -d "still-image:$devdir" --listen 127.0.0.1:8090 --no-announce > escl.log 2>&1 &
escl_pid=$!
tries=0
until curl -sf -o caps.xml http://127.0.0.1:8090/eSCL/ScannerCapabilities; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || { cat escl.log; exit 1; }
  sleep 0.1
done
grep -q '<scan:ScannerCapabilities' caps.xml
grep -q '<pwg:MakeAndModel>' caps.xml
stop
trap - EXIT

echo "--- the service unit"
systemd-analyze verify /lib/systemd/system/zelto-escl.service
systemd-analyze security --offline=true zelto-escl.service > security.txt 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for zelto-escl.service: \([0-9.]*\).*/\1/p' security.txt)
echo "exposure level of zelto-escl.service: $exposure"
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e < 3) }'
# The package enabled the service for the next boot.
[ -L /etc/systemd/system/multi-user.target.wants/zelto-escl.service ]
echo "--- all checks passed inside"
