#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a 32-bit C consumer
# against it twice: with pkg-config and with find_package. Both programs
# must run and print what the library wrote. Usage: check_install.sh BUILD CONSUMER_SRC
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

expect=$'consumer: a b c\r'
records=$'records: ok\r'
check() {
  file "$1" | grep -q 'ELF 32-bit' || { echo "$1 is not 32-bit"; exit 1; }
  out=$("$1" a "b c" 2>&1)
  [ "$(echo "$out" | head -1)" = "$expect" ] || { echo "unexpected output of $1: $out"; exit 1; }
  [ "$(echo "$out" | sed -n 2p)" = "$records" ] || { echo "record layouts differ in $1: $out"; exit 1; }
}

export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc "$src/main.c" -o "$tmp/pc" $(pkg-config --cflags --libs qub230m)
check "$tmp/pc"

# shellcheck disable=SC2046
cc -shared -fPIC "$src/component.c" -o "$tmp/component.so" $(pkg-config --cflags --libs qub230m-component)
nm "$tmp/component.so" | grep -q ' ComponentInitTerm$' || { echo "component lacks its glue"; exit 1; }
nm -D --defined-only "$tmp/component.so" | grep -q ComponentInitTerm && { echo "glue is not hidden"; exit 1; }

cmake -S "$src" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cm" >/dev/null
check "$tmp/cm/consumer"
nm "$tmp/cm/liblonely.so" | grep -q ' ComponentInitTerm$' || { echo "CMake component lacks its glue"; exit 1; }
echo "pkg-config and find_package consumers and a component built and ran"
