#!/usr/bin/env bash
# Builds the library and runs the showcase program in examples/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target showcase
exec "$top/build/release/examples/showcase" "$@"
