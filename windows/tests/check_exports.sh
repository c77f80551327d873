#!/bin/sh
# Checks the export table of ZeltoLD.dll against exports/ZeltoLD.def: every
# export has the name and ordinal that the definition file gives it, nothing
# else is exported (no other name, no export by ordinal only), and the DLL
# imports no mingw runtime DLL. Every entry of the definition file must be
# exported.
#
#   check_exports.sh DLL DEF
set -eu
DLL=$1
DEF=$2
OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

passed=0
failed=0
ok() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

"$OBJDUMP" -p "$DLL" > "$TMP/dump"

# Expected: "name ordinal" from the definition file.
sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*@\([0-9][0-9]*\).*/\1 \2/p' "$DEF" |
  sort > "$TMP/expected"

base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9][0-9]*\).*/\1/p' "$TMP/dump")
if [ -z "$base" ]; then
  fail "the DLL has an export table"
  echo "$passed passed, $failed failed"
  exit 1
fi
# The name table lists [index] name with index = ordinal - base.
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$TMP/dump" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9][0-9]*\)\][[:space:]]*\([A-Za-z_][A-Za-z0-9_@]*\).*/\2 \1/p' |
  awk -v base="$base" '{ print $1, $2 + base }' | sort > "$TMP/named"
# The address table lists every exported ordinal as +base[ordinal].
sed -n 's/.*+base\[[[:space:]]*\([0-9][0-9]*\)\].*/\1/p' "$TMP/dump" | sort -n > "$TMP/ordinals"
awk '{ print $2 }' "$TMP/named" | sort -n > "$TMP/named_ordinals"

[ "$(wc -l < "$TMP/expected")" -eq 29 ] && ok "the definition file lists 29 exports" ||
  fail "the definition file lists 29 exports (it lists $(wc -l < "$TMP/expected"))"

# Every named export is in the definition file with the same ordinal.
while read -r name ordinal; do
  want=$(awk -v n="$name" '$1 == n { print $2 }' "$TMP/expected")
  if [ -z "$want" ]; then
    fail "$name (ordinal $ordinal) is exported but not in the definition file"
  elif [ "$want" != "$ordinal" ]; then
    fail "$name is exported under ordinal $ordinal, the definition file gives $want"
  else
    ok "$name exported under ordinal $ordinal"
  fi
done < "$TMP/named"

# No export by ordinal only.
if cmp -s "$TMP/ordinals" "$TMP/named_ordinals"; then
  ok "every exported ordinal has its name ($(wc -l < "$TMP/ordinals") exports)"
else
  fail "exported ordinals without a name: $(comm -23 "$TMP/ordinals" "$TMP/named_ordinals" | tr '\n' ' ')"
fi

for unused in 20 23 24 25; do
  grep -qx "$unused" "$TMP/ordinals" && fail "unused ordinal $unused is exported" ||
    ok "ordinal $unused is not exported"
done

# Every definition-file entry is exported.
while read -r name ordinal; do
  grep -q "^$name " "$TMP/named" || fail "$name (ordinal $ordinal) is missing"
done < "$TMP/expected"

# Only system DLLs are imported: libgcc, libstdc++ and winpthread are static.
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$TMP/dump" | tr '\n' ' ')
bad=$(echo "$imports" | tr ' ' '\n' | grep -i -E 'libgcc|libstdc|libwinpthread|mingw' || true)
[ -z "$bad" ] && ok "imports only system DLLs: $imports" || fail "imports mingw runtime DLLs: $bad"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
