#!/bin/sh
# Runs at boot of the test container, after zelto-escl.service: scans through
# the service with sane-airscan and checks who the service runs as. Writes
# its log to /root/service-check.log and "passed" to /root/service-check.ok.
set -eu
exec > /root/service-check.log 2>&1
pid=$(systemctl show -p MainPID --value zelto-escl.service)
echo "zelto-escl.service: $(systemctl is-active zelto-escl.service), main PID $pid"
[ "$pid" -gt 0 ]
grep -E '^(Uid|Gid|Groups):' "/proc/$pid/status"
# A user of its own, not root, with the scanner group among its groups.
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[ "$uid" -ne 0 ]
scanner=$(getent group scanner | cut -d: -f3)
awk -v g="$scanner" '/^Groups:/ { for (i = 2; i <= NF; i++) if ($i == g) found = 1 } END { exit !found }' \
  "/proc/$pid/status"

tries=0
until scanimage -L > list.txt 2>&1 && grep -q 'airscan:e0:Zelto' list.txt; do
  tries=$((tries + 1))
  [ "$tries" -lt 60 ] || { cat list.txt; journalctl -u zelto-escl --no-pager; exit 1; }
  sleep 0.5
done
cat list.txt
timeout 300 scanimage -d airscan:e0:Zelto --format=png --resolution 150 -o /root/service.png
journalctl -u zelto-escl --no-pager | tail -n 5
echo passed > /root/service-check.ok
