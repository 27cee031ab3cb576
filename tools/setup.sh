#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the i386 library.
# Quick when everything is present: it only calls apt-get for missing packages.
#   tools/setup.sh          build and test prerequisites
#   tools/setup.sh bench    additionally the i386 peers the benchmarks compare with
set -euo pipefail

want=(g++-multilib cmake pkg-config make file binutils libc6-dev-i386
      lib32asan8 lib32ubsan1 libgtest-dev:i386)
if [ "${1:-}" = bench ]; then
  want+=(libmimalloc-dev:i386 libgc-dev:i386 libboost-context-dev:i386)
fi

sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
