#!/usr/bin/env bash
# Compares the dynamic symbols that a shared object defines with the names
# listed in its version script. Usage: check_exports.sh LIB MAP
set -euo pipefail
lib=$1 map=$2
file -L "$lib" | grep -q 'ELF 32-bit LSB shared object, Intel 80386' \
  || { echo "not an i386 shared object: $(file -L "$lib")"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME' || { echo "no SONAME"; exit 1; }
want=$(sed -e 's:/\*.*\*/::g' "$map" | tr -d ' \t' | grep -E '^[A-Za-z_][A-Za-z0-9_]*;$' \
       | tr -d ';' | grep -v '^local$' | LC_ALL=C sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' \
       | grep -v '^QUB230M_' | LC_ALL=C sort -u)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the version script (< script only, > library only):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "$(echo "$have" | wc -l) symbols, as listed"
