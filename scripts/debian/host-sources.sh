#!/bin/sh
# Prints the host's enabled apt source files of release $1 (the only mirrors
# the test systems are made from).
set -eu
suite=$1
found=""
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -Eq "^[^#]*(Suites:.*[[:space:]]|^deb[[:space:]].*[[:space:]])$suite([[:space:]]|$)" "$f" || continue
  found="$found $f"
done
[ -n "$found" ] || { echo "no apt source for $suite found" >&2; exit 1; }
echo $found
