#!/bin/sh
# check_layout.sh BUILD PREFIX STAGE: installs BUILD (configured for PREFIX)
# into STAGE with DESTDIR and checks each file's place by the conventions of
# the programs that read them, not by the install rules' own variables.
set -eu
build=$1
prefix=$2
stage=$3
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" > "$stage.log" 2>&1 || { cat "$stage.log"; exit 1; }
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# SANE's configuration directory is SYSCONFDIR/sane.d: /etc for the /usr
# prefix, PREFIX/etc otherwise. udev reads /usr/lib/udev/rules.d and
# /etc/udev/rules.d only; systemd reads PREFIX/lib/systemd for /usr and
# /usr/local.
if [ "$prefix" = /usr ]; then
  sysconf=/etc
  udev=/usr/lib/udev/rules.d
else
  sysconf=$prefix/etc
  udev=/etc/udev/rules.d
fi
for f in "$sysconf/sane.d/zelto.conf" "$sysconf/sane.d/dll.d/zelto" "$udev/60-zelto.rules" \
         "$sysconf/default/zelto-escl" "$prefix/bin/zscan" "$prefix/bin/zelto-escl" \
         "$prefix/bin/zelto-simd" "$prefix/include/zeltold.h"; do
  [ -f "$stage$f" ] || fail "$f not installed"
done
[ "$(cat "$stage$sysconf/sane.d/dll.d/zelto" 2>/dev/null)" = zelto ] || fail "dll.d/zelto does not name the backend"

# The backend in LIBDIR/sane (lib, or lib/<multiarch> on Debian) under its
# versioned name, which SANE's dll backend opens.
backend=$(cd "$stage" && ls "${prefix#/}"/lib*/sane/libsane-zelto.so.1 "${prefix#/}"/lib/*/sane/libsane-zelto.so.1 2>/dev/null | head -n 1)
[ -n "$backend" ] || fail "no libsane-zelto.so.1 in $prefix/lib*/sane"
libdir=$(dirname "$(dirname "/$backend")")
[ -f "$stage$libdir/libzeltold.so.1" ] || fail "libzeltold.so.1 not beside the backend's directory ($libdir)"
grep -q "^libdir=$libdir\$" "$stage$libdir/pkgconfig/zeltold.pc" || fail "zeltold.pc does not name $libdir"

# The manual page names the places the files went to.
page=$(find "$stage$prefix" -name 'sane-zelto.5*' | head -n 1)
if [ -z "$page" ]; then
  fail "sane-zelto.5 not installed"
else
  for f in "$sysconf/sane.d/zelto.conf" "/$backend" "$udev/60-zelto.rules"; do
    grep -qF "$(echo "$f" | sed 's/-/\\-/g')" "$page" || fail "sane-zelto(5) does not name $f"
  done
fi

# The units start the installed programs and read the installed settings.
unit=$stage$prefix/lib/systemd/system/zelto-escl.service
if [ -f "$unit" ]; then
  grep -q "^ExecStart=$prefix/bin/zelto-escl " "$unit" || fail "zelto-escl.service does not start $prefix/bin/zelto-escl"
  grep -q "^EnvironmentFile=-$sysconf/default/zelto-escl\$" "$unit" || fail "zelto-escl.service does not read $sysconf/default/zelto-escl"
else
  fail "zelto-escl.service not in $prefix/lib/systemd/system"
fi
grep -q "^ExecStart=$prefix/bin/zelto-simd" "$stage$prefix/lib/systemd/user/zelto-simd.service" 2>/dev/null ||
  fail "zelto-simd.service (user unit) missing or not starting $prefix/bin/zelto-simd"

rm -rf "$stage" "$stage.log"
[ "$failures" -eq 0 ] || exit 1
echo "install layout for $prefix: all in place"
